// The connected account and the delivery of owed revocations, against the
// local service's client-session endpoints.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "authorization/account.h"
#include "authorization/failures.h"
#include "authorization/revocations.h"
#include "fixture.h"
#include "secure_store/records.h"
#include "support/json.h"

namespace {

using namespace authorization;
using enrolment_test::Fixture;
using nlohmann::json;
using Op = test_doubles::MemoryCredentialStore::Op;
using secure_store::StoreError;

// Every test in this file uses one shared service double; SetUp resets it, so rules and state do
// not leak between tests.
test_doubles::DevService& service() { return enrolment_test::shared_service(); }

// One 43-character token for both service clients and every stored record, so request bodies can
// be compared as exact strings.
const std::string kToken(43, 't');

// The stored display name has surrounding spaces, so a result using the stored name, kept
// verbatim, is told apart from one using the service's name.
std::string managed_record(const std::string& id, const std::string& token) {
  return R"({"client":{"id":")" + id + R"(","clientToken":")" + token +
         R"(","displayName":" Stored Mac ","providers":["claude"],"updatePolicy":"manual"},"releaseTrust":null})";
}

class ClientSession : public ::testing::Test {
 protected:
  // The service is reset before the Fixture is built. Then client-1 is seeded with full identity
  // fields and client-2 with only a name, both unrevoked.
  void SetUp() override {
    service().reset();
    f = std::make_unique<Fixture>(&service());
    service().merge_module_state(
        "client_session",
        {{"clients",
          {{"client-1",
            {{"token", kToken},
             {"displayName", "Service Mac"},
             {"organizationName", "Org"},
             {"organizationId", "org-1"},
             {"ownerName", "Ann"},
             {"revoked", false}}},
           {"client-2", {{"token", kToken}, {"displayName", "Other"}, {"revoked", false}}}}}});
  }
  // Destroys the fixture first, then fails the test if the service double recorded any violation
  // in its client-session state.
  void TearDown() override {
    f.reset();
    auto sessions = service().module_state("client_session");
    EXPECT_FALSE(sessions.contains("violations")) << sessions.dump();
  }

  // Requests the service received on one client-session endpoint, in arrival order.
  std::vector<test_doubles::RecordedRequest> session_calls(const std::string& name) {
    return service().requests("/agent-api/v1/client-session/" + name);
  }
  // Reads the service's revoked flag for one client; at() throws if the id or field is absent.
  bool revoked(const std::string& id) {
    return service().module_state("client_session").at("clients").at(id).at("revoked").get<bool>();
  }

  std::unique_ptr<Fixture> f;
};

// One identity request goes out with a JSON body of id and token, a JSON content type and no
// authorization header. The service's display name wins over the stored one.
TEST_F(ClientSession, AccountOfTheStoredCredential) {
  f->managed->set_text(managed_record("client-1", kToken));
  auto account = get_connected_account(f->app);
  ASSERT_TRUE(account.ok());
  ASSERT_TRUE(account->has_value());
  EXPECT_EQ(**account, (ConnectedAccount{"Org", "Ann", "Service Mac"}));
  auto calls = session_calls("identity");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "{\"clientId\":\"client-1\",\"clientToken\":\"" + kToken + "\"}");
  const std::string* type = calls[0].header("content-type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "application/json");
  EXPECT_EQ(calls[0].header("authorization"), nullptr);
}

// Missing fields fall back per field. The organization becomes organizationId, else empty. The
// owner becomes absent. The display name becomes the stored record's. A wrongly typed ownerName is
// dropped rather than failing the call.
TEST_F(ClientSession, AccountAnswerShapes) {
  struct Case {
    json identity;
    ConnectedAccount expected;
  };
  const Case cases[] = {
      {{{"client", {{"organizationId", "org-9"}, {"displayName", "Svc"}}}},
       {"org-9", std::nullopt, "Svc"}},
      {json::object(), {"", std::nullopt, " Stored Mac "}},
      {{{"client", {{"ownerName", 5}}}}, {"", std::nullopt, " Stored Mac "}},
  };
  f->managed->set_text(managed_record("client-1", kToken));
  for (const auto& c : cases) {
    // Each row replaces only the identity answer; the stored record stays the same.
    service().merge_module_state("client_session", {{"identity", c.identity}});
    auto account = get_connected_account(f->app);
    ASSERT_TRUE(account.ok()) << c.identity.dump();
    EXPECT_EQ(account->value(), c.expected) << c.identity.dump();
  }
}

// Any JSON value of which only the named keys are read: a key given twice
// keeps its last value.
TEST_F(ClientSession, AccountAnswerWithAKeyGivenTwice) {
  f->managed->set_text(managed_record("client-1", kToken));
  // A raw body is used because a json value cannot hold the same key twice.
  service().add_rule({{"path", "/agent-api/v1/client-session/identity"},
                      {"body", R"({"client":{"displayName":"Old","displayName":"New"}})"}});
  auto account = get_connected_account(f->app);
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account->value(), (ConnectedAccount{"", std::nullopt, "New"}));
}

