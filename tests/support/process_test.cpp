#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/recording_process_runner.h"
#include "doubles/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using support::ProcessSpec;
using support::StreamMode;

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.stdout_mode = StreamMode::Capture;
  spec.stderr_mode = StreamMode::Capture;
  return spec;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

TEST(PosixProcessRunner, ExitStatusesAndOutput) {
  struct Case {
    const char* name;
    std::string script;
    support::ProcessStatus status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"success", "printf out; printf err >&2", support::ProcessStatus::exit_code(0), "out", "err"},
      {"exit status", "exit 3", support::ProcessStatus::exit_code(3), "", ""},
      {"killed by a signal", "kill -TERM $$", support::ProcessStatus::signal(SIGTERM), "", ""},
      {"standard input is the null device", "cat; echo done", support::ProcessStatus::exit_code(0),
       "done\n", ""},
      {"signal defaults restored", "kill -PIPE $$", support::ProcessStatus::signal(SIGPIPE), "",
       ""},
  };
  // An ignored SIGPIPE in the application must not leak into the child.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  support::PosixProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runner.run(shell(c.script));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.exited, c.status.exited);
    EXPECT_EQ(result->status.code, c.status.code);
    EXPECT_EQ(result->status.success(), c.status.exited && c.status.code == 0);
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(PosixProcessRunner, BothStreamsDrainedWithoutDeadlock) {
  // A megabyte to standard error before anything on standard output: reading
  // the streams one after the other would leave the child stuck on a full pipe.
  auto result = support::PosixProcessRunner().run(
      shell("head -c 1048576 /dev/zero >&2; head -c 1048577 /dev/zero; exit 4"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.code, 4);
  EXPECT_EQ(result->err.size(), 1048576u);
  EXPECT_EQ(result->out.size(), 1048577u);
  EXPECT_FALSE(result->out_truncated || result->err_truncated);
}

TEST(PosixProcessRunner, CaptureLimitDropsTheRestButLetsTheChildFinish) {
  ProcessSpec spec = shell("head -c 300000 /dev/zero | tr '\\0' a; echo tail >&2");
  spec.capture_limit = 10;
  auto result = support::PosixProcessRunner().run(spec);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->out, std::string(10, 'a'));
  EXPECT_TRUE(result->out_truncated);
  EXPECT_EQ(result->err, "tail\n");
  EXPECT_FALSE(result->err_truncated);
}

TEST(PosixProcessRunner, NullStreamsAreNotCaptured) {
  ProcessSpec spec = shell("echo visible; echo also >&2");
  spec.stdout_mode = StreamMode::Null;
  spec.stderr_mode = StreamMode::Null;
  auto result = support::PosixProcessRunner().run(spec);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "");
}

TEST(PosixProcessRunner, WorkingFolderAndArguments) {
  test_doubles::TempFolder dir;
  ProcessSpec spec = shell("pwd; printf '[%s]' \"$0\" \"$@\"");
  spec.args.push_back("zero");
  spec.args.push_back("two words");
  spec.args.push_back("");
  spec.working_folder = dir.path();
  auto result = support::PosixProcessRunner().run(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, fs::canonical(dir.path()).string() + "\n[zero][two words][]");
}

TEST(PosixProcessRunner, StartFailures) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    support::ProcessError::Kind kind;
  };
  std::vector<Case> cases;
  {
    ProcessSpec missing;
    missing.program = "/nonexistent/program";
    cases.push_back({"missing program", std::move(missing), support::ProcessError::Kind::Start});
  }
  {
    ProcessSpec folder = shell("true");
    folder.working_folder = "/nonexistent/folder";
    cases.push_back(
        {"missing working folder", std::move(folder), support::ProcessError::Kind::Start});
  }
  {
    ProcessSpec not_executable;
    not_executable.program = "/etc/hostname";
    cases.push_back(
        {"not executable", std::move(not_executable), support::ProcessError::Kind::Start});
  }
  {
    ProcessSpec bad_name = shell("true");
    bad_name.set_variable("A=B", support::SecretText("x"));
    cases.push_back(
        {"variable name with '='", std::move(bad_name), support::ProcessError::Kind::Setup});
  }
  const auto before = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = support::PosixProcessRunner().run(c.spec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_NE(result.error().error_number, 0);
  }
  EXPECT_EQ(open_descriptors(), before);  // no pipe left open on failure
}

// Records whether any wiped buffer was released dirty while a child started.
struct WipeWatch {
  static inline std::mutex mutex;
  static inline int released = 0;
  static inline int dirty = 0;
  static void observe(const char* p, std::size_t n) {
    std::lock_guard lock(mutex);
    ++released;
    if (!std::all_of(p, p + n, [](char c) { return c == '\0'; })) ++dirty;
  }
};

