// Starts one child process of the sync client and waits for it, without a
// time limit unless one is given. Blocking: callers run it on the blocking pool. The child gets
// only the standard streams (support::ProcessRunner guarantees it), and a
// token set in its environment is wiped once the child has started.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "companion_sync/command_line.h"

namespace companion_sync {

struct ProcessOutcome {
  bool started = false;
  // It ran past its limit and was killed, with its process group.
  bool timed_out = false;
  // The exit status when the child exited; -1 when it was killed by a
  // signal or could not be waited for.
  int exit_status = -1;
  // Captured standard output; empty when it was not captured or ran past
  // the capture limit (which no reader accepts).
  std::string output;
};

// Runs `command` with the POSIX runner.
ProcessOutcome run_process(const ProcessCommand& command);
// Runs `command` with `runner` (the application's, or a test double); with a
// `limit`, a child still running then is killed with its process group.
ProcessOutcome run_process(support::ProcessRunner& runner, const ProcessCommand& command,
                           std::optional<std::chrono::nanoseconds> limit = std::nullopt);

// The POSIX runner the functions without an application handle use.
support::ProcessRunner& default_process_runner();

}  // namespace companion_sync
