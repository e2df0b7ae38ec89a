// install_verified with real runtimes from the generator and a real
// interpreter: the switch of the pointer files, pruning, the archive checks,
// the self-test, and the reuse or fresh extraction of a final folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "doubles/recording_process_runner.h"
#include "doubles/temp_folder.h"
#include "fixtures.h"
#include "runtime/envelope.h"
#include "runtime/extract.h"
#include "runtime/install.h"
#include "runtime/probe.h"
#include "runtime/tar_reader.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using runtime::RuntimeError;
using runtime_test::GeneratedRuntime;
using runtime_test::read_text;
using runtime_test::write_text;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the old value only when the variable was set. The overwrite flag 1 makes setenv replace
  // a value that is already there.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the remembered value, or unsets the variable when there was none, so a variable that
  // was absent before the test is absent again afterwards.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // A borrowed pointer, not a copy: the name passed in must outlive the object. Each use below
  // passes a string literal.
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to an empty string.
  std::optional<std::string> old_;
};

// Each test gets fresh temporary home and archives folders. The runtime root under home does not
// exist until an install creates it, and ArchiveChecksComeFirstAndWriteNothing relies on that.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical form has no links in it. Paths built from root therefore match what the
    // installer writes, and PointerPathsKeepTheHomeFolderAsGiven adds a link only on purpose.
    home_root = fs::canonical(home.path());
    root = home_root / ".corvane" / "runtime";
    // By default the real process runner is used, so self-tests really start the generated
    // interpreter. Probe-free cases swap in a recording runner.
    options.processes = &processes;
  }

  // The first eight characters of the id are taken as a date: "20260301-new" gives
  // "2026-03-01T00:00:00Z", which the first test checks as created_at. So every id here must start
  // with eight digits.
  GeneratedRuntime make(const std::string& id, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(),
                 {"--id", id, "--created-at",
                  id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + "T00:00:00Z"});
    return runtime_test::generate_runtime(archives.path(), extra);
  }

  // to_manifest throws on a manifest that read_manifest rejects. Only install_verified's own
  // failures come back as an error result.
  support::Result<runtime::RuntimePointer, RuntimeError> install(const GeneratedRuntime& r) {
    return runtime::install_verified(root, runtime_test::to_manifest(r.manifest), r.bytes, options);
  }

  // Returns "none" when the pointer cannot be read, so a missing pointer and an unreadable one
  // look the same here.
  std::string current_id() {
    auto p = runtime::read_pointer(root, "current.json");
    return p ? p->runtime_id : "none";
  }
  std::string previous_id() {
    auto p = runtime::read_pointer(root, "previous.json");
    return p ? p->runtime_id : "none";
  }

  test_doubles::TempFolder home, archives;
  fs::path home_root, root;
  support::PosixProcessRunner processes;
  runtime::InstallOptions options;
};

