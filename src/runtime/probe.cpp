/*
 * Runs the runtime self-test: both entry points must be regular files, then the interpreter runs
 * kProbeScript with output discarded and standard error captured, and any failure becomes a Probe
 * error whose text comes from the last line of that stream.
 */
#include "runtime/probe.h"

#include <sys/stat.h>

#include "runtime/envelope.h"
#include "support/process.h"
#include "support/utf8.h"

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
  // A carriage return is dropped only where a line feed follows it.
  std::string_view text = stderr_bytes;
  // For "a\nb\r\n", the final line feed is dropped and "b\r" is taken, then its carriage return is
  // dropped to give "b"; without a final line feed, "b\r" keeps its "\r".
  const bool ended = text.back() == '\n';
  if (ended) text.remove_suffix(1);
  std::size_t start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Invalid bytes are replaced before the cut, so first_scalars counts whole characters.
  const std::string chars = support::utf8::replace_each_invalid_byte(line);
  return std::string(support::utf8::first_scalars(chars, 300));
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
  // Together with -E and -s, this keeps the user's PYTHON* settings and site folder out of the
  // test.
  spec.drop_env_prefixes = {"PYTHON"};
  spec.stdin_mode = support::StreamMode::Null;
  // Standard output is never looked at.
  spec.stdout_mode = support::StreamMode::Null;
  spec.stderr_mode = support::StreamMode::Capture;
  auto ran = processes.run(spec);
  if (!ran) {
    // A start failure carries an errno, which is reported as its kind of I/O error.
    return support::fail(RuntimeError::probe(RuntimeError::io_kind_text(
        std::error_code(ran.error().error_number, std::generic_category()))));
  }
  if (ran->status.success()) return {};
  return support::fail(RuntimeError::probe(probe_failure_text(ran->err)));
}

}  // namespace runtime
