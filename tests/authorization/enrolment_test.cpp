// Enrolment end to end against the local service: start, approval through the
// callback URL or the poll, redemption into the secret store, and every way a
// request ends early. The service checks each request's exact wire form and
// PKCE; a test fails when it recorded a violation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authorization/callback.h"
#include "authorization/commands.h"
#include "authorization/failures.h"
#include "authorization/flow.h"
#include "authorization/machine.h"
#include "authorization/service.h"
#include "authorization/status_json.h"
#include "fixture.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace {

using namespace authorization;
using enrolment_test::Fixture;
using nlohmann::json;
using Op = test_doubles::MemoryCredentialStore::Op;
using namespace std::chrono_literals;

// Every test talks to this one program-wide service. SetUp resets it, so the rules, holds and
// recorded requests of one test do not reach the next.
test_doubles::DevService& service() { return enrolment_test::shared_service(); }

// These are the retryable end states the tests compare against. Each one is the retry status
// paired with a single reason. StartIsAllowedOnlyWithoutAStatusOrAfterARetryableEnd shows that a
// status such as kDenied or kLost still lets a new start go ahead.
const AuthorizationStatus kExpired =
    AuthorizationStatus::retry(AuthorizationReason::AuthorizationExpired);
const AuthorizationStatus kDenied =
    AuthorizationStatus::retry(AuthorizationReason::AuthorizationDenied);
const AuthorizationStatus kCanceled =
    AuthorizationStatus::retry(AuthorizationReason::AuthorizationCanceled);
const AuthorizationStatus kFailed =
    AuthorizationStatus::retry(AuthorizationReason::RedemptionFailed);
const AuthorizationStatus kLost =
    AuthorizationStatus::retry(AuthorizationReason::RedemptionResultLost);

// The display name carries surrounding spaces so that trimming can be checked: the first test
// expects "Work Mac" in the request body. The scope defaults to absent, which the same test checks
// as a missing activationScope key.
StartAuthorizationInput input(std::optional<std::string> scope = std::nullopt) {
  return {"  Work Mac ", {"claude", "kimi"}, std::move(scope)};
}

// A missing status counts as having no phase. Wait predicates can therefore take the raw optional
// without checking it first.
bool phase_is(const std::optional<AuthorizationStatus>& s, AuthorizationPhase phase) {
  return s && s->phase == phase;
}

class Enrolment : public ::testing::Test {
 protected:
  // Resets the shared service, then builds a fresh Fixture. The Fixture's constructor points the
  // app's API and console origins at the service and copies the manual clock's time into the
  // service's module state.
  void SetUp() override {
    service().reset();
    f = std::make_unique<Fixture>(&service());
  }

  // Loops in several tests call TearDown and SetUp by hand so that each case runs on a fresh
  // fixture. This also runs the violation checks once per case, so a case that made the service
  // record a violation fails under its own SCOPED_TRACE.
  void TearDown() override {
    f.reset();  // every background task has ended once this returns
    // Each service module keeps a "violations" key only when a request broke its wire-form or PKCE
    // checks. Dumping the whole module state puts the recorded details into the failure message.
    auto authorizations = service().module_state("browser_authorizations");
    EXPECT_FALSE(authorizations.contains("violations")) << authorizations.dump();
    auto sessions = service().module_state("client_session");
    EXPECT_FALSE(sessions.contains("violations")) << sessions.dump();
  }

