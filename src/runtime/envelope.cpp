/*
 * Reads the runtime feed's signed envelope and its manifest, checks the signature with libsodium's
 * Ed25519, and picks the runtime for this platform. select_from_index sets the order: find the
 * platform's entry, read the envelope's four fields, require schema version 1, verify the
 * signature over the canonical bytes, and only then read and check the manifest it covers. The
 * name checks at the end decide which texts may become a folder name, an archive path or an entry
 * point inside the runtime.
 */
#include "runtime/envelope.h"

#include <array>
#include <limits>

#include <sodium.h>

#include "runtime/canonical_json.h"
#include "runtime/pointer.h"

namespace runtime {
namespace {

using support::Json;

template <std::size_t N>
using Names = std::array<std::string_view, N>;

// The order matters. The array form of a record is read by position in this order, and
// read_envelope and read_manifest take their fields by the same indexes.
constexpr Names<4> kEnvelopeFields = {"schemaVersion", "keyId", "manifest", "signature"};
constexpr Names<12> kManifestFields = {
    "runtimeId",     "platform",    "corvaneSha", "pythonVersion", "pythonSha256", "archive",
    "archiveSha256", "archiveSize", "executable", "installer",     "capabilities", "createdAt"};

// The largest archiveSize accepted. select_from_index refuses zero and anything above this value.
constexpr std::uint64_t kMaxArchiveSize = 268'435'456;

// Finds each field of a record in its object or array form. Every field is
// required and no other member is allowed.
template <std::size_t N>
support::Result<std::array<const Json*, N>, std::string> locate_fields(const Json& value,
                                                                       const Names<N>& names,
                                                                       std::string_view record) {
  std::array<const Json*, N> slots{};
  if (value.is_array()) {
    if (value.size() != N) {
      return support::fail("invalid length " + std::to_string(value.size()) + ", expected " +
                           std::to_string(N) + " elements for " + std::string(record));
    }
    for (std::size_t i = 0; i < N; ++i) slots[i] = &value[i];
    return slots;
  }
  if (!value.is_object()) {
    return support::fail("invalid type: expected " + std::string(record));
  }
  // Each member must match one of the names, and an unknown member fails at once. A slot still
  // empty after the loop is reported as missing, naming the first such field in the list's order.
  for (const auto& item : value.items()) {
    bool known = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (item.key() == names[i]) {
        slots[i] = &item.value();
        known = true;
        break;
      }
    }
    if (!known)
      return support::fail("unknown field `" + item.key() + "` in " + std::string(record));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (slots[i] == nullptr) {
      return support::fail("missing field `" + std::string(names[i]) + "` in " +
                           std::string(record));
    }
  }
  return slots;
}

std::string type_error(std::string_view field, std::string_view expected) {
  return "invalid type for `" + std::string(field) + "`: expected " + std::string(expected);
}

bool take_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool take_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out) {
  // A whole number of either stored kind is taken when it is not negative and at most `max`. A
  // float is refused, even a whole one.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  return out <= max;
}

bool take_text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& element : v) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

