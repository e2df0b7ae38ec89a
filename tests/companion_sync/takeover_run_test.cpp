// Whole sync runs on a computer with an older installation of the sync
// client: the runtime is installed from the local service, which also
// answers "desired" and the retired client's disconnect; recording
// scheduler tools stand on PATH and the sync-client double runs as the
// client (and holds its run lock), all under a temporary HOME.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "build_constants.h"
#include "commands/command_table.h"
#include "companion_sync/driver.h"
#include "companion_sync/served_runtime.h"
#include "companion_sync/supervisor.h"
#include "companion_sync/sync_fixture.h"
#include "doubles/dev_service.h"
#include "doubles/fake_scheduler_tools.h"
#include "legacy/fixture_home.h"
#include "legacy/migration.h"
#include "legacy/retirement.h"
#include "legacy/run_lock.h"
#include "legacy/takeover.h"
#include "sync_status/sync_status.h"

namespace {

using namespace legacy_test;
using Call = test_doubles::FakeSchedulerTools::Call;

// Drives whole sync runs on a home that holds an older client's installation record, and checks
// how the companion takes that client over, completes the takeover, rolls it back, or retires the
// client when the companion already has its own enrolment. TakeoverRun points HOME and the client
// double's control folder at temporary folders, serves a good runtime, lets the client_session
// module know "legacy-1" with kToken, and makes the fake powershell.exe print that token. Each
// test then lays one installation and runs sync_now or drive_sync. kTrustFile is a version-1
// release-trust document that names the build's release key id and public key.
const std::string kTrustFile = R"({
  "version": 1,
  "keys": {")" + std::string(build_constants::kReleaseKeyId) +
                               R"(": {"publicKey": ")" +
                               std::string(build_constants::kReleasePublicKey) + R"("}}
})";

// Builds the stored item of a client the companion enrolled itself, with the given id, a
// 43-character token, one provider and automatic updates. Tests store it with set_text and later
// compare the managed text to a fresh call, so equality shows that the run left the companion's
// own item untouched.
std::string own_item(const std::string& id) {
  return R"({"client":{"id":")" + id + R"(","clientToken":")" + std::string(43, 'M') +
         R"(","displayName":"Mine","providers":["codex"],"updatePolicy":"automatic"},)"
         R"("releaseTrust":{}})";
}

// Members are built in declaration order, so service_ must stay above trust_ and sync_: both
// initializers read its origins, and sync_ is also given the address of trust_.
class TakeoverRun : public ::testing::Test {
 protected:
  TakeoverRun()
      : trust_(runtime_test::test_trust(service_.console_origin())),
        sync_(support::system_clock(), {.api_origin = service_.api_origin(),
                                        .http = service_.client_options(),
                                        .runtime_trust = &trust_}) {
    // HOME is saved only when it is set, so the destructor restores a value that existed. It is
    // then replaced by the temporary home, so every legacy path resolves under it.
    const char* old_home = std::getenv("HOME");
    if (old_home != nullptr) old_home_ = old_home;
    ::setenv("HOME", sync_.home.path().c_str(), 1);
    ::setenv("CORVANE_FAKE_CLIENT_DIR", control_.path().c_str(), 1);
    sync_test::serve(service_, sync_test::runtimes().good);
    // The session module knows legacy-1 with kToken, so the desired and disconnect requests for
    // the legacy client are answered for a client the service recognises.
    service_.merge_module_state("client_session",
                                {{"clients", {{"legacy-1", {{"token", kToken}}}}}});
    // The first test checks that powershell.exe is the first tool the terminal takeover calls. Its
    // output is kToken followed by CRLF, yet the desired request must carry clientToken equal to
    // kToken, so the line ending has to be dropped on the way.
    tools_.set_output("powershell.exe", kToken + "\r\n");
    // A run that the takeover starts finishes after the takeover began.
    behave({{"sync", {{"outcome", "succeeded"}, {"completedAt", "2099-01-01T00:00:00Z"}}}});
  }
  ~TakeoverRun() override {
    // Waits for any run the test started before the environment is put back, so a run still in
    // flight never sees HOME or the control folder change.
    sync_.wait_idle();
    ::unsetenv("CORVANE_FAKE_CLIENT_DIR");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  fs::path home() const { return sync_.home.path(); }
  std::string origin() const { return service_.api_origin(); }

  // The client double reads behaviour.json from the folder named by the environment variable set
  // in the constructor, and takes its next action from it.
  void behave(const json& behaviour) { write(control_ / "behaviour.json", behaviour.dump()); }
  // The companion's own client script, as an earlier companion run installed it.
  void install_client_script() {
    fs::create_directories(client(home()));
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "tools/test_runtime/sync_client.py",
                  client(home()) / "sync_client.py", fs::copy_options::overwrite_existing);
  }
  void legacy_trust() { write(client(home()) / "release-trust.json", kTrustFile); }

