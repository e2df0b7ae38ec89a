// The scheduler host against recording stand-ins of its tools on PATH.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "doubles/fake_scheduler_tools.h"
#include "doubles/temp_folder.h"
#include "legacy/fixture_home.h"
#include "legacy/host.h"

namespace {

using namespace legacy_test;
using Call = test_doubles::FakeSchedulerTools::Call;
using legacy::LegacyError;

class Host : public ::testing::Test {
 protected:
  // home_ is declared before job_, so the temporary home already exists when the job's list path
  // is built from it. Reordering these fields would build the path from a folder not yet made.
  Host() : job_{kLabel, legacy::plist_path(home_.path(), kLabel)} {}

  // This is the target that bootout is given: the GUI domain of the home's owner, a slash, then
  // the label, e.g. gui/<uid>/<label>.
  std::string service_target() const { return legacy::host::gui_domain() + "/" + kLabel; }
  fs::path backup() const { return home_ / ".corvane/companion/legacy-backup"; }
  // Disable moves the list to this path: the backup folder plus the label and .plist.
  fs::path backup_copy() const { return backup() / (kLabel + ".plist"); }

  test_doubles::TempFolder home_;
  test_doubles::FakeSchedulerTools tools_;
  legacy::Launchd job_;
  legacy::host::SystemSchedulerHost host_;
};

// On the disable path bootout's exit status is not held against it. The list is still moved into
// the backup folder, disable reports success, and bootout is the only tool call.
TEST_F(Host, DisableMovesTheListAsideEvenWhenBootoutFails) {
  write(job_.plist, "<plist/>");
  tools_.set_status("launchctl", 3);  // the job is not loaded
  ASSERT_TRUE(host_.disable(job_, backup()).ok());
  EXPECT_FALSE(fs::exists(job_.plist));
  EXPECT_EQ(read(backup_copy()), "<plist/>");
  EXPECT_EQ(tools_.calls(), (std::vector<Call>{{"launchctl", "bootout", service_target()}}));
}

// With no list on disk, bootout still runs once, but nothing is moved and the backup folder is
// never created.
TEST_F(Host, DisableWithoutAListMovesNothing) {
  ASSERT_TRUE(host_.disable(job_, backup()).ok());
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(tools_.calls().size(), 1u);
}

// A plain file at the backup path makes folder creation fail. Disable then reports an Io error and
// the list stays in place, so the move never starts before the folder exists.
TEST_F(Host, DisableFailsWhenTheBackupFolderCannotBeMade) {
  write(job_.plist, "<plist/>");
  write(backup(), "a file in the way");
  auto disabled = host_.disable(job_, backup());
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().kind, LegacyError::Kind::Io);
  EXPECT_TRUE(fs::exists(job_.plist));
}

// Enable moves the backed-up list back before bootstrapping it. The restored list stays in place
// even when bootstrap fails.
TEST_F(Host, EnableBringsTheListBackAndReportsBootstrapFailure) {
  write(job_.plist, "<plist/>");
  ASSERT_TRUE(host_.disable(job_, backup()).ok());
  tools_.set_status("launchctl", 5);
  auto enabled = host_.enable(job_, backup());
  ASSERT_FALSE(enabled.ok());
  // The error text is the step name, then "exit ", then status_text, which itself begins "exit
  // status: ". So exit 5 reads "launchctl bootstrap: exit exit status: 5".
  EXPECT_EQ(enabled.error(), LegacyError::host("launchctl bootstrap: exit exit status: 5"));
  EXPECT_EQ(read(job_.plist), "<plist/>");
  EXPECT_FALSE(fs::exists(backup_copy()));
  EXPECT_EQ(tools_.calls().back(),
            (Call{"launchctl", "bootstrap", legacy::host::gui_domain(), job_.plist.string()}));
}

// With no backup copy, the list already in LaunchAgents is bootstrapped as it is, with no move.
TEST_F(Host, EnableWithoutBackupBootstrapsTheListInPlace) {
  write(job_.plist, "<plist/>");
  ASSERT_TRUE(host_.enable(job_, backup()).ok());
  EXPECT_EQ(tools_.calls(), (std::vector<Call>{{"launchctl", "bootstrap",
                                                legacy::host::gui_domain(), job_.plist.string()}}));
}

