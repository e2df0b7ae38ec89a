/*
 * Reports which account the stored client credential belongs to. `get_connected_account` loads the
 * managed client, posts its id and token to the identity endpoint, and parses the answer. It hands
 * the answer to `read_connected_account`, which falls back to the stored display name; `to_json`
 * shapes the result for the page.
 */
#include "authorization/account.h"

#include "authorization/credentials.h"

#include <utility>

#include "authorization/client_session.h"
#include "authorization/failures.h"
#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "secure_store/records.h"

namespace authorization {

support::OrderedJson ConnectedAccount::to_json() const {
  support::OrderedJson json = support::OrderedJson::object();
  json["organizationName"] = organization_name;
  json["ownerName"] = support::or_null(owner_name);
  json["computerName"] = computer_name;
  return json;
}

ConnectedAccount read_connected_account(const support::Json& answer,
                                        const std::string& stored_display_name) {
  // Used when "client" is missing or not an object, so every lookup below finds nothing and the
  // defaults apply: empty organization, null owner, stored computer name.
  static const support::Json kNull;
  const support::Json* client = support::get_object(answer, "client");
  const support::Json& c = client != nullptr ? *client : kNull;

  ConnectedAccount account;
  if (const std::string* name = support::get_string(c, "organizationName")) {
    account.organization_name = *name;
  } else if (const std::string* id = support::get_string(c, "organizationId")) {
    account.organization_name = *id;
  }
  if (const std::string* owner = support::get_string(c, "ownerName")) account.owner_name = *owner;
  const std::string* display = support::get_string(c, "displayName");
  account.computer_name = display != nullptr ? *display : stored_display_name;
  return account;
}

support::Result<std::optional<ConnectedAccount>, core::CommandFailure> get_connected_account(
    const core::App& app) {
  core::RuntimeState& state = app.state;
  auto loaded = read_managed_client(app);
  if (!loaded) return support::fail(loaded.error());
  std::optional<secure_store::ManagedClient>& managed = *loaded;
  // With no stored credential the result is empty, returned before anything is sent.
  if (!managed) return std::optional<ConnectedAccount>();

  auto answer =
      post_client_session(state.client, state.config.api_origin, "/v1/client-session/identity",
                          managed->id, managed->client_token.view());
  // A transport failure and a non-2xx status both become the same failure, so the page cannot tell
  // them apart.
  if (!answer || !support::is_success(answer->status)) {
    return support::fail(failures::kAuthorizationUnavailable);
  }
  // Any JSON value, of which only the named keys are read: a key given
  // twice keeps its last value.
  auto json = support::parse_strict(answer->body, support::DuplicateKeys::KeepLast);
  if (!json) return support::fail(failures::kAuthorizationUnavailable);
  ConnectedAccount account = read_connected_account(*json, managed->display_name);
  return std::optional<ConnectedAccount>(std::move(account));
}

}  // namespace authorization
