#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/unique_fd.h"

extern char** environ;

namespace support {

namespace {

ProcessError error(ProcessError::Kind kind, int number) { return ProcessError{kind, number}; }

}  // namespace

ProcessSpec ProcessSpec::clone() const {
  ProcessSpec copy;
  copy.program = program;
  copy.args = args;
  copy.working_folder = working_folder;
  copy.drop_env_prefixes = drop_env_prefixes;
  copy.drop_env_names = drop_env_names;
  for (const auto& v : set_env) copy.set_env.push_back({v.name, v.value.clone()});
  copy.stdin_mode = stdin_mode;
  copy.stdout_mode = stdout_mode;
  copy.stderr_mode = stderr_mode;
  copy.capture_limit = capture_limit;
  copy.own_process_group = own_process_group;
  return copy;
}

Result<ProcessOutput, ProcessError> ProcessRunner::run(const ProcessSpec& spec) {
  auto started = spawn(spec);
  if (!started) return fail(started.error());
  return started.value()->wait();
}

Result<ProcessOutput, ProcessError> ProcessRunner::run(const ProcessSpec& spec,
                                                       std::chrono::nanoseconds limit) {
  auto started = spawn(spec);
  if (!started) return fail(started.error());
  std::shared_ptr<ProcessHandle> handle = std::move(started.value());

  struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool killed = false;
  };
  auto watch = std::make_shared<Watch>();
  std::thread watchdog;
  try {
    watchdog = std::thread([watch, handle, limit] {
      std::unique_lock lock(watch->mutex);
      if (watch->changed.wait_for(lock, limit, [&] { return watch->ended; })) return;
      watch->killed = true;
      lock.unlock();
      (void)handle->send_signal(SIGKILL);
    });
  } catch (...) {
    // Without a watchdog the limit cannot be kept: the child does not run
    // unbounded either.
    (void)handle->send_signal(SIGKILL);
    (void)handle->wait();
    return fail(error(ProcessError::Kind::Setup, EAGAIN));
  }
  auto result = handle->wait();
  {
    std::lock_guard lock(watch->mutex);
    watch->ended = true;
  }
  watch->changed.notify_all();
  watchdog.join();
  if (watch->killed) return fail(error(ProcessError::Kind::TimedOut, ETIMEDOUT));
  return result;
}

namespace {

// A close-on-exec pipe whose ends avoid 0, 1 and 2, so that wiring one
// standard stream of the child can never close the pipe meant for another
// (possible when the application itself runs with a standard stream closed).
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int& fd : fds) {
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  }
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return read_end.get() >= 0 && write_end.get() >= 0;
}

