/*
 * Drives an update from check to install. `check` asks each endpoint in turn for a feed, picks
 * this platform's entry and, when the release is newer, stores feed and entry as a Pending under a
 * new rid in `pending_`, guarded by `mutex_`. `download` streams that entry's archive into a
 * ReleaseFile, verifies its signature and keeps it in the Pending; `install` takes it out and
 * passes it to install_bundle. Both take `busy_` with try_lock, so a second download or install
 * fails at once instead of waiting.
 */
#include "updater/updater.h"

#include "updater/minisign.h"
#include "updater/release_file.h"

namespace updater {
namespace {

constexpr std::size_t kMaxFeed = 1024 * 1024;

}  // namespace

// Shared ownership lets a running download or install keep a Pending that `release` has already
// erased from the map.
struct Updater::Pending {
  Feed feed;
  FeedEntry entry;
  // The verified release, once downloaded; guarded by the updater's `busy_`.
  std::unique_ptr<ReleaseFile> release;
};

support::Result<Settings, std::string> settings_from(const support::Json& plugin_settings) {
  Settings settings;
  // One non-string endpoint rejects the whole settings; an empty array passes, and then every
  // check fails.
  const support::Json* endpoints = support::get_array(plugin_settings, "endpoints");
  const std::string* key = support::get_string(plugin_settings, "pubkey");
  if (!endpoints || !key) return support::fail(std::string("updater settings are incomplete"));
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return support::fail(std::string("updater endpoint is not text"));
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  settings.public_key = *key;
  return settings;
}

std::string_view build_os() { return "linux"; }

// Any other target stops at the #error, so each build has a known architecture string.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown target architecture"
#endif
}

Updater::Updater(Config config, support::HttpClient client)
    : config_(std::move(config)), client_(std::move(client)) {
  auto running = support::parse_semantic_version(config_.running_version);
  // An unparsable running version leaves `running_` default-constructed, and the feed's version is
  // compared against that.
  if (running) running_ = std::move(*running);
  std::optional<std::string_view> bundle_type;
  if (config_.bundle) bundle_type = kBundleType;
  keys_ = updater::target_keys(build_os(), build_arch(), bundle_type);
  user_agent_ = "corvane-updater/" + config_.running_version + " (" + std::string(build_os()) +
                " " + std::string(build_arch()) + ")";
}

support::Result<support::OrderedJson, std::string> Updater::check() {
  std::optional<Feed> feed;
  // A transport failure, a non-success status or an unparsable feed moves on to the next endpoint;
  // a 204 ends the check at once with no update, leaving the remaining endpoints unasked.
  for (const auto& endpoint : config_.settings.endpoints) {
    support::HttpRequest request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent_}};
    request.max_body = kMaxFeed;
    request.redirects = support::Redirects::any_https;  // no credential rides on it
    auto answer = client_.send(request);
    if (!answer) continue;
    if (answer->status == 204) return support::OrderedJson(nullptr);
    if (!support::is_success(answer->status)) continue;
    auto parsed = parse_feed(std::string_view(answer->body.data(), answer->body.size()));
    if (!parsed) continue;
    feed = std::move(*parsed);
    break;
  }
  if (!feed)
    return support::fail(std::string("Could not fetch a valid release JSON from the remote"));
  auto entry = select_entry(*feed, keys_);
  if (!entry) {
    std::string keys;
    for (const auto& key : keys_) keys += (keys.empty() ? "" : ", ") + key;
    return support::fail("the release has no entry for this platform (" + keys + ")");
  }
  // An equal or older feed version gives null, the same answer as a 204.
  if (support::precedence(feed->version, running_) != std::strong_ordering::greater) {
    return support::OrderedJson(nullptr);
  }
  support::OrderedJson record;
  auto pending = std::make_shared<Pending>(Pending{std::move(*feed), std::move(*entry), {}});
  {
    std::lock_guard lock(mutex_);
    // Rids start at 1 and only grow, so a released rid is never handed out again.
    std::int64_t rid = next_rid_++;
    pending_[rid] = pending;
    record["rid"] = rid;
  }
  const Feed& f = pending->feed;
  record["currentVersion"] = config_.running_version;
  record["version"] = f.version_text;
  record["date"] = support::or_null(f.pub_date);
  record["body"] = support::or_null(f.notes);
  // Dumping and re-parsing turns the feed's Json into the OrderedJson the record holds.
  record["rawJson"] = support::OrderedJson::parse(f.raw.dump());
  return record;
}

