/*
 * Drives a pending browser authorization to its end. The poll asks the service every two seconds
 * while its generation, the awaiting-browser phase and the pending request all still stand. It
 * hands an approval or denial callback to process_callback, and ends the request with a retry
 * status on expiry, cancellation or an earlier redemption. process_callback matches the callback's
 * state, moves to redeeming under a new generation, redeems the code, writes the credential, and
 * commits ready only if nothing replaced that generation meanwhile. Each status change here is
 * announced after the inner mutex is released.
 */
#include "authorization/flow.h"

#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "authorization/callback.h"
#include "authorization/service.h"
#include "authorization/status_json.h"
#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "platform/launch_at_login.h"
#include "secure_store/credential_store.h"
#include "support/rfc3339.h"

namespace authorization {
namespace {

constexpr std::chrono::seconds kPollInterval{2};

// A request has expired when its expiry is unreadable or not in the future.
bool expired(const PendingAuthorization& pending, support::SystemTime now) {
  auto expires = support::parse_rfc3339(pending.record.expires_at);
  // For example, an expiry exactly equal to now already counts as expired.
  return !expires || *expires <= now;
}

const std::string& callback_state(const Callback& callback) {
  // Both alternatives carry a state, so the returned reference points into the callback and is
  // valid only while the callback lives.
  return std::visit([](const auto& c) -> const std::string& { return c.state; }, callback);
}

// Ends the pending request with a retry status for `reason`. Called with
// `lock` held on the state's inner mutex; the lock is released before the
// status is announced.
void end_pending_request(const core::App& app, std::unique_lock<std::mutex>& lock,
                         AuthorizationReason reason) {
  auto& inner = app.state.inner;
  inner.pending.reset();
  // The bump stops the poll tied to the ended request.
  inner.generation += 1;
  inner.status = AuthorizationStatus::retry(reason);
  AuthorizationStatus status = *inner.status;
  // The caller's lock comes back unlocked, so the caller must not touch the inner state after this
  // call.
  lock.unlock();
  emit_status(app, status);
}

// Removes the item when it still holds exactly `written`. Never prompts to
// read: an item that would have to be unlocked is left as it is.
bool withdraw_written(secure_store::CredentialStore& store, const support::SecretText& written) {
  auto now = store.read_without_asking();
  // Anything but a readable, present item equal to written is left alone, for example an item
  // another redemption has already replaced.
  if (!now.ok() || !now.value() || !(*now.value() == written)) return false;
  return store.remove().ok();
}

}  // namespace

void emit_status(const core::App& app, const AuthorizationStatus& status) {
  core::emit_event(app, "authorization-status", status_json(status));
  app.authorization_changed();
}

std::optional<std::string> current_client_id(const core::App& app) {
  std::lock_guard lock(app.state.inner_mutex);
  const auto& status = app.state.inner.status;
  if (!status) return std::nullopt;
  return status->client_id;
}

void clear_begin(core::RuntimeState& state, std::uint64_t owner_generation) {
  std::lock_guard lock(state.inner_mutex);
  if (state.inner.begin && state.inner.begin_owner == owner_generation) state.inner.begin = false;
}

void finish_pending_poll(const core::App& app, std::uint64_t generation,
                         AuthorizationReason reason) {
  AuthorizationStatus status;
  {
    std::lock_guard lock(app.state.inner_mutex);
    auto& inner = app.state.inner;
    // The request is ended only while this poll's generation and the awaiting-browser phase still
    // stand; otherwise something else already ended or replaced it.
    if (inner.generation != generation || !inner.status ||
        inner.status->phase != AuthorizationPhase::AwaitingBrowser) {
      return;
    }
    // This equals inner.generation + 1, since the two were just checked to be equal.
    inner.generation = generation + 1;
    inner.pending.reset();
    inner.status = AuthorizationStatus::retry(reason);
    status = *inner.status;
  }
  emit_status(app, status);
  core::show_main_window(app);
}

void finish_redemption_failure(const core::App& app, std::uint64_t generation,
                               AuthorizationReason reason) {
  AuthorizationStatus status;
  {
    std::lock_guard lock(app.state.inner_mutex);
    auto& inner = app.state.inner;
    // Only the generation is checked; the pending request was already taken when redemption began,
    // so there is nothing to reset.
    if (inner.generation != generation) return;
    inner.status = AuthorizationStatus::retry(reason);
    status = *inner.status;
  }
  emit_status(app, status);
  core::show_main_window(app);
}

void spawn_authorization_poll(const core::App& app, std::uint64_t generation) {
  app.tasks->spawn([app, generation] { run_authorization_poll(app, generation); });
}

void run_authorization_poll(const core::App& app, std::uint64_t generation) {
  core::RuntimeState& state = app.state;
  for (;;) {
    // The sleep comes first, so the first query goes out two seconds after the start.
    app.clock.sleep_for(kPollInterval);

    std::string request_id;
    support::SecretText verifier;
    {
      std::unique_lock lock(state.inner_mutex);
      auto& inner = state.inner;
      if (inner.generation != generation || !inner.status ||
          inner.status->phase != AuthorizationPhase::AwaitingBrowser || !inner.pending) {
        return;
      }
      if (expired(*inner.pending, app.clock.now())) {
        lock.unlock();
        finish_pending_poll(app, generation, AuthorizationReason::AuthorizationExpired);
        return;
      }
      request_id = inner.pending->record.id;
      // The verifier is cloned under the lock so the query can run unlocked; the clone is wiped
      // after every attempt.
      verifier = inner.pending->verifier.clone();
    }

    auto answer = poll_status(state.client, state.config.api_origin, request_id, verifier);
    verifier.clear();
    // A failed query just waits for the next round; the expiry check bounds the loop.
    if (!answer) continue;

    switch (answer->status) {
      case PollStatus::Pending:
        continue;
      case PollStatus::Approved:
      case PollStatus::Denied:
        // The callback takes the same path as one delivered from outside, on its own task; the
        // poll ends in either case.
        if (answer->callback_uri) dispatch_callback(app, std::move(*answer->callback_uri));
        return;
      case PollStatus::Expired:
        finish_pending_poll(app, generation, AuthorizationReason::AuthorizationExpired);
        return;
      case PollStatus::Cancelled:
        finish_pending_poll(app, generation, AuthorizationReason::AuthorizationCanceled);
        return;
      case PollStatus::Redeemed:
        // The poll still saw awaiting-browser, so the code was redeemed without this process
        // taking the result.
        finish_pending_poll(app, generation, AuthorizationReason::RedemptionResultLost);
        return;
    }
  }
}

void dispatch_callback(const core::App& app, std::string url) {
  app.tasks->spawn([app, url = std::move(url)] { process_callback(app, url); });
}

void process_callback(const core::App& app, std::string_view url) {
  auto callback = parse_callback(url);
  // A malformed URL is dropped without any status change.
  if (!callback) return;

  core::RuntimeState& state = app.state;
  std::uint64_t generation = 0;
  std::string code;
  support::SecretText verifier;
  AuthorizationStatus redeeming;
  {
    std::unique_lock lock(state.inner_mutex);
    auto& inner = state.inner;
    if (inner.status && (inner.status->phase == AuthorizationPhase::Redeeming ||
                         inner.status->phase == AuthorizationPhase::Ready)) {
      // A second delivery of a callback already taken: only show the window.
      lock.unlock();
      core::show_main_window(app);
      return;
    }
    // With nothing pending, the callback is ignored.
    if (!inner.pending) return;

    // Expiry is checked before the state match, so even a callback whose state does not match ends
    // an expired request.
    if (expired(*inner.pending, app.clock.now())) {
      end_pending_request(app, lock, AuthorizationReason::AuthorizationExpired);
      return;
    }

    // A callback whose state does not match is ignored and nothing changes.
    if (callback_state(*callback) != inner.pending->state) return;

    if (std::holds_alternative<CallbackDenied>(*callback)) {
      end_pending_request(app, lock, AuthorizationReason::AuthorizationDenied);
      return;
    }

    // Taking the request and bumping the generation under one lock stops the poll, and makes a
    // second delivery find the redeeming phase.
    PendingAuthorization pending = std::move(*inner.pending);
    inner.pending.reset();
    inner.generation += 1;
    generation = inner.generation;
    redeeming.phase = AuthorizationPhase::Redeeming;
    redeeming.request_id = pending.record.id;
    redeeming.expires_at = pending.record.expires_at;
    inner.status = redeeming;
    // The verifier moves to this task; the emptied pending record is destroyed when this block
    // ends.
    verifier = std::move(pending.verifier);
    code = std::get<CallbackCode>(*callback).code;
  }
  emit_status(app, redeeming);

  // The redemption runs with no lock held.
  auto answer = redeem(state.client, state.config.api_origin, code, verifier);
  verifier.clear();
  if (!answer) {
    finish_redemption_failure(app, generation,
                              answer.error() == RedeemFailure::Failed
                                  ? AuthorizationReason::RedemptionFailed
                                  : AuthorizationReason::RedemptionResultLost);
    return;
  }
  support::SecretText text = std::move(answer.value());
  auto client_id = redemption_client_id(text);
  if (!client_id) {
    finish_redemption_failure(app, generation, AuthorizationReason::RedemptionResultLost);
    return;
  }

  // still_ours takes no lock itself; each use sits inside a lock_guard on the inner mutex.
  auto still_ours = [&] {
    const auto& inner = state.inner;
    return inner.generation == generation && inner.status &&
           inner.status->phase == AuthorizationPhase::Redeeming;
  };
  {
    std::lock_guard lock(state.inner_mutex);
    // Checked before the write so a superseded redemption writes nothing; checked again after it,
    // because the write runs unlocked.
    if (!still_ours()) return;  // a disconnect or a newer request took over
  }

  // The step captures text by reference and is awaited before text is used again.
  auto written =
      core::run_blocking_step(app, [&] { return state.managed_client_store->write(text); });
  if (!written || !written->ok()) {
    text.clear();
    finish_redemption_failure(app, generation, AuthorizationReason::RedemptionResultLost);
    return;
  }

  AuthorizationStatus ready;
  bool committed = false;
  {
    std::lock_guard lock(state.inner_mutex);
    // Whatever moved the generation or the phase while the item was written
    // (a disconnect above all) wins: "ready" is never announced for a
    // credential that may already be gone.
    if (still_ours()) {
      ready = commit_stored_redemption(state.inner, *client_id);
      committed = true;
    }
  }
  if (!committed) {
    // No status announced the item just written, so it must not outlive
    // this redemption: the next start would find a credential nobody saw.
    // Only this redemption's own text goes; whatever replaced it stays.
    auto store = state.managed_client_store;
    (void)core::run_blocking_step(app, [&] { return withdraw_written(*store, text); });
    text.clear();
    return;
  }
  text.clear();

  (void)app.launch_at_login.enable();
  emit_status(app, ready);
  // The window is shown after the ready status has gone out.
  core::show_main_window(app);
}

}  // namespace authorization