  // On a failed start this records the failure and then throws, so callers always get a value and
  // never an error result. The error code is read only when the result is not ok.
  BeginAuthorizationOutput start() {
    auto out = start_authorization(f->app, input());
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : std::string(out.error().code));
    if (!out.ok()) throw std::runtime_error("start failed");
    return std::move(out.value());
  }

  // The service's view of the newest request.
  json service_request() {
    // Takes the last entry of the service's request list, so it follows the request created by the
    // most recent start, including a second start made after a cancel.
    return service().control("GET", "/browser-authorizations").at("requests").back();
  }
  // Approves the latest request through the service's control route and returns the callback URI
  // the browser would be sent to. The test then chooses how that URI reaches the app:
  // process_callback, dispatch_callback, or not at all, leaving it to the poll.
  std::string approve() {
    return service()
        .control("POST", "/browser-authorizations/latest/approve", json::object())
        .at("callbackUri")
        .get<std::string>();
  }
  // Works like approve but denies the request. The returned URI must still be delivered, unless
  // the poll is left to notice the denial itself.
  std::string deny() {
    return service()
        .control("POST", "/browser-authorizations/latest/deny", json::object())
        .at("callbackUri")
        .get<std::string>();
  }
  // Counts every recorded request whose path ends with the suffix, since the last service reset.
  // "/status" and "/redeem" match any request ID. api_path("") matches only create calls, because
  // per-request paths carry a longer tail.
  std::size_t calls(const std::string& suffix) {
    std::size_t n = 0;
    for (const auto& r : service().requests()) n += r.path.ends_with(suffix) ? 1 : 0;
    return n;
  }
  // An empty tail gives the collection path, which is the create route.
  std::string api_path(const std::string& tail) {
    return "/agent-api/v1/browser-authorizations" + tail;
  }
  // Returns each status the shell was sent, as compact JSON and in order. text() renders an
  // expected status the same way, so the two compare as strings.
  std::vector<std::string> statuses() { return f->shell.payloads("authorization-status"); }
  static std::string text(const AuthorizationStatus& s) {
    return support::write_compact(status_json(s));
  }

  // How many sleeps the clock has seen begin.
  std::size_t sleeps_started() {
    // Counts by probing with a zero timeout: the wait succeeds only while n+1 sleeps have already
    // begun. For example, after three sleeps the probes for 1, 2 and 3 succeed and the probe for 4
    // fails, so the result is 3.
    std::size_t n = 0;
    while (f->clock.wait_for_sleeps_started(n + 1, std::chrono::milliseconds(0))) ++n;
    return n;
  }

  // Runs one 2-second cycle of the poll: waits until the task sleeps and
  // moves virtual time. With `continues`, also waits until the task sleeps
  // again (its status call has been answered); otherwise the caller waits
  // for the cycle's visible outcome.
  void poll_cycle(bool continues) {
    // Waits until the poll task is inside its sleep, so that the 2 s advance falls within this
    // cycle's sleep rather than before it.
    ASSERT_TRUE(f->clock.wait_for_sleepers(1));
    // Counting the sleeps begun before the advance lets the check below tell a new sleep from the
    // one just ended.
    const std::size_t before = sleeps_started();
    // Two seconds is one poll cycle. The Fixture's destructor and drain() also advance virtual
    // time in 2 s steps.
    f->clock.advance(2s);
    if (continues) {
      // A new sleep begins only after the task has handled its status answer. Reaching before+1
      // therefore shows the cycle finished and the poll chose to go on.
      ASSERT_TRUE(f->clock.wait_for_sleeps_started(before + 1)) << "the poll did not go on";
      ASSERT_TRUE(f->clock.wait_for_sleepers(1));
    }
  }

  // Rebuilt in every SetUp and destroyed in TearDown. The Fixture's destructor forgets the
  // authorization and advances virtual time until the task pool is idle, and it aborts after 30
  // real seconds.
  std::unique_ptr<Fixture> f;
};

TEST_F(Enrolment, ApprovalThroughTheCallbackUrlStoresTheCredential) {
  BeginAuthorizationOutput out = start();
  json request = service_request();

  // The returned status must mirror the service's record of the new request: its ID, expiry and
  // confirmation code.
  EXPECT_EQ(out.status.phase, AuthorizationPhase::AwaitingBrowser);
  EXPECT_EQ(out.status.action, AuthorizationAction::WaitForBrowser);
  EXPECT_EQ(out.status.request_id, request.at("id").get<std::string>());
  EXPECT_EQ(out.status.expires_at, request.at("expiresAt").get<std::string>());
  EXPECT_EQ(out.status.confirmation_code, request.at("confirmationCode").get<std::string>());
  EXPECT_EQ(out.approval_url,
            service().console_origin() + "/connect/" + request.at("id").get<std::string>());
  EXPECT_TRUE(out.browser_opened);
  // The browser was asked to open exactly one URL, the approval URL, and the shell saw exactly one
  // status.
  EXPECT_EQ(f->opener.opened(), std::vector<std::string>{out.approval_url});
  EXPECT_EQ(statuses(), std::vector<std::string>{text(out.status)});
  EXPECT_FALSE(f->notifications.wake.try_take());  // a start does not wake the loop

  // What the service received (its own checks cover form, order and PKCE).
  const json& body = request.at("body");
  // The display name arrives trimmed. Host and user names are compared through the same send
  // helpers, so the test does not fix their values.
  EXPECT_EQ(body.at("displayName"), "Work Mac");
  EXPECT_EQ(body.at("hostname"), host_name_to_send(system_host_name()));
  EXPECT_EQ(body.at("username"), user_name_to_send(system_user_name()));
  EXPECT_EQ(body.at("providers"), json::array({"claude", "kimi"}));
  EXPECT_FALSE(body.contains("activationScope"));
  auto create = service().requests(api_path(""));
  ASSERT_EQ(create.size(), 1u);
  // The create call names the platform and carries no authorization header.
  EXPECT_EQ(create[0].json().at("platform"), "linux");
  EXPECT_EQ(create[0].header("authorization"), nullptr);

  // The checks that follow show that by the time process_callback returns, redemption has finished
  // and its result is stored.
  process_callback(f->app, approve());

  json redeemed = service_request();
  const std::string client_id = redeemed.at("clientId");
  EXPECT_EQ(redeemed.at("status"), "redeemed");
  // Ready carries the client ID the service assigned, and the pending request is cleared.
  EXPECT_EQ(f->status(), AuthorizationStatus::ready(client_id));
  EXPECT_FALSE(f->pending());

  // The stored item must parse strictly. Its client ID must match the service's, its token must
  // pass is_token, and releaseTrust must be present as null.
  auto stored = support::parse_strict(f->managed->text().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("client").at("id"), client_id);
  EXPECT_TRUE(is_token(stored->at("client").at("clientToken").get<std::string>()));
  EXPECT_TRUE(stored->at("releaseTrust").is_null());

  // The middle status is built from a default status. It keeps only the request ID and expiry,
  // with no action or confirmation code.
  AuthorizationStatus redeeming;
  redeeming.phase = AuthorizationPhase::Redeeming;
  redeeming.request_id = out.status.request_id;
  redeeming.expires_at = out.status.expires_at;
  // The shell must see exactly three statuses, in order: awaiting, redeeming, ready.
  EXPECT_EQ(statuses(), (std::vector<std::string>{text(out.status), text(redeeming),
                                                  text(AuthorizationStatus::ready(client_id))}));
  // Ready brings the window forward, enables start at login and wakes the notification loop
  // through the Fixture's authorization_changed hook.
  EXPECT_GE(f->shell.shows(), 1);
  EXPECT_TRUE(f->login.enabled());
  EXPECT_TRUE(f->notifications.wake.try_take());
}

