// Removing a tree without ever following a link inside it.
#include "runtime/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/folder_listing.h"
#include "support/unique_fd.h"

namespace runtime {
namespace {

std::error_code remove_contents(int dir_fd) {
  auto entries = list_entries(dir_fd);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
      support::UniqueFd child(::openat(dir_fd, name.c_str(), kDirFlags));
      if (!child.valid()) return last_error();
      if (auto ec = remove_contents(child.get())) return ec;
      child.reset();
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

}  // namespace

support::Result<void, std::error_code> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return support::fail(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::fail(last_error());
    return {};
  }
  support::UniqueFd dir(::open(path.c_str(), kDirFlags));
  if (!dir.valid()) return support::fail(last_error());
  if (auto ec = remove_contents(dir.get())) return support::fail(ec);
  dir.reset();
  if (::rmdir(path.c_str()) != 0) return support::fail(last_error());
  return {};
}

}  // namespace runtime
