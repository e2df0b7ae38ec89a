// The blocking client run against a recording process runner: which children
// it starts, in which order, with what, and which failure each outcome gives.
#include "companion_sync/driver.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "build_constants.h"
#include "companion_sync/fake_interpreter.h"
#include "doubles/recording_process_runner.h"
#include "doubles/temp_folder.h"
#include "runtime/pointer.h"
#include "secure_store/records.h"
#include "sync_status/sync_status.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using sync_status::CompanionFailure;
using test_doubles::RecordingProcessRunner;

// Builds a result with exit status 0 and `out` as the captured standard output, which is how the
// capabilities self-check answer is scripted.
support::ProcessOutput printed(const std::string& out) {
  support::ProcessOutput output;
  output.status = support::ProcessStatus::exit_code(0);
  output.out = out;
  return output;
}

// One scenario for run_client, made of its inputs, the runner answers queued before the run, and
// the expected failure, the kinds of child it starts and the providers on the last start.
struct RunCase {
  const char* what;
  Strings providers;
  bool script;                 // "sync_client.py" exists before the run
  std::string installer_text;  // the runtime's installer
  // Scripts the runner's answers, in start order.
  std::function<void(RecordingProcessRunner&, const fs::path& client_folder)> children;
  std::optional<CompanionFailure> failure;
  // What each start ran: "guard", "capabilities", "sync" or "install".
  Strings starts;
  Strings providers_passed;  // the "--provider" values of the last start
};

std::vector<RunCase> run_cases() {
  // Returns a callback that queues two answers in start order: exit 0 for the guard's self-check,
  // then a printed {"capabilities":[...]} for the capabilities self-check.
  const auto healthy = [](const Strings& capabilities) {
    std::string list;
    // Quotes each name and puts a comma before every name but the first, so
    // {"appProviders","cursorApp"} gives "appProviders","cursorApp", and an empty set gives an
    // empty array.
    for (const auto& c : capabilities) list += (list.empty() ? "\"" : ",\"") + c + "\"";
    return [list](RecordingProcessRunner& runner, const fs::path&) {
      runner.script_exit(0);  // the guard's self-check
      runner.script_output(printed(R"({"capabilities":[)" + list + "]}"));  // capabilities
    };
  };
  std::vector<RunCase> cases;
  cases.push_back({"client script, every app and cursor: its exit status is not looked at",
                   {"cursor", "codex", "kimi"},
                   true,
                   "",
                   [=](RecordingProcessRunner& r, const fs::path& c) {
                     healthy({"appProviders", "cursorApp"})(r, c);
                     // The third answer goes to the sync client, and its exit status 1 still gives
                     // no failure.
                     r.script_exit(1);
                   },
                   std::nullopt,
                   {"guard", "capabilities", "sync"},
                   {"cursor", "codex", "kimi"}});
  // With an empty capabilities array, only claude of the stored cursor, claude and kimi reaches
  // the sync client.
  cases.push_back({"client script without capabilities keeps codex and claude",
                   {"cursor", "claude", "kimi"},
                   true,
                   "",
                   [=](RecordingProcessRunner& r, const fs::path& c) { healthy({})(r, c); },
                   std::nullopt,
                   {"guard", "capabilities", "sync"},
                   {"claude"}});
  // With only cursorApp, none of cursor or kimi is passed, so the run stops after the self-checks
  // with AppsNeedUpdate. Because the last start is a self-check, the provider check below is
  // skipped.
  cases.push_back(
      {"no provider left: no sync client starts",
       {"cursor", "kimi"},
       true,
       "",
       [=](RecordingProcessRunner& r, const fs::path& c) { healthy({"cursorApp"})(r, c); },
       CompanionFailure::AppsNeedUpdate,
       {"guard", "capabilities"},
       {}});
  cases.push_back({"the sync client cannot start",
                   {"codex"},
                   true,
                   "",
                   [=](RecordingProcessRunner& r, const fs::path& c) {
                     healthy({})(r, c);
                     // The sync start itself fails. It is still recorded as a start, and the run
                     // reports SyncStartFailed.
                     r.script_start_failure(ENOENT);
                   },
                   CompanionFailure::SyncStartFailed,
                   {"guard", "capabilities", "sync"},
                   {"codex"}});
  cases.push_back({"no client script: the installer's text decides, and it creates the script",
                   {"cursor", "codex"},
                   false,
                   R"(APPS = ["opencode", "cursor"])",
                   [](RecordingProcessRunner& r, const fs::path& client) {
                     // The installer's answer writes the script as a side effect, so that the
                     // client script exists once the install start returns.
                     r.script_responder([client](const support::ProcessSpec&) {
                       sync_test::write_file(client / "sync_client.py", "exit 0\n");
                       return RecordingProcessRunner::Outcome(RecordingProcessRunner::success());
                     });
                   },
                   std::nullopt,
                   {"install"},
                   {"cursor", "codex"}});
  // An exit status of 0 is not enough. Without sync_client.py afterwards, the run reports
  // InstallFailed.
  cases.push_back({"the installer succeeds without creating the script",
                   {"codex"},
                   false,
                   "",
                   [](RecordingProcessRunner& r, const fs::path&) { r.script_exit(0); },
                   CompanionFailure::InstallFailed,
                   {"install"},
                   {"codex"}});
  cases.push_back({"the installer fails",
                   {"codex"},
                   false,
                   "",
                   [](RecordingProcessRunner& r, const fs::path&) { r.script_exit(2); },
                   CompanionFailure::InstallFailed,
                   {"install"},
                   {"codex"}});
  // An installer that cannot be started gives SyncStartFailed, not InstallFailed.
  cases.push_back(
      {"the installer cannot start",
       {"codex"},
       false,
       "",
       [](RecordingProcessRunner& r, const fs::path&) { r.script_start_failure(EACCES); },
       CompanionFailure::SyncStartFailed,
       {"install"},
       {"codex"}});
  return cases;
}

