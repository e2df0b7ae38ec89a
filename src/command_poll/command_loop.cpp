#include "command_poll/command_loop.h"

#include <chrono>

#include "authorization/client_session.h"
#include "companion_sync/supervisor.h"
#include "core/app.h"
#include "core/state.h"
#include "notifications/credential.h"
#include "notifications/state.h"
#include "support/http.h"

namespace command_poll {

namespace {

constexpr std::string_view kCommandWaitingPath = "/v1/client-session/command-waiting";

}  // namespace

command_poll::Outcome ask_for_command(const core::App& app) {
  notifications::SharedCredential credential = notifications::notification_credential(app);
  if (!credential) return command_poll::NoCredential{};

  const std::string url = app.state.config.api_origin + std::string(kCommandWaitingPath);
  // Asking again is harmless, so the poll may ride a kept connection.
  auto answer = app.state.client.post_json(
      url,
      authorization::client_session_request(credential->client_id, credential->client_token.view()),
      support::Repeatable::yes);
  credential.reset();
  if (!answer) return command_poll::Failed{};

  const long status = answer->status;
  if (support::is_success(status)) {
    auto parsed = command_poll::parse_answer(answer->body.view());
    if (!parsed) return command_poll::Failed{};
    return command_poll::Answered{std::move(*parsed)};
  }
  if (status == 429) {
    const std::string* retry_after = answer->header("retry-after");
    return command_poll::RateLimited{
        retry_after != nullptr ? command_poll::parse_retry_after(*retry_after) : std::nullopt};
  }
  if (status == 401) {
    (void)app.notifications.keep_credential(nullptr);
  }
  return command_poll::Failed{};
}

void command_loop(core::App app) { run_command_loop(app, nullptr); }

void run_command_loop(const core::App& app, const std::atomic<bool>* stop) {
  command_poll::Trigger trigger;
  std::uint32_t failures = 0;
  // The loop's monotonic time: what its requests took on the steady clock
  // plus the waits it slept. A change of the wall clock does not move it.
  command_poll::Instant elapsed{0};
  for (;;) {
    command_poll::Outcome outcome = command_poll::Failed{};
    const auto asked = std::chrono::steady_clock::now();
    try {
      outcome = ask_for_command(app);
    } catch (...) {
      // Counted as a failed poll.
    }
    elapsed += std::chrono::steady_clock::now() - asked;
    failures = command_poll::next_failure_count(failures, outcome);

    const auto* answered = std::get_if<command_poll::Answered>(&outcome);
    if (answered != nullptr) {
      const bool busy = app.supervisor.running.load();
      if (trigger.should_start(answered->answer, elapsed, busy)) {
        try {
          (void)start_sync_with(app, app.supervisor, true);
        } catch (...) {
          // The command stays recorded; the service will ask again.
        }
      }
    }

    const auto wait = command_poll::wait_after(outcome, failures);
    app.clock.sleep_for(wait);
    elapsed += wait;
    if (stop != nullptr && stop->load()) return;
  }
}

}  // namespace command_poll
