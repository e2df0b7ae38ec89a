#include "updater/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/pkexec_runner.h"
#include "support/process.h"
#include "updater/fixtures.h"

namespace updater_test {
namespace {

using updater::InstallOptions;
using updater::InstallStep;

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(place());
    make_bundle(bundle(), "0.7.1");
    fs::create_directories(scratch());
    options.executable_name = kExecutable;
    options.scratch_folder = scratch();
  }
  fs::path place() const { return root / "apps"; }
  fs::path bundle() const { return place() / "Orlend"; }
  fs::path scratch() const { return root / "scratch"; }

  // The installed bundle is the old one, whole, and nothing else was left.
  void expect_untouched() {
    EXPECT_EQ(started_version(bundle()), "0.7.1");
    EXPECT_EQ(listing(place()), std::vector<std::string>{"Orlend"});
    EXPECT_TRUE(listing(scratch()).empty());
  }

  test_doubles::TempFolder root;
  InstallOptions options;
};

TEST_F(Install, ReplacesTheBundleAndLeavesNothingBehind) {
  std::vector<InstallStep> steps;
  options.after_step = [&](InstallStep step) { steps.push_back(step); };
  auto installed =
      updater::install_bundle(bundle_archive("0.7.2", "Orlend-0.7.2"), bundle(), options);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  EXPECT_EQ(listing(place()), std::vector<std::string>{"Orlend"});
  EXPECT_EQ(steps, (std::vector<InstallStep>{InstallStep::Unpacked, InstallStep::Swapped,
                                             InstallStep::Removed}));
}

TEST_F(Install, RefusedArchivesChangeNothing) {
  auto with_executable = [](TarWriter tar, const std::string& top = "Orlend") {
    return tar.file(top + "/" + kExecutable, "#!/bin/sh\necho 9.9.9\n", "0000755");
  };
  struct Case {
    const char* name;
    std::string archive;
    const char* error;  // a part of the refusal's text
  };
  const Case cases[] = {
      {"absolute path", with_executable(TarWriter().dir("Orlend/")).file("/tmp/evil", "x").tgz(),
       "path /tmp/evil"},
      {"dot-dot path",
       with_executable(TarWriter().dir("Orlend/")).file("Orlend/../../evil", "x").tgz(),
       "path Orlend/../../evil"},
      {"link out of the archive",
       with_executable(TarWriter().dir("Orlend/")).symlink("Orlend/out", "../../../etc").tgz(),
       "link Orlend/out"},
      {"link out of the top-level folder",
       with_executable(TarWriter().dir("Orlend/")).symlink("Orlend/up", "..").tgz(), "link"},
      {"absolute link",
       with_executable(TarWriter().dir("Orlend/")).symlink("Orlend/abs", "/etc").tgz(),
       "link Orlend/abs"},
      {"file through a link",
       with_executable(TarWriter().dir("Orlend/"))
           .symlink("Orlend/l", "..")
           .file("Orlend/l/x", "x")
           .tgz(),
       ""},
      {"character device",
       with_executable(TarWriter().dir("Orlend/")).entry("Orlend/tty", '3').tgz(), "entry type"},
      {"fifo", with_executable(TarWriter().dir("Orlend/")).entry("Orlend/pipe", '6').tgz(),
       "entry type"},
      {"hard link",
       with_executable(TarWriter().dir("Orlend/")).entry("Orlend/hard", '1', "/etc/passwd").tgz(),
       "entry type"},
      {"two top-level folders",
       with_executable(TarWriter().dir("Orlend/").dir("Other/")).file("Other/x", "x").tgz(),
       "exactly one top-level folder"},
      {"a top-level file beside the folder",
       with_executable(TarWriter().dir("Orlend/")).file("README", "x").tgz(),
       "exactly one top-level folder"},
      {"a top-level file only", TarWriter().file(kExecutable, "#!/bin/sh\n", "0000755").tgz(),
       "not a folder"},
      {"empty archive", TarWriter().tgz(), "exactly one top-level folder"},
      {"no executable", TarWriter().dir("Orlend/").file("Orlend/readme", "x").tgz(),
       "no executable"},
      {"executable not executable",
       TarWriter().dir("Orlend/").file("Orlend/" + kExecutable, "x", "0000644").tgz(),
       "no executable"},
      {"not gzip", "PK\x03\x04 not a tar", "archive refused"},
      {"truncated", bundle_archive("0.7.2").substr(0, 60), "archive refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = updater::install_bundle(c.archive, bundle(), options);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    expect_untouched();
  }
  // A top-level link, even to a folder that is in the archive, is no bundle.
  std::string linked = TarWriter().symlink("Orlend", "Real").tgz();
  auto installed = updater::install_bundle(linked, bundle(), options);
  ASSERT_FALSE(installed);
  expect_untouched();
}

TEST_F(Install, LeftoversOfAnInterruptedInstallAreRemovedByTheNext) {
  fs::create_directories(place() / ".Orlend.update-abc123" / "Orlend");
  write_text(place() / ".Orlend.update-abc123" / "Orlend" / "old", "x");
  write_text(place() / "unrelated", "kept");
  ASSERT_TRUE(updater::install_bundle(bundle_archive("0.7.2"), bundle(), options));
  EXPECT_EQ(listing(place()), (std::vector<std::string>{"Orlend", "unrelated"}));
}

// The folder is not writable: the swap runs through pkexec, a fake one here.
class AdminInstall : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    fs::create_directories(bin());
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    options.may_write = [](const fs::path&) { return false; };
    options.admin = &runner;
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  fs::path bin() const { return root / "bin"; }
  void fake_pkexec(const std::string& body) {
    write_text(bin() / "pkexec", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin() / "pkexec", fs::perms(0755));
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
  }

  std::string saved_path;
  support::PosixProcessRunner processes;
  platform::PkexecRunner runner{processes};
};

