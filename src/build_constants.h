// Values fixed when the application is built. Everything that names the
// maker's service, the secret-store service name or the trusted release key
// is here, in one place.
#pragma once

#include <string_view>

namespace build_constants {

// Scripts and test fixtures read these declarations one line each.
// clang-format off

inline constexpr std::string_view kProductName = "Orlend";
// The application's bundle identifier: the secret-store service name, the
// desktop entry's id and the runtime folder's name.
inline constexpr std::string_view kBundleIdentifier = "app.orlend.desktop";
// The service's console; the API default is this followed by "/agent-api".
inline constexpr std::string_view kConsoleOrigin = "https://console.orlend.app";
inline constexpr std::string_view kSupportEmail = "support@orlend.app";
inline constexpr std::string_view kUrlScheme = "corvane";

// The release key that signs the client runtime feed and that the sync
// client's release-trust file pins: one key id and one Ed25519 public key in
// standard Base64. Only the public half ships; the private half never enters
// this repository.
inline constexpr std::string_view kReleaseKeyId = "corvane-rel-2026-12";
inline constexpr std::string_view kReleasePublicKey = "9LSYb1MGQ/1Mq6LjQtZwcjdEocPnmUYDvc9DLRQGyj8=";
// Prefixed (with one zero byte) to the canonical envelope before signing, so
// a signature over these bytes can never pass for a signature of anything
// else the same key signs. Must equal the service signer's value.
inline constexpr std::string_view kRuntimeSigningPrefix = "corvane-runtime-manifest-sign-v1";
// The platform whose runtime this build installs from the feed: "linux-"
// followed by the architecture the build targets. Scripts read the text
// between the quotes and append the machine's architecture (`uname -m`).
#if defined(__x86_64__)
#define CORVANE_TARGET_ARCHITECTURE "x86_64"
#elif defined(__aarch64__)
#define CORVANE_TARGET_ARCHITECTURE "aarch64"
#else
#error "no runtime platform key for this architecture"
#endif
inline constexpr std::string_view kRuntimePlatform = "linux-" CORVANE_TARGET_ARCHITECTURE;
// The operating system this computer reports to the service: the "platform"
// of an enrolment's create call and of a takeover's "desired" call.
inline constexpr std::string_view kServicePlatform = "linux";

// The key that signs the application's own releases for the self-updater:
// the standard Base64 of a minisign public-key file (a comment line naming
// the key id, then the key line). Only the public half ships.
inline constexpr std::string_view kUpdaterPublicKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzQxMDMwQ0M5NzI5OENGMQpSV1R4akNtWHpEQVFOT01CT1IyMVBxU3Q2RW9EQWxBclcwdHZwQ0YxTDJPWUJPRjFySTBrWTRudgo=";
// The self-updater's feed, below the console origin.
inline constexpr std::string_view kUpdaterFeedPath = "/downloads/desktop/stable/latest.json";

// clang-format on

}  // namespace build_constants
