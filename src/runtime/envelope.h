// The runtime feed: one signed envelope per platform, each carrying the
// manifest of the newest client runtime. `select_from_index` is the only
// reader of a feed; it returns a manifest only after the signature over the
// envelope's canonical form has verified against a trusted key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/trust.h"
#include "support/json.h"
#include "support/result.h"

namespace runtime {

struct RuntimeEnvelope {
  std::uint32_t schema_version = 0;
  std::string key_id;
  support::Json manifest;  // exactly as parsed; read only after verification
  std::string signature;   // standard Base64 of 64 bytes
};

struct RuntimeManifest {
  std::string runtime_id;
  std::string platform;
  std::string corvane_sha;
  std::string python_version;
  std::string python_sha256;
  std::string archive;
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  std::string executable;
  std::string installer;
  std::vector<std::string> capabilities;
  std::string created_at;
};

struct SelectedRuntime {
  RuntimeManifest manifest;
  // "/downloads/client-runtime/<runtime id>/<archive>"
  std::string archive_path;
};

// The envelope and manifest readers: an object with exactly the record's
// fields (all required, no others) or an array of their values in field
// order. The error is a short reader message ("missing field `keyId`").
support::Result<RuntimeEnvelope, std::string> read_envelope(const support::Json& value);
support::Result<RuntimeManifest, std::string> read_manifest(const support::Json& value);

// Picks this build's platform entry from the parsed feed, verifies the
// envelope and validates the manifest, in a fixed order of checks; the first
// failing check decides the error (Parse, Signature or Manifest). Pure and
// thread-safe; writes nothing.
support::Result<SelectedRuntime, RuntimeError> select_from_index(const support::Json& feed,
                                                                 const TrustConfig& trust);

// The envelope half of `select_from_index`: key lookup, decoding and strict
// Ed25519 verification over the signing bytes.
support::Result<void, RuntimeError> verify_envelope(const RuntimeEnvelope& envelope,
                                                    const TrustConfig& trust);

// 1 to 200 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool safe_name(std::string_view text);
// Whether `id` names one of the runtime folder's own files rather than a
// runtime: a pointer file, the install lock, or anything ending ".partial"
// (a staging folder, a pointer file being written). Installing a runtime
// under such a name would replace or delete that file, so the manifest
// check refuses it like an unsafe name. ASCII case is ignored.
bool reserved_runtime_id(std::string_view id);
// Non-empty, relative, and every path component a plain name: no leading
// "/", no leading "." component, no ".." anywhere. Repeated and trailing
// separators are harmless.
bool safe_relative(std::string_view text);

// Strict standard Base64 (RFC 4648 alphabet with "+" and "/"): padding
// required, no whitespace, canonical trailing bits, and exactly
// `expected_length` decoded bytes. nullopt otherwise.
std::optional<std::string> decode_base64_exact(std::string_view text, std::size_t expected_length);

}  // namespace runtime