TEST_F(Enrolment, ApprovalPageLeadsTheBrowserBackToTheApplication) {
  BeginAuthorizationOutput out = start();
  // Redirects are turned off so the 303 from the approve press stays visible and its Location
  // header can be checked as a callback the app accepts.
  support::HttpOptions options;
  options.max_redirects = 0;
  auto browser = service().client(options);

  auto page = browser.get(out.approval_url);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  // The approval page must contain the confirmation code the start returned.
  EXPECT_NE(page->body.view().find(*out.status.confirmation_code), std::string_view::npos);

  support::HttpRequest press;
  press.method = "POST";
  press.url = out.approval_url + "/approve";
  auto answer = browser.send(press);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 303);
  const std::string* location = answer->header("location");
  ASSERT_NE(location, nullptr);
  ASSERT_TRUE(parse_callback(*location).has_value()) << *location;

  process_callback(f->app, *location);
  EXPECT_TRUE(phase_is(f->status(), AuthorizationPhase::Ready));
}

TEST_F(Enrolment, ApprovalThroughThePollWithoutTheDeepLink) {
  BeginAuthorizationOutput out = start();
  const std::string status_path = api_path("/" + *out.status.request_id + "/status");
  // The first status call answers 500 and the second answers a non-JSON body, each rule used once.
  // The poll must treat both as a reason to ask again, not as an end.
  service().add_rule({{"path", status_path}, {"times", 1}, {"status", 500}});
  service().add_rule({{"path", status_path}, {"times", 1}, {"body", "<html>"}});

  poll_cycle(true);  // 500
  poll_cycle(true);  // not JSON
  poll_cycle(true);  // pending
  EXPECT_EQ(calls("/status"), 3u);
  EXPECT_TRUE(phase_is(f->status(), AuthorizationPhase::AwaitingBrowser));
  // Reading the count again after reading the status shows that no status call is made outside the
  // advanced cycles.
  EXPECT_EQ(calls("/status"), 3u);  // nothing is asked between cycles

  approve();
  poll_cycle(false);  // approved: hands the callback URI over and ends
  ASSERT_TRUE(
      f->wait_for_status([](const auto& s) { return phase_is(s, AuthorizationPhase::Ready); }));
  EXPECT_EQ(calls("/redeem"), 1u);
  EXPECT_TRUE(f->managed->text().has_value());
  // With no sleeper left, the poll task has ended rather than starting another cycle.
  EXPECT_EQ(f->clock.sleepers(), 0u);
}

TEST_F(Enrolment, DenialEndsTheRequestWithoutRedemption) {
  start();
  // Delivering the denial ends the request as retryable-denied. No redeem call is made and the
  // store stays empty.
  process_callback(f->app, deny());
  EXPECT_EQ(f->status(), kDenied);
  EXPECT_FALSE(f->pending());
  EXPECT_EQ(statuses().back(), text(kDenied));
  EXPECT_EQ(calls("/redeem"), 0u);
  EXPECT_FALSE(f->managed->text().has_value());
}

TEST_F(Enrolment, DenialThroughThePoll) {
  start();
  // The denial is never delivered through the callback, so the poll's answer alone must end the
  // request.
  deny();
  poll_cycle(false);
  ASSERT_TRUE(f->wait_for_status([](const auto& s) { return s == kDenied; }));
  EXPECT_EQ(calls("/redeem"), 0u);
}

