// ensure_runtime against the local service: the transport attacks (one row
// each, with its exact result), the keep-or-install decisions, and
// overlapping calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/app.h"
#include "doubles/dev_service.h"
#include "doubles/manual_clock.h"
#include "doubles/temp_folder.h"
#include "doubles/test_app.h"
#include "fixtures.h"
#include "runtime/provision.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using runtime::RuntimeError;
using runtime_test::GeneratedRuntime;
using runtime_test::json;

// One service is created for the whole suite and deleted in TearDownTestSuite. SetUp resets it
// before every test and points its downloads module at that test's own files folder.
class ProvisionTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    test_doubles::DevServiceOptions options;
    options.routes = {"downloads"};
    service_ = new test_doubles::DevService(options);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // The reset comes first so that plans and recorded requests from an earlier test cannot leak in.
  // home_root is canonicalised because tests compare it with the root that ensure returns.
  void SetUp() override {
    service_->reset();
    service_->merge_module_state("downloads", {{"folder", files.path().string()}});
    home_root = fs::canonical(home.path());
    trust = runtime_test::test_trust(service_->console_origin());
    // The options keep a pointer to the fixture's runner, which lives as long as the fixture.
    options.processes = &processes;
  }

  // Builds runtime `id` into the download folder, lets `tweak` change the
  // manifest before signing, and publishes the signed feed.
  GeneratedRuntime publish(const std::string& id, std::vector<std::string> extra = {},
                           const std::function<void(json&)>& tweak = {}) {
    // --created-at is built from the id's first eight characters: "20260301-new" becomes
    // "2026-03-01T00:00:00Z". Ids passed here must therefore start with eight digits.
    extra.insert(extra.end(),
                 {"--id", id, "--created-at",
                  id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + "T00:00:00Z"});
    GeneratedRuntime r = runtime_test::generate_runtime(files.path(), extra);
    json manifest = r.manifest;
    // tweak edits a copy of the manifest before signing, so a changed archiveSize or digest still
    // carries a valid signature. feed keeps the signed result for rows that alter it afterwards.
    if (tweak) tweak(manifest);
    feed = runtime_test::sign_feeds(json::array({{{"manifest", manifest}}}))[0];
    write_feed(feed.dump());
    return r;
  }
  void write_feed(const std::string& text) {
    runtime_test::write_text(files / "latest.json", text);
  }
  // The plan is keyed by request path. Rows below use status, content_length, body, redirect with
  // times, cut_after, chunked, delay_ms and body_delay_ms.
  void misbehave(const std::string& path, const json& plan) {
    service_->merge_module_state("downloads", {{"misbehave", {{path, plan}}}});
  }
  // For example, "20260301-new" gives
  // "/downloads/client-runtime/20260301-new/20260301-new.tar.gz".
  static std::string archive_path(const std::string& id) {
    return "/downloads/client-runtime/" + id + "/" + id + ".tar.gz";
  }
  std::size_t downloads_of(const std::string& path) { return service_->requests(path).size(); }

  // The client is passed in so one test can supply its own timeout; the overload below uses the
  // service's default client.
  support::Result<runtime::RuntimePointer, RuntimeError> ensure(const support::HttpClient& client) {
    return runtime::ensure_runtime_in(home_root, client, trust, options);
  }
  support::Result<runtime::RuntimePointer, RuntimeError> ensure() {
    return ensure(service_->client());
  }

  static test_doubles::DevService* service_;
  test_doubles::TempFolder home, files;
  fs::path home_root;
  runtime::TrustConfig trust;
  support::PosixProcessRunner processes;
  runtime::InstallOptions options;
  json feed;
};

test_doubles::DevService* ProvisionTest::service_ = nullptr;

// Renders a result as "pointer <id>" or the error's description, which are the strings the
// transport table compares.
std::string result_text(const support::Result<runtime::RuntimePointer, RuntimeError>& r) {
  return r.ok() ? "pointer " + r->runtime_id : runtime::describe(r.error());
}

