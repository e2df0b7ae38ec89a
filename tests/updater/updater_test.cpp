/*
 * Tests updater::Updater against a DevService double that serves an update feed and a release
 * archive. The fixture installs a 0.7.1 bundle in a temporary folder and builds a Config that
 * points at the service and trusts a fresh SigningKey. The flow under test is check, which reads
 * the feed and returns a record with a handle id (rid), then download and install or
 * download_and_install for that rid, and finally release of the handle. Commands are also driven
 * through updater::handle_command, with channel messages and one reply gathered by invoke.
 */
#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "doubles/dev_service.h"
#include "updater/commands.h"
#include "updater/fixtures.h"

namespace updater_test {
namespace {

using nlohmann::json;

const std::string kFeedPath = "/downloads/desktop/stable/latest.json";
const std::string kReleasePath = "/releases/orlend-0.7.2.tar.gz";
// Feed platform keys: the plain key names the system and the build architecture, and the bundle
// key adds the archive kind; feed() files its entry under the bundle key unless given another
// name.
const std::string kPlainKey = "linux-" + std::string(updater::build_arch());
const std::string kBundleKey = kPlainKey + "-targz";

// The private download folders below the scratch folder.
std::vector<fs::path> download_folders(const fs::path& scratch) {
  // Only direct children whose name starts with the prefix count, which lets the tests assert that
  // a download's private folder is gone afterwards.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (entry.path().filename().string().starts_with("corvane-update-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root exists before bundle() is used here, and every
  // test starts with an installed 0.7.1 bundle.
  UpdaterTest() : service(test_doubles::DevServiceOptions{"/agent-api", "", {"echo"}}) {
    make_bundle(bundle(), "0.7.1");
  }

  fs::path bundle() const { return root / "apps" / "Orlend"; }

  updater::Config config(std::vector<std::string> endpoints = {}) {
    updater::Config c;
    // An empty list means a single endpoint serving the feed path; the scratch folder is the
    // temporary root, which is where download_folders looks.
    c.settings.endpoints =
        endpoints.empty() ? std::vector<std::string>{service.console_url(kFeedPath)} : endpoints;
    c.settings.public_key = key.public_base64();
    // Matches the version the fixture's bundle was made with, so feeds at 0.7.2 count as newer.
    c.running_version = "0.7.1";
    c.bundle = bundle();
    c.install.executable_name = kExecutable;
    c.install.scratch_folder = root.path();
    return c;
  }
  updater::Updater make(updater::Config c) {
    return updater::Updater(std::move(c), service.client());
  }
  updater::Updater make() { return make(config()); }

  json feed(const std::string& version, const std::string& signature,
            const std::string& key_name = "") {
    // The version may carry a leading v, and the url always names the release path on the same
    // service.
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-12T10:00:00Z"},
            {"platforms",
             {{key_name.empty() ? kBundleKey : key_name,
               {{"url", service.console_url(kReleasePath)}, {"signature", signature}}}}}};
  }
  void serve_feed(const json& document) {
    service.add_rule({{"method", "GET"}, {"path", kFeedPath}, {"json", document}});
  }
  void serve_release(const std::string& archive, json extra = json::object()) {
    json rule = {{"method", "GET"}, {"path", kReleasePath}, {"body_base64", base64(archive)}};
    // update() merges extra over the base rule, so a case can add keys such as a status or a delay
    // for the same path.
    rule.update(extra);
    service.add_rule(rule);
  }

