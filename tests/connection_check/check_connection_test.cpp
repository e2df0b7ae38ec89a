/*
 * Tests the connection-check commands through the ClientCommandTest fixture. check_connection
 * makes the runtime ready, asks the installed client's self-check whether it can check, then runs
 * the check and picks the result line from its output. last_connection_check reads the saved
 * connection-check.json. Failures come back as CommandFailure values from
 * connection_check::failures, and answered() turns either outcome into one comparable string. A
 * standalone table maps each RuntimeError kind to the failure shown.
 */
#include "connection_check/commands.h"

#include "companion_sync/sync_client_fixture.h"

namespace client_commands_test {
namespace {

using connection_check::ConnectionCheckOutcome;

// A one-line result with one app. The first test wraps it in a progress line and a closing word to
// show that the result line is picked out of the output.
constexpr const char* kResult =
    R"({"checkedAt":"2026-03-01T10:00:00Z","status":"ok","apps":[{"provider":"codex","status":"connected"}]})";

// Joins code and message, so a failure can be compared as one string against the answered text.
std::string answer_text(const core::CommandFailure& f) {
  return std::string(f.code) + ": " + std::string(f.message);
}

class CheckConnection : public ClientCommandTest {
 protected:
  support::Result<ConnectionCheckOutcome, core::CommandFailure> check() {
    return connection_check::check_connection(sync_.app);
  }
  std::string answered() {
    auto result = check();
    if (!result) return answer_text(result.error());
    return support::write_compact(connection_check::to_json(*result));
  }
};

// The check exits 1, yet its result line is still read: the answer depends on the line, not on the
// exit status. to_json fills each app's absent fields with null or empty lists.
TEST_F(CheckConnection, RunsTheInstalledClientsCheck) {
  install_client();
  behave({{"check-connection",
           {{"stdout", "checking apps...\n" + std::string(kResult) + "\ndone\n"}, {"exit", 1}}}});
  EXPECT_EQ(
      answered(),
      R"({"supported":true,"check":{"checkedAt":"2026-03-01T10:00:00Z","status":"ok","apps":[{"provider":"codex","status":"connected","reason":null,"workSessions":null,"services":[],"projects":[]}]}})");

  const auto runs = invocations("check-connection");
  ASSERT_EQ(runs.size(), 1u);
  // The double records each invocation. The check runs the installed script from the home folder
  // with only --check-connection, no token and an empty Python environment.
  EXPECT_EQ(runs[0].at("argv"), json({"--check-connection"}));
  EXPECT_EQ(runs[0].at("script"), script().string());
  EXPECT_EQ(runs[0].at("cwd"), home().string());
  EXPECT_FALSE(runs[0].at("tokenPresent").get<bool>());
  EXPECT_TRUE(runs[0].at("pythonEnv").empty());
  // The runtime was installed for it, and nothing else changed.
  EXPECT_TRUE(fs::exists(home() / ".corvane" / "runtime" / "current.json"));
  EXPECT_FALSE(sync_.supervisor.running.load());
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(sync_.shell.json_payloads("sync-overview").empty());
}

// Each case leaves the check unsupported without running it: no script, a capability list without
// the connection check, a failing self-check, or output that is not a capability list.
TEST_F(CheckConnection, ClientsThatCannotCheck) {
  const struct {
    const char* name;
    bool script;
    json self_check;
  } cases[] = {
      {"no client script", false, json::object()},
      {"capability missing", true, {{"capabilities", {"appProviders", "disconnect"}}}},
      {"self-check fails", true, {{"exit", 1}}},
      {"self-check prints no capability list", true, {{"stdout", "connectionCheck\n"}}},
  };
  for (const auto& c : cases) {
    // Removes the script on each round, so a case without one really has none.
    fs::remove(script());
    if (c.script) install_client();
    behave({{"self-check", c.self_check}});
    EXPECT_EQ(answered(), R"({"supported":false,"check":null})") << c.name;
  }
  EXPECT_TRUE(invocations("check-connection").empty());
  // The runtime is made ready before the client is asked, so at least one download happens even
  // when no check runs.
  EXPECT_GE(downloads(), 1u);  // the runtime was made ready first
}

// None of these outputs has a readable last brace line, so each fails with kCheckWithoutResult
// instead of returning an empty check.
TEST_F(CheckConnection, OutputWithoutAReadableResultLine) {
  install_client();
  const std::string outputs[] = {
      std::string(kResult) + "\n{\"checkedAt\":",           // broken last line hides a valid one
      "{\n  \"checkedAt\": \"2026-03-01T10:00:00Z\"\n}\n",  // indented over several lines
      "{}\n",                                               // no check time
      "",
  };
  for (const auto& output : outputs) {
    behave({{"check-connection", {{"stdout", output}}}});
    auto result = check();
    ASSERT_FALSE(result.ok()) << output;
    EXPECT_EQ(result.error(), connection_check::failures::kCheckWithoutResult) << output;
  }
}

TEST_F(CheckConnection, CheckThatCannotStart) {
  install_client();
  // The self-check passes, then spoils the interpreter so the check itself cannot start.
  const std::string interpreter = "../runtime/" + std::string(kRuntimeId) + "/bin/python3";
  // The self-check overwrites the runtime's interpreter with plain text, so the later check cannot
  // start and maps to kCheckNotStarted.
  behave({{"self-check", {{"writeFiles", {{interpreter, "not a program\n"}}}}}});
  auto result = check();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), connection_check::failures::kCheckNotStarted);
}

