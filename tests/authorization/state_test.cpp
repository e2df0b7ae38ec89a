// The generation rules: a late background result must never overwrite a
// newer state, and each finishing operation publishes exactly what it set.
#include <gtest/gtest.h>

#include "authorization/flow.h"
#include "authorization/status.h"
#include "fixture.h"

namespace {

using namespace authorization;
using enrolment_test::Fixture;

PendingAuthorization waiting_request(const std::string& expires = "2026-01-01T00:10:00Z") {
  return PendingAuthorization{{std::string(43, 'i'), expires, "012345"},
                              std::string(43, 's'),
                              support::SecretText(std::string(43, 'v'))};
}

// A request that waits for the browser at generation 5.
void arrange_waiting(Fixture& f) {
  // Writes all three fields under inner_mutex so no other thread sees a pending request without
  // its matching status, and the status is taken from the request itself so its phase is
  // awaiting_browser.
  std::lock_guard lock(f.state->inner_mutex);
  f.state->inner.pending = waiting_request();
  f.state->inner.status = f.state->inner.pending->status();
  // Generation 5 is the "own" generation the tests pass in; any other number, such as 4 below,
  // stands for a result that started before a later change.
  f.state->inner.generation = 5;
}

TEST(FinishPendingPoll, EndsTheWaitingRequestOfItsOwnGeneration) {
  Fixture f;
  arrange_waiting(f);
  // The generation passed in matches the state's 5 and the phase is awaiting_browser, so the
  // finish applies.
  finish_pending_poll(f.app, 5, AuthorizationReason::AuthorizationExpired);
  EXPECT_EQ(f.status(), AuthorizationStatus::retry(AuthorizationReason::AuthorizationExpired));
  EXPECT_FALSE(f.pending());
  // The generation goes from 5 to 6, so any other background result still carrying 5 is ignored
  // from now on.
  EXPECT_EQ(f.generation(), 6u);
  // Exactly one authorization-status event is expected, so the finish must publish once and not
  // once per field it changed.
  ASSERT_EQ(f.shell.payloads("authorization-status").size(), 1u);
  EXPECT_EQ(f.shell.shows(), 1);
  // try_take consumes the wake signal, so a second finish would have to signal again.
  EXPECT_TRUE(f.notifications.wake.try_take());
}

// Each case moves exactly one condition away from the waiting state at generation 5. A finish that
// does not apply must leave status, request and generation untouched and must emit, show and wake
// nothing.
TEST(FinishPendingPoll, DoesNothingForAnotherGenerationOrPhase) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::optional<AuthorizationPhase> phase;
  };
  const Case cases[] = {
      {"stale generation", 4, AuthorizationPhase::AwaitingBrowser},
      {"redeeming", 5, AuthorizationPhase::Redeeming},
      {"ready", 5, AuthorizationPhase::Ready},
      {"no status", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    arrange_waiting(f);
    // Only the phase is changed; the pending request stays. The "redeeming" and "ready" cases
    // therefore show that the phase, and not just the presence of a request, decides whether the
    // poll may finish.
    if (c.phase) {
      auto status = *f.status();
      status.phase = *c.phase;
      f.set_status(status);
    } else {
      f.set_status(std::nullopt);
    }
    const auto before = f.status();
    finish_pending_poll(f.app, c.generation, AuthorizationReason::AuthorizationExpired);
    EXPECT_EQ(f.status(), before) << c.name;
    EXPECT_TRUE(f.pending()) << c.name;
    EXPECT_EQ(f.generation(), 5u) << c.name;
    EXPECT_TRUE(f.shell.events().empty()) << c.name;
    EXPECT_EQ(f.shell.shows(), 0) << c.name;
    EXPECT_FALSE(f.notifications.wake.try_take()) << c.name;
  }
}

