/*
 * Exercises the local-state repair and the restore command against a throwaway home folder laid
 * out the way the runtime installer and the sync client leave it. `Layout` plants a runtime
 * pointer (current.json and previous.json), a runtime root whose interpreter is a shell double, a
 * client script and a run marker. `repair_local_state` is then expected to return the repairs it
 * made, in a fixed order: the runtime first, then the client, then the run marker. The
 * `RestoreSync` fixture wires a stub run driver and a login double into a sync app. That checks
 * that `restore_sync` refuses without enrolment, repairs, enables launch at login and starts one
 * explicit run.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "companion_sync/fake_interpreter.h"
#include "companion_sync/sync_fixture.h"
#include "doubles/manual_clock.h"
#include "platform/launch_at_login.h"
#include "restore/restore.h"
#include "runtime/pointer.h"

namespace restore {
namespace {

namespace fs = std::filesystem;
using sync_test::self_check_script;
using sync_test::write_file;

// Id the `Layout` installs under. The `OwnsRuntimeRoot` cases build both owned and unowned roots
// from it.
constexpr const char* kRuntimeId = "20260301-abc";

// An interpreter double: the installer's import check (-c) ends with
// `probe_status`; anything else runs the script with /bin/sh, so client
// scripts are short shell scripts.
void write_interpreter(const fs::path& path, int probe_status) {
  // The double exits 97 unless its first two arguments are `-E -s`, so any other way of calling it
  // looks like a failed start. After dropping those two flags, `-c` ends with `probe_status`; for
  // example, `probe_status` 3 becomes the line `exit 3`. Any other first argument is taken as a
  // script path and run with /bin/sh, passing the remaining arguments on.
  write_file(path,
             "#!/bin/sh\n"
             "[ \"$1\" = -E ] && [ \"$2\" = -s ] || exit 97\n"
             "shift 2\n"
             "if [ \"$1\" = -c ]; then exit " +
                 std::to_string(probe_status) +
                 "; fi\n"
                 "script=\"$1\"; shift\n"
                 "exec /bin/sh \"$script\" \"$@\"\n");
  ::chmod(path.c_str(), 0755);
}

// Paths inside the home folder, relative to `home`, under which the repair looks for runtime and
// client state.
struct Layout {
  explicit Layout(const fs::path& home_folder) : home(home_folder) {}
  fs::path home;
  fs::path runtime_folder() const { return home / ".corvane" / "runtime"; }
  fs::path client_folder() const { return home / ".corvane" / "client"; }
  fs::path current() const { return runtime_folder() / "current.json"; }
  fs::path previous() const { return runtime_folder() / "previous.json"; }
  fs::path root() const { return runtime_folder() / kRuntimeId; }
  fs::path script() const { return client_folder() / "sync_client.py"; }
  fs::path marker() const { return client_folder() / "current-run.json"; }

  // An installed runtime whose interpreter check ends with `probe_status`;
  // the pointer names `root_text` as its root (the installer's root by default).
  void install(int probe_status, std::optional<fs::path> pointer_root = std::nullopt) {
    // The interpreter sits inside `root()`, so deleting the root also deletes the interpreter.
    write_interpreter(root() / "bin" / "python3", probe_status);
    write_file(root() / "install.py", "# installer\n");
    write_file(root() / "lib" / "payload.txt", "payload\n");
    // By default the pointer names the real root. Passing another path plants a pointer that names
    // a folder the installer does not own, while the real root stays on disk.
    write_pointer(pointer_root.value_or(root()));
  }
  // Writes the same pointer to both current.json and previous.json, so tests can check that the
  // repair removes only current.json. `executable` and `installer` always point into `root()`,
  // even when `pointer_root` names somewhere else. A failing ASSERT here returns only from this
  // helper.
  void write_pointer(const fs::path& pointer_root) {
    runtime::RuntimePointer pointer;
    pointer.runtime_id = kRuntimeId;
    pointer.root = pointer_root;
    pointer.executable = root() / "bin" / "python3";
    pointer.installer = root() / "install.py";
    ASSERT_TRUE(runtime::write_json_atomically(current(), pointer).ok());
    ASSERT_TRUE(runtime::write_json_atomically(previous(), pointer).ok());
  }
  // The client script answers its self-check with `capabilities` (JSON text) and exits with
  // `self_check_status`.
  void client(const std::string& capabilities, int self_check_status = 0) {
    write_file(script(), self_check_script(capabilities, self_check_status));
  }
};

// Uses `symlink_status`, so a dangling link still counts as present and a link is never followed.
// Any error reports the path as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Holds the client lock as a running sync client would.
class ClientLock {
 public:
  // Takes an exclusive, non-blocking flock on sync.lock; the repair must find this lock busy.
  // Failures are EXPECTs, so the test records them and goes on. Closing the descriptor in the
  // destructor releases the lock.
  explicit ClientLock(const fs::path& client_folder) {
    fs::create_directories(client_folder);
    fd_ = ::open((client_folder / "sync.lock").c_str(), O_RDWR | O_CREAT, 0666);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~ClientLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// Each test gets a fresh temporary home, with `at_` laid out inside it.
class RepairLocalState : public ::testing::Test {
 protected:
  test_doubles::TempFolder home_;
  Layout at_{home_.path()};
};

TEST_F(RepairLocalState, BrokenRuntimeCostsPointerAndFolderAndSkipsTheClient) {
  // Probe exits 1 and 3 both count as a broken runtime. Each round installs again, because the
  // previous round removed both the root and current.json.
  for (int status : {1, 3}) {
    at_.install(status);
    at_.client(R"(["appProviders"])");  // would be outdated, but the runtime is gone first
    // Once the runtime is gone the client step does not run, so the outdated script is neither
    // reported nor removed.
    EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{Repair::BrokenRuntime});
    EXPECT_FALSE(present(at_.current()));
    EXPECT_FALSE(present(at_.root()));
    EXPECT_TRUE(present(at_.previous()));  // left alone
    EXPECT_TRUE(present(at_.script()));
  }
}

// A folder or a link in place of the install lock would fail every install:
// the repair removes it (a link as a link) without recording a repair, and
// leaves a working runtime and a lock file alone.
TEST_F(RepairLocalState, UnusableInstallLockIsRemoved) {
  // The install lock lives in the runtime folder next to the pointer files.
  const fs::path lock = at_.runtime_folder() / "install.lock";
  const fs::path outside = home_.path() / "outside";
  write_file(outside / "kept.txt", "kept\n");
  const struct {
    const char* name;
    std::function<void()> make;
    bool removed;
  } cases[] = {
      {"a folder with contents", [&] { write_file(lock / "inside" / "x", "x"); }, true},
      {"a dangling link", [&] { fs::create_symlink("nowhere", lock); }, true},
      {"a link to a folder outside", [&] { fs::create_symlink(outside, lock); }, true},
      {"a regular file", [&] { write_file(lock, ""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` removes a link itself and not its target, so clearing the previous case never
    // touches outside/kept.txt.
    at_.install(0);
    // A client that declares schedulerCompanion passes the client step, so any repair recorded
    // here would come from the lock alone.
    at_.client(R"(["schedulerCompanion"])");
    std::error_code ec;
    fs::remove_all(lock, ec);
    c.make();
    // Removing the lock is silent: the repair list stays empty even when the lock was removed.
    EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{});
    EXPECT_EQ(present(lock), !c.removed);
    EXPECT_TRUE(present(at_.current()));
    // The case "a link to a folder outside" must remove the link without emptying the folder it
    // points to.
    EXPECT_TRUE(present(outside / "kept.txt"));
  }
}

// Without the execute bit the interpreter cannot start at all, and that is treated the same as a
// failing probe.
TEST_F(RepairLocalState, InterpreterThatCannotStartIsBroken) {
  at_.install(0);
  ::chmod((at_.root() / "bin" / "python3").c_str(), 0644);
  EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{Repair::BrokenRuntime});
  EXPECT_FALSE(present(at_.current()));
  EXPECT_FALSE(present(at_.root()));
}

TEST_F(RepairLocalState, ClientWithoutTheCompanionCapabilityIsRemoved) {
  const struct {
    const char* name;
    std::string capabilities;
    int status;
    bool removed;
  } cases[] = {
      {"declares it", R"(["appProviders","schedulerCompanion"])", 0, false},
      {"lacks it", R"(["appProviders","cursorApp"])", 0, true},
      {"empty list", "[]", 0, true},
      {"self-check fails", R"(["schedulerCompanion"])", 1, true},
      {"self-check output not a string list", R"(["schedulerCompanion",7])", 0, true},
      {"case differs", R"(["SchedulerCompanion"])", 0, true},
  };
  // A single healthy install serves every case. Each case only rewrites the client script, and the
  // runtime must survive every one of them.
  at_.install(0);
  for (const auto& c : cases) {
    at_.client(c.capabilities, c.status);
    const auto done = repair_local_state(home_.path(), false);
    // Only an exact, case-sensitive "schedulerCompanion" entry in a list of strings, from a
    // self-check that exits 0, keeps the script. Any other answer costs the script one
    // OutdatedClient.
    EXPECT_EQ(done, c.removed ? std::vector<Repair>{Repair::OutdatedClient} : std::vector<Repair>{})
        << c.name;
    EXPECT_EQ(present(at_.script()), !c.removed) << c.name;
    EXPECT_TRUE(present(at_.current())) << c.name;  // a healthy runtime stays
    EXPECT_TRUE(present(at_.root() / "lib" / "payload.txt")) << c.name;
  }
}

TEST_F(RepairLocalState, ClientStepNeedsARuntimeAndNoPendingTakeover) {
  at_.client("[]");
  // With no current.json the client step is skipped, even though an empty capability list would
  // otherwise remove the script.
  EXPECT_TRUE(repair_local_state(home_.path(), false).empty());  // no current.json
  EXPECT_TRUE(present(at_.script()));

  at_.install(0);
  // A pending takeover also skips the client step.
  EXPECT_TRUE(repair_local_state(home_.path(), /*takeover_pending=*/true).empty());
  EXPECT_TRUE(present(at_.script()));

  // A link to a script counts as the script; the link is what goes.
  const fs::path real = home_ / "elsewhere.py";
  write_file(real, self_check_script("[]"));
  fs::remove(at_.script());
  fs::create_symlink(real, at_.script());
  // The link is judged by the script it points to, but only the link is deleted, so `real`
  // survives.
  EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{Repair::OutdatedClient});
  EXPECT_FALSE(present(at_.script()));
  EXPECT_TRUE(present(real));
}