TEST_F(AdminInstall, AGrantedSwapInstallsTheNewBundle) {
  fake_pkexec("[ -x \"$1\" ] || exit 127\nexec \"$@\"");
  auto installed = updater::install_bundle(bundle_archive("0.7.2"), bundle(), options);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  EXPECT_EQ(listing(place()), std::vector<std::string>{"Orlend"});
  EXPECT_TRUE(listing(scratch()).empty());
}

TEST_F(AdminInstall, ARefusedFailedOrMissingPromptKeepsTheOldBundle) {
  struct Case {
    const char* name;
    const char* pkexec;  // nullptr: none on PATH
  };
  const Case cases[] = {
      {"dismissed", "exit 126"}, {"not authorised", "exit 127"}, {"the swap fails", "exit 1"},
      {"killed", "kill -9 $$"},  {"no pkexec", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pkexec != nullptr) {
      fake_pkexec(c.pkexec);
    } else {
      fs::remove(bin() / "pkexec");
      ::setenv("PATH", bin().c_str(), 1);
    }
    auto installed = updater::install_bundle(bundle_archive("0.7.2"), bundle(), options);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), updater::kMoveFailed);
    expect_untouched();
  }
  options.admin = nullptr;
  auto installed = updater::install_bundle(bundle_archive("0.7.2"), bundle(), options);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), updater::kMoveFailed);
  expect_untouched();
}

// A process killed after each step leaves either the old or the new bundle,
// whole and startable; the next install then completes.
TEST_F(Install, KilledAtEachStepLeavesOneWholeBundle) {
  struct Case {
    InstallStep kill_after;
    const char* expected;
  };
  const Case cases[] = {
      {InstallStep::Unpacked, "0.7.1"},
      {InstallStep::Swapped, "0.7.2"},
      {InstallStep::Removed, "0.7.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(bundle());
    make_bundle(bundle(), "0.7.1");
    const std::string archive = bundle_archive("0.7.2");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      options.after_step = [&](InstallStep step) {
        if (step == c.kill_after) ::raise(SIGKILL);
      };
      (void)updater::install_bundle(archive, bundle(), options);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(started_version(bundle()), c.expected);

    ASSERT_TRUE(updater::install_bundle(bundle_archive("0.7.3"), bundle(), options));
    EXPECT_EQ(started_version(bundle()), "0.7.3");
    EXPECT_EQ(listing(place()), std::vector<std::string>{"Orlend"});
  }
}

}  // namespace
}  // namespace updater_test
