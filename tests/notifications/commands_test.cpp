/*
 * Tests the notification commands the page calls: switching notifications on this computer on or
 * off, opening a remembered attention item, choosing a desktop settings panel and opening it. Each
 * fixture builds on Fixture, whose doubles are inspected after a command runs: center (permission
 * and prompts), service (queued server answers), the stored choice file under home, the loop's
 * wake-up, shell (notification-settings payloads), opener (browser) and processes. Switching on
 * asks permission, then the service, then stores the choice. Switching off skips the service.
 * Failures other than a missing permission leave the stored choice, the wake-up and the events as
 * they were.
 */
#include "notifications/commands.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"
#include "notifications/failures.h"
#include "support/files.h"

namespace notifications_test {
namespace {

using namespace std::chrono_literals;
using platform::Permission;
using test_doubles::MemoryCredentialStore;
namespace failures = notifications::failures;

class SetCommand : public Fixture {
 protected:
  // A missing choice file gives nullopt, so a test can tell a choice that was never stored from a
  // stored false.
  std::optional<bool> stored() {
    if (!support::read_file(notifications::local_choice_path(home.path()))) return std::nullopt;
    return notifications::on_this_computer(home.path());
  }
  // Whether the loop was woken (the stored wake-up is consumed).
  bool woken() { return notifications.wake.try_take(); }
  // Tests compare counts taken before and after a command, because the fixture may already have
  // emitted payloads.
  std::size_t events() { return shell.payloads("notification-settings").size(); }
};

// Switching off succeeds even when the service is not ready and permission is denied. It stores
// false, wakes the loop, emits exactly one event equal to the answer's JSON, sends nothing and
// never prompts.
TEST_F(SetCommand, SwitchingOffNeedsNeitherServiceNorCredential) {
  choose(true);
  set_ready(false);
  center.set_permission(Permission::denied);
  auto answer = notifications::set_notifications_on_this_computer(app, false);
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->on_this_computer);
  EXPECT_EQ(stored(), false);
  EXPECT_TRUE(woken());
  ASSERT_EQ(events(), 1u);
  EXPECT_EQ(shell.payloads("notification-settings").back(),
            support::write_compact(notifications::to_json(*answer)));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(center.permission_requests(), 0);
}

TEST_F(SetCommand, SwitchingOnAsksTheServiceAndStoresTheChoice) {
  auto answer = notifications::set_notifications_on_this_computer(app, true);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(support::write_compact(notifications::to_json(*answer)),
            R"({"onThisComputer":true,"enabled":true,"ownerKnown":true,"permitted":true,)"
            R"("permission":"allowed","recent":[]})");
  EXPECT_EQ(stored(), true);
  EXPECT_TRUE(woken());
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(center.permission_requests(), 1);
  ASSERT_EQ(sent().size(), 1u);
  // The request carries the managed client's id and token from the fixture's managed record.
  EXPECT_EQ(sent()[0].body, R"({"action":"set","clientId":"client-notify","clientToken":")" +
                                kToken + R"(","enabled":true})");

  // The service may keep them off; that is an answer, not a failure.
  service.queue("notifications-set", {{"answer", {{"enabled", false}}}});
  // The queued answer says enabled false. The choice still reads on, while enabled reports the
  // service's answer.
  answer = notifications::set_notifications_on_this_computer(app, true);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->on_this_computer);
  EXPECT_EQ(answer->enabled, false);
}

// Suppressed permission still lets the request go to the service.
TEST_F(SetCommand, SuppressedCountsAsPermitted) {
  center.set_permission(Permission::suppressed);
  ASSERT_TRUE(notifications::set_notifications_on_this_computer(app, true).ok());
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SetCommand, WithoutPermissionTheChoiceStaysOnAndThePageIsTold) {
  // Without a notification service there is nothing to allow: the message
  // says what is missing rather than pointing at the system settings.
  const std::pair<Permission, core::CommandFailure> cases[] = {
      {Permission::denied, failures::kNotPermitted},
      {Permission::undetermined, failures::kNotPermitted},
      {Permission::unavailable, failures::kNoNotificationService},
  };
  // Removing the state folder before each case means a stored true afterwards was written by this
  // failed call itself.
  for (const auto& [permission, failure] : cases) {
    std::filesystem::remove_all(home.path() / ".corvane");
    center.set_permission(permission);
    const auto before = events();
    auto answer = notifications::set_notifications_on_this_computer(app, true);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), failure);
    // Both failures share this code string, yet they compare unequal as values, so equality checks
    // more than the code.
    EXPECT_EQ(std::string(answer.error().code), "notifications_not_permitted");
    EXPECT_EQ(stored(), true);
    EXPECT_FALSE(woken());
    // Exactly one event per case, and it reports permitted false.
    ASSERT_EQ(events(), before + 1);
    EXPECT_EQ(nlohmann::json::parse(shell.payloads("notification-settings").back())["permitted"],
              false);
  }
  EXPECT_TRUE(sent().empty());
  // A prompt answered with yes goes on to the service.
  center.set_permission(Permission::undetermined);
  // An undetermined permission prompts. An allowed answer lets the command finish and reach the
  // service.
  center.set_answer_to_prompt(Permission::allowed);
  EXPECT_TRUE(notifications::set_notifications_on_this_computer(app, true).ok());
  auto settings = notifications::get_notification_settings(app);
  EXPECT_TRUE(settings.on_this_computer);
  EXPECT_TRUE(settings.permitted());
}