  test_doubles::TempFolder root;
  SigningKey key;
  test_doubles::DevService service;
};

TEST_F(UpdaterTest, CheckAnswersTheNewerReleaseWithItsRecord) {
  serve_feed(feed("v0.7.2", "sig"));
  auto updater = make();
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  const auto& record = *found;
  // A fresh Updater hands out 1 as its first handle; version has lost the leading v while rawJson
  // keeps the feed document as served.
  EXPECT_EQ(record.at("rid"), 1);
  EXPECT_EQ(record.at("currentVersion"), "0.7.1");
  EXPECT_EQ(record.at("version"), "0.7.2");
  EXPECT_EQ(record.at("date"), "2026-12-12T10:00:00Z");
  EXPECT_EQ(record.at("body"), "Fixes");
  EXPECT_EQ(record.at("rawJson").at("version"), "v0.7.2");

  auto requests = service.requests(kFeedPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].header("accept"), testing::Pointee(std::string("application/json")));
  EXPECT_THAT(requests[0].header("user-agent"),
              testing::Pointee(testing::HasSubstr("corvane-updater/0.7.1")));
  // A handle is released only once; the second call finds nothing to release.
  EXPECT_TRUE(updater.release(1));
  EXPECT_FALSE(updater.release(1));
}

TEST_F(UpdaterTest, CheckFollowsTheFeedRules) {
  struct Case {
    const char* name;
    json rule;            // the feed answer
    const char* outcome;  // "null", "update" or "error"
  };
  auto doc = [&](const std::string& version) { return feed(version, "sig"); };
  json no_signature = doc("0.7.2");
  no_signature["platforms"][kBundleKey].erase("signature");
  json bad_date = doc("0.7.2");
  bad_date["pub_date"] = "yesterday";
  json top_level = {{"version", "0.7.2"}, {"url", "https://x/a"}, {"signature", "s"}};
  json top_level_no_url = {{"version", "0.7.2"}, {"signature", "s"}};
  // A pre-release of the running version counts as older, so it gives no update; a feed without
  // this platform's entry must be an error even when its version is older.
  const Case cases[] = {
      {"204", {{"status", 204}}, "null"},
      {"equal", {{"json", doc("0.7.1")}}, "null"},
      {"equal with v", {{"json", doc("v0.7.1")}}, "null"},
      {"older", {{"json", doc("0.7.0")}}, "null"},
      {"older with v", {{"json", doc("v0.6.9")}}, "null"},
      {"pre-release of the running version", {{"json", doc("0.7.1-rc.1")}}, "null"},
      {"newer, plain key", {{"json", feed("0.7.2", "s", kPlainKey)}}, "update"},
      {"newer, top-level entry", {{"json", top_level}}, "update"},
      {"only the other platform's key", {{"json", feed("0.7.2", "s", "darwin-x86_64")}}, "error"},
      {"older, only the other platform's key",
       {{"json", feed("0.7.0", "s", "darwin-x86_64")}},
       "error"},
      {"missing signature", {{"json", no_signature}}, "error"},
      {"missing url", {{"json", top_level_no_url}}, "error"},
      {"unparsable date", {{"json", bad_date}}, "error"},
      {"server error", {{"status", 500}, {"json", doc("0.7.2")}}, "error"},
      {"not JSON", {{"body", "<html>"}}, "error"},
      {"connection dropped", {{"close", true}}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier rules so that only this case's answer is served, and each case checks with a
    // new Updater.
    service.reset();
    json rule = c.rule;
    rule["path"] = kFeedPath;
    service.add_rule(rule);
    auto found = make().check();
    if (std::string(c.outcome) == "error") {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found) << found.error();
      // A null record means no update; any other value is the update record.
      EXPECT_EQ(found->is_null(), std::string(c.outcome) == "null") << found->dump();
    }
  }
}

