// Minisign public keys and signatures, and the verification of a downloaded
// release against them. Both arrive as standard Base64 of the text files the
// minisign tool writes. Pure computation over memory; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace updater {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

enum class SignatureAlgorithm {
  prehashed,  // "ED": the signature covers the BLAKE2b-512 digest of the bytes
  legacy,     // "Ed": the signature covers the bytes themselves
};

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Decodes the Base64 text and reads the two-line public-key file.
support::Result<MinisignKey, std::string> parse_public_key(std::string_view base64_text);

// Decodes the Base64 text and reads the four-line signature file.
support::Result<MinisignSignature, std::string> parse_signature(std::string_view base64_text);

// The two halves of `parse_signature`: the signature file's text from its
// Base64 (a text larger than any signature file is refused), and the reading
// of that text.
support::Result<std::string, std::string> decode_signature_file(std::string_view base64_text);
support::Result<MinisignSignature, std::string> parse_signature_file(std::string_view file_text);

// The most bytes a signature file may hold.
inline constexpr std::size_t kMaxSignatureFile = 4096;

// Checks `bytes` against `signature` made by `key`: the key ids must match,
// the signature must verify over the bytes (or their digest), and the global
// signature must verify over the signature followed by the trusted comment.
// The error names the step that failed.
support::Result<void, std::string> verify(const MinisignKey& key,
                                          const MinisignSignature& signature,
                                          std::string_view bytes);

// `verify` for a prehashed signature whose bytes were hashed elsewhere (in
// pieces): `digest` is their BLAKE2b-512 digest. A legacy signature fails.
support::Result<void, std::string> verify_digest(const MinisignKey& key,
                                                 const MinisignSignature& signature,
                                                 const std::array<unsigned char, 64>& digest);

// The three steps above from the Base64 texts.
support::Result<void, std::string> verify_release(std::string_view public_key_base64,
                                                  std::string_view signature_base64,
                                                  std::string_view bytes);

}  // namespace updater
