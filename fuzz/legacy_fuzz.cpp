// The records an older installation left, and the migration record. The
// first input byte picks the reader; the rest is the file's text. Accepted
// records must keep every path they name inside the home folder's own
// places, and the migration record must read back from its own text.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "fuzz_common.h"
#include "legacy/installation.h"
#include "legacy/migration.h"

namespace fs = std::filesystem;

namespace {

// A home folder made once per process under the temporary folder, with a client folder that
// already holds credential and trust files, so each input differs only in the record that put()
// writes.
struct Home {
  fs::path home;
  fs::path client;

  Home() {
    std::string pattern = (fs::temp_directory_path() / "corvane-legacy-fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::broken("mkdtemp");
    // Resolving symlinks here means the paths the readers build from home use the same spelling
    // that below() compares against.
    home = fs::canonical(pattern);
    client = legacy::client_folder(home);
    fs::create_directories(client);
    std::ofstream(client / "credential") << "token";
    std::ofstream(client / "credential.dpapi") << "token";
    std::ofstream(client / "release-trust.json") << "{}";
  }

  void put(const char* name, std::string_view text) const {
    // Truncates so that a shorter input keeps no bytes of the previous one.
    std::ofstream file(client / name, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

const Home& scratch() {
  static const Home instance;
  return instance;
}

bool below(const fs::path& path, const fs::path& folder) {
  // An equal path gives "." and counts as inside; a relative path against an absolute folder gives
  // an empty result and is refused; /h/Library against /h/Library/LaunchAgents gives ".." and is
  // refused.
  const auto relative = path.lexically_normal().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

void check_scheduler(const legacy::LegacyScheduler& scheduler, const fs::path& home) {
  // Only a launchd job is checked; every other scheduler alternative passes.
  if (const auto* job = std::get_if<legacy::Launchd>(&scheduler)) {
    fuzz::check(legacy::launchd_label_ok(job->label), "accepted a bad launchd label");
    fuzz::check(below(job->plist, home / "Library" / "LaunchAgents"),
                "property list outside Library/LaunchAgents");
  }
}

void migration_record(std::string_view text) {
  const fs::path& home = scratch().home;
  const auto state = legacy::parse_state(text, home);
  if (!state) return;
  check_scheduler(state->scheduler, home);
  // What was accepted must be written and parsed back, with the same home, to an equal state.
  const auto written = legacy::state_text(*state);
  fuzz::check(static_cast<bool>(written), "accepted record cannot be written");
  const auto again = legacy::parse_state(*written, home);
  fuzz::check(again.has_value() && *again == *state, "migration record does not read back");
}

void receipt(std::string_view text) {
  const Home& h = scratch();
  h.put("scheduled-task.json", text);
  const auto found = legacy::detect(h.home);
  // Removed before the result is checked, so a refused or passing record is never seen by the next
  // input.
  fs::remove(h.client / "scheduled-task.json");
  if (!found) return;
  check_scheduler(found->scheduler, h.home);
  fuzz::check(below(found->credential, h.client), "credential outside the client folder");
  fuzz::check(!found->providers.empty(), "installation without a provider");
}

void terminal(std::string_view text) {
  const Home& h = scratch();
  h.put("terminal.json", text);
  const auto found = legacy::terminal_connection(h.home);
  fs::remove(h.client / "terminal.json");
  if (!found) return;
  fuzz::check(!found->client_id.empty() && found->client_id.size() <= 64, "bad terminal client id");
  fuzz::check(!found->providers.empty(), "terminal record without a provider");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte modulo 3 chooses the reader: byte 4 gives 1, the receipt.
  return fuzz::pick(data, size, {migration_record, receipt, terminal});
}
