/*
 * Tests how ensure_release_trust pins the build's release key into
 * ".corvane/client/release-trust.json": what is written, how white space around the offered key is
 * treated, which error each bad offer or existing file gives, and that an equal file in another
 * layout is accepted. The Guard fixture then runs guard_managed_client against a shell-script
 * interpreter and reads back the launcher event log, whose lines its events() helper checks
 * exactly. trust_with builds the offered trust documents shared by most tests.
 */
#include "companion_sync/release_trust.h"

#include <regex>

#include <gtest/gtest.h>

#include "build_constants.h"
#include "companion_sync/fake_interpreter.h"
#include "doubles/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using companion_sync::ReleaseTrustError;
using sync_test::read_file;
using sync_test::write_file;

// std::string copies of the build's key id and key, so they can be concatenated into JSON texts.
const std::string kKeyId(build_constants::kReleaseKeyId);
const std::string kPublicKey(build_constants::kReleasePublicKey);

// Offers two keys: "other-key" with the real key, and the build's id with `public_key`.
// extra_member is spliced in after "publicKey" and must begin with a comma, e.g. R"(,"note":"x")".
support::Json trust_with(const std::string& public_key, const std::string& extra_member = "") {
  return *support::parse_strict(R"({"keys":{"other-key":{"publicKey":")" + kPublicKey + R"("},")" +
                                kKeyId + R"(":{"publicKey":")" + public_key + R"(")" +
                                extra_member + "}}}");
}

// The written file keeps only the build's key id, drops "other-key", copies the entry whole with
// its members sorted and its white space kept, and adds "version":1.
TEST(ReleaseTrust, PinsOnlyTheBuiltInKeyCopiedWhole) {
  test_doubles::TempFolder home;
  auto pinned = companion_sync::ensure_release_trust(
      home.path(), trust_with("  " + kPublicKey + " ", R"(,"note":"x")"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, home / ".corvane/client/release-trust.json");
  EXPECT_EQ(read_file(*pinned), R"({"keys":{")" + kKeyId + R"(":{"note":"x","publicKey":"  )" +
                                    kPublicKey + R"( "}},"version":1})");
  // No ".partial" file is left behind after the write.
  EXPECT_FALSE(fs::exists(home / ".corvane/client/release-trust.json.partial"));
  // The next run finds the same document and accepts it.
  EXPECT_TRUE(companion_sync::ensure_release_trust(
      home.path(), trust_with("  " + kPublicKey + " ", R"(,"note":"x")")));
}

// The offered key is compared without the white space around it, Unicode
// white space included; anything else around it is another key.
TEST(ReleaseTrust, WhiteSpaceAroundTheOfferedKey) {
  struct Case {
    const char* what;
    std::string offered;
    bool pinned;
  };
  const Case cases[] = {
      {"tabs and line ends", "\t\n" + kPublicKey + "\r\n", true},
      {"no-break and em spaces", "\u00a0" + kPublicKey + "\u2003", true},
      {"ideographic space after", kPublicKey + "\u3000", true},
      {"zero-width space is not white space", "\u200b" + kPublicKey, false},
      {"white space inside the key", kPublicKey.substr(0, 10) + " " + kPublicKey.substr(10), false},
  };
  // A fresh home per case, so no pinned file carries over between cases.
  for (const auto& c : cases) {
    test_doubles::TempFolder home;
    // Offers only the build's key id, with no "other-key".
    support::Json trust = support::Json::object();
    trust["keys"][kKeyId]["publicKey"] = c.offered;
    auto result = companion_sync::ensure_release_trust(home.path(), trust);
    if (!c.pinned) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), ReleaseTrustError::Unknown) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what;
    // The entry is copied whole, its white space included.
    auto written = support::parse_strict(read_file(*result));
    ASSERT_TRUE(written) << c.what;
    EXPECT_EQ((*written)["keys"][kKeyId]["publicKey"], c.offered) << c.what;
  }
}

