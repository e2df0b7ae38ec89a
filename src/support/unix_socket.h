// Addresses of Unix sockets whose paths may be longer than a socket address
// holds (107 bytes): a runtime or temporary folder nested a few levels deep
// easily passes that.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The address of the socket at `path`; none when the path does not fit.
std::optional<sockaddr_un> unix_socket_address(const std::string& path);

// A path naming the socket `name` in `folder` that fits a socket address
// whatever the folder's length: the plain path when it fits, else one through
// `folder_fd` (the folder opened, O_PATH is enough) in /proc/self/fd. The
// latter is good for bind and connect for as long as `folder_fd` stays open,
// and only in this process.
std::string reachable_socket_path(const std::filesystem::path& folder, int folder_fd,
                                  std::string_view name);

}  // namespace support
