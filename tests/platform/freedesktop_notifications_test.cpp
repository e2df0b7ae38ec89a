#include "platform/linux/freedesktop_notifications.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/fake_notification_server.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test_doubles::FakeNotificationServer;

constexpr const char* kNoCenter = "notification centre is unavailable";
constexpr const char* kNotConfirmed = "the system did not confirm the notification";

// Records clicks and lets a test wait for them.
struct Clicks {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;

  std::shared_ptr<const ClickHandler> handler() {
    return std::make_shared<const ClickHandler>(
        [this](const std::string& id, const std::optional<std::string>& target) {
          {
            std::lock_guard lock(mutex);
            seen.emplace_back(id, target);
          }
          changed.notify_all();
        });
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// The server id of the last Notify call.
std::uint32_t last_id(FakeNotificationServer& server) {
  return server.calls().back()["id"].get<std::uint32_t>();
}

TEST(FreedesktopNotifications, WithoutABus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  {
    FreedesktopNotifications center("Orlend");
    EXPECT_EQ(center.permission(), Permission::unavailable);
    EXPECT_EQ(center.request_permission(), Permission::unavailable);
    auto shown = center.show("id", "title", "body", "/activity");
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), kNoCenter);
  }
  if (saved != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(FreedesktopNotifications, WithoutAServerAnswersAtOnce) {
  FreedesktopNotifications center("Orlend");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(center.permission(), Permission::unavailable);
  auto shown = center.show("id", "title", "body", "/activity");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), kNoCenter);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(FreedesktopNotifications, ShowsWithTheDefaultActionAndTheSoundHint) {
  FakeNotificationServer server;
  FreedesktopNotifications center("Orlend");
  EXPECT_EQ(center.permission(), Permission::allowed);
  EXPECT_EQ(center.request_permission(), Permission::allowed);
  ASSERT_TRUE(center.show("outbound-1", "Вас упомянули", "Отчёт", "/work/a").ok());
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["app_name"], "Orlend");
  EXPECT_EQ(calls[0]["replaces_id"], 0);
  EXPECT_EQ(calls[0]["summary"], "Вас упомянули");
  EXPECT_EQ(calls[0]["body"], "Отчёт");
  ASSERT_GE(calls[0]["actions"].size(), 2u);
  EXPECT_EQ(calls[0]["actions"][0], "default");
  EXPECT_EQ(calls[0]["hints"]["sound-name"], "message-new-instant");
  EXPECT_EQ(calls[0]["expire_timeout"], -1);
}

TEST(FreedesktopNotifications, TextsAreShownAsTextNeverAsMarkup) {
  FakeNotificationServer server;
  FreedesktopNotifications center("Orlend");
  struct Case {
    bool markup_server;
    std::string title;
    std::string body;
    std::string sent_title;
    std::string sent_body;
  } cases[] = {
      {true, "<i>t</i> & u", "<b>bold</b> & <a href='x'>link</a>", "<i>t</i> & u",
       "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href='x'&gt;link&lt;/a&gt;"},
      {false, "<i>t</i>", "<b>bold</b> & co", "<i>t</i>", "<b>bold</b> & co"},
      // Control characters (a NUL cannot even cross the bus) become U+FFFD;
      // tab and line feed stay; broken UTF-8 is repaired.
      {true, std::string("a\0b", 3), std::string("x\x01y\x1b[1m\tz\n\x7f\xff", 12),
       "a\xEF\xBF\xBD"
       "b",
       "x\xEF\xBF\xBDy\xEF\xBF\xBD[1m\tz\n\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    server.set_capabilities(c.markup_server ? std::vector<std::string>{"body", "body-markup"}
                                            : std::vector<std::string>{"body"});
    ASSERT_TRUE(center.show("outbound-1", c.title, c.body, "/activity").ok()) << c.body;
    const auto call = server.calls().back();
    EXPECT_EQ(call["summary"], c.sent_title);
    EXPECT_EQ(call["body"], c.sent_body);
  }
  // A long body goes across whole; cutting it is the caller's choice.
  const std::string huge(100 * 1024, 'x');
  ASSERT_TRUE(center.show("outbound-1", "t", huge, "/activity").ok());
  EXPECT_EQ(server.calls().back()["body"].get<std::string>().size(), huge.size());
}

TEST(FreedesktopNotifications, SlowAndFailingServers) {
  FakeNotificationServer server("slow", 600);
  FreedesktopNotifications center("Orlend", 150ms);
  EXPECT_EQ(center.permission(), Permission::unavailable);
  auto shown = center.show("outbound-1", "t", "b", "/activity");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), kNotConfirmed);

  server.set_mode("failing");
  EXPECT_EQ(center.permission(), Permission::allowed);
  shown = center.show("outbound-1", "t", "b", "/activity");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "refused by test");

  server.set_mode("normal");
  EXPECT_TRUE(center.show("outbound-1", "t", "b", "/activity").ok());
}

