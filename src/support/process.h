// Child processes. `ProcessRunner` is the seam: production uses
// `PosixProcessRunner`; tests use the recording double in tests/doubles.
//
// A child gets exactly the descriptors 0, 1 and 2: every descriptor this code
// opens is close-on-exec, and any other descriptor of the application (even
// one another thread opened without close-on-exec) is closed in the child.
// Signal dispositions and the signal mask are reset to the defaults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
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
    Setup,  // pipes or spawn settings could not be prepared
    Start,  // the program could not be started (missing, not executable, bad folder)
    Wait,   // waiting for the child failed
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
  virtual bool send_signal(int signal_number) = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the child and returns at once. Safe from any thread.
  virtual Result<std::unique_ptr<ProcessHandle>, ProcessError> spawn(const ProcessSpec& spec) = 0;
  // Starts the child and waits for it, without a time limit. Blocking: call
  // from the blocking pool.
  Result<ProcessOutput, ProcessError> run(const ProcessSpec& spec);
};

// The POSIX runner (posix_spawn). The handle's destructor waits for a child
// that was never waited for, so no zombie is left behind.
class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<std::unique_ptr<ProcessHandle>, ProcessError> spawn(const ProcessSpec& spec) override;
};

}  // namespace support
