/*
 * Decides whether the companion may take over a legacy sync installation and, if it may, takes it
 * over. attempt_takeover runs its checks in a fixed order and answers false at the first one that
 * fails. Only after the service accepts the legacy token does legacy::begin_takeover run and the
 * ready status get stored and emitted. Each blocking step goes through core::run_blocking_step.
 * retire_terminal_connection is the side path taken when the companion keeps its own enrolment,
 * and it is reached only while the runtime is idle.
 */
#include "companion_sync/takeover.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "authorization/client_session.h"
#include "authorization/credentials.h"
#include "authorization/flow.h"
#include "authorization/machine.h"
#include "build_constants.h"
#include "companion_sync/command_line.h"
#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "legacy/host.h"
#include "legacy/retirement.h"
#include "legacy/run_lock.h"
#include "legacy/takeover.h"
#include "runtime/pointer.h"
#include "runtime/provision.h"
#include "secure_store/records.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace companion_sync {

namespace {

// The attempt's own client: HTTPS only, 600 s per request, trusting what the
// shared client trusts.
support::Result<support::HttpClient, support::HttpError> takeover_client(
    const core::RuntimeState& state) {
  // This client serves ensure_runtime and token_accepted below. From the shared client it takes
  // only the extra CA PEM.
  support::HttpOptions options;
  options.total_timeout = std::chrono::seconds(600);
  options.extra_ca_pem = state.client.options().extra_ca_pem;
  return support::HttpClient::build(std::move(options));
}

// Strips every trailing slash, so "origin//" becomes "origin" and the legacy URL compares equal to
// api_origin.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string now_text(const core::App& app) { return support::format_rfc3339(app.clock.now()); }

// The host name as the system reports it; empty when it cannot be read or
// is not UTF-8.
std::string reported_host_name() {
  auto name = authorization::system_host_name();
  if (!name || !support::utf8::is_valid(*name)) return {};
  return *name;
}

}  // namespace

bool token_accepted(const support::HttpClient& client, const std::string& origin,
                    const legacy::LegacyInstallation& installation, std::string_view platform,
                    const support::SecretText& token) {
  auto body = legacy::desired_body(installation, token, reported_host_name(), platform);
  auto answer = client.post_json(origin + "/v1/client-session/desired", std::move(body));
  // Only the status counts: a 2xx whose body then failed is still accepted.
  const std::optional<long> status = authorization::answered_status(answer);
  // An answer with no status, such as a transport failure, counts as not accepted.
  return status && support::is_success(*status);
}

void retire_terminal_connection(const core::App& app, const std::filesystem::path& home,
                                const legacy::LegacyInstallation& installation,
                                const support::SecretText& token) {
  core::RuntimeState& state = app.state;
  // This request goes through the shared state.client, not the takeover client.
  auto answer = authorization::post_client_session(state.client, state.config.api_origin,
                                                   "/v1/client-session/disconnect",
                                                   installation.client_id, token.view());
  const bool delivered = authorization::revocation_confirmed(answer);
  // When the disconnect was not confirmed, the token is stored as a pending revocation while the
  // gate is held. revocations_pending is set only after the store accepted it.
  if (!delivered) {
    auto gate = state.revocation_gate.lock();
    auto store = state.revocation_store;
    auto queued = core::run_blocking_step(app, [&] {
      return secure_store::add_pending_revocation(*store, installation.client_id, token);
    });
    // Not delivered and not owed either: leave everything for a later run.
    if (!queued || !queued->ok()) return;
    state.revocations_pending.store(true);
  }
  const std::string at = now_text(app);
  (void)core::run_blocking_step(app, [home, copy = installation, at] {
    return legacy::retire_terminal_connection(home, copy, legacy::host::system_host(), at).ok();
  });
}

bool attempt_takeover(const core::App& app, const std::filesystem::path& home) {
  core::RuntimeState& state = app.state;

  auto detected = core::run_blocking_step(app, [&] { return legacy::detect(home); });
  // A failed blocking step and a failed detection both end the attempt.
  if (!detected || !detected->ok()) return false;
  const legacy::LegacyInstallation installation = std::move(detected->value());

  // An installation made for another service is never taken over.
  if (without_trailing_slashes(installation.control_plane_url) != state.config.api_origin) {
    return false;
  }
  // Stops before any token is read when credential access would not be quiet.
  if (!authorization::credential_access_is_quiet(app)) return false;

  auto client = takeover_client(state);
  if (!client) return false;
  auto pointer = runtime::ensure_runtime(app, home, *client);
  if (!pointer) return false;

  // When a managed script exists, the runtime must report the "schedulerCompanion" capability.
  // When it does not, only an installation whose scheduler is NotInstalled goes on.
  if (auto script = managed_sync_script(home)) {
    support::ProcessRunner& runner = app.processes;
    auto capabilities = core::run_blocking_step(app, [&runner, copy = *pointer, path = *script] {
      return managed_client_capabilities(runner, copy, path);
    });
    if (!capabilities || std::find(capabilities->begin(), capabilities->end(),
                                   "schedulerCompanion") == capabilities->end()) {
      return false;
    }
  } else if (!std::holds_alternative<legacy::NotInstalled>(installation.scheduler)) {
    return false;
  }

  auto token = core::run_blocking_step(
      app, [&] { return legacy::read_token(installation, legacy::host::system_host()); });
  if (!token || !token->ok()) return false;
  // The token is moved into a SecretText that lives until the attempt ends.
  const support::SecretText legacy_token = std::move(token->value());

  auto store = state.managed_client_store;
  auto managed_id = core::run_blocking_step(
      app, [store]() -> secure_store::StoreResult<std::optional<std::string>> {
        auto text = store->read();
        if (!text) return support::fail(text.error());
        return secure_store::client_id_of(std::move(text.value()));
      });
  if (!managed_id || !managed_id->ok()) return false;

  if (legacy::keeps_own_enrollment(home, installation, managed_id->value())) {
    // A failed idle check counts as busy, and then nothing is retired. Either way the attempt
    // answers false.
    const bool idle =
        core::run_blocking_step(app, [&] { return legacy::runtime_idle(home); }).value_or(false);
    if (idle) retire_terminal_connection(app, home, installation, legacy_token);
    return false;
  }

  // A client that could never be adopted here is not announced to the service.
  auto adoptable = core::run_blocking_step(
      app, [&] { return legacy::adoption_document(installation, legacy_token).ok(); });
  // A blocking step that fails counts as not adoptable.
  if (!adoptable.value_or(false)) return false;

  if (!token_accepted(*client, state.config.api_origin, installation,
                      build_constants::kServicePlatform, legacy_token)) {
    return false;
  }

  const std::string started_at = now_text(app);
  auto begun = core::run_blocking_step(app, [&] {
    return legacy::begin_takeover(home, installation, legacy_token, *store,
                                  legacy::host::system_host(), started_at);
  });
  // The takeover counts only when begin_takeover reaches phase Disabled. Any other phase answers
  // false.
  if (!begun || !begun->ok() || begun->value().phase != legacy::MigrationPhase::Disabled) {
    return false;
  }

  const auto status = authorization::AuthorizationStatus::ready(installation.client_id);
  {
    // The status is stored under inner_mutex and emitted after the lock is released, so the event
    // is sent without holding the lock.
    std::lock_guard lock(state.inner_mutex);
    state.inner.discovered = true;
    state.inner.status = status;
  }
  authorization::emit_status(app, status);
  return true;
}

}  // namespace companion_sync
