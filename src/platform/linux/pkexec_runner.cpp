/*
 * Runs a command as administrator by passing its argv to pkexec at a fixed path, and turns
 * pkexec's outcome into unavailable, refused or failed.
 */
#include "platform/linux/pkexec_runner.h"

#include <unistd.h>

#include "support/process.h"

namespace platform {

support::Result<void, AdminFailure> PkexecRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return support::fail(AdminFailure::unavailable);
  }
  // A missing or non-executable pkexec is reported as unavailable here, before anything is
  // started.
  if (::access(pkexec_.c_str(), X_OK) != 0) return support::fail(AdminFailure::unavailable);
  support::ProcessSpec spec;
  spec.program = pkexec_;
  spec.args = argv;
  spec.stderr_mode = support::StreamMode::Inherit;
  auto ran = processes_.run(spec);
  if (!ran) return support::fail(AdminFailure::unavailable);
  if (ran->status.success()) return {};
  // Only a normal exit is checked for 126 or 127; a command ended by a signal falls through to
  // failed.
  if (ran->status.exited && (ran->status.code == 126 || ran->status.code == 127)) {
    return support::fail(AdminFailure::refused);
  }
  return support::fail(AdminFailure::failed);
}

}  // namespace platform