  // Runs "sync_now" to its end and answers the end's overview.
  json sync_to_end() {
    // Counts the overview events already seen, then waits up to two minutes for at least two more.
    // The last payload is returned as the end's overview.
    const std::size_t before = sync_.shell.json_payloads("sync-overview").size();
    EXPECT_TRUE(companion_sync::sync_now(sync_.app));
    EXPECT_TRUE(
        sync_.shell.wait_for_events("sync-overview", before + 2, std::chrono::seconds(120)));
    EXPECT_TRUE(sync_.wait_idle());
    return sync_.shell.json_payloads("sync-overview").back();
  }
  // A scheduled run, on this thread.
  std::optional<companion_sync::CompanionFailure> scheduled_run() {
    // A nullopt result means the run reported no CompanionFailure.
    return companion_sync::drive_sync(sync_.app, home(), false);
  }
  std::string owner() { return companion_sync::get_sync_overview(sync_.app)->owner; }
  std::size_t requests(const std::string& path) {
    return service_.requests("/agent-api" + path).size();
  }
  // Looks a command up by name and runs its body with an empty object. The name must be one the
  // table holds, because the found entry is used directly.
  support::Result<support::OrderedJson, core::CommandFailure> command(const char* name) {
    return commands::find_command(name)->body(sync_.app, json::object());
  }

  // Only the echo and client_session routes are served, so any other request to the local service
  // gets no handler.
  test_doubles::DevService service_{[] {
    test_doubles::DevServiceOptions o;
    o.routes = {"echo", "client_session"};
    return o;
  }()};
  test_doubles::FakeSchedulerTools tools_;
  test_doubles::TempFolder control_;
  runtime::TrustConfig trust_;
  sync_test::SyncApp sync_;
  std::optional<std::string> old_home_;
};

