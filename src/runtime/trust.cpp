/*
 * Builds the shipped TrustConfig once: one trusted release key, the signing prefix, the platform
 * key, the console origin as download origin, and no extra certificate authority.
 */
#include "runtime/trust.h"

#include "build_constants.h"

namespace runtime {

const TrustConfig& built_in_trust() {
  static const TrustConfig config{
      {TrustedKey{std::string(build_constants::kReleaseKeyId),
                  std::string(build_constants::kReleasePublicKey)}},
      std::string(build_constants::kRuntimeSigningPrefix),
      std::string(build_constants::kRuntimePlatform),
      std::string(build_constants::kConsoleOrigin),
      std::string(),
  };
  return config;
}

}  // namespace runtime