// A fresh install makes exactly two unauthenticated GETs, the feed and then the archive. It also
// writes current.json equal to the returned pointer.
TEST_F(ProvisionTest, InstallsFromNothingAndThenKeepsTheSameId) {
  publish("20260301-new");
  auto first = ensure();
  ASSERT_TRUE(first.ok()) << result_text(first);
  EXPECT_EQ(first->runtime_id, "20260301-new");
  EXPECT_EQ(first->root, home_root / ".corvane/runtime/20260301-new");
  EXPECT_EQ(runtime::read_pointer(home_root / ".corvane/runtime", "current.json"), *first);
  auto requests = service_->requests("/downloads/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/downloads/client-runtime/latest.json");
  EXPECT_EQ(requests[1].path, archive_path("20260301-new"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("authorization"), nullptr);
  }

  // The same id again, even with other fields changed: nothing is downloaded.
  publish("20260301-new", {"--capabilities", "appProviders"});
  // The installed id decides: republishing the same id with other capabilities returns the first
  // pointer unchanged, and the archive count stays at 1.
  auto second = ensure();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(downloads_of(archive_path("20260301-new")), 1u);
}

// The older build is refused before its archive is ever requested, so zero downloads of it are
// recorded.
TEST_F(ProvisionTest, AnOlderBuildNeverReplacesANewerOne) {
  publish("20260301-new");
  ASSERT_TRUE(ensure().ok());
  publish("20260101-old");
  auto kept = ensure();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->runtime_id, "20260301-new");
  EXPECT_EQ(downloads_of(archive_path("20260101-old")), 0u);
}

// Removing the executable makes the pointer absent, so the same id is installed again and its
// archive is fetched a second time.
TEST_F(ProvisionTest, AMissingExecutableMeansInstallAgain) {
  publish("20260301-new");
  auto first = ensure();
  ASSERT_TRUE(first.ok());
  fs::remove(first->executable);
  auto again = ensure();
  ASSERT_TRUE(again.ok()) << result_text(again);
  EXPECT_TRUE(fs::exists(first->executable));
  EXPECT_EQ(downloads_of(archive_path("20260301-new")), 2u);
}

TEST_F(ProvisionTest, FeedSizeLimitIsExact) {
  publish("20260301-new");
  // Padding members are ignored; the whole text is exactly the limit.
  auto padded = [&](std::size_t total) {
    json f = feed;
    f["pad"] = "";
    std::size_t base = f.dump().size();
    f["pad"] = std::string(total - base, 'p');
    std::string text = f.dump();
    EXPECT_EQ(text.size(), total);
    return text;
  };
  // A feed of exactly kFeedLimit bytes is accepted; one byte more gives too_large.
  write_feed(padded(runtime::kFeedLimit));
  auto exact = ensure();
  ASSERT_TRUE(exact.ok()) << result_text(exact);
  write_feed(padded(runtime::kFeedLimit + 1));
  EXPECT_EQ(ensure().error(), RuntimeError::too_large());
}