TEST_F(RepairLocalState, RunMarkerGoesOnlyWhileNoClientHoldsTheLock) {
  write_file(at_.marker(), "{}");
  {
    // While another holder has the lock, the marker belongs to a running client and is neither
    // removed nor reported.
    ClientLock running(at_.client_folder());
    EXPECT_TRUE(repair_local_state(home_.path(), false).empty());
    EXPECT_TRUE(present(at_.marker()));
  }
  // The destructor has closed the descriptor and released the lock, so the marker is now stale.
  EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{Repair::StaleRunMarker});
  EXPECT_FALSE(present(at_.marker()));

  // Only a file counts as a marker. A directory at that path is neither removed nor reported.
  fs::create_directories(at_.marker());  // a folder in its place is left alone
  EXPECT_TRUE(repair_local_state(home_.path(), false).empty());
  EXPECT_TRUE(fs::is_directory(at_.marker()));
}

TEST_F(RepairLocalState, AllThreeRepairsInOrder) {
  at_.install(0);
  at_.client("[]");
  write_file(at_.marker(), "{}");
  // Healthy runtime: the client step runs and comes before the marker step.
  EXPECT_EQ(repair_local_state(home_.path(), false),
            (std::vector<Repair>{Repair::OutdatedClient, Repair::StaleRunMarker}));
  at_.install(1);
  at_.client("[]");
  write_file(at_.marker(), "{}");
  // With a broken runtime, BrokenRuntime takes the client's place in the list. The marker step
  // still runs, because it does not depend on the runtime.
  EXPECT_EQ(repair_local_state(home_.path(), false),
            (std::vector<Repair>{Repair::BrokenRuntime, Repair::StaleRunMarker}));
}

