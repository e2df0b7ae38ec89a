// Credential discovery never prompts; unlock may; the snapshot discovers once.
#include <gtest/gtest.h>

#include "authorization/credentials.h"
#include "authorization/status.h"
#include "fixture.h"
#include "notifications/credential.h"

namespace {

using namespace authorization;
using enrolment_test::Fixture;
using Op = test_doubles::MemoryCredentialStore::Op;
using secure_store::StoreError;
using test_doubles::MemoryCredentialStore;

// A complete stored record; its client id, client-1, is the one every ready status here names.
const char* kRecord =
    R"({"client":{"id":"client-1","clientToken":"tok","displayName":"Mac","providers":["claude"],"updatePolicy":"automatic"},"releaseTrust":null})";

const auto kReady = AuthorizationStatus::ready("client-1");
// Reported when the user refuses the prompt or the existence check fails; kLockedRequired below
// covers an item that needs consent or has no usable record.
const auto kLockedDenied = AuthorizationStatus::action_required(
    AuthorizationAction::UnlockCredentials, AuthorizationReason::CredentialAccessDenied);
const auto kLockedRequired = AuthorizationStatus::action_required(
    AuthorizationAction::UnlockCredentials, AuthorizationReason::CredentialAccessRequired);
const auto kLost = AuthorizationStatus::retry(AuthorizationReason::RedemptionResultLost);

// One state of the in-memory store. An absent text means no item, locked means reading needs the
// user's consent, and fault makes one operation fail with a given error.
struct StoreSetup {
  const char* name;
  // A view of a literal: case tables of optional strings trip g++ 12's
  // maybe-uninitialized analysis when the optimised build destroys them.
  std::optional<std::string_view> text;
  bool locked = false;
  std::optional<std::pair<Op, StoreError>> fault = std::nullopt;
};

// Only adds a fault and never clears one; each test uses a fresh store, so none carries over.
void apply(MemoryCredentialStore& store, const StoreSetup& setup) {
  store.set_text(setup.text ? std::optional<std::string>(*setup.text) : std::nullopt);
  store.set_locked(setup.locked);
  if (setup.fault) store.fail(setup.fault->first, setup.fault->second);
}

// Discovery uses only the existence check and the quiet read. No item gives no status. A record
// with a non-empty id is ready even with an empty token. A locked, unparsable or id-less record
// needs unlock. Only a failed existence check gives access denied.
TEST(Discovery, NeverPromptsAndClassifiesTheItem) {
  struct Case {
    StoreSetup setup;
    std::optional<AuthorizationStatus> expected;
  };
  const Case cases[] = {
      {{"no item", std::nullopt}, std::nullopt},
      {{"readable item", kRecord}, kReady},
      {{"item needs consent", kRecord, true}, kLockedRequired},
      {{"only the id is valid", R"({"client":{"id":"client-1","clientToken":""}})"}, kReady},
      {{"no valid client id", R"({"client":{"id":""}})"}, kLockedRequired},
      {{"not JSON", "garbage"}, kLockedRequired},
      {{"existence check fails", kRecord, false,
        std::pair{Op::EntryExists, StoreError::Unavailable}},
       kLockedDenied},
      {{"quiet read unavailable", kRecord, false,
        std::pair{Op::ReadWithoutAsking, StoreError::Unavailable}},
       kLockedRequired},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    apply(store, c.setup);
    EXPECT_EQ(discover_initial_credential_status(store), c.expected) << c.setup.name;
    EXPECT_EQ(store.prompts(), 0) << c.setup.name;
    EXPECT_EQ(store.calls(Op::Read), 0) << c.setup.name;
  }
}

// A prompt appears only for a locked item. A missing, id-less or unreadable item ends as a lost
// result to retry, and a refusal as access denied. Every outcome is stored as the status and marks
// discovery done.
TEST(Unlock, ReadsWithThePromptAllowed) {
  struct Case {
    StoreSetup setup;
    MemoryCredentialStore::PromptAnswer answer;
    AuthorizationStatus expected;
    int prompts;
  };
  using A = MemoryCredentialStore::PromptAnswer;
  const Case cases[] = {
      {{"no item", std::nullopt}, A::Allow, kLost, 0},
      {{"readable", kRecord}, A::Allow, kReady, 0},
      {{"user allows", kRecord, true}, A::Allow, kReady, 1},
      {{"user refuses", kRecord, true}, A::Refuse, kLockedDenied, 1},
      {{"no valid client id", R"({"client":{}})"}, A::Allow, kLost, 0},
      {{"store unavailable", kRecord, false, std::pair{Op::Read, StoreError::Unavailable}},
       A::Allow,
       kLost,
       0},
  };
  for (const auto& c : cases) {
    Fixture f;
    apply(*f.managed, c.setup);
    f.managed->set_prompt_answer(c.answer);
    {
      // A pending request survives an unlock.
      std::lock_guard lock(f.state->inner_mutex);
      f.state->inner.pending = PendingAuthorization{{"i", "e", "c"}, "s", support::SecretText("v")};
    }
    auto result = unlock_credentials(f.app);
    ASSERT_TRUE(result.ok()) << c.setup.name;
    EXPECT_EQ(*result, c.expected) << c.setup.name;
    EXPECT_EQ(f.status(), c.expected) << c.setup.name;
    EXPECT_TRUE(f.pending()) << c.setup.name;
    EXPECT_EQ(f.managed->prompts(), c.prompts) << c.setup.name;
    // Each unlock emits exactly one status event and wakes the notification side, whatever the
    // outcome.
    EXPECT_EQ(f.shell.payloads("authorization-status").size(), 1u) << c.setup.name;
    EXPECT_TRUE(f.notifications.wake.try_take()) << c.setup.name;
    std::lock_guard lock(f.state->inner_mutex);
    EXPECT_TRUE(f.state->inner.discovered) << c.setup.name;
  }
}

// The first snapshot on a locked item discovers quietly, reports that consent is required, and
// wakes notifications. After the unlock, snapshots report the kept status without store access or
// another wake.
TEST(Snapshot, FirstDiscoversQuietlyLaterOnlyReport) {
  Fixture f;
  f.managed->set_text(std::string(kRecord));
  f.managed->set_locked(true);
  f.login.set_enabled(true);

  auto first = get_companion_snapshot(f.app);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->authorization, kLockedRequired);
  EXPECT_TRUE(first->launch_at_login);
  EXPECT_EQ(f.managed->prompts(), 0);
  EXPECT_TRUE(f.notifications.wake.try_take());
  EXPECT_TRUE(f.shell.events().empty());  // the snapshot itself emits nothing