// A redemption failure replaces even a ready status, but only while the state still has the
// generation the redemption began with.
TEST(FinishRedemptionFailure, OverwritesAnyPhaseOnlyForItsGeneration) {
  Fixture f;
  f.set_status(AuthorizationStatus::ready("someone"));
  {
    std::lock_guard lock(f.state->inner_mutex);
    f.state->inner.generation = 7;
  }
  // Generation 6 is older than the state's 7, so the ready status must survive and nothing is
  // published.
  finish_redemption_failure(f.app, 6, AuthorizationReason::RedemptionFailed);  // after a cancel
  EXPECT_EQ(f.status(), AuthorizationStatus::ready("someone"));
  EXPECT_TRUE(f.shell.events().empty());

  finish_redemption_failure(f.app, 7, AuthorizationReason::RedemptionFailed);
  EXPECT_EQ(f.status(), AuthorizationStatus::retry(AuthorizationReason::RedemptionFailed));
  // Unlike finish_pending_poll, this finish leaves the generation at 7.
  EXPECT_EQ(f.generation(), 7u);
  EXPECT_EQ(f.shell.payloads("authorization-status").size(), 1u);
  EXPECT_EQ(f.shell.shows(), 1);
}

// The begin marker belongs to the start whose owner number it records, not to the current
// generation, so a disconnect that moves the generation on cannot stop the owning start from
// releasing it.
TEST(BeginMarker, ClearedOnlyByTheStartThatHoldsIt) {
  Fixture f;
  {
    std::lock_guard lock(f.state->inner_mutex);
    f.state->inner.begin = true;
    f.state->inner.begin_owner = 3;
    f.state->inner.generation = 9;  // moved on since (a disconnect, say)
  }
  clear_begin(*f.state, 2);  // another start's release
  EXPECT_TRUE(f.begin());
  clear_begin(*f.state, 3);  // its own, even though the generation moved on
  EXPECT_FALSE(f.begin());
}

// Works on a bare RuntimeInner with no fixture or lock. The commit must set a ready status, return
// that same status, drop the request, raise the generation from 3 to 4 and clear begin, all in one
// call.
TEST(CommitStoredRedemption, ReadyWithTheNewClientAndNoRequest) {
  RuntimeInner inner;
  inner.pending = waiting_request();
  inner.generation = 3;
  inner.begin = true;
  auto status = commit_stored_redemption(inner, "client-1");
  EXPECT_EQ(status, AuthorizationStatus::ready("client-1"));
  EXPECT_EQ(inner.status, status);
  EXPECT_FALSE(inner.pending);
  EXPECT_EQ(inner.generation, 4u);
  EXPECT_FALSE(inner.begin);
}

// No status, and a retry status, both give no client id. Only the ready status, which carries one,
// does.
TEST(CurrentClientId, OnlyAStatusWithAClientIdHasOne) {
  Fixture f;
  EXPECT_EQ(current_client_id(f.app), std::nullopt);
  f.set_status(AuthorizationStatus::retry(AuthorizationReason::RedemptionResultLost));
  EXPECT_EQ(current_client_id(f.app), std::nullopt);
  f.set_status(AuthorizationStatus::ready("c-9"));
  EXPECT_EQ(current_client_id(f.app), "c-9");
}

TEST(EmitStatus, SendsTheRecordAndWakesTheNotificationLoop) {
  Fixture f;
  // The emitted payload always has all eight keys in a fixed order, with null for the fields a
  // ready status lacks.
  emit_status(f.app, AuthorizationStatus::ready("c-1"));
  auto events = f.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "authorization-status");
  EXPECT_EQ(events[0].payload,
            "{\"version\":1,\"phase\":\"ready\",\"requestId\":null,\"expiresAt\":null,"
            "\"clientId\":\"c-1\",\"reason\":null,\"action\":null,\"confirmationCode\":null}");
  EXPECT_TRUE(f.notifications.wake.try_take());
  // The second try_take fails, so one emit signals the notification loop exactly once.
  EXPECT_FALSE(f.notifications.wake.try_take());
}

}  // namespace
