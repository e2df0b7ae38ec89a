#include "support/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

namespace support {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

Result<void, std::error_code> create_parents(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(ec);
  return {};
}

// Closes `fd`, keeping the first error seen in `ec`.
void close_keeping(int fd, std::error_code& ec) {
  if (::close(fd) != 0 && !ec) ec = last_error();
}

// Best effort: makes the rename itself durable. A failure here does not undo
// a rename that already happened, so it is not reported.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writers that share a temporary name take turns: otherwise one could remove
// the other's half-written temporary and rename it into place, where a reader
// would see a cut text, and the other writer would report a failure for a
// write that did land. Names are spread over a fixed set of locks; two names that
// share one merely wait for each other.
std::mutex& temporary_lock(const fs::path& temporary) {
  static std::array<std::mutex, 64> locks;
  std::error_code ec;
  fs::path key = fs::absolute(temporary, ec);
  if (ec) key = temporary;
  return locks[std::hash<std::string>{}(key.lexically_normal().native()) % locks.size()];
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void, std::error_code> write_replacing(const fs::path& target, std::string_view bytes,
                                              const fs::path& temporary, unsigned mode) {
  if (auto made = create_parents(target); !made) return made;
  if (auto made = create_parents(temporary); !made) return made;

  std::lock_guard<std::mutex> turn(temporary_lock(temporary));
  // A leftover temporary (perhaps with a wider mode, perhaps a link planted
  // by someone else) is removed, and the new one must be created by us.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(last_error());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(last_error());

  std::error_code ec;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) ec = last_error();
  close_keeping(fd, ec);
  if (!ec && ::rename(temporary.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temporary.c_str());
    return fail(ec);
  }
  sync_folder(target.parent_path());
  return {};
}

Result<void, std::error_code> write_replacing(const fs::path& target, std::string_view bytes) {
  fs::path temporary = target;
  temporary += ".partial";
  return write_replacing(target, bytes, temporary);
}

Result<void, std::error_code> write_direct(const fs::path& target, std::string_view bytes,
                                           unsigned mode) {
  if (auto made = create_parents(target); !made) return made;
  // Non-blocking only for the open: a FIFO at the path without a reader then
  // fails at once instead of stalling the caller until some reader appears.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(last_error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::error_code ec;
  if (!write_all(fd, bytes)) ec = last_error();
  close_keeping(fd, ec);
  if (ec) return fail(ec);
  return {};
}

std::optional<std::string> read_file(const fs::path& path, std::size_t limit) {
  // Non-blocking so that a FIFO at the path cannot stall the caller before
  // the regular-file check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  // The size may change while reading (and some files report 0): read until
  // the end, one byte past the limit at most.
  std::string out;
  std::vector<char> chunk(64 * 1024);
  bool failed = false;
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed || out.size() > limit) return std::nullopt;
  return out;
}

std::optional<fs::path> user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home);
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
      return std::nullopt;
    }
    return fs::path(entry.pw_dir);
  }
}

}  // namespace support
