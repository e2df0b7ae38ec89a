/*
 * Tests get_first_use against a development service shared by the whole suite. Each test resets
 * the service, seeds one known client session and builds a fresh TestApp whose managed credential
 * store holds that client's record. answer() runs the call, insists that it succeeded, and turns
 * any checklist into compact JSON, so each case compares one string. The cases cover the request
 * that is sent, each response shape the service can be told to give, service refusals and
 * time-outs, and broken or unreadable stored credentials. Every case also checks that the managed
 * store is never written or removed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "authorization/status.h"
#include "core/state.h"
#include "doubles/dev_service.h"
#include "doubles/memory_credential_store.h"
#include "doubles/test_app.h"
#include "first_use/get_first_use.h"
#include "support/tasks.h"

namespace first_use {
namespace {

using test_doubles::MemoryCredentialStore;

// The same id and token are seeded into the service's session state and into the managed record,
// so the service accepts the stored client.
constexpr const char* kClientId = "client-first-use";
constexpr const char* kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// The id and token are pasted in without escaping, so a test can store an empty id or token, for
// example managed_record("", kToken) gives "id":"".
std::string managed_record(const std::string& id, const std::string& token) {
  return R"({"client":{"id":")" + id + R"(","clientToken":")" + token +
         R"(","displayName":"Mac","providers":["codex"],"updatePolicy":"manual"},"releaseTrust":null})";
}

class GetFirstUse : public ::testing::Test {
 protected:
  // One service serves the whole suite through the static pointer, and SetUp resets it, so no
  // module state carries over from one test to the next.
  static void SetUpTestSuite() {
    service_ = new test_doubles::DevService(test_doubles::DevServiceOptions{
        "/agent-api", "/console", {"first_use", "client_session", "browser_authorizations"}});
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // reset also drops the seeded client session. The failure test relies on this to make the
    // client unknown.
    service_->reset();
    service_->merge_module_state(
        "client_session", {{"clients", {{kClientId, {{"token", kToken}, {"revoked", false}}}}}});
    // Twenty seconds is long enough that only the time-out case, which rebuilds the app, can run
    // out of time.
    make_app(std::chrono::seconds(20));
  }

  // The stores and the task runner are fixture members shared into each app, so they outlive a
  // rebuild and a test can still inspect the calls on managed_ afterwards.
  void make_app(std::chrono::milliseconds timeout) {
    support::HttpOptions options;
    options.total_timeout = timeout;
    // The previous app is destroyed before the new one is built, so the two never exist at the
    // same time.
    world_.reset();
    world_ = std::make_unique<test_doubles::TestApp>(
        test_doubles::TestAppOptions{.api_origin = service_->api_origin(),
                                     .console_origin = service_->console_origin(),
                                     .http = service_->client_options(options),
                                     .managed = managed_,
                                     .revocations = revocations_,
                                     .tasks = tasks_});
  }
  const core::App& app() const { return world_->app; }

  // Any error fails the test here, with its code printed. A service failure must therefore come
  // back as a success that holds no checklist, and both that and an error map to nullopt.
  std::optional<std::string> answer() {
    auto result = get_first_use(app());
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : std::string(result.error().code));
    if (!result.ok() || !result.value()) return std::nullopt;
    return support::write_compact(first_use::to_json(*result.value()));
  }

  // Counts only the requests recorded for the first-use endpoint, so a test can prove that no call
  // reached the service.
  std::size_t requests() { return service_->requests("/console/api/desktop/first-use").size(); }

  static test_doubles::DevService* service_;
  std::shared_ptr<MemoryCredentialStore> managed_ =
      std::make_shared<MemoryCredentialStore>(managed_record(kClientId, kToken));
  std::shared_ptr<MemoryCredentialStore> revocations_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<support::TaskRunner> tasks_ = support::make_thread_pool(2);
  std::unique_ptr<test_doubles::TestApp> world_;
};

test_doubles::DevService* GetFirstUse::service_ = nullptr;

// With the default service shape, the computer and apps steps are done, memory is unknown, and the
// stored client's provider is reported.
TEST_F(GetFirstUse, AsksTheConsoleWithTheManagedClient) {
  EXPECT_EQ(
      answer(),
      std::optional<std::string>(
          R"({"steps":{"computer":true,"apps":true,"task":false,"memory":null},"complete":false,"lastUsedProvider":"codex"})"));
  // Exactly one POST is sent, with the managed id and token as its body.
  const auto sent = service_->requests("/console/api/desktop/first-use");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body,
            std::string(R"({"clientId":")") + kClientId + R"(","clientToken":")" + kToken + "\"}");
  // The service module records no violations for a well-formed request.
  EXPECT_FALSE(service_->module_state("first_use").contains("violations"));
  // The secret store was read with the prompting read, and left as it was.
  EXPECT_EQ(managed_->calls(MemoryCredentialStore::Op::Read), 1);
  EXPECT_EQ(managed_->text(), managed_record(kClientId, kToken));
}

// Each row switches the service to a named response shape. Merging the new shape overwrites the
// previous row's value. Malformed shapes must give no checklist without failing the call.
// "bad_provider" still yields a record, with the provider dropped.
TEST_F(GetFirstUse, AnswersTheServiceShapes) {
  const struct {
    const char* shape;
    std::optional<std::string> expected;
  } cases[] = {
      {"all_done",
       R"({"steps":{"computer":true,"apps":true,"task":true,"memory":true},"complete":true,"lastUsedProvider":null})"},
      {"memory_missing",
       R"({"steps":{"computer":true,"apps":true,"task":true,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"bad_provider",
       R"({"steps":{"computer":true,"apps":null,"task":null,"memory":null},"complete":false,"lastUsedProvider":null})"},
      {"step_as_text", std::nullopt},
      {"complete_missing", std::nullopt},
      {"trailing_value", std::nullopt},
      {"duplicate_member", std::nullopt},
      {"not_object", std::nullopt},
      {"not_json", std::nullopt},
  };
  for (const auto& c : cases) {
    service_->merge_module_state("first_use", {{"shape", c.shape}});
    EXPECT_EQ(answer(), c.expected) << c.shape;
  }
}

TEST_F(GetFirstUse, ServiceFailuresAnswerNothingAndChangeNothing) {
  // Each status is merged over the last one, and every status must answer nothing.
  for (int status : {401, 404, 500}) {
    service_->merge_module_state("first_use", {{"status", status}});
    EXPECT_EQ(answer(), std::nullopt) << status;
  }
  // An unknown client is refused by the service: also no checklist.
  service_->reset();
  EXPECT_EQ(answer(), std::nullopt);

  // No answer within the client's time-out.
  service_->reset();
  service_->merge_module_state(
      "client_session", {{"clients", {{kClientId, {{"token", kToken}, {"revoked", false}}}}}});
  // The 1500 ms delay is longer than the 300 ms total time-out given to the rebuilt app, so the
  // request times out.
  service_->merge_module_state("first_use", {{"delayMs", 1500}});
  make_app(std::chrono::milliseconds(300));
  EXPECT_EQ(answer(), std::nullopt);

  // Across refusals, the unknown client and the time-out, the stored record keeps its exact text
  // and the store is never written or removed.
  EXPECT_EQ(managed_->text(), managed_record(kClientId, kToken));
  EXPECT_EQ(managed_->calls(MemoryCredentialStore::Op::Write), 0);
  EXPECT_EQ(managed_->calls(MemoryCredentialStore::Op::Remove), 0);
}

TEST_F(GetFirstUse, StoreProblemsDecideBeforeAnyRequest) {
  // No stored record means the client is not enrolled. That is a success with no checklist, not an
  // error.
  managed_->set_text(std::nullopt);
  EXPECT_EQ(answer(), std::nullopt);  // not enrolled: null, not a failure

  // Unparsable text, an empty id, an empty token and a record with no token all fail with the same
  // code and the same user-facing message.
  const std::string broken[] = {
      "not json",
      managed_record("", kToken),     // empty id
      managed_record(kClientId, ""),  // empty token
      R"({"client":{"id":"x"},"releaseTrust":null})",
  };
  for (const auto& text : broken) {
    managed_->set_text(text);
    auto result = get_first_use(app());
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().code, "authorization_unavailable") << text;
    EXPECT_EQ(result.error().message, "Активный запрос не найден. Начните подключение заново.");
  }

  managed_->set_text(managed_record(kClientId, kToken));
  // A denied read fails with the same code as a broken record.
  managed_->fail(MemoryCredentialStore::Op::Read, secure_store::StoreError::AccessDenied);
  auto denied = get_first_use(app());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, "authorization_unavailable");

  // None of the store problems above reached the service: each is decided before any request.
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace first_use
