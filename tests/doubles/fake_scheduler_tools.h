// Recording stand-ins for the scheduler tools the migration runs by name
// ("launchctl", "schtasks.exe", "powershell.exe"): shell scripts in a
// temporary folder put first on PATH for the object's life. Each call is
// noted (tool name and arguments); each tool exits with a chosen status or
// kills itself with a chosen signal, and prints a chosen text.
//
//   FakeSchedulerTools tools;
//   tools.set_status("launchctl", 5);
//   tools.set_output("powershell.exe", "token\r\n");
//   ... code under test ...
//   EXPECT_EQ(tools.calls()[0], (Call{"launchctl", "bootout", "gui/0/..."}));
//
// PATH is process-wide: use it in tests that run one at a time per process
// (ctest runs each test in its own process).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "doubles/temp_folder.h"

namespace test_doubles {

class FakeSchedulerTools {
 public:
  using Call = std::vector<std::string>;  // the tool's name, then its arguments

  static constexpr const char* kNames[] = {"launchctl", "schtasks.exe", "powershell.exe"};

  FakeSchedulerTools() {
    for (const char* name : kNames) install(name);
    const char* path = std::getenv("PATH");
    if (path != nullptr) old_path_ = path;
    const std::string now = bin().string() + (old_path_ ? ":" + *old_path_ : std::string());
    ::setenv("PATH", now.c_str(), 1);
  }
  ~FakeSchedulerTools() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeSchedulerTools(const FakeSchedulerTools&) = delete;
  FakeSchedulerTools& operator=(const FakeSchedulerTools&) = delete;

  std::filesystem::path bin() const { return folder_.path(); }

  void set_status(const std::string& name, int status) {
    write(name + ".status", std::to_string(status));
  }
  void set_signal(const std::string& name, int signal_number) {
    write(name + ".signal", std::to_string(signal_number));
  }
  void set_output(const std::string& name, const std::string& text) { write(name + ".out", text); }
  // The tool hangs: it sleeps this many seconds (in a child of its own, as a
  // wrapper script would) before it goes on.
  void set_sleep(const std::string& name, int seconds) {
    write(name + ".sleep", std::to_string(seconds));
  }
  // Takes the tool away, so that starting it fails as on a computer without it.
  void remove(const std::string& name) { std::filesystem::remove(bin() / name); }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(bin() / "calls.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      Call call;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = line.find('\x1f', start);
        call.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  void write(const std::string& file, const std::string& text) const {
    std::ofstream(bin() / file, std::ios::binary | std::ios::trunc) << text;
  }
  void install(const std::string& name) const {
    write(name,
          "#!/bin/sh\n"
          "dir=$(dirname \"$0\"); name=$(basename \"$0\")\n"
          "{ printf '%s' \"$name\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
          "printf '\\n'; } >> \"$dir/calls.log\"\n"
          "[ -f \"$dir/$name.sleep\" ] && sleep \"$(cat \"$dir/$name.sleep\")\"\n"
          "[ -f \"$dir/$name.out\" ] && cat \"$dir/$name.out\"\n"
          "[ -f \"$dir/$name.signal\" ] && kill -s \"$(cat \"$dir/$name.signal\")\" $$\n"
          "exit \"$(cat \"$dir/$name.status\" 2>/dev/null || echo 0)\"\n");
    ::chmod((bin() / name).c_str(), 0755);
  }

  TempFolder folder_;
  std::optional<std::string> old_path_;
};

}  // namespace test_doubles