TEST_F(InstallTest, FreshInstallSwitchesPointersAndPrunes) {
  auto old = make("20260101-old");
  ASSERT_TRUE(install(old).ok());
  EXPECT_EQ(current_id(), "20260101-old");
  EXPECT_EQ(previous_id(), "none");

  // Leftovers the prune must remove, and things it must leave.
  fs::create_directories(root / "20251201-older/bin");
  // A staging leftover, marked by the ".partial" suffix.
  fs::create_directories(root / "20251101-x.partial/lib");
  write_text(root / "notes.txt", "kept");
  test_doubles::TempFolder elsewhere;
  write_text(elsewhere / "precious", "kept");
  // A link inside root to an outside folder. The prune removes the link without following it, and
  // the precious file at 377 shows that.
  fs::create_directory_symlink(elsewhere.path(), root / "linked");

  auto next = make("20260301-new");
  auto installed = install(next);
  ASSERT_TRUE(installed.ok()) << runtime::describe(installed.error());
  EXPECT_EQ(installed->runtime_id, "20260301-new");
  EXPECT_EQ(installed->root, root / "20260301-new");
  EXPECT_EQ(installed->executable, root / "20260301-new" / "bin/python3");
  EXPECT_EQ(installed->installer, root / "20260301-new" / "client/install.py");
  EXPECT_EQ(installed->created_at, "2026-03-01T00:00:00Z");
  EXPECT_EQ(installed->capabilities.size(), 5u);
  EXPECT_EQ(runtime::read_pointer(root, "current.json"), *installed);
  EXPECT_EQ(previous_id(), "20260101-old");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only the current and previous runtime folders, the two pointer files and the unrelated
  // notes.txt survive. The older folder, the staging folder and the link are all gone.
  EXPECT_EQ(left, (std::vector<std::string>{"20260101-old", "20260301-new", "current.json",
                                            "notes.txt", "previous.json"}));
  EXPECT_EQ(read_text(elsewhere / "precious"), "kept");
  // rfind with start position 0 matches only at the beginning, so this checks that the file starts
  // with the shebang.
  EXPECT_EQ(read_text(root / "20260301-new/bin/python3").rfind("#!/bin/sh", 0), 0u);
  EXPECT_EQ(fs::read_symlink(root / "20260301-new/bin/python"), "python3");

  // A third install pushes the oldest out.
  auto third = make("20260401-third");
  ASSERT_TRUE(install(third).ok());
  EXPECT_EQ(previous_id(), "20260301-new");
  // After the third install, previous is "20260301-new" and current is "20260401-third". Nothing
  // names the oldest folder any more, so it is pruned.
  EXPECT_FALSE(fs::exists(root / "20260101-old"));
}

// The unpacked total of an archive, counted with the installer's own reader.
runtime::UnpackedSize unpacked_size(const std::string& archive) {
  // Reads through the same gzip and tar layers as the installer. Every entry counts towards
  // entries, but only regular files ('0') count towards bytes.
  runtime::GzipSource gzip(archive);
  runtime::TarReader tar(gzip);
  runtime::UnpackedSize size;
  for (;;) {
    auto next = tar.next();
    // !next is a read error and !*next is the end of the archive; either one stops the count.
    if (!next || !*next) break;
    ++size.entries;
    if ((*next)->type == '0') size.bytes += (*next)->size;
  }
  return size;
}