// A corrupt or planted "current.json" must never turn the repair into a
// deletion of folders the runtime installer does not own.
TEST_F(RepairLocalState, BrokenPointerNamingAnotherFolderCostsOnlyThePointer) {
  // A file outside the runtime folder that a careless deletion would destroy.
  const fs::path precious = home_ / "Documents";
  write_file(precious / "thesis.txt", "years of work\n");
  const fs::path runtime_folder = at_.runtime_folder();
  const struct {
    const char* name;
    fs::path root;
  } cases[] = {
      {"a folder outside the runtime folder", precious},
      {"the home folder", home_.path()},
      {"the runtime folder itself", runtime_folder},
      {"a path climbing out of the runtime folder",
       runtime_folder / kRuntimeId / ".." / ".." / ".." / "Documents"},
      {"the runtime folder of another id", runtime_folder / "20260101-other"},
      {"a relative path", fs::path(kRuntimeId)},
      {"an empty path", fs::path()},
  };
  // Probe status 1 makes the runtime broken while the pointer names `c.root`. The other id's
  // folder is recreated each round so its survival is checked every time.
  for (const auto& c : cases) {
    at_.install(1, c.root);
    fs::create_directories(runtime_folder / "20260101-other");
    // A broken runtime is still reported and current.json still goes. But a root the pointer does
    // not own is never deleted, so the real root, previous.json and every other folder stay.
    EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{Repair::BrokenRuntime})
        << c.name;
    EXPECT_FALSE(present(at_.current())) << c.name;
    EXPECT_TRUE(present(precious / "thesis.txt")) << c.name;
    EXPECT_TRUE(present(at_.root() / "lib" / "payload.txt")) << c.name;
    EXPECT_TRUE(present(runtime_folder / "20260101-other")) << c.name;
    EXPECT_TRUE(present(at_.previous())) << c.name;
  }
}

