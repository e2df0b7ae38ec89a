// The notification subsystem against the local service and the fake desktop
// notification server on the test's session bus: claimed items become
// desktop notifications, deliveries are reported, and a click on one opens
// its page.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "doubles/fake_notification_server.h"
#include "fixture.h"
#include "notifications/commands.h"
#include "platform/linux/freedesktop_notifications.h"

namespace notifications_test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

const platform::FreedesktopNotifications::Identity kIdentity{"Orlend", "app.orlend.desktop",
                                                             "app.orlend.desktop"};

// The desktop layer, built before the fixture so that the handle can show
// notifications there.
struct DesktopLayer {
  std::optional<platform::FreedesktopNotifications> desktop{std::in_place, kIdentity};
};

// With no notification server until a test starts one.
class WithoutServer : protected DesktopLayer, public Fixture {
 protected:
  WithoutServer() : Fixture(&*desktop) {
    desktop->install(notifications::make_click_handler(app));
    choose(true);
  }
  // The desktop layer goes before the fixture: no click may reach a handle
  // whose doubles are gone.
  ~WithoutServer() override {
    settle();
    desktop.reset();
  }
};

// With the fake server up before the desktop layer.
struct ServerLayer {
  test_doubles::FakeNotificationServer server;
};

class EndToEnd : protected ServerLayer, public WithoutServer {};

TEST_F(EndToEnd, AClaimedItemIsShownReportedAndOpenedByAClick) {
  service.queue("notifications-claim",
                {{"items",
                  {item(1, "mentioned", "/work/one", "  Отчёт <b>за</b> квартал  "),
                   item(2, "handoff_offered", "/work/two/extra", nullptr)}}});
  start_loop();
  ASSERT_EQ(nth_wait(1), support::Duration(30s));

  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "Вас упомянули");
  EXPECT_EQ(calls[0]["body"], "Отчёт &lt;b&gt;за&lt;/b&gt; квартал");
  EXPECT_EQ(calls[0]["actions"][0], "default");
  EXPECT_EQ(calls[0]["hints"]["sound-name"], "message-new-instant");
  EXPECT_EQ(calls[1]["summary"], "Вам передали работу");
  EXPECT_EQ(calls[1]["body"], "Откройте Orlend, чтобы посмотреть.");
  EXPECT_EQ(reports(), nlohmann::json::parse(R"([
      {"deliveryId":")" + delivery_id(1) + R"(","delivered":true,"error":null},
      {"deliveryId":")" + delivery_id(2) + R"(","delivered":true,"error":null}])"));
  const auto settings = nlohmann::json::parse(shell.payloads("notification-settings").back());
  ASSERT_EQ(settings["recent"].size(), 2u);
  EXPECT_EQ(settings["permission"], "allowed");

  // A click on the first notification opens its page and forgets it.
  const auto events = shell.payloads("notification-settings").size();
  server.click(calls[0]["id"].get<std::uint32_t>());
  ASSERT_TRUE(eventually([&] { return !opener.opened().empty(); }));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{service.console_url("/work/one")});
  EXPECT_EQ(notifications.recent_url(delivery_id(1)), std::nullopt);
  ASSERT_TRUE(shell.wait_for_events("notification-settings", events + 1));
  EXPECT_EQ(nlohmann::json::parse(shell.payloads("notification-settings").back())["recent"].size(),
            1u);
  EXPECT_EQ(shell.shows(), 0);

  // The page opens the second one; its path was not accepted, so it points
  // at the activity page.
  ASSERT_TRUE(notifications::open_attention(app, delivery_id(2)).ok());
  EXPECT_EQ(opener.opened().back(), service.console_url("/activity"));
  EXPECT_EQ(notifications.recent_url(delivery_id(2)), std::nullopt);
  // Clicking it afterwards still opens the page from the kept target.
  server.click(calls[1]["id"].get<std::uint32_t>());
  ASSERT_TRUE(eventually([&] { return opener.opened().size() == 3; }));
  EXPECT_EQ(opener.opened().back(), service.console_url("/activity"));
}

TEST_F(EndToEnd, AFailingOrAbsentServerIsReportedAndNothingIsRemembered) {
  server.set_mode("failing");
  service.queue("notifications-claim", {{"items", {item(1)}}});
  start_loop();
  ASSERT_EQ(nth_wait(1), support::Duration(30s));
  server.stop();
  service.queue("notifications-claim", {{"items", {item(2)}}});
  notifications.wake_loop();
  // Without a server the permission reads unavailable: no claim is sent.
  ASSERT_EQ(nth_wait(2), support::Duration(600s));
  EXPECT_EQ(reports(), nlohmann::json::parse(R"([
      {"deliveryId":")" + delivery_id(1) + R"(","delivered":false,"error":"refused by test"}])"));
  EXPECT_EQ(service.module_state("notifications")["claims"], 1);
  EXPECT_TRUE(notifications.settings(true, platform::Permission::allowed).recent.empty());
  EXPECT_EQ(nlohmann::json::parse(shell.payloads("notification-settings").back())["permission"],
            "unavailable");
}

// A server that still owns the name but no longer answers gets no claim:
// the permission is asked before each one.
TEST_F(EndToEnd, NothingIsClaimedForAServerThatStoppedAnswering) {
  service.queue("notifications-claim", {{"items", {item(1)}}});
  start_loop();
  ASSERT_EQ(nth_wait(1), support::Duration(30s));
  ASSERT_EQ(server.calls().size(), 1u);

  server.set_mode("silent");
  service.queue("notifications-claim", {{"items", {item(2)}}});
  notifications.wake_loop();
  ASSERT_EQ(nth_wait(2), support::Duration(600s));
  EXPECT_EQ(service.module_state("notifications")["claims"], 1);
  EXPECT_EQ(reports(), nlohmann::json::parse(R"([
      {"deliveryId":")" + delivery_id(1) + R"(","delivered":true,"error":null}])"));
  EXPECT_EQ(nlohmann::json::parse(shell.payloads("notification-settings").back())["permission"],
            "unavailable");
}

// The desktop's server comes after the application (at login) or is
// restarted: the pass that found none does not hold delivery off for its
// whole wait.
TEST_F(WithoutServer, AServerThatStartsEndsTheLongWait) {
  start_loop();
  ASSERT_EQ(nth_wait(1), support::Duration(600s));
  EXPECT_TRUE(sent().empty());

  service.queue("notifications-claim", {{"items", {item(1)}}});
  test_doubles::FakeNotificationServer server;
  // No time passes on the loop's clock: the server's arrival is the wake-up.
  ASSERT_EQ(nth_wait(2), support::Duration(30s));
  EXPECT_EQ(service.module_state("notifications")["claims"], 1);
  EXPECT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(shell.payloads("notification-settings").back())["permission"],
            "allowed");
}

}  // namespace
}  // namespace notifications_test
