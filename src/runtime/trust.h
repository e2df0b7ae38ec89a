// What the installer trusts and where it downloads from: one value, built at
// the application's composition root from build constants (`built_in_trust`).
// Tests build their own with a test key and a local origin. Nothing reads a
// key, an origin or a certificate authority from the environment, a file or a
// command-line flag.
#pragma once

#include <string>
#include <vector>

namespace runtime {

struct TrustedKey {
  std::string key_id;
  std::string public_key_base64;  // standard Base64 of a 32-byte Ed25519 key
};

struct TrustConfig {
  // Searched in order; the first entry whose id matches is used.
  std::vector<TrustedKey> keys;
  // 32 ASCII bytes placed, with one zero byte, before the canonical envelope.
  std::string signing_prefix;
  // The feed's platform entry this build installs ("linux-x86_64" on x86-64).
  std::string platform_key;
  // Origin of the feed and the archives, without a trailing "/".
  std::string download_origin;
  // Extra certificate authority (PEM) for callers that build their own HTTP
  // client for the downloads. Empty in the shipped build.
  std::string extra_ca_pem;
};

// The shipped configuration: the built-in release key, signing prefix,
// platform key and console origin. Built once; never fails.
const TrustConfig& built_in_trust();

}  // namespace runtime
