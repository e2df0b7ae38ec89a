// The takeover, its rollback and its completion killed right after each of
// their changes, then started again: whatever the step, the computer ends
// with either the previous client or the adopted one in the item, loadable
// by the next sync run, and a record that tells which.
//
// A change is every write of the record, every move or removal of a file
// under the home folder, every item write and every scheduler step that
// succeeded. The run goes in a forked child that kills itself after change
// k, for every k; the item lives in a file so that it outlives the child.
// File changes are seen through this program's own rename and unlink, which
// stand in front of the C library's.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/fake_scheduler_tools.h"
#include "doubles/temp_folder.h"
#include "legacy/completion.h"
#include "legacy/fixture_home.h"
#include "legacy/host.h"
#include "legacy/run_lock.h"
#include "legacy/takeover.h"
#include "secure_store/records.h"
#include "support/files.h"

namespace {

using namespace legacy_test;
using legacy::MigrationPhase;

const std::string kOrigin = "https://api.test/agent-api";
const std::string kFirstStart = "2026-12-12T10:00:00Z";

std::string item_of(const std::string& id) {
  return R"({"client":{"id":")" + id +
         R"(","clientToken":"tok","displayName":"Mine","providers":["codex"],"updatePolicy":"automatic"},"releaseTrust":{}})";
}

// The changes of one run, and the one after which the process dies.
struct Watch {
  std::string home;
  std::size_t kill_after = 0;  // 0: never
  std::vector<std::string> steps;
};
Watch* watch = nullptr;

void note(std::string step) {
  if (watch == nullptr) return;
  watch->steps.push_back(std::move(step));
  if (watch->steps.size() == watch->kill_after) ::raise(SIGKILL);
}

bool watched(const char* path) {
  const std::string_view text(path);
  return watch != nullptr && text.starts_with(watch->home) && !text.ends_with(".partial");
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  using Real = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  const int done = real(from, to);
  if (done == 0 && watched(to)) {
    const fs::path target(to);
    if (target.filename() == "migration.json") {
      const auto record = legacy::read_state(watch->home);
      note("record " + (record ? std::string(legacy::to_string(record->phase)) : "unreadable"));
    } else {
      note("move to " + target.parent_path().filename().string());
    }
  }
  return done;
}

extern "C" int unlink(const char* path) noexcept {
  using Real = int (*)(const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "unlink"));
  const int done = real(path);
  if (done == 0 && watched(path)) {
    const fs::path target(path);
    note("remove " + (target.extension() == ".plist" ? "plist" : target.filename().string()));
  }
  return done;
}

namespace {

// A secret-store item kept in a file.
class FileStore final : public secure_store::CredentialStore {
 public:
  explicit FileStore(fs::path path) : path_(std::move(path)) {}
  bool refuse_writes = false;

  secure_store::StoreResult<std::optional<support::SecretText>> read() override {
    auto text = support::read_file(path_);
    if (!text) return std::optional<support::SecretText>();
    return std::optional<support::SecretText>(support::SecretText::take(*text));
  }
  secure_store::StoreResult<void> write(const support::SecretText& text) override {
    if (refuse_writes) return support::fail(secure_store::StoreError::Unavailable);
    // Written in place, so that the item's own change is one step.
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) return support::fail(secure_store::StoreError::Unavailable);
    const bool whole = std::fwrite(text.view().data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !whole) {
      return support::fail(secure_store::StoreError::Unavailable);
    }
    note("item");
    return {};
  }
  secure_store::StoreResult<bool> entry_exists() override { return fs::exists(path_); }
  secure_store::StoreResult<std::optional<support::SecretText>> read_without_asking() override {
    return read();
  }
  secure_store::StoreResult<void> remove() override {
    fs::remove(path_);
    return {};
  }

 private:
  fs::path path_;
};

// The system host (launchd through the recording tools), noting each
// scheduler step that succeeded; its disable can be made to fail.
class WatchedHost final : public legacy::SchedulerHost {
 public:
  bool fail_disable = false;