TEST_F(UpdaterTest, CheckTriesTheNextEndpointAndFollowsRedirects) {
  // The first endpoint fails with 503, the second serves an unusable version, and the third
  // redirects to the real feed, so the result proves both fallback and redirect following.
  service.add_rule({{"path", "/first"}, {"status", 503}});
  service.add_rule({{"path", "/second"}, {"json", {{"version", "broken"}}}});
  service.add_rule({{"path", "/third"}, {"status", 302}, {"headers", {{"Location", kFeedPath}}}});
  serve_feed(feed("0.8.0", "sig"));
  auto found = make(config({service.console_url("/first"), service.console_url("/second"),
                            service.console_url("/third")}))
                   .check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->at("version"), "0.8.0");

  service.reset();
  // A 204 from the first endpoint means no update, and the check stops there, so the second
  // endpoint is never asked.
  service.add_rule({{"path", "/first"}, {"status", 204}});
  serve_feed(feed("0.8.0", "sig"));
  found = make(config({service.console_url("/first"), service.console_url(kFeedPath)})).check();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_null()) << "204 ends the check";
  EXPECT_TRUE(service.requests(kFeedPath).empty());
}

// Runs one plug-in command the way the shell does and waits for its reply.
struct Invoked {
  bool ok = false;
  std::string json;
  std::vector<std::pair<std::int64_t, std::string>> channel;
};

Invoked invoke(updater::Updater& updater, const std::string& command, const json& args) {
  auto tasks = support::make_thread_pool();
  std::promise<Invoked> done;
  // The callbacks hold copies of these shared pointers, so the list and its lock live as long as
  // any copy of a callback does.
  auto messages = std::make_shared<std::vector<std::pair<std::int64_t, std::string>>>();
  auto mutex = std::make_shared<std::mutex>();
  bool handled = updater::handle_command(
      updater, *tasks, command, args,
      [messages, mutex](std::int64_t channel, std::string text) {
        std::lock_guard lock(*mutex);
        messages->emplace_back(channel, std::move(text));
      },
      [&done, messages, mutex](bool ok, std::string text) {
        std::lock_guard lock(*mutex);
        // The reply carries a copy of the channel messages received so far, taken under the same
        // lock the channel callback uses.
        done.set_value({ok, std::move(text), *messages});
      });
  // When handle_command returns false, invoke returns at once instead of waiting on a future that
  // nothing would fulfil.
  if (!handled) return {false, "unhandled", {}};
  // Blocks until the reply callback has set the promise.
  return done.get_future().get();
}

