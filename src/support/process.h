// Child processes. `ProcessRunner` is the seam: production uses
// `PosixProcessRunner`; tests use the recording double in tests/doubles.
//
// A child gets exactly the descriptors 0, 1 and 2: every descriptor this code
// opens is close-on-exec, and any other descriptor of the application (even
// one another thread opened without close-on-exec) is closed in the child.
// Signal dispositions and the signal mask are reset to the defaults.
//
// No child started with `spawn` outlives the application: each one is killed
// (SIGKILL) when the application ends, however it ends, kill -9 included. The
// kernel ties that signal to the thread that started the child, so every
// child is started by one thread that lives as long as the process. A child
// that drops the signal on exec (a set-user-ID program) or a descendant of a
// child is not covered; a child that leads its own process group can be
// stopped with its descendants. What is started for the user to look at (a
// settings panel) is not the application's work and must not end with it:
// `start_detached` starts it without that signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/secret.h"

namespace support {

enum class StreamMode {
  Null,     // the null device: reads see end of input, writes are discarded
  Capture,  // a pipe read by the runner (standard output and error only)
  Inherit,  // the application's own descriptor
};

struct EnvVariable {
  std::string name;
  // Held as wiped text: a variable may carry a client token. The child's
  // environment block is built in wiped memory and wiped after the start.
  SecretText value;
};

// What to start. Move-only because set variables are wiped text; `clone`
// makes an explicit copy.
struct ProcessSpec {
  // Started as given, without a search of PATH; also the child's argv[0].
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1...]
  // Empty: the application's working folder.
  std::filesystem::path working_folder;

  // The environment is the application's own, minus every variable whose
  // name starts with one of `drop_env_prefixes` or equals one of
  // `drop_env_names`, then with `set_env` added (replacing same names).
  std::vector<std::string> drop_env_prefixes;
  std::vector<std::string> drop_env_names;
  std::vector<EnvVariable> set_env;

  // Capture on standard input is read as Null.
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Null;
  StreamMode stderr_mode = StreamMode::Null;
  // Per captured stream: bytes past this are read and dropped (the child is
  // never stuck on a full pipe) and the stream is marked truncated.
  std::size_t capture_limit = 16 * 1024 * 1024;
  // The child leads a process group of its own, and a signal sent through
  // its handle reaches the whole group: what a launcher script starts ends
  // with it when the run is stopped. Leave it off for a child that may read
  // the terminal (a background group is stopped when it does).
  bool own_process_group = false;

  void set_variable(std::string name, SecretText value) {
    set_env.push_back({std::move(name), std::move(value)});
  }
  ProcessSpec clone() const;
};

// How the child ended.
struct ProcessStatus {
  bool exited = false;  // true: ended by exit with `code`; false: killed by signal `code`
  int code = 0;
  bool core_dumped = false;  // killed by a signal and a core image was written
  bool success() const { return exited && code == 0; }
  static ProcessStatus exit_code(int c) { return {true, c, false}; }
  static ProcessStatus signal(int s, bool core = false) { return {false, s, core}; }
};

struct ProcessOutput {
  ProcessStatus status;
  std::string out;  // captured standard output (empty unless captured)
  std::string err;  // captured standard error
  bool out_truncated = false;
  bool err_truncated = false;
};

struct ProcessError {
  enum class Kind {
    Setup,     // pipes or spawn settings could not be prepared
    Start,     // the program could not be started (missing, not executable, bad folder)
    Wait,      // waiting for the child failed
    TimedOut,  // ran past its time limit and was killed (with its group)
  };
  Kind kind = Kind::Start;
  int error_number = 0;  // errno of the failing call
};

// A started child. `wait` and `send_signal` may be called from different
// threads; a signal never reaches a process that has already been reaped
// (so never a stranger that reused the id).
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual pid_t pid() const = 0;
  // Blocks: reads the captured streams until they end or the child ends
  // (output that a descendant still holding them writes later is not read),
  // then waits for the exit. Call once; later calls answer the same result.
  virtual Result<ProcessOutput, ProcessError> wait() = 0;
  // Answers false when the child has already been reaped or kill() fails.
  // A child that leads its own process group gets it with the whole group.
  virtual bool send_signal(int signal_number) = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the child and returns at once. Safe from any thread.
  virtual Result<std::unique_ptr<ProcessHandle>, ProcessError> spawn(const ProcessSpec& spec) = 0;
  // Starts a child that belongs to the user rather than to the application's
  // own work (a window the user looks at): it gets no parent-death signal and
  // runs in a session of its own, so it outlives the application and a
  // signal to the application's group or terminal does not reach it. There
  // is no handle, so nobody can block on it: while the application runs the
  // runner reaps it when it ends and then calls `ended` (when given) with its
  // status, on a thread of the runner's that does nothing else (keep it
  // short); once the application has ended the system reaps it.
  // `own_process_group` is implied; a captured stream is refused (Setup,
  // EINVAL), and so is a start when the system refuses the reaping thread
  // (Setup, EAGAIN; nothing is started). Returns the child's id once its
  // program runs. Safe from any thread.
  virtual Result<pid_t, ProcessError> start_detached(
      const ProcessSpec& spec, std::function<void(const ProcessStatus&)> ended) = 0;
  // Starts the child and waits for it, without a time limit. Blocking: call
  // from the blocking pool.
  Result<ProcessOutput, ProcessError> run(const ProcessSpec& spec);
  // The same, waiting at most `limit` (real time): past it the child is
  // killed through its handle (SIGKILL, its whole group when it leads one),
  // reaped, and the answer is TimedOut. Blocking.
  Result<ProcessOutput, ProcessError> run(const ProcessSpec& spec, std::chrono::nanoseconds limit);
};

// The POSIX runner (a vfork-style start and exec on the runner's own
// long-lived thread; a plain fork in ThreadSanitizer builds).
// The handle's destructor waits for a child that was never waited for, so no
// zombie is left behind.
class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<std::unique_ptr<ProcessHandle>, ProcessError> spawn(const ProcessSpec& spec) override;
  Result<pid_t, ProcessError> start_detached(
      const ProcessSpec& spec, std::function<void(const ProcessStatus&)> ended) override;
};

}  // namespace support