// The running flag is checked first, so the refusal comes before any download or invocation. The
// flag is cleared right after, so teardown sees no run.
TEST_F(CheckConnection, RefusedDuringASyncRunBeforeAnythingHappens) {
  install_client();
  sync_.supervisor.running.store(true);
  auto result = check();
  sync_.supervisor.running.store(false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), connection_check::failures::kCheckSyncRunning);
  EXPECT_EQ(result.error().message,
            "Идёт синхронизация. Проверьте подключение, когда она закончится.");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(invocations().empty());
}

// Three runtime failures in turn: a missing feed, an unreachable service, and a feed signed with a
// key the new trust lacks. None of them reaches the client.
TEST_F(CheckConnection, RuntimeThatCannotBeMadeReady) {
  install_client();
  service_->reset();  // no feed: 404
  auto not_found = check();
  ASSERT_FALSE(not_found.ok());
  EXPECT_EQ(not_found.error(), connection_check::failures::kRuntimeServerError);

  serve_runtime();
  make_service_unreachable();
  auto unreachable = check();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), connection_check::failures::kRuntimeConnectionUnavailable);

  trust_ = runtime_test::test_trust(service_->origin());
  trust_.keys.erase(trust_.keys.begin() + 1);  // the feed's key is no longer trusted
  auto untrusted = check();
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), connection_check::failures::kRuntimeVerificationFailed);
  EXPECT_TRUE(invocations().empty());
}

// Network failures and HTTP statuses each map to their own failure. Parse, signature, manifest,
// size and archive errors all count as verification failures. Extraction, probe and file errors
// count as installation failures.
TEST(ConnectionCheckFailure, EveryRuntimeErrorKind) {
  using runtime::RuntimeError;
  const struct {
    RuntimeError error;
    core::CommandFailure failure;
  } cases[] = {
      {RuntimeError::network(), connection_check::failures::kRuntimeConnectionUnavailable},
      {RuntimeError::http_status(503), connection_check::failures::kRuntimeServerError},
      {RuntimeError::parse("x"), connection_check::failures::kRuntimeVerificationFailed},
      {RuntimeError::signature(), connection_check::failures::kRuntimeVerificationFailed},
      {RuntimeError::manifest("names"), connection_check::failures::kRuntimeVerificationFailed},
      {RuntimeError::too_large(), connection_check::failures::kRuntimeVerificationFailed},
      {RuntimeError::archive_mismatch(), connection_check::failures::kRuntimeVerificationFailed},
      {RuntimeError::extraction("path"), connection_check::failures::kRuntimeInstallationFailed},
      {RuntimeError::probe("exit status"), connection_check::failures::kRuntimeInstallationFailed},
      {RuntimeError::io("permission denied"),
       connection_check::failures::kRuntimeInstallationFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_check::connection_check_failure(c.error), c.failure)
        << runtime::describe(c.error);
  }
}

// last() reports both a missing file and an unreadable one as nullopt, and expects the call itself
// to succeed in both cases.
class LastConnectionCheck : public ClientCommandTest {
 protected:
  fs::path file() const { return client_folder() / "connection-check.json"; }
  std::optional<std::string> last() {
    auto result = connection_check::last_connection_check(sync_.app);
    EXPECT_TRUE(result.ok());
    if (!result.ok() || !result.value()) return std::nullopt;
    return support::write_compact(connection_check::to_json(*result.value()));
  }
};

// The size limit applies to the whole file. 262144 bytes are read, while one extra leading space
// makes the file too long and gives no result instead of a failure. Links are followed, a
// directory gives no result, and only a missing home folder is an error.
TEST_F(LastConnectionCheck, ReadsTheSavedResultWithinItsSizeLimit) {
  const std::string minimal = R"({"checkedAt":"t"})";
  const std::string answer = R"({"checkedAt":"t","status":"","apps":[]})";
  EXPECT_EQ(last(), std::nullopt);  // no file

  // Earlier lines of any kind are allowed; the file is read up to exactly 256 KiB.
  const std::string padded = std::string(262144 - minimal.size() - 1, 'x') + "\n" + minimal;
  ASSERT_EQ(padded.size(), 262144u);
  write(file(), padded);
  EXPECT_EQ(last(), answer);
  write(file(), " " + padded);
  EXPECT_EQ(last(), std::nullopt);

  write(file(), minimal + "\n{\"checkedAt\":");  // broken result line: nothing, not a failure
  EXPECT_EQ(last(), std::nullopt);

  fs::remove(file());
  fs::create_symlink(home() / "saved.json", file());  // links are followed
  write(home() / "saved.json", minimal);
  EXPECT_EQ(last(), answer);

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(last(), std::nullopt);

  sync_.app.home = [] { return std::optional<fs::path>(); };
  auto no_home = connection_check::last_connection_check(sync_.app);
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error(), core::failures::kLocalStateUnavailable);
}

}  // namespace
}  // namespace client_commands_test