bool name_dropped(std::string_view name, const ProcessSpec& spec) {
  for (const auto& prefix : spec.drop_env_prefixes) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  for (const auto& dropped : spec.drop_env_names) {
    if (name == dropped) return true;
  }
  for (const auto& set : spec.set_env) {
    if (name == set.name) return true;
  }
  return false;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct Capture {
  UniqueFd fd;
  std::string* sink = nullptr;
  bool* truncated = nullptr;
};

// A descriptor that becomes readable when the child ends (close-on-exec),
// or -1 where the system has none. Called directly: the C library's wrapper
// is not declared for C++ here.
int open_exit_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Keeps at most `limit` bytes of a stream; the rest is read and dropped.
void keep(Capture& c, const char* bytes, std::size_t got, std::size_t limit) {
  const std::size_t room = limit > c.sink->size() ? limit - c.sink->size() : 0;
  c.sink->append(bytes, std::min(got, room));
  if (got > room) *c.truncated = true;
}

// Whether the child has ended (it stays unreaped).
bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Once the child has ended, everything it wrote is already in the pipe: takes
// what is there now and closes the stream, so that a descendant still holding
// the pipe open cannot keep the wait going.
void take_rest(Capture& c, std::size_t limit) {
  char buffer[16384];
  int pending = 0;
  if (::ioctl(c.fd.get(), FIONREAD, &pending) != 0) pending = 0;
  const int flags = ::fcntl(c.fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(c.fd.get(), F_SETFL, flags | O_NONBLOCK);
  while (pending > 0) {
    const ssize_t n =
        ::read(c.fd.get(), buffer, std::min(sizeof buffer, static_cast<std::size_t>(pending)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep(c, buffer, static_cast<std::size_t>(n), limit);
    pending -= static_cast<int>(n);
  }
  c.fd.reset();
}

// Reads every captured stream at the same time, so a child that fills one
// pipe while we would be blocked on the other never stalls, until each
// stream ends or the child does. `exit_fd` becomes readable when the child
// ends; without one the child is checked a few times a second.
void drain(std::array<Capture, 2>& captures, std::size_t limit, pid_t pid, int exit_fd) {
  char buffer[16384];
  for (;;) {
    std::array<pollfd, 3> polls{};
    nfds_t count = 0;
    std::array<Capture*, 2> order{};
    for (auto& c : captures) {
      if (c.fd.get() < 0) continue;
      polls[count] = pollfd{c.fd.get(), POLLIN, 0};
      order[count] = &c;
      ++count;
    }
    if (count == 0) return;
    const nfds_t streams = count;
    if (exit_fd >= 0) polls[count++] = pollfd{exit_fd, POLLIN, 0};
    const int ready = ::poll(polls.data(), count, exit_fd >= 0 ? -1 : 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < streams; ++i) {
      if (polls[i].revents == 0) continue;
      Capture& c = *order[i];
      const ssize_t n = ::read(c.fd.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        c.fd.reset();
        continue;
      }
      keep(c, buffer, static_cast<std::size_t>(n), limit);
    }
    const bool ended = exit_fd >= 0 ? polls[streams].revents != 0 : child_ended(pid);
    if (ended) {
      for (auto& c : captures) {
        if (c.fd.get() >= 0) take_rest(c, limit);
      }
      return;
    }
  }
}

ProcessStatus status_of(int status) {
  return WIFEXITED(status) ? ProcessStatus::exit_code(WEXITSTATUS(status))
                           : ProcessStatus::signal(WTERMSIG(status), WCOREDUMP(status));
}

class PosixHandle final : public ProcessHandle {
 public:
  PosixHandle(pid_t pid, UniqueFd out, UniqueFd err, std::size_t limit, bool group)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), limit_(limit), group_(group) {
    // Opened while the child is still unreaped, so it names our child. Only
    // needed to see the child's end while its streams are read.
    if (out_.get() >= 0 || err_.get() >= 0) exit_fd_ = UniqueFd(open_exit_fd(pid_));
  }

  ~PosixHandle() override { (void)wait(); }

  pid_t pid() const override { return pid_; }

  Result<ProcessOutput, ProcessError> wait() override {
    std::lock_guard waiting(wait_mutex_);
    if (result_) return *result_;

    ProcessOutput output;
    std::array<Capture, 2> captures{Capture{std::move(out_), &output.out, &output.out_truncated},
                                    Capture{std::move(err_), &output.err, &output.err_truncated}};
    drain(captures, limit_, pid_, exit_fd_.get());
    exit_fd_.reset();

    // Wait without reaping first: until the reap below, which happens under
    // the signal lock, the id still names our child and send_signal is safe.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        const int failure = errno;
        if (failure == ECHILD) {
          // Someone else reaped it: the id may already name a stranger.
          std::lock_guard lock(signal_mutex_);
          reaped_ = true;
        }
        result_.emplace(fail(error(ProcessError::Kind::Wait, failure)));
        return *result_;
      }
    }
    int status = 0;
    pid_t reaped = -1;
    {
      std::lock_guard lock(signal_mutex_);
      do {
        reaped = ::waitpid(pid_, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      reaped_ = true;
    }
    if (reaped < 0) {
      result_.emplace(fail(error(ProcessError::Kind::Wait, errno)));
      return *result_;
    }
    output.status = status_of(status);
    result_.emplace(std::move(output));
    return *result_;
  }

  bool send_signal(int signal_number) override {
    std::lock_guard lock(signal_mutex_);
    if (reaped_) return false;
    return ::kill(group_ ? -pid_ : pid_, signal_number) == 0;
  }

 private:
  const pid_t pid_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd exit_fd_;
  const std::size_t limit_;
  const bool group_;
  std::mutex wait_mutex_;
  std::mutex signal_mutex_;
  bool reaped_ = false;
  std::optional<Result<ProcessOutput, ProcessError>> result_;
};

// ThreadSanitizer's interceptors keep their state in the process's memory: a
// child that runs inside the application's memory until its exec would write
// that state from a second process. Such builds copy the memory with a plain
// fork and run the same child code; the start waits for the exec the same way.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkStart = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kForkStart = true;
#else
constexpr bool kForkStart = false;
#endif
#else
constexpr bool kForkStart = false;
#endif

// Where the child is wired to, all prepared before the start: the child only
// makes system calls (no allocation, no lock), as a child of a threaded
// process must. It shares the application's memory until its exec (a copy of
// it under ThreadSanitizer).
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_folder = nullptr;  // null: stay where the application is
  StreamMode in = StreamMode::Null;
  StreamMode out = StreamMode::Null;
  StreamMode err = StreamMode::Null;
  int out_pipe = -1;  // write ends for captured streams, both above 2
  int err_pipe = -1;
  pid_t parent = -1;
  bool own_group = false;
  // The user's child: no parent-death signal, a session of its own.
  bool detached = false;
  // Write end of a close-on-exec pipe (above 2): the errno that stops the
  // child before its exec; the end closing unwritten means the exec happened.
  int report_fd = -1;
};

[[noreturn]] void child_fail(const ChildPlan& plan, int number) {
  while (::write(plan.report_fd, &number, sizeof number) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Puts `mode` on the standard descriptor `target`; an errno on failure.
int child_wire(int target, StreamMode mode, int pipe_write) {
  if (mode == StreamMode::Inherit) return 0;
  if (mode == StreamMode::Capture && target != 0 && pipe_write >= 0) {
    return ::dup2(pipe_write, target) < 0 ? errno : 0;
  }
  const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
  if (fd < 0) return errno;
  if (fd != target) {
    const bool moved = ::dup2(fd, target) >= 0;
    const int failure = errno;
    ::close(fd);
    if (!moved) return failure;
  }
  return 0;
}

bool close_span(unsigned first, unsigned last) {
  return first > last || ::close_range(first, last, 0) == 0;
}

// Leaves only 0, 1 and 2 to the exec, and `keep` (above 2, close-on-exec)
// until then.
void child_close_others(int keep) {
  const auto kept = static_cast<unsigned>(keep);
  if (close_span(3, kept - 1) && close_span(kept + 1, ~0U)) return;
  rlimit files{};
  const long top = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                       : 65536;
  for (long fd = 3; fd < top; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

int child_start(void* raw) {
  ChildPlan& plan = *static_cast<ChildPlan*>(raw);
  // Every signal is blocked here (the starting thread blocked them): handlers
  // of the application must never run in the child. The child has its own
  // table of handlers, so resetting them leaves the application's alone.
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    (void)::sigaction(number, &fallback, nullptr);
  }
  if (plan.detached) {
    if (::setsid() < 0) child_fail(plan, errno);
  } else {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, errno);
    // The application may have ended between the start and the line above.
    if (::getppid() != plan.parent) ::_exit(127);
    if (plan.own_group && ::setpgid(0, 0) != 0) child_fail(plan, errno);
  }
  if (int failure = child_wire(0, plan.in, -1)) child_fail(plan, failure);
  if (int failure = child_wire(1, plan.out, plan.out_pipe)) child_fail(plan, failure);
  if (int failure = child_wire(2, plan.err, plan.err_pipe)) child_fail(plan, failure);
  child_close_others(plan.report_fd);
  if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
    child_fail(plan, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan, errno);
}

// The child's stack for a vfork-style start, with an inaccessible page below
// it (the stack grows down): an overflow faults instead of writing over
// whatever the system mapped next.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;

  ChildStack() {
    guard_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, guard_ + kSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    if (::mprotect(base_, guard_, PROT_NONE) != 0) {
      const int failure = errno;
      ::munmap(base_, guard_ + kSize);
      base_ = nullptr;
      errno = failure;
    }
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, guard_ + kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool ok() const { return base_ != nullptr; }
  char* top() const { return base_ + guard_ + kSize; }

 private:
  char* base_ = nullptr;
  std::size_t guard_ = 0;
};

// Starts `plan` the way a vfork does (the child borrows the application's
// memory and this thread waits until its exec, so nothing is copied however
// large the application is; a plain fork under ThreadSanitizer); answers the
// child's id once its program runs, or the errno that stopped the start (the
// failed child is reaped). Forking thread only.
Result<pid_t, int> start_child(ChildPlan& plan) {
  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return fail(errno);
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();

  std::optional<ChildStack> stack;
  if constexpr (!kForkStart) {
    stack.emplace();
    if (!stack->ok()) return fail(errno);
  }
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  if constexpr (kForkStart) {
    pid = ::fork();
    if (pid == 0) {
      child_start(&plan);
      ::_exit(127);
    }
  } else {
    pid = ::clone(child_start, stack->top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  stack.reset();
  report_write.reset();
  if (pid < 0) return fail(start_error);

  // Ends at the exec (the child's copy closes with it) or with the child.
  int reported = 0;
  ssize_t got = -1;
  do {
    got = ::read(report_read.get(), &reported, sizeof reported);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof reported)) {
    // The group exists before anyone signals it (the child made it too).
    if (plan.own_group && !plan.detached) (void)::setpgid(pid, pid);
    return pid;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(reported);
}

// The one thread that starts every child. It never ends, so the parent-death
// signal of a child fires only when the application itself ends; a pool
// thread that started one would take it down when the thread retires.
class Forker {
 public:
  // This process's forker. A process that was itself forked (without exec)
  // has no forking thread, whatever its parent had: it gets a fresh one.
  static Forker& instance() {
    static std::atomic<Forker*> current{nullptr};
    const pid_t self = ::getpid();
    Forker* forker = current.load();
    while (forker == nullptr || forker->owner_ != self) {
      // Never destroyed: children may start late in the process's life.
      auto* fresh = new Forker(self);
      if (current.compare_exchange_weak(forker, fresh)) return *fresh;
      delete fresh;
    }
    return *forker;
  }

  // Runs `job` on the forking thread and waits for it; false when that
  // thread cannot be started.
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (...) {
        return false;
      }
    }
    const std::uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_ >= ticket; });
    return true;
  }

 private:
  explicit Forker(pid_t owner) : owner_(owner) {}

  void loop() {
    pthread_setname_np(pthread_self(), "corvane-fork");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        (*job)();
      } catch (...) {
        // The job reports through its own captures.
      }
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  bool started_ = false;
};

// Starts `spec` on the forking thread with its captured streams written to
// `out_pipe` and `err_pipe` (-1 when not captured); the child's id.
Result<pid_t, ProcessError> start(const ProcessSpec& spec, bool detached, int out_pipe,
                                  int err_pipe) {
  for (const auto& v : spec.set_env) {
    if (!valid_name(v.name)) return fail(error(ProcessError::Kind::Setup, EINVAL));
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.args.size() + 1);
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The inherited entries are pointed at, not copied; the set ones live in
  // wiped text that is released (and so zeroed) right after the start.
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!name_dropped(text.substr(0, text.find('=')), spec)) envp.push_back(*entry);
  }
  std::vector<SecretText> set_entries;
  set_entries.reserve(spec.set_env.size());
  for (std::size_t i = 0; i < spec.set_env.size(); ++i) {
    const auto& v = spec.set_env[i];
    bool replaced_later = false;
    for (std::size_t j = i + 1; j < spec.set_env.size(); ++j) {
      replaced_later = replaced_later || spec.set_env[j].name == v.name;
    }
    if (replaced_later) continue;
    SecretText entry;
    entry.reserve(v.name.size() + 1 + v.value.size());
    entry.append(v.name);
    entry.append('=');
    entry.append(v.value.view());
    envp.push_back(const_cast<char*>(entry.data()));  // exec takes char*; never written
    set_entries.push_back(std::move(entry));
  }
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.program = spec.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_folder = spec.working_folder.empty() ? nullptr : spec.working_folder.c_str();
  plan.in = spec.stdin_mode == StreamMode::Inherit ? StreamMode::Inherit : StreamMode::Null;
  plan.out = spec.stdout_mode;
  plan.err = spec.stderr_mode;
  plan.out_pipe = out_pipe;
  plan.err_pipe = err_pipe;
  plan.own_group = spec.own_process_group || detached;
  plan.detached = detached;

  std::optional<Result<pid_t, int>> forked;
  const std::function<void()> job = [&] { forked.emplace(start_child(plan)); };
  const bool ran = Forker::instance().run(job);
  set_entries.clear();
  envp.clear();
  if (!ran || !forked) return fail(error(ProcessError::Kind::Setup, EAGAIN));
  if (!*forked) return fail(error(ProcessError::Kind::Start, forked->error()));
  return forked->value();
}

}  // namespace