// Each row runs on an empty home and again with 20260101-old installed. Feed failures give the
// same result either way. Most archive transport failures fall back to the installed pointer, but
// a mismatch or a failed probe is still reported. A leading '*' means the result only has to start
// with the rest.
TEST_F(ProvisionTest, TransportAttackTable) {
  const std::string feed_path = "/downloads/client-runtime/latest.json";
  const std::string archive = archive_path("20260301-new");
  struct Row {
    const char* name;
    std::function<void(ProvisionTest&)> arrange;
    std::string without_runtime;  // result on an empty home
    std::string with_runtime;     // result when 20260101-old is installed
  };
  // plan publishes a good feed and then sets a misbehave plan for one path.
  auto plan = [](std::string path, json p) {
    return [path, p](ProvisionTest& t) {
      t.publish("20260301-new");
      t.misbehave(path, p);
    };
  };
  // signed_with changes the manifest before signing, so the signature holds and only the archive
  // check can object.
  auto signed_with = [](std::function<void(json&)> tweak) {
    return [tweak](ProvisionTest& t) { t.publish("20260301-new", {}, tweak); };
  };
  const std::string old = "pointer 20260101-old";
  const std::vector<Row> rows = {
      {"feed answers 500", plan(feed_path, {{"status", 500}}), "HttpStatus 500", "HttpStatus 500"},
      {"feed declares a length over the limit",
       plan(feed_path, {{"content_length", 262145}, {"body", "{}"}}), "TooLarge: too large",
       "TooLarge: too large"},
      // The status decides before the declared length.
      {"feed answers 404 declaring a length over the limit",
       plan(feed_path, {{"status", 404}, {"content_length", 262145}, {"body", "{}"}}),
       "HttpStatus 404", "HttpStatus 404"},
      {"feed redirected once", plan(feed_path, {{"redirect", feed_path}, {"times", 1}}),
       "pointer 20260301-new", "pointer 20260301-new"},
      {"feed cut off", plan(feed_path, {{"cut_after", 10}}), "Network", "Network"},
      {"feed that is not JSON", plan(feed_path, {{"body", "<html>"}}), "*Parse", "*Parse"},
      {"feed with a duplicated member",
       [](ProvisionTest& t) {
         // The dumped feed's closing brace is dropped and a second "platforms" member is appended.
         // The feed parser rejects that, unlike read_pointer, which keeps the last value.
         t.publish("20260301-new");
         std::string text = t.feed.dump();
         t.write_feed(text.substr(0, text.size() - 1) + ",\"platforms\":{}}");
       },
       "*Parse", "*Parse"},
      {"feed for another platform",
       [](ProvisionTest& t) {
         // The only platform left is one other than runtime_test::kPlatform, so the error names
         // kPlatform.
         t.publish("20260301-new");
         json f = {
             {"platforms", {{"darwin-x86_64", t.feed["platforms"][runtime_test::kPlatform]}}}};
         t.write_feed(f.dump());
       },
       "Parse: no runtime for " + runtime_test::kPlatform,
       "Parse: no runtime for " + runtime_test::kPlatform},
      {"feed signed by an unknown key",
       [](ProvisionTest& t) {
         t.publish("20260301-new");
         // The envelope now names a key id the trust config does not hold.
         t.feed["platforms"][runtime_test::kPlatform]["envelope"]["keyId"] = "stranger-2026-01";
         t.write_feed(t.feed.dump());
       },
       "Signature", "Signature"},
      {"manifest altered after signing",
       [](ProvisionTest& t) {
         t.publish("20260301-new");
         // The signed manifest is edited after signing, so the signature no longer matches it.
         t.feed["platforms"][runtime_test::kPlatform]["envelope"]["manifest"]["archive"] =
             "other.tar.gz";
         t.write_feed(t.feed.dump());
       },
       "Signature", "Signature"},
      {"archive missing", plan(archive, {{"status", 404}}), "HttpStatus 404", old},
      {"archive answers 404 declaring more than its signed size",
       [](ProvisionTest& t) {
         // The 404 declares one byte more than the signed archiveSize; the status is reported, not
         // the size.
         auto r = t.publish("20260301-new");
         t.misbehave(archive_path("20260301-new"),
                     {{"status", 404}, {"content_length", r.bytes.size() + 1}});
       },
       "HttpStatus 404", old},
      {"archive redirected to a missing one",
       plan(archive, {{"redirect", "/downloads/client-runtime/x/y"}}), "HttpStatus 404", old},
      {"archive oversize by header",
       signed_with([](json& m) { m["archiveSize"] = m["archiveSize"].get<std::uint64_t>() - 1; }),
       "TooLarge: too large", old},
      {"archive oversize by body",
       [](ProvisionTest& t) {
         // The signed size is one byte short and chunked transfer sends no length. The excess is
         // then caught while counting the body, and the result is the same TooLarge as when the
         // header gives it away.
         t.publish("20260301-new", {},
                   [](json& m) { m["archiveSize"] = m["archiveSize"].get<std::uint64_t>() - 1; });
         t.misbehave(archive_path("20260301-new"), {{"chunked", true}});
       },
       "TooLarge: too large", old},
      {"archive length declared longer, then cut",
       [](ProvisionTest& t) {
         // Signed size and declared length both claim five extra bytes, but the real body ends
         // early. That is a Network error rather than an ArchiveMismatch.
         auto r = t.publish("20260301-new", {}, [](json& m) {
           m["archiveSize"] = m["archiveSize"].get<std::uint64_t>() + 5;
         });
         t.misbehave(archive_path("20260301-new"), {{"content_length", r.bytes.size() + 5}});
       },
       "Network", old},
      {"archive cut off", plan(archive, {{"cut_after", 100}}), "Network", old},
      {"archive shorter than signed",
       signed_with([](json& m) { m["archiveSize"] = m["archiveSize"].get<std::uint64_t>() + 1; }),
       "ArchiveMismatch", "ArchiveMismatch"},
      {"archive with another digest",
       signed_with([](json& m) { m["archiveSha256"] = std::string(64, 'a'); }), "ArchiveMismatch",
       "ArchiveMismatch"},
      {"archive whose interpreter fails its self-test",
       [](ProvisionTest& t) {
         // The interpreter built with "old-version" fails its self-test, and that is reported even
         // with a runtime installed.
         t.publish("20260301-new", {"--interpreter", "old-version"});
       },
       "Probe: exit status", "Probe: exit status"},
  };

  // The old runtime is generated into a separate folder so the service never serves it.
  test_doubles::TempFolder archives;
  auto old_runtime = runtime_test::generate_runtime(archives.path(), {"--id", "20260101-old"});
  for (const auto& row : rows) {
    for (bool installed : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (installed ? ", runtime installed" : ", empty home"));
      // Each pass starts with a reset service and a fresh home. home_root is replaced because
      // ensure reads that member.
      service_->reset();
      service_->merge_module_state("downloads", {{"folder", files.path().string()}});
      test_doubles::TempFolder fresh_home;
      home_root = fs::canonical(fresh_home.path());
      const fs::path root = home_root / ".corvane/runtime";
      if (installed) {
        // The old runtime is installed straight from its bytes, without the service, so nothing is
        // recorded before the row runs.
        ASSERT_TRUE(runtime::install_verified(root, runtime_test::to_manifest(old_runtime.manifest),
                                              old_runtime.bytes, options)
                        .ok());
      }
      row.arrange(*this);
      const std::string& expected = installed ? row.with_runtime : row.without_runtime;
      const std::string got = result_text(ensure());
      if (expected[0] == '*') {
        EXPECT_EQ(got.rfind(expected.substr(1), 0), 0u) << got;
      } else {
        EXPECT_EQ(got, expected);
      }
      // Whatever happened, a runtime that was installed is still current.
      if (installed && expected.rfind("pointer 20260301", 0) != 0) {
        auto current = runtime::read_pointer(root, "current.json");
        ASSERT_TRUE(current.has_value());
        EXPECT_EQ(current->runtime_id, "20260101-old");
      }
    }
  }
}

