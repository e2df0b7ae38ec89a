/*
 * Reads the host name and the effective user's login name from the system, and picks the value to
 * send for each, falling back to a fixed placeholder when a reading is missing, not valid UTF-8 or
 * blank. The readers and the pickers are independent: a caller passes each reader's result to the
 * matching picker.
 */
#include "authorization/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "support/utf8.h"

namespace authorization {

std::optional<std::string> system_host_name() {
  std::vector<char> buffer(HOST_NAME_MAX + 1, '\0');
  // The call gets one byte less than the buffer, so the last byte stays NUL even when the name is
  // cut short; the string then ends at the first NUL.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

std::optional<std::string> system_user_name() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system suggests no size; 16384 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

std::string host_name_to_send(const std::optional<std::string>& reported) {
  // The host name is trimmed only for the blank check, so " box " is sent with its spaces, while "
  // " becomes "unknown-device".
  if (reported && support::utf8::is_valid(*reported) && !support::utf8::trim(*reported).empty()) {
    return *reported;
  }
  return "unknown-device";
}

std::string user_name_to_send(const std::optional<std::string>& reported) {
  // Unlike the host name, a user name of only white space is not empty and is sent as it is.
  if (reported && !reported->empty() && support::utf8::is_valid(*reported)) return *reported;
  return "unknown-user";
}

}  // namespace authorization