  support::Result<void, legacy::LegacyError> disable(const legacy::LegacyScheduler& job,
                                                     const fs::path& backup) override {
    if (fail_disable) {
      return support::fail(legacy::LegacyError::host("launchctl bootout: exit exit status: 5"));
    }
    return noted("disable", real_.disable(job, backup));
  }
  support::Result<void, legacy::LegacyError> enable(const legacy::LegacyScheduler& job,
                                                    const fs::path& backup) override {
    return noted("enable", real_.enable(job, backup));
  }
  support::Result<void, legacy::LegacyError> delete_job(const legacy::LegacyScheduler& job,
                                                        const fs::path& backup) override {
    return noted("delete", real_.delete_job(job, backup));
  }
  support::Result<support::SecretText, legacy::LegacyError> read_protected_credential(
      const fs::path& path) override {
    return real_.read_protected_credential(path);
  }

 private:
  static support::Result<void, legacy::LegacyError> noted(
      const char* step, support::Result<void, legacy::LegacyError> result) {
    if (result) note(step);
    return result;
  }
  legacy::host::SystemSchedulerHost real_;
};

enum class Run { Takeover, Completion };

struct Scenario {
  const char* name;
  Run run;
  bool disable_fails;       // in the killed run
  bool item_write_refused;  // in the killed run
  std::vector<std::string> steps;
};

// One computer: a launchd installation, the companion's own client
// "client-x" in the item; for the completion, a takeover already disabled
// and a good run of the adopted client.
class Computer {
 public:
  explicit Computer(Run run) {
    lay_launchd(home_.path(), launchd_receipt(kOrigin));
    installation_ = *legacy::detect(home_.path());
    write(item_path(), item_of("client-x"));
    if (run == Run::Completion) {
      write(item_path(), adopted());
      legacy::MigrationState state;
      state.phase = MigrationPhase::Disabled;
      state.legacy_client_id = "legacy-1";
      state.scheduler = installation_.scheduler;
      state.replaced_client_id = "client-x";
      state.started_at = kFirstStart;
      EXPECT_TRUE(legacy::write_state(home_.path(), state).ok());
      fs::create_directories(legacy::backup_dir(home_.path()));
      fs::rename(plist(), backup_copy());
      write(client(home_.path()) / "last-run.json",
            R"({"clientId":"legacy-1","status":"succeeded","completedAt":"2026-12-12T10:00:01Z"})");
      write(home_ / ".corvane/onboarding/session.json", "{}");
    }
  }

  const fs::path& home() const { return home_.path(); }
  fs::path item_path() const { return home_ / "item"; }
  fs::path plist() const { return legacy::plist_path(home_.path(), kLabel); }
  fs::path backup_copy() const { return legacy::backup_dir(home_.path()) / (kLabel + ".plist"); }
  std::string adopted() const {
    return std::string(legacy::adoption_document(installation_, token_)->view());
  }

  // One run of the scenario, as a sync run would make it.
  void run(const Scenario& scenario, bool disable_fails, bool item_write_refused,
           const std::string& started_at) {
    FileStore store(item_path());
    store.refuse_writes = item_write_refused;
    WatchedHost host;
    host.fail_disable = disable_fails;
    if (scenario.run == Run::Takeover) {
      (void)legacy::begin_takeover(home_.path(), installation_, token_, store, host, started_at);
    } else {
      (void)legacy::complete_takeover(home_.path(), host);
    }
  }

  // The item holds a client that the next sync run can load, and the record
  // tells the truth about it.
  void expect_whole() const {
    FileStore store(item_path());
    auto loaded = secure_store::load_managed_client(store);
    ASSERT_TRUE(loaded.ok() && loaded->has_value()) << "no usable credential in the item";
    const std::string id = (*loaded)->id;
    const auto record = legacy::read_state(home_.path());
    if (id == "client-x") {
      if (!record) return;
      EXPECT_TRUE(record->phase == MigrationPhase::Adopted ||
                  record->phase == MigrationPhase::RolledBack)
          << "a record of a takeover done while client-x is still in the item";
      EXPECT_EQ(record->replaced_client_id, "client-x");
      if (record->phase == MigrationPhase::RolledBack) {
        EXPECT_TRUE(fs::exists(plist())) << "rolled back without the job";
      }
      return;
    }
    ASSERT_EQ(id, "legacy-1");
    ASSERT_TRUE(record.has_value()) << "the adopted client without a record";
    EXPECT_EQ(record->legacy_client_id, "legacy-1");
    EXPECT_EQ(record->replaced_client_id, "client-x") << "the replaced client is not recorded";
    EXPECT_NE(record->phase, MigrationPhase::RolledBack)
        << "rolled back to client-x, whose credential is no longer in the item";
    if (record->phase == MigrationPhase::Disabled || record->phase == MigrationPhase::Finalized) {
      EXPECT_FALSE(fs::exists(plist()));
    }
    if (record->phase == MigrationPhase::Finalized) {
      EXPECT_FALSE(fs::exists(client(home_.path()) / "credential"));
    }
  }

