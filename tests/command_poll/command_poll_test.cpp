/*
 * Tests the command-waiting poll, from the pure rules to the running loop. parse_answer and
 * parse_retry_after read the service's body and header strictly, Trigger decides whether an answer
 * starts a run, and wait_after with next_failure_count turns each outcome into the next wait. The
 * CommandLoop fixture then runs run_command_loop on a thread against a local dev service under a
 * ManualClock. Each step queues an answer, advances virtual time to the loop's deadline and checks
 * both the next wait and the run count kept by a stub supervisor driver.
 */
#include "command_poll/command_poll.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "command_poll/command_loop.h"
#include "companion_sync/sync_fixture.h"
#include "doubles/dev_service.h"
#include "doubles/manual_clock.h"

namespace {

using command_poll::Answer;
using namespace std::chrono_literals;

// waiting must be a boolean. commandId may be a string, an empty one included, or null.
// pollAfterSeconds must be a non-negative integer literal that fits in 64 bits:
// 18446744073709551615 passes, one more fails, and 5.0 fails although its value is whole. A
// repeated key or trailing text refuses the answer.
TEST(CommandAnswer, StrictReading) {
  struct Case {
    const char* body;
    std::optional<Answer> expected;
  };
  const Case cases[] = {
      {R"({"waiting":true,"commandId":"c1","pollAfterSeconds":5})", Answer{true, "c1", 5}},
      {R"({"waiting":false})", Answer{false, std::nullopt, std::nullopt}},
      {R"({"waiting":false,"commandId":null,"pollAfterSeconds":null,"extra":[1]})",
       Answer{false, std::nullopt, std::nullopt}},
      {R"({"waiting":true,"pollAfterSeconds":18446744073709551615})",
       Answer{true, std::nullopt, 18446744073709551615ull}},
      {R"({"waiting":true,"commandId":""})", Answer{true, "", std::nullopt}},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {R"({"commandId":"c1"})", std::nullopt},
      {R"({"waiting":"true"})", std::nullopt},
      {R"({"waiting":1})", std::nullopt},
      {R"({"waiting":true,"waiting":false})", std::nullopt},
      {R"({"waiting":true,"commandId":7})", std::nullopt},
      {R"({"waiting":true,"pollAfterSeconds":-1})", std::nullopt},
      {R"({"waiting":true,"pollAfterSeconds":2.5})", std::nullopt},
      {R"({"waiting":true,"pollAfterSeconds":5.0})", std::nullopt},
      {R"({"waiting":true,"pollAfterSeconds":18446744073709551616})", std::nullopt},
      {R"({"waiting":true,"pollAfterSeconds":"5"})", std::nullopt},
      {R"({"waiting":true} {})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_poll::parse_answer(c.body), c.expected) << c.body;
  }
}

// Only the delay-seconds form is read: white space is trimmed, at most one '+' is allowed, leading
// zeros are fine and the value must fit in 64 bits. An HTTP date, a sign alone, a minus sign, a
// decimal or inner white space all give nothing.
TEST(RetryAfter, DelaySecondsOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"120", 120},
      {"  +120\t", 120},
      {"+0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"1 2", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"12\x7f", std::nullopt},
      {"12\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_poll::parse_retry_after(c.value), c.expected) << c.value;
  }
}

// A run starts only for a waiting answer with an id while no run is busy. A busy refusal records
// nothing. c1 is accepted at 10 s, so it is refused at 110 s and at 309 s (299 s later). c2 is new
// at 310 s, and c1 starts again at 320 s, 310 s after its acceptance.
TEST(Trigger, StartsEachCommandAtMostOncePerFiveMinutes) {
  command_poll::Trigger trigger;
  const Answer c1{true, "c1", std::nullopt};
  const Answer c2{true, "c2", std::nullopt};
  struct Step {
    const char* what;
    Answer answer;
    std::chrono::seconds at;
    bool busy;
    bool expected;
  };
  const Step steps[] = {
      {"busy: nothing recorded", c1, 0s, true, false},
      {"idle again: the same id starts", c1, 10s, false, true},
      {"repeated 100 s later", c1, 110s, false, false},
      {"repeated 299.9 s later is still within the window", c1, 309s, false, false},
      {"a new id starts at once", c2, 310s, false, true},
      {"the first id again after 300 s", c1, 320s, false, true},
      {"waiting without an id", Answer{true, std::nullopt, 5}, 900s, false, false},
      {"an id that is not waiting", Answer{false, "c9", std::nullopt}, 901s, false, false},
      {"the ignored id was not recorded", Answer{true, "c9", std::nullopt}, 902s, false, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(trigger.should_start(s.answer, s.at, s.busy), s.expected) << s.what;
  }
  // Repeats inside the window do not refresh the acceptance time.
  command_poll::Trigger fresh;
  // Refused at 299 s and accepted at 300 s, so the window after an acceptance is [t, t + 300 s),
  // measured from the first acceptance and not from later refusals.
  EXPECT_TRUE(fresh.should_start(c1, 0s, false));
  EXPECT_FALSE(fresh.should_start(c1, 299s, false));
  EXPECT_TRUE(fresh.should_start(c1, 300s, false));
}

TEST(Waits, ByOutcome) {
  using command_poll::Answered;
  using command_poll::Failed;
  using command_poll::NoCredential;
  using command_poll::RateLimited;
  struct Case {
    command_poll::Outcome outcome;
    std::chrono::seconds expected;
  };
  // An answer's pollAfterSeconds is clamped to 15–300 s, and an answer without one waits 30 s. A
  // Retry-After value is clamped the same way, and a missing one waits 300 s. No credential waits
  // 60 s.
  const Case cases[] = {
      {Answered{Answer{true, "c", 5}}, 15s},
      {Answered{Answer{true, "c", 100}}, 100s},
      {Answered{Answer{true, "c", 100000}}, 300s},
      {Answered{Answer{false, std::nullopt, std::nullopt}}, 30s},
      {RateLimited{120}, 120s},
      {RateLimited{5}, 15s},
      {RateLimited{std::nullopt}, 300s},
      {RateLimited{999999}, 300s},
      {NoCredential{}, 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(command_poll::wait_after(c.outcome, 0), c.expected);

  std::uint32_t failures = 0;
  std::vector<std::chrono::seconds> waits;
  // The failure wait doubles from 60 s and is capped at 300 s: 60, 120, 240, then 480 capped to
  // 300.
  for (int i = 0; i < 5; ++i) {
    failures = command_poll::next_failure_count(failures, Failed{});
    waits.push_back(command_poll::wait_after(Failed{}, failures));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 300s, 300s}));
  // A rate limit resets the failure count to 0, so the next failure waits 60 s again.
  failures = command_poll::next_failure_count(failures, RateLimited{});
  EXPECT_EQ(failures, 0u);
  // The count saturates at UINT32_MAX instead of wrapping to 0, and the wait stays at the 300 s
  // cap.
  failures = command_poll::next_failure_count(UINT32_MAX, Failed{});
  EXPECT_EQ(failures, UINT32_MAX);
  EXPECT_EQ(command_poll::wait_after(Failed{}, failures), 300s);
}

// The loop against the local service in virtual time: each queued answer
// decides the next wait and whether a run starts.
class CommandLoop : public ::testing::Test {
 protected:
  CommandLoop()
      : service_(options()),
        sync_(clock_, {.api_origin = service_.api_origin(), .http = service_.client_options()}) {
    // Sets up the route's state, marks the app ready as client-a and keeps a credential whose
    // 43-character token the request-body check at the end expects.
    service_.merge_module_state("command_waiting", {{"holdMs", 0}});
    sync_.set_ready("client-a");
    auto credential = std::make_shared<notifications::Credential>();
    credential->client_id = "client-a";
    credential->client_token = support::SecretText(std::string(43, 't'));
    sync_.notifications.keep_credential(credential);
    // The stub stands in for a real run: each start must be an explicit one and is counted in
    // starts_, and the empty result means the run did not fail.
    sync_.supervisor.driver = [this](const core::App&, const std::filesystem::path&,
                                     bool explicit_run) {
      EXPECT_TRUE(explicit_run);
      ++starts_;
      return std::optional<sync_status::CompanionFailure>();
    };
  }

  static test_doubles::DevServiceOptions options() {
    test_doubles::DevServiceOptions o;
    o.routes = {"command_waiting"};
    return o;
  }

  // Advances virtual time to the loop's wake-up.
  void wake_loop() {
    // ASSERT inside a void helper only leaves the helper, so a missing deadline ends this call but
    // not the test.
    auto left = clock_.next_deadline_in();
    ASSERT_TRUE(left);
    clock_.advance(*left);
  }

  ~CommandLoop() override {
    // stop_ is set first, then virtual time jumps an hour so any pending sleep ends and the loop
    // sees the flag. Without the jump, join would wait forever on a virtual sleep.
    stop_ = true;
    clock_.advance(std::chrono::hours(1));
    if (loop_.joinable()) loop_.join();
  }

  // clock_ must be declared before sync_, whose constructor takes it, because members are built in
  // declaration order.
  test_doubles::ManualClock clock_;
  test_doubles::DevService service_;
  sync_test::SyncApp sync_;
  std::atomic<int> starts_{0};
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST_F(CommandLoop, WaitsAndStartsForEveryOutcome) {
  struct Step {
    const char* what;
    nlohmann::json item;   // null: nothing queued
    nlohmann::json state;  // merged into the route's state first
    std::chrono::seconds wait;
    int starts;  // total runs started so far
    bool busy = false;
  };
  const nlohmann::json none = nullptr;
  const nlohmann::json keep = nlohmann::json::object();
  // Malformed answers count as failures, so 503, 500, an empty body, a text "waiting" and a
  // negative poll time give 60, 120, 240, 300 and 300 s. By the following cmd-1 step, more than
  // 1000 virtual seconds have passed since cmd-1 was accepted, so it starts again.
  const Step steps[] = {
      {"nothing waiting", none, keep, 30s, 0},
      {"a command with pollAfterSeconds 5", "cmd-1", {{"pollAfterSeconds", 5}}, 15s, 1},
      {"the same command 15 s later", "cmd-1", keep, 15s, 1},
      {"a server error", {{"status", 503}}, keep, 60s, 1},
      {"another server error", {{"status", 500}}, keep, 120s, 1},
      {"an empty body", {{"raw", ""}}, keep, 240s, 1},
      {"waiting as a text", {{"answer", {{"waiting", "yes"}}}}, keep, 300s, 1},
      {"a negative poll time",
       {{"answer", {{"waiting", false}, {"pollAfterSeconds", -1}}}},
       keep,
       300s,
       1},
      {"the same command after more than 300 s", "cmd-1", {{"pollAfterSeconds", 100000}}, 300s, 2},
      {"rate limited with 120", {{"status", 429}, {"retryAfter", " +120 "}}, keep, 120s, 2},
      {"a failure after a rate limit starts over", {{"status", 502}}, keep, 60s, 2},
      {"rate limited with 5", {{"status", 429}, {"retryAfter", "5"}}, keep, 15s, 2},
      {"rate limited with a date",
       {{"status", 429}, {"retryAfter", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       keep,
       300s,
       2},
      {"rate limited without the header", {{"status", 429}}, keep, 300s, 2},
      {"a command while a run is under way",
       "cmd-2",
       {{"pollAfterSeconds", nullptr}},
       30s,
       2,
       true},
      {"the same command once idle", "cmd-2", keep, 30s, 3},
      {"waiting without an id", {{"answer", {{"waiting", true}}}}, keep, 30s, 3},
      {"an id that is not waiting",
       {{"answer", {{"waiting", false}, {"commandId", "cmd-3"}}}},
       keep,
       30s,
       3},
      {"extra keys are accepted",
       {{"answer", {{"waiting", true}, {"commandId", "cmd-4"}, {"x", 1}}}},
       keep,
       30s,
       4},
  };
  std::size_t sleeps = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // State is merged before the item is queued so that it applies to this answer. An empty object
    // leaves the route's state as it was.
    if (!step.state.empty()) service_.merge_module_state("command_waiting", step.state);
    if (!step.item.is_null()) service_.queue("command-waiting", step.item);
    sync_.supervisor.running = step.busy;
    // The first step starts the loop thread, which polls at once. Later steps wake it by advancing
    // to its deadline.
    if (sleeps == 0) {
      loop_ = std::thread([this] { command_poll::run_command_loop(sync_.app, &stop_); });
    } else {
      wake_loop();
    }
    // The n-th sleep starting shows the loop has handled this step's answer, so the deadline now
    // pending is the wait it chose.
    ASSERT_TRUE(clock_.wait_for_sleeps_started(++sleeps));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(clock_.next_deadline_in(), std::optional<support::Duration>(step.wait));
    // Skipped while busy, because supervisor.running is forced true and the app would not be idle.
    if (!step.busy) {
      ASSERT_TRUE(sync_.wait_idle());
    }
    EXPECT_EQ(starts_.load(), step.starts);
  }
  sync_.supervisor.running = false;

  // A 401 counts as a failure and drops the cached credential.
  service_.queue("command-waiting", {{"status", 401}});
  wake_loop();
  ASSERT_TRUE(clock_.wait_for_sleeps_started(++sleeps));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(clock_.next_deadline_in(), std::optional<support::Duration>(60s));
  EXPECT_EQ(sync_.notifications.cached_credential(), nullptr);

  // Each poll is a POST whose body carries the client id and the kept token.
  const auto sent = service_.requests("/agent-api/v1/client-session/command-waiting");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().method, "POST");
  EXPECT_EQ(sent.front().body,
            R"({"clientId":"client-a","clientToken":")" + std::string(43, 't') + R"("})");
  // A poll may be asked again harmlessly, so every poll rides the one kept
  // TLS connection.
  for (const auto& request : sent) EXPECT_EQ(request.connection, sent.front().connection);
}

// With no status and no credential the loop sends no request at all, and it waits 60 s on each of
// three cycles while starting nothing.
TEST_F(CommandLoop, WithoutCredentialAsksEveryMinute) {
  sync_.clear_status();
  sync_.notifications.keep_credential(nullptr);
  loop_ = std::thread([this] { command_poll::run_command_loop(sync_.app, &stop_); });
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.wait_for_sleeps_started(n));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(clock_.next_deadline_in(), std::optional<support::Duration>(60s));
    clock_.advance(60s);
  }
  EXPECT_TRUE(service_.requests("/agent-api/v1/client-session/command-waiting").empty());
  EXPECT_EQ(starts_.load(), 0);
}

}  // namespace