// The origin carries a trailing slash and the policy is manual. The first run performs the
// takeover, sends one desired request with the legacy id, token and policy, stores the item marked
// legacy-takeover and reaches Disabled. Only the second run, where the client runs as the adopted
// client, reaches Finalized and removes the legacy files.
TEST_F(TakeoverRun, TerminalConnectedComputerIsTakenOverAndCompleted) {
  lay_terminal(home(), terminal_record(origin() + "/", "legacy-1", "manual"));
  legacy_trust();
  EXPECT_EQ(owner(), "legacy");

  const json first = sync_to_end();  // the takeover, then the runtime's installer
  auto desired = service_.requests("/agent-api/v1/client-session/desired");
  ASSERT_EQ(desired.size(), 1u);
  const json body = desired[0].json();
  EXPECT_EQ(body["clientId"], "legacy-1");
  EXPECT_EQ(body["clientToken"], kToken);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["providers"], json::array({"kimi"}));
  EXPECT_EQ(body["updatePolicy"], "manual");
  EXPECT_EQ(tools_.calls().at(0).at(0), "powershell.exe");

  // Disabled is the phase between takeover and completion: the item is stored and the companion
  // owns sync, but the legacy files are still in place.
  auto record = legacy::read_state(home());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, legacy::MigrationPhase::Disabled);
  const auto stored = sync_.managed->text();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find(R"("source":"legacy-takeover")"), std::string::npos);
  auto statuses = sync_.shell.json_payloads("authorization-status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["phase"], "ready");
  EXPECT_EQ(statuses[0]["clientId"], "legacy-1");
  EXPECT_EQ(first["owner"], "companion");
  EXPECT_TRUE(fs::exists(client(home()) / "terminal.json"));  // not completed yet

  const json second = sync_to_end();  // the companion's client runs as the adopted client
  EXPECT_EQ(second["state"], "succeeded");
  EXPECT_EQ(legacy::read_state(home())->phase, legacy::MigrationPhase::Finalized);
  for (const char* name : {"terminal.json", "credential.dpapi"}) {
    EXPECT_FALSE(fs::exists(client(home()) / name)) << name;
  }
  EXPECT_TRUE(fs::exists(client(home()) / "release-trust.json"));
  EXPECT_FALSE(legacy::takeover_pending(home()));
}

// The companion's client script is already installed, so one run both takes over and completes.
// The only tool call is a launchctl bootout of gui/<effective uid>/<label>. At the end the plist
// and its backup copy are gone, together with the receipt, the credential and the shell launcher.
TEST_F(TakeoverRun, LaunchdJobIsBootedOutAndItsListRemovedAtCompletion) {
  lay_launchd(home(), launchd_receipt(origin()));
  legacy_trust();
  install_client_script();
  const fs::path plist = legacy::plist_path(home(), kLabel);

  const json end = sync_to_end();
  EXPECT_EQ(end["state"], "succeeded");
  EXPECT_EQ(tools_.calls(),
            (std::vector<Call>{
                {"launchctl", "bootout", "gui/" + std::to_string(::geteuid()) + "/" + kLabel}}));
  EXPECT_EQ(legacy::read_state(home())->phase, legacy::MigrationPhase::Finalized);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(legacy::backup_dir(home()) / (kLabel + ".plist")));
  for (const char* name : {"scheduled-task.json", "credential", "sync-client.sh"}) {
    EXPECT_FALSE(fs::exists(client(home()) / name)) << name;
  }
  const std::string adopted = *sync_.managed->text();
  // rfind at position 0 can only match at the start. This checks that the adopted item begins with
  // the client token, with no id key before it, unlike own_item.
  EXPECT_EQ(adopted.rfind(R"({"client":{"clientToken":")" + kToken, 0), 0u) << adopted;
}

// The companion is already enrolled as client-x, and every schtasks.exe call exits 1. Disabling
// the task fails, the task is re-enabled, and the state becomes RolledBack naming client-x as
// replaced. The companion's own item is restored unchanged, no authorization status is sent, and
// the takeover stays pending.
TEST_F(TakeoverRun, FailedDisableRollsBackToThePreviousClient) {
  lay_wscript(home(), wscript_receipt(origin()));
  legacy_trust();
  install_client_script();
  sync_.set_ready("client-x");
  sync_.managed->set_text(own_item("client-x"));
  tools_.set_status("schtasks.exe", 1);  // neither disabling nor enabling works

  const json end = sync_to_end();
  EXPECT_EQ(end["owner"], "legacy");
  EXPECT_EQ(end["reason"], "sync_start_failed");  // no shell launcher for a Windows task
  EXPECT_EQ(sync_.managed->text(), own_item("client-x"));
  auto record = legacy::read_state(home());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, legacy::MigrationPhase::RolledBack);
  EXPECT_EQ(record->replaced_client_id, "client-x");
  EXPECT_EQ(record->error, R"(Host("schtasks disable: exit exit status: 1"))");
  const auto calls = tools_.calls();
  // There are exactly three tool calls; only the second and third, the disable and enable
  // attempts, are checked here.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (Call{"schtasks.exe", "/Change", "/TN", kTaskName, "/DISABLE"}));
  EXPECT_EQ(calls[2], (Call{"schtasks.exe", "/Change", "/TN", kTaskName, "/ENABLE"}));
  EXPECT_TRUE(sync_.shell.json_payloads("authorization-status").empty());
  EXPECT_TRUE(legacy::takeover_pending(home()));
}

