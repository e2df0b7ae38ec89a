// The command table as the page sees it, the console-page command, and the
// setup step's hand-over handlers.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "authorization/status.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "commands/setup.h"
#include "companion_sync/supervisor.h"
#include "core/state.h"
#include "doubles/memory_credential_store.h"
#include "doubles/memory_notification_center.h"
#include "doubles/recording_shell.h"
#include "doubles/test_app.h"
#include "notifications/state.h"

namespace commands {
namespace {

// The page's commands, all answered by this build.
const std::set<std::string> kAnswered = {"get_companion_snapshot",
                                         "start_authorization",
                                         "cancel_authorization",
                                         "unlock_credentials",
                                         "get_connected_account",
                                         "disconnect_computer",
                                         "open_authorization_page",
                                         "get_sync_overview",
                                         "sync_now",
                                         "restore_sync",
                                         "get_first_use",
                                         "pending_consents",
                                         "grant_consent",
                                         "check_connection",
                                         "last_connection_check",
                                         "open_console_page",
                                         "ended_terminal_connection",
                                         "dismiss_ended_terminal_connection",
                                         "set_launch_at_login",
                                         "get_notification_settings",
                                         "set_notifications_on_this_computer",
                                         "open_attention",
                                         "open_notification_settings"};

TEST(CommandTable, HoldsExactlyTheCommandsWithBodies) {
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(names.insert(std::string(spec.name)).second) << "twice: " << spec.name;
    EXPECT_TRUE(static_cast<bool>(spec.body)) << spec.name;
  }
  EXPECT_EQ(names, kAnswered);
}

TEST(CommandTable, DataArgumentsAndThreads) {
  struct Expect {
    const char* name;
    const char* key;  // nullptr: no data argument
    ArgType type;
    bool async;
  };
  constexpr auto kNone = ArgType::Object;  // not looked at without a key
  const Expect table[] = {
      {"get_companion_snapshot", nullptr, kNone, true},
      {"start_authorization", "input", ArgType::Object, true},
      {"cancel_authorization", nullptr, kNone, true},
      {"unlock_credentials", nullptr, kNone, true},
      {"get_connected_account", nullptr, kNone, true},
      {"disconnect_computer", nullptr, kNone, true},
      {"open_authorization_page", nullptr, kNone, false},
      {"get_sync_overview", nullptr, kNone, false},
      {"sync_now", nullptr, kNone, false},
      {"restore_sync", nullptr, kNone, true},
      {"get_first_use", nullptr, kNone, true},
      {"pending_consents", nullptr, kNone, false},
      {"grant_consent", "key", ArgType::Text, true},
      {"check_connection", nullptr, kNone, true},
      {"last_connection_check", nullptr, kNone, false},
      {"open_console_page", "page", ArgType::Text, false},
      {"ended_terminal_connection", nullptr, kNone, false},
      {"dismiss_ended_terminal_connection", nullptr, kNone, false},
      {"set_launch_at_login", "enabled", ArgType::Boolean, false},
      {"get_notification_settings", nullptr, kNone, true},
      {"set_notifications_on_this_computer", "enabled", ArgType::Boolean, true},
      {"open_attention", "id", ArgType::Text, false},
      {"open_notification_settings", nullptr, kNone, true},
  };
  std::set<std::string> covered;
  for (const auto& e : table) {
    covered.insert(e.name);
    const auto* spec = find_command(e.name);
    ASSERT_NE(spec, nullptr) << e.name;
    EXPECT_EQ(spec->async, e.async) << e.name;
    if (e.key == nullptr) {
      EXPECT_FALSE(spec->argument.has_value()) << e.name;
    } else {
      ASSERT_TRUE(spec->argument.has_value()) << e.name;
      EXPECT_EQ(spec->argument->key, e.key) << e.name;
      EXPECT_EQ(spec->argument->type, e.type) << e.name;
    }
  }
  EXPECT_EQ(covered, kAnswered);
}

// The notification centre the setup installs its click handler in.
struct SurfaceSeams {
  test_doubles::MemoryNotificationCenter center;
};

class Surface : public ::testing::Test, protected SurfaceSeams, protected test_doubles::TestApp {
 protected:
  Surface() : TestApp(options(center)) {
    app.home = [] { return std::optional<std::filesystem::path>(); };
  }

  // Built field by field: g++ 12's optimiser takes a designated initializer
  // of these options for a read of an uninitialised text.
  static test_doubles::TestAppOptions options(test_doubles::MemoryNotificationCenter& center) {
    test_doubles::TestAppOptions built;
    built.api_origin = "https://api.test";
    built.console_origin = "https://console.test";
    built.clock = &support::system_clock();
    built.notification_center = &center;
    return built;
  }

