/*
 * Tests disconnect_computer against the client fixture, a fake service and in-memory credential
 * stores for the managed record and the owed revocations. A disconnect reads the stored client,
 * posts its id and token to the service, either takes the revocation as confirmed or saves it as
 * owed, runs the client's --disconnect, writes a cleared connection record and removes the
 * credential and the ready status, announcing computer-disconnected. Each test checks which of
 * these steps happened for one outcome: confirmed or owed revocation, refusal during a sync run,
 * an unusable stored client, an unrecordable revocation, partial local removal and a credential
 * that cannot be deleted.
 */
#include "disconnect/disconnect.h"

#include "authorization/revocations.h"
#include "companion_sync/sync_client_fixture.h"

namespace client_commands_test {
namespace {

using test_doubles::MemoryCredentialStore;

constexpr const char* kClientId = "client-disconnect-1";
constexpr const char* kToken = "tok_disconnect_0123456789abcdefghijklmnopqr";
// The fake service records requests under this path; both the scripted rules and revocation_calls
// key on it.
constexpr const char* kDisconnectPath = "/agent-api/v1/client-session/disconnect";

// A managed record as the store holds it; tests vary id and token to produce records that must be
// rejected.
std::string managed_record(const std::string& id = kClientId, const std::string& token = kToken) {
  return R"({"client":{"id":")" + id + R"(","clientToken":")" + token +
         R"(","displayName":"Mac","providers":["codex"],"updatePolicy":"manual"},"releaseTrust":null})";
}

// The owed list expected after an unconfirmed revocation: a JSON array holding the one client's id
// and token.
std::string pending_list() {
  return std::string(R"([{"clientId":")") + kClientId + R"(","clientToken":")" + kToken + "\"}]";
}

class DisconnectComputer : public ClientCommandTest {
 public:
  // Each test starts with a stored client and a ready status for it, so it can check whether both
  // are removed.
  DisconnectComputer() {
    sync_.managed->set_text(managed_record());
    sync_.set_ready(kClientId);
  }

  // The service knows the client, so its disconnect call answers 204.
  void service_knows_client() {
    service_->merge_module_state(
        "client_session", {{"clients", {{kClientId, {{"token", kToken}, {"revoked", false}}}}}});
  }
  // The rule's own fields give the status, body, cut_after or close; method and path are filled in
  // so it only matches the disconnect call.
  void service_answers(const json& rule) {
    json full = rule;
    full["method"] = "POST";
    full["path"] = kDisconnectPath;
    service_->add_rule(full);
  }

  support::Result<disconnect::DisconnectOutcome, core::CommandFailure> disconnect() {
    return disconnect::disconnect_computer(sync_.app);
  }
  std::size_t revocation_calls() { return service_->requests(kDisconnectPath).size(); }
  // The status lives in shared state under inner_mutex, so reading it takes the lock.
  bool status_present() {
    std::lock_guard lock(sync_.state->inner_mutex);
    return sync_.state->inner.status.has_value();
  }
  fs::path connection_record() const { return client_folder() / "connection.json"; }

  // Everything a completed disconnect leaves behind, whatever the service said.
  void expect_disconnected() {
    EXPECT_EQ(sync_.managed->text(), std::nullopt);
    EXPECT_FALSE(status_present());
    EXPECT_EQ(sync_.shell.json_payloads("computer-disconnected"), std::vector<json>{json(nullptr)});
    EXPECT_TRUE(sync_.shell.json_payloads("authorization-status").empty());
  }
  // Nothing local has changed.
  void expect_still_connected() {
    EXPECT_EQ(sync_.managed->text(), managed_record());
    EXPECT_TRUE(status_present());
    // connection.json is absent before any disconnect, so its existence would show the record step
    // ran.
    EXPECT_FALSE(fs::exists(connection_record()));
    EXPECT_TRUE(sync_.shell.json_payloads("computer-disconnected").empty());
    EXPECT_TRUE(invocations("disconnect").empty());
  }
};