// A legacy client in mid-run holds its run lock. A scheduled run then reaches Adopted but leaves
// the launchd job alone until the lock is released, and the next run finishes the takeover.
TEST_F(TakeoverRun, RunningLegacyClientKeepsItsJobUntilItIsIdle) {
  lay_launchd(home(), launchd_receipt(origin()));
  legacy_trust();
  install_client_script();
  // The client double holds its run lock until the file "go" appears.
  behave({{"sync", {{"waitFor", "go"}}}});
  support::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {(client(home()) / "sync_client.py").string()};
  support::PosixProcessRunner runner;
  auto legacy_client = runner.spawn(spec);
  ASSERT_TRUE(legacy_client.ok());
  // Polls every 10 ms, for at most 3000 rounds (30 seconds), until the spawned double has taken
  // its run lock and runtime_idle turns false.
  for (int i = 0; i < 3000 && legacy::runtime_idle(home()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(legacy::runtime_idle(home()));

  // A busy client is not a failure: the run returns nullopt, makes no tool call, keeps the plist
  // and stops at Adopted, with the legacy client still the owner.
  EXPECT_EQ(scheduled_run(), std::nullopt);
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_TRUE(fs::exists(legacy::plist_path(home(), kLabel)));
  EXPECT_EQ(legacy::read_state(home())->phase, legacy::MigrationPhase::Adopted);
  EXPECT_EQ(owner(), "legacy");

  write(control_ / "go", "");
  (void)(*legacy_client)->wait();
  // The item is written only once the job is disabled: still none, so the
  // next attempt reads it quietly.
  EXPECT_EQ(sync_.managed->text(), std::nullopt);
  behave({{"sync", {{"outcome", "succeeded"}, {"completedAt", "2099-01-01T00:00:00Z"}}}});
  EXPECT_EQ(scheduled_run(), std::nullopt);
  EXPECT_EQ(legacy::read_state(home())->phase, legacy::MigrationPhase::Finalized);
  EXPECT_NE(sync_.managed->text()->find("legacy-takeover"), std::string::npos);
  // One desired request is sent per attempt, so the second attempt announced the client again.
  EXPECT_EQ(requests("/v1/client-session/desired"), 2u);
}

// Receipts whose client could not be stored still count as a pending takeover: one has an id of 65
// characters and one has a display name of only white space. For each, the run sends no desired
// request, records no migration state and writes no item. Both receipts are laid in turn on the
// same home.
TEST_F(TakeoverRun, ClientThatCouldNeverBeAdoptedIsNotAnnounced) {
  legacy_trust();
  install_client_script();
  json long_id = launchd_receipt(origin(), std::string(65, 'c'));  // longer than a stored id
  json blank_name = launchd_receipt(origin());
  blank_name["displayName"] = " \t";
  for (const json& receipt : {long_id, blank_name}) {
    lay_launchd(home(), receipt);
    ASSERT_TRUE(legacy::takeover_pending(home()));
    EXPECT_EQ(scheduled_run(), std::nullopt);
    EXPECT_EQ(requests("/v1/client-session/desired"), 0u) << receipt.dump();
    EXPECT_EQ(legacy::read_state(home()), std::nullopt);
    EXPECT_EQ(sync_.managed->text(), std::nullopt);
  }
}

// One row of the retirement table. It gives the disconnect status to force (0 leaves the route's
// own answer) and whether writes to the pending-revocations store fail. Retired means
// terminal.json is removed and the ended-connection notice names legacy-1. Queued means the
// revocation is stored and flagged as pending.
struct Retirement {
  const char* name;
  int disconnect_status;  // 0: the route answers (204 for the known client)
  bool refuse_queue;      // the pending-revocations item cannot be written
  bool retired;
  bool queued;
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const Retirement& c, std::ostream* out) { *out << c.name; }

class RetireRun : public TakeoverRun, public ::testing::WithParamInterface<Retirement> {};

// The companion already owns client-mine, so the legacy terminal client is retired instead of
// taken over: no desired request, one disconnect, and the own item kept. A revoked or 401 answer
// retires the client at once, a 503 retires it and queues the revocation, and a 500 whose queue
// write fails leaves the record in place.
TEST_P(RetireRun, CompanionKeepsItsOwnEnrolment) {
  const Retirement& row = GetParam();
  lay_terminal(home(), terminal_record(origin(), "legacy-1"));
  legacy_trust();
  sync_.set_ready("client-mine");
  sync_.managed->set_text(own_item("client-mine"));
  if (row.disconnect_status != 0) {
    service_.add_rule({{"method", "POST"},
                       {"path", "/agent-api/v1/client-session/disconnect"},
                       {"status", row.disconnect_status}});
  }
  if (row.refuse_queue) {
    // Every write to the revocations store fails as Unavailable, so the revocation cannot be
    // queued.
    sync_.revocations->fail(test_doubles::MemoryCredentialStore::Op::Write,
                            secure_store::StoreError::Unavailable);
  }

  EXPECT_EQ(scheduled_run(), std::nullopt);
  EXPECT_EQ(requests("/v1/client-session/desired"), 0u);
  EXPECT_EQ(requests("/v1/client-session/disconnect"), 1u);
  EXPECT_EQ(sync_.managed->text(), own_item("client-mine"));
  EXPECT_EQ(legacy::read_state(home()), std::nullopt);
  EXPECT_EQ(fs::exists(client(home()) / "terminal.json"), !row.retired);
  EXPECT_EQ(sync_.state->revocations_pending.load(), row.queued);
  const auto owed = sync_.revocations->text();
  EXPECT_EQ(owed.has_value() && owed->find("legacy-1") != std::string::npos, row.queued);

  // The notice command answers legacy-1 only after retirement and null otherwise. Dismissing it
  // makes later reads answer null.
  auto notice = command("ended_terminal_connection");
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(*notice, row.retired ? support::OrderedJson("legacy-1") : support::OrderedJson());
  ASSERT_TRUE(command("dismiss_ended_terminal_connection").ok());
  EXPECT_EQ(*command("ended_terminal_connection"), support::OrderedJson());
  // After retirement no client owns sync; the row that is not retired has no owner check.
  if (row.retired) {
    EXPECT_EQ(owner(), "none");
  }
}

// The name lambda gives each instance its row name, the same name PrintTo writes.
INSTANTIATE_TEST_SUITE_P(
    Answers, RetireRun,
    ::testing::Values(Retirement{"revoked", 0, false, true, false},
                      Retirement{"unknown_to_the_service", 401, false, true, false},
                      Retirement{"service_failing", 503, false, true, true},
                      Retirement{"service_failing_and_queue_refused", 500, true, false, false}),
    [](const auto& row) { return std::string(row.param.name); });

// With no home folder, both notice commands fail with local_state_unavailable instead of giving an
// empty answer.
TEST_F(TakeoverRun, CommandsNeedAHomeFolder) {
  sync_.app.home = [] { return std::optional<std::filesystem::path>(); };
  for (const char* name : {"ended_terminal_connection", "dismiss_ended_terminal_connection"}) {
    auto answer = command(name);
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error().code, "local_state_unavailable");
  }
}

}  // namespace