TEST(PosixProcessRunner, EnvironmentDropsPrefixesAndCarriesTheSecret) {
  ::setenv("PYTHONPATH", "/tmp/p", 1);
  ::setenv("PYTHONHOME", "/tmp/h", 1);
  ::setenv("PYTHON_EXTRA", "1", 1);
  ::setenv("NOT_PYTHON", "kept", 1);
  ::setenv("CORVANE_CLIENT_TOKEN", "inherited-token", 1);
  ::setenv("CORVANE_OVERRIDE", "old", 1);
  ::setenv("CORVANE_DROPPED", "gone", 1);

  ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.stdout_mode = StreamMode::Capture;
  spec.drop_env_prefixes = {"PYTHON"};
  spec.drop_env_names = {"CORVANE_DROPPED"};
  spec.set_variable("CORVANE_CLIENT_TOKEN", support::SecretText("fresh=token value"));
  spec.set_variable("CORVANE_OVERRIDE", support::SecretText("first"));
  spec.set_variable("CORVANE_OVERRIDE", support::SecretText("new"));

  WipeWatch::released = WipeWatch::dirty = 0;
  support::detail::set_release_observer(&WipeWatch::observe);
  auto result = support::PosixProcessRunner().run(spec);
  support::detail::set_release_observer(nullptr);
  ASSERT_TRUE(result);

  std::multiset<std::string> env;
  for (const auto& line : lines(result->out)) env.insert(line);
  for (const auto& line : env) {
    EXPECT_NE(line.rfind("PYTHON", 0), 0u) << line;
  }
  EXPECT_EQ(env.count("NOT_PYTHON=kept"), 1u);
  EXPECT_EQ(env.count("CORVANE_CLIENT_TOKEN=fresh=token value"), 1u);
  EXPECT_EQ(env.count("CORVANE_CLIENT_TOKEN=inherited-token"), 0u);
  EXPECT_EQ(env.count("CORVANE_OVERRIDE=new"), 1u);
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(),
                    [](const std::string& l) { return l.rfind("CORVANE_OVERRIDE=", 0) == 0; }),
      1);
  EXPECT_EQ(env.count("CORVANE_DROPPED=gone"), 0u);
  EXPECT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(env.count(std::string("HOME=") + std::getenv("HOME")), 1u);

  // The environment block holding the token was wiped memory, released zeroed.
  EXPECT_GE(WipeWatch::released, 2);
  EXPECT_EQ(WipeWatch::dirty, 0);

  for (const char* name : {"PYTHONPATH", "PYTHONHOME", "PYTHON_EXTRA", "NOT_PYTHON",
                           "CORVANE_CLIENT_TOKEN", "CORVANE_OVERRIDE", "CORVANE_DROPPED"}) {
    ::unsetenv(name);
  }
}

