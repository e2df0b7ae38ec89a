/*
 * Builds each application folder by appending one name to "<home>/.corvane", so changing
 * state_root moves every folder together; home is not checked for being absolute or existing.
 */
#include "core/paths.h"

namespace core {

std::filesystem::path state_root(const std::filesystem::path& home) { return home / ".corvane"; }

std::filesystem::path runtime_folder(const std::filesystem::path& home) {
  return state_root(home) / "runtime";
}

std::filesystem::path client_folder(const std::filesystem::path& home) {
  return state_root(home) / "client";
}

std::filesystem::path companion_folder(const std::filesystem::path& home) {
  return state_root(home) / "companion";
}

std::filesystem::path onboarding_folder(const std::filesystem::path& home) {
  return state_root(home) / "onboarding";
}

}  // namespace core
