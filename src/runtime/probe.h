// The interpreter self-test: an extracted runtime is usable only when both
// entry points exist and its interpreter can load TLS, SQLite and the
// Ed25519 key class and is version 3.11 or later.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "support/result.h"

namespace support {
class ProcessRunner;
}

namespace runtime {

struct RuntimeManifest;

// The inline script run with "-E -s -c".
inline constexpr std::string_view kProbeScript =
    "import ssl, sqlite3, sys; from cryptography.hazmat.primitives.asymmetric.ed25519 import "
    "Ed25519PublicKey; sys.exit(0 if sys.version_info >= (3, 11) else 1)";

// Checks the entry points of `folder`, then runs the interpreter once with no
// time limit, without any PYTHON* variable, input from the null device.
// Fails with Probe: "entry point missing", the kind of a start failure, the
// last line of standard error (at most 300 characters), or "exit status".
// Blocking: call from the blocking pool. Changes nothing on disk.
support::Result<void, RuntimeError> probe(const std::filesystem::path& folder,
                                          const RuntimeManifest& manifest,
                                          support::ProcessRunner& processes);

// The Probe text for a failed run: the last line of `stderr_bytes` (invalid
// UTF-8 replaced, "\r\n" ends a line like "\n"), cut to 300 characters, or
// "exit status" when standard error is empty.
std::string probe_failure_text(std::string_view stderr_bytes);

}  // namespace runtime
