// The takeover killed between its writes and started again: the record, the
// secret-store item and the legacy job agree, and the next attempt finishes
// or rolls back. The takeover runs in a forked child that kills itself at
// the chosen step; the item lives in a file so that it outlives the child.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "doubles/fake_scheduler_tools.h"
#include "doubles/temp_folder.h"
#include "legacy/fixture_home.h"
#include "legacy/host.h"
#include "legacy/run_lock.h"
#include "legacy/takeover.h"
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

// A secret-store item kept in a file, with a hook around each write.
class FileStore final : public secure_store::CredentialStore {
 public:
  explicit FileStore(fs::path path) : path_(std::move(path)) {}
  std::function<void()> before_write;
  std::function<void()> after_write;

  secure_store::StoreResult<std::optional<support::SecretText>> read() override {
    auto text = support::read_file(path_);
    if (!text) return std::optional<support::SecretText>();
    return std::optional<support::SecretText>(support::SecretText::take(*text));
  }
  secure_store::StoreResult<void> write(const support::SecretText& text) override {
    if (before_write) before_write();
    if (!support::write_replacing(path_, text.view())) {
      return support::fail(secure_store::StoreError::Unavailable);
    }
    if (after_write) after_write();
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

// The system host, stopping the process right after a successful disable.
class DyingHost final : public legacy::SchedulerHost {
 public:
  support::Result<void, legacy::LegacyError> disable(const legacy::LegacyScheduler& job,
                                                     const fs::path& backup) override {
    auto done = real_.disable(job, backup);
    if (done) ::raise(SIGKILL);
    return done;
  }
  support::Result<void, legacy::LegacyError> enable(const legacy::LegacyScheduler& job,
                                                    const fs::path& backup) override {
    return real_.enable(job, backup);
  }
  support::Result<void, legacy::LegacyError> delete_job(const legacy::LegacyScheduler& job,
                                                        const fs::path& backup) override {
    return real_.delete_job(job, backup);
  }
  support::Result<support::SecretText, legacy::LegacyError> read_protected_credential(
      const fs::path& path) override {
    return real_.read_protected_credential(path);
  }

 private:
  legacy::host::SystemSchedulerHost real_;
};

enum class KillAt { BeforeItemWrite, AfterItemWrite, AfterDisable };

struct Row {
  const char* name;
  KillAt kill;
  bool restart_fails;  // the disable of the next attempt fails
  bool item_is_adopted_after_crash;
  bool list_moved_after_crash;
  std::string item_after_restart;  // "adopted" or the replaced client's item
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const Row& c, std::ostream* out) { *out << c.name; }

class Crash : public ::testing::TestWithParam<Row> {};

TEST_P(Crash, KilledBetweenWritesThenStartedAgain) {
  const Row& row = GetParam();
  test_doubles::FakeSchedulerTools tools;
  test_doubles::TempFolder home;
  lay_launchd(home.path(), launchd_receipt(kOrigin));
  const auto installation = *legacy::detect(home.path());
  const fs::path item = home / "item";
  write(item, item_of("client-x"));
  const support::SecretText token(kToken);
  const fs::path plist = legacy::plist_path(home.path(), kLabel);
  const fs::path backup_copy = legacy::backup_dir(home.path()) / (kLabel + ".plist");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileStore store(item);
    DyingHost dying;
    legacy::host::SystemSchedulerHost system;
    legacy::SchedulerHost* host = &system;
    if (row.kill == KillAt::BeforeItemWrite) store.before_write = [] { ::raise(SIGKILL); };
    if (row.kill == KillAt::AfterItemWrite) store.after_write = [] { ::raise(SIGKILL); };
    if (row.kill == KillAt::AfterDisable) host = &dying;
    (void)legacy::begin_takeover(home.path(), installation, token, store, *host, kFirstStart);
    ::_exit(0);  // not reached when the kill came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // After the crash: one consistent picture.
  auto record = legacy::read_state(home.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->phase, MigrationPhase::Adopted);
  EXPECT_EQ(record->replaced_client_id, "client-x");
  const std::string adopted = legacy::adoption_document(installation, token)->view().data();
  EXPECT_EQ(read(item), row.item_is_adopted_after_crash ? adopted : item_of("client-x"));
  EXPECT_EQ(fs::exists(plist), !row.list_moved_after_crash);
  EXPECT_EQ(fs::exists(backup_copy), row.list_moved_after_crash);
  EXPECT_TRUE(legacy::takeover_pending(home.path()));
  EXPECT_FALSE(fs::exists(home / ".corvane/companion/migration.json.partial"));

  // Started again: the next attempt finishes or rolls back.
  if (row.restart_fails) write(legacy::backup_dir(home.path()), "in the way");
  FileStore store(item);
  legacy::host::SystemSchedulerHost host;
  auto again =
      legacy::begin_takeover(home.path(), installation, token, store, host, "2026-12-12T11:00:00Z");
  record = legacy::read_state(home.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->started_at, kFirstStart);
  EXPECT_EQ(record->replaced_client_id, "client-x");
  EXPECT_EQ(read(item), row.item_after_restart == "adopted" ? adopted : item_of("client-x"));
  if (row.restart_fails) {
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(record->phase, MigrationPhase::RolledBack);
    EXPECT_TRUE(fs::exists(plist));
  } else {
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(record->phase, MigrationPhase::Disabled);
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_TRUE(fs::exists(backup_copy));
    EXPECT_FALSE(legacy::takeover_pending(home.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Crash,
    ::testing::Values(
        Row{"before_the_item_is_written", KillAt::BeforeItemWrite, false, false, false, "adopted"},
        Row{"before_the_item_is_written_then_rolled_back", KillAt::BeforeItemWrite, true, false,
            false, "client-x"},
        Row{"after_the_item_is_written", KillAt::AfterItemWrite, false, true, false, "adopted"},
        Row{"after_the_job_was_disabled", KillAt::AfterDisable, false, true, true, "adopted"}),
    [](const auto& r) { return std::string(r.param.name); });

}  // namespace
