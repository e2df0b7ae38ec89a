/*
 * Assembles the running application. The credential stores, the HTTP client, the runtime
 * configuration and the shared state come first. The fixed application context is then built on a
 * dedicated thread, and the shell decides whether this launch is the first instance. Only the
 * first instance creates the platform services, the self-updater and the core::App bundle, then
 * hands the main thread to the shell's event loop with hooks for setup, second launches, menu
 * items and page commands. The services and shared state are function-local statics, so the
 * captureless hooks can reach them and they outlive the loop. Start-up failures go through fatal,
 * which exits with status 101.
 */
#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/app_config.h"
#include "assets/asset_table.h"
#include "authorization/status.h"
#include "build_constants.h"
#include "commands/dispatcher.h"
#include "commands/setup.h"
#include "companion_sync/supervisor.h"
#include "core/app.h"
#include "core/startup_config.h"
#include "core/state.h"
#include "notifications/state.h"
#include "platform/linux/autostart_entry.h"
#include "platform/linux/desktop_url_opener.h"
#include "platform/linux/freedesktop_notifications.h"
#include "platform/linux/pkexec_runner.h"
#include "platform/linux/secret_service_store.h"
#include "runtime/trust.h"
#include "shell/shell_host.h"
#include "support/http.h"
#include "support/process.h"
#include "support/tasks.h"
#include "updater/commands.h"
#include "updater/updater.h"

namespace app {
namespace {

// Stack size for the context-building thread: 8 * 1024 * 1024 bytes, the 8 MiB named in the
// failure report below.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Writes the report to standard error, flushes it with endl, and exits with status 101 without
// returning. Static objects are still destroyed by std::exit.
[[noreturn]] void fatal(const std::string& report) {
  std::cerr << report << std::endl;
  std::exit(101);
}

// Shared exit for every invalid-configuration case in run and updater_config, so they all produce
// the same report.
[[noreturn]] void configuration_failure() {
  fatal("valid desktop companion configuration: " +
        core::failures::kConfigurationInvalid.debug_form());
}

// Carries the result out of the context thread. Exactly one of the two is filled: the context on
// success, the error text otherwise.
struct ContextJob {
  std::optional<app_config::AppContext> context;
  std::string error;
};

// Thread body for pthread_create. It must catch every exception, because one escaping a thread
// function would terminate the process without a report. The job is then checked after join.
void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "corvane-context");
  try {
    // The asset table wraps the embedded data, so building the context reads nothing from disk.
    auto built =
        app_config::build_application_context(assets::AssetTable(assets::embedded_table_data()));
    if (built) {
      job->context = std::move(*built);
    } else {
      job->error = built.error();
    }
  } catch (const std::exception& e) {
    // Exceptions from building the context become error text, which build_context_on_large_stack
    // reports through fatal.
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The application context is built once, on a thread of its own with a
// large stack, and joined before anything else continues.
app_config::AppContext build_context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kContextStack) != 0 ||
      pthread_create(&thread, &attributes, &build_context, &job) != 0) {
    // Any of the three setup calls failing ends the process here. The attributes are destroyed
    // only on the success path, since fatal never returns.
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  // Join before reading job, so the thread's writes to context or error are visible here.
  pthread_join(thread, nullptr);
  if (!job.context) {
    fatal("the generated application context failed during its creation: " + job.error);
  }
  return std::move(*job.context);
}

// The self-updater around the context's settings (or the development
// override) and the running executable's bundle, when it runs from one.
updater::Config updater_config(const app_config::AppContext& context,
                               const StartupOptions& options) {
  updater::Config config;
  // The updater section of the plug-in settings must parse, or start-up ends as a configuration
  // failure.
  auto settings = updater::settings_from(context.plugins["updater"]);
  if (!settings) configuration_failure();
  config.settings = std::move(*settings);
  // An override replaces only the endpoints and the public key; every other updater setting keeps
  // the context's value.
  if (options.updater) {
    config.settings.endpoints = options.updater->endpoints;
    config.settings.public_key = options.updater->public_key;
  }
  config.running_version = context.package.version_text;
  std::error_code ec;
  // Resolves the path of the running executable. If the link cannot be read, bundle and
  // executable_name keep their defaults, so the updater runs without knowledge of an installed
  // bundle.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    config.bundle = updater::installed_bundle(executable, context.identity.identifier);
    config.install.executable_name = executable.filename().string();
  }
  return config;
}

}  // namespace

