// Whole sync runs: the runtime is installed from the local service, the
// managed client read from an in-memory secret store, and the sync-client
// double (tools/test_runtime) runs as the client, under a temporary HOME.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "build_constants.h"
#include "companion_sync/driver.h"
#include "companion_sync/fake_interpreter.h"
#include "companion_sync/served_runtime.h"
#include "companion_sync/sync_fixture.h"
#include "doubles/dev_service.h"
#include "runtime/fixtures.h"
#include "support/process.h"
#include "sync_status/sync_status.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The real runner, noting the arguments of every child it starts.
class NotingRunner final : public support::ProcessRunner {
 public:
  // Records each spawned child's arguments, then delegates to the POSIX runner. start_detached
  // delegates without recording, so started_with counts spawned children only.
  support::Result<std::unique_ptr<support::ProcessHandle>, support::ProcessError> spawn(
      const support::ProcessSpec& spec) override {
    {
      // Spawns come from the worker thread while the test thread may read started_, hence the
      // lock.
      std::lock_guard lock(mutex_);
      started_.push_back(spec.args);
    }
    return real_.spawn(spec);
  }
  support::Result<pid_t, support::ProcessError> start_detached(
      const support::ProcessSpec& spec,
      std::function<void(const support::ProcessStatus&)> ended) override {
    return real_.start_detached(spec, std::move(ended));
  }
  // How many children had `argument` among their arguments.
  std::size_t started_with(const std::string& argument) {
    // A child counts once if any of its arguments equals `argument` exactly, however many times it
    // appears.
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(started_.begin(), started_.end(), [&](const auto& args) {
          return std::find(args.begin(), args.end(), argument) != args.end();
        }));
  }

 private:
  support::PosixProcessRunner real_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> started_;
};

// Builds the managed-client JSON for client-a with a 43-character token and the given providers.
// An empty release_trust yields a trust holding only the built-in release key. Tests pass other
// providers or a key-less trust to provoke failures.
std::string managed_client_text(const std::string& providers = R"(["codex","cursor"])",
                                const std::string& release_trust = "") {
  const std::string trust = release_trust.empty()
                                ? R"({"keys":{")" + std::string(build_constants::kReleaseKeyId) +
                                      R"(":{"publicKey":")" +
                                      std::string(build_constants::kReleasePublicKey) + R"("}}})"
                                : release_trust;
  return R"({"client":{"id":"client-a","clientToken":")" + std::string(43, 'T') +
         R"(","displayName":"Test Mac","providers":)" + providers +
         R"(,"updatePolicy":"automatic"},"releaseTrust":)" + trust + "}";
}