// Deleting a launchd job only removes files. A second delete with both files gone still succeeds,
// so the call can be repeated.
TEST_F(Host, DeleteOfALaunchdJobRemovesItsFilesAndRunsNothing) {
  write(job_.plist, "<plist/>");
  write(backup_copy(), "<plist/>");
  ASSERT_TRUE(host_.delete_job(job_, backup()).ok());
  EXPECT_FALSE(fs::exists(job_.plist));
  EXPECT_FALSE(fs::exists(backup_copy()));
  ASSERT_TRUE(host_.delete_job(job_, backup()).ok());  // both already gone
  EXPECT_TRUE(tools_.calls().empty());
}

// With no scheduler, every operation succeeds at once, without running a tool or creating even the
// .corvane folder.
TEST_F(Host, NotInstalledTouchesNothing) {
  const legacy::LegacyScheduler none = legacy::NotInstalled{};
  EXPECT_TRUE(host_.disable(none, backup()).ok());
  EXPECT_TRUE(host_.enable(none, backup()).ok());
  EXPECT_TRUE(host_.delete_job(none, backup()).ok());
  EXPECT_TRUE(tools_.calls().empty());
  EXPECT_FALSE(fs::exists(home_ / ".corvane"));
}

// Task Scheduler jobs map one to one onto schtasks calls by task name. The backup folder plays no
// part for them.
TEST_F(Host, TaskSchedulerCommandsAndTheirFailures) {
  const legacy::LegacyScheduler task = legacy::TaskScheduler{kTaskName};
  ASSERT_TRUE(host_.disable(task, backup()).ok());
  ASSERT_TRUE(host_.enable(task, backup()).ok());
  ASSERT_TRUE(host_.delete_job(task, backup()).ok());
  EXPECT_EQ(tools_.calls(), (std::vector<Call>{
                                {"schtasks.exe", "/Change", "/TN", kTaskName, "/DISABLE"},
                                {"schtasks.exe", "/Change", "/TN", kTaskName, "/ENABLE"},
                                {"schtasks.exe", "/Delete", "/TN", kTaskName, "/F"},
                            }));

  // A tool killed by a signal goes through the same prefix and status_text, giving "exit signal: 9
  // (SIGKILL)".
  tools_.set_signal("schtasks.exe", SIGKILL);
  EXPECT_EQ(host_.delete_job(task, backup()).error(),
            LegacyError::host("schtasks delete: exit signal: 9 (SIGKILL)"));

  // A tool missing from PATH fails at start and is reported as "entity not found" after the step
  // name.
  tools_.remove("schtasks.exe");  // as on a computer without the tool
  EXPECT_EQ(host_.disable(task, backup()).error(),
            LegacyError::host("schtasks disable: entity not found"));
  EXPECT_EQ(host_.enable(task, backup()).error(),
            LegacyError::host("schtasks enable: entity not found"));
}

// The host gets a 300 ms limit while each tool sleeps 30, so the call can only return well under
// 10 seconds if the tool is stopped. Each failure is a Host error reading "<step>: timed out".
TEST_F(Host, AHangingToolIsStoppedAtTheLimit) {
  legacy::host::SystemSchedulerHost quick(std::chrono::milliseconds(300));
  const legacy::TaskScheduler task{"Orlend Sync (x)"};
  struct Case {
    const char* tool;
    std::function<support::Result<void, LegacyError>()> call;
    const char* text;
  };
  const Case cases[] = {
      {"schtasks.exe", [&] { return quick.delete_job(task, backup()); },
       "schtasks delete: timed out"},
      {"schtasks.exe", [&] { return quick.disable(task, backup()); },
       "schtasks disable: timed out"},
      {"launchctl", [&] { return quick.enable(job_, backup()); }, "launchctl bootstrap: timed out"},
      {"powershell.exe",
       [&]() -> support::Result<void, LegacyError> {
         // read_protected_credential yields a secret, so this case maps it to the void result the
         // table holds.
         auto read = quick.read_protected_credential(home_ / "credential.dpapi");
         if (!read) return support::fail(read.error());
         return {};
       },
       "credential decrypt: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tools_.set_sleep(c.tool, 30);
    const auto start = std::chrono::steady_clock::now();
    auto result = c.call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, LegacyError::Kind::Host);
    EXPECT_EQ(result.error().text, c.text);
  }
}

