#include "first_use/get_first_use.h"

#include <utility>

#include "authorization/blocking.h"
#include "authorization/client_session.h"
#include "authorization/failures.h"
#include "core/state.h"
#include "secure_store/records.h"

namespace first_use {

support::Result<std::optional<first_use::FirstUse>, core::CommandFailure> get_first_use(
    const core::App& app) {
  core::RuntimeState& state = *app.state;
  auto store = state.managed_client_store;
  auto loaded = authorization::run_blocking_step(
      app, [store] { return secure_store::load_managed_client(*store); });
  if (!loaded) return support::fail(core::failures::kLocalStateUnavailable);
  if (!loaded->ok()) return support::fail(authorization::failures::kAuthorizationUnavailable);
  if (!loaded->value()) return std::optional<first_use::FirstUse>();
  const secure_store::ManagedClient client = std::move(*loaded->value());

  auto answer = authorization::post_client_session(state.client, state.config.console_origin,
                                                   "/api/desktop/first-use", client.id,
                                                   client.client_token.view());
  if (!answer || answer->status < 200 || answer->status > 299) {
    return std::optional<first_use::FirstUse>();
  }
  return first_use::parse(answer->body.view());
}

}  // namespace first_use
