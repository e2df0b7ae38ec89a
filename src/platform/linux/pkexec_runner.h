// Administrator rights through polkit's pkexec, found on PATH when the
// command runs (so a test can put its own in front).
#pragma once

#include "platform/admin_runner.h"

namespace support {
class ProcessRunner;
}

namespace platform {

class PkexecRunner final : public AdminRunner {
 public:
  // `processes` must outlive the runner.
  explicit PkexecRunner(support::ProcessRunner& processes) : processes_(processes) {}
  // No pkexec on PATH, or one that cannot start: unavailable. Its statuses
  // 126 (the user dismissed the prompt) and 127 (not authorised): refused.
  // Any other failure of the command: failed.
  support::Result<void, AdminFailure> run(const std::vector<std::string>& argv) override;

 private:
  support::ProcessRunner& processes_;
};

}  // namespace platform
