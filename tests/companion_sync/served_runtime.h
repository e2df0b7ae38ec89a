// Client runtimes generated once per test process (tools/test_runtime) and
// served by the local service as the runtime installer downloads them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doubles/dev_service.h"
#include "doubles/temp_folder.h"
#include "runtime/fixtures.h"

namespace sync_test {

struct ServedRuntime {
  nlohmann::json manifest;
  nlohmann::json feed;
  std::string archive;
};

// A good runtime, one whose interpreter fails its self-test, and one whose
// installer serves only codex and claude.
struct Runtimes {
  test_doubles::TempFolder folder;
  ServedRuntime good;
  ServedRuntime broken;
  ServedRuntime narrow;
};

inline ServedRuntime serve_runtime(const std::filesystem::path& out,
                                   const std::vector<std::string>& extra) {
  auto generated = runtime_test::generate_runtime(out, extra);
  ServedRuntime served{generated.manifest, {}, generated.bytes};
  served.feed =
      runtime_test::sign_feeds(nlohmann::json::array({{{"manifest", generated.manifest}}})).at(0);
  return served;
}

// Made once for the test program; their folder goes when the program ends.
inline Runtimes& runtimes() {
  static const std::unique_ptr<Runtimes> made = [] {
    auto r = std::make_unique<Runtimes>();
    r->good = serve_runtime(r->folder / "good", {});
    r->broken = serve_runtime(r->folder / "broken", {"--interpreter", "exit:3:boom"});
    r->narrow = serve_runtime(r->folder / "narrow", {"--providers", "codex,claude"});
    return r;
  }();
  return *made;
}

// Scripts the service to answer the feed and the archive of `runtime`.
inline void serve(test_doubles::DevService& service, const ServedRuntime& runtime) {
  service.add_rule({{"method", "GET"},
                    {"path", "/downloads/client-runtime/latest.json"},
                    {"json", runtime.feed}});
  service.add_rule(
      {{"method", "GET"},
       {"path", "/downloads/client-runtime/" + runtime.manifest["runtimeId"].get<std::string>() +
                    "/" + runtime.manifest["archive"].get<std::string>()},
       {"body_base64",
        runtime_test::base64(reinterpret_cast<const unsigned char*>(runtime.archive.data()),
                             runtime.archive.size())}});
}

}  // namespace sync_test
