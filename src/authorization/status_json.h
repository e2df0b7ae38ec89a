// The JSON form of an AuthorizationStatus: exactly eight keys in a fixed
// order, every key present, absent values written as null.
#pragma once

#include <optional>

#include "authorization/status.h"
#include "support/json.h"

namespace authorization {

support::OrderedJson status_json(const AuthorizationStatus& status);
// null when there is no status.
support::OrderedJson status_json(const std::optional<AuthorizationStatus>& status);

}  // namespace authorization