class SyncRun : public ::testing::Test {
 protected:
  // Real child processes run here, so the fixture uses the system clock. The trust is built from
  // service_'s console origin, which is declared before trust_, and processes_ is given to the
  // application so that every child goes through NotingRunner.
  SyncRun()
      : trust_(runtime_test::test_trust(service_.console_origin())),
        sync_(support::system_clock(), {.api_origin = service_.api_origin(),
                                        .http = service_.client_options(),
                                        .processes = &processes_,
                                        .runtime_trust = &trust_}) {
    sync_.set_ready("client-a");
    sync_.managed->set_text(managed_client_text());
    // HOME is restored in the destructor only if it was set beforehand.
    const char* old_home = std::getenv("HOME");
    if (old_home != nullptr) old_home_ = old_home;
    ::setenv("HOME", sync_.home.path().c_str(), 1);
    ::setenv("CORVANE_FAKE_CLIENT_DIR", control_.path().c_str(), 1);
    ::setenv("PYTHONPATH", "/must/not/reach/children", 1);
  }
  ~SyncRun() override {
    // Waits for any run still going before the environment it relies on is undone.
    sync_.wait_idle();
    ::unsetenv("CORVANE_FAKE_CLIENT_DIR");
    ::unsetenv("PYTHONPATH");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  void serve(const sync_test::ServedRuntime& runtime) { sync_test::serve(service_, runtime); }

  // The double reads behaviour.json to choose what it does in each mode, for example "sync" or
  // "install".
  void behave(const json& behaviour) {
    sync_test::write_file(control_ / "behaviour.json", behaviour.dump());
  }

  // invocations.jsonl holds one JSON line per start of the double. Only those whose mode matches
  // are kept, oldest first.
  std::vector<json> invocations(const std::string& mode) {
    std::vector<json> out;
    std::ifstream in(control_ / "invocations.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (entry["mode"] == mode) out.push_back(entry);
    }
    return out;
  }

  // Runs "sync_now" to its end and answers the end's overview.
  json sync_to_end() {
    // The count is taken first, because each sync_now adds exactly a start event and an end event.
    // The wait allows 120 s for real installs and children.
    const std::size_t before = sync_.shell.json_payloads("sync-overview").size();
    auto started = companion_sync::sync_now(sync_.app);
    EXPECT_TRUE(started);
    EXPECT_TRUE(
        sync_.shell.wait_for_events("sync-overview", before + 2, std::chrono::seconds(120)));
    EXPECT_TRUE(sync_.wait_idle());
    return sync_.shell.json_payloads("sync-overview").back();
  }

  fs::path client() const { return sync_.home / ".corvane/client"; }

  // The local service gets the "echo" route.
  test_doubles::DevService service_{[] {
    test_doubles::DevServiceOptions o;
    o.routes = {"echo"};
    return o;
  }()};
  test_doubles::TempFolder control_;
  NotingRunner processes_;
  runtime::TrustConfig trust_;
  sync_test::SyncApp sync_;
  std::optional<std::string> old_home_;
};

TEST_F(SyncRun, SyncNowInstallsTheRuntimeThenRunsTheClient) {
  serve(sync_test::runtimes().good);
  behave({{"sync", {{"outcome", "succeeded"}}}});

  // First run: no client script yet, so the runtime's installer runs in its place.
  auto first = companion_sync::sync_now(sync_.app);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, sync_status::RunState::Running);
  // The first run only installs, so its end event says installed with state "never", as no sync
  // has completed yet.
  ASSERT_TRUE(sync_.shell.wait_for_events("sync-overview", 2, std::chrono::seconds(120)));
  ASSERT_TRUE(sync_.wait_idle());
  auto events = sync_.shell.json_payloads("sync-overview");
  EXPECT_EQ(events[0]["state"], "running");
  EXPECT_EQ(events[0]["stage"], nullptr);
  EXPECT_EQ(events[1]["installed"], true);
  EXPECT_EQ(events[1]["owner"], "companion");
  EXPECT_EQ(events[1]["runtimeId"], "20260301-test");
  EXPECT_EQ(events[1]["state"], "never");
  ASSERT_TRUE(fs::is_regular_file(client() / "sync_client.py"));
  auto install = invocations("install");
  ASSERT_EQ(install.size(), 1u);
  // The installer receives the token but no Python variables, although PYTHONPATH was set in the
  // test's environment. It runs in the home folder and without --scheduler.
  EXPECT_EQ(install[0]["tokenPresent"], true);
  EXPECT_EQ(install[0]["pythonEnv"], json::object());
  EXPECT_EQ(install[0]["cwd"], sync_.home.path().string());
  EXPECT_EQ(std::find(install[0]["argv"].begin(), install[0]["argv"].end(), "--scheduler"),
            install[0]["argv"].end());
  // The pinned release trust is written from the managed client's releaseTrust, with version 1
  // added.
  EXPECT_EQ(sync_test::read_file(client() / "release-trust.json"),
            R"({"keys":{")" + std::string(build_constants::kReleaseKeyId) + R"(":{"publicKey":")" +
                std::string(build_constants::kReleasePublicKey) + R"("}},"version":1})");

  // Second run: the installed client runs with the managed client's flags.
  sync_.supervisor.set_schedule(std::chrono::system_clock::now());
  const json end = sync_to_end();
  EXPECT_EQ(end["state"], "succeeded");
  EXPECT_EQ(end["lastSuccessAt"], end["completedAt"]);
  EXPECT_NE(end["nextRunAt"], nullptr);
  auto runs = invocations("sync");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["tokenPresent"], true);
  EXPECT_EQ(runs[0]["pythonEnv"], json::object());
  const json argv = runs[0]["argv"];
  // The last six arguments are the scheduler flag and one --provider per managed provider, in
  // order.
  const std::vector<std::string> tail(argv.end() - 6, argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--scheduler", "companion", "--provider", "codex",
                                            "--provider", "cursor"}));
  // Self-checks must never receive the token.
  for (const auto& check : invocations("self-check")) EXPECT_EQ(check["tokenPresent"], false);
  // Every child of the two runs went through the application's runner.
  EXPECT_GE(invocations("self-check").size(), 1u);
  // Counting through NotingRunner shows that every self-check was a spawned child. Only the sync
  // run carried --scheduler, and two children across the two runs carried --release-trust-file.
  EXPECT_EQ(processes_.started_with("--self-check"), invocations("self-check").size());
  EXPECT_EQ(processes_.started_with("--scheduler"), 1u);
  EXPECT_EQ(processes_.started_with("--release-trust-file"), 2u);
  EXPECT_EQ(sync_test::read_file(sync_status::last_success_path(sync_.home.path())),
            R"({"clientId":"client-a","completedAt":")" + end["completedAt"].get<std::string>() +
                R"(","version":1})");
}