TEST_F(UpdaterTest, DownloadAndInstallReportsProgressAndReplacesTheBundle) {
  // Runs once per signature kind; the bundle is rebuilt because the previous pass replaced it with
  // 0.7.2.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    service.reset();
    fs::remove_all(bundle());
    make_bundle(bundle(), "0.7.1");
    const std::string archive = bundle_archive("0.7.2");
    serve_feed(feed("0.7.2", key.sign(archive, legacy)));
    serve_release(archive);
    auto updater = make();

    Invoked checked = invoke(updater, "plugin:updater|check", json::object());
    ASSERT_TRUE(checked.ok) << checked.json;
    const auto rid = json::parse(checked.json).at("rid").get<std::int64_t>();
    Invoked installed =
        invoke(updater, "plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 7}});
    ASSERT_TRUE(installed.ok) << installed.json;
    EXPECT_EQ(installed.json, "null");
    EXPECT_EQ(started_version(bundle()), "0.7.2");

    // Expects at least Started, one Progress and Finished; the Progress chunk lengths must add up
    // to the archive size, for example chunks of 1000, 1000 and 500 for a 2500-byte archive.
    ASSERT_GE(installed.channel.size(), 3u);
    std::size_t received = 0;
    for (std::size_t i = 0; i < installed.channel.size(); ++i) {
      EXPECT_EQ(installed.channel[i].first, 7);
      json message = json::parse(installed.channel[i].second);
      if (i == 0) {
        EXPECT_EQ(message,
                  json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
      } else if (i + 1 == installed.channel.size()) {
        EXPECT_EQ(message, json({{"event", "Finished"}}));
      } else {
        EXPECT_EQ(message.at("event"), "Progress");
        received += message.at("data").at("chunkLength").get<std::size_t>();
      }
    }
    EXPECT_EQ(received, archive.size());
    auto requests = service.requests(kReleasePath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].header("accept"),
                testing::Pointee(std::string("application/octet-stream")));

    // Closing the handle succeeds once; after that, both a second close and an install by the same
    // rid fail.
    EXPECT_TRUE(invoke(updater, "plugin:resources|close", {{"rid", rid}}).ok);
    EXPECT_FALSE(invoke(updater, "plugin:resources|close", {{"rid", rid}}).ok);
    EXPECT_FALSE(
        invoke(updater, "plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", 7}}).ok);
  }
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveTheBundleUntouched) {
  SigningKey other;
  const std::string archive = bundle_archive("0.7.2");
  const std::string good = key.sign(archive);
  // Same line rewrite as edit_line in the minisign tests: lines split at newlines, one changed,
  // all re-ended with a newline and re-encoded.
  auto edit = [](const std::string& signature, std::size_t line_index, auto change) {
    std::string file = unbase64(signature);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < file.size();) {
      std::size_t end = file.find('\n', at);
      lines.push_back(file.substr(at, end - at));
      at = end + 1;
    }
    lines.at(line_index) = change(lines.at(line_index));
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return base64(out);
  };
  struct Case {
    const char* name;
    std::string signature;
    json release_rule;  // added to the release's rule
    // 512 MiB; the cases spell the same value as 512ull << 20.
    std::uint64_t max_download = 512ull * 1024 * 1024;
    const char* error;
  };
  const Case cases[] = {
      {"other key", other.sign(archive), {}, 512ull << 20, "another key id"},
      {"bad global signature",
       edit(good, 2, [](std::string line) { return line + "tampered"; }),
       {},
       512ull << 20,
       "trusted comment"},
      {"truncated signature", good.substr(0, good.size() / 2), {}, 512ull << 20, "signature"},
      {"changed archive", key.sign(archive + "x"), {}, 512ull << 20, "does not match"},
      {"declared too large", good, {}, archive.size() - 1, "larger than allowed"},
      {"chunked too large", good, {{"chunked", true}}, archive.size() - 1, "larger than allowed"},
      {"endless", good, {{"endless_ms", 20000}}, 4u << 20, "larger than allowed"},
      {"not found", good, {{"status", 404}}, 512ull << 20, "status 404"},
      {"cut off", good, {{"cut_after", 100}}, 512ull << 20, "could not be downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    serve_feed(feed("0.7.2", c.signature));
    // An empty brace in the case table is a null json, which update() would reject, so it is
    // turned into an empty object.
    serve_release(archive, c.release_rule.is_null() ? json::object() : c.release_rule);
    auto cfg = config();
    cfg.max_download = c.max_download;
    auto updater = make(std::move(cfg));
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    std::vector<json> events;
    auto done = updater.download_and_install(
        found->at("rid").get<std::int64_t>(),
        [&](const support::OrderedJson& m) { events.push_back(json::parse(m.dump())); });
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(c.error), std::string::npos) << done.error();
    // After each refusal the bundle still starts as 0.7.1 and the first entry of its parent folder
    // is still Orlend.
    EXPECT_EQ(started_version(bundle()), "0.7.1");
    EXPECT_EQ(fs::directory_iterator(bundle().parent_path())->path().filename(), "Orlend");
    EXPECT_TRUE(download_folders(root.path()).empty()) << "a refused download leaves no file";
  }
}

