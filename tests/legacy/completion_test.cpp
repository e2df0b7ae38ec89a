// Completion of a takeover, removal of an orphaned Windows task, and the
// local retirement of a terminal connection with its notice.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "doubles/temp_folder.h"
#include "legacy/completion.h"
#include "legacy/fixture_home.h"
#include "legacy/host.h"
#include "legacy/retirement.h"
#include "legacy/run_lock.h"
#include "legacy/scripted_host.h"

namespace {

using namespace legacy_test;
using legacy::LegacyError;
using legacy::MigrationPhase;

// The origin that every laid receipt and record uses.
const std::string kOrigin = "https://api.test/agent-api";
// Every migration record starts at this instant. A last run counts toward completion only if it
// ends strictly after it.
const std::string kStarted = "2026-12-12T10:00:00Z";

// These files must all be gone after a finished takeover or a retirement.
const char* const kLegacyFiles[] = {"credential",
                                    "credential.dpapi",
                                    "sync-client.sh",
                                    "sync-client.ps1",
                                    "sync-client.vbs",
                                    "scheduled-task.json",
                                    "sync-client.arguments.json",
                                    "terminal.json",
                                    "terminal.json.partial"};
// These files must survive completion. Because lay_everything also writes last-run.json as "x", a
// test that needs a valid run must overwrite it.
const char* const kKeptFiles[] = {"release-trust.json", "sync.lock", "last-run.json",
                                  "sync_client.py"};

// Every legacy file and every file that must stay, in the client folder.
void lay_everything(const fs::path& home) {
  // Writes each legacy and kept file with dummy content, plus onboarding files that completion is
  // expected to remove.
  for (const char* name : kLegacyFiles) write(client(home) / name, "x");
  for (const char* name : kKeptFiles) write(client(home) / name, "x");
  write(home / ".corvane/onboarding/session.json", "{}");
  write(home / ".corvane/onboarding/python/lib/deep/mod.py", "");
}

// The record uses a launchd job at its plist path. If the write fails, the ASSERT returns from
// this helper only and the caller keeps running.
void record(const fs::path& home, MigrationPhase phase) {
  legacy::MigrationState state;
  state.phase = phase;
  state.legacy_client_id = "legacy-1";
  state.scheduler = legacy::Launchd{kLabel, legacy::plist_path(home, kLabel)};
  state.started_at = kStarted;
  ASSERT_TRUE(legacy::write_state(home, state).ok());
}

void last_run(const fs::path& home, const std::string& id, const std::string& status,
              const std::string& completed) {
  write(client(home) / "last-run.json",
        json{{"clientId", id}, {"status", status}, {"completedAt", completed}}.dump());
}

// The run ended one second after startedAt, by the adopted client, with success, which meets every
// condition.
TEST(CompleteTakeover, AfterAGoodRunOfTheAdoptedClient) {
  test_doubles::TempFolder home;
  lay_everything(home.path());
  record(home.path(), MigrationPhase::Disabled);
  last_run(home.path(), "legacy-1", "succeeded", "2026-12-12T10:00:01Z");
  ScriptedHost host;
  auto done = legacy::complete_takeover(home.path(), host);
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->phase, MigrationPhase::Finalized);
  EXPECT_EQ(legacy::read_state(home.path())->phase, MigrationPhase::Finalized);
  // The host is asked to do exactly one thing, delete the job.
  EXPECT_EQ(host.ops(), std::vector<std::string>{"delete"});
  for (const char* name : kLegacyFiles)
    EXPECT_FALSE(fs::exists(client(home.path()) / name)) << name;
  for (const char* name : kKeptFiles) EXPECT_TRUE(fs::exists(client(home.path()) / name)) << name;
  EXPECT_FALSE(fs::exists(home / ".corvane/onboarding/session.json"));
  EXPECT_FALSE(fs::exists(home / ".corvane/onboarding/python"));
}