// Steps are ordered by dependency: state and client before the context, the context before the
// single-instance claim (the claim takes it), and the claim before any window or platform service,
// so a second launch creates none of them.
int run(int argc, char** argv, const StartupOptions& options) {
  const std::string service(build_constants::kBundleIdentifier);
  // Two credential stores under the same service name, told apart only by their second key: one
  // for the managed client and one for pending revocations.
  secure_store::SharedStore managed =
      std::make_shared<platform::SystemCredentialStore>(service, "managed-client");
  secure_store::SharedStore revocations =
      std::make_shared<platform::SystemCredentialStore>(service, "pending-revocations");

  support::HttpOptions http_options;
  // Every HTTP request is bounded to 20 seconds in total. The development executable may add an
  // extra certificate authority through extra_ca_pem.
  http_options.total_timeout = std::chrono::seconds(20);
  http_options.extra_ca_pem = options.extra_ca_pem;
  auto client = support::HttpClient::build(http_options);
  if (!client) configuration_failure();

  // Runtime configuration is read from the process environment through the passed accessor. A
  // failure exits before any window exists.
  auto config = core::load_runtime_config(&core::process_environment);
  if (!config) configuration_failure();

  // Shared state lives until the process ends; nothing is torn down.
  static core::RuntimeState state(std::make_shared<authorization::RuntimeInner>(),
                                  std::move(managed), std::move(revocations), std::move(*client),
                                  std::move(*config));
  // Marks revocations as pending on every start, before any other component reads the shared
  // state.
  state.revocations_pending.store(true);
  static companion_sync::SyncSupervisor supervisor;
  static notifications::NotificationState notifications;

  // Built only after the stores, the client and the runtime configuration have loaded, so a
  // configuration failure exits before this thread is started.
  static const app_config::AppContext context = build_context_on_large_stack();

  // A later launch hands its arguments to the running instance and ends here.
  std::vector<std::string> args(argv, argv + argc);
  // The claim uses the context and the full argument list, program name included, to decide this
  // launch's role.
  auto claim = shell::ShellHost::claim(context, args);
  // A handed-over launch exits 0. Any role other than first or handed_over exits 1 without
  // creating anything further.
  if (claim.role == shell::LaunchRole::handed_over) return 0;
  if (claim.role != shell::LaunchRole::first) return 1;
  // Moved into a static, so the captureless lambdas below can use host through static storage.
  static std::unique_ptr<shell::ShellHost> host = std::move(claim.host);

  static platform::DesktopUrlOpener url_opener;
  static platform::AutostartEntry launch_at_login = platform::AutostartEntry::for_this_executable(
      std::string(build_constants::kBundleIdentifier), std::string(build_constants::kProductName));
  static support::PosixProcessRunner processes;
  // Never destroyed: a click or a show may still run while the process ends.
  // The desktop entry and its icon are both named after the bundle
  // identifier, as the release archive and the development install lay them.
  static auto* notification_center = new platform::FreedesktopNotifications(
      {.app_name = std::string(build_constants::kProductName),
       .desktop_entry = std::string(build_constants::kBundleIdentifier),
       .icon = std::string(build_constants::kBundleIdentifier)});

  static support::PosixProcessRunner admin_processes;
  // Privileged installation steps run through pkexec on a process runner of their own, separate
  // from the general one.
  static platform::PkexecRunner admin(admin_processes);
  // The immediately invoked lambda builds the configuration once. The admin pointer stays valid
  // because admin is a static that outlives the updater. The updater shares the HTTP client held
  // in the shared state.
  static updater::Updater self_updater = [&] {
    updater::Config settings = updater_config(context, options);
    settings.install.admin = &admin;
    return updater::Updater(std::move(settings), state.client);
  }();

  // Bundles references to the statics above, so every member must live as long as app. The runtime
  // trust is the development override when given, otherwise the built-in trust.
  static core::App app{
      .shell = *host,
      .url_opener = url_opener,
      .launch_at_login = launch_at_login,
      .notification_center = *notification_center,
      .clock = support::system_clock(),
      .tasks = support::make_thread_pool(),
      .processes = processes,
      .state = state,
      .supervisor = supervisor,
      .notifications = notifications,
      .runtime_trust =
          options.runtime_trust != nullptr ? *options.runtime_trust : runtime::built_in_trust(),
      .home = [] { return host->home_folder(); },
      .start_sync =
          [](const core::App& a) { (void)companion_sync::start_sync_with(a, a.supervisor, false); },
      .authorization_changed = [] { notifications.wake_loop(); },
  };

  // Copied out before the loop starts, and captured by value in the setup hook.
  const std::vector<std::string> start_urls = host->start_urls();
  shell::ShellHooks hooks;
  // after_setup runs only when run_setup reports no failure. The failure, or its absence, is
  // returned to the shell either way.
  hooks.setup = [start_urls, after_setup = options.after_setup] {
    auto failure = commands::run_setup(app, start_urls);
    if (!failure && after_setup) after_setup(*host);
    return failure;
  };
  hooks.second_launch = [](std::vector<std::string> launch_args, std::string) {
    commands::handle_second_launch(app, launch_args);
  };
  hooks.menu = [](std::string_view item) { commands::handle_menu(app, item); };
  // Updater commands are offered first. Only when handle_command declines does dispatch run,
  // because of the short-circuit. That is why resolve can be copied into the updater callback and
  // then moved into dispatch without being used twice.
  hooks.invoke = [](const std::string& command, const support::Json& arguments,
                    commands::Resolver resolve) {
    const bool updater_command = updater::handle_command(
        self_updater, *app.tasks, command, arguments,
        [](std::int64_t channel, std::string message) {
          // Progress messages from the updater go to the page channel the command named.
          host->send_to_channel(channel, std::move(message));
        },
        [resolve](bool ok, std::string json) {
          resolve(commands::CommandAnswer{ok, std::move(json)});
        });
    return updater_command || commands::dispatch(app, command, arguments, std::move(resolve));
  };
  // The shell returns only when it cannot start at all (no display): the
  // application could not be built, which ends start-up like the other fatal
  // failures above.
  if (host->run(std::move(hooks)) == 0) return 0;
  // Reached only when the shell loop returns non-zero; it exits with status 101 like the other
  // start-up failures.
  fatal("error while building Orlend: the display could not be opened");
}

}  // namespace app
