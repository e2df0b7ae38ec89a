#include "platform/linux/freedesktop_notifications.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/fake_notification_server.h"
#include "doubles/temp_folder.h"
#include "support/unique_fd.h"
#include "support/unix_socket.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test_doubles::FakeNotificationServer;

constexpr const char* kNoCenter = "notification centre is unavailable";
constexpr const char* kNotConfirmed = "the system did not confirm the notification";
const FreedesktopNotifications::Identity kIdentity{"Orlend", "app.orlend.desktop",
                                                   "app.orlend.desktop"};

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

// Points the session bus elsewhere for the life of the object.
class SessionBusAddress {
 public:
  explicit SessionBusAddress(const std::string& address) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (saved != nullptr) previous_ = saved;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBusAddress() {
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(FreedesktopNotifications, WithoutABus) {
  SessionBusAddress address("disabled:");
  FreedesktopNotifications center(kIdentity);
  EXPECT_EQ(center.permission(), Permission::unavailable);
  EXPECT_EQ(center.request_permission(), Permission::unavailable);
  auto shown = center.show("id", "title", "body", "/activity");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), kNoCenter);
}

// A bus socket that accepts connections (the kernel queues them) and never
// says a word: each call fails within its time limit, and callers at the
// same time are not held up by one another.
TEST(FreedesktopNotifications, ABusThatNeverAnswersFailsEachCallInTime) {
  test_doubles::TempFolder folder;
  // The temporary folder may lie deeper than a socket address can name.
  const support::UniqueFd folder_fd(
      ::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder_fd.valid());
  const std::string path = support::reachable_socket_path(folder.path(), folder_fd.get(), "bus");
  support::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  const auto where = support::unix_socket_address(path);
  ASSERT_TRUE(where);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*where), sizeof *where), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  SessionBusAddress address("unix:path=" + path);

  // Kept on the heap and left behind if a call never returns, so that a
  // failure here cannot hang the whole test program.
  auto* center = new FreedesktopNotifications(kIdentity, 300ms);
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    std::vector<std::string> results;
  };
  auto outcome = std::make_shared<Outcome>();
  const auto finish = [outcome](std::string result) {
    {
      std::lock_guard lock(outcome->mutex);
      ++outcome->finished;
      outcome->results.push_back(std::move(result));
    }
    outcome->done.notify_all();
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int round = 0; round < 2; ++round) {
    callers.emplace_back(
        [center, finish] { finish(std::string(permission_name(center->permission()))); });
    callers.emplace_back([center, finish] {
      auto shown = center->show("outbound-1", "t", "b", "/activity");
      finish(shown.ok() ? "shown" : shown.error());
    });
  }
  bool all_back = false;
  {
    std::unique_lock lock(outcome->mutex);
    all_back = outcome->done.wait_for(lock, 20s, [&] { return outcome->finished == 4; });
  }
  if (!all_back) {
    for (auto& caller : callers) caller.detach();
    FAIL() << "a call against a silent bus was still waiting after 20 s";
  }
  for (auto& caller : callers) caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  std::sort(outcome->results.begin(), outcome->results.end());
  EXPECT_EQ(outcome->results,
            (std::vector<std::string>{kNotConfirmed, kNotConfirmed, "unavailable", "unavailable"}));
  // The next call tries again, within its own limit.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(center->permission(), Permission::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
  delete center;
}

TEST(FreedesktopNotifications, WithoutAServerAnswersAtOnce) {
  FreedesktopNotifications center(kIdentity);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(center.permission(), Permission::unavailable);
  auto shown = center.show("id", "title", "body", "/activity");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), kNoCenter);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(FreedesktopNotifications, ShowsWithTheApplicationsIdentityTheDefaultActionAndTheSoundHint) {
  FakeNotificationServer server;
  FreedesktopNotifications center(kIdentity);
  EXPECT_EQ(center.permission(), Permission::allowed);
  EXPECT_EQ(center.request_permission(), Permission::allowed);
  ASSERT_TRUE(center.show("outbound-1", "Вас упомянули", "Отчёт", "/work/a").ok());
  const auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["app_name"], "Orlend");
  EXPECT_EQ(calls[0]["app_icon"], "app.orlend.desktop");
  EXPECT_EQ(calls[0]["hints"]["desktop-entry"], "app.orlend.desktop");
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
  FreedesktopNotifications center(kIdentity);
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
  FreedesktopNotifications center(kIdentity, 150ms);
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

