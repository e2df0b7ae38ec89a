/*
 * Every migration entry point answers "nothing to do" without reading files, except
 * `runtime_idle`. That one opens or creates "sync.lock" and reports idle only when a nonblocking
 * exclusive `flock` succeeds, releasing it at once.
 */
#include "legacy/legacy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace legacy {

bool takeover_pending(const std::filesystem::path&) { return false; }

bool runtime_idle(const std::filesystem::path& home) {
  const auto lock_path = home / ".corvane" / "client" / "sync.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool idle = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (idle) ::flock(fd, LOCK_UN);
  ::close(fd);
  return idle;
}

bool remove_orphan_job(const std::filesystem::path&, const host::SystemSchedulerHost&) {
  return false;
}

void complete_takeover(const std::filesystem::path&, const host::SystemSchedulerHost&) {}

}  // namespace legacy

namespace corvane {

bool attempt_takeover(const App&, const std::filesystem::path&) { return false; }

}  // namespace corvane
