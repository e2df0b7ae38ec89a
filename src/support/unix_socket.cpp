#include "support/unix_socket.h"

#include <cstring>

namespace support {

std::optional<sockaddr_un> unix_socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The folder's descriptor in /proc names the same folder in a few bytes. (A
// path relative to the folder would need the process's working folder
// changed, which other threads share; an abstract name would be visible to
// every user.)
std::string reachable_socket_path(const std::filesystem::path& folder, int folder_fd,
                                  std::string_view name) {
  std::string direct = (folder / name).string();
  if (unix_socket_address(direct)) return direct;
  return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(name);
}

}  // namespace support