TEST_F(Enrolment, PollEndsTheRequestAsTheServiceReports) {
  struct Case {
    const char* answer;
    std::optional<AuthorizationStatus> expected;  // nullopt: still waiting, poll ended
  };
  // When the poll reads "cancelled" the status becomes kCanceled, and when it reads "redeemed" the
  // status becomes kLost. An "approved" answer without a callbackUri, or a "denied" answer with a
  // null one, ends the poll but leaves the request pending and unchanged.
  const Case cases[] = {
      {R"({"status":"expired"})", kExpired},
      {R"({"status":"cancelled"})", kCanceled},
      {R"({"status":"redeemed"})", kLost},
      {R"({"status":"approved"})", std::nullopt},
      {R"({"status":"denied","callbackUri":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Gives each case a fresh fixture and service, and checks the previous case for violations.
    TearDown();
    SetUp();
    BeginAuthorizationOutput out = start();
    // The rule has no "times", so every status call in this case gets the same body.
    service().add_rule(
        {{"path", api_path("/" + *out.status.request_id + "/status")}, {"body", c.answer}});
    poll_cycle(false);
    // wait_idle shows the poll stopped after this single answer, whichever case it was.
    ASSERT_TRUE(f->tasks->wait_idle(10s));  // the poll ended in every case
    if (c.expected) {
      EXPECT_EQ(f->status(), *c.expected);
      EXPECT_FALSE(f->pending());
      EXPECT_EQ(statuses().back(), text(*c.expected));
      // An end reached through the poll brings the window forward exactly once.
      EXPECT_EQ(f->shell.shows(), 1);
    } else {
      EXPECT_EQ(f->status(), out.status);
      EXPECT_TRUE(f->pending());
      EXPECT_EQ(statuses().size(), 1u);
    }
  }
}

TEST_F(Enrolment, ServiceSideExpiryAndCancelReachThePoll) {
  start();
  // An expiry set on the service side is seen by the next poll cycle.
  service().control("POST", "/browser-authorizations/latest/expire", json::object());
  poll_cycle(false);
  ASSERT_TRUE(f->wait_for_status([](const auto& s) { return s == kExpired; }));

  // A second start is allowed because kExpired is a retryable end.
  start();
  service().control("POST", "/browser-authorizations/latest/cancel", json::object());
  poll_cycle(false);
  ASSERT_TRUE(f->wait_for_status([](const auto& s) { return s == kCanceled; }));
}

TEST_F(Enrolment, LocalExpiryEndsTheRequestWithoutAskingTheService) {
  start();
  // Waits until the poll sleeps. Advancing 601 s then passes the lifetime on the local clock, so
  // no status call is ever made.
  ASSERT_TRUE(f->clock.wait_for_sleepers(1));
  f->clock.advance(601s);  // the request lives 600 s
  ASSERT_TRUE(f->wait_for_status([](const auto& s) { return s == kExpired; }));
  ASSERT_TRUE(f->tasks->wait_idle(10s));
  EXPECT_EQ(calls("/status"), 0u);
  EXPECT_FALSE(f->pending());
  EXPECT_EQ(f->shell.shows(), 1);

  // A new start is possible at once; the old poll is gone.
  f->sync_service_clock();
  start();
  // Two create calls in total: the expired request and the new one.
  EXPECT_EQ(calls(api_path("")), 2u);
}

TEST_F(Enrolment, ACallbackAfterTheExpiryEndsTheRequestWhateverItsState) {
  // Moves the service's expiry to one second after now. A single 1 s advance then expires the
  // request while the poll still sleeps its first 2 s, so the callback, not the poll, meets the
  // expiry.
  service().merge_module_state("browser_authorizations",
                               {{"expiresAt", support::format_rfc3339(f->clock.now() + 1s)}});
  start();
  f->clock.advance(1s);  // expired; the poll still sleeps its first 2 s
  // The state and code do not belong to this request. Elsewhere a callback like this is ignored
  // while the request is alive, but once the request has expired it ends as kExpired.
  process_callback(f->app, "corvane://auth/callback?state=" + std::string(43, 'x') +
                               "&code=" + std::string(43, 'y'));
  EXPECT_EQ(f->status(), kExpired);
  EXPECT_FALSE(f->pending());
  EXPECT_EQ(statuses().back(), text(kExpired));
  EXPECT_EQ(f->shell.shows(), 0);  // the window is not brought forward here
}

TEST_F(Enrolment, CancelEndsLocallyAndTellsTheService) {
  start();
  auto cancelled = cancel_authorization(f->app);
  ASSERT_TRUE(cancelled.ok());
  // Cancel returns the new status directly and announces it. Unlike a redemption, it does not wake
  // the notification loop.
  EXPECT_EQ(*cancelled, kCanceled);
  EXPECT_EQ(f->status(), kCanceled);
  EXPECT_EQ(statuses().back(), text(kCanceled));
  EXPECT_FALSE(f->notifications.wake.try_take());
  EXPECT_EQ(service_request().at("status"), "cancelled");  // verifier accepted

  // Once nothing is active, both a second cancel and reopening the page fail with
  // kAuthorizationUnavailable.
  auto again = cancel_authorization(f->app);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), failures::kAuthorizationUnavailable);
  auto page = open_authorization_page(f->app);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), failures::kAuthorizationUnavailable);

  // Records the number of events so far, to show the poll's end adds none.
  const auto events = statuses().size();
  poll_cycle(false);  // the poll ends without a word
  ASSERT_TRUE(f->tasks->wait_idle(10s));
  EXPECT_EQ(calls("/status"), 0u);
  EXPECT_EQ(statuses().size(), events);
}

