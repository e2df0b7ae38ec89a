// The archive's length and SHA-256 against the signed manifest.
#include "runtime/extract.h"

#include <openssl/evp.h>

#include "runtime/envelope.h"

namespace runtime {

std::string sha256_hex(std::string_view bytes) {
  // libcrypto picks the processor's SHA instructions where present, several
  // times the speed of a portable implementation on a large archive.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return {};  // libcrypto could not allocate; never equal to a signed digest
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    unsigned char b = digest[i];
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

support::Result<void, RuntimeError> check_archive(std::string_view archive,
                                                  const RuntimeManifest& manifest) {
  if (archive.size() != manifest.archive_size)
    return support::fail(RuntimeError::archive_mismatch());
  std::string expected = manifest.archive_sha256;
  for (char& c : expected) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (sha256_hex(archive) != expected) return support::fail(RuntimeError::archive_mismatch());
  return {};
}

}  // namespace runtime