TEST_F(SetCommand, FailuresLeaveTheChoiceAsItWas) {
  // owner_known and cached are the expected outcomes after the failing call, checked against the
  // recorded settings and the credential cache.
  struct Case {
    const char* what;
    std::function<void()> scene;
    core::CommandFailure failure;
    bool owner_known;
    bool cached;  // a credential is cached afterwards
  } cases[] = {
      {"no home", [&] { app.home = [] { return std::optional<std::filesystem::path>(); }; },
       failures::kLocalStateUnavailable, true, false},
      {"not enrolled", [&] { set_ready(false); }, failures::kAuthorizationUnavailable, true, false},
      {"no managed client", [&] { managed->set_text(std::nullopt); },
       failures::kAuthorizationUnavailable, true, false},
      {"server error",
       [&] {
         // A 500 keeps the cached credential, while the 401 case below leaves none cached.
         service.queue("notifications-set", {{"status", 500}});
       },
       failures::kUnavailable, true, true},
      {"unauthorized",
       [&] {
         service.queue("notifications-set", {{"status", 401}});
       },
       failures::kUnavailable, true, false},
      {"closed connection",
       [&] {
         service.queue("notifications-set", {{"close", true}});
       },
       failures::kUnavailable, true, true},
      {"malformed answer",
       [&] {
         service.queue("notifications-set", {{"answer", {{"on", 1}}}});
       },
       failures::kUnavailable, true, true},
      {"no owner",
       [&] {
         // A 409 maps to kOwnerRequired and marks the owner as unknown.
         service.queue("notifications-set", {{"status", 409}});
       },
       failures::kOwnerRequired, false, true},
  };
  const auto home_lookup = app.home;
  for (const auto& c : cases) {
    // Each case starts from a stored false and one remembered item. An unchanged false then shows
    // the failure stored nothing, and an emptied list shows the owner was marked unknown.
    choose(false);
    notifications.remember({"outbound-x", "t", "b", "u", "/activity"});
    c.scene();
    const auto before = events();
    auto answer = notifications::set_notifications_on_this_computer(app, true);
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.error(), c.failure) << c.what;
    EXPECT_EQ(notifications.cached_credential() != nullptr, c.cached) << c.what;
    // The scene is undone before the checks, so the next case starts from a working home,
    // enrolment and managed record.
    app.home = home_lookup;
    set_ready(true);
    managed->set_text(managed_record(kClientId, kToken));
    EXPECT_EQ(stored(), false) << c.what;
    EXPECT_FALSE(woken()) << c.what;
    EXPECT_EQ(events(), before) << c.what;
    // settings(true, allowed) reads the recorded service state without asking the service again.
    const auto settings = notifications.settings(true, Permission::allowed);
    EXPECT_EQ(settings.owner_known, c.owner_known) << c.what;
    // 409 records enabled false and owner unknown, which empties the list.
    EXPECT_EQ(settings.recent.empty(), !c.owner_known) << c.what;
  }
}

TEST_F(SetCommand, AFailedWriteAnswersUnavailable) {
  // A file where the companion folder belongs: no choice can be stored.
  ASSERT_TRUE(support::write_direct(home.path() / ".corvane" / "companion", "x").ok());
  // Both directions answer kUnavailable and wake nothing when the write fails.
  for (bool enabled : {false, true}) {
    auto answer = notifications::set_notifications_on_this_computer(app, enabled);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), failures::kUnavailable);
    EXPECT_FALSE(woken());
  }
  // Switching on had already recorded the service's answer.
  EXPECT_EQ(notifications.settings(true, Permission::allowed).enabled, true);
  // With permission denied the write failure still wins: the answer is kUnavailable, not
  // kNotPermitted.
  center.set_permission(Permission::denied);
  auto answer = notifications::set_notifications_on_this_computer(app, true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), failures::kUnavailable);
}