  // The unlock that the window offers; later snapshots report its outcome
  // without touching the store again.
  ASSERT_TRUE(unlock_credentials(f.app).ok());
  // Store accesses so far, compared after the second snapshot to show it touched nothing.
  const int reads = f.managed->calls(Op::EntryExists) + f.managed->calls(Op::ReadWithoutAsking) +
                    f.managed->calls(Op::Read);
  (void)f.notifications.wake.try_take();
  // A failing login query makes the snapshot report launch at login as false instead of failing.
  f.login.set_fail_query(true);
  auto second = get_companion_snapshot(f.app);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->authorization, kReady);
  EXPECT_FALSE(second->launch_at_login);
  EXPECT_EQ(f.managed->calls(Op::EntryExists) + f.managed->calls(Op::ReadWithoutAsking) +
                f.managed->calls(Op::Read),
            reads);
  EXPECT_FALSE(f.notifications.wake.try_take());
  EXPECT_EQ(support::write_compact(second->to_json()),
            "{\"authorization\":{\"version\":1,\"phase\":\"ready\",\"requestId\":null,"
            "\"expiresAt\":null,\"clientId\":\"client-1\",\"reason\":null,\"action\":null,"
            "\"confirmationCode\":null},\"launchAtLogin\":false,\"nativeRuntime\":true}");
}

// With no item, authorization serializes as null; discovery still wakes the notification side.
TEST(Snapshot, NoItemAnswersNullAuthorization) {
  Fixture f;
  auto snapshot = get_companion_snapshot(f.app);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->authorization, std::nullopt);
  EXPECT_TRUE(f.notifications.wake.try_take());
  EXPECT_EQ(support::write_compact(snapshot->to_json()),
            "{\"authorization\":null,\"launchAtLogin\":false,\"nativeRuntime\":true}");
}

