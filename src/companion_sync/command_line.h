// How the application starts the sync client: the argument lists of a sync
// run and of a disconnect run, the environment and streams of every child,
// the self-check that reports the client's capabilities, the capability
// fallback read from the installer's text, and the provider filter.
//
// Builders are pure and never fail. The self-check functions and the
// installer checks block (a process start and wait, a file read): callers run
// them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/secret.h"

namespace runtime {
struct RuntimePointer;
}
namespace secure_store {
struct ManagedClient;
}

namespace companion_sync {

namespace fs = std::filesystem;

// The one variable through which a sync run receives the client token.
inline constexpr std::string_view kClientTokenVariable = "CORVANE_CLIENT_TOKEN";

// A child process, not started: a support::ProcessSpec with standard input,
// output and error on the null device (a caller may capture output), every
// inherited variable whose name begins with "PYTHON" dropped, and
// CORVANE_CLIENT_TOKEN dropped unless it is a sync run's, set explicitly.
using ProcessCommand = support::ProcessSpec;

// "sync_client.py" in the client folder when it is a file (a link to a file
// counts), else nullopt.
std::optional<fs::path> managed_sync_script(const fs::path& home);

struct SyncInvocation {
  fs::path executable;
  std::vector<std::string> arguments;
};

// "-E", "-s", the script (or the runtime's installer when there is none),
// the control-plane URL, client id, display name, update policy and trust
// file, then "--scheduler companion" (only with a script), then one
// "--provider" per provider, in order.
SyncInvocation sync_arguments(const runtime::RuntimePointer& pointer,
                              const std::optional<fs::path>& script,
                              const secure_store::ManagedClient& client,
                              const std::vector<std::string>& providers,
                              std::string_view api_origin, const fs::path& trust_file);

// "-E", "-s", the script, "--control-plane-url", the URL, "--client-id", the
// id, "--disconnect".
std::vector<std::string> disconnect_arguments(const fs::path& script, std::string_view client_id,
                                              std::string_view control_plane_url);

// A sync run: the client's token goes into the environment.
ProcessCommand command(const fs::path& executable, std::vector<std::string> arguments,
                       const fs::path& working_folder, const secure_store::ManagedClient& client);
// Any other run of the client: never a token.
ProcessCommand command_without_token(const fs::path& executable, std::vector<std::string> arguments,
                                     const fs::path& working_folder);
// "-E", "-s", the script, "--self-check", run in the script's folder, its
// output still going to the null device.
ProcessCommand self_check_command(const fs::path& executable, const fs::path& script);

// True exactly when the self-check started and exited with status 0. The
// child is started through `runner`; without one, through the POSIX runner.
bool self_check_passes(support::ProcessRunner& runner, const fs::path& executable,
                       const fs::path& script);
bool self_check_passes(const fs::path& executable, const fs::path& script);

// The self-check's "capabilities" strings in order, duplicates kept; empty
// when it does not start, exits with another status, or prints anything but
// one JSON object whose "capabilities" is an array of strings. The runner as
// for `self_check_passes`.
std::vector<std::string> managed_client_capabilities(support::ProcessRunner& runner,
                                                     const runtime::RuntimePointer& pointer,
                                                     const fs::path& script);
std::vector<std::string> managed_client_capabilities(const runtime::RuntimePointer& pointer,
                                                     const fs::path& script);
// The same decision on captured output, for the callers that already ran it.
std::vector<std::string> capabilities_from_output(std::string_view output);

// Whether the installer's text names "opencode" / "cursor" in double quotes.
// An unreadable file or one that is not UTF-8 answers false.
bool installer_serves_every_app(const fs::path& installer);
bool installer_serves_cursor(const fs::path& installer);

// Every provider with both flags; all but "cursor" with the every-app flag
// alone; only "codex" and "claude" without it. Input order and duplicates
// are kept; names compare exactly.
std::vector<std::string> providers_to_sync(const std::vector<std::string>& providers,
                                           bool every_app, bool cursor);

}  // namespace companion_sync