TEST_F(SyncRun, ASecondSyncNowDuringARunStartsNothing) {
  serve(sync_test::runtimes().good);
  behave({{"sync", {{"outcome", "succeeded"}}}});
  (void)sync_to_end();  // installs
  // "waitFor" makes the double hold its sync open until the "go" file appears in the control
  // folder.
  behave({{"sync", {{"outcome", "succeeded"}, {"waitFor", "go"}}}});
  const std::size_t before = sync_.shell.json_payloads("sync-overview").size();
  ASSERT_TRUE(companion_sync::sync_now(sync_.app));
  // Wait until the client holds its run open.
  for (int i = 0; i < 6000 && !fs::exists(client() / "current-run.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(client() / "current-run.json"));
  auto second = companion_sync::sync_now(sync_.app);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, sync_status::RunState::Running);
  // The refused second start adds no event: only this run's start event is present.
  EXPECT_EQ(sync_.shell.json_payloads("sync-overview").size(), before + 1);
  auto overview = companion_sync::get_sync_overview(sync_.app);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->state, sync_status::RunState::Running);

  // Creating "go" lets the held client finish.
  sync_test::write_file(control_ / "go", "");
  ASSERT_TRUE(sync_.shell.wait_for_events("sync-overview", before + 2, std::chrono::seconds(120)));
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(invocations("sync").size(), 1u);
  EXPECT_EQ(sync_.shell.json_payloads("sync-overview").back()["state"], "succeeded");
}

TEST_F(SyncRun, ClientOutcomesReachTheOverview) {
  serve(sync_test::runtimes().good);
  (void)sync_to_end();  // installs
  behave(
      {{"sync",
        {{"outcome", "failed"}, {"stage", "upload"}, {"reason", "quota_exceeded"}, {"exit", 1}}}});
  json end = sync_to_end();
  // A failure reported by the client keeps the client's stage and reason, and writes no companion
  // failure record.
  EXPECT_EQ(end["state"], "failed");  // the client's own failure: no companion failure
  EXPECT_EQ(end["stage"], "upload");
  EXPECT_EQ(end["reason"], "quota_exceeded");
  EXPECT_FALSE(fs::exists(sync_status::companion_failure_path(sync_.home.path())));

  behave({{"sync", {{"outcome", "crashed"}}}});
  end = sync_to_end();
  // A crashed client leaves its run record behind, so the overview reads as running, with a start
  // time.
  EXPECT_EQ(end["state"], "running");  // a fresh leftover run record
  EXPECT_NE(end["startedAt"], nullptr);
}

// Declared ahead so that FailureCase::arrange can take a SyncFailure reference.
class SyncFailure;

// name labels the case in listings and in the test's name, arrange sets up the cause on the
// fixture, and code is the expected reason.
struct FailureCase {
  const char* name;
  std::function<void(SyncFailure&)> arrange;
  const char* code;
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Makes SyncRun's protected members reachable from the arrange lambdas, which are not members of
// the fixture.
class SyncFailure : public SyncRun, public ::testing::WithParamInterface<FailureCase> {
 public:
  using SyncRun::behave;
  using SyncRun::serve;
  test_doubles::DevService& service() { return service_; }
  sync_test::SyncApp& app() { return sync_; }
  runtime::TrustConfig& trust() { return trust_; }
  fs::path client_folder() const { return client(); }
  json end() { return sync_to_end(); }
};

// Each cause must end the run as a companion-stage failure with its code, stored in the failure
// record as well, and without ever starting a client sync.
TEST_P(SyncFailure, EachCodeFromItsCause) {
  GetParam().arrange(*this);
  const json end = sync_to_end();
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["stage"], "companion");
  EXPECT_EQ(end["reason"], GetParam().code);
  // The record too, unless the case took the client folder's place.
  if (fs::is_directory(client())) {
    EXPECT_EQ(json::parse(sync_test::read_file(
                  sync_status::companion_failure_path(sync_.home.path())))["code"],
              GetParam().code);
  }
  EXPECT_TRUE(invocations("sync").empty());
}

