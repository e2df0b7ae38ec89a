// What the extraction, the link check and the tree removal share: the flags a
// folder is opened with, errno as an error, and folder listings straight from
// the kernel. Internal to runtime/.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <string>
#include <system_error>
#include <vector>

#include "runtime/error.h"
#include "support/result.h"

namespace runtime {

// A folder opened to walk through, never through a link.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// errno as an error code, and as an Io failure.
std::error_code last_error();
RuntimeError io_error();

// A folder entry's name and its type as the listing reports it (DT_UNKNOWN
// where the file system does not say).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Lists a folder from a freshly opened handle (it is read from its current
// position to its end), straight from the kernel in large batches: a
// directory stream would take a handle of its own and several system calls
// more for each folder.
support::Result<std::vector<Listed>, std::error_code> list_entries(int dir_fd);

}  // namespace runtime