// The limits and the room on the runtime folder's file system are checked
// on the running total while the archive is extracted: past a limit the
// archive is refused, and where the entries would leave less than the
// reserve free the install fails; neither leaves a staging or final folder.
TEST_F(InstallTest, UnpackLimitsAndFreeSpaceRemoveTheStagingFolder) {
  GeneratedRuntime r = make("20260301-abc");
  const runtime::UnpackedSize size = unpacked_size(r.bytes);
  ASSERT_GT(size.entries, 3u);
  // The least free space the install accepts for this archive. The cases go one byte under it, and
  // well under the reserve.
  const std::uint64_t room = runtime::disk_room(size) + runtime::kFreeSpaceReserve;
  struct Case {
    const char* name;
    runtime::UnpackLimits limits;
    // nullopt stands for free space that cannot be found out. The install then goes ahead, as the
    // last case expects.
    std::optional<std::uint64_t> free;
    std::string expected;
  };
  // The limits are inclusive: one below the real count or size refuses, and exactly equal
  // installs.
  const Case cases[] = {
      {"one entry too many",
       {size.entries - 1, size.bytes, {}},
       room,
       "Extraction: too many entries"},
      {"one byte too many",
       {size.entries, size.bytes - 1, {}},
       room,
       "Extraction: unpacked size too large"},
      {"one byte of room too few", {}, room - 1, "Io: not enough free space"},
      {"less free than the reserve",
       {},
       runtime::kFreeSpaceReserve / 2,
       "Io: not enough free space"},
      {"exactly at every limit", {size.entries, size.bytes, {}}, room, "pointer 20260301-abc"},
      {"free space unknown", {}, std::nullopt, "pointer 20260301-abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no staging folder, final folder or pointer left by the one before.
    fs::remove_all(root);
    options.unpack_limits = c.limits;
    std::vector<fs::path> asked;
    // The lambda records every folder it is asked about, so 451 can check where and how often free
    // space was queried.
    options.free_space = [&](const fs::path& folder) {
      asked.push_back(folder);
      return c.free;
    };
    auto result = install(r);
    EXPECT_EQ(result.ok() ? "pointer " + result->runtime_id : runtime::describe(result.error()),
              c.expected);
    if (!result.ok()) {
      EXPECT_FALSE(fs::exists(root / "20260301-abc.partial"));
      EXPECT_FALSE(fs::exists(root / "20260301-abc"));
      EXPECT_EQ(current_id(), "none");
    }
    // In every case free space is asked exactly once, and for root rather than the staging folder,
    // even when a limit refuses the archive.
    EXPECT_EQ(asked, std::vector<fs::path>{root});
  }
}

// Installing the id that is already current does not rotate the pointers: previous.json stays byte
// for byte the same instead of becoming b.
TEST_F(InstallTest, ReinstallingTheCurrentIdKeepsPrevious) {
  auto a = make("20260101-a"), b = make("20260201-b");
  ASSERT_TRUE(install(a).ok());
  ASSERT_TRUE(install(b).ok());
  const std::string previous_text = read_text(root / "previous.json");
  ASSERT_TRUE(install(b).ok());
  EXPECT_EQ(read_text(root / "previous.json"), previous_text);
  EXPECT_EQ(current_id(), "20260201-b");
  EXPECT_EQ(previous_id(), "20260101-a");
}

// Size and digest are checked before anything touches the disk: root is never even created.
TEST_F(InstallTest, ArchiveChecksComeFirstAndWriteNothing) {
  auto r = make("20260101-a");
  auto manifest = runtime_test::to_manifest(r.manifest);
  struct Case {
    const char* name;
    std::string bytes;
    std::string digest;
  };
  std::string flipped = r.bytes;
  // Flips the low bit of the middle byte. The length stays right, so only the digest can catch it.
  flipped[flipped.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"one byte short", r.bytes.substr(1), manifest.archive_sha256},
      {"one byte long", r.bytes + "x", manifest.archive_sha256},
      {"same length, other bytes", flipped, manifest.archive_sha256},
      {"digest of something else", r.bytes, runtime::sha256_hex("other")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest;
    m.archive_sha256 = c.digest;
    auto result = runtime::install_verified(root, m, c.bytes, options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), RuntimeError::archive_mismatch());
    EXPECT_FALSE(fs::exists(root));
  }
}

