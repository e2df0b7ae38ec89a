/*
 * Loads the stored managed client, posts its id and client token to the console's first-use path,
 * and parses the answer body. Only the store step can fail the command; a missing client or an
 * unsuccessful answer yields an empty optional.
 */
#include "first_use/get_first_use.h"

#include <utility>

#include "authorization/client_session.h"
#include "authorization/credentials.h"
#include "authorization/failures.h"
#include "core/state.h"
#include "secure_store/records.h"

namespace first_use {

support::Result<std::optional<first_use::FirstUse>, core::CommandFailure> get_first_use(
    const core::App& app) {
  core::RuntimeState& state = app.state;
  auto loaded = authorization::read_managed_client(app);
  // Only a store failure becomes a command failure, and its error is passed on unchanged.
  if (!loaded) return support::fail(loaded.error());
  if (!*loaded) return std::optional<first_use::FirstUse>();
  const secure_store::ManagedClient client = std::move(**loaded);

  auto answer = authorization::post_client_session(state.client, state.config.console_origin,
                                                   "/api/desktop/first-use", client.id,
                                                   client.client_token.view());
  if (!answer || !support::is_success(answer->status)) {
    return std::optional<first_use::FirstUse>();
  }
  return first_use::parse(answer->body.view());
}

}  // namespace first_use
