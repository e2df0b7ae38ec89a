/*
 * Turns two environment variables into the service origins at start-up. Each falls back to a
 * build-time default, and the API default is the console default with "/agent-api" appended. Both
 * are validated before any trailing slash is trimmed.
 */
#include "core/startup_config.h"

#include <cstdlib>

#include "build_constants.h"
#include "support/url.h"
#include "support/utf8.h"

namespace core {
namespace {

std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Invalid UTF-8 is treated like an unset variable, so the build default is used in its place.
  if (!support::utf8::is_valid(text)) return std::nullopt;
  return text;
}

bool valid_origin(std::string_view text) {
  auto url = support::parse_url(text);
  return url && url->scheme == "https" && !url->host.empty() && !url->query && !url->fragment;
}

support::Result<RuntimeConfig, CommandFailure> load_runtime_config(const EnvironmentLookup& env) {
  const std::string console_default(build_constants::kConsoleOrigin);
  std::string api = env("CORVANE_API_ORIGIN").value_or(console_default + "/agent-api");
  std::string console = env("CORVANE_CONSOLE_ORIGIN").value_or(console_default);
  // The API origin is checked first; the console origin is not looked at
  // when the API origin already fails.
  if (!valid_origin(api)) return support::fail(failures::kConfigurationInvalid);
  if (!valid_origin(console)) return support::fail(failures::kConfigurationInvalid);
  return RuntimeConfig{trim_trailing_slashes(std::move(api)),
                       trim_trailing_slashes(std::move(console))};
}

}  // namespace core
