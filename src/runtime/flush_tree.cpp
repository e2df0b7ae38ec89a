// Writing a tree to stable storage without ever following a link inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/extract.h"
#include "runtime/folder_listing.h"
#include "support/unique_fd.h"

namespace runtime {
namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::error_code flush_handle(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Flushes every file and folder below the folder `dir_fd` (freshly opened),
// then the folder itself: its entries are durable only once the folder is.
std::error_code flush_contents(int dir_fd) {
  auto entries = list_entries(dir_fd);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // A link is nothing but its folder's entry; anything else unpacking
    // never makes.
    if (type != DT_DIR && type != DT_REG) continue;
    support::UniqueFd child(
        ::openat(dir_fd, entry.name.c_str(), type == DT_DIR ? kDirFlags : kFileFlags));
    if (!child.valid()) return last_error();
    if (auto ec = type == DT_DIR ? flush_contents(child.get()) : flush_handle(child.get())) {
      return ec;
    }
  }
  return flush_handle(dir_fd);
}

}  // namespace

support::Result<void, std::error_code> flush_folder(const fs::path& folder) {
  support::UniqueFd fd(::open(folder.c_str(), kDirFlags));
  if (!fd.valid()) return support::fail(last_error());
  if (auto ec = flush_handle(fd.get())) return support::fail(ec);
  return {};
}

support::Result<void, std::error_code> flush_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return support::fail(last_error());
  support::UniqueFd fd(::open(path.c_str(), S_ISDIR(st.st_mode) ? kDirFlags : kFileFlags));
  if (!fd.valid()) return support::fail(last_error());
  if (auto ec = S_ISDIR(st.st_mode) ? flush_contents(fd.get()) : flush_handle(fd.get())) {
    return support::fail(ec);
  }
  return {};
}

}  // namespace runtime