// Each row breaks one condition. The offset row, 10:30+01:00, is 09:30 UTC, which is before the
// start. In every row completion must succeed with no value, call no host and keep the credential.
TEST(CompleteTakeover, NothingYetUnlessEveryConditionHolds) {
  struct Row {
    const char* name;
    MigrationPhase phase;
    std::optional<json> run;  // none: no last-run.json
  };
  const auto run = [](const std::string& id, const std::string& status, json completed) {
    return json{{"clientId", id}, {"status", status}, {"completedAt", completed}};
  };
  const Row table[] = {
      {"same instant", MigrationPhase::Disabled, run("legacy-1", "succeeded", kStarted)},
      {"earlier", MigrationPhase::Disabled, run("legacy-1", "succeeded", "2026-12-12T09:59:59Z")},
      {"earlier across offsets", MigrationPhase::Disabled,
       run("legacy-1", "succeeded", "2026-12-12T10:30:00+01:00")},
      {"failed run", MigrationPhase::Disabled, run("legacy-1", "failed", "2026-12-12T11:00:00Z")},
      {"another client", MigrationPhase::Disabled,
       run("other", "succeeded", "2026-12-12T11:00:00Z")},
      {"completedAt a number", MigrationPhase::Disabled, run("legacy-1", "succeeded", 5)},
      {"completedAt not a time", MigrationPhase::Disabled,
       run("legacy-1", "succeeded", "2026-12-12T10:00:00Zx")},
      {"no last run", MigrationPhase::Disabled, std::nullopt},
      {"adopted", MigrationPhase::Adopted, run("legacy-1", "succeeded", "2026-12-12T11:00:00Z")},
      {"rolled back", MigrationPhase::RolledBack,
       run("legacy-1", "succeeded", "2026-12-12T11:00:00Z")},
  };
  for (const auto& row : table) {
    test_doubles::TempFolder home;
    lay_everything(home.path());
    record(home.path(), row.phase);
    // The no-run row must remove the placeholder last-run.json that lay_everything wrote.
    if (row.run) {
      write(client(home.path()) / "last-run.json", row.run->dump());
    } else {
      fs::remove(client(home.path()) / "last-run.json");
    }
    ScriptedHost host;
    auto done = legacy::complete_takeover(home.path(), host);
    ASSERT_TRUE(done.ok()) << row.name;
    // Not yet is a success with no value, not an error.
    EXPECT_FALSE(done->has_value()) << row.name;
    EXPECT_TRUE(host.calls.empty()) << row.name;
    EXPECT_TRUE(fs::exists(client(home.path()) / "credential")) << row.name;
  }
  // A home with no record at all also gives a success with no value.
  test_doubles::TempFolder none;
  ScriptedHost host;
  EXPECT_FALSE(legacy::complete_takeover(none.path(), host)->has_value());
}

// The record moves to finalized only after the job delete succeeds. A failed delete returns the
// host's error unchanged and keeps the credential.
TEST(CompleteTakeover, FailedDeleteKeepsTheRecordDisabled) {
  test_doubles::TempFolder home;
  lay_everything(home.path());
  record(home.path(), MigrationPhase::Disabled);
  last_run(home.path(), "legacy-1", "succeeded", "2026-12-12T10:00:01Z");
  ScriptedHost host;
  host.fail_delete = LegacyError::host("schtasks delete: entity not found");
  EXPECT_EQ(legacy::complete_takeover(home.path(), host).error(), *host.fail_delete);
  EXPECT_EQ(legacy::read_state(home.path())->phase, MigrationPhase::Disabled);
  EXPECT_TRUE(fs::exists(client(home.path()) / "credential"));
}

