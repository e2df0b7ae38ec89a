/*
 * Tests NotificationState, which holds the recent list, the last service answer and the cached
 * credential behind the page's settings record. Also tests the choice file for this computer, read
 * by on_this_computer and written by store_on_this_computer. Each choice test gets its own
 * temporary home folder.
 */
#include "notifications/state.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "doubles/temp_folder.h"
#include "notifications/choice.h"
#include "support/files.h"

namespace notifications {
namespace {

using platform::Permission;

// Only the id and title vary; the url and path always point at the activity page.
Attention item(std::string id, std::string title = "t") {
  return Attention{std::move(id), std::move(title), "b", "https://c.test/activity", "/activity"};
}

std::vector<std::string> ids(const Settings& settings) {
  std::vector<std::string> out;
  for (const auto& entry : settings.recent) out.push_back(entry.id);
  return out;
}

// remember puts the newest entry first, moves a known id to the front with its new texts, and
// keeps at most five entries.
TEST(RecentItems, NewestFirstUniqueAndAtMostFive) {
  NotificationState state;
  for (const char* id : {"a", "b", "c", "d", "e"}) state.remember(item(id));
  EXPECT_EQ(ids(state.settings(true, Permission::allowed)),
            (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  // The same id again: one entry, at the front, with the new texts.
  state.remember(item("c", "again"));
  auto settings = state.settings(true, Permission::allowed);
  EXPECT_EQ(ids(settings), (std::vector<std::string>{"c", "e", "d", "b", "a"}));
  EXPECT_EQ(settings.recent.front().title, "again");
  // A sixth distinct id drops the oldest.
  state.remember(item("f"));
  EXPECT_EQ(ids(state.settings(true, Permission::allowed)),
            (std::vector<std::string>{"f", "c", "e", "d", "b"}));

  // Forgetting an unknown id changes nothing.
  EXPECT_EQ(state.recent_url("zz"), std::nullopt);
  state.forget("zz");
  EXPECT_EQ(state.settings(true, Permission::allowed).recent.size(), 5u);
  EXPECT_EQ(state.recent_url("e"), "https://c.test/activity");
  state.forget("e");
  EXPECT_EQ(state.recent_url("e"), std::nullopt);
  EXPECT_EQ(ids(state.settings(true, Permission::allowed)),
            (std::vector<std::string>{"f", "c", "d", "b"}));
}

TEST(RecentItems, ServiceAnswers) {
  NotificationState state;
  // Before any answer, enabled is null and ownerKnown is true.
  EXPECT_EQ(support::write_compact(to_json(state.settings(false, Permission::unavailable))),
            R"({"onThisComputer":false,"enabled":null,"ownerKnown":true,"permitted":false,)"
            R"("permission":"unavailable","recent":[]})");
  state.remember(item("a"));
  // The arguments are enabled then ownerKnown. enabled true keeps the recent list; a later false
  // empties it.
  state.record_answer(true, false);
  auto settings = state.settings(true, Permission::allowed);
  EXPECT_EQ(settings.enabled, true);
  EXPECT_FALSE(settings.owner_known);
  EXPECT_EQ(settings.recent.size(), 1u);
  state.record_answer(false, true);
  settings = state.settings(true, Permission::allowed);
  EXPECT_EQ(settings.enabled, false);
  EXPECT_TRUE(settings.owner_known);
  EXPECT_TRUE(settings.recent.empty());
}

// permitted is true only for allowed; permission carries the name in every case.
TEST(SettingsRecord, PermittedOnlyWhenAllowed) {
  NotificationState state;
  state.remember(
      Attention{"outbound-1", "Вас упомянули", "Тело", "https://c.test/work/x", "/work/x"});
  struct Case {
    Permission permission;
    const char* name;
    bool permitted;
  } cases[] = {{Permission::allowed, "allowed", true},
               {Permission::denied, "denied", false},
               {Permission::suppressed, "suppressed", false},
               {Permission::undetermined, "undetermined", false},
               {Permission::unavailable, "unavailable", false}};
  for (const auto& c : cases) {
    const auto json = to_json(state.settings(true, c.permission));
    EXPECT_EQ(json["permitted"], c.permitted) << c.name;
    EXPECT_EQ(json["permission"], c.name);
  }
  EXPECT_EQ(support::write_compact(to_json(state.settings(true, Permission::allowed))),
            R"({"onThisComputer":true,"enabled":null,"ownerKnown":true,"permitted":true,)"
            R"("permission":"allowed","recent":[{"id":"outbound-1","title":"Вас упомянули",)"
            R"("body":"Тело","url":"https://c.test/work/x","path":"/work/x"}]})");
}

TEST(CachedCredential, ReplacingKeepsCopiesIntact) {
  NotificationState state;
  auto first = std::make_shared<const Credential>(Credential{"c1", support::SecretText("t1")});
  // keep_credential returns the credential it replaces, and null when the cache was empty.
  EXPECT_EQ(state.keep_credential(first), nullptr);
  SharedCredential held = state.cached_credential();
  EXPECT_EQ(state.keep_credential(nullptr), first);
  EXPECT_EQ(state.cached_credential(), nullptr);
  // A copy taken earlier keeps the credential alive after the cache is cleared.
  EXPECT_EQ(held->client_token.view(), "t1");
}

class LocalChoice : public ::testing::Test {
 protected:
  // write_direct writes the file in place, which lets a test plant any bytes.
  void write(std::string_view text) {
    ASSERT_TRUE(support::write_direct(local_choice_path(home.path()), text).ok());
  }
  test_doubles::TempFolder home;
};

// Only a boolean onThisComputer in one well-formed JSON object counts. version is ignored; with a
// repeated key the last one wins; anything else, invalid UTF-8 included, reads as off.
TEST_F(LocalChoice, ReadsOnlyABooleanOnThisComputer) {
  EXPECT_EQ(local_choice_path(home.path()),
            home.path() / ".corvane" / "companion" / "notifications.json");
  EXPECT_FALSE(on_this_computer(home.path()));  // missing
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {R"({"onThisComputer":true,"version":1})", true},
      {R"({"onThisComputer":false,"version":1})", false},
      {R"({"onThisComputer":true})", true},
      {R"({"version":2,"onThisComputer":true})", true},
      {" \n{ \"onThisComputer\" : true }\n", true},
      {R"({"onThisComputer":"true"})", false},
      {R"({"onThisComputer":1})", false},
      {R"({"onThisComputer":null})", false},
      {R"({"version":1})", false},
      {R"([true])", false},
      {"true", false},
      {"", false},
      {R"({"onThisComputer":true)", false},
      {R"({"onThisComputer":true} x)", false},
      {R"({"onThisComputer":false,"onThisComputer":true})", true},
      {"{\"onThisComputer\":true,\"v\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(on_this_computer(home.path()), c.on) << c.text;
  }
}

TEST_F(LocalChoice, StoresExactBytesThroughARename) {
  // No ".corvane" yet: both folders are made.
  ASSERT_TRUE(store_on_this_computer(home.path(), true).ok());
  const auto path = local_choice_path(home.path());
  EXPECT_EQ(support::read_file(path), R"({"onThisComputer":true,"version":1})");
  // 35 bytes for true; false is one byte longer, hence 36 below.
  EXPECT_EQ(std::filesystem::file_size(path), 35u);
  EXPECT_TRUE(on_this_computer(home.path()));

  // The old file is replaced, not rewritten: a reader that opened it before
  // still sees a whole file.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ifstream reader(path);
  ASSERT_TRUE(store_on_this_computer(home.path(), false).ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new inode shows that a new file was renamed over the old one, while the open reader still
  // sees the old whole text.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string old_text;
  std::getline(reader, old_text);
  EXPECT_EQ(old_text, R"({"onThisComputer":true,"version":1})");

  EXPECT_EQ(support::read_file(path), R"({"onThisComputer":false,"version":1})");
  EXPECT_EQ(std::filesystem::file_size(path), 36u);
  EXPECT_FALSE(on_this_computer(home.path()));
  // No temporary ".partial" file is left beside the choice file.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial"));
}

TEST_F(LocalChoice, AFileInPlaceOfTheFolderFailsTheWrite) {
  // A file named companion blocks creating the folder of that name.
  ASSERT_TRUE(support::write_direct(home.path() / ".corvane" / "companion", "x").ok());
  auto stored = store_on_this_computer(home.path(), true);
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(static_cast<bool>(stored.error()));
  // The failed write leaves the choice off.
  EXPECT_FALSE(on_this_computer(home.path()));
}

}  // namespace
}  // namespace notifications