class OpenItem : public Fixture {
 protected:
  // The item's url is the console url of path, and the path is kept alongside it.
  notifications::Attention remembered(int n, const std::string& path) {
    notifications::Attention item{delivery_id(n), "t", "b", service.console_url(path), path};
    notifications.remember(item);
    return item;
  }
  // Events after opening an item arrive asynchronously, so tests wait for them instead of counting
  // at once.
  bool wait_for_events(std::size_t n) { return shell.wait_for_events("notification-settings", n); }
};

TEST_F(OpenItem, OpensTheRememberedPageAndForgetsTheItem) {
  remembered(1, "/work/one");
  remembered(2, "/work/two");
  ASSERT_TRUE(notifications::open_attention(app, delivery_id(1)).ok());
  EXPECT_EQ(opener.opened(), std::vector<std::string>{service.console_url("/work/one")});
  EXPECT_EQ(notifications.recent_url(delivery_id(1)), std::nullopt);
  ASSERT_TRUE(wait_for_events(1));
  const auto recent =
      nlohmann::json::parse(shell.payloads("notification-settings").back())["recent"];
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["id"], delivery_id(2));
  // Opening a page leaves the application window as it is: no show is requested.
  EXPECT_EQ(shell.shows(), 0);

  // Not remembered (any more): no path is given on this road.
  auto again = notifications::open_attention(app, delivery_id(1));
  ASSERT_FALSE(again.ok());
  // A forgotten id answers kAuthorizationUnavailable and opens nothing more.
  EXPECT_EQ(again.error(), failures::kAuthorizationUnavailable);
  EXPECT_EQ(opener.opened().size(), 1u);
}

TEST_F(OpenItem, AFailingBrowserKeepsTheItem) {
  remembered(1, "/work/one");
  opener.set_accept(false);
  auto answer = notifications::open_attention(app, delivery_id(1));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), failures::kBrowserUnavailable);
  EXPECT_NE(notifications.recent_url(delivery_id(1)), std::nullopt);
  // Waits a bounded 100ms for an event that must not come, since the item stays remembered.
  EXPECT_FALSE(shell.wait_for_events("notification-settings", 1, 100ms));
}

TEST_F(OpenItem, ClicksOpenRememberedItemsOrAcceptedPaths) {
  // click_raw returns true in every case below, including clicks that open nothing, so the result
  // alone says nothing about opening.
  center.install(notifications::make_click_handler(app));
  // A click after a restart: the item is no longer remembered, its path is.
  EXPECT_TRUE(center.click_raw(delivery_id(7), "/work/seven"));
  // A path the console rule refuses, or none, opens nothing.
  EXPECT_TRUE(center.click_raw(delivery_id(8), "https://elsewhere.test/work/x"));
  // A path with more segments than the console rule accepts is refused like the foreign url above.
  EXPECT_TRUE(center.click_raw(delivery_id(8), "/work/a/b"));
  EXPECT_TRUE(center.click_raw(delivery_id(8), std::nullopt));
  // A remembered item opens its own url whatever the click's target says.
  remembered(9, "/work/nine");
  // The remembered url wins over the click's target, and the item is then forgotten.
  EXPECT_TRUE(center.click_raw(delivery_id(9), "/work/other"));
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{service.console_url("/work/seven"),
                                                       service.console_url("/work/nine")}));
  EXPECT_EQ(notifications.recent_url(delivery_id(9)), std::nullopt);
  EXPECT_EQ(shell.shows(), 0);  // the window stays as it is
  ASSERT_TRUE(wait_for_events(2));
}

