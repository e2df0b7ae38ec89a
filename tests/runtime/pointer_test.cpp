// Pointer files: the exact text written, lenient reading, and the build-time
// rule that stops a downgrade.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "doubles/temp_folder.h"
#include "fixtures.h"
#include "runtime/envelope.h"
#include "runtime/pointer.h"
#include "support/rfc3339.h"

namespace {

using runtime::RuntimePointer;
using runtime_test::read_text;
using runtime_test::write_text;
namespace fs = std::filesystem;

RuntimePointer sample(const fs::path& root) {
  RuntimePointer p;
  p.runtime_id = "20260301-abc";
  p.root = root / "20260301-abc";
  p.executable = p.root / "bin/python3";
  p.installer = p.root / "client/install.py";
  p.capabilities = {"appProviders", "cursorApp"};
  p.created_at = "2026-03-01T00:00:00Z";
  return p;
}

void make_entry_points(const RuntimePointer& p) {
  write_text(p.executable, "#!/bin/sh\n");
  write_text(p.installer, "");
}

// Pins the written text byte for byte: two-space indent, one capability per line, members in a
// fixed order, and no newline after the closing brace.
TEST(PointerFile, ExactLayout) {
  RuntimePointer p = sample("/h/.corvane/runtime");
  EXPECT_EQ(*runtime::format_pointer(p),
            "{\n"
            "  \"runtimeId\": \"20260301-abc\",\n"
            "  \"root\": \"/h/.corvane/runtime/20260301-abc\",\n"
            "  \"executable\": \"/h/.corvane/runtime/20260301-abc/bin/python3\",\n"
            "  \"installer\": \"/h/.corvane/runtime/20260301-abc/client/install.py\",\n"
            "  \"capabilities\": [\n"
            "    \"appProviders\",\n"
            "    \"cursorApp\"\n"
            "  ],\n"
            "  \"createdAt\": \"2026-03-01T00:00:00Z\"\n"
            "}");
  // With no capabilities and no build time, the array is written inline as "[]". createdAt is left
  // out entirely rather than written as null, so the array becomes the last member and is followed
  // directly by a newline and the brace.
  p.capabilities.clear();
  p.created_at.reset();
  std::string text = *runtime::format_pointer(p);
  EXPECT_NE(text.find("\"capabilities\": []\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("createdAt"), std::string::npos);
  // A root holding the lone byte 0xff is not valid UTF-8, so format_pointer gives no text at all.
  p.root = fs::path("/h/\xff");
  EXPECT_FALSE(runtime::format_pointer(p).has_value());
}

// read_pointer accepts a pointer in several shapes as long as every entry point it names exists on
// disk. Each case rewrites the same current.json and states whether a pointer comes back and
// whether it carries a build time.
TEST(PointerFile, ReadsLenientlyAndChecksEntryPoints) {
  test_doubles::TempFolder home;
  const fs::path root = home.path();
  const RuntimePointer p = sample(root);
  make_entry_points(p);
  // These are real paths under the temporary home, created by make_entry_points, so the
  // entry-point check can pass.
  const std::string exe = p.executable.string(), inst = p.installer.string(),
                    base = p.root.string();
  // members holds every required member except createdAt. Each case appends to it, or cuts it at a
  // member name and substitutes the rest, to build its variant.
  const std::string members = "\"runtimeId\": \"20260301-abc\", \"root\": \"" + base +
                              "\", \"executable\": \"" + exe + "\", \"installer\": \"" + inst +
                              "\", \"capabilities\": [\"appProviders\", \"cursorApp\"]";
  struct Case {
    const char* name;
    std::string text;
    bool present;
    bool has_created;
  };
  // Rows to note: a positional array of six is read like the object, but five elements are
  // refused. createdAt null counts as absent. Unknown members are ignored. When a member appears
  // twice, only its last value counts. An executable that names an existing folder is refused.
  const Case cases[] = {
      {"complete", "{" + members + ", \"createdAt\": \"2026-03-01T00:00:00Z\"}", true, true},
      {"without createdAt", "{" + members + "}", true, false},
      {"createdAt null", "{" + members + ", \"createdAt\": null}", true, false},
      {"an extra member", "{" + members + ", \"note\": {\"from\": \"another tool\"}}", true, false},
      {"array of six",
       "[\"20260301-abc\", \"" + base + "\", \"" + exe + "\", \"" + inst +
           "\", [\"appProviders\", \"cursorApp\"], \"2026-03-01T00:00:00Z\"]",
       true, true},
      {"array of five",
       "[\"20260301-abc\", \"" + base + "\", \"" + exe + "\", \"" + inst + "\", []]", false, false},
      {"capabilities not texts",
       "{" + members.substr(0, members.find("\"capabilities\"")) + "\"capabilities\": [1]}", false,
       false},
      {"createdAt a number", "{" + members + ", \"createdAt\": 5}", false, false},
      {"missing installer",
       "{\"runtimeId\": \"x\", \"root\": \"/\", \"executable\": \"" + exe +
           "\", \"capabilities\": []}",
       false, false},
      // One JSON document: a member given twice keeps its last value.
      {"a member given twice, the last one good", "{\"runtimeId\": \"old\", " + members + "}", true,
       false},
      {"a member given twice, the last one bad", "{" + members + ", \"runtimeId\": 5}", false,
       false},
      {"trailing text", "{" + members + "} x", false, false},
      {"not JSON", "runtime", false, false},
      {"executable that is a folder",
       "{" + members.substr(0, members.find("\"executable\"")) + "\"executable\": \"" + base +
           "\", \"installer\": \"" + inst + "\", \"capabilities\": []}",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(root / "current.json", c.text);
    auto read = runtime::read_pointer(root, "current.json");
    // ASSERT here ends the whole test at the first case whose presence is wrong, with SCOPED_TRACE
    // naming that case.
    ASSERT_EQ(read.has_value(), c.present);
    if (c.present) {
      // Every accepted case must yield the sample's id, even the one that first gives runtimeId
      // "old", because its later value wins.
      EXPECT_EQ(read->runtime_id, "20260301-abc");
      EXPECT_EQ(read->executable, p.executable);
      EXPECT_EQ(read->capabilities, p.capabilities);
      EXPECT_EQ(read->created_at.has_value(), c.has_created);
    }
  }
  // A pointer file that was never written reads as absent, not as an error.
  EXPECT_FALSE(runtime::read_pointer(root, "previous.json").has_value());
}

// The round trip must match field for field. Removing only the installer, while the executable
// stays, is enough to make the same file read as absent.
TEST(PointerFile, ADeletedInstallerMakesThePointerAbsent) {
  test_doubles::TempFolder home;
  RuntimePointer p = sample(home.path());
  make_entry_points(p);
  ASSERT_TRUE(runtime::write_json_atomically(home / "current.json", p).ok());
  EXPECT_EQ(runtime::read_pointer(home.path(), "current.json"), p);
  fs::remove(p.installer);
  EXPECT_FALSE(runtime::read_pointer(home.path(), "current.json").has_value());
}

// Writing a pointer without a build time and copying what was read into previous.json keeps
// createdAt out of both files, so the copy never gains a time it did not have.
TEST(PointerFile, WriteKeepsAMissingBuildTimeMissing) {
  test_doubles::TempFolder home;
  RuntimePointer p = sample(home.path());
  p.created_at.reset();
  make_entry_points(p);
  ASSERT_TRUE(runtime::write_json_atomically(home / "current.json", p).ok());
  auto read = runtime::read_pointer(home.path(), "current.json");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->created_at.has_value());
  ASSERT_TRUE(runtime::write_json_atomically(home / "previous.json", *read).ok());
  EXPECT_EQ(read_text(home / "previous.json").find("createdAt"), std::string::npos);
  // A successful write leaves no "<name>.partial" file behind.
  EXPECT_FALSE(fs::exists(home / "previous.json.partial"));
  // The written file's permission bits are checked after masking with 0777, so type bits in
  // st_mode do not matter.
  struct stat st {};
  ASSERT_EQ(::stat((home / "current.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A folder with content sits on the temporary name "current.json.partial", so the write fails with
// kind Io and the old text "old" stays untouched.
TEST(PointerFile, AFailedWriteLeavesTheOldFile) {
  test_doubles::TempFolder home;
  write_text(home / "current.json", "old");
  // The temporary name is taken by a folder: the write cannot happen.
  fs::create_directories(home / "current.json.partial" / "x");
  auto written = runtime::write_json_atomically(home / "current.json", sample(home.path()));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, runtime::RuntimeErrorKind::Io);
  EXPECT_EQ(read_text(home / "current.json"), "old");
}

// Casts the instant to the system clock's duration for format_rfc3339. An empty optional becomes
// "none", so each case compares as one string.
std::string stamp(const std::optional<runtime::Instant>& t) {
  return t ? support::format_rfc3339(
                 std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t))
           : "none";
}

// built_at prefers a parseable createdAt, converted to UTC: 10:00+03:00 becomes 07:00Z. Otherwise
// it takes the id's prefix, which must be eight digits, a hyphen and a real calendar date.
// "20250229" fails because 2025 is not a leap year, and an id without that prefix gives "none".
TEST(BuildTime, FromTheTextOrTheIdsDatePrefix) {
  struct Case {
    const char* id;
    std::optional<std::string> created;
    const char* expected;
  };
  const Case cases[] = {
      {"20260301-abc", std::nullopt, "2026-03-01T00:00:00Z"},
      {"20260301-abc", "2026-03-05T10:00:00+03:00", "2026-03-05T07:00:00Z"},
      {"20260301-abc", "yesterday", "2026-03-01T00:00:00Z"},
      {"2026031-abc", std::nullopt, "none"},   // seven digits
      {"2026a301-abc", std::nullopt, "none"},  // a letter among the eight
      {"20260301abc", std::nullopt, "none"},   // no hyphen
      {"20261301-abc", std::nullopt, "none"},  // month 13
      {"20260332-abc", std::nullopt, "none"},  // day 32
      {"20250229-abc", std::nullopt, "none"},  // not a leap year
      {"release", "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z"},
      {"release", "not a time", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(stamp(runtime::built_at(c.id, c.created)), c.expected);
  }
}

// is_downgrade is true only when both build times are known and the offered one is strictly
// earlier. 10:00+03:00 is 07:00Z, before 08:00Z, so true. 11:00+03:00 is exactly 08:00Z, so false.
// "?" does not parse, so the id dates decide: 20260201 is before 20260301. An id without a date
// gives no time and so no downgrade.
TEST(BuildTime, DowngradeOnlyWhenBothAreKnownAndStrictlyEarlier) {
  auto manifest = [](std::string id, std::string created) {
    runtime::RuntimeManifest m;
    m.runtime_id = std::move(id);
    m.created_at = std::move(created);
    return m;
  };
  auto current = [](std::string id, std::optional<std::string> created) {
    RuntimePointer p;
    p.runtime_id = std::move(id);
    p.created_at = std::move(created);
    return p;
  };
  struct Case {
    const char* name;
    runtime::RuntimeManifest offered;
    RuntimePointer installed;
    bool downgrade;
  };
  const Case cases[] = {
      {"10:00 at +03:00 is before 08:00 UTC", manifest("a", "2026-03-01T10:00:00+03:00"),
       current("b", "2026-03-01T08:00:00Z"), true},
      {"equal instants", manifest("a", "2026-03-01T11:00:00+03:00"),
       current("b", "2026-03-01T08:00:00Z"), false},
      {"one nanosecond earlier", manifest("a", "2026-03-01T07:59:59.999999999Z"),
       current("b", "2026-03-01T08:00:00Z"), true},
      {"newer", manifest("a", "2026-04-01T00:00:00Z"), current("b", "2026-03-01T00:00:00Z"), false},
      {"older by the ids' dates", manifest("20260201-x", "?"), current("20260301-y", std::nullopt),
       true},
      {"offered time unknown", manifest("release-a", "?"), current("20260301-y", std::nullopt),
       false},
      {"installed time unknown", manifest("20200101-x", "?"), current("release-b", std::nullopt),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runtime::is_downgrade(c.offered, c.installed), c.downgrade);
  }
}

}  // namespace
