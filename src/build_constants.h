// Values fixed when the application is built. Everything that names the
// maker's service, the secret-store service name or the trusted release key
// is here, in one place.
#pragma once

#include <string_view>

namespace build_constants {

inline constexpr std::string_view kProductName = "Orlend";
// The application's bundle identifier: the secret-store service name, the
// desktop entry's id and the runtime folder's name.
inline constexpr std::string_view kBundleIdentifier = "app.orlend.desktop";
// The service's console; the API default is this followed by "/agent-api".
inline constexpr std::string_view kConsoleOrigin = "https://console.orlend.app";
inline constexpr std::string_view kSupportEmail = "support@orlend.app";
inline constexpr std::string_view kUrlScheme = "corvane";

}  // namespace build_constants
