// Runs one command with administrator rights, after the system has asked the
// user for them. The updater uses it when the user may not write the folder
// that holds the installed application.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace platform {

enum class AdminFailure {
  unavailable,  // the system offers no way to ask for the rights
  refused,      // the user (or the policy) refused them
  failed,       // the command ran and failed
};

class AdminRunner {
 public:
  virtual ~AdminRunner() = default;
  // Runs `argv` (an absolute program path first) with administrator rights
  // and waits for it. Blocking, for as long as the user takes to answer:
  // call from the blocking pool. Safe from any thread.
  virtual support::Result<void, AdminFailure> run(const std::vector<std::string>& argv) = 0;
};

}  // namespace platform