TEST_F(ProvisionTest, AStalledAnswerEndsWithTheCallersTimeOut) {
  publish("20260301-new");
  // The body is held back for 3000 ms against a 700 ms total timeout. The call must end with
  // network() well before the body would arrive.
  misbehave("/downloads/client-runtime/latest.json", {{"body_delay_ms", 3000}});
  support::HttpOptions quick;
  quick.total_timeout = std::chrono::milliseconds(700);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ensure(service_->client(quick)).error(), RuntimeError::network());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

TEST_F(ProvisionTest, AnUnreachableServiceFailsEvenWithARuntimeInstalled) {
  publish("20260301-new");
  ASSERT_TRUE(ensure().ok());
  // Port 1 refuses connections; even with a runtime installed, an unreachable feed is an error,
  // not a fallback to the installed pointer.
  trust.download_origin = "https://127.0.0.1:1";
  EXPECT_EQ(ensure().error(), RuntimeError::network());
}

// Three threads call ensure at once. Only one write of current.json may happen, each call must
// still return the new id, and no "<id>.partial" folder may remain.
TEST_F(ProvisionTest, OverlappingCallsInstallOnce) {
  publish("20260301-new");
  // A slow archive keeps the calls downloading at the same time; each
  // downloads on its own, and the later ones find the first one's runtime
  // once they hold the lock.
  misbehave(archive_path("20260301-new"), {{"delay_ms", 600}});
  std::atomic<int> switches{0};
  // after_step runs on the calling threads, hence the atomic counter.
  options.after_step = [&switches](runtime::InstallStep step) {
    if (step == runtime::InstallStep::CurrentWritten) ++switches;
  };
  std::vector<std::future<support::Result<runtime::RuntimePointer, RuntimeError>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return ensure(); }));
  }
  for (auto& call : calls) {
    auto result = call.get();
    ASSERT_TRUE(result.ok()) << result_text(result);
    EXPECT_EQ(result->runtime_id, "20260301-new");
  }
  EXPECT_EQ(switches.load(), 1);
  EXPECT_FALSE(fs::exists(home_root / ".corvane/runtime/20260301-new.partial"));
}

