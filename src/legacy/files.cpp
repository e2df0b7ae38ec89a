/*
 * Holds the migration's small file steps, done with POSIX calls so that links are neither followed
 * nor written through. write_fresh unlinks and then creates exclusively, real_folder checks with
 * lstat, and remove_each unlinks names only inside a folder that passes that check.
 */
#include "legacy/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace legacy {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

support::Result<void, std::error_code> write_fresh(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode) {
  // A missing file is fine; any other unlink failure stops before anything is opened.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::fail(last_error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return support::fail(last_error());
  std::error_code ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried, and short writes loop until every byte is
      // written.
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure is reported only when no write failed first, so the first error wins.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return support::fail(ec);
  return {};
}

bool real_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void remove_each(const std::filesystem::path& folder,
                 std::initializer_list<std::string_view> names) {
  if (!real_folder(folder)) return;
  for (const auto name : names) (void)::unlink((folder / name).c_str());
}

}  // namespace legacy