TEST(SettingsPanel, ChosenByDesktopAndInstalledProgram) {
  test_doubles::TempFolder bin;
  test_doubles::TempFolder empty;
  const auto install = [&](const char* name) {
    const auto path = bin.path() / name;
    // Each installed program is a shell script made executable, so lookup finds a runnable file.
    ASSERT_TRUE(support::write_direct(path, "#!/bin/sh\n").ok());
    ::chmod(path.c_str(), 0755);
  };
  for (const char* name :
       {"gnome-control-center", "systemsettings5", "xfce4-notifyd-config", "cinnamon-settings",
        "mate-notification-properties", "lxqt-config-notificationd"}) {
    install(name);
  }
  // A non-executable file named systemsettings must not be picked: KDE resolves to
  // systemsettings5.
  ASSERT_TRUE(support::write_direct(bin.path() / "systemsettings", "not executable").ok());
  // The search list has a relative entry and an empty folder ahead of bin, so a match must skip
  // both.
  const std::string path = "relative:" + empty.path().string() + ":" + bin.path().string();
  using notifications::SettingsPanel;
  const auto panel = [&](const char* program, std::vector<std::string> args) {
    return std::optional<SettingsPanel>(SettingsPanel{bin.path() / program, std::move(args)});
  };
  struct Case {
    const char* desktops;
    std::optional<SettingsPanel> panel;
  } cases[] = {
      {"GNOME", panel("gnome-control-center", {"notifications"})},
      {"ubuntu:GNOME", panel("gnome-control-center", {"notifications"})},
      {"KDE", panel("systemsettings5", {"kcm_notifications"})},
      {"XFCE", panel("xfce4-notifyd-config", {})},
      {"X-Cinnamon", panel("cinnamon-settings", {"notifications"})},
      {"Cinnamon", panel("cinnamon-settings", {"notifications"})},
      {"MATE", panel("mate-notification-properties", {})},
      {"LXQt", panel("lxqt-config-notificationd", {})},
      {"Budgie:GNOME", panel("gnome-control-center", {"notifications"})},
      {"LXDE", std::nullopt},
      {"gnome", std::nullopt},
      {"xfce", std::nullopt},
      {"", std::nullopt},
  };
  // Desktops are matched per colon-separated entry and case-sensitively: "ubuntu:GNOME" finds
  // GNOME, while "gnome" and "xfce" find nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(notifications::settings_panel(c.desktops, path), c.panel) << c.desktops;
  }
  // Each desktop only with its own program installed.
  for (const char* desktop : {"GNOME", "KDE", "XFCE", "X-Cinnamon", "MATE", "LXQt"}) {
    // With only the empty folder to search, every desktop yields no panel.
    EXPECT_EQ(notifications::settings_panel(desktop, empty.path().string()), std::nullopt)
        << desktop;
  }
}

class OpenSettings : public Fixture {
 protected:
  // Puts one executable gnome-control-center in a temporary bin, saves PATH and
  // XDG_CURRENT_DESKTOP, then points them at bin and GNOME. The destructor restores the saved
  // values, unsetting the desktop when none was set.
  OpenSettings() {
    const auto program = bin.path() / "gnome-control-center";
    EXPECT_TRUE(support::write_direct(program, "#!/bin/sh\n").ok());
    ::chmod(program.c_str(), 0755);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    saved_desktop_ = desktop ? std::optional<std::string>(desktop) : std::nullopt;
    ::setenv("PATH", bin.path().c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  }
  ~OpenSettings() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_desktop_) {
      ::setenv("XDG_CURRENT_DESKTOP", saved_desktop_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CURRENT_DESKTOP");
    }
  }
  test_doubles::TempFolder bin;
  std::string saved_path_;
  std::optional<std::string> saved_desktop_;
};

TEST_F(OpenSettings, APanelThatEndsWellOrStaysOpenCountsAsOpened) {
  // A panel that exits with 0 counts as opened. It is started with the notifications argument and
  // detached.
  processes.script_exit(0);
  EXPECT_TRUE(notifications::open_notification_settings(app).ok());
  const auto specs = processes.specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].program, bin.path() / "gnome-control-center");
  EXPECT_EQ(specs[0].args, std::vector<std::string>{"notifications"});
  // The user's window: it must not end with the application.
  EXPECT_EQ(processes.detached(), std::vector<bool>{true});

  // A panel that keeps running: the command answers after its bounded wait
  // on the clock, and the panel is still waited for afterwards.
  std::promise<void> close_panel;
  auto closed = close_panel.get_future().share();
  // The responder blocks until close_panel is set, so the panel appears to keep running.
  processes.script_responder([closed](const support::ProcessSpec&) {
    closed.wait();
    return test_doubles::RecordingProcessRunner::Outcome(
        test_doubles::RecordingProcessRunner::success());
  });
  std::future<bool> opened = std::async(
      std::launch::async, [&] { return notifications::open_notification_settings(app).ok(); });
  // The command sleeps on the fake clock for kSettingsWait. Advancing by exactly that lets it
  // answer ok while the panel still runs.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.next_deadline_in(), notifications::kSettingsWait);
  clock.advance(notifications::kSettingsWait);
  EXPECT_TRUE(opened.get());
  // Releasing the responder lets the still-waited panel finish before the fixture is torn down.
  close_panel.set_value();
}

TEST_F(OpenSettings, APanelThatFailsOrCannotStartIsUnavailable) {
  // The first call sees exit status 1, the second a start failure with ENOENT. Both answer
  // kSettingsUnavailable.
  processes.script_exit(1);
  processes.script_start_failure(ENOENT);
  for (int i = 0; i < 2; ++i) {
    auto answer = notifications::open_notification_settings(app);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), failures::kSettingsUnavailable);
  }
  ::setenv("XDG_CURRENT_DESKTOP", "LXDE", 1);
  auto answer = notifications::open_notification_settings(app);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), failures::kSettingsUnavailable);
  // LXDE has no panel, so no third process is started.
  EXPECT_EQ(processes.started(), 2u);
}

}  // namespace
}  // namespace notifications_test
