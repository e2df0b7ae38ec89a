/*
 * Tests support/files. write_replacing writes the target as a fresh file swapped in whole, private
 * by default, and leaves no ".partial" behind. write_direct rewrites a file in place through its
 * existing inode. read_file enforces a byte cap and refuses folders, FIFOs and missing files.
 * user_home takes an absolute HOME and otherwise falls back to the password database.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// lstat gives a symlink's own mode. Masking with 07777 keeps setuid, setgid and sticky bits, so
// any extra bit shows up in comparisons.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class Files : public ::testing::Test {
 protected:
  // Fixes the umask at 022 for each test, so created folders come out 0755 and direct writes 0644
  // whatever the runner's umask; TearDown restores it.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  test_doubles::TempFolder dir_;
  mode_t old_umask_ = 0;
};

// Missing parent folders are made 0755 under the fixed umask, and the file itself 0600. The second
// call passes its own temporary path and mode 0644 in place of the defaults.
TEST_F(Files, WriteReplacingCreatesFoldersAndPrivateFile) {
  const fs::path target = dir_ / "a/b/record.json";
  ASSERT_TRUE(support::write_replacing(target, "{\"v\":1}"));
  EXPECT_EQ(slurp(target), "{\"v\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a/b"), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "a/b/record.json.partial"));

  ASSERT_TRUE(support::write_replacing(dir_ / "shared.txt", "x", dir_ / ".shared.tmp", 0644));
  EXPECT_EQ(mode_of(dir_ / "shared.txt"), 0644u);
}

TEST_F(Files, WriteReplacingSwapsInANewFile) {
  const fs::path target = dir_ / "record";
  put(target, "old contents");
  // A second name for the old file keeps its contents: the write must not go
  // through the old inode.
  ASSERT_EQ(::link(target.c_str(), (dir_ / "old-link").c_str()), 0);
  ASSERT_TRUE(support::write_replacing(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  // The hard link still holding the old text shows the target now names a different inode.
  EXPECT_EQ(slurp(dir_ / "old-link"), "old contents");
}

TEST_F(Files, WriteReplacingReplacesALinkNotItsTarget) {
  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere, "untouched");
  fs::create_symlink(elsewhere, dir_ / "record");
  // The symlink itself is replaced by a regular file, and the file it pointed at stays as it was.
  ASSERT_TRUE(support::write_replacing(dir_ / "record", "new"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "record"));
  EXPECT_EQ(slurp(dir_ / "record"), "new");
  EXPECT_EQ(slurp(elsewhere), "untouched");
}

TEST_F(Files, WriteReplacingNeverReusesALeftoverTemporary) {
  const fs::path target = dir_ / "secret";
  const fs::path temporary = dir_ / "secret.partial";
  // A world-readable leftover must not lend its mode to the new file.
  put(temporary, "stale stale stale");
  ::chmod(temporary.c_str(), 0666);
  ASSERT_TRUE(support::write_replacing(target, "s"));
  // The result is 0600, not the leftover's 0666.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(slurp(target), "s");

  // A leftover link must not be written through.
  const fs::path victim = dir_ / "victim";
  put(victim, "keep");
  fs::create_symlink(victim, temporary);
  ASSERT_TRUE(support::write_replacing(target, "t"));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "t");
}

// Each failure returns an error, keeps what was in the way, and leaves no ".partial".
// symlink_status makes even a dangling link by that name count.
TEST_F(Files, WriteReplacingFailureLeavesTargetAndNoTemporary) {
  struct Case {
    const char* name;
    fs::path target;
  };
  fs::create_directories(dir_ / "folder/inside");
  put(dir_ / "plain", "in the way");
  const Case cases[] = {
      {"target is a non-empty folder", dir_ / "folder"},
      {"a parent is a file", dir_ / "plain/child"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = support::write_replacing(c.target, "data");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error());
    fs::path temporary = c.target;
    temporary += ".partial";
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "folder/inside"));
  EXPECT_EQ(slurp(dir_ / "plain"), "in the way");
}

TEST_F(Files, ConcurrentWritersOfOneRecordEachSwapInAWholeFile) {
  // Two callers may write the same record at once (two runtime installs, two
  // status updates). Each must report the truth, and a reader must only ever
  // see one writer's whole text, never a half-written one.
  const fs::path target = dir_ / "current.json";
  const std::vector<std::string> texts = {
      std::string(256 * 1024, 'a'), std::string(256 * 1024, 'b'), std::string(256 * 1024, 'c')};
  ASSERT_TRUE(support::write_replacing(target, texts[0]));
  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0};
  std::atomic<int> torn_reads{0};
  std::thread reader([&] {
    while (!stop) {
      // The 1 MiB cap is above the 256 KiB texts, so a failed read or any text that is not exactly
      // one of the three counts as torn.
      const auto seen = support::read_file(target, 1 << 20);
      if (!seen || std::find(texts.begin(), texts.end(), *seen) == texts.end()) ++torn_reads;
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < texts.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        if (!support::write_replacing(target, texts[w])) ++failed_writes;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  // No temporary remains even after 120 overlapping writes.
  EXPECT_FALSE(fs::exists(dir_ / "current.json.partial"));
}

// write_direct creates missing folders and a 0644 file. It writes in place, so a second hard link
// sees the new text, and it fails when the target is a folder.
TEST_F(Files, WriteDirectTruncatesInPlace) {
  const fs::path target = dir_ / "x/log.txt";
  ASSERT_TRUE(support::write_direct(target, "first, longer text"));
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_EQ(::link(target.c_str(), (dir_ / "second-name").c_str()), 0);
  ASSERT_TRUE(support::write_direct(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(dir_ / "second-name"), "second");  // same file, written in place
  EXPECT_FALSE(support::write_direct(dir_ / "x", "a folder"));
}

// Opening a FIFO that has no reader for writing could block indefinitely; write_direct must fail
// at once instead. The five-second wait bounds the test.
TEST_F(Files, WriteDirectToAFifoWithoutReaderFailsAtOnce) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto written = std::async(std::launch::async, [&] { return support::write_direct(fifo, "x"); });
  const bool returned = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // A reader lets the blocked open and write go on, so the test ends either way.
    std::ifstream unblock(fifo);
    written.wait();
  }
  ASSERT_TRUE(returned);
  EXPECT_FALSE(written.get());
}

// With a limit of 16, a 16-byte file is read but a 17-byte file is refused rather than cut. An
// empty file gives an empty string, not nullopt, and a symlink is followed.
TEST_F(Files, ReadFileLimitsAndKinds) {
  put(dir_ / "exact", std::string(16, 'e'));
  put(dir_ / "over", std::string(17, 'o'));
  put(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "exact", dir_ / "link");

  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"exact", std::string(16, 'e')},
      {"over", std::nullopt},
      {"empty", std::string()},
      {"missing", std::nullopt},
      {"folder", std::nullopt},
      {"fifo", std::nullopt},  // must answer without waiting for a writer
      {"link", std::string(16, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::read_file(dir_ / c.name, 16), c.expected);
  }
  // Files whose reported size is 0 are still read to the end.
  const auto status = support::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// An absolute HOME is used as it is. A relative or unset HOME falls back to the password database,
// and both cases give the same absolute path. HOME is restored at the end only if it was set
// before.
TEST(UserHome, HomeVariableThenPasswordDatabase) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> original =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(support::user_home(), fs::path("/some/where"));

  ::setenv("HOME", "relative/path", 1);
  const auto from_database = support::user_home();
  ASSERT_TRUE(from_database);
  EXPECT_TRUE(from_database->is_absolute());

  ::unsetenv("HOME");
  EXPECT_EQ(support::user_home(), from_database);

  if (original) ::setenv("HOME", original->c_str(), 1);
}

}  // namespace