std::shared_ptr<Updater::Pending> Updater::find(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(rid);
  // Returns a copy of the shared pointer, so the caller keeps the Pending after the lock drops.
  return found == pending_.end() ? nullptr : found->second;
}

bool Updater::release(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  return pending_.erase(rid) > 0;
}

support::Result<void, std::string> Updater::download(std::int64_t rid, const EventSink& events) {
  auto pending = find(rid);
  if (!pending) return support::fail(std::string("unknown update handle"));
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy)
    return support::fail(std::string("an update is already being downloaded or installed"));

  // A new download replaces whatever an earlier one left.
  pending->release.reset();
  auto created = ReleaseFile::create(config_.install.scratch_folder);
  if (!created) return support::fail(created.error());
  // Each failure return below destroys this local release and its folder, so only a verified,
  // fully written release reaches the handle.
  std::unique_ptr<ReleaseFile> release = std::move(*created);
  // Set when the disk refused a piece, which aborts the transfer from on_piece; checked before the
  // HTTP result so this cause wins over the transfer error it provokes.
  bool unsaved = false;

  support::HttpRequest request;
  request.url = pending->entry.url;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent_}};
  request.max_body = static_cast<std::size_t>(config_.max_download);
  request.total_timeout = config_.download_timeout;
  request.redirects = support::Redirects::any_https;  // no credential rides on it
  request.on_head = [&](long status, std::optional<std::uint64_t> length) {
    // False stops the transfer before any event is sent.
    if (!support::is_success(status)) return false;
    support::OrderedJson data;
    data["contentLength"] = support::or_null(length);
    events({{"event", "Started"}, {"data", std::move(data)}});
    return true;
  };
  // Each piece goes straight to the file: memory holds one piece, whatever
  // the release's size.
  request.on_piece = [&](std::string_view piece) {
    if (!release->append(piece)) {
      unsaved = true;
      return false;
    }
    events({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    return true;
  };
  auto answer = client_.send(request);
  if (unsaved) return support::fail(std::string("the release could not be saved"));
  if (!answer) {
    if (answer.error().kind == support::HttpErrorKind::TooLarge) {
      return support::fail(std::string("the release is larger than allowed"));
    }
    if (answer.error().status != 0 && !support::is_success(answer.error().status)) {
      return support::fail("the release download answered status " +
                           std::to_string(answer.error().status));
    }
    return support::fail(std::string("the release could not be downloaded"));
  }
  if (!support::is_success(answer->status)) {
    return support::fail("the release download answered status " + std::to_string(answer->status));
  }
  events({{"event", "Finished"}});
  // The decoded text is what write_signature puts beside the archive; decoding first also fails
  // early on bad Base64.
  auto signature = decode_signature_file(pending->entry.signature);
  if (!signature) return support::fail("signature verification failed: " + signature.error());
  auto verified = release->verify(config_.settings.public_key, pending->entry.signature);
  if (!verified) return support::fail("signature verification failed: " + verified.error());
  // The install program checks the release again from its own copy of both.
  if (auto written = release->write_signature(*signature); !written) {
    return support::fail(written.error());
  }
  pending->release = std::move(release);
  return {};
}

support::Result<void, std::string> Updater::install(std::int64_t rid) {
  auto pending = find(rid);
  if (!pending) return support::fail(std::string("unknown update handle"));
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy)
    return support::fail(std::string("an update is already being downloaded or installed"));
  // Taken out of the handle: the file, its folder and its mapping go when
  // this install ends, whatever its outcome.
  std::unique_ptr<ReleaseFile> release = std::move(pending->release);
  if (!release) return support::fail(std::string("the update was not downloaded"));
  if (!config_.bundle) {
    return support::fail(std::string("the application does not run from an installed bundle"));
  }
  // Only the release offered, newer than this one and for this computer.
  ReleaseRules rules = rules_for(running_);
  rules.offered = pending->feed.version;
  return install_bundle(*release, *config_.bundle, rules, config_.install);
}

support::Result<void, std::string> Updater::download_and_install(std::int64_t rid,
                                                                 const EventSink& events) {
  // Checked first so nothing is downloaded that could not be installed.
  if (!config_.bundle) {
    return support::fail(std::string("the application does not run from an installed bundle"));
  }
  if (auto downloaded = download(rid, events); !downloaded) return downloaded;
  return install(rid);
}

}  // namespace updater
