// A stand-in for the runtime's interpreter: a shell script that takes the
// interpreter's "-E -s SCRIPT ARGS..." and runs SCRIPT with /bin/sh, so the
// tests' client scripts are short shell scripts that need no Python.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sync_test {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the interpreter to `path` (mode 0755) and answers it.
inline std::filesystem::path fake_interpreter(const std::filesystem::path& path) {
  write_file(path,
             "#!/bin/sh\n"
             "[ \"$1\" = -E ] && [ \"$2\" = -s ] || exit 97\n"
             "shift 2\n"
             "script=\"$1\"; shift\n"
             "exec /bin/sh \"$script\" \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A client script whose self-check prints `capabilities` (a JSON text) and
// exits with `status`.
inline std::string self_check_script(const std::string& capabilities, int status = 0) {
  return "if [ \"$1\" = --self-check ]; then echo '{\"capabilities\":" + capabilities +
         "}'; exit " + std::to_string(status) + "; fi\nexit 0\n";
}

}  // namespace sync_test
