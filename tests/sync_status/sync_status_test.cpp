/*
 * Checks how the sync status reader builds an overview from the JSON records below ".corvane" in a
 * temporary home folder, against one fixed clock. Most cases are one table: each case writes a set
 * of files, reads the overview and compares it with an expected overview as compact JSON. Separate
 * tests cover runtime detection, the size and file-kind limits of read_object, the companion
 * failure codes, the fixed key order of the overview JSON, and the record writers. The
 * record-writer tests check that new records arrive by rename, never by rewriting in place.
 */
#include "sync_status/sync_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "doubles/temp_folder.h"
#include "support/rfc3339.h"

namespace {

namespace fs = std::filesystem;
using sync_status::CompanionFailure;
using sync_status::RunState;
using sync_status::SyncOverview;

// Creates the parent folders first, so a case can name a nested path under a home that is still
// empty. It writes in binary and truncates, so the file holds exactly the given bytes, including
// the invalid UTF-8 byte one case needs.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns the file's exact bytes, so the record tests can compare the writers' output byte for
// byte.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Dereferences the parse result without a check, so it only suits the fixed, valid time stamps in
// this file.
support::SystemTime at(const char* text) { return *support::parse_rfc3339(text); }

// The single "now" that every overview read uses; the running and interrupted windows are measured
// from this instant.
const char* kNow = "2026-03-01T12:00:00Z";

// Paths below ".corvane" of the home folder.
const std::string kCurrentRun = "client/current-run.json";
// Unlike the other records, the last-success record lives in the "companion" folder, not in
// "client".
const std::string kLastRun = "client/last-run.json";
const std::string kFailure = "client/companion-failure.json";
const std::string kReceipt = "client/scheduled-task.json";
const std::string kLastSuccess = "companion/last-success.json";

// The pid is spliced in without quotes, so callers can pass any JSON token, such as "12.0" or a
// quoted "12", to test the pid's type and range.
std::string current_run(const std::string& started, const std::string& pid = "4242",
                        const std::string& client = "client-a") {
  return R"({"pid":)" + pid + R"(,"version":1,"clientId":")" + client + R"(","startedAt":")" +
         started + R"("})";
}

// `extra` goes in right after completedAt, before the closing brace, so it must begin with a
// comma. `version` is also spliced raw, so a case can give it as text or as 1.0.
std::string last_run(const std::string& status, const std::string& completed,
                     const std::string& extra = "", const std::string& client = "client-a",
                     const std::string& version = "1") {
  return R"({"status":")" + status + R"(","version":)" + version + R"(,"clientId":")" + client +
         R"(","completedAt":")" + completed + R"(")" + extra + "}";
}

std::string failure_record(const std::string& code, const std::string& time) {
  return R"({"version":1,"code":")" + code + R"(","at":")" + time + R"("})";
}

std::string last_success(const std::string& completed, const std::string& client = "client-a") {
  return R"({"version":1,"clientId":")" + client + R"(","completedAt":")" + completed + R"("})";
}

// One table row: files maps a path below ".corvane" to its exact text, and expected is compared
// field by field through its JSON form.
struct OverviewCase {
  const char* name;
  std::map<std::string, std::string> files;  // below ".corvane"
  // Passed as the expected client id. With nullopt, the cases show that a scheduled-task receipt's
  // clientId filters the records, and that without a receipt any valid id matches.
  std::optional<std::string> client_id;
  SyncOverview expected;
};

// An overview with only the state set. The JSON test below shows the defaults: not installed, not
// scheduled, owner "none" and null times.
SyncOverview overview(RunState state) {
  SyncOverview o;
  o.state = state;
  return o;
}

// Takes the overview by value, applies the change and returns the copy, so each expected value can
// be written inline in its case.
SyncOverview with(SyncOverview o, std::function<void(SyncOverview&)> change) {
  change(o);
  return o;
}