TEST_F(RepairLocalState, RuntimeFolderThatIsALinkIsRemovedAsALink) {
  // The runtime's folder is a link to a folder elsewhere: the link goes, the
  // folder it points to stays whole.
  const fs::path target = home_ / "shared-runtime";
  write_interpreter(target / "bin" / "python3", 1);
  write_file(target / "install.py", "# installer\n");
  fs::create_directories(at_.runtime_folder());
  // The root itself is a directory link. The pointer names the link, and the probe runs the
  // failing interpreter through it.
  fs::create_directory_symlink(target, at_.root());
  at_.write_pointer(at_.root());
  EXPECT_EQ(repair_local_state(home_.path(), false), std::vector<Repair>{Repair::BrokenRuntime});
  // The link is removed as a link; the probe failure does not reach through to the target's
  // contents.
  EXPECT_FALSE(present(at_.root()));
  EXPECT_TRUE(present(target / "bin" / "python3"));
  EXPECT_TRUE(present(target / "install.py"));
}

// A root is owned only when its path components equal the runtime folder followed by the id. The
// id must be a single component that is not empty, ".", ".." or a path. A doubled separator yields
// the same components, and so is owned. A trailing separator adds an empty component, and a "."
// component is not folded away, so neither of those is owned.
TEST(OwnsRuntimeRoot, OnlyTheRuntimeFolderOfASafeId) {
  const fs::path home = "/home/u";
  const fs::path runtime_folder = home / ".corvane" / "runtime";
  const struct {
    std::string id;
    fs::path root;
    bool owned;
  } cases[] = {
      {kRuntimeId, runtime_folder / kRuntimeId, true},
      {kRuntimeId, "/home/u/.corvane/runtime//20260301-abc", true},  // same components
      {kRuntimeId, runtime_folder / kRuntimeId / "", false},         // trailing separator
      {kRuntimeId, runtime_folder / "." / kRuntimeId, false},
      {kRuntimeId, runtime_folder / "other", false},
      {"..", runtime_folder / "..", false},
      {".", runtime_folder / ".", false},
      {"", runtime_folder, false},
      {"a/b", runtime_folder / "a" / "b", false},
      {"../../..", runtime_folder / "../../..", false},
  };
  for (const auto& c : cases) {
    runtime::RuntimePointer pointer;
    pointer.runtime_id = c.id;
    pointer.root = c.root;
    EXPECT_EQ(owns_runtime_root(home, pointer), c.owned) << c.id << " " << c.root;
  }
}

// ---- the command ------------------------------------------------------------

