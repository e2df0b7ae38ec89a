#include "runtime/probe.h"

#include <sys/stat.h>

#include <vector>

#include "runtime/envelope.h"
#include "runtime/utf8.h"
#include "support/process.h"

namespace runtime {
namespace {

bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string probe_failure_text(std::string_view stderr_bytes) {
  if (stderr_bytes.empty()) return "exit status";
  // A final line feed ends the last line rather than starting an empty one.
  std::string_view text = stderr_bytes;
  if (text.back() == '\n') text.remove_suffix(1);
  std::size_t start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<char32_t> chars = utf8::decode_lossy(line);
  if (chars.size() > 300) chars.resize(300);
  std::string out;
  for (char32_t cp : chars) utf8::append(out, cp);
  return out;
}

support::Result<void, RuntimeError> probe(const std::filesystem::path& folder,
                                          const RuntimeManifest& manifest,
                                          support::ProcessRunner& processes) {
  if (!is_file(folder / manifest.executable) || !is_file(folder / manifest.installer)) {
    return support::fail(RuntimeError::probe("entry point missing"));
  }
  support::ProcessSpec spec;
  spec.program = folder / manifest.executable;
  spec.args = {"-E", "-s", "-c", std::string(kProbeScript)};
  spec.drop_env_prefixes = {"PYTHON"};
  spec.stdin_mode = support::StreamMode::Null;
  // Standard output is never looked at.
  spec.stdout_mode = support::StreamMode::Null;
  spec.stderr_mode = support::StreamMode::Capture;
  auto ran = processes.run(spec);
  if (!ran) {
    return support::fail(RuntimeError::probe(RuntimeError::io_kind_text(
        std::error_code(ran.error().error_number, std::generic_category()))));
  }
  if (ran->status.success()) return {};
  return support::fail(RuntimeError::probe(probe_failure_text(ran->err)));
}

}  // namespace runtime