std::vector<OverviewCase> overview_cases() {
  const std::optional<std::string> a = "client-a";
  std::vector<OverviewCase> cases;
  // An empty home has no records at all, so the state is never.
  cases.push_back({"nothing at all", {}, a, overview(RunState::Never)});
  // The version must be a JSON integer. The quoted "1" here, and 1.0 in the next case, each make
  // the whole record count as absent.
  cases.push_back(
      {"last run version as text is ignored",
       {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z", "", "client-a", "\"1\"")}},
       a,
       overview(RunState::Never)});
  cases.push_back(
      {"last run version 1.0 is ignored",
       {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z", "", "client-a", "1.0")}},
       a,
       overview(RunState::Never)});
  // A succeeded last run also gives last_success_at, even when there is no last-success record.
  cases.push_back({"succeeded last run",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z")}},
                   a,
                   with(overview(RunState::Succeeded), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.last_success_at = "2026-03-01T10:00:00Z";
                   })});
  // The status is matched case-sensitively, so "Succeeded" does not count and the record is
  // absent.
  cases.push_back({"status in another case is ignored",
                   {{kLastRun, last_run("Succeeded", "2026-03-01T10:00:00Z")}},
                   a,
                   overview(RunState::Never)});
  // The running window reaches from 7200 s before kNow to 300 s after it, both ends included.
  // 10:00:00Z is exactly 7200 s before 12:00:00Z and still runs, while 09:59:59Z is 7201 s before
  // and is interrupted. The offset start 14:30:00+03:00 is 11:30:00Z, which is 1800 s ago, so it
  // runs; started_at keeps the text as written.
  for (auto [label, started, state] :
       {std::tuple{"started 7200 s ago runs", "2026-03-01T10:00:00Z", RunState::Running},
        std::tuple{"started 7201 s ago is interrupted", "2026-03-01T09:59:59Z",
                   RunState::Interrupted},
        std::tuple{"started 300 s ahead runs", "2026-03-01T12:05:00Z", RunState::Running},
        std::tuple{"started 301 s ahead is interrupted", "2026-03-01T12:05:01Z",
                   RunState::Interrupted},
        std::tuple{"offset start kept as written", "2026-03-01T14:30:00+03:00",
                   RunState::Running}}) {
    // While a run is current, the failed last run adds nothing to the expected overview: it has no
    // completed_at, stage or reason. last_success_at comes from the last-success record.
    cases.push_back({label,
                     {{kCurrentRun, current_run(started)},
                      {kLastRun, last_run("failed", "2026-03-01T09:00:00Z", R"(,"stage":"x")")},
                      {kLastSuccess, last_success("2026-02-28T09:00:00Z")}},
                     a,
                     with(overview(state), [started = std::string(started)](auto& o) {
                       o.started_at = started;
                       o.last_success_at = "2026-02-28T09:00:00Z";
                     })});
  }
  // The current run belongs to client-b while client-a is expected, so it is skipped and the
  // succeeded last run decides the state.
  cases.push_back({"current run of another client is ignored",
                   {{kCurrentRun, current_run("2026-03-01T11:59:00Z", "4242", "client-b")},
                    {kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z")}},
                   a,
                   with(overview(RunState::Succeeded), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.last_success_at = "2026-03-01T10:00:00Z";
                   })});
  // A pid of zero, a negative or fractional pid, a pid given as text, or the value labelled as
  // past 64 bits each make the current run absent. With no other record, the state is never.
  for (auto [label, pid] : {std::pair{"pid 0", "0"}, std::pair{"pid -5", "-5"},
                            std::pair{"pid 12.0", "12.0"}, std::pair{"pid as text", "\"12\""},
                            std::pair{"pid past 64 bits", "18446744073709551615"}}) {
    cases.push_back({label,
                     {{kCurrentRun, current_run("2026-03-01T11:59:00Z", pid)}},
                     a,
                     overview(RunState::Never)});
  }
  // The pid is required; without it, the current run counts as absent.
  cases.push_back(
      {"current run without pid",
       {{kCurrentRun, R"({"version":1,"clientId":"client-a","startedAt":"2026-03-01T11:59:00Z"})"}},
       a,
       overview(RunState::Never)});
  // A stage that starts with a digit is dropped on its own. The record still counts, so the state
  // stays failed and the valid reason is kept.
  cases.push_back({"failed stage starting with a digit is dropped, reason kept",
                   {{kLastRun, last_run("failed", "2026-03-01T10:00:00Z",
                                        R"(,"stage":"9download","reason":"network_down")")}},
                   a,
                   with(overview(RunState::Failed), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.reason = "network_down";
                   })});
  // A reason with a blank is dropped on its own, while the valid stage is kept.
  cases.push_back({"failed reason with a blank is dropped",
                   {{kLastRun, last_run("failed", "2026-03-01T10:00:00Z",
                                        R"(,"stage":"upload","reason":"bad thing")")}},
                   a,
                   with(overview(RunState::Failed), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.stage = "upload";
                   })});
  // 13:00:00+03:00 is 10:00:00Z, the same instant as the last run's completion. Time stamps are
  // compared as instants, not as text, and on a tie the last run wins.
  cases.push_back({"failure at the same instant as the last run: the last run stands",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z")},
                    {kFailure, failure_record("trust_unknown", "2026-03-01T13:00:00+03:00")}},
                   a,
                   with(overview(RunState::Succeeded), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.last_success_at = "2026-03-01T10:00:00Z";
                   })});
  // Failure codes must match exactly. Upper case or a trailing blank makes the failure record
  // absent.
  for (auto [label, code] : {std::pair{"failure code in upper case", "TRUST_UNKNOWN"},
                             std::pair{"failure code with a trailing blank", "trust_unknown "}}) {
    cases.push_back({label,
                     {{kFailure, failure_record(code, "2026-03-01T11:00:00Z")}},
                     a,
                     overview(RunState::Never)});
  }
  // The last-success record says 11:00, but the succeeded last run completed at 10:00, and the
  // overview reports 10:00.
  cases.push_back({"last success later than the succeeded last run is replaced",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z")},
                    {kLastSuccess, last_success("2026-03-01T11:00:00Z")}},
                   a,
                   with(overview(RunState::Succeeded), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.last_success_at = "2026-03-01T10:00:00Z";
                   })});
  // The failure record is one second after the failed last run, so it takes over. completed_at
  // becomes the failure time, the stage becomes "companion" and the reason becomes the failure
  // code. last_success_at still comes from its own record.
  cases.push_back({"a later failure record overrides a failed last run",
                   {{kLastRun, last_run("failed", "2026-03-01T10:00:00Z", R"(,"stage":"upload")")},
                    {kFailure, failure_record("apps_need_update", "2026-03-01T10:00:01Z")},
                    {kLastSuccess, last_success("2026-02-27T10:00:00Z")}},
                   a,
                   with(overview(RunState::Failed), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:01Z";
                     o.stage = "companion";
                     o.reason = "apps_need_update";
                     o.last_success_at = "2026-02-27T10:00:00Z";
                   })});
  // On its own, a failure record yields failed with stage "companion". Its time is kept with its
  // offset as written.
  cases.push_back(
      {"failure record alone",
       {{kFailure, failure_record("credential_unavailable", "2026-03-01T11:15:00+03:00")}},
       a,
       with(overview(RunState::Failed), [](auto& o) {
         o.completed_at = "2026-03-01T11:15:00+03:00";
         o.stage = "companion";
         o.reason = "credential_unavailable";
       })});
  // 19 bytes of date and time, plus a 15-byte fraction, plus a 6-byte offset make 40 bytes, the
  // longest accepted. The next case adds one fraction digit to reach 41 bytes, which is rejected.
  cases.push_back({"time stamp of 40 bytes is accepted",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00.12345678901234+03:00")}},
                   a,
                   with(overview(RunState::Succeeded), [](auto& o) {
                     o.completed_at = "2026-03-01T10:00:00.12345678901234+03:00";
                     o.last_success_at = o.completed_at;
                   })});
  cases.push_back({"time stamp of 41 bytes is rejected",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00.123456789012345+03:00")}},
                   a,
                   overview(RunState::Never)});
  // The top level must be a JSON object; an array makes the record absent.
  cases.push_back({"a JSON array is absent", {{kLastRun, "[1,2]"}}, a, overview(RunState::Never)});
  // Any content after the first object, even a second valid object, makes the record absent.
  cases.push_back({"two objects in a row are absent",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z") + "{}"}},
                   a,
                   overview(RunState::Never)});
  // The client's records are plain JSON documents: a key given twice keeps
  // its last value, in either order.
  cases.push_back(
      {"a key given twice keeps its last value",
       {{kLastRun,
         R"({"status":"failed","status":"succeeded","version":1,"clientId":"client-a","completedAt":"2026-03-01T10:00:00Z"})"}},
       a,
       with(overview(RunState::Succeeded), [](auto& o) {
         o.completed_at = "2026-03-01T10:00:00Z";
         o.last_success_at = "2026-03-01T10:00:00Z";
       })});
  // The later version 2 wins, and it is not the supported version, so the record is absent.
  cases.push_back(
      {"a version given twice keeps its last value",
       {{kLastRun,
         R"({"version":1,"status":"succeeded","version":2,"clientId":"client-a","completedAt":"2026-03-01T10:00:00Z"})"}},
       a,
       overview(RunState::Never)});
  // One invalid UTF-8 byte, even in a key the overview never uses, rejects the whole record.
  cases.push_back(
      {"invalid UTF-8 is absent",
       {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z", ",\"note\":\"\xff\"")}},
       a,
       overview(RunState::Never)});
  // The expected id is nullopt and there is no receipt, yet "Client-a" is still rejected, so
  // upper-case letters are not valid in an id.
  cases.push_back({"client id with an upper-case letter never matches",
                   {{kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z", "", "Client-a")}},
                   std::nullopt,
                   overview(RunState::Never)});
  // A launcher of 81 bytes is too long, so scheduled stays false. The receipt's clientId,
  // client-b, still sets the expected id, so the client-a last run is filtered out and the state
  // is never.
  cases.push_back({"receipt with a long launcher: not scheduled, but its id filters",
                   {{kReceipt, R"({"version":1,"clientId":"client-b","launcher":")" +
                                   std::string(81, 'x') + R"("})"},
                    {kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z")}},
                   std::nullopt,
                   overview(RunState::Never)});
  // 80 bytes is the longest launcher accepted. The receipt then schedules, and its client-a id
  // matches the last run.
  cases.push_back({"receipt with a launcher of 80 bytes schedules",
                   {{kReceipt, R"({"version":1,"clientId":"client-a","launcher":")" +
                                   std::string(80, 'x') + R"("})"},
                    {kLastRun, last_run("succeeded", "2026-03-01T10:00:00Z")}},
                   std::nullopt,
                   with(overview(RunState::Succeeded), [](auto& o) {
                     o.scheduled = true;
                     o.completed_at = "2026-03-01T10:00:00Z";
                     o.last_success_at = "2026-03-01T10:00:00Z";
                   })});
  // With no expected id and no receipt, "someone.else" is accepted as an id. A failed run without
  // a stage or reason gives only completed_at, and no last success.
  cases.push_back(
      {"without any expected id, any valid id matches",
       {{kLastRun, last_run("failed", "2026-03-01T10:00:00Z", "", "someone.else")}},
       std::nullopt,
       with(overview(RunState::Failed), [](auto& o) { o.completed_at = "2026-03-01T10:00:00Z"; })});
  // The launcher and the client script, with no runtime, count as installed. The owner stays at
  // its default, "none".
  cases.push_back({"launcher and client script without a runtime",
                   {{"client/sync-client.sh", "#!/bin/sh\n"}, {"client/sync_client.py", "pass\n"}},
                   a,
                   with(overview(RunState::Never), [](auto& o) { o.installed = true; })});
  return cases;
}