// A snapshot started while an unlock waits on the user blocks until the unlock ends. It then
// reports the unlock's result, so the existence check never runs.
TEST(Snapshot, WaitsForAnUnlockThatWaitsForTheUser) {
  Fixture f;
  f.managed->set_text(std::string(kRecord));
  f.managed->set_locked(true);
  f.managed->hold(Op::Read);  // the user has not answered the prompt yet
  auto unlock = f.app.tasks->run_blocking([&] { return unlock_credentials(f.app); });
  ASSERT_TRUE(f.managed->wait_until_waiting(Op::Read));
  auto snapshot = f.app.tasks->run_blocking([&] { return get_companion_snapshot(f.app); });
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.managed->release(Op::Read);
  ASSERT_TRUE(unlock.get().ok());
  auto answered = snapshot.get();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->authorization, kReady);  // discovered by the unlock: no second discovery
  EXPECT_EQ(f.managed->calls(Op::EntryExists), 0);
}

// A ready status answers true without touching the store. Otherwise the existence check runs once,
// and only a missing item counts as quiet. A failed check counts as not quiet.
TEST(QuietAccess, TrueOnlyWhenNoPromptIsPossible) {
  struct Case {
    const char* name;
    std::optional<AuthorizationStatus> status;
    StoreSetup setup;
    bool quiet;
    int store_calls;
  };
  const Case cases[] = {
      {"ready, even with a locked item", kReady, {"", kRecord, true}, true, 0},
      {"no item", std::nullopt, {"", std::nullopt}, true, 1},
      {"an item exists", std::nullopt, {"", kRecord}, false, 1},
      {"locked-required status", kLockedRequired, {"", kRecord, true}, false, 1},
      {"existence check fails",
       kLost,
       {"", std::nullopt, false, std::pair{Op::EntryExists, StoreError::Unavailable}},
       false,
       1},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.set_status(c.status);
    apply(*f.managed, c.setup);
    EXPECT_EQ(credential_access_is_quiet(f.app), c.quiet) << c.name;
    EXPECT_EQ(f.managed->calls(Op::EntryExists), c.store_calls) << c.name;
    EXPECT_EQ(f.managed->prompts(), 0) << c.name;
  }
}

// Only a ready status reads the credential, through the prompting read, and caches it. Any other
// status returns null and clears the cache, and a ready status with no stored item also returns
// null.
TEST(NotificationCredential, CachedWhileReadyClearedOtherwise) {
  Fixture f;
  f.managed->set_text(std::string(kRecord));
  EXPECT_EQ(notifications::notification_credential(f.app), nullptr);  // no status
  EXPECT_EQ(f.managed->calls(Op::Read), 0);

  f.set_status(kReady);
  auto first = notifications::notification_credential(f.app);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->client_id, "client-1");
  EXPECT_EQ(first->client_token.view(), "tok");
  auto second = notifications::notification_credential(f.app);
  // The same pointer both times, with one store read in all, shows the second call used the cache.
  EXPECT_EQ(second, first);
  EXPECT_EQ(f.managed->calls(Op::Read), 1);

  f.set_status(kLost);
  EXPECT_EQ(notifications::notification_credential(f.app), nullptr);
  EXPECT_EQ(f.notifications.cached_credential(), nullptr);

  f.set_status(kReady);
  f.managed->set_text(std::nullopt);
  EXPECT_EQ(notifications::notification_credential(f.app), nullptr);
}

TEST(NotificationCredential, ACachedCredentialOfAnotherClientIsNotHandedOut) {
  // Disconnected and enrolled again in the same process: the cache still
  // holds the revoked client, the status and the store name the new one.
  Fixture f;
  // The cached credential names another client, so it is replaced by one fresh read and the new
  // credential is cached.
  auto old = std::make_shared<notifications::Credential>();
  old->client_id = "client-0";
  old->client_token = support::SecretText(std::string("revoked"));
  f.notifications.keep_credential(old);
  f.managed->set_text(std::string(kRecord));
  f.set_status(kReady);

  auto credential = notifications::notification_credential(f.app);
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->client_id, "client-1");
  EXPECT_EQ(credential->client_token.view(), "tok");
  EXPECT_EQ(f.notifications.cached_credential(), credential);
  EXPECT_EQ(f.managed->calls(Op::Read), 1);
}

}  // namespace
