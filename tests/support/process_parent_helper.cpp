// A stand-in application for the process tests. It starts "sleep" through
// the POSIX runner from a thread that ends right away (as a retiring pool
// thread would), prints the child's id, then "alive" or "gone" once that
// thread is over, and waits until it is killed. With the argument "panel" it
// also starts a second "sleep" detached, as a settings panel opened for the
// user is, and prints that one's id before the state line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "support/process.h"

int main(int argc, char** argv) {
  const bool panel = argc > 1 && std::strcmp(argv[1], "panel") == 0;
  support::PosixProcessRunner runner;
  std::unique_ptr<support::ProcessHandle> handle;
  pid_t panel_pid = -1;
  std::thread([&] {
    support::ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"120"};
    auto started = runner.spawn(spec);
    if (started) handle = std::move(started.value());
    if (panel) {
      auto detached = runner.start_detached(spec, nullptr);
      if (detached) panel_pid = *detached;
    }
  }).join();
  if (!handle || (panel && panel_pid < 0)) return 2;
  std::printf("%d\n", static_cast<int>(handle->pid()));
  if (panel) std::printf("%d\n", static_cast<int>(panel_pid));
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  siginfo_t info{};
  const bool ended =
      ::waitid(P_PID, static_cast<id_t>(handle->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == handle->pid();
  std::printf(ended ? "gone\n" : "alive\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
