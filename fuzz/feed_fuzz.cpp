// The runtime feed: the signed envelope, the manifest and the canonical
// signing bytes. Each input is read twice: as it came, and with every
// envelope re-signed by the target's own trusted key, so the checks that run
// only after a good signature are reached too. The canonical form of any
// value it accepts reads back to that value and is a fixed point.
#include <sodium.h>

#include <string>

#include "fuzz_common.h"
#include "runtime/canonical_json.h"
#include "runtime/envelope.h"
#include "runtime/trust.h"
#include "support/json.h"

namespace {

constexpr char kKeyId[] = "fuzz-key";
constexpr char kPrefix[] = "corvane-fuzz-signing-prefix-v001";
constexpr char kPlatform[] = "linux-x86_64";

struct Signer {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  runtime::TrustConfig trust;

  Signer() {
    if (sodium_init() < 0) fuzz::broken("sodium_init");
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    trust.keys = {{kKeyId, base64(public_key, sizeof public_key)}};
    trust.signing_prefix = kPrefix;
    trust.platform_key = kPlatform;
    trust.download_origin = "https://127.0.0.1:1";
  }

  static std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }

  // The signature of the envelope's canonical bytes, or empty when the
  // envelope has none (a non-canonical manifest).
  std::string sign(const runtime::RuntimeEnvelope& envelope) const {
    auto message = runtime::signing_bytes(envelope, kPrefix);
    if (!message) return {};
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(message->data()), message->size(),
                         secret_key);
    return base64(signature, sizeof signature);
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

void check_canonical(const support::Json& value) {
  std::string canonical;
  if (!runtime::canonical_json(value, canonical)) return;
  auto again = support::parse_strict(canonical);
  fuzz::check(again.has_value(), "canonical form does not parse");
  fuzz::check(*again == value, "canonical form reads back to another value");
  std::string twice;
  fuzz::check(static_cast<bool>(runtime::canonical_json(*again, twice)) && twice == canonical,
              "canonical form is not a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto feed = support::parse_strict(fuzz::bytes(data, size));
  if (!feed) return 0;
  check_canonical(*feed);
  (void)runtime::read_manifest(*feed);
  (void)runtime::select_from_index(*feed, signer().trust);

  auto* platforms = feed->is_object() ? &(*feed)["platforms"] : nullptr;
  if (platforms == nullptr || !platforms->is_object()) return 0;
  auto entry = platforms->find(kPlatform);
  if (entry == platforms->end() || !entry->is_object()) return 0;
  auto envelope_value = entry->find("envelope");
  if (envelope_value == entry->end()) return 0;
  auto envelope = runtime::read_envelope(*envelope_value);
  if (!envelope) return 0;
  check_canonical(envelope->manifest);
  auto signature = signer().sign(*envelope);
  if (signature.empty()) return 0;
  // Both shapes the reader takes: an object, or the values in field order.
  if (envelope_value->is_object()) {
    (*envelope_value)["signature"] = signature;
  } else if (envelope_value->is_array() && envelope_value->size() == 4) {
    (*envelope_value)[3] = signature;
  } else {
    return 0;
  }
  auto selected = runtime::select_from_index(*feed, signer().trust);
  if (selected) {
    fuzz::check(runtime::safe_name(selected->manifest.runtime_id), "unsafe runtime id selected");
    fuzz::check(runtime::safe_name(selected->manifest.archive), "unsafe archive name selected");
    fuzz::check(runtime::safe_relative(selected->manifest.executable), "unsafe executable");
  }
  return 0;
}