class Login final : public platform::LaunchAtLogin {
 public:
  // Counts `enable` calls, so tests can see whether restore asked for launch at login. When `fail`
  // is set, `enable` returns an error. `is_enabled` reports true after any call to `enable`.
  std::atomic<int> enables{0};
  bool fail = false;
  support::Result<void, std::string> enable() override {
    ++enables;
    if (fail) return support::fail(std::string("refused"));
    return {};
  }
  support::Result<void, std::string> disable() override { return {}; }
  support::Result<bool, std::string> is_enabled() override { return enables > 0; }
};

class RestoreSync : public ::testing::Test {
 protected:
  RestoreSync() {
    // Stands in for a real sync run. It counts every run, and separately the explicit ones, and
    // reports no failure.
    sync.supervisor.driver = [this](const core::App&, const fs::path&, bool explicit_run) {
      ++runs;
      explicit_runs += explicit_run ? 1 : 0;
      return std::optional<sync_status::CompanionFailure>();
    };
  }

  test_doubles::ManualClock clock;
  Login login;
  // The sync app runs on the manual clock and uses this fixture's login double.
  sync_test::SyncApp sync{clock, {.launch_at_login = &login}};
  Layout at_{sync.home.path()};
  std::atomic<int> runs{0};
  std::atomic<int> explicit_runs{0};
};

TEST_F(RestoreSync, RefusesWithoutEnrolmentAndTouchesNothing) {
  at_.install(1);
  at_.client("[]");
  write_file(at_.marker(), "{}");
  // Refused both with no authorization status at all and with one that requires unlocking
  // credentials. Both refusals give kEnrollmentRequired.
  for (bool with_status : {false, true}) {
    if (with_status) {
      // The status is shared state, so it is written under its mutex.
      std::lock_guard lock(sync.state->inner_mutex);
      sync.state->inner.status = authorization::AuthorizationStatus::action_required(
          authorization::AuthorizationAction::UnlockCredentials,
          authorization::AuthorizationReason::CredentialAccessRequired);
    }
    auto answer = restore::restore_sync(sync.app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), failures::kEnrollmentRequired);
  }
  // The refusal comes before any work. Files, login, the supervisor, the run driver and the
  // sync-overview payloads are all untouched.
  EXPECT_TRUE(present(at_.current()));
  EXPECT_TRUE(present(at_.root()));
  EXPECT_TRUE(present(at_.script()));
  EXPECT_TRUE(present(at_.marker()));
  EXPECT_EQ(login.enables, 0);
  EXPECT_FALSE(sync.supervisor.running.load());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(sync.shell.json_payloads("sync-overview").empty());
}

TEST_F(RestoreSync, RepairsEnablesLoginAndStartsARun) {
  sync.set_ready("client-1");
  // A broken runtime for restore to repair, with no client script present.
  at_.install(1);
  write_file(at_.marker(), "{}");
  login.fail = true;  // its failure is ignored
  auto answer = restore::restore_sync(sync.app);
  ASSERT_TRUE(answer.ok());
  // The answer reports Running at once, while the run goes on in the background. `wait_idle` must
  // be awaited before the run counters are read.
  EXPECT_EQ(answer->state, sync_status::RunState::Running);
  EXPECT_FALSE(present(at_.current()));
  EXPECT_FALSE(present(at_.root()));
  EXPECT_FALSE(present(at_.marker()));
  EXPECT_EQ(login.enables, 1);
  ASSERT_TRUE(sync.wait_idle());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(explicit_runs, 1);
}

TEST_F(RestoreSync, RunUnderWayIsAnsweredAndNotDoubled) {
  sync.set_ready("client-1");
  // With a run already marked active, restore reports Running without starting a second run or
  // publishing a sync-overview. The flag is reset before the test ends.
  sync.supervisor.running.store(true);
  auto answer = restore::restore_sync(sync.app);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->state, sync_status::RunState::Running);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(sync.shell.json_payloads("sync-overview").empty());
  sync.supervisor.running.store(false);
}

TEST_F(RestoreSync, NoHomeFolder) {
  sync.set_ready("client-1");
  // A home lookup that finds nothing makes restore fail with kLocalStateUnavailable before launch
  // at login is touched.
  sync.app.home = [] { return std::optional<fs::path>(); };
  auto answer = restore::restore_sync(sync.app);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), core::failures::kLocalStateUnavailable);
  EXPECT_EQ(login.enables, 0);
}

}  // namespace
}  // namespace restore
