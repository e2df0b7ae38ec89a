/*
 * Keeps the client folder's release-trust file pinned to the single built-in release key, and
 * keeps the installed sync client script passing its self-check. ensure_release_trust reduces the
 * offered trust document to the matching key entry. It then compares that with the file already on
 * disk, or writes it when the file is missing. guard_managed_client self-checks the script, then
 * either restores the "previous" copy or removes the script, and logs each outcome through
 * record_launcher_event.
 */
#include "companion_sync/release_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "build_constants.h"
#include "companion_sync/command_line.h"
#include "companion_sync/process_run.h"
#include "core/paths.h"
#include "runtime/pointer.h"
#include "support/files.h"
#include "support/rfc3339.h"
#include "support/utf8.h"
#include "sync_status/sync_status.h"

namespace companion_sync {

namespace {

// The byte bound given to read_file for an existing trust file, 1024 * 1024 = 1048576. A failed
// read answers Changed.
constexpr std::size_t kTrustFileLimit = 1024 * 1024;

bool is_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload answers false for a missing or unreadable path instead of throwing.
  return fs::is_regular_file(path, ec);
}

// Copies every ".py" entry of `previous` over the client folder, each through
// a ".restore-" sibling and one rename. False at the first failure.
bool restore_previous(const fs::path& client, const fs::path& previous) {
  std::error_code ec;
  fs::directory_iterator it(previous, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& source = it->path();
    const fs::path name = source.filename();
    if (name.empty() || name.extension() != ".py") continue;
    // Copying to a sibling and then renaming means the real name only ever points at a whole file.
    // A copy that fails partway leaves the old file in place.
    const fs::path restoring = client / (".restore-" + name.string());
    if (!fs::copy_file(source, restoring, fs::copy_options::overwrite_existing, ec) || ec) {
      return false;
    }
    fs::rename(restoring, client / name, ec);
    if (ec) return false;
  }
  return !ec;
}

}  // namespace

support::Result<fs::path, ReleaseTrustError> ensure_release_trust(
    const fs::path& home, const support::Json& release_trust) {
  return ensure_release_trust_for_key(home, release_trust, build_constants::kReleaseKeyId,
                                      build_constants::kReleasePublicKey);
}

support::Result<fs::path, ReleaseTrustError> ensure_release_trust_for_key(
    const fs::path& home, const support::Json& release_trust, std::string_view key_id,
    std::string_view public_key) {
  support::Json kept = support::Json::object();
  // An entry is kept only when its id equals key_id and its trimmed publicKey equals public_key.
  // For example, " ABC\n" matches a built-in "ABC". An entry without a string publicKey compares
  // as an empty view, and entries under other ids are dropped.
  if (const support::Json* keys = support::get_object(release_trust, "keys")) {
    for (const auto& [id, entry] : keys->items()) {
      const std::string* offered = support::get_string(entry, "publicKey");
      const std::string_view text =
          offered != nullptr ? support::utf8::trim(*offered) : std::string_view{};
      if (id == key_id && text == public_key) kept[id] = entry;
    }
  }
  // With no matching entry there is nothing to pin, so the call answers Unknown before touching
  // the disk.
  if (kept.empty()) return support::fail(ReleaseTrustError::Unknown);

  support::Json expected = support::Json::object();
  expected["keys"] = std::move(kept);
  expected["version"] = 1;

  const fs::path client = core::client_folder(home);
  const fs::path path = client / core::kReleaseTrust;
  // An existing file is never rewritten. It must equal the expected document as a JSON value, or
  // the call answers Changed.
  if (is_file(path)) {
    auto text = support::read_file(path, kTrustFileLimit);
    if (!text) return support::fail(ReleaseTrustError::Changed);
    // Compared as a JSON value, the way the sync client reads it: a key
    // given twice keeps its last value.
    auto pinned = support::parse_strict(*text, support::DuplicateKeys::KeepLast);
    if (!pinned || *pinned != expected) return support::fail(ReleaseTrustError::Changed);
    return path;
  }

  std::error_code ec;
  // create_directories also succeeds when the folder already exists.
  fs::create_directories(client, ec);
  if (ec) return support::fail(ReleaseTrustError::Unwritable);
  std::string bytes;
  try {
    bytes = expected.dump();  // compact, members sorted
  } catch (const std::exception&) {
    return support::fail(ReleaseTrustError::Unwritable);
  }
  fs::path partial = path;
  partial += ".partial";
  // The bytes are written to the ".partial" sibling and then replace the real file. 0666 is the
  // mode requested for the new file.
  if (!support::write_replacing(path, bytes, partial, 0666)) {
    return support::fail(ReleaseTrustError::Unwritable);
  }
  return path;
}

void guard_managed_client(const runtime::RuntimePointer& pointer, const fs::path& home) {
  guard_managed_client(default_process_runner(), pointer.executable, home);
}

void guard_managed_client(const fs::path& executable, const fs::path& home) {
  guard_managed_client(default_process_runner(), executable, home);
}

void guard_managed_client(support::ProcessRunner& runner, const fs::path& executable,
                          const fs::path& home) {
  const fs::path client = core::client_folder(home);
  const fs::path script = client / core::kSyncClientScript;
  if (!is_file(script)) return;
  // A passing self-check ends the guard with no event recorded.
  if (self_check_passes(runner, executable, script)) return;
  (void)record_launcher_event(client, "self_check_failed");

  const fs::path previous = client / "previous";
  const fs::path previous_script = previous / core::kSyncClientScript;
  // The && chain short-circuits, so restore_previous runs only after the previous script passes
  // its own check. A restore that stops partway falls through to "restore_unavailable".
  if (is_file(previous_script) && self_check_passes(runner, executable, previous_script) &&
      restore_previous(client, previous)) {
    (void)record_launcher_event(client, "runtime_restored");
    return;
  }
  (void)record_launcher_event(client, "restore_unavailable");
  std::error_code ec;
  // Removing the failing script lets the next run install it again. A failed removal is ignored.
  fs::remove(script, ec);
}

support::Result<void, std::error_code> record_launcher_event(const fs::path& client_folder,
                                                             std::string_view event) {
  const std::string at = support::format_rfc3339(std::chrono::system_clock::now());
  int fd = ::open((client_folder / core::kLauncherEvents).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return support::fail(std::error_code(errno, std::generic_category()));
  std::string line = "{\"event\":\"";
  line += event;
  line += "\",\"at\":\"";
  line += at;
  line += "\"}\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  return {};
}

}  // namespace companion_sync
