/*
 * Tests the notification loop in three ways. A pure table checks wait_after, which turns a pass
 * outcome into the next wait. The loop also runs on its own thread against the fixture's virtual
 * clock. Single passes through poll_notifications check what reached the service, the notification
 * center, the page and the secret store. Tests that start the loop drive it only with wake_loop,
 * announce_available and clock advances, and read each sleep through nth_wait, so every step sets
 * the scene, wakes the loop and then reads the wait. The fixture's destructor stops the loop and
 * waits for the task pool, so a test may end with the loop still running.
 */
#include "notifications/loop.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "notifications/credential.h"

namespace notifications_test {
namespace {

using namespace std::chrono_literals;
using platform::Permission;
using test_doubles::MemoryCredentialStore;

// The choice off, or any permission other than allowed or suppressed, always gives 600 s.
// Suppressed with the choice on gives 30 s whether enabled is false or unknown. Allowed with the
// choice on follows the service answer: unknown 120 s, true 30 s, false 600 s.
TEST(NotificationWaits, OneRowPerCase) {
  struct Case {
    bool on;
    Permission permission;
    std::optional<bool> enabled;
    std::chrono::seconds wait;
  } cases[] = {
      {true, Permission::suppressed, false, 30s},
      {true, Permission::suppressed, std::nullopt, 30s},
      {false, Permission::suppressed, false, 600s},
      {true, Permission::allowed, std::nullopt, 120s},
      {true, Permission::allowed, true, 30s},
      {true, Permission::allowed, false, 600s},
      {false, Permission::allowed, false, 600s},
      {true, Permission::denied, false, 600s},
      {true, Permission::undetermined, false, 600s},
      {true, Permission::unavailable, false, 600s},
  };
  for (const auto& c : cases) {
    // The braces build a PassOutcome in the order choice, permission, enabled, the same order
    // compared at the single-pass test below.
    EXPECT_EQ(notifications::wait_after({c.on, c.permission, c.enabled}), c.wait)
        << c.on << " " << platform::permission_name(c.permission);
  }
}

// Each test gets a reset service whose module state holds the client's token, an enrolled client
// in the secret store, and a ready authorization status.
class NotificationLoop : public Fixture {};

// The loop in virtual time: each row sets the scene, wakes the loop, and
// reads the wait it starts after its pass.
TEST_F(NotificationLoop, EachPassEndsInItsWait) {
  // Rows build on each other: a scene changes only what differs from the row before, so moving a
  // row changes what it tests. For example, "permission denied" turns the choice on for every
  // later row, and "enabled, no items" restores the record that "no managed client" cleared.
  struct Row {
    const char* what;
    std::function<void()> scene;
    std::chrono::seconds wait;
    // A pass that stops at the choice, the permission, readiness or a missing record sends no
    // claim.
    std::size_t claims;  // claims sent by this pass
  };
  Row rows[] = {
      {"choice off: no request", [] {}, 600s, 0},
      {"permission denied",
       [&] {
         choose(true);
         center.set_permission(Permission::denied);
       },
       600s, 0},
      {"permission undetermined", [&] { center.set_permission(Permission::undetermined); }, 600s,
       0},
      {"permission unavailable", [&] { center.set_permission(Permission::unavailable); }, 600s, 0},
      {"suppressed with the choice on", [&] { center.set_permission(Permission::suppressed); }, 30s,
       0},
      {"not enrolled",
       [&] {
         center.set_permission(Permission::allowed);
         set_ready(false);
       },
       120s, 0},
      {"no managed client",
       [&] {
         set_ready(true);
         managed->set_text(std::nullopt);
       },
       120s, 0},
      {"enabled, no items",
       [&] {
         managed->set_text(managed_record(kClientId, kToken));
         // A queued answer serves only the next claim. The "enabled false" row queues nothing, so
         // its claim is answered from the module state it just changed.
         service.queue("notifications-claim", {{"items", nlohmann::json::array()}});
       },
       30s, 1},
      {"enabled false",
       [&] {
         service.merge_module_state("notifications", {{"enabled", false}});
       },
       600s, 1},
      {"server error",
       [&] {
         // Server errors, a closed connection, a malformed body and a 401 all leave enabled
         // unknown and share the 120 s wait of "not enrolled".
         service.queue("notifications-claim", {{"status", 500}});
       },
       120s, 1},
      {"closed connection",
       [&] {
         service.queue("notifications-claim", {{"close", true}});
       },
       120s, 1},
      {"malformed answer",
       [&] {
         service.queue("notifications-claim", {{"shape", "null_list"}});
       },
       120s, 1},
      {"unauthorized",
       [&] {
         service.queue("notifications-claim", {{"status", 401}});
       },
       120s, 1},
  };
  // nth_wait blocks until the sleep with that ordinal has started, so this counter must grow by
  // exactly one per pass.
  std::size_t waits = 0;
  std::size_t claims = 0;
  for (auto& row : rows) {
    row.scene();
    // Counted before the pass starts: the first row starts the loop.
    const auto events = shell.payloads("notification-settings").size();
    // Only the first row starts the thread; later rows wake the sleeping loop, which runs a fresh
    // pass before its next sleep.
    if (waits > 0) {
      notifications.wake_loop();
    } else {
      start_loop();
    }
    const auto wait = nth_wait(++waits);
    ASSERT_TRUE(wait) << row.what;
    EXPECT_EQ(*wait, row.wait) << row.what;
    claims += row.claims;
    // sent() returns every request recorded since the reset, so it is compared with the running
    // total.
    EXPECT_EQ(sent().size(), claims) << row.what;
    // Every pass tells the page, whether it asked the service or not.
    EXPECT_EQ(shell.payloads("notification-settings").size(), events + 1) << row.what;
  }
  // No claim in the table returned any items.
  EXPECT_EQ(center.show_calls(), 0);

  // The wait ends by itself when its time has passed.
  service.merge_module_state("notifications", {{"enabled", true}});
  // With enabled true in the module state, the unscripted claim is answered with enabled true,
  // which gives a 30 s wait.
  notifications.wake_loop();
  ASSERT_EQ(nth_wait(++waits), support::Duration(30s));
  // 29 s is one second short of the deadline, so no new sleep may start within the 50 ms of real
  // time allowed. The second advance then ends the wait.
  clock.advance(29s);
  EXPECT_FALSE(clock.wait_for_sleeps_started(waits + 1, 50ms));
  clock.advance(1s);
  ASSERT_EQ(nth_wait(++waits), support::Duration(30s));
  // Two more claims: one from the pass after the wake and one from the pass after the deadline.
  EXPECT_EQ(sent().size(), claims + 2);
}

// A wake-up given while a pass is still running is kept, and the wait that follows that pass
// returns at once.
TEST_F(NotificationLoop, AWakeUpDuringAPassEndsTheNextWaitAtOnce) {
  choose(true);
  // The claim stalls; a wake-up given meanwhile is kept for the wait.
  service.queue("notifications-claim", {{"delayMs", 300}, {"items", nlohmann::json::array()}});
  start_loop();
  // Polls in real time, for at most 10 s, until the claim is recorded; the pass is then held in
  // the scripted 300 ms delay.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (sent().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  // No sleeper yet proves that both wake-ups arrive during the pass, not during a wait.
  ASSERT_EQ(clock.sleepers(), 0u);
  notifications.wake_loop();
  notifications.wake_loop();  // two count as one
  // The second pass follows without any advance of the clock; the third
  // waits its 30 s.
  ASSERT_TRUE(nth_wait(2));
  // The kept wake ended the first sleep at once, so the second pass ran and its sleep is the full
  // 30 s.
  EXPECT_EQ(nth_wait(2), support::Duration(30s));
  // The two wake-ups were merged, so nothing ends the second sleep and no third one starts within
  // 100 ms.
  EXPECT_FALSE(clock.wait_for_sleeps_started(3, 100ms));
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(NotificationLoop, ANotificationServerThatAppearsEndsTheLongWaitAtOnce) {
  choose(true);
  center.set_permission(Permission::unavailable);
  start_loop();
  // Unavailable sends no claim and sleeps the long 600 s.
  ASSERT_EQ(nth_wait(1), support::Duration(600s));
  EXPECT_TRUE(sent().empty());
  center.set_permission(Permission::allowed);
  // The permission is switched before the announcement, so the pass it triggers reaches the
  // service.
  ASSERT_TRUE(center.announce_available());
  // No time passes on the loop's clock.
  ASSERT_EQ(nth_wait(2), support::Duration(30s));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(NotificationLoop, GateOffAndMissingPermissionSendNothingButTellThePage) {
  struct Case {
    bool on;
    Permission permission;
    const char* settings;
  } cases[] = {
      {false, Permission::allowed,
       R"({"onThisComputer":false,"enabled":null,"ownerKnown":true,"permitted":true,"permission":"allowed","recent":[]})"},
      {true, Permission::denied,
       R"({"onThisComputer":true,"enabled":null,"ownerKnown":true,"permitted":false,"permission":"denied","recent":[]})"},
  };
  for (const auto& c : cases) {
    choose(c.on);
    center.set_permission(c.permission);
    // poll_notifications runs one pass on the test thread, with no loop thread involved.
    const auto pass = notifications::poll_notifications(app);
    // enabled stays unknown because neither gate lets the pass claim.
    EXPECT_EQ(pass, (notifications::PassOutcome{c.on, c.permission, false}));
    EXPECT_EQ(shell.payloads("notification-settings").back(), c.settings);
  }
  // The choice and the permission are checked before any credential is read.
  EXPECT_TRUE(sent().empty());
  // Nothing was read from the secret store either.
  EXPECT_EQ(managed->calls(MemoryCredentialStore::Op::Read), 0);
}

// A pass reads the store only when no credential is cached. Pass 1 reads (1 read) and gets 500,
// which keeps the cache. Pass 2 uses the cache, gets 401 and drops it. Pass 3 reads again (2
// reads) and gets the unscripted answer, enabled true.
TEST_F(NotificationLoop, UnauthorizedDropsTheCachedCredentialAndTheNextClaimReadsTheStoreAgain) {
  choose(true);
  service.queue("notifications-claim", {{"status", 500}});
  service.queue("notifications-claim", {{"status", 401}});
  const auto reads = [&] { return managed->calls(MemoryCredentialStore::Op::Read); };
  EXPECT_EQ(notifications::poll_notifications(app).enabled, std::nullopt);
  EXPECT_EQ(reads(), 1);
  EXPECT_NE(notifications.cached_credential(), nullptr);
  // A 500 keeps the cache.
  EXPECT_EQ(notifications::poll_notifications(app).enabled, std::nullopt);
  EXPECT_EQ(reads(), 1);
  EXPECT_EQ(notifications.cached_credential(), nullptr);  // the 401 of the second pass
  EXPECT_EQ(notifications::poll_notifications(app).enabled, true);
  EXPECT_EQ(reads(), 2);
  // All three claims carry the same id and token, because the second read finds the same record.
  for (const auto& body : sent_bodies()) {
    EXPECT_EQ(body.dump(),
              R"({"action":"claim","clientId":"client-notify","clientToken":")" + kToken + R"("})");
  }
}

// notification_credential caches only while the status is ready. Not ready returns null and clears
// the cache, so becoming ready again costs a second store read.
TEST_F(NotificationLoop, NotReadyDropsTheCacheAndReadyReadsTheStoreAgain) {
  EXPECT_NE(notifications::notification_credential(app), nullptr);
  EXPECT_NE(notifications.cached_credential(), nullptr);
  set_ready(false);
  EXPECT_EQ(notifications::notification_credential(app), nullptr);
  EXPECT_EQ(notifications.cached_credential(), nullptr);
  set_ready(true);
  EXPECT_NE(notifications::notification_credential(app), nullptr);
  EXPECT_EQ(managed->calls(MemoryCredentialStore::Op::Read), 2);
}

TEST_F(NotificationLoop, ShowsRemembersAndReportsEachItemInOrder) {
  choose(true);
  service.merge_module_state("notifications", {{"enabled", false}});
  // This entry is in the recent list before the pass; the enabled false answer removes it.
  notifications.remember({"old", "t", "b", "u", "/activity"});
  // The scripted failure hits the first show attempt, which is item 1.
  center.script_show_failure("the system did not confirm the notification");
  service.queue("notifications-claim",
                {{"items",
                  {item(1, "mentioned", "/work/one", nullptr), item(2), item(3, "update", "/x"),
                   nlohmann::json{{"id", "bad"}, {"kind", "update"}, {"path", "/work/a"}}}}});
  // enabled false: the recent list is emptied first, the items still shown.
  EXPECT_EQ(notifications::poll_notifications(app).enabled, false);

  const auto shown = center.shown();
  ASSERT_EQ(shown.size(), 2u);  // item 1's show failed, "bad" was dropped
  EXPECT_EQ(shown[0].identifier, delivery_id(2));
  EXPECT_EQ(shown[0].title, "Вам назначили задачу");
  EXPECT_EQ(shown[0].body, "Задача");
  EXPECT_EQ(shown[0].target, "/work/item-1");
  EXPECT_EQ(shown[1].identifier, delivery_id(3));
  // "/x" is not an accepted console path, so item 3 points at the activity page.
  EXPECT_EQ(shown[1].target, "/activity");
  // The failed show counts as a call; the item with id "bad" never reaches the center.
  EXPECT_EQ(center.show_calls(), 3);

  // Reports follow item order. A failed show is reported with delivered false and the center's
  // error text; the dropped item gets no report.
  EXPECT_EQ(reports(), nlohmann::json::parse(R"([
      {"deliveryId":")" + delivery_id(1) + R"(","delivered":false,
       "error":"the system did not confirm the notification"},
      {"deliveryId":")" + delivery_id(2) + R"(","delivered":true,"error":null},
      {"deliveryId":")" + delivery_id(3) + R"(","delivered":true,"error":null}])"));

  const auto settings = nlohmann::json::parse(shell.payloads("notification-settings").back());
  EXPECT_EQ(settings["enabled"], false);
  // Only items shown successfully are remembered, newest first, and "old" is gone.
  ASSERT_EQ(settings["recent"].size(), 2u);
  EXPECT_EQ(settings["recent"][0]["id"], delivery_id(3));
  EXPECT_EQ(settings["recent"][0]["url"], service.console_url("/activity"));
  EXPECT_EQ(settings["recent"][1]["url"], service.console_url("/work/item-1"));
}

TEST_F(NotificationLoop, FiveItemsWithDuplicates) {
  choose(true);
  service.queue("notifications-claim",
                {{"items", {item(1), item(2), item(1), item(3), item(4), item(5), item(6)}}});
  ASSERT_EQ(notifications::poll_notifications(app).enabled, true);
  // Every delivery was shown, the repeated id twice; the list holds it once.
  EXPECT_EQ(center.shown().size(), 7u);
  EXPECT_EQ(reports().size(), 7u);
  std::vector<std::string> ids;
  for (const auto& entry : notifications.settings(true, Permission::allowed).recent) {
    ids.push_back(entry.id);
  }
  // Seen in order 1,2,1,3,4,5,6: the second 1 moves ahead of 2, so when 6 arrives the list is full
  // and 2 is dropped as the oldest.
  EXPECT_EQ(ids, (std::vector<std::string>{delivery_id(6), delivery_id(5), delivery_id(4),
                                           delivery_id(3), delivery_id(1)}));
}

// The queued 401 answers the first report only.
TEST_F(NotificationLoop, AReportAnswered401DoesNotStopThePass) {
  choose(true);
  service.queue("notifications-claim", {{"items", {item(1), item(2)}}});
  service.queue("notifications-report", {{"status", 401}});
  ASSERT_EQ(notifications::poll_notifications(app).enabled, true);
  EXPECT_EQ(center.shown().size(), 2u);
  EXPECT_EQ(reports().size(), 2u);
  // The 401 clears the cached credential, yet the pass still shows, reports and remembers both
  // items.
  EXPECT_EQ(notifications.cached_credential(), nullptr);
  EXPECT_EQ(notifications.settings(true, Permission::allowed).recent.size(), 2u);
}

TEST_F(NotificationLoop, MalformedAnswersShowNothing) {
  choose(true);
  const std::vector<nlohmann::json> scripts = {
      {{"shape", "null_list"}},
      {{"shape", "duplicate_key"}},
      {{"shape", "unknown_kind"}},
      {{"shape", "kind_case"}},
      {{"shape", "missing_path"}},
      {{"shape", "not_json"}},
      {{"shape", "not_object"}},
      {{"shape", "enabled_text"}},
      {{"shape", "trailing_value"}},
      {{"status", 409}},
      {{"status", 503}},
      {{"close", true}},
      {{"raw", "", "status", 204}},
  };
  for (const auto& script : scripts) {
    service.queue("notifications-claim", script);
    const auto pass = notifications::poll_notifications(app);
    // Each of these answers leaves enabled unknown, and wait_after maps unknown to 120 s.
    EXPECT_EQ(pass.enabled, std::nullopt) << script.dump();
    EXPECT_EQ(notifications::wait_after(pass), support::Duration(120s)) << script.dump();
  }
  EXPECT_EQ(center.show_calls(), 0);
  EXPECT_TRUE(reports().empty());
  // Each script cost exactly one claim, so a pass does not retry.
  EXPECT_EQ(sent().size(), scripts.size());
  // Answers whose items are not acceptable are not errors: the items are
  // dropped or pointed at the activity page.
  service.queue("notifications-claim", {{"shape", "bad_id"}});
  // The first queued answer serves the first poll: its item is dropped, so nothing is shown. The
  // second poll's item is shown with its path replaced.
  service.queue("notifications-claim", {{"shape", "foreign_path"}});
  EXPECT_EQ(notifications::poll_notifications(app).enabled, true);
  EXPECT_EQ(center.show_calls(), 0);
  EXPECT_EQ(notifications::poll_notifications(app).enabled, true);
  ASSERT_EQ(center.shown().size(), 1u);
  EXPECT_EQ(center.shown()[0].target, "/activity");
}

// Titles reach the center unescaped, control bytes included, and a 100 KiB title is cut to 140
// characters.
TEST_F(NotificationLoop, HostileTextsArriveAsPlainCutText) {
  choose(true);
  const std::string huge(100 * 1024, 'A');
  service.queue("notifications-claim",
                {{"items",
                  {item(1, "update", "/work/x", "<b>hi</b> & <script>alert(1)</script>"),
                   item(2, "update", "/work/x", std::string("a\x01\x1b[31mb\x7f", 9)),
                   item(3, "update", "/work/x", huge)}}});
  ASSERT_EQ(notifications::poll_notifications(app).enabled, true);
  const auto shown = center.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].body, "<b>hi</b> & <script>alert(1)</script>");
  EXPECT_EQ(shown[1].body, std::string("a\x01\x1b[31mb\x7f", 9));
  EXPECT_EQ(shown[2].body, std::string(140, 'A'));
}

}  // namespace
}  // namespace notifications_test