TEST_F(Enrolment, CancelWhileTheServiceIsUnreachableStillCancels) {
  start();
  // Every connection under the API prefix is closed. The local cancel must still succeed and
  // report kCanceled.
  service().add_rule({{"path_prefix", api_path("/")}, {"close", true}});
  auto cancelled = cancel_authorization(f->app);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, kCanceled);
  EXPECT_EQ(f->status(), kCanceled);
}

TEST_F(Enrolment, ReopeningThePageOpensTheBrowserAndChangesNothing) {
  BeginAuthorizationOutput out = start();
  const auto before = f->status();
  ASSERT_TRUE(open_authorization_page(f->app).ok());
  // Reopening opens the same approval URL again and neither changes the status nor announces a new
  // one.
  EXPECT_EQ(f->opener.opened(), (std::vector<std::string>{out.approval_url, out.approval_url}));
  EXPECT_EQ(f->status(), before);
  EXPECT_EQ(statuses().size(), 1u);

  // A browser that refuses to open makes reopening fail with kBrowserUnavailable. A first start in
  // the same situation does not fail, as the last test shows.
  f->opener.set_accept(false);
  auto refused = open_authorization_page(f->app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), failures::kBrowserUnavailable);
}

TEST_F(Enrolment, DuplicateCallbacksRaceAndExactlyOneRedeems) {
  BeginAuthorizationOutput out = start();
  const std::string uri = approve();
  // Holds the service's status and redeem answers until the test releases each one with a queued
  // "hold-" entry, so the test decides which answer arrives first.
  service().merge_module_state("browser_authorizations", {{"hold", {"status", "redeem"}}});
  // Checks in real time, every 2 ms for up to 10 s, until one request with the suffix has been
  // recorded. It then requires exactly one.
  auto wait_for_calls = [&](const std::string& suffix) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls(suffix) < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    return calls(suffix) == 1;
  };

  // A stale callback (the right shape, another request's state) first: ignored.
  process_callback(f->app, "corvane://auth/callback?state=" + std::string(43, 'q') +
                               "&code=" + std::string(43, 'c'));
  // A callback with another request's state changes nothing and announces nothing.
  EXPECT_EQ(f->status(), out.status);
  EXPECT_EQ(statuses().size(), 1u);

  // The poll asks while the request still waits; its answer comes late.
  poll_cycle(false);
  // The poll's status call is now held at the service.
  ASSERT_TRUE(wait_for_calls("/status"));
  // Meanwhile the deep link, a second launch and the start URL all deliver it.
  for (int i = 0; i < 4; ++i) dispatch_callback(f->app, uri);
  ASSERT_TRUE(wait_for_calls("/redeem"));
  // Waiting for at least three window shows gives the duplicate deliveries time to be handled. The
  // phase stays Redeeming while the redeem answer is held.
  ASSERT_TRUE(f->shell.wait_until([](const auto&, int shows) { return shows >= 3; }));
  EXPECT_TRUE(phase_is(f->status(), AuthorizationPhase::Redeeming));
  // Now the poll hands over the same approval: it only brings the window forward.
  service().queue("hold-status", 1);
  ASSERT_TRUE(f->shell.wait_until([](const auto&, int shows) { return shows >= 4; }));
  EXPECT_TRUE(phase_is(f->status(), AuthorizationPhase::Redeeming));

  // Releasing the redeem answer finishes the one redemption.
  service().queue("hold-redeem", 1);
  ASSERT_TRUE(
      f->wait_for_status([](const auto& s) { return phase_is(s, AuthorizationPhase::Ready); }));
  ASSERT_TRUE(f->tasks->wait_idle(10s));
  // Exactly one redeem call, one announced Ready status and one store write, despite five
  // deliveries.
  EXPECT_EQ(calls("/redeem"), 1u);
  auto all = statuses();
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](const std::string& s) { return s.find("\"ready\"") != std::string::npos; }),
      1);
  EXPECT_EQ(f->managed->calls(Op::Write), 1);
}

TEST_F(Enrolment, ACallbackOfAnOlderRequestIsIgnored) {
  start();
  const std::string old_uri = approve();
  // Canceling and starting again leaves the old callback URI pointing at a request that is no
  // longer current.
  ASSERT_TRUE(cancel_authorization(f->app).ok());
  BeginAuthorizationOutput second = start();
  // The old state does not match the new request, so the new request stays pending and nothing is
  // redeemed.
  process_callback(f->app, old_uri);
  EXPECT_EQ(f->status(), second.status);
  EXPECT_TRUE(f->pending());
  EXPECT_EQ(calls("/redeem"), 0u);
}