TEST(PosixProcessRunner, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor the application holds without close-on-exec must stay here too.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto result = support::PosixProcessRunner().run(shell("ls /proc/$$/fd; true"));
  ::close(leaky);
  ASSERT_TRUE(result);
  EXPECT_EQ(lines(result->out), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(PosixProcessRunner, OwnDescriptorsAreCloseOnExec) {
  const auto before = open_descriptors();
  support::PosixProcessRunner runner;
  // The child stays alive (holding the pipes' write ends) while we look.
  auto started = runner.spawn(shell("sleep 30"));
  ASSERT_TRUE(started);
  auto& handle = *started.value();
  const auto during = open_descriptors();
  std::vector<int> added;
  for (int fd : during) {
    if (!before.count(fd)) added.push_back(fd);
  }
  EXPECT_FALSE(added.empty());  // the read ends of the two pipes
  for (int fd : added) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory listing's own descriptor, already closed
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_TRUE(handle.send_signal(SIGKILL));
  auto result = handle.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.exited, false);
  EXPECT_EQ(result->status.code, SIGKILL);
  EXPECT_FALSE(handle.send_signal(SIGKILL));  // reaped: the id may already be someone else's
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PosixProcessRunner, WaitOnOneThreadSignalFromAnother) {
  support::PosixProcessRunner runner;
  auto started = runner.spawn(shell("exec sleep 30"));
  ASSERT_TRUE(started);
  std::shared_ptr<support::ProcessHandle> handle = std::move(started.value());
  auto waited = std::async(std::launch::async, [handle] { return handle->wait(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_TRUE(handle->send_signal(SIGTERM));
  auto result = waited.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->status.exited);
  EXPECT_EQ(result->status.code, SIGTERM);
  auto again = handle->wait();  // a second wait answers the same
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status.code, SIGTERM);
}

TEST(PosixProcessRunner, WaitEndsWithTheChildWhileADescendantKeepsItsStreams) {
  // The child leaves a background process behind that holds the captured
  // pipes open. The wait must end when the child does, with everything the
  // child wrote, rather than when the last holder of the pipes goes away.
  struct Case {
    const char* name;
    std::string script;  // runs after the background process started
    std::size_t out_size;
    std::string err;
  };
  const Case cases[] = {
      {"a line on each stream", "echo out; echo err >&2", 4, "err\n"},
      {"more than a pipe holds", "head -c 300000 /dev/zero; echo err >&2", 300000, "err\n"},
      {"nothing written", "true", 0, ""},
  };
  support::PosixProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_doubles::TempFolder dir;
    const fs::path pid_file = dir / "descendant";
    auto started =
        runner.spawn(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; " + c.script));
    ASSERT_TRUE(started);
    std::shared_ptr<support::ProcessHandle> handle = std::move(started.value());
    auto waited = std::async(std::launch::async, [handle] { return handle->wait(); });
    const bool ended = waited.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The descendant goes either way, so that a failing case does not hang.
    std::ifstream pid_in(pid_file);
    pid_t descendant = 0;
    pid_in >> descendant;
    if (descendant > 0) ::kill(descendant, SIGKILL);
    EXPECT_TRUE(ended);
    auto result = waited.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success());
    EXPECT_EQ(result->out.size(), c.out_size);
    EXPECT_EQ(result->err, c.err);
  }
}

TEST(PosixProcessRunner, DroppedHandleLeavesNoZombie) {
  pid_t pid = 0;
  {
    auto started = support::PosixProcessRunner().spawn(shell("exit 0"));
    ASSERT_TRUE(started);
    pid = started.value()->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Makes this test process the reaper of orphaned descendants while it lives,
// so that a child whose parent died comes back here and its end is seen.
class AdoptOrphans {
 public:
  AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The wait status of `pid` (a descendant that becomes ours once orphaned)
// when it ends within `limit` of real time; otherwise it is killed and the
// answer is none.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return std::nullopt;
}

// The stand-in application, started with `mode` ("" for none): its id and
// the first `count` lines it printed (fewer when it ended early).
struct Application {
  pid_t pid = -1;
  std::vector<std::string> said;
};

Application start_application(const char* mode, std::size_t count) {
  Application app;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return app;
  app.pid = ::fork();
  if (app.pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(PROCESS_PARENT_HELPER, PROCESS_PARENT_HELPER, mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* said = ::fdopen(fds[0], "r");
  char line[32] = {};
  while (app.said.size() < count && std::fgets(line, sizeof line, said) != nullptr) {
    app.said.emplace_back(line);
  }
  std::fclose(said);
  return app;
}

TEST(PosixProcessRunner, ChildEndsWhenTheApplicationIsKilled) {
  // The helper starts its child from a thread that ends at once, then is
  // killed with SIGKILL: the child must neither die with that thread nor
  // outlive the helper.
  AdoptOrphans adopt;
  const Application application = start_application("", 2);
  ASSERT_GT(application.pid, 0);
  ::kill(application.pid, SIGKILL);
  ::waitpid(application.pid, nullptr, 0);
  ASSERT_EQ(application.said.size(), 2u);
  const pid_t child = static_cast<pid_t>(std::stoi(application.said[0]));
  ASSERT_GT(child, 0);
  EXPECT_EQ(application.said[1], "alive\n");  // the forking thread's end did not take it

  const auto status = reap_within(child, std::chrono::seconds(5));
  ASSERT_TRUE(status) << "the child outlived its application";
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(PosixProcessRunner, TheUsersChildOutlivesTheApplication) {
  // The helper starts a child for its own work and one for the user (a
  // panel), then ends as a logout (SIGTERM) or kill -9 ends it: the first
  // ends with it, the panel stays open in a session of its own.
  AdoptOrphans adopt;
  for (const int ending : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(ending));
    const Application application = start_application("panel", 3);
    ASSERT_GT(application.pid, 0);
    ::kill(application.pid, ending);
    ::waitpid(application.pid, nullptr, 0);
    ASSERT_EQ(application.said.size(), 3u);
    const pid_t child = static_cast<pid_t>(std::stoi(application.said[0]));
    const pid_t panel = static_cast<pid_t>(std::stoi(application.said[1]));
    ASSERT_GT(child, 0);
    ASSERT_GT(panel, 0);
    EXPECT_EQ(::getsid(panel), panel);

    const auto status = reap_within(child, std::chrono::seconds(5));
    ASSERT_TRUE(status) << "the application's child outlived it";
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    // Both children got the end at once if both were tied to it.
    EXPECT_FALSE(reap_within(panel, std::chrono::milliseconds(500)))
        << "the panel ended with the application";
    ::waitpid(panel, nullptr, 0);
  }
}

TEST(PosixProcessRunner, DetachedChildIsReapedAndReported) {
  struct Case {
    const char* name;
    std::string script;
    support::ProcessStatus status;
  };
  const Case cases[] = {
      {"exit status", "exit 3", support::ProcessStatus::exit_code(3)},
      {"killed by a signal", "kill -TERM $$", support::ProcessStatus::signal(SIGTERM)},
  };
  support::PosixProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = shell(c.script);
    spec.stdout_mode = StreamMode::Null;
    spec.stderr_mode = StreamMode::Null;
    // Shared: the reaper may still be inside set_value when the test goes on.
    auto ended = std::make_shared<std::promise<support::ProcessStatus>>();
    auto status = ended->get_future();
    auto pid = runner.start_detached(
        spec, [ended](const support::ProcessStatus& s) { ended->set_value(s); });
    ASSERT_TRUE(pid);
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto got = status.get();
    EXPECT_EQ(got.exited, c.status.exited);
    EXPECT_EQ(got.code, c.status.code);
    // Reported only once reaped: no zombie is left.
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  struct Failure {
    const char* name;
    ProcessSpec spec;
    support::ProcessError error;
  };
  std::vector<Failure> failures;
  {
    ProcessSpec missing;
    missing.program = "/nonexistent/program";
    failures.push_back({"missing program", std::move(missing),
                        support::ProcessError{support::ProcessError::Kind::Start, ENOENT}});
  }
  failures.push_back({"captured output", shell("exit 0"),
                      support::ProcessError{support::ProcessError::Kind::Setup, EINVAL}});
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    bool called = false;
    auto pid =
        runner.start_detached(f.spec, [&called](const support::ProcessStatus&) { called = true; });
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().kind, f.error.kind);
    EXPECT_EQ(pid.error().error_number, f.error.error_number);
    EXPECT_FALSE(called);
  }
}

TEST(PosixProcessRunner, RunWithALimit) {
  AdoptOrphans adopt;
  struct Case {
    const char* name;
    std::string script;  // may leave a background process, its id in $1
    bool own_group;
    std::chrono::milliseconds limit;
    bool timed_out;
  };
  const Case cases[] = {
      {"ends in time", "exit 3", false, std::chrono::seconds(10), false},
      {"a hanging child", "exec sleep 30", false, std::chrono::milliseconds(200), true},
      {"a hanging launcher and what it started", "sleep 30 & echo $! > \"$1\"; wait", true,
       std::chrono::milliseconds(200), true},
  };
  support::PosixProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_doubles::TempFolder dir;
    const fs::path pid_file = dir / "descendant";
    ProcessSpec spec = shell(c.script);
    spec.args.push_back("sh");
    spec.args.push_back(pid_file.string());
    spec.own_process_group = c.own_group;
    const auto start = std::chrono::steady_clock::now();
    auto result = runner.run(spec, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.timed_out) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, support::ProcessError::Kind::TimedOut);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status.code, 3);
    }
    std::ifstream pid_in(pid_file);
    pid_t descendant = 0;
    pid_in >> descendant;
    if (descendant > 0) {
      const auto status = reap_within(descendant, std::chrono::seconds(5));
      ASSERT_TRUE(status) << "the launcher's child outlived the limit";
      EXPECT_TRUE(WIFSIGNALED(*status));
    }
  }
}

TEST(RecordingProcessRunner, RecordsSpecsAndAnswersTheScript) {
  test_doubles::RecordingProcessRunner runner;
  runner.script_output({support::ProcessStatus::exit_code(2), "o", "e"});
  runner.script_start_failure(ENOENT);

  ProcessSpec spec = shell("anything");
  spec.set_variable("CORVANE_CLIENT_TOKEN", support::SecretText("t"));
  auto first = runner.run(spec);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status.code, 2);
  EXPECT_EQ(first->err, "e");
  auto second = runner.run(spec);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().error_number, ENOENT);
  auto third = runner.run(spec);  // unscripted: success
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->status.success());

  const auto specs = runner.specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].args[1], "anything");
  EXPECT_EQ(specs[0].set_env[0].value.view(), "t");
}

}  // namespace