// Tools are looked up only in absolute PATH folders; a relative folder and an empty entry are both
// skipped.
TEST_F(Host, ToolsAreFoundOnlyInAbsolutePathFolders) {
  // The tool exists only in a relative PATH folder, seen from the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(home_.path());
  fs::create_directories("relative");
  fs::copy_file(tools_.bin() / "schtasks.exe", "relative/schtasks.exe");
  // PATH's first entry is dropped and replaced by "relative" and an empty entry, both of which
  // resolve against the working folder. Getting entity-not-found shows that neither is searched.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", ("relative::" + path.substr(path.find(':') + 1)).c_str(), 1);
  auto disabled = host_.disable(legacy::TaskScheduler{kTaskName}, backup());
  ::setenv("PATH", path.c_str(), 1);
  // PATH and the working folder are restored before checking, so later tests see them unchanged
  // whatever the result.
  fs::current_path(cwd);
  EXPECT_EQ(disabled.error(), LegacyError::host("schtasks disable: entity not found"));
}

// gui_domain takes the uid of HOME's owner, and falls back to 0 when that folder is missing or
// HOME is unset. The temporary folder belongs to this process, hence geteuid.
TEST(GuiDomain, OwnerOfHomeOrZero) {
  const char* saved = std::getenv("HOME");
  const std::string old = saved != nullptr ? saved : "";
  test_doubles::TempFolder home;
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(legacy::host::gui_domain(), "gui/" + std::to_string(::geteuid()));
  ::setenv("HOME", (home / "missing").c_str(), 1);
  EXPECT_EQ(legacy::host::gui_domain(), "gui/0");
  ::unsetenv("HOME");
  EXPECT_EQ(legacy::host::gui_domain(), "gui/0");
  // HOME is put back only if it was set; an originally unset HOME stays unset.
  if (saved != nullptr) ::setenv("HOME", old.c_str(), 1);
}

// status_text names known signals and adds a core-dump note. Signal 40 is printed as a bare
// number.
TEST(StatusText, ExitAndSignalForms) {
  EXPECT_EQ(legacy::host::status_text(support::ProcessStatus::exit_code(5)), "exit status: 5");
  EXPECT_EQ(legacy::host::status_text(support::ProcessStatus::signal(SIGKILL)),
            "signal: 9 (SIGKILL)");
  EXPECT_EQ(legacy::host::status_text(support::ProcessStatus::signal(SIGABRT, true)),
            "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(legacy::host::status_text(support::ProcessStatus::signal(40)), "signal: 40");
}

// decrypt_script puts the path inside a single-quoted PowerShell literal and doubles each of the
// five single-quote characters, so none of them ends the literal. The left double quote is left
// alone.
TEST(DecryptScript, EveryKindOfSingleQuoteIsDoubled) {
  // U+0027, then U+2018 to U+201B; the double quote U+201C stays single.
  const std::string path = "/home/o'brien/\u2018a\u2019b\u201ac\u201bd\u201c/credential.dpapi";
  const std::string script = legacy::host::decrypt_script(path);
  EXPECT_NE(script.find("-LiteralPath '/home/o''brien/\u2018\u2018a\u2019\u2019b\u201a\u201ac"
                        "\u201b\u201bd\u201c/credential.dpapi' | "),
            std::string::npos)
      << script;
  // The script starts by setting ErrorActionPreference to Stop, so a failing cmdlet ends it rather
  // than letting it carry on.
  EXPECT_EQ(script.rfind("$ErrorActionPreference='Stop'; ", 0), 0u);
  // A byte that is not UTF-8 is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(
      legacy::host::decrypt_script("/a\xff/b").find("'/a\xef\xbf\xbd/b'") != std::string::npos,
      true);
}

// The token is taken from standard output with surrounding spaces and CRLF trimmed. The argument
// list is fixed exactly.
TEST_F(Host, ProtectedCredentialIsReadThroughPowerShell) {
  const fs::path credential = home_ / "credential.dpapi";
  tools_.set_output("powershell.exe", "  plain-token\r\n");
  auto text = host_.read_protected_credential(credential);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->view(), "plain-token");
  EXPECT_EQ(tools_.calls(),
            (std::vector<Call>{{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                legacy::host::decrypt_script(credential)}}));

  // Output that is not UTF-8 is refused as an output encoding error instead of being passed on.
  tools_.set_output("powershell.exe", "bad \xff");
  EXPECT_EQ(host_.read_protected_credential(credential).error(),
            LegacyError::host("credential decrypt: output encoding"));
  tools_.set_status("powershell.exe", 2);
  EXPECT_EQ(host_.read_protected_credential(credential).error(),
            LegacyError::host("credential decrypt: exit exit status: 2"));
  // A missing tool is reported under the "start" step, apart from the run's exit failures.
  tools_.remove("powershell.exe");
  EXPECT_EQ(host_.read_protected_credential(credential).error(),
            LegacyError::host("credential decrypt start: entity not found"));
}

}  // namespace