// Another process holds the lock: the archive is downloaded without it, and
// the install waits for it on the injected clock, at most `lock_wait`.
TEST_F(ProvisionTest, TheInstallLockIsWaitedForAfterTheDownloadAndNotForever) {
  const fs::path root = home_root / ".corvane/runtime";
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released in time" : "held beyond the wait");
    fs::remove_all(home_root / ".corvane");
    publish("20260301-new");
    const std::size_t downloads_before = downloads_of(archive_path("20260301-new"));
    fs::create_directories(root);
    // Another process: an open file description of its own on the lock file.
    int other = ::open((root / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    test_doubles::ManualClock clock;
    options.clock = &clock;
    options.lock_wait = std::chrono::seconds(30);
    auto call = std::async(std::launch::async, [this] { return ensure(); });
    // Once ensure sleeps on the manual clock, the archive has already been fetched once and
    // nothing is installed yet. So the download happens before the lock wait.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(downloads_of(archive_path("20260301-new")), downloads_before + 1);
    EXPECT_FALSE(fs::exists(root / "20260301-new"));
    if (released) {
      // 29 s is still inside the 30 s lock_wait. After the release, the clock moves in 100 ms
      // steps until the call finishes.
      clock.advance(std::chrono::seconds(29));
      ::close(other);
      while (call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        clock.advance(std::chrono::milliseconds(100));
      }
      auto result = call.get();
      ASSERT_TRUE(result.ok()) << result_text(result);
      EXPECT_EQ(runtime::read_pointer(root, "current.json"), *result);
    } else {
      // Advancing exactly lock_wait ends the wait with Io, leaving neither current.json nor a
      // partial folder.
      clock.advance(std::chrono::seconds(30));
      auto result = call.get();
      ::close(other);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, runtime::RuntimeErrorKind::Io);
      EXPECT_FALSE(fs::exists(root / "current.json"));
      EXPECT_FALSE(fs::exists(root / "20260301-new.partial"));
    }
    // In both outcomes the lock file itself is left in place.
    EXPECT_TRUE(fs::exists(root / "install.lock"));
  }
}

// Something other than a file in place of the lock: keeping the installed
// runtime needs no lock, an install fails with Io, and once the repair has
// removed it the install goes through.
TEST_F(ProvisionTest, AnUnusableLockFileFailsOnlyInstallsUntilRemoved) {
  // Each case replaces the lock file of a working install with something that is not a regular
  // file.
  const fs::path root = home_root / ".corvane/runtime";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a folder", [](const fs::path& lock) { fs::create_directories(lock / "inside"); }},
      {"a dangling link", [](const fs::path& lock) { fs::create_symlink("nowhere", lock); }},
      {"a link to a file",
       [](const fs::path& lock) {
         runtime_test::write_text(lock.parent_path() / "target", "x");
         fs::create_symlink("target", lock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_root / ".corvane");
    publish("20260101-old");
    ASSERT_TRUE(ensure().ok());
    fs::remove(root / "install.lock");
    c.make(root / "install.lock");

    // Keeping the installed runtime succeeds without touching the lock.
    auto kept = ensure();
    ASSERT_TRUE(kept.ok()) << result_text(kept);
    EXPECT_EQ(kept->runtime_id, "20260101-old");

    publish("20260301-new");
    // Only an install needs the lock; it fails with Io and leaves the old pointer current.
    auto refused = ensure();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, runtime::RuntimeErrorKind::Io);
    EXPECT_EQ(runtime::read_pointer(root, "current.json")->runtime_id, "20260101-old");

    // symlink_status is used so that a dangling link still counts as present. After removal the
    // next install recreates a regular lock file, which a second call leaves alone and reports
    // false.
    EXPECT_TRUE(runtime::remove_unusable_install_lock(root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "install.lock")));
    auto installed = ensure();
    ASSERT_TRUE(installed.ok()) << result_text(installed);
    EXPECT_EQ(installed->runtime_id, "20260301-new");
    // A usable lock file is left alone.
    EXPECT_FALSE(runtime::remove_unusable_install_lock(root));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "install.lock")));
  }
}

// ensure_runtime takes trust and processes from the app. Without a runtime_trust it uses the
// built-in configuration, which cannot verify this service's feeds.
TEST_F(ProvisionTest, TheApplicationEntryPointUsesTheHandlesConfiguration) {
  publish("20260301-new");
  test_doubles::TestApp given({.processes = &processes, .runtime_trust = &trust});
  auto result = runtime::ensure_runtime(given.app, home_root, service_->client());
  ASSERT_TRUE(result.ok()) << result_text(result);
  EXPECT_EQ(result->runtime_id, "20260301-new");

  // Without a configuration the built-in one applies: its key does not sign
  // test feeds and its origin is not this service.
  test_doubles::TestApp built_in({.processes = &processes});
  EXPECT_FALSE(runtime::ensure_runtime(built_in.app, home_root, service_->client()).ok());
}

}  // namespace