// The legacy credential never outlives a finalized record, and no removal
// goes through a link: a linked client folder or a credential that will not
// go is reported with the record left "disabled"; a linked backup folder is
// left alone.
TEST(CompleteTakeover, NeverThroughALinkNorWithTheCredentialLeft) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& outside)> arrange;
    std::optional<LegacyError> error;
    std::function<void(const fs::path& home, const fs::path& outside)> check;
  };
  const Row table[] = {
      {"client folder a link",
       [](const fs::path& home, const fs::path& outside) {
         // The real client folder is moved outside and linked back. Completion then reports
         // ENOTDIR, keeps the plist and removes nothing through the link.
         fs::rename(client(home), outside / "client");
         fs::create_directory_symlink(outside / "client", client(home));
       },
       LegacyError::io_errno(ENOTDIR),
       [](const fs::path& home, const fs::path& outside) {
         for (const char* name : kLegacyFiles) EXPECT_TRUE(fs::exists(outside / "client" / name));
         EXPECT_TRUE(fs::exists(legacy::plist_path(home, kLabel)));  // the job is not deleted
       }},
      {"credential that will not go",
       [](const fs::path& home, const fs::path&) {
         // The credential becomes a folder that cannot be removed as a file. The other legacy
         // files still go, but the record stays disabled with EISDIR.
         fs::remove(client(home) / "credential");
         write(client(home) / "credential" / "inside", "x");
       },
       LegacyError::io_errno(EISDIR),
       [](const fs::path& home, const fs::path&) {
         EXPECT_TRUE(fs::exists(client(home) / "credential" / "inside"));
         EXPECT_FALSE(fs::exists(client(home) / "scheduled-task.json"));  // the rest goes
       }},
      {"backup folder a link",
       [](const fs::path& home, const fs::path& outside) {
         // The backup folder links outside. Completion still finishes and removes the plist, while
         // the file in the linked backup stays untouched.
         write(outside / "backup" / (kLabel + ".plist"), "<plist/>");
         fs::create_directories(legacy::backup_dir(home).parent_path());
         fs::create_directory_symlink(outside / "backup", legacy::backup_dir(home));
       },
       std::nullopt,
       [](const fs::path& home, const fs::path& outside) {
         EXPECT_TRUE(fs::exists(outside / "backup" / (kLabel + ".plist")));
         EXPECT_FALSE(fs::exists(legacy::plist_path(home, kLabel)));
         for (const char* name : kLegacyFiles) EXPECT_FALSE(fs::exists(client(home) / name));
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    test_doubles::TempFolder home;
    test_doubles::TempFolder outside;
    lay_everything(home.path());
    // A real plist sits where the launchd job lives, so each row can check whether the job was
    // deleted.
    write(legacy::plist_path(home.path(), kLabel), "<plist/>");
    record(home.path(), MigrationPhase::Disabled);
    last_run(home.path(), "legacy-1", "succeeded", "2026-12-12T10:00:01Z");
    row.arrange(home.path(), outside.path());
    legacy::host::SystemSchedulerHost host;  // a launchd delete runs no tool

    auto done = legacy::complete_takeover(home.path(), host);
    // Success is expected exactly when the row expects no error. The error is compared only when
    // both sides agree that it failed.
    EXPECT_EQ(done.ok(), !row.error);
    if (row.error && !done.ok()) {
      EXPECT_EQ(done.error(), *row.error);
    }
    EXPECT_EQ(legacy::read_state(home.path())->phase,
              row.error ? MigrationPhase::Disabled : MigrationPhase::Finalized);
    row.check(home.path(), outside.path());
  }
}

// True only when both texts read as instants and the completion instant is strictly later. Offsets
// and fractional seconds are honored, and anything unreadable on either side gives false.
TEST(FinishedAfter, InstantsOnlyAnUnreadableTimeIsNeverLater) {
  const std::tuple<std::string, std::string, bool> table[] = {
      {"2026-12-12T10:00:01Z", kStarted, true},
      {kStarted, kStarted, false},
      {"2026-12-12T11:00:01+01:00", kStarted, true},   // 10:00:01 UTC
      {"2026-12-12T10:30:00+01:00", kStarted, false},  // 09:30 UTC, though greater as text
      {"2026-12-12T10:00:00.5Z", kStarted, true},
      // Not times, though greater as text.
      {"2026-12-12T10:00:00Zx", kStarted, false},
      {"2099-01-01", kStarted, false},
      {"later", "early", false},
      {"\xff", kStarted, false},
      {"2026-12-12T10:00:01Z", "", false},
  };
  for (const auto& [completed, started, after] : table) {
    EXPECT_EQ(legacy::finished_after(completed, started), after) << completed << " " << started;
  }
}

// Only a Windows task whose receipt has an accepted name prefix, at most 300 bytes, and no
// credential or terminal record beside it is deleted. Its receipt and scripts go with it. The
// prefix used below is 13 bytes, so 287 extra bytes make 300 and are accepted, while 288 make 301
// and are refused.
TEST(RemoveOrphanJob, OnlyAnOwnTaskWithoutCredentialOrRecord) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool deleted;
  };
  const auto receipt = [](const std::string& task, const std::string& launcher) {
    return [=](const fs::path& home) {
      json r = wscript_receipt(kOrigin);
      r["taskName"] = task;
      r["launcher"] = launcher;
      write(client(home) / "scheduled-task.json", r.dump());
    };
  };
  const Row table[] = {
      {"own task", receipt(kTaskName, "wscript.exe"), true},
      {"other prefix", receipt("Corvane Sync (ann)", "wscript.exe"), true},
      {"unknown name", receipt("Backup", "wscript.exe"), false},
      {"leading blank", receipt(" Orlend Sync (ann)", "wscript.exe"), false},
      {"301 bytes", receipt("Orlend Sync (" + std::string(288, 'a'), "wscript.exe"), false},
      {"300 bytes", receipt("Orlend Sync (" + std::string(287, 'a'), "wscript.exe"), true},
      {"launchd", receipt(kTaskName, "launchd"), false},
      {"with protected credential",
       [&](const fs::path& home) {
         receipt(kTaskName, "wscript.exe")(home);
         write(client(home) / "credential.dpapi", "x");
       },
       false},
      {"with a terminal record",
       [&](const fs::path& home) {
         receipt(kTaskName, "wscript.exe")(home);
         write(client(home) / "terminal.json.partial", terminal_record(kOrigin).dump());
       },
       false},
      {"receipt not JSON",
       [](const fs::path& home) { write(client(home) / "scheduled-task.json", "{"); }, false},
  };
  for (const auto& row : table) {
    test_doubles::TempFolder home;
    // The Windows scripts are laid in every row, so a row that deletes nothing must leave them.
    for (const char* name : {"sync-client.ps1", "sync-client.vbs", "sync-client.arguments.json"}) {
      write(client(home.path()) / name, "x");
    }
    row.arrange(home.path());
    ScriptedHost host;
    // The call reports success even in rows where it deletes nothing.
    EXPECT_TRUE(legacy::remove_orphan_job(home.path(), host)) << row.name;
    // A deleted task costs exactly one host call.
    EXPECT_EQ(host.calls.size(), row.deleted ? 1u : 0u) << row.name;
    EXPECT_EQ(fs::exists(client(home.path()) / "sync-client.ps1"), !row.deleted) << row.name;
    EXPECT_EQ(fs::exists(client(home.path()) / "scheduled-task.json"), !row.deleted) << row.name;
  }
}

