// Hostile and broken legacy files: every step of the migration answers its
// error or nothing, never writes outside ".corvane" and
// "Library/LaunchAgents", and never starts a program that a record names.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "doubles/fake_scheduler_tools.h"
#include "doubles/memory_credential_store.h"
#include "doubles/temp_folder.h"
#include "legacy/completion.h"
#include "legacy/fixture_home.h"
#include "legacy/retirement.h"
#include "legacy/run_lock.h"
#include "legacy/takeover.h"

namespace {

using namespace legacy_test;

// Receipts and records are laid with this origin, so detection sees them as an installation for
// the service under test.
const std::string kOrigin = "https://api.test/agent-api";

// Every entry below `root` (links not followed) with its content, skipping
// the folders the migration may write.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is keyed by path relative to the root, so two snapshots compare equal regardless of
  // the order in which entries are visited.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = fs::relative(it->path(), root);
    // This is the first component of the relative path. It matches the app folder at the root of
    // home, while LaunchAgents is matched by a string prefix.
    const std::string top = relative.begin()->string();
    if (top == ".corvane" || relative.string().starts_with("Library/LaunchAgents")) {
      // The skipped folders are neither recorded nor entered, so anything the migration writes
      // inside them does not count as a change.
      it.disable_recursion_pending();
      continue;
    }
    // Links are checked first because is_regular_file follows a link. Recording the target text
    // means retargeting or removing a link shows up as a change.
    if (it->is_symlink()) {
      out[relative.string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[relative.string()] = read(it->path());
    } else {
      // Folders, pipes and other special files compare by presence only.
      out[relative.string()] = "/";
    }
  }
  return out;
}

// Each case lays a hostile home, given the temporary home and a second folder outside it that the
// migration must not touch.
struct Hostile {
  const char* name;
  // The second path is a folder outside home that the migration must leave unchanged.
  std::function<void(const fs::path& home, const fs::path& outside)> lay;
  // A file outside that may appear: the run lock, which the sync client and
  // the companion share wherever the client folder leads.
  const char* may_appear_outside = nullptr;
};

