#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "support/unique_fd.h"

extern char** environ;

namespace support {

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
  return copy;
}

Result<ProcessOutput, ProcessError> ProcessRunner::run(const ProcessSpec& spec) {
  auto started = spawn(spec);
  if (!started) return fail(started.error());
  return started.value()->wait();
}

namespace {

ProcessError error(ProcessError::Kind kind, int number) { return ProcessError{kind, number}; }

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

class PosixHandle final : public ProcessHandle {
 public:
  PosixHandle(pid_t pid, UniqueFd out, UniqueFd err, std::size_t limit)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), limit_(limit) {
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
    output.status = WIFEXITED(status) ? ProcessStatus::exit_code(WEXITSTATUS(status))
                                      : ProcessStatus::signal(WTERMSIG(status), WCOREDUMP(status));
    result_.emplace(std::move(output));
    return *result_;
  }

  bool send_signal(int signal_number) override {
    std::lock_guard lock(signal_mutex_);
    if (reaped_) return false;
    return ::kill(pid_, signal_number) == 0;
  }

 private:
  const pid_t pid_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd exit_fd_;
  const std::size_t limit_;
  std::mutex wait_mutex_;
  std::mutex signal_mutex_;
  bool reaped_ = false;
  std::optional<Result<ProcessOutput, ProcessError>> result_;
};

class FileActions {
 public:
  FileActions() : ok_(::posix_spawn_file_actions_init(&actions_) == 0) {}
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  // Keeps the first failure of any step.
  void check(int rc) {
    if (rc != 0 && first_error_ == 0) first_error_ = rc;
  }
  int error() const { return ok_ ? first_error_ : ENOMEM; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_;
  int first_error_ = 0;
};

class Attributes {
 public:
  Attributes() : ok_(::posix_spawnattr_init(&attributes_) == 0) {}
  ~Attributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_;
};

// Wires one standard stream of the child.
void wire(FileActions& actions, int target, StreamMode mode, const UniqueFd& pipe_write) {
  if (mode == StreamMode::Inherit) return;
  if (mode == StreamMode::Capture && pipe_write.get() >= 0) {
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), pipe_write.get(), target));
    return;
  }
  actions.check(::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                   target == 0 ? O_RDONLY : O_WRONLY, 0));
}

}  // namespace

Result<std::unique_ptr<ProcessHandle>, ProcessError> PosixProcessRunner::spawn(
    const ProcessSpec& spec) {
  for (const auto& v : spec.set_env) {
    if (!valid_name(v.name)) return fail(error(ProcessError::Kind::Setup, EINVAL));
  }

  UniqueFd out_read, out_write, err_read, err_write;
  if (spec.stdout_mode == StreamMode::Capture && !make_pipe(out_read, out_write)) {
    return fail(error(ProcessError::Kind::Setup, errno));
  }
  if (spec.stderr_mode == StreamMode::Capture && !make_pipe(err_read, err_write)) {
    return fail(error(ProcessError::Kind::Setup, errno));
  }

  FileActions actions;
  Attributes attributes;
  if (!attributes.ok()) return fail(error(ProcessError::Kind::Setup, ENOMEM));
  wire(actions, 0, spec.stdin_mode == StreamMode::Inherit ? StreamMode::Inherit : StreamMode::Null,
       UniqueFd());
  wire(actions, 1, spec.stdout_mode, out_write);
  wire(actions, 2, spec.stderr_mode, err_write);
  // Also closes descriptors other parts of the application (or libraries)
  // opened without close-on-exec.
  actions.check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
  if (!spec.working_folder.empty()) {
    actions.check(
        ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.working_folder.c_str()));
  }
  if (actions.error() != 0) return fail(error(ProcessError::Kind::Setup, actions.error()));

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
      ::posix_spawnattr_setflags(
          attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) !=
          0) {
    return fail(error(ProcessError::Kind::Setup, EINVAL));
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

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), actions.get(), attributes.get(),
                               argv.data(), envp.data());
  set_entries.clear();
  envp.clear();
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(error(ProcessError::Kind::Start, rc));
  return std::unique_ptr<ProcessHandle>(std::make_unique<PosixHandle>(
      pid, std::move(out_read), std::move(err_read), spec.capture_limit));
}

}  // namespace support
