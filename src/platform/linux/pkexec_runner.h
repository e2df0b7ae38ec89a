// Administrator rights through polkit's pkexec. pkexec is run by its
// absolute path, never looked up through PATH: a "pkexec" that the user's
// own processes placed earlier on PATH would receive the password prompt's
// trust. Nothing in the environment changes which program runs.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/admin_runner.h"

namespace support {
class ProcessRunner;
}

namespace platform {

// Where Debian (and every distribution with polkit) installs pkexec.
inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

class PkexecRunner final : public AdminRunner {
 public:
  // `processes` must outlive the runner.
  explicit PkexecRunner(support::ProcessRunner& processes)
      : PkexecRunner(processes, std::filesystem::path(kPkexecPath)) {}
  // Test seam: a stand-in at a fixed path of the test's choosing. The
  // application always uses the constructor above.
  PkexecRunner(support::ProcessRunner& processes, std::filesystem::path pkexec)
      : processes_(processes), pkexec_(std::move(pkexec)) {}

  // No pkexec at its path, one that cannot start, or an `argv` whose program
  // is not an absolute path (pkexec would look it up on PATH): unavailable.
  // Its statuses 126 (the user dismissed the prompt) and 127 (not
  // authorised): refused. Any other failure of the command: failed.
  support::Result<void, AdminFailure> run(const std::vector<std::string>& argv) override;

 private:
  support::ProcessRunner& processes_;
  std::filesystem::path pkexec_;
};

}  // namespace platform
