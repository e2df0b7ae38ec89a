/*
 * Checks the command dispatcher through its set_launch_at_login command, backed by a
 * start-at-login double whose answers each test chooses. Names must match exactly, or dispatch
 * declines them and never answers. A malformed argument is answered with a JSON string that names
 * the key and the command, and the double is never called. A success is answered with the state
 * read back after the change, not the value asked for. A failed change and a failed query answer
 * different error objects, each holding only a code and a message.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include "commands/shell_commands.h"
#include "doubles/test_app.h"
#include "platform/launch_at_login.h"

namespace commands {
namespace {

// Start at login whose answers a test chooses.
class FakeLaunchAtLogin : public platform::LaunchAtLogin {
 public:
  // Every switch starts off, so a test that sets nothing sees changes succeed and the item read
  // back exactly as last set.
  bool fail_change = false;
  bool fail_query = false;
  bool report_enabled_after_enable = true;
  // Counts each enable or disable attempt, failed ones included, so a test can prove that no body
  // ran.
  int changes = 0;
  bool enabled = false;

  // Sets the reported state from report_enabled_after_enable rather than to true, so a test can
  // make the read-back disagree with the request.
  support::Result<void, std::string> enable() override {
    ++changes;
    if (fail_change) return support::fail(std::string("no"));
    enabled = report_enabled_after_enable;
    return {};
  }
  support::Result<void, std::string> disable() override {
    ++changes;
    if (fail_change) return support::fail(std::string("no"));
    enabled = false;
    return {};
  }
  // Only fail_query makes this fail; a failed change leaves the last stored value readable.
  support::Result<bool, std::string> is_enabled() override {
    if (fail_query) return support::fail(std::string("no"));
    return enabled;
  }
};

// Keeps the two results apart: an unknown name returns false and never calls back, so an answer
// can be absent while taken is false.
struct Dispatched {
  bool taken = false;
  std::optional<CommandAnswer> answer;
};

// The callback writes into d by reference, so an answer is only seen if it arrives before dispatch
// returns; set_launch_at_login is not an async command, so it does.
Dispatched run(const core::App& app, const std::string& name, const support::Json& args) {
  Dispatched d;
  d.taken = dispatch(app, name, args, [&](CommandAnswer a) { d.answer = std::move(a); });
  return d;
}

TEST(Dispatcher, UnknownAndMiscasedNamesAreNotTaken) {
  test_doubles::TestApp fixture;
  const core::App& app = fixture.app;
  // Matching is exact: case, a trailing space, the empty name and a plug-in style prefixed name
  // each miss.
  for (const char* name : {"Sync_now", "SET_LAUNCH_AT_LOGIN", "set_launch_at_login ", "",
                           "plugin:app|version", "nonexistent"}) {
    auto d = run(app, name, support::Json::object());
    EXPECT_FALSE(d.taken) << name;
    EXPECT_FALSE(d.answer.has_value()) << name;
  }
}

TEST(Dispatcher, ArgumentErrorsAreJsonStringsAndRunNoBody) {
  FakeLaunchAtLogin login;
  test_doubles::TestApp fixture({.launch_at_login = &login});
  const core::App& app = fixture.app;
  // Five malformed argument shapes; each must fail before the body runs.
  const support::Json cases[] = {
      support::Json::object(),              // missing key
      support::Json{{"enabled", "true"}},   // text instead of boolean
      support::Json{{"enabled", 1}},        // number instead of boolean
      support::Json{{"enabled", nullptr}},  // null
      support::Json::array(),               // not an object at all
  };
  for (const auto& args : cases) {
    auto d = run(app, "set_launch_at_login", args);
    ASSERT_TRUE(d.taken);
    ASSERT_TRUE(d.answer.has_value());
    EXPECT_FALSE(d.answer->ok);
    auto value = support::parse_strict(d.answer->json);
    ASSERT_TRUE(value.has_value()) << d.answer->json;
    ASSERT_TRUE(value->is_string()) << d.answer->json;
    const auto text = value->get<std::string>();
    EXPECT_NE(text.find("enabled"), std::string::npos) << text;
    EXPECT_NE(text.find("set_launch_at_login"), std::string::npos) << text;
  }
  // No enable or disable was attempted for any malformed argument.
  EXPECT_EQ(login.changes, 0);
}

TEST(Dispatcher, LaunchAtLoginAnswersTheStateAsItNowIs) {
  FakeLaunchAtLogin login;
  test_doubles::TestApp fixture({.launch_at_login = &login});
  const core::App& app = fixture.app;

  auto on = run(app, "set_launch_at_login", {{"enabled", true}});
  ASSERT_TRUE(on.answer && on.answer->ok);
  EXPECT_EQ(on.answer->json, "true");

  // The plug-in reports the item as not enabled afterwards: false, although
  // the argument was true.
  login.report_enabled_after_enable = false;
  // enable succeeds, but the read-back says off, so the answer is false although true was asked.
  auto reported_off = run(app, "set_launch_at_login", {{"enabled", true}});
  ASSERT_TRUE(reported_off.answer && reported_off.answer->ok);
  EXPECT_EQ(reported_off.answer->json, "false");
}

TEST(Dispatcher, FailuresHaveExactlyCodeAndMessage) {
  FakeLaunchAtLogin login;
  test_doubles::TestApp fixture({.launch_at_login = &login});
  const core::App& app = fixture.app;

  login.fail_change = true;
  auto change_failed = run(app, "set_launch_at_login", {{"enabled", false}});
  ASSERT_TRUE(change_failed.answer && !change_failed.answer->ok);
  EXPECT_EQ(
      change_failed.answer->json,
      R"({"code":"autostart_unavailable","message":"Не удалось изменить запуск при входе в систему."})");

  login.fail_change = false;
  // The change now succeeds and only the read-back fails; that maps to a different code than a
  // failed change.
  login.fail_query = true;
  auto query_failed = run(app, "set_launch_at_login", {{"enabled", true}});
  ASSERT_TRUE(query_failed.answer && !query_failed.answer->ok);
  auto value = support::parse_strict(query_failed.answer->json);
  ASSERT_TRUE(value && value->is_object());
  // Exactly two members, so no extra detail leaks into the error object.
  EXPECT_EQ(value->size(), 2u);
  EXPECT_EQ(value->at("code"), "local_state_unavailable");
  EXPECT_EQ(value->at("message"),
            "Локальное состояние приложения недоступно. Перезапустите Orlend.");
}

}  // namespace
}  // namespace commands
