// What the create call says about this computer and its user.
#pragma once

#include <optional>
#include <string>

namespace authorization {

// The system's host name as reported, or nullopt when it cannot be read.
std::optional<std::string> system_host_name();
// The login name of the current user, or nullopt when it cannot be read.
std::optional<std::string> system_user_name();

// The host name to send: the reported one, untrimmed, when it is valid UTF-8
// and not empty once white space is trimmed; else "unknown-device".
std::string host_name_to_send(const std::optional<std::string>& reported);
// The user name to send: the login name when it is valid UTF-8 (and not
// empty); else "unknown-user".
std::string user_name_to_send(const std::optional<std::string>& reported);

}  // namespace authorization