// Each bad offer gives Unknown. An existing file that differs from what would be pinned gives
// Changed, even when it is not JSON.
TEST(ReleaseTrust, Failures) {
  struct Case {
    const char* what;
    support::Json trust;
    std::optional<std::string> existing;  // "release-trust.json" before the call
    ReleaseTrustError expected;
  };
  const Case cases[] = {
      {"no keys at all", support::Json::object(), std::nullopt, ReleaseTrustError::Unknown},
      {"null trust", nullptr, std::nullopt, ReleaseTrustError::Unknown},
      {"keys not an object", *support::parse_strict(R"({"keys":[]})"), std::nullopt,
       ReleaseTrustError::Unknown},
      {"another public key under our id", trust_with("AAAA" + kPublicKey.substr(4)), std::nullopt,
       ReleaseTrustError::Unknown},
      {"public key not a text",
       *support::parse_strict(R"({"keys":{")" + kKeyId + R"(":{"publicKey":1}}})"), std::nullopt,
       ReleaseTrustError::Unknown},
      {"existing file not JSON", trust_with(kPublicKey), "garbage", ReleaseTrustError::Changed},
      {"existing file pinning another entry", trust_with(kPublicKey),
       R"({"keys":{")" + kKeyId + R"(":{"publicKey":")" + kPublicKey + R"(","x":1}},"version":1})",
       ReleaseTrustError::Changed},
      {"existing file with version 2", trust_with(kPublicKey),
       R"({"keys":{")" + kKeyId + R"(":{"publicKey":")" + kPublicKey + R"("}},"version":2})",
       ReleaseTrustError::Changed},
  };
  for (const auto& c : cases) {
    test_doubles::TempFolder home;
    const fs::path file = home / ".corvane/client/release-trust.json";
    if (c.existing) write_file(file, *c.existing);
    // Asked twice, to show that a failure leaves nothing that changes the second answer.
    for (int run = 0; run < 2; ++run) {
      auto result = companion_sync::ensure_release_trust(home.path(), c.trust);
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.expected) << c.what;
    }
    if (c.existing) {
      EXPECT_EQ(read_file(file), *c.existing) << c.what;  // never repaired
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.what;
    }
  }
}

// Pretty-printed, with "version" first, yet equal as a JSON value, so it is accepted.
TEST(ReleaseTrust, AcceptsTheSameDocumentInAnyLayout) {
  test_doubles::TempFolder home;
  write_file(home / ".corvane/client/release-trust.json",
             "{\n  \"version\": 1,\n  \"keys\": {\n    \"" + kKeyId + "\": { \"publicKey\": \"" +
                 kPublicKey + "\" }\n  }\n}\n");
  EXPECT_TRUE(companion_sync::ensure_release_trust(home.path(), trust_with(kPublicKey)));
}

// The pinned file is compared as a JSON value, read the way the sync client
// reads it: a member given twice keeps its last value.
TEST(ReleaseTrust, AMemberGivenTwiceKeepsItsLastValue) {
  const std::string keys = R"("keys":{")" + kKeyId + R"(":{"publicKey":")" + kPublicKey + R"("}})";
  // The first text's last "version" is 1, so it is accepted. The second's is 2, so it gives
  // Changed.
  const std::pair<std::string, bool> cases[] = {
      {"{\"version\":2," + keys + ",\"version\":1}", true},
      {"{\"version\":1," + keys + ",\"version\":2}", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    test_doubles::TempFolder home;
    write_file(home / ".corvane/client/release-trust.json", text);
    auto result = companion_sync::ensure_release_trust(home.path(), trust_with(kPublicKey));
    EXPECT_EQ(result.ok(), accepted);
    if (!accepted) {
      EXPECT_EQ(result.error(), ReleaseTrustError::Changed);
    }
  }
}

// A plain file where the client folder should be makes the pin unwritable.
TEST(ReleaseTrust, UnwritableWhenTheClientFolderIsAFile) {
  test_doubles::TempFolder home;
  write_file(home / ".corvane/client", "not a folder");
  auto result = companion_sync::ensure_release_trust(home.path(), trust_with(kPublicKey));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ReleaseTrustError::Unwritable);
}

// The client guard with a stand-in interpreter: a script whose text holds
// "broken" fails its self-check.
class Guard : public ::testing::Test {
 protected:
  // A shell script stands in for the runtime's interpreter at rt/bin/python3.
  void SetUp() override { interpreter_ = sync_test::fake_interpreter(home_ / "rt/bin/python3"); }

