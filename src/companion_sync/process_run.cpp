#include "companion_sync/process_run.h"

namespace companion_sync {

support::ProcessRunner& default_process_runner() {
  static support::PosixProcessRunner runner;
  return runner;
}

ProcessOutcome run_process(const ProcessCommand& command) {
  return run_process(default_process_runner(), command);
}

ProcessOutcome run_process(support::ProcessRunner& runner, const ProcessCommand& command) {
  ProcessOutcome outcome;
  auto started = runner.spawn(command);
  if (!started) return outcome;
  outcome.started = true;
  auto ended = started.value()->wait();
  if (!ended) return outcome;
  if (ended->status.exited) outcome.exit_status = ended->status.code;
  if (!ended->out_truncated) outcome.output = std::move(ended->out);
  return outcome;
}

}  // namespace companion_sync
