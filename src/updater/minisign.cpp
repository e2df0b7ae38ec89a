/*
 * Reads minisign public-key and signature files from their Base64 text and checks bytes against
 * them with libsodium's Ed25519. Parsing decodes the Base64, splits the text into lines and cuts
 * fixed-size fields out of Base64 lines by offset. Verification compares key ids, checks the
 * signature over the bytes ("Ed", legacy) or over their unkeyed BLAKE2b-512 digest ("ED",
 * prehashed), then checks the global signature over the signature and trusted comment.
 * `verify_release` chains both parses and `verify`, while `verify_digest` serves callers that
 * hashed the bytes themselves.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Bigger than any file minisign writes; keeps a hostile text from costing much.
constexpr std::size_t kMaxFileText = kMaxSignatureFile;

// Refuses a text longer than the padded Base64 of `max` bytes before decoding: for 4096 that is
// (4096 + 2) / 3 * 4 = 5464 characters. `end` must reach the text's end, so a trailing newline,
// space or other non-Base64 character fails instead of being skipped.
std::optional<std::string> decode_base64(std::string_view text, std::size_t max) {
  if (text.size() > (max + 2) / 3 * 4) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

// The lines of a file, each without its "\n" and a trailing "\r". A final
// line break does not start another line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives "a", "" and "b", so an empty line
  // counts toward the line totals the parsers require. An empty text gives no lines.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One Base64 line holding exactly `size` bytes.
std::optional<std::string> fixed_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line, size);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Precondition: `bytes` holds at least N bytes; each caller passes a slice of a line whose size
// fixed_line already checked.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

support::Result<MinisignKey, std::string> parse_public_key(std::string_view base64_text) {
  auto file = decode_base64(base64_text, kMaxFileText);
  if (!file) return support::fail(std::string("public key is not Base64"));
  auto lines = lines_of(*file);
  // Exactly two lines, the untrusted comment first; the second decodes to 42 bytes: "Ed", an
  // 8-byte key id and a 32-byte public key.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return support::fail(std::string("public key is not a minisign public-key file"));
  }
  auto key = fixed_line(lines[1], 2 + 8 + 32);
  if (!key || key->compare(0, 2, "Ed") != 0) {
    return support::fail(std::string("public key line is malformed"));
  }
  MinisignKey out;
  copy_into(out.key_id, std::string_view(*key).substr(2, 8));
  copy_into(out.public_key, std::string_view(*key).substr(10, 32));
  return out;
}

support::Result<std::string, std::string> decode_signature_file(std::string_view base64_text) {
  auto file = decode_base64(base64_text, kMaxFileText);
  if (!file) return support::fail(std::string("signature is not Base64"));
  return std::move(*file);
}

support::Result<MinisignSignature, std::string> parse_signature(std::string_view base64_text) {
  auto file = decode_signature_file(base64_text);
  if (!file) return support::fail(file.error());
  return parse_signature_file(*file);
}

support::Result<MinisignSignature, std::string> parse_signature_file(std::string_view file_text) {
  // Text can arrive here directly, without decode_base64's bound, so its size is checked against
  // the same limit.
  if (file_text.size() > kMaxFileText) {
    return support::fail(std::string("signature is not a minisign signature file"));
  }
  auto lines = lines_of(file_text);
  // Four lines in fixed order: untrusted comment, signature line (74 bytes: two-letter algorithm,
  // 8-byte key id, 64-byte signature), trusted comment, then the 64-byte global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return support::fail(std::string("signature is not a minisign signature file"));
  }
  auto signature = fixed_line(lines[1], 2 + 8 + 64);
  auto global = fixed_line(lines[3], 64);
  if (!signature || !global) return support::fail(std::string("signature line is malformed"));
  MinisignSignature out;
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // The comparison is exact, so "ed" or "eD" is refused as unknown.
  if (algorithm == "ED") {
    out.algorithm = SignatureAlgorithm::prehashed;
  } else if (algorithm == "Ed") {
    out.algorithm = SignatureAlgorithm::legacy;
  } else {
    return support::fail(std::string("signature algorithm is unknown"));
  }
  copy_into(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_into(out.signature, std::string_view(*signature).substr(10, 64));
  // Kept without its prefix, the form verify_message appends to the signature for the global
  // check.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, *global);
  return out;
}

namespace {

// The key id, the signature over `message` and the global signature over the
// signature and the trusted comment.
support::Result<void, std::string> verify_message(const MinisignKey& key,
                                                  const MinisignSignature& signature,
                                                  const unsigned char* message,
                                                  std::size_t message_size) {
  // Repeated here because verify_digest reaches this function without passing through verify.
  if (sodium_init() < 0) return support::fail(std::string("no cryptography library"));
  if (key.key_id != signature.key_id) {
    return support::fail(std::string("signature was made with another key id"));
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_size,
                                  key.public_key.data()) != 0) {
    return support::fail(std::string("signature does not match the bytes"));
  }
  // The globally signed message is the 64 signature bytes followed by the comment text: a
  // 10-character comment gives 74 bytes.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0) {
    return support::fail(std::string("trusted comment's signature does not match"));
  }
  return {};
}

}  // namespace

support::Result<void, std::string> verify(const MinisignKey& key,
                                          const MinisignSignature& signature,
                                          std::string_view bytes) {
  if (sodium_init() < 0) return support::fail(std::string("no cryptography library"));
  const auto* message = reinterpret_cast<const unsigned char*>(bytes.data());
  if (signature.algorithm == SignatureAlgorithm::legacy) {
    return verify_message(key, signature, message, bytes.size());
  }
  // crypto_generichash_BYTES_MAX is 64, matching verify_digest's array; a null key of length 0
  // makes the hash unkeyed.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  // At most 1 MiB per update call: 2.5 MiB takes calls of 1, 1 and 0.5 MiB, and empty bytes take
  // none, hashing the empty input.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    crypto_generichash_update(&state, message + at, std::min(kPiece, bytes.size() - at));
  }
  crypto_generichash_final(&state, digest.data(), digest.size());
  return verify_digest(key, signature, digest);
}

support::Result<void, std::string> verify_digest(const MinisignKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::array<unsigned char, 64>& digest) {
  // A legacy signature cannot be checked from a digest, so it fails with the mismatch message.
  if (signature.algorithm != SignatureAlgorithm::prehashed) {
    return support::fail(std::string("signature does not match the bytes"));
  }
  return verify_message(key, signature, digest.data(), digest.size());
}

support::Result<void, std::string> verify_release(std::string_view public_key_base64,
                                                  std::string_view signature_base64,
                                                  std::string_view bytes) {
  auto key = parse_public_key(public_key_base64);
  if (!key) return support::fail(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return support::fail(signature.error());
  return verify(*key, *signature, bytes);
}

}  // namespace updater
