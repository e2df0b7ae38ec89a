// The account this computer is connected to, as the service describes it.
#pragma once

#include <optional>
#include <string>

#include "core/command_failure.h"
#include "support/json.h"
#include "support/result.h"

namespace core {
struct App;
}

namespace authorization {

struct ConnectedAccount {
  std::string organization_name;          // may be empty
  std::optional<std::string> owner_name;  // null when the service gave none
  std::string computer_name;

  // {"organizationName":...,"ownerName":...|null,"computerName":...}
  support::OrderedJson to_json() const;
  friend bool operator==(const ConnectedAccount&, const ConnectedAccount&) = default;
};

// Reduces the identity answer: "client"."organizationName", else
// "client"."organizationId", else ""; "client"."ownerName" or null;
// "client"."displayName", else `stored_display_name`. Values of another type
// count as absent; any JSON value is accepted.
ConnectedAccount read_connected_account(const support::Json& answer,
                                        const std::string& stored_display_name);

// "get_connected_account". Reads the stored credential (may prompt) and asks
// the service who it belongs to. nullopt (null) when no credential is stored,
// and then nothing is sent. "authorization_unavailable" for a store error or
// any failed or non-2xx or non-JSON answer; "local_state_unavailable" when
// the blocking step fails. Changes nothing, stores nothing.
support::Result<std::optional<ConnectedAccount>, core::CommandFailure> get_connected_account(
    const core::App& app);

}  // namespace authorization