// No answer is kept: a server that stops answering reads as unavailable at
// the next question, in time, and as allowed again once it answers.
TEST(FreedesktopNotifications, EveryQuestionAsksTheServer) {
  FakeNotificationServer server;
  FreedesktopNotifications center(kIdentity, 1s);
  EXPECT_EQ(center.permission(), Permission::allowed);
  EXPECT_EQ(center.permission(), Permission::allowed);
  EXPECT_EQ(server.information_calls(), 2u);

  server.set_mode("silent");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(center.permission(), Permission::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(server.information_calls(), 3u);
  auto shown = center.show("outbound-1", "t", "b", "/activity");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), kNotConfirmed);

  server.set_mode("normal");
  EXPECT_EQ(center.permission(), Permission::allowed);
}

// Counts the calls that `on_available` asked for.
struct Announcements {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  std::function<void()> handler() {
    return [this] {
      {
        std::lock_guard lock(mutex);
        ++count;
      }
      changed.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(FreedesktopNotifications, AServerThatTakesTheNameIsAnnounced) {
  Announcements announced;
  FreedesktopNotifications center(kIdentity);
  center.on_available(announced.handler());
  // The first question finds no server, and is the last word until one comes.
  EXPECT_EQ(center.permission(), Permission::unavailable);
  {
    FakeNotificationServer first;
    ASSERT_TRUE(announced.wait_for(1));
    EXPECT_EQ(center.permission(), Permission::allowed);
  }
  // A server that ends is not news: the next question finds out.
  EXPECT_EQ(center.permission(), Permission::unavailable);
  FakeNotificationServer second;
  ASSERT_TRUE(announced.wait_for(2));
  EXPECT_EQ(center.permission(), Permission::allowed);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(announced.now(), 2);
}

TEST(FreedesktopNotifications, AServerPresentAtTheFirstQuestionIsNotAnnounced) {
  FakeNotificationServer server;
  Announcements announced;
  FreedesktopNotifications center(kIdentity);
  center.on_available(announced.handler());
  EXPECT_EQ(center.permission(), Permission::allowed);
  // The watch's first report has come by the time a later reply does.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(center.permission(), Permission::allowed);
  EXPECT_EQ(announced.now(), 0);
  // No one to call any more: nothing breaks.
  center.on_available(nullptr);
}

TEST(FreedesktopNotifications, ClicksReachTheFirstHandlerWithIdentifierAndTarget) {
  FakeNotificationServer server;
  FreedesktopNotifications center(kIdentity);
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
  // Another action changes nothing: a later click on the same notification
  // still opens it. A close forgets it and a forged click does nothing; each
  // check is followed by a real click, which arrives after them.
  server.action(b, "other");
  server.click(b);
  server.close(c);
  server.click(c);
  server.forged_click(d);
  server.click(d);
  server.click(999);
  server.click(a);  // a notification may be clicked again while it stays
  ASSERT_TRUE(clicks.wait_for(4));
  EXPECT_EQ(clicks.all(), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                              {"outbound-a", "/work/a"},
                              {"outbound-b", "/activity"},
                              {"outbound-d", std::nullopt},
                              {"outbound-a", "/work/a"}}));
  EXPECT_TRUE(ignored.all().empty());
}

TEST(FreedesktopNotifications, ANewServerForgetsTheOldIds) {
  Clicks clicks;
  FreedesktopNotifications center(kIdentity);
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
  FreedesktopNotifications center(kIdentity);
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