TEST(RemoveOrphanJob, FailedDeleteRemovesNothing) {
  test_doubles::TempFolder home;
  write(client(home.path()) / "scheduled-task.json", wscript_receipt(kOrigin).dump());
  write(client(home.path()) / "sync-client.ps1", "x");
  ScriptedHost host;
  host.fail_delete = LegacyError::host("schtasks delete: entity not found");
  EXPECT_FALSE(legacy::remove_orphan_job(home.path(), host));
  // The host received the task scheduler job named by the receipt. After the failure, the receipt
  // and the script are both kept.
  EXPECT_EQ(host.calls[0].job, legacy::LegacyScheduler(legacy::TaskScheduler{kTaskName}));
  EXPECT_TRUE(fs::exists(client(home.path()) / "scheduled-task.json"));
  EXPECT_TRUE(fs::exists(client(home.path()) / "sync-client.ps1"));
}

class Retire : public ::testing::Test {
 protected:
  // The fixture detects a terminal installation and lays every legacy file next to it. The
  // dereference assumes detect found the installation.
  Retire() {
    lay_terminal(home_.path(), terminal_record(kOrigin));
    installation_ = *legacy::detect(home_.path());
    for (const char* name : kLegacyFiles) write(client(home_.path()) / name, "x");
  }
  test_doubles::TempFolder home_;
  legacy::LegacyInstallation installation_;
  ScriptedHost host_;
};

