// The migration record: its exact text, reading it back, what the reader
// refuses, the writer's failures, and when a takeover counts as pending.
#include <gtest/gtest.h>

#include "doubles/temp_folder.h"
#include "legacy/fixture_home.h"
#include "legacy/migration.h"

namespace {

using namespace legacy_test;
using legacy::MigrationPhase;
using legacy::MigrationState;

const std::string kOrigin = "https://api.test/agent-api";

// This is a Disabled launchd record for legacy-1, with its list at the home's expected plist path.
// Every test varies it.
MigrationState launchd_state(const fs::path& home) {
  MigrationState state;
  state.phase = MigrationPhase::Disabled;
  state.legacy_client_id = "legacy-1";
  state.scheduler = legacy::Launchd{kLabel, legacy::plist_path(home, kLabel)};
  state.started_at = "2026-12-12T10:00:00Z";
  return state;
}

// write_state produces two-space indented JSON with a fixed key order and writes null for an
// absent replaced id and error. Once it succeeds, no .partial file is left.
TEST(MigrationRecord, PrettyTextOfThirteenLines) {
  test_doubles::TempFolder home;
  ASSERT_TRUE(legacy::write_state(home.path(), launchd_state(home.path())).ok());
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"phase\": \"disabled\",\n"
      "  \"legacyClientId\": \"legacy-1\",\n"
      "  \"scheduler\": {\n"
      "    \"kind\": \"launchd\",\n"
      "    \"label\": \"" +
      kLabel +
      "\",\n"
      "    \"plist\": \"" +
      legacy::plist_path(home.path(), kLabel).string() +
      "\"\n"
      "  },\n"
      "  \"replacedClientId\": null,\n"
      "  \"startedAt\": \"2026-12-12T10:00:00Z\",\n"
      "  \"error\": null\n"
      "}";
  EXPECT_EQ(read(legacy::state_path(home.path())), expected);
  EXPECT_FALSE(fs::exists(home / ".corvane/companion/migration.json.partial"));
}

// Every phase and scheduler kind survives a write and a read unchanged, with both optional fields
// set.
TEST(MigrationRecord, RoundTripOfEveryPhaseAndScheduler) {
  test_doubles::TempFolder home;
  // The task name holds a double quote, a backslash, a control character and a non-ASCII letter,
  // to test escaping.
  const legacy::LegacyScheduler schedulers[] = {
      legacy::Launchd{kLabel, legacy::plist_path(home.path(), kLabel)},
      legacy::TaskScheduler{"Orlend Sync (\"ann\" \\ \x01 ж/)"}, legacy::NotInstalled{}};
  for (const auto phase : {MigrationPhase::Adopted, MigrationPhase::Disabled,
                           MigrationPhase::Finalized, MigrationPhase::RolledBack}) {
    for (const auto& scheduler : schedulers) {
      MigrationState state = launchd_state(home.path());
      state.phase = phase;
      state.scheduler = scheduler;
      state.replaced_client_id = "client-x";
      state.error = "Host(\"schtasks disable: exit exit status: 1\")";
      ASSERT_TRUE(legacy::write_state(home.path(), state).ok());
      EXPECT_EQ(legacy::read_state(home.path()), state) << legacy::to_string(phase);
    }
  }
  MigrationState task = launchd_state(home.path());
  task.scheduler = schedulers[1];
  ASSERT_TRUE(legacy::write_state(home.path(), task).ok());
  const std::string text = read(legacy::state_path(home.path()));
  EXPECT_NE(text.find("\\\"ann\\\" \\\\ \\u0001 ж/"), std::string::npos) << text;
}

// parse_state accepts keys in any order and ignores unknown ones. It refuses duplicate keys,
// trailing text, a version other than the integer 1, unknown phases or scheduler kinds, missing
// required keys and a non-string error.
TEST(MigrationRecord, ReaderIsStrictAboutWhatItNeeds) {
  test_doubles::TempFolder home;
  const std::string plist = legacy::plist_path(home.path(), kLabel).string();
  const std::string scheduler =
      R"({"kind":"launchd","label":")" + kLabel + R"(","plist":")" + plist + R"("})";
  // Builds a valid adopted launchd record. The text passed in is spliced in just before the
  // closing brace.
  const auto record = [&](const std::string& middle) {
    return R"({"version":1,"phase":"adopted","legacyClientId":"legacy-1","scheduler":)" +
           scheduler + R"(,"startedAt":"2026-12-12T10:00:00Z")" + middle + "}";
  };
  // record("").substr(12) drops the 12 characters of {"version":1, so each version row puts a
  // different first value in front. The values 2, 1.0, -1 and one past 32 bits are all refused.
  const std::pair<std::string, bool> table[] = {
      {record(""), true},  // optional keys missing read as null
      {record(R"(,"replacedClientId":null,"error":null,"extra":[1,{"a":2}])"), true},
      {R"({"scheduler":{"kind":"not_installed","x":1,"label":3},"version":1,"phase":"adopted",)"
       R"("legacyClientId":"a","startedAt":"t"})",
       true},
      {R"({"version":1,"phase":"adopted","legacyClientId":"a","startedAt":"t",)"
       R"("scheduler":{"name":"n","kind":"task_scheduler"}})",
       true},
      {record(",\"version\":1"), false},  // a key twice
      {record("") + " x", false},         // text after the value
      {"{\"version\":2" + record("").substr(12), false},
      {"{\"version\":1.0" + record("").substr(12), false},
      {"{\"version\":-1" + record("").substr(12), false},
      {"{\"version\":4294967296" + record("").substr(12), false},
      {R"({"version":1,"phase":"paused","legacyClientId":"a","scheduler":{"kind":"not_installed"},"startedAt":"t"})",
       false},
      {R"({"version":1,"phase":"adopted","legacyClientId":null,"scheduler":{"kind":"not_installed"},"startedAt":"t"})",
       false},
      {R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"kind":"not_installed"}})",
       false},
      {R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"kind":"cron"},"startedAt":"t"})",
       false},
      {R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"label":"x"},"startedAt":"t"})",
       false},
      {R"({"version":1,"phase":"adopted","legacyClientId":"a","scheduler":{"kind":"task_scheduler"},"startedAt":"t"})",
       false},
      {record(R"(,"error":5)"), false},
      // A launchd job must name its own list in the home's LaunchAgents.
      {R"({"version":1,"phase":"disabled","legacyClientId":"a","scheduler":{"kind":"launchd","label":")" +
           kLabel + R"(","plist":"/etc/passwd"},"startedAt":"t"})",
       false},
      {R"({"version":1,"phase":"disabled","legacyClientId":"a","scheduler":{"kind":"launchd","label":"x",)"
       R"("plist":")" +
           (home / "Library/LaunchAgents/x.plist").string() + R"("},"startedAt":"t"})",
       false},
      {"not json", false},
  };
  for (const auto& [text, readable] : table) {
    // Only whether a state comes back is checked, not which rule refused the text.
    EXPECT_EQ(legacy::parse_state(text, home.path()).has_value(), readable) << text;
  }
  // A missing file reads as no record, not as an error.
  EXPECT_EQ(legacy::read_state(home.path()), std::nullopt);  // no file
}

