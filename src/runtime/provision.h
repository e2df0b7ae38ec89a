// Provisioning: make sure the newest trusted client runtime is installed and
// answer the pointer of the runtime to use. Every user of the sync client
// calls `ensure_runtime` first (a sync run, the connection check, a consent
// grant, disconnecting).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "runtime/error.h"
#include "runtime/install.h"
#include "runtime/pointer.h"
#include "runtime/trust.h"
#include "support/result.h"
#include "support/secret.h"

namespace core {
struct App;
}

namespace support {
class HttpClient;
class ProcessRunner;
}  // namespace support

namespace runtime {

inline constexpr std::uint64_t kFeedLimit = 262'144;
inline constexpr std::string_view kFeedPath = "/downloads/client-runtime/latest.json";

using core::runtime_folder;

// GET `url` through `client` with no extra header; the body is held whole in
// memory (wiped text, like every answer). Network when the request cannot be
// sent or completed, HttpStatus outside 200 to 299 (the body is not used),
// TooLarge when the declared length or the body exceeds `limit`; a body of
// exactly `limit` bytes is accepted. Blocking.
support::Result<support::SecretText, RuntimeError> fetch_limited(const support::HttpClient& client,
                                                                 const std::string& url,
                                                                 std::uint64_t limit);

// The core of provisioning, with everything it depends on passed in:
// fetches and verifies the feed from `trust.download_origin`, keeps the
// installed runtime when it is the same or newer, else downloads and
// installs the offered one. Blocking: call from a task or the blocking pool.
//
// Installs into one runtime folder are serialised, within the process and
// across processes (an advisory lock on "install.lock" in the runtime
// folder). The lock is taken only after the archive is downloaded (into this
// call's own memory) and held only around extraction, self-test and the
// pointer switch; keeping the installed runtime needs no lock at all.
// Waiting for it ends after `options.lock_wait` with Io, as does a lock file
// that cannot be opened (`remove_unusable_install_lock` clears one).
// "current.json" is read again once the lock is held, so two overlapping
// calls never share a staging folder or the pointer files and the second one
// finds the first one's runtime instead of installing it again.
//
// `options.processes` runs the self-test; `options.after_step` is the test seam.
support::Result<RuntimePointer, RuntimeError> ensure_runtime_in(const fs::path& home,
                                                                const support::HttpClient& client,
                                                                const TrustConfig& trust,
                                                                const InstallOptions& options);

// Removes the runtime folder's install lock when something other than a
// regular file stands in its place (a folder, a link, dangling or not), which
// would fail every install. A link is removed as a link. Answers whether
// something was removed. Blocking but short.
bool remove_unusable_install_lock(const fs::path& runtime_folder);

// The application's entry point: the trust configuration and the process
// runner come from the application handle (`App::runtime_trust`, or the
// built-in configuration when none is set; `App::processes`, or the POSIX
// runner). `client` is the caller's: it supplies time-outs, redirects, TLS
// and the https-only rule. Blocking.
support::Result<RuntimePointer, RuntimeError> ensure_runtime(const core::App& app,
                                                             const fs::path& home,
                                                             const support::HttpClient& client);

}  // namespace runtime