TEST_F(DisconnectComputer, ConfirmedRevocation) {
  install_client();
  // 204, 401 and a 2xx whose body then broke off all confirm the revocation:
  // only the status counts.
  const struct {
    const char* name;
    bool known;
    std::optional<json> rule;
  } cases[] = {
      {"204", true, std::nullopt},
      {"401", false, std::nullopt},
      {"200 whose body breaks off", false,
       json{{"status", 200}, {"body", R"({"revoked":true})"}, {"cut_after", 3}}},
  };
  // Each case restores the record and status, forgets earlier requests and serves the runtime
  // again, so cases do not see each other's traffic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync_.managed->set_text(managed_record());
    sync_.set_ready(kClientId);
    service_->reset();
    serve_runtime();
    if (c.known) service_knows_client();
    if (c.rule) service_answers(*c.rule);

    // The generation read before the call must be exceeded afterwards, showing disconnect advanced
    // the shared state.
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(sync_.state->inner_mutex);
      generation = sync_.state->inner.generation;
    }
    auto result = disconnect();
    ASSERT_TRUE(result.ok()) << answer_code(result);
    EXPECT_EQ(support::write_compact(disconnect::to_json(*result)),
              R"({"revocationPending":false,"localAccessRemoved":true})");
    {
      std::lock_guard lock(sync_.state->inner_mutex);
      EXPECT_GT(sync_.state->inner.generation, generation);
    }

    const auto sent = service_->requests(kDisconnectPath);
    ASSERT_EQ(sent.size(), 1u);
    // The body is the client id and token as compact JSON, the same pair an owed entry holds.
    EXPECT_EQ(sent[0].body, std::string(R"({"clientId":")") + kClientId + R"(","clientToken":")" +
                                kToken + "\"}");
    // A confirmed revocation never touches the revocations store, not even with a write.
    EXPECT_EQ(sync_.revocations->text(), std::nullopt);
    EXPECT_EQ(sync_.revocations->calls(MemoryCredentialStore::Op::Write), 0);
    EXPECT_FALSE(sync_.state->revocations_pending.load());
    // The cleared connection record: clientId null with version 1.
    EXPECT_EQ(read(connection_record()), R"({"clientId":null,"version":1})");
    EXPECT_EQ(sync_.managed->text(), std::nullopt);
    EXPECT_FALSE(status_present());
  }
  // Events and client runs accumulate over the loop, one per case.
  EXPECT_EQ(sync_.shell.json_payloads("computer-disconnected").size(), std::size(cases));
  EXPECT_TRUE(sync_.shell.json_payloads("authorization-status").empty());

  const auto runs = invocations("disconnect");
  ASSERT_EQ(runs.size(), std::size(cases));
  // The client gets the service API origin and the client id, and the fixture reports no token
  // present in its invocation.
  EXPECT_EQ(runs[0].at("argv"), json({"--control-plane-url", service_->api_origin(), "--client-id",
                                      kClientId, "--disconnect"}));
  EXPECT_EQ(runs[0].at("script"), script().string());
  EXPECT_EQ(runs[0].at("cwd"), home().string());
  EXPECT_FALSE(runs[0].at("tokenPresent").get<bool>());
  EXPECT_EQ(runs_, 0);  // disconnecting starts no sync
}

