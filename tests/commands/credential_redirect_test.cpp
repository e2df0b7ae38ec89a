// No credential follows a redirect to another origin. Every call that sends a
// client token, a verifier or a code meets a service that answers each
// request with a redirect to a second service; the second one never sees a
// request, nor even a connection, and each call takes its failure path.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "authorization/account.h"
#include "authorization/client_session.h"
#include "authorization/revocations.h"
#include "authorization/service.h"
#include "command_poll/command_loop.h"
#include "companion_sync/sync_fixture.h"
#include "companion_sync/takeover.h"
#include "disconnect/disconnect.h"
#include "doubles/dev_service.h"
#include "doubles/manual_clock.h"
#include "first_use/get_first_use.h"
#include "notifications/protocol.h"

namespace {

// One token text shared by the managed record, the owed revocation and the notification
// credential, so every call carries the same secret.
const std::string kToken(43, 't');

// A managed-client record holding kToken. It is written again before each call, so a call that
// changes it cannot affect the next one.
std::string managed_record() {
  return R"({"client":{"id":"client-1","clientToken":")" + kToken +
         R"(","displayName":"Mac","providers":["claude"],"updatePolicy":"manual"},"releaseTrust":null})";
}

// A revocation still owed for an earlier client, holding kToken. Delivering it through a redirect
// must leave it owed.
std::string owed_revocation() {
  return R"([{"clientId":"client-0","clientToken":")" + kToken + R"("}])";
}

TEST(CredentialRedirects, NoCredentialBearingCallFollowsARedirectToAnotherOrigin) {
  test_doubles::DevService service;
  test_doubles::DevService other;
  // The second service is given a rule that answers every path under "/", so a followed redirect
  // would meet a working endpoint rather than an error.
  other.add_rule({{"path_prefix", "/"}, {"json", nlohmann::json::object()}});

  test_doubles::ManualClock clock;
  support::HttpOptions http = service.client_options();
  // The client also trusts the second service's certificate, so a followed redirect would pass
  // TLS; no request there then means the redirect was refused, not that the handshake failed.
  http.extra_ca_pem += "\n" + other.ca_pem();
  sync_test::SyncApp app(clock, {.api_origin = service.api_origin(),
                                 .console_origin = service.console_origin(),
                                 .http = http});
  const core::App& handle = app.app;
  const support::HttpClient& client = app.state->client;
  const std::string& api = service.api_origin();
  const support::SecretText verifier(std::string(43, 'v'));
  notifications::Credential credential{"client-1", support::SecretText(kToken)};
  legacy::LegacyInstallation installation;
  installation.client_id = "client-1";
  installation.display_name = "Mac";
  installation.providers = {"claude"};
  installation.update_policy = "manual";

  // Each entry pairs a trace name with a lambda that makes one credential-bearing request and
  // checks the outcome its failure path should give.
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Call> calls = {
      {"create an authorization",
       [&] {
         authorization::CreateRequest request{
             "Mac", "host", "user", {"claude"}, "state", std::string(43, 'c'), std::nullopt};
         EXPECT_FALSE(authorization::create_request(client, api, request, clock));
       }},
      {"poll an authorization",
       [&] { EXPECT_FALSE(authorization::poll_status(client, api, "request-1", verifier)); }},
      {"cancel an authorization",
       [&] { authorization::cancel_request(client, api, "request-1", verifier); }},
      {"redeem a code",
       [&] {
         auto redeemed = authorization::redeem(client, api, "code-1", verifier);
         ASSERT_FALSE(redeemed);
         // The redirect must land in the plain Failed outcome, not in another kind of redeem
         // failure.
         EXPECT_EQ(redeemed.error(), authorization::RedeemFailure::Failed);
       }},
      {"connected account", [&] { EXPECT_FALSE(authorization::get_connected_account(handle)); }},
      {"deliver revocations",
       [&] {
         app.revocations->set_text(owed_revocation());
         authorization::deliver_pending_revocations(handle);
         EXPECT_EQ(app.revocations->text(), owed_revocation());  // still owed
       }},
      {"first use",
       [&] {
         auto checklist = first_use::get_first_use(handle);
         ASSERT_TRUE(checklist);
         // The outer result is present but empty: a refused redirect is read as having no
         // checklist rather than as an error.
         EXPECT_FALSE(checklist->has_value());  // answered as no checklist
       }},
      {"command poll",
       [&] {
         EXPECT_TRUE(
             std::holds_alternative<command_poll::Failed>(command_poll::ask_for_command(handle)));
       }},
      {"notification claim", [&] { EXPECT_FALSE(notifications::claim(handle, credential)); }},
      {"notification report",
       [&] {
         EXPECT_FALSE(notifications::report(handle, credential, {"delivery-1", {}}));
       }},
      {"notification setting",
       [&] { EXPECT_FALSE(notifications::set_enabled(handle, credential)); }},
      {"takeover token",
       [&] {
         EXPECT_FALSE(companion_sync::token_accepted(client, api, installation, "linux",
                                                     support::SecretText(kToken)));
       }},
      {"disconnect",
       [&] {
         (void)disconnect::disconnect_computer(handle);
         // The token is owed again, to be revoked at the real service.
         EXPECT_NE(app.revocations->text().value_or("").find("client-1"), std::string::npos);
       }},
  };

  (void)other.accepted_connections();  // the control connection, kept from here on
  // Connections are counted from here on; any rise would mean some call reached the second
  // service.
  const long connections_before = other.accepted_connections();
  // Both the redirects that may change the method (301, 302, 303) and those that keep method and
  // body (307, 308) are tried.
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    // Clears the previous status's rule and request log, so each status is judged on its own.
    service.reset();
    service.add_rule({{"path_prefix", "/"},
                      {"status", status},
                      {"headers", {{"Location", other.url("/caught")}}}});
    for (const auto& call : calls) {
      SCOPED_TRACE(std::to_string(status) + " " + call.name);
      // Ready state, credential, managed record and an empty revocation list are restored before
      // every call, because disconnect and revocation delivery change them.
      app.set_ready("client-1");
      app.notifications.keep_credential(std::make_shared<notifications::Credential>(
          notifications::Credential{"client-1", support::SecretText(kToken)}));
      app.managed->set_text(managed_record());
      app.revocations->set_text("[]");
      const std::size_t before = service.requests().size();
      call.run();
      // Without this a call that failed before sending anything would pass without ever meeting a
      // redirect.
      EXPECT_GT(service.requests().size(), before) << "the call sent nothing";
    }
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(other.accepted_connections(), connections_before);
}

}  // namespace
