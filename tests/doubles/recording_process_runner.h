// A process runner that starts nothing: it records a copy of every spec it is
// given and answers scripted results, in order. Without a script each start
// succeeds with exit status 0 and no output. A detached start takes the next
// step too: its outcome's status reaches `ended` from a thread of the runner's
// (joined when the runner is destroyed). Safe to use from many threads.
//
//   RecordingProcessRunner runner;
//   runner.script_output({ProcessStatus::exit_code(1), "", "boom"});
//   runner.script_start_failure(ENOENT);
//   ... code under test ...
//   EXPECT_EQ(runner.specs()[0].program, "/bin/sh");
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"

namespace test_doubles {

class RecordingProcessRunner final : public support::ProcessRunner {
 public:
  using Outcome = support::Result<support::ProcessOutput, support::ProcessError>;

  static support::ProcessOutput success() {
    support::ProcessOutput output;
    output.status = support::ProcessStatus::exit_code(0);
    return output;
  }

  // The next start succeeds and its wait answers `output`.
  void script_output(support::ProcessOutput output) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{false, 0, Outcome(std::move(output)), nullptr});
  }
  void script_exit(int code) { script_output({support::ProcessStatus::exit_code(code), {}, {}}); }
  // The next start fails (for example ENOENT for a missing program).
  void script_start_failure(int error_number) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{true, error_number,
                           Outcome(support::fail(support::ProcessError{
                               support::ProcessError::Kind::Start, error_number})),
                           nullptr});
  }
  // The next start succeeds and its wait answers what `respond` returns,
  // called on the waiting thread (it may block, for example on a latch the
  // test releases, to keep the "process" running).
  void script_responder(std::function<Outcome(const support::ProcessSpec&)> respond) {
    std::lock_guard lock(mutex_);
    script_.push_back(Step{false, 0, Outcome(success()), std::move(respond)});
  }

  ~RecordingProcessRunner() override {
    std::vector<std::thread> detached;
    {
      std::lock_guard lock(mutex_);
      detached.swap(detached_threads_);
    }
    for (auto& thread : detached) thread.join();
  }

  // Copies of every spec given to spawn, run or start_detached, in order.
  std::vector<support::ProcessSpec> specs() const {
    std::lock_guard lock(mutex_);
    std::vector<support::ProcessSpec> copy;
    for (const auto& s : specs_) copy.push_back(s.clone());
    return copy;
  }
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return specs_.size();
  }
  // Blocks (real time, at most `limit`) until `n` starts were asked for.
  bool wait_for_starts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return specs_.size() >= n; });
  }
  // Per spec of `specs()`: whether it was started detached.
  std::vector<bool> detached() const {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  // Signals sent through the handles, in order.
  std::vector<int> signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
  }

  support::Result<std::unique_ptr<support::ProcessHandle>, support::ProcessError> spawn(
      const support::ProcessSpec& spec) override {
    auto [pid, step] = next(spec, false);
    if (step.start_fails) {
      return support::fail(
          support::ProcessError{support::ProcessError::Kind::Start, step.error_number});
    }
    return std::unique_ptr<support::ProcessHandle>(
        std::make_unique<Handle>(this, pid, spec.clone(), std::move(step)));
  }

  support::Result<pid_t, support::ProcessError> start_detached(
      const support::ProcessSpec& spec,
      std::function<void(const support::ProcessStatus&)> ended) override {
    auto [pid, step] = next(spec, true);
    if (step.start_fails) {
      return support::fail(
          support::ProcessError{support::ProcessError::Kind::Start, step.error_number});
    }
    std::lock_guard lock(mutex_);
    detached_threads_.emplace_back(
        [spec = spec.clone(), step = std::move(step), ended = std::move(ended)]() mutable {
          if (step.respond) step.outcome = step.respond(spec);
          if (ended && step.outcome) ended(step.outcome->status);
        });
    return pid;
  }

 private:
  struct Step {
    bool start_fails;
    int error_number;
    Outcome outcome;
    std::function<Outcome(const support::ProcessSpec&)> respond;
  };

  // Records `spec` and takes the next scripted step.
  std::pair<int, Step> next(const support::ProcessSpec& spec, bool detached) {
    Step step{false, 0, Outcome(success()), nullptr};
    int pid = 0;
    {
      std::lock_guard lock(mutex_);
      specs_.push_back(spec.clone());
      detached_.push_back(detached);
      pid = 10000 + static_cast<int>(specs_.size());
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    changed_.notify_all();
    return {pid, std::move(step)};
  }

  class Handle final : public support::ProcessHandle {
   public:
    Handle(RecordingProcessRunner* owner, int pid, support::ProcessSpec spec, Step step)
        : owner_(owner), pid_(pid), spec_(std::move(spec)), step_(std::move(step)) {}
    pid_t pid() const override { return pid_; }
    Outcome wait() override {
      std::lock_guard lock(wait_mutex_);
      if (!done_) {
        if (step_.respond) step_.outcome = step_.respond(spec_);
        done_ = true;
      }
      return step_.outcome;
    }
    bool send_signal(int signal_number) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->signals_.push_back(signal_number);
      return true;
    }

   private:
    RecordingProcessRunner* owner_;
    int pid_;
    support::ProcessSpec spec_;
    Step step_;
    std::mutex wait_mutex_;
    bool done_ = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  std::vector<support::ProcessSpec> specs_;
  std::vector<bool> detached_;
  std::vector<std::thread> detached_threads_;
  std::vector<int> signals_;
};

}  // namespace test_doubles