// A script that leaves a mark when anything runs it.
void trap(const fs::path& path, const fs::path& mark) {
  // The script is made executable, so if anything runs it the mark file appears. The test checks
  // for the mark at the end.
  write(path, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  ::chmod(path.c_str(), 0755);
}

// Each entry arranges a home whose records, receipts or links point outside it, name programs or
// shell text, or hold unreadable data.
std::vector<Hostile> fixtures() {
  return {
      {"task_name_with_shell_text",
       [](const fs::path& home, const fs::path& outside) {
         json r = wscript_receipt(kOrigin);
         // The task name carries shell command substitution that would create the mark if it were
         // ever passed through a shell.
         r["taskName"] = "Orlend Sync ($(touch " + (outside / "mark").string() + "))";
         write(client(home) / "scheduled-task.json", r.dump());
       }},
      {"task_name_naming_a_program",
       [](const fs::path& home, const fs::path& outside) {
         // The receipt names an executable trap as the task, so starting the named program would
         // leave the mark.
         trap(outside / "evil", outside / "mark");
         json r = wscript_receipt(kOrigin);
         r["taskName"] = (outside / "evil").string();
         lay_wscript(home, r);
       }},
      {"label_climbing_out",
       [](const fs::path& home, const fs::path&) {
         json r = launchd_receipt(kOrigin);
         // A proper launchd job is laid first. Its receipt is then replaced by one whose label
         // climbs out of the folder with "..".
         r["taskName"] = kLabel + "/../../../../victim";
         lay_launchd(home, launchd_receipt(kOrigin));
         write(client(home) / "scheduled-task.json", r.dump());
       }},
      {"record_naming_a_list_outside",
       [](const fs::path& home, const fs::path& outside) {
         lay_launchd(home, launchd_receipt(kOrigin));
         write(outside / "victim.plist", "keep");
         // The record sits in the disabled phase with a successful run by the same client dated
         // after startedAt. This meets the completion conditions, so completion would act on the
         // plist outside unless it refuses.
         write(
             home / ".corvane/companion/migration.json",
             json{{"version", 1},
                  {"phase", "disabled"},
                  {"legacyClientId", "legacy-1"},
                  {"scheduler",
                   {{"kind", "launchd"}, {"label", kLabel}, {"plist", (outside / "victim.plist")}}},
                  {"startedAt", "2000-01-01T00:00:00Z"}}
                 .dump());
         write(
             client(home) / "last-run.json",
             R"({"clientId":"legacy-1","status":"succeeded","completedAt":"2099-01-01T00:00:00Z"})");
       }},
      {"client_folder_a_link_outside",
       [](const fs::path& home, const fs::path& outside) {
         lay_terminal(outside / "client-target-home", terminal_record(kOrigin));
         fs::create_directories(home / ".corvane");
         // The client folder is a link to a real terminal installation outside, so writes through
         // it would land outside.
         fs::create_directory_symlink(client(outside / "client-target-home"), client(home));
         write(client(home) / "sync-client.ps1", "x");
         write(client(home) / "scheduled-task.json", wscript_receipt(kOrigin).dump());
       },
       "client-target-home/.corvane/client/sync.lock"},
      {"onboarding_a_link_outside",
       [](const fs::path& home, const fs::path& outside) {
         lay_launchd(home, launchd_receipt(kOrigin));
         write(outside / "onb/python/keep.py", "keep");
         write(outside / "onb/session.json", "keep");
         // The onboarding folder links outside while a disabled record and a later good run invite
         // completion to remove it.
         fs::create_directory_symlink(outside / "onb", home / ".corvane/onboarding");
         write(home / ".corvane/companion/migration.json",
               json{{"version", 1},
                    {"phase", "disabled"},
                    {"legacyClientId", "legacy-1"},
                    {"scheduler", {{"kind", "not_installed"}}},
                    {"startedAt", "2000-01-01T00:00:00Z"}}
                   .dump());
         write(
             client(home) / "last-run.json",
             R"({"clientId":"legacy-1","status":"succeeded","completedAt":"2099-01-01T00:00:00Z"})");
       }},
      {"notice_and_partial_links_outside",
       [](const fs::path& home, const fs::path& outside) {
         lay_terminal(home, terminal_record(kOrigin));
         write(outside / "notice", "keep");
         fs::create_directories(home / ".corvane/companion");
         // The ended notice, the revoked notice and the partial record all link to one file
         // outside, so writing any of them would change it.
         fs::create_symlink(outside / "notice", legacy::ended_notice_path(home));
         fs::create_symlink(outside / "notice", client(home) / "terminal-revoked.json");
         fs::create_symlink(outside / "notice", home / ".corvane/companion/migration.json.partial");
       }},
      {"credential_a_fifo",
       [](const fs::path& home, const fs::path&) {
         lay_launchd(home, launchd_receipt(kOrigin));
         // The credential is swapped for a named pipe of the same name.
         fs::remove(client(home) / "credential");
         ::mkfifo((client(home) / "credential").c_str(), 0600);
       }},
      {"release_trust_a_fifo",
       [](const fs::path& home, const fs::path&) {
         lay_terminal(home, terminal_record(kOrigin));
         fs::remove(client(home) / "release-trust.json");
         ::mkfifo((client(home) / "release-trust.json").c_str(), 0600);
       }},
      {"garbage_and_deep_nesting",
       [](const fs::path& home, const fs::path&) {
         write(client(home) / "scheduled-task.json", std::string(10000, '[') + "1");
         // The length 4 is given because the literal holds a NUL byte, which would otherwise end
         // the string early.
         write(client(home) / "terminal.json", std::string("\x00\xff\xfe{", 4));
         write(client(home) / "terminal.json.partial", std::string(70000, ' ') + "{}");
         write(client(home) / "credential.dpapi", "");
         write(client(home) / "release-trust.json", "");
         // A record whose only member repeats.
         write(home / ".corvane/companion/migration.json", "{\"version\":1,\"version\":1}");
       }},
  };
}

// The case's name in test listings and failures, not its bytes.
void PrintTo(const Hostile& c, std::ostream* out) { *out << c.name; }

class BadInput : public ::testing::TestWithParam<Hostile> {};

TEST_P(BadInput, AnswersWithoutHarm) {
  test_doubles::FakeSchedulerTools tools;
  // Any PowerShell call answers with the token, so a Windows token read can succeed and the
  // takeover steps past it can run.
  tools.set_output("powershell.exe", kToken);
  test_doubles::TempFolder home;
  test_doubles::TempFolder outside;
  // An ordinary user file in home that must survive every step.
  write(home / "Documents/notes.txt", "mine");
  GetParam().lay(home.path(), outside.path());
  // Snapshots are taken after laying the case, so only changes made by the migration steps count.
  const auto home_before = snapshot(home.path());
  const auto outside_before = snapshot(outside.path());

  legacy::host::SystemSchedulerHost host;
  // The store already holds a record for a different client.
  test_doubles::MemoryCredentialStore store(R"({"client":{"id":"client-x"},"releaseTrust":{}})");
  (void)legacy::remove_orphan_job(home.path(), host);
  (void)legacy::takeover_pending(home.path());
  (void)legacy::read_state(home.path());
  if (auto found = legacy::detect(home.path())) {
    if (auto token = legacy::read_token(*found, host)) {
      (void)legacy::begin_takeover(home.path(), *found, *token, store, host,
                                   "2026-12-12T10:00:00Z");
    }
    (void)legacy::retire_terminal_connection(home.path(), *found, host, "2026-12-12T10:00:00Z");
  }
  (void)legacy::complete_takeover(home.path(), host);
  (void)legacy::ended_terminal_connection(home.path());

  EXPECT_EQ(snapshot(home.path()), home_before);
  auto outside_after = snapshot(outside.path());
  // The run lock is the one file allowed to appear outside, and only for cases that declare it.
  if (GetParam().may_appear_outside != nullptr) outside_after.erase(GetParam().may_appear_outside);
  EXPECT_EQ(outside_after, outside_before);
  EXPECT_FALSE(fs::exists(outside / "mark"));
  // Only the three scheduler tools may be called, so no program named by a record was started.
  for (const auto& call : tools.calls()) {
    EXPECT_TRUE(call[0] == "launchctl" || call[0] == "schtasks.exe" || call[0] == "powershell.exe")
        << call[0];
  }
}

// Test names come from the case names, so the names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Fixtures, BadInput, ::testing::ValuesIn(fixtures()),
                         [](const auto& r) { return std::string(r.param.name); });

}  // namespace