// The case's name in test listings and failures, not its bytes.
void PrintTo(const OverviewCase& c, std::ostream* out) { *out << c.name; }

// Gets one test per OverviewCase that ValuesIn yields.
class OverviewTable : public ::testing::TestWithParam<OverviewCase> {};

// Each case gets a fresh home, so no case sees another case's files. Comparing the compact JSON
// checks every field and its order, and a mismatch prints both documents.
TEST_P(OverviewTable, DerivesTheOverview) {
  const auto& c = GetParam();
  test_doubles::TempFolder home;
  for (const auto& [path, text] : c.files) write(home / ".corvane" / path, text);
  const SyncOverview got = sync_status::read_overview_for(home.path(), at(kNow), c.client_id);
  EXPECT_EQ(support::write_compact(sync_status::to_json(got)),
            support::write_compact(sync_status::to_json(c.expected)));
}

// Test names may only hold letters, digits and underscores, so every other character becomes '_'.
// Names must stay distinct after this mapping, or the suite will not register.
INSTANTIATE_TEST_SUITE_P(Files, OverviewTable, ::testing::ValuesIn(overview_cases()),
                         [](const auto& param_info) {
                           std::string name;
                           // The cast to unsigned char is needed because std::isalnum has
                           // undefined behaviour for negative char values other than EOF.
                           for (char ch : std::string(param_info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// A runtime pointer whose interpreter and installer exist.
void install_runtime(const fs::path& home, const std::string& id) {
  // Each runtime has its own folder by id. current.json points at it with absolute paths to its
  // root, interpreter and installer.
  const fs::path root = home / ".corvane" / "runtime" / id;
  write(root / "bin" / "python3", "#!/bin/sh\n");
  write(root / "install.py", "\n");
  write(home / ".corvane" / "runtime" / "current.json",
        R"({"runtimeId":")" + id + R"(","root":")" + root.string() + R"(","executable":")" +
            (root / "bin" / "python3").string() + R"(","installer":")" +
            (root / "install.py").string() + R"(","capabilities":[]})");
}

// A runtime on its own is not enough to be installed. The overview still reports its id, with
// owner "none".
TEST(Overview, CompanionReadyNeedsRuntimeAndScript) {
  test_doubles::TempFolder home;
  install_runtime(home.path(), "20260301-a");
  auto o = sync_status::read_overview_for(home.path(), at(kNow), std::string("client-a"));
  EXPECT_FALSE(o.installed);
  EXPECT_EQ(o.owner, "none");
  EXPECT_EQ(o.runtime_id, "20260301-a");

  // With the client script added, the overview is installed and owned by the companion. No
  // launcher command is found, since only the Python script exists and there is no sync-client.sh.
  write(home / ".corvane/client/sync_client.py", "pass\n");
  o = sync_status::read_overview_for(home.path(), at(kNow), std::string("client-a"));
  EXPECT_TRUE(o.installed);
  EXPECT_EQ(o.owner, "companion");
  EXPECT_FALSE(sync_status::launcher_command(home.path()));

  // The pointer's installer gone: the runtime is not installed any more.
  fs::remove(home / ".corvane/runtime/20260301-a/install.py");
  o = sync_status::read_overview_for(home.path(), at(kNow), std::string("client-a"));
  EXPECT_FALSE(o.installed);
  // Once the pointer's installer is missing, the runtime id is no longer reported.
  EXPECT_EQ(o.runtime_id, std::nullopt);
}

// read_object accepts a file of exactly kStateFileLimit bytes and rejects one byte more. It
// rejects missing files, folders and pipes.
TEST(ReadObject, SizeLimitAndFileKinds) {
  test_doubles::TempFolder home;
  const std::string body = R"({"a":1})";
  // The padding is JSON whitespace, so both files stay valid objects and only their size tells
  // them apart.
  write(home / "exact.json", body + std::string(sync_status::kStateFileLimit - body.size(), ' '));
  write(home / "over.json",
        body + std::string(sync_status::kStateFileLimit + 1 - body.size(), ' '));
  EXPECT_TRUE(sync_status::read_object(home / "exact.json"));
  EXPECT_FALSE(sync_status::read_object(home / "over.json"));
  EXPECT_FALSE(sync_status::read_object(home / "missing.json"));
  fs::create_directories(home / "folder.json");
  EXPECT_FALSE(sync_status::read_object(home / "folder.json"));
  // A pipe in place of a record must not hang the reader.
  ASSERT_EQ(::mkfifo((home / "pipe.json").c_str(), 0600), 0);
  EXPECT_FALSE(sync_status::read_object(home / "pipe.json"));
}

// The text table follows the enum order: value i must have code texts[i], and from_code must map
// each text back to its value.
TEST(CompanionFailureCodes, RoundTripAndExactMatch) {
  const char* texts[] = {"runtime_connection_unavailable",
                         "runtime_server_error",
                         "runtime_verification_failed",
                         "runtime_installation_failed",
                         "credential_unavailable",
                         "trust_changed",
                         "trust_unknown",
                         "install_failed",
                         "sync_start_failed",
                         "apps_need_update"};
  for (int value = 0; value < sync_status::kCompanionFailureCount; ++value) {
    CompanionFailure failure(static_cast<CompanionFailure::Value>(value));
    EXPECT_EQ(failure.code(), texts[value]);
    EXPECT_EQ(CompanionFailure::from_code(texts[value]), failure);
  }
  // Empty text, changed case, blanks on either side, and the stage name "companion" are all
  // rejected, so the match is exact.
  for (const char* other : {"", "TRUST_UNKNOWN", "trust_unknown ", " trust_unknown", "companion"}) {
    EXPECT_FALSE(CompanionFailure::from_code(other)) << other;
  }
}

// A default overview with only started_at set. All eleven keys appear in a fixed order, and unset
// optionals are written as null rather than left out. started_at keeps its offset as written.
TEST(OverviewJson, ElevenKeysInOrderWithNulls) {
  SyncOverview o;
  o.started_at = "2026-03-01T11:15:00+03:00";
  EXPECT_EQ(
      support::write_compact(sync_status::to_json(o)),
      R"({"installed":false,"scheduled":false,"state":"never","startedAt":"2026-03-01T11:15:00+03:00",)"
      R"("completedAt":null,"stage":null,"reason":null,"owner":"none","runtimeId":null,)"
      R"("lastSuccessAt":null,"nextRunAt":null})");
}

// The expected record is compact with its keys in alphabetical order. No ".partial" file is left
// behind once the write finishes.
TEST(Records, CompanionFailureIsOneCompactObject) {
  test_doubles::TempFolder home;
  sync_status::record_companion_failure(home.path(), CompanionFailure::TrustUnknown,
                                        "2026-03-01T08:15:00Z");
  EXPECT_EQ(read(sync_status::companion_failure_path(home.path())),
            R"({"at":"2026-03-01T08:15:00Z","code":"trust_unknown","version":1})");
  EXPECT_FALSE(fs::exists(home / ".corvane/client/companion-failure.json.partial"));
}

// The hard link keeps the old file's inode alive, so if the writer had rewritten the file in
// place, the witness would show the new bytes.
TEST(Records, LastSuccessIsReplacedNotRewrittenInPlace) {
  test_doubles::TempFolder home;
  const fs::path target = sync_status::last_success_path(home.path());
  sync_status::record_last_success(home.path(), "client-a", "2026-03-01T10:00:00Z");
  EXPECT_EQ(read(target),
            R"({"clientId":"client-a","completedAt":"2026-03-01T10:00:00Z","version":1})");

  // A second name for the old file keeps the old bytes: the new record came
  // in by rename, so no reader ever saw a half-written file.
  fs::create_hard_link(target, home / "witness");
  sync_status::record_last_success(home.path(), "client-a", "2026-03-01T11:00:00+01:00");
  EXPECT_EQ(read(home / "witness"),
            R"({"clientId":"client-a","completedAt":"2026-03-01T10:00:00Z","version":1})");
  EXPECT_EQ(read(target),
            R"({"clientId":"client-a","completedAt":"2026-03-01T11:00:00+01:00","version":1})");
  // After two writes, the companion folder holds only the record itself, with no temporary files
  // left.
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "last-success.json");
  }
  // With no last run present, last_success_at comes only from the record, offset text included.
  auto back = sync_status::read_overview_for(home.path(), at(kNow), std::string("client-a"));
  EXPECT_EQ(back.last_success_at, "2026-03-01T11:00:00+01:00");
}

// The second write is expected to fail quietly, without throwing, and to leave the first record
// byte for byte as it was.
TEST(Records, FailedWriteKeepsTheOldRecord) {
  test_doubles::TempFolder home;
  sync_status::record_companion_failure(home.path(), CompanionFailure::TrustChanged,
                                        "2026-03-01T08:00:00Z");
  const fs::path client = home / ".corvane/client";
  // The partial name taken by a folder: the write fails and nothing changes.
  fs::create_directories(client / "companion-failure.json.partial/x");
  sync_status::record_companion_failure(home.path(), CompanionFailure::InstallFailed,
                                        "2026-03-01T09:00:00Z");
  EXPECT_EQ(read(client / "companion-failure.json"),
            R"({"at":"2026-03-01T08:00:00Z","code":"trust_changed","version":1})");
}

}  // namespace
