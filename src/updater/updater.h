// The self-updater: checks the update feed, keeps what it found under a
// handle ("rid") until the page releases it, downloads and verifies the
// release and installs it over the running bundle. Every member is safe from
// any thread; the blocking ones (network, disk, the administrator prompt)
// belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http.h"
#include "support/json.h"
#include "support/result.h"
#include "updater/feed.h"
#include "updater/install.h"

namespace updater {

// The bundle type of the release archive that `make package` builds: a
// gzip-compressed tar holding the application's folder.
inline constexpr std::string_view kBundleType = "targz";

struct Settings {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // Base64 of a minisign public-key file
};

// Reads the "updater" plug-in settings of the application context
// ({"endpoints": [...], "pubkey": "..."}).
support::Result<Settings, std::string> settings_from(const support::Json& plugin_settings);

// "<os>-<arch>" of this build: "linux" and the architecture the compiler
// targeted ("x86_64", "aarch64", ...).
std::string_view build_os();
std::string_view build_arch();

struct Config {
  Settings settings;
  std::string running_version;  // the package version, from the VERSION file
  // The installed bundle: the folder that holds the running executable,
  // none when the application does not run from an installed bundle. Its
  // bundle type decides the first target key.
  std::optional<std::filesystem::path> bundle;
  InstallOptions install;
  // A release larger than this is refused while it downloads.
  std::uint64_t max_download = 512ull * 1024 * 1024;
  std::chrono::milliseconds download_timeout{std::chrono::minutes(15)};
};

// One download event for the page's channel: {"event":"Started","data":
// {"contentLength":n|null}}, {"event":"Progress","data":{"chunkLength":n}},
// {"event":"Finished"}.
using EventSink = std::function<void(const support::OrderedJson& message)>;

class Updater {
 public:
  Updater(Config config, support::HttpClient client);

  // The check. Null when there is no newer release; otherwise the update's
  // record for the page ({"rid", "currentVersion", "version", "date", "body",
  // "rawJson"}), kept under its rid. Fails when every endpoint failed or the
  // feed has no entry for this platform.
  support::Result<support::OrderedJson, std::string> check();

  // Downloads the release of `rid` with the events into a private folder
  // (see ReleaseFile), then verifies it; the verified release stays with the
  // handle for `install`. A failed download leaves nothing behind.
  support::Result<void, std::string> download(std::int64_t rid, const EventSink& events);
  // Installs the downloaded release of `rid` over the bundle. The release is
  // forgotten when the install ends, whatever its outcome: another attempt
  // downloads it again.
  support::Result<void, std::string> install(std::int64_t rid);
  support::Result<void, std::string> download_and_install(std::int64_t rid,
                                                          const EventSink& events);

  // Forgets the handle (and its downloaded release). False for an unknown one.
  bool release(std::int64_t rid);

  const std::vector<std::string>& target_keys() const { return keys_; }

 private:
  struct Pending;
  std::shared_ptr<Pending> find(std::int64_t rid);

  Config config_;
  support::HttpClient client_;
  support::SemanticVersion running_;
  std::vector<std::string> keys_;
  std::string user_agent_;
  std::mutex mutex_;
  std::int64_t next_rid_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // Held by the one download or install that runs.
  std::mutex busy_;
};

}  // namespace updater
