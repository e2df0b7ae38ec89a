// File writes in the two styles the application's records use, and reads
// with a size limit. None of these follow a symbolic link at the final name
// when writing through a temporary file: the rename replaces the link itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace support {

namespace fs = std::filesystem;

// Writes `bytes` to `temporary` (always a new file: a leftover one is removed
// first; mode 0600 unless `mode` says otherwise, reduced by the umask),
// flushes it to disk, then renames it over `target` in one step. Creates
// missing parent folders of `target` (0777 less the umask). On any failure
// the temporary file is removed and `target` is left as it was. Blocking.
// Calls of this process that share a temporary name run one after another.
Result<void, std::error_code> write_replacing(const fs::path& target, std::string_view bytes,
                                              const fs::path& temporary, unsigned mode = 0600);
// As above with the sibling temporary file `<target>.partial`.
Result<void, std::error_code> write_replacing(const fs::path& target, std::string_view bytes);

// Writes `bytes` straight into `target` (created or truncated; `mode`,
// reduced by the umask, applies only to a new file). Creates missing parent
// folders. A failure can leave a partly written file.
Result<void, std::error_code> write_direct(const fs::path& target, std::string_view bytes,
                                           unsigned mode = 0644);

// Writes all of `bytes` to `fd`, resuming after a signal or a short write;
// false on an error (errno tells which).
bool write_all(int fd, std::string_view bytes);

// The whole file, or nullopt when it is missing, unreadable, not a regular
// file (a FIFO is refused without blocking), or larger than `limit` bytes.
std::optional<std::string> read_file(const fs::path& path, std::size_t limit = 1 << 20);

// The user's home folder: $HOME when it is set to an absolute path, else the
// password database entry of the real user id; nullopt when neither gives one.
std::optional<fs::path> user_home();

}  // namespace support