using Op = test_doubles::MemoryCredentialStore::Op;

// Each case is named after its name field, so failures point to the cause.
INSTANTIATE_TEST_SUITE_P(
    Causes, SyncFailure,
    ::testing::Values(
        FailureCase{
            "feed_unreachable",
            [](SyncFailure& fixture) { fixture.trust().download_origin = "https://127.0.0.1:1"; },
            "runtime_connection_unavailable"},
        FailureCase{"feed_answers_500",
                    [](SyncFailure& fixture) {
                      // A 500 response from the feed maps to a server error, not to a connection
                      // error.
                      fixture.service().add_rule(
                          {{"path", "/downloads/client-runtime/latest.json"}, {"status", 500}});
                    },
                    "runtime_server_error"},
        FailureCase{"feed_not_json",
                    [](SyncFailure& fixture) {
                      // "{oops" is not valid JSON; a feed that cannot be parsed is reported as a
                      // verification failure.
                      fixture.service().add_rule(
                          {{"path", "/downloads/client-runtime/latest.json"}, {"body", "{oops"}});
                    },
                    "runtime_verification_failed"},
        FailureCase{"interpreter_fails_self_test",
                    [](SyncFailure& fixture) { fixture.serve(sync_test::runtimes().broken); },
                    "runtime_installation_failed"},
        FailureCase{"no_managed_client",
                    [](SyncFailure& fixture) {
                      fixture.serve(sync_test::runtimes().good);
                      // With no managed-client text at all, the code is the same as for a
                      // secret-store read error.
                      fixture.app().managed->set_text(std::nullopt);
                    },
                    "credential_unavailable"},
        FailureCase{"secret_store_error",
                    [](SyncFailure& fixture) {
                      fixture.serve(sync_test::runtimes().good);
                      fixture.app().managed->fail(Op::Read, secure_store::StoreError::Unavailable);
                    },
                    "credential_unavailable"},
        FailureCase{"pinned_trust_differs",
                    [](SyncFailure& fixture) {
                      fixture.serve(sync_test::runtimes().good);
                      // An existing pinned trust that differs from the managed client's trust
                      // gives trust_changed.
                      sync_test::write_file(fixture.client_folder() / "release-trust.json", "{}");
                    },
                    "trust_changed"},
        FailureCase{"trust_without_built_in_key",
                    [](SyncFailure& fixture) {
                      fixture.serve(sync_test::runtimes().good);
                      // A release trust without the built-in key gives trust_unknown.
                      fixture.app().managed->set_text(
                          managed_client_text(R"(["codex"])", R"({"keys":{}})"));
                    },
                    "trust_unknown"},
        FailureCase{"trust_file_unwritable",
                    [](SyncFailure& fixture) {
                      fixture.serve(sync_test::runtimes().good);
                      // A file occupies the client folder's path, so nothing can be written
                      // beneath it. This is the case in which the failure record check is skipped.
                      sync_test::write_file(fixture.client_folder(),
                                            "a file where the folder belongs");
                    },
                    "sync_start_failed"},
        FailureCase{"installer_fails",
                    [](SyncFailure& fixture) {
                      fixture.serve(sync_test::runtimes().good);
                      // The installer exiting with 1 maps to install_failed.
                      fixture.behave({{"install", {{"exit", 1}}}});
                    },
                    "install_failed"},
        FailureCase{"no_provider_the_client_serves",
                    [](SyncFailure& fixture) {
                      // The managed providers are cursor and kimi, served against the narrow
                      // runtime, and the expected code is apps_need_update.
                      fixture.serve(sync_test::runtimes().narrow);
                      fixture.app().managed->set_text(managed_client_text(R"(["cursor","kimi"])"));
                    },
                    "apps_need_update"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The feed is fetched before credentials: an unreachable feed ends the run with zero secret-store
// reads.
TEST_F(SyncRun, UnreachableFeedNeverReadsTheSecretStore) {
  trust_.download_origin = "https://127.0.0.1:1";
  EXPECT_EQ(sync_to_end()["reason"], "runtime_connection_unavailable");
  EXPECT_EQ(sync_.managed->calls(Op::Read), 0);
}

}  // namespace
