/*
 * Tests grant_consent and pending_consents against the client fixture: each test writes a
 * pending-consents list into the client folder, scripts how the fake client answers a
 * "grant-consent" invocation, then checks the result, the recorded invocations and the run
 * counters. A grant is accepted only for a key that is among the listed valid requests, and the
 * returned list is the one read after the client ran. Every refusal maps to one of the three
 * consent failures, or to kLocalStateUnavailable when no home folder is known.
 */
#include "consents/commands.h"

#include <cstdio>

#include "companion_sync/sync_client_fixture.h"

namespace client_commands_test {
namespace {

// Builds a key that satisfies the grammar: the 16-character suffix is i as zero-padded lowercase
// hex, so key_number(1) gives mcp:server1:0000000000000001, and the 17-byte buffer leaves room for
// snprintf's terminating null.
std::string key_number(int i) {
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016x", i);
  return "mcp:server" + std::to_string(i) + ":" + suffix;
}

// One request in the shape the list file holds; kind, title and detail are fixed because only the
// key matters to these tests.
json item(const std::string& key) {
  return {{"key", key}, {"kind", "mcp"}, {"title", "Server"}, {"detail", "Runs tools"}};
}

class GrantConsent : public ClientCommandTest {
 protected:
  fs::path consents_file() const { return client_folder() / "pending-consents.json"; }
  // Replaces the whole file with {"items":[...]} holding the given keys in order, so the order
  // decides which keys fall within the first fifty valid requests.
  void list(const std::vector<std::string>& keys) {
    json items = json::array();
    for (const auto& key : keys) items.push_back(item(key));
    write(consents_file(), json{{"items", items}}.dump());
  }
  std::vector<std::string> keys_of(const std::vector<consents::PendingConsent>& consents) {
    std::vector<std::string> out;
    for (const auto& c : consents) out.push_back(c.key);
    return out;
  }
  // Checks both that the grant failed and which failure it gave; the key is streamed so a failing
  // case inside a loop names itself.
  void expect_failure(const std::string& key, const core::CommandFailure& failure) {
    auto result = consents::grant_consent(sync_.app, key);
    ASSERT_FALSE(result.ok()) << key;
    EXPECT_EQ(result.error(), failure) << key;
  }
};

TEST_F(GrantConsent, GrantsThroughTheClientAndStartsARun) {
  install_client();
  list({key_number(1), key_number(2)});
  // The client records the grant and rewrites the list without it.
  behave({{"grant-consent",
           {{"writeFiles", {{"pending-consents.json", json{{"items", {item(key_number(2))}}}}}}}}});

  auto result = consents::grant_consent(sync_.app, key_number(1));
  ASSERT_TRUE(result.ok()) << answer_code(result);
  EXPECT_EQ(keys_of(*result),
            std::vector<std::string>{key_number(2)});  // read after the client ran

  const auto grants = invocations("grant-consent");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].at("argv"), json({"--grant-consent", key_number(1)}));
  EXPECT_EQ(grants[0].at("script"), script().string());
  EXPECT_EQ(grants[0].at("cwd"), home().string());
  EXPECT_FALSE(grants[0].at("tokenPresent").get<bool>());
  EXPECT_TRUE(grants[0].at("pythonEnv").empty());
  // Waits for the run the grant started, so runs_ and explicit_runs_ are final before they are
  // compared.
  ASSERT_TRUE(sync_.wait_idle());
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(explicit_runs_, 1);
}

TEST_F(GrantConsent, DuringASyncRunGrantsButStartsNoSecondRun) {
  install_client();
  list({key_number(1)});
  // Marking the supervisor as running makes the grant start no run; it is reset right after so the
  // fixture is not left in that state, and with no behave rule the client leaves the file alone,
  // so the key stays listed.
  sync_.supervisor.running.store(true);
  auto result = consents::grant_consent(sync_.app, key_number(1));
  sync_.supervisor.running.store(false);
  ASSERT_TRUE(result.ok()) << answer_code(result);
  EXPECT_EQ(keys_of(*result), std::vector<std::string>{key_number(1)});
  EXPECT_EQ(invocations("grant-consent").size(), 1u);
  EXPECT_EQ(runs_, 0);
}

TEST_F(GrantConsent, UnknownKeysAreRefusedBeforeTheRuntimeIsTouched) {
  install_client();
  std::vector<std::string> keys;
  // 51 valid keys: key_number(50) is the 51st and falls past the first fifty, so it counts as
  // unknown though it is in the file.
  for (int i = 0; i < 51; ++i) keys.push_back(key_number(i));
  list(keys);
  const std::string refused[] = {
      "MCP:server1:0000000000000001",  // not the grammar
      "mcp:server1:0000000000000001:",
      key_number(99),  // well formed, not listed
      key_number(50),  // listed only after the 50th valid request
      "MCP:SERVER1:0000000000000001",
  };
  for (const auto& key : refused) expect_failure(key, consents::failures::kConsentUnknown);
  EXPECT_EQ(consents::failures::kConsentUnknown.message,
            "Этот запрос больше не ждёт подтверждения.");
  // No download and no invocation at all show that the key is checked before the runtime is
  // prepared or the client is run.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(invocations().empty());
}

TEST_F(GrantConsent, RuntimeThatCannotBeMadeReady) {
  install_client();
  list({key_number(1)});
  // With the service unreachable the runtime cannot be prepared, so the client is never invoked
  // and no run starts.
  make_service_unreachable();
  expect_failure(key_number(1), consents::failures::kConsentServiceUnavailable);
  EXPECT_TRUE(invocations("grant-consent").empty());
  EXPECT_EQ(runs_, 0);
}

TEST_F(GrantConsent, ClientThatDoesNotRecordTheGrant) {
  // Before install_client there is no client script, which also yields kConsentFailed.
  list({key_number(1)});
  expect_failure(key_number(1), consents::failures::kConsentFailed);  // no client script

  install_client();
  // Exit statuses 1 and 2 both mean the grant was not recorded; each attempt is still an
  // invocation, hence two in total.
  for (int status : {1, 2}) {
    behave({{"grant-consent", {{"exit", status}}}});
    expect_failure(key_number(1), consents::failures::kConsentFailed);
  }
  EXPECT_EQ(invocations("grant-consent").size(), 2u);
  EXPECT_EQ(runs_, 0);
}

TEST_F(GrantConsent, PendingConsentsCommand) {
  list({key_number(3)});
  auto listed = consents::pending_consents(sync_.app);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(keys_of(*listed), std::vector<std::string>{key_number(3)});
  // A home lookup that returns no path makes both listing and granting fail with
  // kLocalStateUnavailable.
  sync_.app.home = [] { return std::optional<fs::path>(); };
  auto no_home = consents::pending_consents(sync_.app);
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error(), core::failures::kLocalStateUnavailable);
  expect_failure(key_number(3), core::failures::kLocalStateUnavailable);
}

}  // namespace
}  // namespace client_commands_test