TEST_F(Retire, RemovesTheConnectionAndLeavesTheSameNoticeTwice) {
  ASSERT_TRUE(
      legacy::retire_terminal_connection(home_.path(), installation_, host_, kStarted).ok());
  for (const char* name : kLegacyFiles)
    EXPECT_FALSE(fs::exists(client(home_.path()) / name)) << name;
  // The notice text is the same in both places. Reading it yields the client id, and dismissing it
  // removes it, while a second dismiss is harmless.
  const std::string notice = R"({"at":")" + kStarted + R"(","clientId":"legacy-1","version":1})";
  EXPECT_EQ(read(client(home_.path()) / "terminal-revoked.json"), notice);
  EXPECT_EQ(read(legacy::ended_notice_path(home_.path())), notice);
  EXPECT_EQ(legacy::ended_terminal_connection(home_.path()), "legacy-1");
  legacy::dismiss_ended_terminal_connection(home_.path());
  EXPECT_EQ(legacy::ended_terminal_connection(home_.path()), std::nullopt);
  legacy::dismiss_ended_terminal_connection(home_.path());  // nothing left: still fine
}

// With the delete failing, the terminal record and notice are already gone or written, while the
// receipt stays so that a later attempt can still name the task.
TEST_F(Retire, FailedDeleteKeepsTheReceiptAndAnswersTheError) {
  host_.fail_delete = LegacyError::host("schtasks delete: entity not found");
  EXPECT_EQ(
      legacy::retire_terminal_connection(home_.path(), installation_, host_, kStarted).error(),
      *host_.fail_delete);
  EXPECT_TRUE(fs::exists(client(home_.path()) / "scheduled-task.json"));
  EXPECT_FALSE(fs::exists(client(home_.path()) / "terminal.json"));
  EXPECT_EQ(legacy::ended_terminal_connection(home_.path()), "legacy-1");
}

TEST_F(Retire, NothingChangesWhileASyncClientRuns) {
  // O_CREAT makes sure the lock file exists. Holding an exclusive flock on it stands in for a
  // running sync client.
  const int fd = ::open((client(home_.path()) / "sync.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Retirement refuses with this error before it calls the host, removes any file or writes the
  // notice.
  EXPECT_EQ(
      legacy::retire_terminal_connection(home_.path(), installation_, host_, kStarted).error(),
      LegacyError::host("a synchronization is running"));
  ::close(fd);
  EXPECT_TRUE(host_.calls.empty());
  for (const char* name : kLegacyFiles)
    EXPECT_TRUE(fs::exists(client(home_.path()) / name)) << name;
  EXPECT_FALSE(fs::exists(legacy::ended_notice_path(home_.path())));
}

// An id is accepted only if it is 1 to 64 characters of ASCII letters, digits, ".", "_" and "-".
// Other members are ignored, while a non-string id or truncated JSON reads as no notice.
TEST(EndedNotice, ClientIdRules) {
  test_doubles::TempFolder home;
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {json{{"clientId", std::string(64, 'a')}}.dump(), std::string(64, 'a')},
      {json{{"clientId", "A-z.0_9"}, {"at", 5}}.dump(), "A-z.0_9"},
      {json{{"clientId", std::string(65, 'a')}}.dump(), std::nullopt},
      {json{{"clientId", ""}}.dump(), std::nullopt},
      {json{{"clientId", "a b"}}.dump(), std::nullopt},
      {json{{"clientId", "a/b"}}.dump(), std::nullopt},
      {json{{"clientId", "ж"}}.dump(), std::nullopt},
      {json{{"clientId", 5}}.dump(), std::nullopt},
      {R"({"clientId":"abc)", std::nullopt},  // written half
  };
  for (const auto& [text, id] : table) {
    // Each row overwrites the same notice file, so every row is judged on its own text alone.
    write(legacy::ended_notice_path(home.path()), text);
    EXPECT_EQ(legacy::ended_terminal_connection(home.path()), id) << text;
  }
}

}  // namespace