 private:
  test_doubles::TempFolder home_;
  legacy::LegacyInstallation installation_;
  support::SecretText token_{kToken};
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

class KillPoints : public ::testing::TestWithParam<Scenario> {};

TEST_P(KillPoints, EveryStepEndsWithAUsableAndRecordedCredential) {
  const Scenario& scenario = GetParam();
  test_doubles::FakeSchedulerTools tools;

  // A run to its end names the steps.
  {
    Computer computer(scenario.run);
    Watch seen{computer.home().string(), 0, {}};
    watch = &seen;
    computer.run(scenario, scenario.disable_fails, scenario.item_write_refused, kFirstStart);
    watch = nullptr;
    EXPECT_EQ(seen.steps, scenario.steps);
  }

  // Killed after each step (and once not at all), then started again.
  for (std::size_t kill = 1; kill <= scenario.steps.size() + 1; ++kill) {
    const bool killed = kill <= scenario.steps.size();
    SCOPED_TRACE(killed ? "killed after \"" + scenario.steps[kill - 1] + "\" (step " +
                              std::to_string(kill) + ")"
                        : std::string("not killed"));
    Computer computer(scenario.run);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Watch dying{computer.home().string(), kill, {}};
      watch = &dying;
      computer.run(scenario, scenario.disable_fails, scenario.item_write_refused, kFirstStart);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_FALSE(fs::exists(legacy::state_path(computer.home()).string() + ".partial"));
    {
      SCOPED_TRACE("as the process left it");
      computer.expect_whole();
    }

    if (scenario.run == Run::Completion) {
      computer.run(scenario, false, false, kFirstStart);
      SCOPED_TRACE("completed again");
      computer.expect_whole();
      EXPECT_EQ(legacy::read_state(computer.home())->phase, MigrationPhase::Finalized);
      continue;
    }
    // A sync run attempts the takeover only while it is pending.
    {
      // The next attempt's disable fails too.
      if (legacy::takeover_pending(computer.home())) {
        computer.run(scenario, true, false, "2026-12-12T11:00:00Z");
      }
      SCOPED_TRACE("after an attempt whose disable failed");
      computer.expect_whole();
    }
    {
      // Then one that works: the takeover is done.
      if (legacy::takeover_pending(computer.home())) {
        computer.run(scenario, false, false, "2026-12-12T12:00:00Z");
      }
      SCOPED_TRACE("after an attempt that worked");
      computer.expect_whole();
      const auto record = legacy::read_state(computer.home());
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->phase, MigrationPhase::Disabled);
      EXPECT_EQ(read(computer.item_path()), computer.adopted());
      EXPECT_TRUE(fs::exists(computer.backup_copy()));
      EXPECT_FALSE(legacy::takeover_pending(computer.home()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KillPoints,
    ::testing::Values(
        Scenario{"takeover",
                 Run::Takeover,
                 false,
                 false,
                 {"record adopted", "move to legacy-backup", "disable", "item", "record disabled"}},
        Scenario{"rollback_of_a_failed_disable",
                 Run::Takeover,
                 true,
                 false,
                 {"record adopted", "enable", "record rolled_back"}},
        Scenario{"rollback_of_a_refused_item",
                 Run::Takeover,
                 false,
                 true,
                 {"record adopted", "move to legacy-backup", "disable", "move to LaunchAgents",
                  "enable", "record rolled_back"}},
        Scenario{"completion",
                 Run::Completion,
                 false,
                 false,
                 {"remove plist", "delete", "remove credential", "remove sync-client.sh",
                  "remove scheduled-task.json", "remove session.json", "record finalized"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