// A non-empty folder at the record's name makes the final rename fail. The error is Io, the
// partial text stays behind and the folder is untouched.
TEST(MigrationRecord, FailedRenameKeepsTheOldRecordAndThePartialFile) {
  test_doubles::TempFolder home;
  const fs::path target = legacy::state_path(home.path());
  fs::create_directories(target / "blocker");  // a non-empty folder cannot be renamed over
  auto written = legacy::write_state(home.path(), launchd_state(home.path()));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, legacy::LegacyError::Kind::Io);
  EXPECT_TRUE(fs::exists(home / ".corvane/companion/migration.json.partial"));
  EXPECT_TRUE(fs::is_directory(target / "blocker"));
}

// The writer replaces a symbolic link planted at the partial name instead of writing through it,
// so the file the link points at keeps its text.
TEST(MigrationRecord, APlantedLinkAtThePartialNameIsReplacedNotFollowed) {
  test_doubles::TempFolder home;
  write(home / "outside.txt", "keep");
  fs::create_directories(home / ".corvane/companion");
  fs::create_symlink(home / "outside.txt", home / ".corvane/companion/migration.json.partial");
  ASSERT_TRUE(legacy::write_state(home.path(), launchd_state(home.path())).ok());
  EXPECT_EQ(read(home / "outside.txt"), "keep");
  EXPECT_TRUE(legacy::read_state(home.path()).has_value());
}

// A plist path holding a byte that is not UTF-8 cannot be put into the JSON. The write fails with
// Io before anything reaches the record's name.
TEST(MigrationRecord, PathThatIsNotUtf8CannotBeWritten) {
  test_doubles::TempFolder home;
  MigrationState state = launchd_state(home.path());
  std::get<legacy::Launchd>(state.scheduler).plist = home / "bad\xff.plist";
  auto written = legacy::write_state(home.path(), state);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, legacy::LegacyError::Kind::Io);
  EXPECT_FALSE(fs::exists(legacy::state_path(home.path())));
}

// takeover_pending is true when an installation is detected and no record for the same client has
// reached Disabled or Finalized. A record for another client does not count.
TEST(TakeoverPending, FollowsDetectionAndThePhase) {
  struct Row {
    const char* name;
    std::optional<std::string> record_client;  // none: no record
    MigrationPhase phase;
    bool pending;
  };
  const Row table[] = {
      {"no record", std::nullopt, MigrationPhase::Adopted, true},
      {"adopted", "legacy-1", MigrationPhase::Adopted, true},
      {"rolled back", "legacy-1", MigrationPhase::RolledBack, true},
      {"disabled", "legacy-1", MigrationPhase::Disabled, false},
      {"finalized", "legacy-1", MigrationPhase::Finalized, false},
      {"another client finalized", "other", MigrationPhase::Finalized, true},
  };
  for (const auto& row : table) {
    test_doubles::TempFolder home;
    lay_launchd(home.path(), launchd_receipt(kOrigin));
    if (row.record_client) {
      MigrationState state = launchd_state(home.path());
      state.legacy_client_id = *row.record_client;
      state.phase = row.phase;
      ASSERT_TRUE(legacy::write_state(home.path(), state).ok());
    }
    EXPECT_EQ(legacy::takeover_pending(home.path()), row.pending) << row.name;
  }
  test_doubles::TempFolder empty;
  // With nothing installed there is nothing to take over.
  EXPECT_FALSE(legacy::takeover_pending(empty.path()));
  test_doubles::TempFolder broken;
  lay_launchd(broken.path(), launchd_receipt(kOrigin));
  // Removing the plain credential makes detection fail, and a failed detection reads as not
  // pending.
  fs::remove(client(broken.path()) / "credential");
  EXPECT_FALSE(legacy::takeover_pending(broken.path()));  // a detection error is not pending
}

}  // namespace