TEST_F(DisconnectComputer, UnconfirmedRevocationIsKeptAndDeliveredLater) {
  install_client();
  const struct {
    const char* name;
    json rule;
  } cases[] = {
      {"5xx", {{"status", 500}}},
      {"503", {{"status", 503}}},
      {"no answer", {{"close", true}}},
      {"3xx without a place to go", {{"status", 302}}},
      {"503 whose body breaks off",
       {{"status", 503}, {"body", R"({"error":"busy"})"}, {"cut_after", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync_.managed->set_text(managed_record());
    sync_.set_ready(kClientId);
    // The store and flag are cleared before each case, so the owed list seen afterwards comes from
    // that case alone.
    sync_.revocations->set_text(std::nullopt);
    sync_.state->revocations_pending.store(false);
    service_->reset();
    serve_runtime();
    service_answers(c.rule);

    auto result = disconnect();
    ASSERT_TRUE(result.ok()) << answer_code(result);
    EXPECT_TRUE(result->revocation_pending);
    EXPECT_TRUE(result->local_access_removed);
    // Each unconfirmed answer, including a dropped connection and a redirect with nowhere to go,
    // leaves exactly one owed entry and sets the flag, while local access is still removed.
    EXPECT_EQ(sync_.revocations->text(), pending_list());
    EXPECT_TRUE(sync_.state->revocations_pending.load());
    EXPECT_EQ(sync_.managed->text(), std::nullopt);
    EXPECT_FALSE(status_present());
  }

  // The next delivery, once the service answers, sends it and clears the list.
  service_->reset();
  service_knows_client();
  // The delivery posts the owed entry once, the service marks the client revoked, and both the
  // store and the flag are cleared.
  authorization::deliver_pending_revocations(sync_.app);
  EXPECT_EQ(revocation_calls(), 1u);
  EXPECT_EQ(sync_.revocations->text(), std::nullopt);
  EXPECT_FALSE(sync_.state->revocations_pending.load());
  EXPECT_TRUE(service_->module_state("client_session")
                  .at("clients")
                  .at(kClientId)
                  .at("revoked")
                  .get<bool>());
}

TEST_F(DisconnectComputer, UnrecordableRevocationKeepsTheComputerConnected) {
  install_client();
  service_answers({{"status", 500}});
  // A 500 makes the revocation owed, and a failing write means it cannot be kept, so disconnect
  // stops before any local change.
  sync_.revocations->fail(MemoryCredentialStore::Op::Write, secure_store::StoreError::Unavailable);
  auto result = disconnect();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), disconnect::failures::kDisconnectNotRecorded);
  expect_still_connected();
  EXPECT_FALSE(sync_.state->revocations_pending.load());

  // An owed list that cannot be read is never overwritten either.
  sync_.revocations->clear_fault(MemoryCredentialStore::Op::Write);
  // Even with writes working again, stored text that does not parse as an owed list fails the
  // disconnect the same way.
  sync_.revocations->set_text("not json");
  auto unreadable = disconnect();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), disconnect::failures::kDisconnectNotRecorded);
  EXPECT_EQ(sync_.revocations->text(), "not json");
  expect_still_connected();
}

TEST_F(DisconnectComputer, RefusedDuringASyncRun) {
  install_client();
  // While a sync run is marked as running the refusal comes first: no request is sent and the
  // managed store is not even read.
  sync_.supervisor.running.store(true);
  auto result = disconnect();
  sync_.supervisor.running.store(false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), disconnect::failures::kDisconnectSyncRunning);
  EXPECT_EQ(result.error().message, "Идёт синхронизация. Дождитесь её окончания и повторите.");
  EXPECT_EQ(revocation_calls(), 0u);
  EXPECT_EQ(sync_.managed->calls(MemoryCredentialStore::Op::Read), 0);
  expect_still_connected();
}

