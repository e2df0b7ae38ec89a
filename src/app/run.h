// The composition root: builds every platform service and the shared state,
// then hands the main thread to the shell's event loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class ShellHost;
}

namespace runtime {
struct TrustConfig;
}

namespace app {

// The self-updater's feed and key in place of the built-in ones.
struct UpdaterOverride {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public-key file
};

// What differs between the shipped executable and the development one. The
// shipped executable passes the defaults: no extra certificate authority and
// the built-in runtime trust.
struct StartupOptions {
  std::string extra_ca_pem;
  const runtime::TrustConfig* runtime_trust = nullptr;
  // Only the development executable sets it.
  std::optional<UpdaterOverride> updater;
  // Runs on the main thread right after a successful setup step, with the
  // running instance's shell. Only the development executable sets it.
  std::function<void(shell::ShellHost&)> after_setup;
};

// Runs the application; returns only in a second launch, which hands its
// arguments to the running instance and answers status 0. Fatal start-up
// failures (invalid configuration, the context thread, a shell that cannot
// start for want of a display) end the process with status 101 and a report
// on standard error; configuration failures end it before any window exists.
int run(int argc, char** argv, const StartupOptions& options = {});

}  // namespace app