  std::optional<CommandAnswer> call(const std::string& name, const support::Json& args) {
    std::optional<CommandAnswer> got;
    EXPECT_TRUE(dispatch(app, name, args, [&](CommandAnswer a) { got = std::move(a); }));
    return got;
  }
};

TEST_F(Surface, ConsolePagesAreExactMatches) {
  auto ok = call("open_console_page", {{"page", "/memory"}});
  ASSERT_TRUE(ok && ok->ok);
  EXPECT_EQ(ok->json, "null");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://console.test/memory"});

  for (const char* page : {"/memory/", "/Memory", "/memory?x", "memory", "", "/settings"}) {
    auto refused = call("open_console_page", {{"page", page}});
    ASSERT_TRUE(refused && !refused->ok) << page;
    EXPECT_EQ(refused->json, R"({"code":"page_unknown","message":"Эту страницу открыть нельзя."})");
  }
  EXPECT_EQ(opener.opened().size(), 1u);

  opener.set_accept(false);
  auto no_browser = call("open_console_page", {{"page", "/work"}});
  ASSERT_TRUE(no_browser && !no_browser->ok);
  EXPECT_NE(no_browser->json.find("browser_unavailable"), std::string::npos);
}

TEST_F(Surface, AsyncCommandsAnswerFromTheirTask) {
  // No home folder: the body runs on a task and answers its failure there.
  std::promise<CommandAnswer> answered;
  ASSERT_TRUE(dispatch(app, "restore_sync", support::Json::object(),
                       [&](CommandAnswer a) { answered.set_value(std::move(a)); }));
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = future.get();
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("\"code\":\""), std::string::npos) << a.json;
}

TEST_F(Surface, MenuItems) {
  handle_menu(app, "show");
  EXPECT_EQ(shell.shows(), 1);
  handle_menu(app, "unknown");
  EXPECT_TRUE(shell.exits().empty());
  handle_menu(app, "quit");
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

// Keeps spawned tasks without running them: setup starts endless loops that
// must not outlive the test's doubles.
class HeldTasks final : public support::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { held.push_back(std::move(task)); }
  std::vector<std::function<void()>> held;
};

TEST_F(Surface, SetupReenablesStartAtLoginOnlyWhenEnabled) {
  auto tasks = std::make_shared<HeldTasks>();
  app.tasks = tasks;
  login.set_enabled(false);
  EXPECT_FALSE(run_setup(app, {}).has_value());
  // The click handler is installed at setup; only the first one stays.
  EXPECT_TRUE(center.has_handler());
  EXPECT_EQ(login.enables(), 0);
  login.set_enabled(true);
  EXPECT_FALSE(run_setup(app, {}).has_value());
  EXPECT_EQ(login.enables(), 1);
  // A failing re-enable (a full disk, a read-only configuration folder)
  // never stops the start; start at login still reads as it is.
  login.set_fail_change(true);
  EXPECT_FALSE(run_setup(app, {}).has_value());
  EXPECT_TRUE(*login.is_enabled());
  // Each setup started the schedule task, the notification loop and the long
  // poll, and nothing else without a start URL.
  EXPECT_EQ(tasks->held.size(), 9u);
  EXPECT_EQ(center.installs(), 3);
  // The held loops hold the runner through their copy of the handle.
  tasks->held.clear();
}

TEST_F(Surface, SecondLaunchAndStartUrlsHandOverOneCallbackEach) {
  const std::string first =
      "corvane://auth/callback?state=" + std::string(43, 'a') + "&code=" + std::string(43, 'b');
  const std::string second =
      "corvane://auth/callback?state=" + std::string(43, 'c') + "&error=access_denied";
  struct Case {
    std::vector<std::string> args;
    std::size_t dispatched;
  } cases[] = {
      {{"/usr/bin/app"}, 0},
      {{"/usr/bin/app", "corvane://auth/callback?state=x&code=y", "--flag"}, 0},
      {{"/usr/bin/app", "--flag", first, second}, 1},
      // The program path is looked at too.
      {{first}, 1},
  };
  auto tasks = std::make_shared<HeldTasks>();
  app.tasks = tasks;
  int shows = shell.shows();
  for (const auto& c : cases) {
    tasks->held.clear();
    handle_second_launch(app, c.args);
    EXPECT_EQ(tasks->held.size(), c.dispatched) << c.args.size();
    EXPECT_EQ(shell.shows(), ++shows);
  }

  // The start URL goes on unchecked, and only the first of several.
  tasks->held.clear();
  login.set_enabled(false);
  ASSERT_FALSE(run_setup(app, {"corvane://not-a-callback", first}).has_value());
  // The callback, the schedule task, the notification loop, the long poll.
  EXPECT_EQ(tasks->held.size(), 4u);
  tasks->held.clear();
}

TEST_F(Surface, MenuSyncStartsAnExplicitRunUnlessOneIsUnderWay) {
  app.home = [folder = home.path()] { return std::optional<std::filesystem::path>(folder); };
  auto tasks = std::make_shared<HeldTasks>();
  app.tasks = tasks;
  std::vector<bool> runs;
  supervisor.driver = [&runs](const core::App&, const std::filesystem::path&, bool explicit_run) {
    runs.push_back(explicit_run);
    return std::optional<sync_status::CompanionFailure>();
  };

  handle_menu(app, "sync");
  ASSERT_EQ(tasks->held.size(), 1u);
  // A second choice while the run is under way starts nothing.
  handle_menu(app, "sync");
  EXPECT_EQ(tasks->held.size(), 1u);
  auto run = std::move(tasks->held.front());
  tasks->held.clear();
  run();
  EXPECT_EQ(runs, std::vector<bool>{true});
}

}  // namespace
}  // namespace commands
