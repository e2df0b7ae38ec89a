// The check, once an archive is unpacked, that no symbolic link leads outside
// the root.
#include "runtime/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/folder_listing.h"
#include "support/unique_fd.h"

namespace runtime {

// Walks the tree below `folder` depth-first with an explicit stack of open directory descriptors,
// so depth costs heap memory, not call frames. Each entry is reached by name relative to its
// parent's descriptor. It fails at the first I/O error, or at the first link whose target,
// resolved from the link's folder, is not within `root`.
support::Result<void, RuntimeError> verify_links(const fs::path& root, const fs::path& folder) {
  // One open directory: its descriptor, its path (for child paths and messages), its listing and
  // the index of the next entry to visit.
  struct Frame {
    support::UniqueFd fd;
    fs::path path;
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open_frame = [&](support::UniqueFd fd,
                        fs::path path) -> support::Result<void, RuntimeError> {
    // A failed open or openat arrives here as an invalid descriptor, so callers pass the raw
    // result.
    if (!fd.valid()) return support::fail(io_error());
    auto entries = list_entries(fd.get());
    if (!entries) return support::fail(RuntimeError::io(entries.error()));
    stack.push_back(Frame{std::move(fd), std::move(path), std::move(*entries), 0});
    return {};
  };
  if (auto opened = open_frame(support::UniqueFd(::open(folder.c_str(), kDirFlags)), folder);
      !opened) {
    return opened;
  }
  while (!stack.empty()) {
    // `top` points into the vector; opening a child pushes a frame and may reallocate it, so `top`
    // is not touched again after that in the same pass.
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // Copied rather than referenced, so `name` stays valid if a push reallocates the stack.
    const Listed listed = top.entries[top.next++];
    const std::string& name = listed.name;
    // The listing's own type spares a system call per entry; only a file
    // system that does not report it is asked entry by entry.
    mode_t kind = DTTOIF(listed.type);
    if (listed.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return support::fail(io_error());
      }
      // S_IFMT keeps only the type bits, matching what DTTOIF gives.
      kind = st.st_mode & S_IFMT;
    }
    if (S_ISDIR(kind)) {
      fs::path child = top.path / name;
      if (auto opened =
              open_frame(support::UniqueFd(::openat(top.fd.get(), name.c_str(), kDirFlags)), child);
          !opened) {
        return opened;
      }
    } else if (S_ISLNK(kind)) {
      // readlinkat does not add a terminator; `n` is the byte count, and the resize trims the
      // buffer to it.
      std::string text(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(top.fd.get(), name.c_str(), text.data(), text.size());
      if (n < 0) return support::fail(io_error());
      text.resize(static_cast<std::size_t>(n));
      fs::path link = top.path / name;
      if (!within(link_target(top.path, text), root)) {
        // The message names the link relative to `root` when the link itself lies inside it,
        // otherwise by its full path.
        fs::path shown = within(link, root) ? link.lexically_relative(root) : link;
        return support::fail(RuntimeError::extraction("link " + shown.native()));
      }
    }
  }
  return {};
}

}  // namespace runtime
