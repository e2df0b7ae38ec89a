/*
 * Implements the start, cancel and reopen commands over the shared runtime state, which is guarded
 * by its inner mutex. Start reads and validates the argument, and refuses when a takeover is
 * pending, a begin is in flight or a status is in the way. It then claims a new generation under
 * the lock, creates the request at the service with the lock released, and installs the request
 * only if that generation is still its own. Cancel takes the pending request and bumps the
 * generation before telling the service, so the poll tied to the old generation stops. Open page
 * only copies the pending request id.
 */
#include "authorization/commands.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "authorization/failures.h"
#include "authorization/flow.h"
#include "authorization/machine.h"
#include "authorization/service.h"
#include "authorization/status_json.h"
#include "core/app.h"
#include "core/state.h"
#include "legacy/migration.h"
#include "platform/url_opener.h"
#include "secure_store/records.h"
#include "support/utf8.h"

namespace authorization {
namespace {

// The limit is counted in Unicode scalars after trimming, not in bytes.
constexpr std::size_t kMaxDisplayName = 200;

bool is_known_provider(std::string_view name) {
  const auto& known = secure_store::kKnownProviders;
  return std::find(known.begin(), known.end(), name) != known.end();
}

// A single non-text element rejects the whole array, not just that element.
std::optional<std::vector<std::string>> read_text_array(const support::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Text or null; nullopt-of-optional means "wrong type".
std::optional<std::optional<std::string>> read_scope(const support::Json& value) {
  // Null gives an engaged outer optional holding an empty inner one, so null reads as "no scope"
  // and the read still succeeds.
  if (value.is_null()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return std::nullopt;
}

// Holds the begin marker of one start and releases it on every way out of
// that start, but only while the marker is still this start's own.
class BeginMarker {
 public:
  BeginMarker(core::RuntimeState& state, std::uint64_t owner) : state_(state), owner_(owner) {}
  BeginMarker(const BeginMarker&) = delete;
  BeginMarker& operator=(const BeginMarker&) = delete;
  // clear_begin lowers the flag only while begin_owner still equals this start's generation, so a
  // marker never clears a newer start's begin.
  ~BeginMarker() { clear_begin(state_, owner_); }

 private:
  core::RuntimeState& state_;
  std::uint64_t owner_;
};

}  // namespace

// For example, ["Laptop", ["a"]] and ["Laptop", ["a"], null] both give no scope, while a
// one-element or four-element array fails.
std::optional<StartAuthorizationInput> read_start_input(const support::Json& input) {
  StartAuthorizationInput out;
  if (input.is_object()) {
    const std::string* name = support::get_string(input, "displayName");
    if (name == nullptr || !input.contains("providers")) return std::nullopt;
    auto providers = read_text_array(input.at("providers"));
    if (!providers) return std::nullopt;
    out.display_name = *name;
    out.providers = std::move(*providers);
    // An absent key leaves the scope empty; a present key of the wrong type fails the whole read.
    if (input.contains("activationScope")) {
      auto scope = read_scope(input.at("activationScope"));
      if (!scope) return std::nullopt;
      out.activation_scope = std::move(*scope);
    }
    return out;
  }
  if (input.is_array()) {
    if (input.size() < 2 || input.size() > 3) return std::nullopt;
    if (!input[0].is_string()) return std::nullopt;
    auto providers = read_text_array(input[1]);
    if (!providers) return std::nullopt;
    out.display_name = input[0].get<std::string>();
    out.providers = std::move(*providers);
    if (input.size() == 3) {
      auto scope = read_scope(input[2]);
      if (!scope) return std::nullopt;
      out.activation_scope = std::move(*scope);
    }
    return out;
  }
  return std::nullopt;
}

support::Result<ValidatedInput, core::CommandFailure> validate_input(
    const StartAuthorizationInput& input) {
  // JSON texts are valid UTF-8, but the record may come from elsewhere.
  if (!support::utf8::is_valid(input.display_name))
    return support::fail(failures::kInvalidDisplayName);
  // Because trimming comes first, an all-space name counts 0 scalars and fails. A name of 200
  // scalars passes and one of 201 fails.
  std::string_view name = support::utf8::trim(input.display_name);
  std::size_t length = support::utf8::count_scalars(name);
  if (length < 1 || length > kMaxDisplayName ||
      name.find_first_of("\n\r") != std::string_view::npos) {
    return support::fail(failures::kInvalidDisplayName);
  }

  // The first occurrence of each provider is kept, in input order.
  std::vector<std::string> kept;
  for (const auto& provider : input.providers) {
    if (is_known_provider(provider) &&
        std::find(kept.begin(), kept.end(), provider) == kept.end()) {
      kept.push_back(provider);
    }
  }
  // kept can only be shorter than the input through unknown or repeated entries. For example,
  // ["a","a"] keeps one entry and fails, so the whole input is refused rather than trimmed.
  if (kept.empty() || kept.size() < input.providers.size()) {
    return support::fail(failures::kInvalidProviders);
  }
  return ValidatedInput{std::string(name), std::move(kept)};
}

support::OrderedJson BeginAuthorizationOutput::to_json() const {
  support::OrderedJson json = support::OrderedJson::object();
  json["status"] = status_json(status);
  json["approvalUrl"] = approval_url;
  json["browserOpened"] = browser_opened;
  return json;
}

std::string approval_url(const std::string& console_origin, const std::string& request_id) {
  return console_origin + "/connect/" + request_id;
}

support::Result<BeginAuthorizationOutput, core::CommandFailure> start_authorization(
    const core::App& app, const StartAuthorizationInput& input) {
  auto validated = validate_input(input);
  if (!validated) return support::fail(validated.error());

  const auto& scope = input.activation_scope;
  // Only these two texts are accepted; an absent or null scope passes.
  if (scope && *scope != "all_projects" && *scope != "selected_projects") {
    return support::fail(failures::kInvalidScope);
  }

  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());
  // With a takeover pending, sync is started and this start is refused.
  if (legacy::takeover_pending(*home)) {
    app.start_sync(app);
    return support::fail(failures::kTerminalConnection);
  }

  core::RuntimeState& state = app.state;
  std::uint64_t own = 0;
  {
    std::lock_guard lock(state.inner_mutex);
    auto& inner = state.inner;
    const auto& status = inner.status;
    // A start may go ahead only with no status at all, or with an action-required status whose
    // action is not unlocking credentials.
    if (inner.begin || (status && (status->phase != AuthorizationPhase::ActionRequired ||
                                   status->action == AuthorizationAction::UnlockCredentials))) {
      return support::fail(failures::kAuthorizationActive);
    }
    // The new generation makes any poll or redemption tied to an older one stop at its next check.
    inner.generation += 1;
    own = inner.generation;
    inner.begin = true;
    inner.begin_owner = own;
  }
  // From here on, every return, the failures included, runs the marker's release.
  BeginMarker marker(state, own);

  // The verifier stays local; the request carries only the state and the challenge.
  GeneratedAuthorization generated = generate_authorization();
  CreateRequest request;
  request.display_name = std::move(validated->display_name);
  request.hostname = host_name_to_send(system_host_name());
  request.username = user_name_to_send(system_user_name());
  request.providers = std::move(validated->providers);
  request.state = generated.state;
  request.code_challenge = generated.challenge;
  request.activation_scope = scope;

  // Called with no lock held, because it blocks for the service's answer.
  auto record = create_request(state.client, state.config.api_origin, request, app.clock);
  if (!record) {
    // Only FeatureUnavailable has its own failure; every other create failure reads as service
    // unavailable.
    return support::fail(record.error() == CreateFailure::FeatureUnavailable
                             ? failures::kFeatureUnavailable
                             : failures::kServiceUnavailable);
  }

  PendingAuthorization pending{std::move(record.value()), std::move(generated.state),
                               std::move(generated.verifier)};
  AuthorizationStatus fresh = pending.status();
  std::string url = approval_url(state.config.console_origin, pending.record.id);
  {
    std::lock_guard lock(state.inner_mutex);
    auto& inner = state.inner;
    // Something ended or replaced this start's turn while the service was
    // asked; the new request is dropped (it expires at the service).
    if (inner.generation != own) return support::fail(failures::kAuthorizationUnavailable);
    // begin is lowered here, so the marker's later clear_begin finds it false and does nothing.
    inner.begin = false;
    inner.pending = std::move(pending);
    inner.status = fresh;
  }

  // The browser is opened after the lock is released. A failed open does not fail the start; it is
  // reported through browserOpened.
  bool opened = app.url_opener.open(url);
  core::emit_event(app, "authorization-status", status_json(fresh));
  // The poll is tied to this start's generation and stops once anything moves the generation on.
  spawn_authorization_poll(app, own);
  return BeginAuthorizationOutput{std::move(fresh), std::move(url), opened};
}

support::Result<AuthorizationStatus, core::CommandFailure> cancel_authorization(
    const core::App& app) {
  core::RuntimeState& state = app.state;
  std::optional<PendingAuthorization> taken;
  AuthorizationStatus cancelled;
  {
    std::lock_guard lock(state.inner_mutex);
    auto& inner = state.inner;
    if (!inner.pending) return support::fail(failures::kAuthorizationUnavailable);
    taken = std::move(inner.pending);
    inner.pending.reset();
    // After this bump, the poll for the taken request returns at its next check.
    inner.generation += 1;
    inner.status = AuthorizationStatus::retry(AuthorizationReason::AuthorizationCanceled);
    cancelled = *inner.status;
  }
  // The service is told with no lock held; its outcome is ignored because the local status is
  // already cancelled.
  cancel_request(state.client, state.config.api_origin, taken->record.id, taken->verifier);
  taken.reset();
  core::emit_event(app, "authorization-status", status_json(cancelled));
  return cancelled;
}

support::Result<void, core::CommandFailure> open_authorization_page(const core::App& app) {
  std::string request_id;
  {
    std::lock_guard lock(app.state.inner_mutex);
    const auto& pending = app.state.inner.pending;
    if (!pending) return support::fail(failures::kAuthorizationUnavailable);
    request_id = pending->record.id;
  }
  std::string url = approval_url(app.state.config.console_origin, request_id);
  // The id is copied under the lock and the URL is built after releasing it.
  if (!app.url_opener.open(url)) {
    return support::fail(failures::kBrowserUnavailable);
  }
  return {};
}

}  // namespace authorization
