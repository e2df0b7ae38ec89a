// The development executable: the same application, pointed at the local
// development service. Never shipped; the shipped executable takes no
// authority, key or control channel from its environment. Only this file
// reads these variables:
//
//   CORVANE_DEV_CA_FILE             extra certificate authority (PEM file) of
//                                   the local service (support::http_test_trust)
//   CORVANE_DEV_RUNTIME_KEY_ID      with the next one: the runtime feed is
//   CORVANE_DEV_RUNTIME_PUBLIC_KEY  verified against this key (standard Base64
//                                   of an Ed25519 public key) instead of the
//                                   release key; the signing prefix and the
//                                   platform stay the built-in ones
//   CORVANE_DEV_RUNTIME_ORIGIN      where runtimes are downloaded from
//                                   (default: the built-in console origin);
//                                   only read with the key
//   CORVANE_DEV_UPDATER_ENDPOINT    with the next one: the self-updater asks
//   CORVANE_DEV_UPDATER_PUBLIC_KEY  this feed (an https URL) and verifies
//                                   releases with this key (Base64 of a
//                                   minisign public-key file) instead of the
//                                   built-in ones
//   CORVANE_DEV_PAGE_CONTROL        a Unix socket path: the running instance
//                                   listens there for test drivers (the
//                                   page control, shell/dev/page_control.h)
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/run.h"
#include "build_constants.h"
#include "core/startup_config.h"
#include "runtime/trust.h"
#include "shell/dev/page_control.h"
#include "shell/shell_host.h"
#include "support/http.h"

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "development executable: %s\n", why.c_str());
  std::exit(2);
}

// The development runtime trust, or nullopt for the built-in one when no
// development key is given. A half-given key or a bad origin ends the
// process: a development run that silently fell back to the release key
// would only fail later, at the first install, for a less obvious reason.
std::optional<runtime::TrustConfig> development_trust(const std::string& extra_ca_pem) {
  const auto key_id = variable("CORVANE_DEV_RUNTIME_KEY_ID");
  const auto public_key = variable("CORVANE_DEV_RUNTIME_PUBLIC_KEY");
  if (!key_id && !public_key) return std::nullopt;
  if (!key_id || !public_key) {
    refuse("CORVANE_DEV_RUNTIME_KEY_ID and CORVANE_DEV_RUNTIME_PUBLIC_KEY go together");
  }
  std::string origin =
      variable("CORVANE_DEV_RUNTIME_ORIGIN").value_or(std::string(build_constants::kConsoleOrigin));
  if (!core::valid_origin(origin)) refuse("CORVANE_DEV_RUNTIME_ORIGIN is not an https origin");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  runtime::TrustConfig trust;
  trust.keys = {runtime::TrustedKey{*key_id, *public_key}};
  trust.signing_prefix = std::string(build_constants::kRuntimeSigningPrefix);
  trust.platform_key = std::string(build_constants::kRuntimePlatform);
  trust.download_origin = std::move(origin);
  trust.extra_ca_pem = extra_ca_pem;
  return trust;
}

// The development feed and key of the self-updater, or nullopt for the
// built-in ones; half-given ends the process like the runtime key.
std::optional<app::UpdaterOverride> development_updater() {
  const auto endpoint = variable("CORVANE_DEV_UPDATER_ENDPOINT");
  const auto public_key = variable("CORVANE_DEV_UPDATER_PUBLIC_KEY");
  if (!endpoint && !public_key) return std::nullopt;
  if (!endpoint || !public_key) {
    refuse("CORVANE_DEV_UPDATER_ENDPOINT and CORVANE_DEV_UPDATER_PUBLIC_KEY go together");
  }
  if (!endpoint->starts_with("https://")) refuse("CORVANE_DEV_UPDATER_ENDPOINT is not https");
  return app::UpdaterOverride{{*endpoint}, *public_key};
}

}  // namespace

int main(int argc, char** argv) {
  app::StartupOptions options;
  options.extra_ca_pem = support::http_test_trust();
  static std::optional<runtime::TrustConfig> trust = development_trust(options.extra_ca_pem);
  if (trust) options.runtime_trust = &*trust;
  options.updater = development_updater();
  if (auto control = variable("CORVANE_DEV_PAGE_CONTROL")) {
    options.after_setup = [path = *control](shell::ShellHost& host) {
      shell::dev::start_page_control(path, host);
    };
  }
  return app::run(argc, argv, options);
}
