/*
 * Turns errno into error values and lists a folder by calling getdents64 into a 32 KiB buffer
 * until it returns 0, copying each record's name and type and skipping "." and "..".
 */
#include "runtime/folder_listing.h"

#include <cerrno>
#include <string_view>

namespace runtime {

std::error_code last_error() { return {errno, std::generic_category()}; }

RuntimeError io_error() { return RuntimeError::io(last_error()); }

support::Result<std::vector<Listed>, std::error_code> list_entries(int dir_fd) {
  alignas(dirent64) char batch[32 << 10];
  std::vector<Listed> listed;
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, batch, sizeof batch);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(last_error());
    }
    if (n == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
      // The offset advances before the "." check, because d_reclen is the only way to reach the
      // next record in the batch.
      at += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      listed.push_back(Listed{std::string(name), entry->d_type});
    }
  }
  return listed;
}

}  // namespace runtime
