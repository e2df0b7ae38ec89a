// The stage of the commands that run the installed sync client (connection
// check, consent grant, disconnect): the local HTTPS service serving a signed
// runtime feed and archive under the test key, the application with its
// supervisor (whose runs are counted, not driven), a temporary home folder
// that the children see as $HOME, and the sync-client double of
// tools/test_runtime installed as the client script, scripted per test
// through its behaviour file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion_sync/sync_fixture.h"
#include "doubles/dev_service.h"
#include "doubles/manual_clock.h"
#include "runtime/fixtures.h"
#include "runtime/provision.h"
#include "runtime/trust.h"

namespace client_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kRuntimeId = "20260301-commands";

// The runtime every test installs: built and signed once per test program.
struct ServedRuntime {
  json feed;
  std::string archive_path;  // "/downloads/client-runtime/<id>/<archive>"
  std::string archive_bytes;
};

inline const ServedRuntime& served_runtime() {
  static const ServedRuntime runtime = [] {
    test_doubles::TempFolder out;
    auto generated = runtime_test::generate_runtime(out.path(), {"--id", kRuntimeId});
    ServedRuntime served;
    served.feed =
        runtime_test::sign_feeds(json::array({json{{"manifest", generated.manifest}}})).at(0);
    served.archive_path = "/downloads/client-runtime/" + std::string(kRuntimeId) + "/" +
                          generated.manifest.at("archive").get<std::string>();
    served.archive_bytes = generated.bytes;
    return served;
  }();
  return runtime;
}

inline std::string base64_of(const std::string& bytes) {
  return runtime_test::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The failure code of a command's answer, for assertion messages.
template <class R>
std::string answer_code(const R& result) {
  return result.ok() ? std::string() : std::string(result.error().code);
}

class ClientCommandTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { service_ = new test_doubles::DevService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  ClientCommandTest()
      : trust_(runtime_test::test_trust(service_->origin())),
        sync_(clock_, {.api_origin = service_->api_origin(),
                       .http = service_->client_options(),
                       .runtime_trust = &trust_}) {
    service_->reset();
    serve_runtime();
    sync_.supervisor.driver = [this](const core::App&, const fs::path&, bool explicit_run) {
      ++runs_;
      explicit_runs_ += explicit_run ? 1 : 0;
      return std::optional<sync_status::CompanionFailure>();
    };
    // Children find their home and the double's control folder here; a
    // token in the application's own environment must never reach them.
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("CORVANE_FAKE_CLIENT_DIR", control().c_str(), 1);
    ::setenv("CORVANE_CLIENT_TOKEN", "token-of-the-application-environment", 1);
    ::setenv("PYTHONPATH", "/nowhere", 1);
    fs::create_directories(control());
  }

  ~ClientCommandTest() override {
    ::unsetenv("CORVANE_CLIENT_TOKEN");
    ::unsetenv("PYTHONPATH");
  }

  void serve_runtime() {
    const auto& runtime = served_runtime();
    service_->add_rule({{"method", "GET"},
                        {"path", "/downloads/client-runtime/latest.json"},
                        {"json", runtime.feed}});
    service_->add_rule({{"method", "GET"},
                        {"path", runtime.archive_path},
                        {"body_base64", base64_of(runtime.archive_bytes)}});
  }

  const fs::path& home() const { return sync_.home.path(); }
  fs::path client_folder() const { return home() / ".corvane" / "client"; }
  fs::path script() const { return client_folder() / "sync_client.py"; }
  fs::path control() const { return home() / "fake-client"; }
  fs::path runtime_root() const { return home() / ".corvane" / "runtime" / kRuntimeId; }

  // The double becomes the installed client script.
  void install_client() {
    fs::create_directories(client_folder());
    fs::copy_file(fs::path(CORVANE_SOURCE_DIR) / "tools" / "test_runtime" / "sync_client.py",
                  script(), fs::copy_options::overwrite_existing);
  }

  // What the double does per mode ("self-check", "check-connection", ...).
  void behave(const json& plan) { write(control() / "behaviour.json", plan.dump()); }

  // Every start of the double, oldest first.
  std::vector<json> invocations() const {
    std::vector<json> out;
    std::ifstream in(control() / "invocations.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<json> invocations(const std::string& mode) const {
    std::vector<json> out;
    for (auto& entry : invocations()) {
      if (entry.at("mode") == mode) out.push_back(entry);
    }
    return out;
  }

  std::size_t downloads() { return service_->requests("/downloads/").size(); }

  // Nothing answers there: every request fails to connect.
  void make_service_unreachable() { trust_.download_origin = "https://127.0.0.1:1"; }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static test_doubles::DevService* service_;
  runtime::TrustConfig trust_;
  test_doubles::ManualClock clock_;
  sync_test::SyncApp sync_;
  std::atomic<int> runs_{0};
  std::atomic<int> explicit_runs_{0};
};

inline test_doubles::DevService* ClientCommandTest::service_ = nullptr;

}  // namespace client_commands_test