  static std::string script(bool healthy, const std::string& tag) {
    // A broken script hits "exit 1" under /bin/sh before its final "exit 0". The tag sets current
    // and previous copies apart.
    return std::string(healthy ? "" : "# broken\nexit 1\n") + "# " + tag + "\nexit 0\n";
  }
  // Returns the logged event names in order. Each line must be exactly {"event":name,"at":UTC
  // second}, and a comparison with every "at" replaced by "T" fails on any other text.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const std::string log = read_file(client_ / "launcher-events.jsonl");
    const std::regex line(
        R"re(\{"event":"([a-z_]+)","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)re");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    std::string joined;
    for (const auto& e : out) joined += R"({"event":")" + e + "\",\"at\":\"" + "T" + "\"}\n";
    EXPECT_EQ(std::regex_replace(log, std::regex(R"("at":"[^"]*")"), R"("at":"T")"), joined);
    return out;
  }

  test_doubles::TempFolder home_;
  fs::path client_ = home_ / ".corvane/client";
  fs::path interpreter_;
};

TEST_F(Guard, HealthyScriptLeavesNoTrace) {
  write_file(client_ / "sync_client.py", script(true, "current"));
  companion_sync::guard_managed_client(interpreter_, home_.path());
  EXPECT_FALSE(fs::exists(client_ / "launcher-events.jsonl"));
  EXPECT_TRUE(fs::exists(client_ / "sync_client.py"));
}

TEST_F(Guard, NoScriptNothingToGuard) {
  fs::create_directories(client_);
  companion_sync::guard_managed_client(interpreter_, home_.path());
  EXPECT_FALSE(fs::exists(client_ / "launcher-events.jsonl"));
}

// Only ".py" files from "previous" come back, matched case by case, so "notes.txt" and "upper.PY"
// stay behind. No ".restore-" file remains afterwards.
TEST_F(Guard, BrokenScriptRestoredFromPrevious) {
  write_file(client_ / "sync_client.py", script(false, "current"));
  write_file(client_ / "helpers.py", "# current helpers\n");
  write_file(client_ / "previous/sync_client.py", script(true, "previous"));
  write_file(client_ / "previous/helpers.py", "# previous helpers\n");
  write_file(client_ / "previous/notes.txt", "not a script\n");
  write_file(client_ / "previous/upper.PY", "not restored\n");
  companion_sync::guard_managed_client(interpreter_, home_.path());
  EXPECT_EQ(events(), (std::vector<std::string>{"self_check_failed", "runtime_restored"}));
  EXPECT_EQ(read_file(client_ / "sync_client.py"), script(true, "previous"));
  EXPECT_EQ(read_file(client_ / "helpers.py"), "# previous helpers\n");
  EXPECT_FALSE(fs::exists(client_ / "notes.txt"));
  EXPECT_FALSE(fs::exists(client_ / "upper.PY"));
  EXPECT_FALSE(fs::exists(client_ / ".restore-sync_client.py"));
}

TEST_F(Guard, BrokenScriptWithoutUsablePreviousIsRemoved) {
  // The same events and removal follow whether "previous" is missing or holds a broken script as
  // well.
  for (bool previous_exists : {false, true}) {
    SCOPED_TRACE(previous_exists ? "previous also broken" : "no previous");
    // Each round starts from an empty client folder.
    fs::remove_all(client_);
    write_file(client_ / "sync_client.py", script(false, "current"));
    if (previous_exists) write_file(client_ / "previous/sync_client.py", script(false, "previous"));
    companion_sync::guard_managed_client(interpreter_, home_.path());
    EXPECT_EQ(events(), (std::vector<std::string>{"self_check_failed", "restore_unavailable"}));
    EXPECT_FALSE(fs::exists(client_ / "sync_client.py"));
  }
}

TEST(LauncherEvents, OpenFailureIsReportedAndFolderNotCreated) {
  test_doubles::TempFolder home;
  // Returns false when the folder is missing, and creates nothing.
  EXPECT_FALSE(companion_sync::record_launcher_event(home / "missing", "self_check_failed"));
  EXPECT_FALSE(fs::exists(home / "missing"));
}

}  // namespace