// The signed digest is compared without regard to hex letter case.
TEST_F(InstallTest, AnUpperCaseSignedDigestMatches) {
  auto r = make("20260101-a");
  auto manifest = runtime_test::to_manifest(r.manifest);
  for (char& c : manifest.archive_sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto result = runtime::install_verified(root, manifest, r.bytes, options);
  ASSERT_TRUE(result.ok()) << runtime::describe(result.error());
}

// A failed self-test keeps the current pointer, writes no previous pointer and creates no final
// folder. The staging folder stays behind with its interpreter in it.
TEST_F(InstallTest, ASelfTestFailureLeavesPointersAndStaging) {
  auto good = make("20260101-good");
  ASSERT_TRUE(install(good).ok());
  const std::string current_text = read_text(root / "current.json");
  struct Case {
    const char* variant;
    const char* text;
  };
  // Each variant goes to the generator's --interpreter option. "exit status" is the text for empty
  // standard error (see the last test); otherwise the last line of standard error is reported.
  const Case cases[] = {
      {"old-version", "exit status"},
      {"no-crypto", "ModuleNotFoundError: No module named 'cryptography'"},
      {"exit:3:first line\\nlast line\\r\\n", "last line"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    // Gives 20260201-bad, 20260202-bad and 20260203-bad. Each case has its own id, so every
    // staging folder stays behind for the check at 525.
    std::string id = "2026020" + std::to_string(++n) + "-bad";
    auto bad = make(id, {"--interpreter", c.variant});
    auto result = install(bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), RuntimeError::probe(c.text));
    EXPECT_EQ(read_text(root / "current.json"), current_text);
    EXPECT_FALSE(fs::exists(root / "previous.json"));
    EXPECT_TRUE(fs::exists(root / (id + ".partial") / "bin/python3"));
    EXPECT_FALSE(fs::exists(root / id));
  }
  // The next successful install prunes the abandoned staging folders.
  ASSERT_TRUE(install(make("20260301-next")).ok());
  // One of the abandoned staging folders, removed by the prune of the successful install.
  EXPECT_FALSE(fs::exists(root / "20260201-bad.partial"));
}

TEST_F(InstallTest, TheSelfTestSeesNoPythonVariables) {
  test_doubles::TempFolder control;
  // The generated interpreter writes interpreter.log into the folder this variable names.
  // MYPYTHONPATH only contains PYTHON and does not start with it.
  ScopedEnv fake("CORVANE_FAKE_CLIENT_DIR", control.path().string());
  ScopedEnv path("PYTHONPATH", "/nowhere");
  ScopedEnv python_home("PYTHONHOME", "/nowhere");
  ScopedEnv bare("PYTHON", "x");
  ScopedEnv kept("MYPYTHONPATH", "kept");
  ASSERT_TRUE(install(make("20260101-a")).ok());
  std::string log = read_text(control / "interpreter.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // staging, then final
  EXPECT_EQ(log.find("PYTHON"), std::string::npos) << log;
}

// A final folder without its executable counts as broken and is replaced entirely, so the stray
// file does not survive.
TEST_F(InstallTest, AFinalFolderWithoutItsExecutableIsReplaced) {
  auto r = make("20260101-a");
  fs::create_directories(root / "20260101-a/lib");
  write_text(root / "20260101-a/lib/half-copied", "x");
  ASSERT_TRUE(install(r).ok());
  EXPECT_FALSE(fs::exists(root / "20260101-a/lib/half-copied"));
  EXPECT_TRUE(fs::exists(root / "20260101-a/bin/python3"));
}

// If the leftover were kept, its bin/python3, which exits 3, would fail the self-test. The install
// succeeds and stale is absent, so staging was emptied before extraction.
TEST_F(InstallTest, ALeftoverStagingFolderIsEmptiedFirst) {
  auto r = make("20260101-a");
  // An earlier attempt left staging behind, with a file the archive does not
  // hold and a file at a path the archive does.
  write_text(root / "20260101-a.partial/stale", "x");
  write_text(root / "20260101-a.partial/bin/python3", "#!/bin/sh\nexit 3\n");
  auto installed = install(r);
  ASSERT_TRUE(installed.ok()) << runtime::describe(installed.error());
  EXPECT_FALSE(fs::exists(root / "20260101-a/stale"));
  EXPECT_FALSE(fs::exists(root / "20260101-a.partial"));
}

TEST_F(InstallTest, PointerPathsKeepTheHomeFolderAsGiven) {
  // The home folder is reached through a link: the pointer names the paths
  // as joined, never as resolved.
  fs::create_directory_symlink(home_root, archives / "home-link");
  // The same runtime folder reached through the link. The pointer read through the resolved root
  // must still hold the linked paths.
  const fs::path linked_root = archives / "home-link" / ".corvane" / "runtime";
  auto r = make("20260101-a");
  auto installed = runtime::install_verified(linked_root, runtime_test::to_manifest(r.manifest),
                                             r.bytes, options);
  ASSERT_TRUE(installed.ok()) << runtime::describe(installed.error());
  EXPECT_EQ(installed->root, linked_root / "20260101-a");
  EXPECT_EQ(installed->executable, linked_root / "20260101-a/bin/python3");
  EXPECT_EQ(runtime::read_pointer(root, "current.json"), *installed);
}

// An existing final folder whose interpreter passes the self-test is used as it is. The marker
// survives and current.json is written again.
TEST_F(InstallTest, AWorkingFinalFolderIsReusedWithoutExtraction) {
  auto r = make("20260101-a");
  ASSERT_TRUE(install(r).ok());
  write_text(root / "20260101-a/marker", "kept");
  fs::remove(root / "current.json");
  auto again = install(r);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_text(root / "20260101-a/marker"), "kept");
  EXPECT_EQ(current_id(), "20260101-a");
}

// The final folder's interpreter now exits 3, so its self-test fails and the archive is extracted
// again over it.
TEST_F(InstallTest, ABrokenFinalFolderIsExtractedAfreshOnce) {
  auto r = make("20260101-a");
  ASSERT_TRUE(install(r).ok());
  write_text(root / "20260101-a/bin/python3", "#!/bin/sh\necho damaged >&2\nexit 3\n");
  fs::remove(root / "current.json");
  auto repaired = install(r);
  ASSERT_TRUE(repaired.ok()) << runtime::describe(repaired.error());
  EXPECT_EQ(read_text(root / "20260101-a/bin/python3").find("damaged"), std::string::npos);

  // When the archive's own interpreter fails too, the error comes back after
  // that one extraction.
  auto bad = make("20260201-b", {"--interpreter", "old-version"});
  // A hand-made final folder with both entry points whose interpreter exits 3. The archive's own
  // interpreter fails as well, so the error comes after one fresh extraction and current stays on
  // a.
  fs::create_directories(root / "20260201-b/bin");
  fs::create_directories(root / "20260201-b/client");
  write_text(root / "20260201-b/bin/python3", "#!/bin/sh\nexit 3\n");
  // fs::permissions replaces the whole mode by default, so the script ends up rwx for the owner
  // only.
  fs::permissions(root / "20260201-b/bin/python3", fs::perms::owner_all);
  write_text(root / "20260201-b/client/install.py", "");
  auto failed = install(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), RuntimeError::probe("exit status"));
  EXPECT_EQ(current_id(), "20260101-a");
}