TEST_F(DisconnectComputer, WithoutAUsableStoredClient) {
  // Each case, including no record at all, fails with authorization_unavailable; an empty token, a
  // 65-character id and an id without a token all count as unusable.
  const std::optional<std::string> records[] = {
      std::nullopt,                                                      // nothing stored
      std::string("{\"client\":"),                                       // not JSON
      managed_record(kClientId, ""),                                     // empty token
      managed_record(std::string(65, 'c')),                              // id too long
      R"({"client":{"id":"client-disconnect-1"},"releaseTrust":null})",  // id alone
  };
  for (const auto& record : records) {
    sync_.managed->set_text(record);
    auto result = disconnect();
    ASSERT_FALSE(result.ok()) << record.value_or("(none)");
    EXPECT_EQ(result.error().code, "authorization_unavailable");
    EXPECT_EQ(sync_.managed->text(), record);  // a corrupt record is left for the user to see
  }
  sync_.managed->set_text(managed_record());
  // A read the store denies fails the same way.
  sync_.managed->fail(MemoryCredentialStore::Op::Read, secure_store::StoreError::AccessDenied);
  auto denied = disconnect();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, "authorization_unavailable");

  // None of these failures reaches the service or changes any local state.
  EXPECT_EQ(revocation_calls(), 0u);
  EXPECT_TRUE(status_present());
  EXPECT_TRUE(sync_.shell.json_payloads("computer-disconnected").empty());
  EXPECT_FALSE(fs::exists(connection_record()));
}

TEST_F(DisconnectComputer, LocalAccessNotFullyRemoved) {
  const struct {
    const char* name;
    std::function<void(DisconnectComputer&)> arrange;
    bool client_ran;
  } cases[] = {
      {"no client script", [](DisconnectComputer&) {}, false},
      {"client lacks the capability",
       [](DisconnectComputer& t) {
         t.install_client();
         // A self-check reporting only these two capabilities counts as lacking the one disconnect
         // needs, so the client is not run.
         t.behave({{"self-check", {{"capabilities", {"appProviders", "connectionCheck"}}}}});
       },
       false},
      {"client's disconnect fails",
       [](DisconnectComputer& t) {
         t.install_client();
         t.behave({{"disconnect", {{"exit", 1}}}});
       },
       true},
      {"connection record cannot be written",
       [](DisconnectComputer& t) {
         t.install_client();
         // A directory at the record's path makes writing the record fail.
         fs::create_directories(t.connection_record());
       },
       true},
      {"runtime cannot be made ready",
       [](DisconnectComputer& t) {
         t.install_client();
         t.make_service_unreachable();
       },
       false},
  };
  // Each case rebuilds trust, the client folder and the control folder, so a directory left at the
  // record's path or an installed script does not carry over to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    serve_runtime();
    service_knows_client();
    trust_ = runtime_test::test_trust(service_->origin());
    fs::remove_all(client_folder());
    fs::remove_all(control());
    fs::create_directories(control());
    sync_.managed->set_text(managed_record());
    sync_.set_ready(kClientId);
    c.arrange(*this);

    auto result = disconnect();
    ASSERT_TRUE(result.ok()) << answer_code(result);
    // The service knew the client, so nothing is owed; local access counts as not fully removed,
    // yet the credential and the status are still cleared.
    EXPECT_FALSE(result->revocation_pending);
    EXPECT_FALSE(result->local_access_removed);
    EXPECT_EQ(invocations("disconnect").size(), c.client_ran ? 1u : 0u);
    EXPECT_EQ(sync_.managed->text(), std::nullopt);
    EXPECT_FALSE(status_present());
  }
}

TEST_F(DisconnectComputer, CredentialThatCannotBeDeleted) {
  install_client();
  service_knows_client();
  // Only the final removal of the credential fails, which turns the whole result into a failure
  // and sends no disconnected event.
  sync_.managed->fail(MemoryCredentialStore::Op::Remove, secure_store::StoreError::Unavailable);
  auto result = disconnect();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "authorization_unavailable");
  // The revocation, the record and the client's disconnect happened already.
  EXPECT_EQ(revocation_calls(), 1u);
  EXPECT_TRUE(fs::exists(connection_record()));
  EXPECT_EQ(invocations("disconnect").size(), 1u);
  EXPECT_TRUE(status_present());
  EXPECT_TRUE(sync_.shell.json_payloads("computer-disconnected").empty());
}

}  // namespace
}  // namespace client_commands_test