// Every failure maps to the one unavailable error, from a 401 for an unknown client through a
// broken answer to a store read fault. The stored record is never touched.
TEST_F(ClientSession, AccountFailures) {
  struct Case {
    const char* name;
    std::string record;
    std::optional<json> rule;
    std::optional<StoreError> store_fault;
  };
  const Case cases[] = {
      {"revoked or unknown client (401)", managed_record("client-9", kToken), std::nullopt,
       std::nullopt},
      {"server error", managed_record("client-1", kToken), json{{"status", 500}}, std::nullopt},
      {"not JSON", managed_record("client-1", kToken), json{{"body", "<html>"}}, std::nullopt},
      {"no answer", managed_record("client-1", kToken), json{{"close", true}}, std::nullopt},
      {"invalid record", R"({"client":{"id":"client-1"}})", std::nullopt, std::nullopt},
      {"store refuses", managed_record("client-1", kToken), std::nullopt, StoreError::AccessDenied},
  };
  for (const auto& c : cases) {
    // Resetting per row drops the previous row's rule, so each row sees only its own answer.
    service().reset();
    f->managed->set_text(c.record);
    // Clears the previous row's read fault before this row possibly sets its own.
    f->managed->clear_fault(Op::Read);
    if (c.store_fault) f->managed->fail(Op::Read, *c.store_fault);
    if (c.rule) {
      json rule = *c.rule;
      rule["path"] = "/agent-api/v1/client-session/identity";
      service().add_rule(rule);
    }
    auto account = get_connected_account(f->app);
    ASSERT_FALSE(account.ok()) << c.name;
    EXPECT_EQ(account.error(), failures::kAuthorizationUnavailable) << c.name;
    EXPECT_EQ(f->managed->text(), c.record) << c.name;  // nothing is cleaned up
  }
}

TEST_F(ClientSession, NoCredentialAnswersNullWithoutARequest) {
  auto account = get_connected_account(f->app);
  ASSERT_TRUE(account.ok());
  EXPECT_FALSE(account->has_value());
  EXPECT_TRUE(session_calls("identity").empty());
}

// Builds the stored pending-revocation array in the order given. For example,
// owed({"client-1","client-2"}) gives two objects joined by one comma.
std::string owed(std::initializer_list<std::string> ids) {
  std::string out = "[";
  for (const auto& id : ids) {
    if (out.size() > 1) out += ",";
    out += R"({"clientId":")" + id + R"(","clientToken":")" + kToken + "\"}";
  }
  return out + "]";
}

// Both owed clients are sent in stored order, and only those whose request failed stay stored. Any
// 2xx or a 401 counts as confirmed. So 204 then 503 leaves client-2 stored with one write and the
// flag set. When all are confirmed, the item is removed without a write and the flag is cleared.
TEST_F(ClientSession, DeliveryKeepsOnlyWhatTheServiceDidNotConfirm) {
  const std::string path = "/agent-api/v1/client-session/disconnect";
  struct Case {
    const char* name;
    std::vector<json> answers;  // one rule per entry, in order; empty: the service's own
    std::optional<std::string> stored_after;
    bool pending_after;
    int writes;
  };
  const Case cases[] = {
      {"204 then 503", {json{{"status", 204}}, json{{"status", 503}}}, owed({"client-2"}), true, 1},
      {"401 counts as delivered",
       {json{{"status", 401}}, json{{"status", 200}}},
       std::nullopt,
       false,
       0},
      {"the service's own answers", {}, std::nullopt, false, 0},
      // Only the status counts: a body that breaks off changes nothing.
      {"200 then 503, both bodies breaking off",
       {json{{"status", 200}, {"body", R"({"revoked":true})"}, {"cut_after", 3}},
        json{{"status", 503}, {"body", R"({"error":"busy"})"}, {"cut_after", 3}}},
       owed({"client-2"}),
       true,
       1},
      {"every request fails",
       {json{{"close", true}}, json{{"status", 500}}},
       owed({"client-1", "client-2"}),
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling TearDown and SetUp by hand gives each row a fresh service and fixture, and checks
    // the previous row for violations.
    TearDown();
    SetUp();
    f->revocations->set_text(owed({"client-1", "client-2"}));
    for (json rule : c.answers) {
      rule["path"] = path;
      // With one use per rule, the first entry answers client-1's request and the second answers
      // client-2's.
      rule["times"] = 1;
      service().add_rule(rule);
    }
    deliver_pending_revocations(f->app);
    EXPECT_EQ(f->revocations->text(), c.stored_after);
    EXPECT_EQ(f->state->revocations_pending.load(), c.pending_after);
    EXPECT_EQ(f->revocations->calls(Op::Write), c.writes);
    EXPECT_EQ(f->revocations->calls(Op::Read), 0);  // never the prompting read
    auto calls = session_calls("disconnect");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, "{\"clientId\":\"client-1\",\"clientToken\":\"" + kToken + "\"}");
    EXPECT_EQ(calls[1].body, "{\"clientId\":\"client-2\",\"clientToken\":\"" + kToken + "\"}");
  }
}