// Each link passes its own check when it is made, but together they lead
// out: p -> q/.. was checked while q was missing, then q -> "." made q/..
// the folder above the runtime. The check of the finished tree refuses it
// before any interpreter runs.
// An archive refused for what it holds, not for its size, leaves its
// staging folder as far as it got (the next install or prune removes it),
// starts no self-test and changes no pointer: links that lead out only
// together, and a bad path after the entry points.
TEST_F(InstallTest, ARefusedArchiveLeavesStagingAndPointers) {
  ASSERT_TRUE(install(make("20260101-a")).ok());
  const std::string current_text = read_text(root / "current.json");
  // Each call returns a new writer holding only the two entry points, so each case appends its own
  // entries to a clean archive.
  auto entry_points = [] {
    runtime_test::TarWriter w;
    w.file("bin/python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n", "0000755")
        .file("client/install.py", "");
    return w;
  };
  struct Case {
    const char* name;
    std::string archive;
    RuntimeError expected;
  };
  const Case cases[] = {
      {"links that lead out together", entry_points().symlink("p", "q/..").symlink("q", ".").tgz(),
       RuntimeError::extraction("link p")},
      {"a bad path", entry_points().file("a/../b", "x").tgz(),
       RuntimeError::extraction("path a/../b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A hand-built manifest. Size and digest are taken from the hand-made archive, so the archive
    // checks pass and the refusal comes from its content.
    runtime::RuntimeManifest m;
    m.runtime_id = "20260301-refused";
    m.archive_size = c.archive.size();
    m.archive_sha256 = runtime::sha256_hex(c.archive);
    m.executable = "bin/python3";
    m.installer = "client/install.py";
    m.created_at = "2026-03-01T00:00:00Z";
    test_doubles::RecordingProcessRunner recorder;
    // The recorder replaces the real runner, and started() == 0 proves no self-test ran.
    options.processes = &recorder;
    auto result = runtime::install_verified(root, m, c.archive, options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(recorder.started(), 0u);
    // install.py in staging shows that extraction got past the entry points before it refused the
    // archive.
    EXPECT_TRUE(fs::exists(root / "20260301-refused.partial/client/install.py"));
    EXPECT_FALSE(fs::exists(root / "20260301-refused"));
    EXPECT_EQ(read_text(root / "current.json"), current_text);
    EXPECT_FALSE(fs::exists(root / "previous.json"));
  }
}

TEST(Probe, EntryPointsAreCheckedBeforeAnythingStarts) {
  test_doubles::TempFolder folder;
  write_text(folder / "bin/python3", "");
  // A folder at the installer's path counts as missing, the same as an absent executable at 676.
  fs::create_directories(folder / "client/install.py");  // a folder, not a file
  runtime::RuntimeManifest m;
  m.executable = "bin/python3";
  m.installer = "client/install.py";
  test_doubles::RecordingProcessRunner runner;
  EXPECT_EQ(runtime::probe(folder.path(), m, runner).error(),
            RuntimeError::probe("entry point missing"));
  m.installer = "bin/python3";
  m.executable = "bin/missing";
  EXPECT_EQ(runtime::probe(folder.path(), m, runner).error(),
            RuntimeError::probe("entry point missing"));
  EXPECT_EQ(runner.started(), 0u);

  m.executable = "bin/python3";
  // A start that fails with EACCES is reported as "permission denied" rather than as an exit.
  runner.script_start_failure(EACCES);
  EXPECT_EQ(runtime::probe(folder.path(), m, runner).error(),
            RuntimeError::probe("permission denied"));
  // Killed by signal 9 with empty standard error, the probe falls back to "exit status".
  runner.script_output({support::ProcessStatus::signal(9), "", ""});
  EXPECT_EQ(runtime::probe(folder.path(), m, runner).error(), RuntimeError::probe("exit status"));
  runner.script_exit(0);
  EXPECT_TRUE(runtime::probe(folder.path(), m, runner).ok());

  // Three starts were recorded: the failed one, the signalled one and the successful one. specs[2]
  // is the last of these.
  const auto specs = runner.specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[2].program, folder.path() / "bin/python3");
  // Python's -E ignores PYTHON* variables and -s skips the user site-packages, on top of dropping
  // those variables from the environment.
  EXPECT_EQ(specs[2].args,
            (std::vector<std::string>{"-E", "-s", "-c", std::string(runtime::kProbeScript)}));
  // Pins the script's length, so any edit to the probe script shows up here.
  EXPECT_EQ(runtime::kProbeScript.size(), 155u);
  EXPECT_EQ(specs[2].drop_env_prefixes, (std::vector<std::string>{"PYTHON"}));
  EXPECT_TRUE(specs[2].working_folder.empty());
  // Standard input is null, so the interpreter cannot wait on input.
  EXPECT_EQ(specs[2].stdin_mode, support::StreamMode::Null);
}

TEST(Probe, FailureTextIsTheLastLineOfStandardError) {
  struct Case {
    std::string err;
    std::string text;
  };
  // é as two UTF-8 bytes.
  const std::string e_acute = "\xc3\xa9";
  std::string many;
  for (int i = 0; i < 1000; ++i) many += e_acute;
  std::string three_hundred;
  for (int i = 0; i < 300; ++i) three_hundred += e_acute;
  const Case cases[] = {
      {"", "exit status"},
      {"only\n", "only"},
      {"first\nlast", "last"},
      {"first\nlast\r\n", "last"},
      {"first\r\nlast\r", "last\r"},  // no line feed follows, so the carriage return stays
      {"cr\r", "cr\r"},
      {"last\n\n", ""},
      {"\n", ""},
      {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
      {"x\n" + many + "\n", three_hundred},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(runtime::probe_failure_text(c.err), c.text);
  }
}

}  // namespace