Result<std::unique_ptr<ProcessHandle>, ProcessError> PosixProcessRunner::spawn(
    const ProcessSpec& spec) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (spec.stdout_mode == StreamMode::Capture && !make_pipe(out_read, out_write)) {
    return fail(error(ProcessError::Kind::Setup, errno));
  }
  if (spec.stderr_mode == StreamMode::Capture && !make_pipe(err_read, err_write)) {
    return fail(error(ProcessError::Kind::Setup, errno));
  }
  auto started = start(spec, false, out_write.get(), err_write.get());
  out_write.reset();
  err_write.reset();
  if (!started) return fail(started.error());
  return std::unique_ptr<ProcessHandle>(
      std::make_unique<PosixHandle>(*started, std::move(out_read), std::move(err_read),
                                    spec.capture_limit, spec.own_process_group));
}

Result<pid_t, ProcessError> PosixProcessRunner::start_detached(
    const ProcessSpec& spec, std::function<void(const ProcessStatus&)> ended) {
  if (spec.stdout_mode == StreamMode::Capture || spec.stderr_mode == StreamMode::Capture) {
    return fail(error(ProcessError::Kind::Setup, EINVAL));
  }
  // The reaper exists before the child does, so a started child is always
  // reaped: it gets the child's id, or -1 when the start failed.
  std::promise<pid_t> child;
  try {
    std::thread([reaped = child.get_future(), ended = std::move(ended)]() mutable {
      const pid_t pid = reaped.get();
      if (pid < 0) return;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return;
      }
      if (ended) ended(status_of(status));
    }).detach();
  } catch (...) {
    return fail(error(ProcessError::Kind::Setup, EAGAIN));
  }
  auto started = start(spec, true, -1, -1);
  child.set_value(started ? *started : -1);
  return started;
}

}  // namespace support
