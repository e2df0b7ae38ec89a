// Strict standard Base64: an accepted text is exactly the canonical encoding
// of what it decodes to, so two texts never decode to the same bytes.
#include <sodium.h>

#include <string>

#include "fuzz_common.h"
#include "runtime/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the expected length, as the product asks for 32-
  // and 64-byte values; the rest is the text.
  const std::size_t expected = data[0] % 80;
  const auto text = fuzz::bytes(data + 1, size - 1);
  const auto decoded = runtime::decode_base64_exact(text, expected);
  if (!decoded) return 0;
  fuzz::check(decoded->size() == expected, "decoded length differs from the expected one");
  std::string encoded(sodium_base64_encoded_len(decoded->size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size(),
                    sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  fuzz::check(encoded == text, "accepted Base64 is not the canonical encoding");
  return 0;
}
