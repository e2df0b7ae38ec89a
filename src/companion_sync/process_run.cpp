/*
 * Runs one child through a support::ProcessRunner and turns how it ended into a ProcessOutcome.
 * Without a limit it spawns the child and waits for it. With a limit it gives the whole run to
 * runner.run with a time bound, and the child gets its own process group.
 */
#include "companion_sync/process_run.h"

namespace companion_sync {

support::ProcessRunner& default_process_runner() {
  static support::PosixProcessRunner runner;
  return runner;
}

ProcessOutcome run_process(const ProcessCommand& command) {
  return run_process(default_process_runner(), command);
}

ProcessOutcome run_process(support::ProcessRunner& runner, const ProcessCommand& command,
                           std::optional<std::chrono::nanoseconds> limit) {
  ProcessOutcome outcome;
  if (limit) {
    // Only the copy asks for its own process group, so the caller's command stays as it was.
    ProcessCommand grouped = command.clone();
    grouped.own_process_group = true;
    auto ended = runner.run(grouped, *limit);
    if (!ended) {
      using Kind = support::ProcessError::Kind;
      // TimedOut and Wait errors come after the child was spawned, so the child counts as started.
      // Any other error kind means it never ran.
      outcome.started = ended.error().kind == Kind::TimedOut || ended.error().kind == Kind::Wait;
      outcome.timed_out = ended.error().kind == Kind::TimedOut;
      return outcome;
    }
    outcome.started = true;
    if (ended->status.exited) outcome.exit_status = ended->status.code;
    if (!ended->out_truncated) outcome.output = std::move(ended->out);
    return outcome;
  }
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