// The case's name in test listings and failures, not its bytes.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.what; }

class ClientRun : public ::testing::TestWithParam<RunCase> {};

// Runs the client once per case, then sorts each recorded start into a kind by its arguments and
// environment.
TEST_P(ClientRun, StartsItsChildrenThroughTheGivenRunner) {
  const RunCase& c = GetParam();
  test_doubles::TempFolder home;
  const fs::path client_folder = home / ".corvane/client";
  fs::create_directories(client_folder);
  // The same content a fresh install writes in the installer case.
  if (c.script) sync_test::write_file(client_folder / "sync_client.py", "exit 0\n");

  runtime::RuntimePointer pointer;
  pointer.runtime_id = "20260301-a";
  pointer.root = home / "rt";
  pointer.executable = home / "rt/bin/python3";
  pointer.installer = home / "rt/install.py";
  // Empty for every case except the one whose installer text holds the app list.
  sync_test::write_file(pointer.installer, c.installer_text);

  secure_store::ManagedClient managed;
  managed.id = "client-a";
  // Only whether an environment is set is checked below, never its value.
  managed.client_token = support::SecretText(std::string(43, 'k'));
  managed.display_name = "Test Mac";
  managed.providers = c.providers;
  managed.update_policy = "manual";
  // The trust entry uses the build's own key id and public key, the shape that
  // ensure_release_trust accepts in release_trust_test.
  managed.release_trust["keys"][std::string(build_constants::kReleaseKeyId)]["publicKey"] =
      std::string(build_constants::kReleasePublicKey);

  RecordingProcessRunner runner;
  // Answers must be queued before the run because the runner hands them out in start order.
  c.children(runner, client_folder);
  EXPECT_EQ(companion_sync::run_client(runner, "https://api.example/agent-api", home.path(),
                                       managed, pointer),
            c.failure);

  const auto specs = runner.specs();
  Strings kinds;
  for (const auto& spec : specs) {
    EXPECT_EQ(spec.program, pointer.executable);
    ASSERT_GE(spec.args.size(), 3u);
    EXPECT_EQ(Strings(spec.args.begin(), spec.args.begin() + 2), (Strings{"-E", "-s"}));
    // Self-checks run without the client token's environment, while install and sync starts need
    // it.
    const bool token = !spec.set_env.empty();
    if (spec.args.back() == "--self-check") {
      EXPECT_FALSE(token);
      // Both self-checks end in "--self-check". Only the capabilities check captures stdout, and
      // that is what tells the two apart.
      kinds.push_back(spec.stdout_mode == support::StreamMode::Capture ? "capabilities" : "guard");
    } else {
      EXPECT_TRUE(token);
      EXPECT_EQ(spec.working_folder, home.path());
      // The third argument is the script. When it is the installer path the start is an install,
      // otherwise it is the sync client.
      kinds.push_back(spec.args[2] == pointer.installer.string() ? "install" : "sync");
    }
  }
  EXPECT_EQ(kinds, c.starts);

  // Only checked when the run ended in an install or sync start.
  if (!specs.empty() && specs.back().args.back() != "--self-check") {
    const Strings& args = specs.back().args;
    Strings passed;
    // Stopping at i + 1 < size keeps a trailing "--provider" from reading past the end.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--provider") passed.push_back(args[i + 1]);
    }
    EXPECT_EQ(passed, c.providers_passed);
    const bool scheduler = std::find(args.begin(), args.end(), "--scheduler") != args.end();
    // "--scheduler" appears exactly when the script existed before the run. The install cases pass
    // none.
    EXPECT_EQ(scheduler, c.script);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ClientRun, ::testing::ValuesIn(run_cases()),
                         [](const auto& param_info) {
                           std::string name;
                           for (char ch : std::string(param_info.param.what)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Runs a real shell launcher under a 300 ms limit with the real process runner.
TEST(LegacyLauncher, EndsOrIsStoppedAtTheLimit) {
  // What the launcher starts comes back here when it is orphaned, so that
  // its end can be seen.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct Case {
    const char* what;
    std::string script;  // "sync-client.sh"; a child it starts writes its id to "started"
    bool missing_shell;
    std::optional<CompanionFailure> failure;
  };
  // A launcher's failing exit status gives no failure. A hang is stopped at the limit with
  // SyncStartFailed, as is a shell that cannot start.
  const Case cases[] = {
      {"ends with a failure status", "exit 1", false, std::nullopt},
      {"hangs, with a client of its own", "sleep 30 & echo $! > started; wait", false,
       CompanionFailure::SyncStartFailed},
      {"cannot start", "exit 0", true, CompanionFailure::SyncStartFailed},
  };
  support::PosixProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_doubles::TempFolder home;
    const fs::path script = home.path() / ".corvane/client/sync-client.sh";
    fs::create_directories(script.parent_path());
    std::ofstream(script) << c.script << "\n";
    sync_status::LauncherCommand launcher;
    launcher.executable = c.missing_shell ? "/nonexistent/sh" : "/bin/sh";
    launcher.arguments = {script.string()};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(companion_sync::run_legacy_launcher(runner, launcher, home.path(),
                                                  std::chrono::milliseconds(300)),
              c.failure);
    // Ten seconds sits far above the 300 ms limit but far below the hanging case's 30 s sleep, so
    // passing shows the launcher was stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    pid_t client = 0;
    // Only the hanging case writes "started". Otherwise client stays 0 and nothing is reaped.
    std::ifstream(home.path() / "started") >> client;
    if (client > 0) {
      int status = 0;
      pid_t reaped = 0;
      // Polls for up to 500 × 10 ms = 5 s. As subreaper, this process inherits the orphaned sleep
      // and can reap it once it is ended.
      for (int i = 0; i < 500 && reaped != client; ++i) {
        reaped = ::waitpid(client, &status, WNOHANG);
        if (reaped != client) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Kills the child so it does not outlive the test, and the expectation below fails.
      if (reaped != client) ::kill(client, SIGKILL);
      EXPECT_EQ(reaped, client) << "the launcher's client outlived the stop";
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
