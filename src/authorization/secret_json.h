// Small writers for JSON texts that carry secrets: they append straight into
// wiped text, so no unwiped copy of a token or verifier is ever made.
#pragma once

#include <string_view>

#include "support/secret.h"

namespace authorization {

// Appends `text` as a JSON string literal (quotes included), escaped the way
// the application's compact writer escapes: \" \\ \b \f \n \r \t, other
// control characters as \u00xx, everything else verbatim.
void append_json_string(support::SecretText& out, std::string_view text);

}  // namespace authorization