TEST_F(Enrolment, ACallbackAfterDisconnectChangesNothing) {
  start();
  const std::string uri = approve();
  // A disconnect forgets the authorization. The callback then has nothing to act on: no redeem
  // call, no status and no window.
  f->disconnect();
  process_callback(f->app, uri);
  EXPECT_EQ(f->status(), std::nullopt);
  EXPECT_EQ(calls("/redeem"), 0u);
  EXPECT_EQ(f->shell.shows(), 0);
}

TEST_F(Enrolment, ADisconnectDuringTheRedeemCallKeepsTheAnswerOut) {
  start();
  const std::string uri = approve();
  // Holds the redeem answer so the disconnect can fall between the call and its answer.
  service().merge_module_state("browser_authorizations", {{"hold", {"redeem"}}});
  dispatch_callback(f->app, uri);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls("/redeem") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  f->disconnect();
  service().queue("hold-redeem", 1);
  // drain() runs virtual time until every task, including the poll, has ended. The late answer
  // must not be stored, set a status or enable start at login.
  ASSERT_TRUE(f->drain());
  EXPECT_EQ(f->status(), std::nullopt);
  EXPECT_EQ(f->managed->calls(Op::Write), 0);
  EXPECT_FALSE(f->login.enabled());
}

TEST_F(Enrolment, ADisconnectDuringTheStoreWriteNeverLeavesReady) {
  start();
  const std::string uri = approve();
  // Holds the store write so the disconnect lands while the credential is being written.
  f->managed->hold(Op::Write);
  dispatch_callback(f->app, uri);
  ASSERT_TRUE(f->managed->wait_until_waiting(Op::Write));
  f->disconnect();
  f->managed->release(Op::Write);
  ASSERT_TRUE(f->drain());
  EXPECT_EQ(f->status(), std::nullopt);
  for (const auto& s : statuses()) EXPECT_EQ(s.find("\"ready\""), std::string::npos) << s;
  EXPECT_FALSE(f->login.enabled());
  // The item written for a status nobody announced is gone again, without a prompt.
  EXPECT_EQ(f->managed->text(), std::nullopt);
  EXPECT_EQ(f->managed->calls(Op::Remove), 1);
  EXPECT_EQ(f->managed->calls(Op::Read), 0);
}

// Only this redemption's own text is withdrawn: an item that changed after
// it was written (another enrolment's, say) or that cannot be read without
// asking stays.
TEST_F(Enrolment, AWithdrawnRedemptionLeavesAnItemItNoLongerOwns) {
  // Holding ReadWithoutAsking pauses the withdrawal at its ownership check. Before release, the
  // test either locks the store or replaces its text. In both cases nothing is removed and no
  // prompt is shown.
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked before the check" : "replaced before the check");
    TearDown();
    SetUp();
    start();
    const std::string uri = approve();
    f->managed->hold(Op::Write);
    f->managed->hold(Op::ReadWithoutAsking);
    dispatch_callback(f->app, uri);
    ASSERT_TRUE(f->managed->wait_until_waiting(Op::Write));
    f->disconnect();
    f->managed->release(Op::Write);
    ASSERT_TRUE(f->managed->wait_until_waiting(Op::ReadWithoutAsking));
    // Keeps the text the redemption wrote, so the locked case can show it survives unchanged.
    const std::optional<std::string> written = f->managed->text();
    ASSERT_TRUE(written.has_value());
    if (locked) {
      f->managed->set_locked(true);
    } else {
      f->managed->set_text(R"({"client":{"id":"someone-else"}})");
    }
    f->managed->release(Op::ReadWithoutAsking);
    ASSERT_TRUE(f->drain());
    EXPECT_EQ(f->status(), std::nullopt);
    EXPECT_EQ(f->managed->calls(Op::Remove), 0);
    EXPECT_EQ(f->managed->text(),
              locked ? written : std::optional<std::string>(R"({"client":{"id":"someone-else"}})"));
    EXPECT_EQ(f->managed->prompts(), 0);
  }
}

