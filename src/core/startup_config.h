// Reading and validating the two service origins at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_failure.h"
#include "core/failures.h"
#include "core/runtime_config.h"
#include "support/result.h"

namespace core {

// Looks up an environment variable: nullopt when unset or not valid UTF-8.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, through getenv.
std::optional<std::string> process_environment(std::string_view name);

// "CORVANE_API_ORIGIN" then "CORVANE_CONSOLE_ORIGIN", defaults from the build
// constants, validated in that order (https, a host, no query, no fragment),
// trailing "/" removed. The first invalid one fails with "configuration_invalid".
support::Result<RuntimeConfig, CommandFailure> load_runtime_config(const EnvironmentLookup& env);

// Whether `text` is an acceptable origin (before trailing slashes are cut).
bool valid_origin(std::string_view text);

}  // namespace core
