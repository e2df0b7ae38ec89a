#include "restore/restore.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "authorization/status.h"
#include "companion_sync/command_line.h"
#include "companion_sync/process_run.h"
#include "companion_sync/supervisor.h"
#include "core/blocking.h"
#include "core/paths.h"
#include "core/state.h"
#include "legacy/migration.h"
#include "legacy/run_lock.h"
#include "platform/launch_at_login.h"
#include "runtime/envelope.h"
#include "runtime/pointer.h"
#include "runtime/provision.h"

namespace restore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInterpreterCheck =
    "import ssl, sqlite3, sys; from cryptography.hazmat.primitives.asymmetric.ed25519 import "
    "Ed25519PublicKey; sys.exit(0 if sys.version_info >= (3, 11) else 1)";

using core::client_folder;
using core::runtime_folder;

// The interpreter as the installer checked it: same arguments, the working
// folder and environment of this process, output read and dropped.
bool interpreter_works(const runtime::RuntimePointer& pointer) {
  support::ProcessSpec check;
  check.program = pointer.executable;
  check.args = interpreter_check_arguments();
  check.stdout_mode = support::StreamMode::Capture;
  check.stderr_mode = support::StreamMode::Capture;
  auto ended = companion_sync::default_process_runner().run(check);
  return ended.ok() && ended->status.success();
}

// A regular file, links followed.
bool holds_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::vector<std::string> interpreter_check_arguments() {
  return {"-E", "-s", "-c", std::string(kInterpreterCheck)};
}

bool owns_runtime_root(const fs::path& home, const runtime::RuntimePointer& pointer) {
  if (!runtime::safe_name(pointer.runtime_id)) return false;
  // Compared as written, never through links: the installer writes exactly
  // this path, and anything else is not ours to delete.
  return pointer.root == runtime_folder(home) / pointer.runtime_id;
}

std::vector<Repair> repair_local_state(const fs::path& home, bool takeover_pending) {
  std::vector<Repair> done;
  std::error_code ec;

  // A folder or a link in place of the install lock fails every install;
  // the next install makes the file afresh. Not a repair of its own: the
  // runtime it guards is untouched.
  runtime::remove_unusable_install_lock(runtime_folder(home));

  auto pointer = runtime::read_pointer(runtime_folder(home), runtime::kCurrentPointer);
  if (pointer && !interpreter_works(*pointer)) {
    fs::remove(runtime_folder(home) / runtime::kCurrentPointer, ec);
    if (owns_runtime_root(home, *pointer)) {
      // remove_all does not follow a link at the top: a link is removed as a link.
      fs::remove_all(pointer->root, ec);
    }
    done.push_back(Repair::BrokenRuntime);
    pointer.reset();
  }

  if (pointer && !takeover_pending) {
    if (const auto script = companion_sync::managed_sync_script(home)) {
      const auto capabilities = companion_sync::managed_client_capabilities(*pointer, *script);
      if (std::find(capabilities.begin(), capabilities.end(), "schedulerCompanion") ==
          capabilities.end()) {
        fs::remove(*script, ec);  // a link goes as a link
        done.push_back(Repair::OutdatedClient);
      }
    }
  }

  const fs::path marker = client_folder(home) / core::kCurrentRun;
  if (holds_file(marker) && legacy::runtime_idle(home)) {
    fs::remove(marker, ec);
    done.push_back(Repair::StaleRunMarker);
  }
  return done;
}

support::Result<sync_status::SyncOverview, core::CommandFailure> restore_sync(
    const core::App& app) {
  auto home = core::user_home(app);
  if (!home) return support::fail(home.error());

  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(app.state.inner_mutex);
    const auto& status = app.state.inner.status;
    ready = status && status->phase == authorization::AuthorizationPhase::Ready;
  }
  const bool takeover = legacy::takeover_pending(*home);
  if (!ready && !takeover) return support::fail(restore::failures::kEnrollmentRequired);

  const std::filesystem::path folder = *home;
  if (!core::run_blocking_step(
          app, [folder, takeover] { return restore::repair_local_state(folder, takeover); })) {
    return support::fail(core::failures::kLocalStateUnavailable);
  }

  (void)app.launch_at_login.enable();
  return start_sync_with(app, app.supervisor, /*explicit_run=*/true);
}

}  // namespace restore