TEST_F(Enrolment, RedemptionAnswersLostVersusFailed) {
  // An ID of 65 bytes, used by the case that expects it to be rejected.
  const std::string id65(65, 'x');
  struct Case {
    const char* name;
    json rule;  // answers the redeem call; null: the service's own answer
    std::optional<AuthorizationStatus> expected;  // nullopt: ready
  };
  // Cases with an HTTP error status end as kFailed. Cases whose answer cannot be read or checked
  // end as kLost: a non-JSON body, a duplicate key, a wrong type, an empty or 65-byte ID, a
  // dropped connection or a cut body. Extra keys are accepted.
  const Case cases[] = {
      {"400", {{"status", 400}, {"json", {{"error", "invalid_grant"}}}}, kFailed},
      {"500", {{"status", 500}}, kFailed},
      {"404", {{"status", 404}}, kFailed},
      {"not JSON", {{"body", "Welcome!"}}, kLost},
      {"duplicate key", {{"body", R"({"client":{"id":"a","id":"b"}})"}}, kLost},
      {"wrong type", {{"json", {{"client", {{"id", 5}}}}}}, kLost},
      {"empty id", {{"json", {{"client", {{"id", ""}}}}}}, kLost},
      {"65-byte id", {{"json", {{"client", {{"id", id65}}}}}}, kLost},
      {"connection dropped", {{"close", true}}, kLost},
      {"body cut short", {{"body", R"({"client":{"id":"c1"}})"}, {"cut_after", 5}}, kLost},
      {"extra keys",
       {{"json", {{"client", {{"id", "c1"}, {"x", 1}}}, {"more", true}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start();
    const std::string uri = approve();
    json rule = c.rule;
    // Binds the case's rule to the redeem path. With no "times", it answers every redeem call in
    // that case.
    rule["path"] = api_path("/redeem");
    service().add_rule(rule);
    process_callback(f->app, uri);
    if (c.expected) {
      EXPECT_EQ(f->status(), *c.expected);
      // In a failure case nothing reaches the store and the window is brought forward once.
      EXPECT_FALSE(f->managed->text().has_value());
      EXPECT_EQ(f->shell.shows(), 1);
      EXPECT_EQ(statuses().back(), text(*c.expected));
    } else {
      EXPECT_EQ(f->status(), AuthorizationStatus::ready("c1"));
      auto stored = support::parse_strict(f->managed->text().value_or(""));
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->at("more"), true);  // the answer is stored whole
    }
  }
}

TEST_F(Enrolment, AnAnswerLostAfterTheServiceRedeemedIsReportedLost) {
  start();
  const std::string uri = approve();
  // The service redeems the request but drops its answer. The app must not send the redeem call
  // again and reports the result as lost, while the service records the request as redeemed.
  service().merge_module_state("browser_authorizations", {{"dropAnswer", {"redeem"}}});
  process_callback(f->app, uri);
  EXPECT_EQ(calls("/redeem"), 1u);  // never sent twice
  EXPECT_EQ(f->status(), kLost);
  EXPECT_EQ(service_request().at("status"), "redeemed");
  EXPECT_FALSE(f->managed->text().has_value());
}

TEST_F(Enrolment, ALockedStoreAsksAndARefusalLosesTheResult) {
  using A = test_doubles::MemoryCredentialStore::PromptAnswer;
  // A locked store prompts once. If the user allows, the result is stored and the status is Ready.
  // If the user refuses, the status is kLost.
  for (A answer : {A::Allow, A::Refuse}) {
    TearDown();
    SetUp();
    f->managed->set_locked(true);
    f->managed->set_prompt_answer(answer);
    start();
    process_callback(f->app, approve());
    EXPECT_EQ(f->managed->prompts(), 1);
    if (answer == A::Allow) {
      EXPECT_TRUE(phase_is(f->status(), AuthorizationPhase::Ready));
      EXPECT_TRUE(f->managed->text().has_value());
    } else {
      EXPECT_EQ(f->status(), kLost);
      EXPECT_EQ(f->shell.shows(), 1);
    }
  }
}

TEST_F(Enrolment, StartFailuresReleaseTheMarker) {
  struct Case {
    const char* name;
    json rule;
    core::CommandFailure failure;
  };
  // A valid record fragment (ID and expiry) is spliced into raw bodies, so that only the
  // confirmation code or a repeated key makes the answer bad.
  const std::string ok_record =
      R"("id":")" + std::string(43, 'i') + R"(","expiresAt":"2027-01-01T00:00:00Z")";
  // A 404 means the feature is unavailable. Every other bad answer, including the "expired" case's
  // record, fails as kServiceUnavailable.
  const Case cases[] = {
      {"404", {{"status", 404}}, failures::kFeatureUnavailable},
      {"500", {{"status", 500}}, failures::kServiceUnavailable},
      {"dropped", {{"close", true}}, failures::kServiceUnavailable},
      {"not JSON", {{"body", "<html>"}}, failures::kServiceUnavailable},
      {"five digits",
       {{"body", "{\"request\":{" + ok_record + ",\"confirmationCode\":\"12345\"}}"}},
       failures::kServiceUnavailable},
      {"duplicate key",
       {{"body", "{\"request\":{" + ok_record + ",\"confirmationCode\":\"123456\",\"id\":\"x\"}}"}},
       failures::kServiceUnavailable},
      {"expired",
       {{"json",
         {{"request",
           {{"id", std::string(43, 'i')},
            {"expiresAt", "2026-01-01T00:00:00Z"},
            {"confirmationCode", "123456"}}}}}},
       failures::kServiceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["path"] = api_path("");
    // Limiting the rule to one use means it answers only this case's create call. The cases share
    // one fixture, so each failure must leave no marker, no status and no event for the next case.
    rule["times"] = 1;
    service().add_rule(rule);
    auto out = start_authorization(f->app, input());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.failure);
    // begin() reads the marker a start holds. False shows that the failed start released it.
    EXPECT_FALSE(f->begin());
    EXPECT_EQ(f->status(), std::nullopt);
    EXPECT_TRUE(statuses().empty());
  }
  start();  // and a start works right after
}

TEST_F(Enrolment, ASecondStartDuringTheCreateCallIsRefused) {
  service().merge_module_state("browser_authorizations", {{"hold", {"create"}}});
  // Runs the first start on the task pool so it can block on the held create call while this
  // thread goes on.
  auto first = f->app.tasks->run_blocking([&] { return start_authorization(f->app, input()); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls(api_path("")) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  // The first start still holds the marker, so the second is refused without a create call.
  auto second = start_authorization(f->app, input());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), failures::kAuthorizationActive);
  service().queue("hold-create", 1);
  EXPECT_TRUE(first.get().ok());
}

TEST_F(Enrolment, ADisconnectDuringTheCreateCallFailsTheStartAndFreesTheMarker) {
  service().merge_module_state("browser_authorizations", {{"hold", {"create"}}});
  auto first = f->app.tasks->run_blocking([&] { return start_authorization(f->app, input()); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls(api_path("")) < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  // A disconnect while the create call is held makes the first start fail as unavailable once its
  // answer arrives.
  f->disconnect();
  service().queue("hold-create", 1);
  auto out = first.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), failures::kAuthorizationUnavailable);
  EXPECT_EQ(f->status(), std::nullopt);
  EXPECT_FALSE(f->pending());
  EXPECT_FALSE(f->begin());
  // Clears the holds so the next create call is answered at once.
  service().merge_module_state("browser_authorizations", {{"hold", json::array()}});
  start();  // not locked out until a restart
}

TEST_F(Enrolment, StartIsAllowedOnlyWithoutAStatusOrAfterARetryableEnd) {
  // Hand-built in-progress statuses that set_status installs directly, without a real start.
  AuthorizationStatus awaiting;
  awaiting.phase = AuthorizationPhase::AwaitingBrowser;
  awaiting.action = AuthorizationAction::WaitForBrowser;
  AuthorizationStatus redeeming;
  redeeming.phase = AuthorizationPhase::Redeeming;
  struct Case {
    const char* name;
    std::optional<AuthorizationStatus> status;
    bool allowed;
  };
  const Case cases[] = {
      {"no status", std::nullopt, true},
      {"denied", kDenied, true},
      {"lost", kLost, true},
      {"awaiting", awaiting, false},
      {"redeeming", redeeming, false},
      {"ready", AuthorizationStatus::ready("c"), false},
      {"locked",
       AuthorizationStatus::action_required(AuthorizationAction::UnlockCredentials,
                                            AuthorizationReason::CredentialAccessRequired),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    f->set_status(c.status);
    auto out = start_authorization(f->app, input());
    EXPECT_EQ(out.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(out.error(), failures::kAuthorizationActive);
      EXPECT_EQ(f->status(), c.status);
      // A refused start sends nothing and leaves the installed status as it was.
      EXPECT_EQ(calls(api_path("")), 0u);
    }
  }
}

TEST_F(Enrolment, InputIsCheckedBeforeAnythingIsSent) {
  struct Case {
    StartAuthorizationInput in;
    core::CommandFailure failure;
  };
  // The invalid cases are a scope written as "ALL_PROJECTS", an empty scope, a newline in the
  // display name and a repeated provider. Each one fails before any create call is sent.
  const Case cases[] = {
      {{"Mac", {"claude"}, "ALL_PROJECTS"}, failures::kInvalidScope},
      {{"Mac", {"claude"}, ""}, failures::kInvalidScope},
      {{"Mac\nBook", {"claude"}, std::nullopt}, failures::kInvalidDisplayName},
      {{"Mac", {"claude", "claude"}, std::nullopt}, failures::kInvalidProviders},
  };
  for (const auto& c : cases) {
    auto out = start_authorization(f->app, c.in);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.failure);
  }
  EXPECT_EQ(calls(api_path("")), 0u);

  // A "selected_projects" scope passes and is sent unchanged as activationScope.
  auto scoped = start_authorization(f->app, input("selected_projects"));
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(service_request().at("body").at("activationScope"), "selected_projects");
}

TEST_F(Enrolment, NoHomeFolderIsLocalStateUnavailable) {
  // Without a home folder the start fails as kLocalStateUnavailable before anything is sent.
  f->app.home = [] { return std::optional<std::filesystem::path>(); };
  auto out = start_authorization(f->app, input());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), failures::kLocalStateUnavailable);
  EXPECT_EQ(calls(api_path("")), 0u);
}

TEST_F(Enrolment, ABrowserThatCannotOpenDoesNotFailTheStart) {
  f->opener.set_accept(false);
  BeginAuthorizationOutput out = start();
  EXPECT_FALSE(out.browser_opened);
  // Even when the browser does not open, the poll runs, and one cycle makes one status call.
  poll_cycle(true);
  EXPECT_EQ(calls("/status"), 1u);
}

}  // namespace