TEST_F(UpdaterTest, AStalledDownloadEndsAtItsTimeLimit) {
  const std::string archive = bundle_archive("0.7.2");
  serve_feed(feed("0.7.2", key.sign(archive)));
  // The body is held back ten times longer than the 500 ms download limit set below, so only the
  // timeout can end the transfer.
  serve_release(archive, {{"body_delay_ms", 5000}});
  auto cfg = config();
  cfg.download_timeout = std::chrono::milliseconds(500);
  auto updater = make(std::move(cfg));
  auto found = updater.check();
  ASSERT_TRUE(found);
  auto done = updater.download_and_install(found->at("rid").get<std::int64_t>(),
                                           [](const support::OrderedJson&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(started_version(bundle()), "0.7.1");
}

TEST_F(UpdaterTest, WithoutAnInstalledBundleNothingIsDownloaded) {
  const std::string archive = bundle_archive("0.7.2");
  service.add_rule({{"path", kFeedPath}, {"json", feed("0.7.2", key.sign(archive), kPlainKey)}});
  serve_release(archive);
  auto cfg = config();
  // With no bundle, only the plain key is a target; the feed is filed under that key so that check
  // succeeds, and the download must then be refused before any request reaches the release path.
  cfg.bundle.reset();
  auto updater = make(std::move(cfg));
  EXPECT_EQ(updater.target_keys(), std::vector<std::string>{kPlainKey});
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  auto done = updater.download_and_install(found->at("rid").get<std::int64_t>(),
                                           [](const support::OrderedJson&) {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(service.requests(kReleasePath).empty());
}

// The downloaded release waits in a private folder, not in memory, and is
// forgotten when its install ends, whether it succeeded or failed, or when
// its handle is released.
TEST_F(UpdaterTest, TheDownloadedReleaseLivesInAPrivateFolderUntilItsInstallEnds) {
  const std::string archive = bundle_archive("0.7.2");
  const std::string signature = key.sign(archive);
  // The feed is served once for all three passes; since running_version stays 0.7.1, it still
  // offers 0.7.2 after the successful pass has replaced the bundle.
  serve_feed(feed("0.7.2", signature));
  serve_release(archive);
  for (const char* ending : {"failed install", "successful install", "released handle"}) {
    SCOPED_TRACE(ending);
    const std::string how(ending);
    auto cfg = config();
    // Without administrator rights, a place the user may not write fails.
    if (how == "failed install") cfg.install.may_write = [](const fs::path&) { return false; };
    auto updater = make(std::move(cfg));
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    const auto rid = found->at("rid").get<std::int64_t>();
    // Downloads without installing, so the folder can be inspected before install or release.
    ASSERT_TRUE(updater.download(rid, [](const support::OrderedJson&) {}));

    auto folders = download_folders(root.path());
    ASSERT_EQ(folders.size(), 1u);
    // owner_all gives read, write and execute to the owner and nothing to anyone else.
    EXPECT_EQ(fs::status(folders[0]).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_text(folders[0] / "release.tar.gz"), archive);
    // The signature is stored decoded, as a .minisig file beside the archive.
    EXPECT_EQ(read_text(folders[0] / "release.tar.gz.minisig"), unbase64(signature));

    if (how == "released handle") {
      EXPECT_TRUE(updater.release(rid));
    } else {
      auto installed = updater.install(rid);
      EXPECT_EQ(static_cast<bool>(installed), how == "successful install");
      // A second attempt must download again: nothing was kept.
      auto again = updater.install(rid);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "the update was not downloaded");
    }
    EXPECT_TRUE(download_folders(root.path()).empty());
  }
  // Only the successful pass installed, so the bundle ends at 0.7.2.
  EXPECT_EQ(started_version(bundle()), "0.7.2");
}

TEST_F(UpdaterTest, CommandsRefuseMissingArguments) {
  auto updater = make();
  // onEvent must be a number, rid must be present and a number, and a command from another plug-in
  // falls through as unhandled.
  EXPECT_FALSE(
      invoke(updater, "plugin:updater|download_and_install", {{"rid", 1}, {"onEvent", "x"}}).ok);
  EXPECT_FALSE(invoke(updater, "plugin:updater|download_and_install", {{"onEvent", 1}}).ok);
  EXPECT_FALSE(invoke(updater, "plugin:updater|install", {{"rid", "1"}}).ok);
  EXPECT_EQ(invoke(updater, "plugin:process|exit", json::object()).json, "unhandled");
}

}  // namespace
}  // namespace updater_test