// With no item stored, one quiet read finds nothing. No request is sent, nothing is written or
// removed, and the flag ends false.
TEST_F(ClientSession, DeliveryWithNothingOwedClearsTheFlagWithoutWriting) {
  deliver_pending_revocations(f->app);
  EXPECT_FALSE(f->state->revocations_pending.load());
  EXPECT_EQ(f->revocations->calls(Op::ReadWithoutAsking), 1);
  EXPECT_EQ(f->revocations->calls(Op::Write) + f->revocations->calls(Op::Remove), 0);
  EXPECT_TRUE(session_calls("disconnect").empty());
}

TEST_F(ClientSession, DeliveryThatCannotReadOrStoreTriesAgainLater) {
  // A locked item is never unlocked for a delivery.
  f->revocations->set_text(owed({"client-1"}));
  f->revocations->set_locked(true);
  deliver_pending_revocations(f->app);
  EXPECT_TRUE(f->state->revocations_pending.load());
  EXPECT_EQ(f->revocations->prompts(), 0);
  EXPECT_TRUE(session_calls("disconnect").empty());

  // Delivered, but the shortened list cannot be stored: all is sent again.
  f->revocations->set_locked(false);
  f->revocations->fail(Op::Remove, StoreError::Unavailable);
  deliver_pending_revocations(f->app);
  EXPECT_TRUE(f->state->revocations_pending.load());
  EXPECT_EQ(f->revocations->text(), owed({"client-1"}));
  f->revocations->clear_fault(Op::Remove);
  deliver_pending_revocations(f->app);  // the service now answers 401: delivered
  EXPECT_FALSE(f->state->revocations_pending.load());
  EXPECT_EQ(f->revocations->text(), std::nullopt);
  // Two disconnect requests in all: the locked first attempt sent none, and each later delivery
  // sent one.
  EXPECT_EQ(session_calls("disconnect").size(), 2u);
}

// Delivery takes the revocation gate before its first store read, so it reads nothing while the
// gate is held. Releasing the guard lets it finish and clear the flag.
TEST_F(ClientSession, DeliveryWaitsForTheRevocationGate) {
  f->revocations->set_text(owed({"client-1"}));
  // Held through a unique_ptr so reset() can release the gate partway through the test.
  auto held = std::make_unique<support::Gate::Guard>(f->state->revocation_gate.lock());
  auto delivery = f->app.tasks->run_blocking([&] { deliver_pending_revocations(f->app); });
  EXPECT_EQ(delivery.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(f->revocations->calls(Op::ReadWithoutAsking), 0);
  held.reset();
  delivery.get();
  EXPECT_FALSE(f->state->revocations_pending.load());
}

// Delivery holds the gate until its Remove finishes, so the addition's read waits and runs on the
// emptied list. The result is only client-2 stored, and the flag set again by the addition.
TEST_F(ClientSession, AnAdditionDuringADeliveryWaitsAndLeavesTheFlagSet) {
  f->revocations->set_text(owed({"client-1"}));
  f->revocations->hold(Op::Remove);  // delivered; the emptied list is about to be stored
  auto delivery = f->app.tasks->run_blocking([&] { deliver_pending_revocations(f->app); });
  // Blocks until delivery has reached Remove, so the gate is already held when the addition
  // starts.
  ASSERT_TRUE(f->revocations->wait_until_waiting(Op::Remove));

  // A disconnect whose revocation the service did not confirm records it
  // under the same gate and sets the flag while it holds the gate.
  auto addition = f->app.tasks->run_blocking([&] {
    auto gate = f->state->revocation_gate.lock();
    auto added = secure_store::add_pending_revocation(*f->revocations, "client-2",
                                                      support::SecretText(kToken));
    if (added.ok()) f->state->revocations_pending.store(true);
    return added.ok();
  });
  EXPECT_EQ(addition.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The addition has not reached its store read, which shows it is blocked on the gate.
  EXPECT_EQ(f->revocations->calls(Op::Read), 0);

  f->revocations->release(Op::Remove);
  delivery.get();
  ASSERT_TRUE(addition.get());
  EXPECT_EQ(f->revocations->text(), owed({"client-2"}));
  EXPECT_TRUE(f->state->revocations_pending.load());
}

}  // namespace