// Waits until the kept answer is `expected`.
bool known_becomes(FreedesktopNotifications& center, std::optional<Permission> expected) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (center.known_permission() != expected) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(FreedesktopNotifications, AnAllowedAnswerIsKeptOnlyWhileItsServerOwnsTheName) {
  FreedesktopNotifications center("Orlend");
  EXPECT_EQ(center.known_permission(), std::nullopt);
  {
    FakeNotificationServer first;
    ASSERT_EQ(center.permission(), Permission::allowed);
    ASSERT_TRUE(known_becomes(center, Permission::allowed));
    // Asked again, the kept answer stands: the server is not called.
    EXPECT_EQ(center.permission(), Permission::allowed);
    EXPECT_EQ(first.information_calls(), 1u);

    // A failed show forgets it at once; the next question goes to the server.
    first.set_mode("failing");
    ASSERT_FALSE(center.show("outbound-1", "t", "b", "/activity").ok());
    EXPECT_EQ(center.known_permission(), std::nullopt);
    EXPECT_EQ(center.permission(), Permission::allowed);
    EXPECT_EQ(first.information_calls(), 2u);
    ASSERT_TRUE(known_becomes(center, Permission::allowed));
  }
  // The server ended: the bus's word of it drops the answer.
  ASSERT_TRUE(known_becomes(center, std::nullopt));
  EXPECT_EQ(center.permission(), Permission::unavailable);

  // A new server is asked before it counts.
  FakeNotificationServer second;
  EXPECT_EQ(center.known_permission(), std::nullopt);
  EXPECT_EQ(center.permission(), Permission::allowed);
  EXPECT_EQ(second.information_calls(), 1u);
  ASSERT_TRUE(known_becomes(center, Permission::allowed));
}

TEST(FreedesktopNotifications, ClicksReachTheFirstHandlerWithIdentifierAndTarget) {
  FakeNotificationServer server;
  FreedesktopNotifications center("Orlend");
  Clicks clicks;
  Clicks ignored;
  center.install(clicks.handler());
  center.install(ignored.handler());  // the first handler stays

  ASSERT_TRUE(center.show("outbound-a", "t", "b", "/work/a").ok());
  const auto a = last_id(server);
  ASSERT_TRUE(center.show("outbound-b", "t", "b", "/activity").ok());
  const auto b = last_id(server);
  ASSERT_TRUE(center.show("outbound-c", "t", "b", "/work/c").ok());
  const auto c = last_id(server);
  ASSERT_TRUE(center.show("outbound-d", "t", "b", "").ok());
  const auto d = last_id(server);

  server.click(a);
  ASSERT_TRUE(clicks.wait_for(1));
  // Another action, a close and a forged click forget or do nothing; each
  // check is followed by a real click, which arrives after them.
  server.action(b, "other");
  server.click(b);
  server.close(c);
  server.click(c);
  server.forged_click(d);
  server.click(d);
  server.click(999);
  server.click(a);  // a notification may be clicked again while it stays
  ASSERT_TRUE(clicks.wait_for(3));
  EXPECT_EQ(
      clicks.all(),
      (std::vector<std::pair<std::string, std::optional<std::string>>>{
          {"outbound-a", "/work/a"}, {"outbound-d", std::nullopt}, {"outbound-a", "/work/a"}}));
  EXPECT_TRUE(ignored.all().empty());
}

TEST(FreedesktopNotifications, ANewServerForgetsTheOldIds) {
  Clicks clicks;
  FreedesktopNotifications center("Orlend");
  center.install(clicks.handler());
  std::uint32_t old_id = 0;
  {
    FakeNotificationServer first;
    ASSERT_TRUE(center.show("outbound-old", "t", "b", "/work/old").ok());
    old_id = last_id(first);
  }
  FakeNotificationServer second;
  ASSERT_TRUE(center.show("outbound-new", "t", "b", "/work/new").ok());
  // The new server numbers from 1 again: its id routes to its own item only.
  ASSERT_EQ(last_id(second), old_id);
  second.click(old_id);
  ASSERT_TRUE(clicks.wait_for(1));
  EXPECT_EQ(clicks.all().front().first, "outbound-new");
}

TEST(FreedesktopNotifications, AClickBeforeAnyHandlerIsDropped) {
  FakeNotificationServer server;
  Clicks clicks;
  FreedesktopNotifications center("Orlend");
  ASSERT_TRUE(center.show("outbound-1", "t", "b", "/work/a").ok());
  const auto id = last_id(server);
  server.click(id);
  // Installing afterwards does not replay it; the next click arrives.
  ASSERT_TRUE(center.show("outbound-2", "t", "b", "/work/b").ok());
  server.calls();  // the click above has been sent before this answer
  center.install(clicks.handler());
  server.click(last_id(server));
  ASSERT_TRUE(clicks.wait_for(1));
  EXPECT_EQ(clicks.all().size(), 1u);
  EXPECT_EQ(clicks.all().front().first, "outbound-2");
}

}  // namespace
}  // namespace platform