bool is_hex_digest(std::string_view text) {
  // Upper-case digits are allowed here; check_archive lowers them before comparing with the digest
  // it computes.
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool sodium_ready() {
  // A function-local static makes sodium_init run once, and concurrent first calls wait for that
  // single initialisation.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

support::Result<RuntimeEnvelope, std::string> read_envelope(const Json& value) {
  auto located = locate_fields(value, kEnvelopeFields, "RuntimeEnvelope");
  if (!located) return support::fail(located.error());
  const auto& f = *located;
  RuntimeEnvelope envelope;
  std::uint64_t version = 0;
  // Any non-negative integer up to the u32 maximum is read here; select_from_index then requires
  // the value 1.
  if (!take_unsigned(*f[0], std::numeric_limits<std::uint32_t>::max(), version)) {
    return support::fail(type_error("schemaVersion", "u32"));
  }
  envelope.schema_version = static_cast<std::uint32_t>(version);
  if (!take_text(*f[1], envelope.key_id)) return support::fail(type_error("keyId", "a string"));
  // The manifest is kept as raw JSON because the signature covers its canonical form. It is read
  // only after verification.
  envelope.manifest = *f[2];
  if (!take_text(*f[3], envelope.signature))
    return support::fail(type_error("signature", "a string"));
  return envelope;
}

support::Result<RuntimeManifest, std::string> read_manifest(const Json& value) {
  auto located = locate_fields(value, kManifestFields, "RuntimeManifest");
  if (!located) return support::fail(located.error());
  const auto& f = *located;
  RuntimeManifest m;
  std::string* texts[] = {&m.runtime_id,    &m.platform, &m.corvane_sha,   &m.python_version,
                          &m.python_sha256, &m.archive,  &m.archive_sha256};
  // The first seven names of kManifestFields are the text fields, in the same order as `texts`.
  for (std::size_t i = 0; i < 7; ++i) {
    if (!take_text(*f[i], *texts[i]))
      return support::fail(type_error(kManifestFields[i], "a string"));
  }
  if (!take_unsigned(*f[7], std::numeric_limits<std::uint64_t>::max(), m.archive_size)) {
    return support::fail(type_error("archiveSize", "u64"));
  }
  if (!take_text(*f[8], m.executable)) return support::fail(type_error("executable", "a string"));
  if (!take_text(*f[9], m.installer)) return support::fail(type_error("installer", "a string"));
  if (!take_text_list(*f[10], m.capabilities)) {
    return support::fail(type_error("capabilities", "a sequence of strings"));
  }
  if (!take_text(*f[11], m.created_at)) return support::fail(type_error("createdAt", "a string"));
  return m;
}

std::optional<std::string> decode_base64_exact(std::string_view text, std::size_t expected_length) {
  if (!sodium_ready()) return std::nullopt;
  // The library's decoder compares characters with arithmetic that only
  // holds for ASCII, so some bytes above 0x7f decode as digits: the alphabet
  // is checked here first.
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  // The buffer holds exactly the expected length, so longer input fails inside the decoder. The
  // end and length checks refuse shorter input and trailing text. Example: a 32-byte key must be
  // exactly 44 characters, ending in one '='.
  std::string out(expected_length, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so whitespace fails; the original variant
  // requires exact padding and refuses non-zero trailing bits.
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size() || length != expected_length) return std::nullopt;
  return out;
}

support::Result<void, RuntimeError> verify_envelope(const RuntimeEnvelope& envelope,
                                                    const TrustConfig& trust) {
  const TrustedKey* key = nullptr;
  // The first trusted key whose id matches exactly is used. An unknown id fails as a signature
  // error, like every check in this function except the canonical form.
  for (const auto& candidate : trust.keys) {
    if (candidate.key_id == envelope.key_id) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) return support::fail(RuntimeError::signature());
  auto public_key = decode_base64_exact(key->public_key_base64, crypto_sign_PUBLICKEYBYTES);
  if (!public_key) return support::fail(RuntimeError::signature());
  auto signature = decode_base64_exact(envelope.signature, crypto_sign_BYTES);
  if (!signature) return support::fail(RuntimeError::signature());
  const auto* pk = reinterpret_cast<const unsigned char*>(public_key->data());
  if (crypto_core_ed25519_is_valid_point(pk) != 1) return support::fail(RuntimeError::signature());
  auto message = signing_bytes(envelope, trust.signing_prefix);
  if (!message) return support::fail(message.error());
  // libsodium's verification is the strict one: canonical S, R and the key
  // not of small order, and the cofactorless equation.
  int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                       reinterpret_cast<const unsigned char*>(message->data()),
                                       message->size(), pk);
  if (rc != 0) return support::fail(RuntimeError::signature());
  return {};
}

support::Result<SelectedRuntime, RuntimeError> select_from_index(const Json& feed,
                                                                 const TrustConfig& trust) {
  const std::string& platform = trust.platform_key;
  // When the feed is not an object or no entry is found for the platform key, the result is the
  // parse error "no runtime for" followed by the key.
  const Json* platforms = feed.is_object() ? support::get_object(feed, "platforms") : nullptr;
  const Json* entry = platforms != nullptr ? support::get_object(*platforms, platform) : nullptr;
  if (entry == nullptr) return support::fail(RuntimeError::parse("no runtime for " + platform));

  auto found = entry->find("envelope");
  // A missing envelope becomes null, which read_envelope reports as a type error.
  Json envelope_value = found != entry->end() ? *found : Json(nullptr);
  auto envelope = read_envelope(envelope_value);
  if (!envelope) return support::fail(RuntimeError::parse(envelope.error()));
  if (envelope->schema_version != 1) return support::fail(RuntimeError::manifest("schema version"));

  auto verified = verify_envelope(*envelope, trust);
  if (!verified) return support::fail(verified.error());

  auto manifest = read_manifest(envelope->manifest);
  if (!manifest) return support::fail(RuntimeError::manifest(manifest.error()));
  const RuntimeManifest& m = *manifest;
  // A correctly signed manifest for another platform is refused under this key.
  if (m.platform != platform) return support::fail(RuntimeError::manifest("platform"));
  // The runtime's folder is named by its id and sits beside the pointer files and the install
  // lock. An id equal to one of their names, or ending in the partial suffix, would meet that
  // file, so such ids are refused.
  if (!safe_name(m.runtime_id) || reserved_runtime_id(m.runtime_id) || !safe_name(m.archive)) {
    return support::fail(RuntimeError::manifest("names"));
  }
  if (!safe_relative(m.executable) || !safe_relative(m.installer)) {
    return support::fail(RuntimeError::manifest("entry points"));
  }
  if (!is_hex_digest(m.archive_sha256)) return support::fail(RuntimeError::manifest("digest"));
  if (m.archive_size < 1 || m.archive_size > kMaxArchiveSize) {
    return support::fail(RuntimeError::manifest("size"));
  }
  SelectedRuntime selected;
  // Both names passed safe_name, so neither holds a slash or starts with '.', and the path stays
  // one folder below the runtime's.
  selected.archive_path = "/downloads/client-runtime/" + m.runtime_id + "/" + m.archive;
  selected.manifest = std::move(*manifest);
  return selected;
}

bool safe_name(std::string_view text) {
  // Example: "rt-1.2_x" passes, while "", ".hidden", "a/b" and any 201-character name fail. The
  // leading-dot test alone also keeps out "." and "..".
  if (text.empty() || text.size() > 200 || text.front() == '.') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool reserved_runtime_id(std::string_view id) {
  // Compared without regard to ASCII case: a home folder on a file system
  // that folds case would otherwise still meet the same file.
  std::string lower(id);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view name = lower;
  // The lowered copy is compared, so an id that differs from a reserved name only in ASCII case is
  // refused as well.
  return name == kCurrentPointer || name == kPreviousPointer || name == kInstallLock ||
         (name.size() >= kPartialSuffix.size() &&
          name.substr(name.size() - kPartialSuffix.size()) == kPartialSuffix);
}

bool safe_relative(std::string_view text) {
  // Splits on '/' and skips empty parts, so "bin//python" and "bin/" pass. A ".." part fails
  // anywhere, and a "." part fails only as the first named part: "./bin" fails while
  // "bin/./python" passes.
  if (text.empty() || text.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  // Looping while start <= size also reads the last part after the final slash. A trailing slash
  // yields one empty part, after which start moves past the end.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    if (!part.empty()) {
      // A "." is dropped inside a path but is a component of its own at the
      // start, where it is not a plain name.
      if ((part == "." && first) || part == "..") return false;
      first = false;
    }
    start = slash + 1;
  }
  return true;
}

}  // namespace runtime
