#include "platform/linux/pkexec_runner.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/process.h"

namespace platform {
namespace {

std::filesystem::path find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;  // never the working folder
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

support::Result<void, AdminFailure> PkexecRunner::run(const std::vector<std::string>& argv) {
  std::filesystem::path pkexec = find_on_path("pkexec");
  if (pkexec.empty() || argv.empty()) return support::fail(AdminFailure::unavailable);
  support::ProcessSpec spec;
  spec.program = pkexec;
  spec.args = argv;
  spec.stderr_mode = support::StreamMode::Inherit;
  auto ran = processes_.run(spec);
  if (!ran) return support::fail(AdminFailure::unavailable);
  if (ran->status.success()) return {};
  if (ran->status.exited && (ran->status.code == 126 || ran->status.code == 127)) {
    return support::fail(AdminFailure::refused);
  }
  return support::fail(AdminFailure::failed);
}

}  // namespace platform
