/*
 * Keeps the start-sync hook in an atomic pointer, so installing it and calling it may happen on
 * different threads; while it is null, start_background_sync does nothing.
 */
#include "authorization/seams.h"

#include <atomic>

namespace authorization {
namespace {
std::atomic<StartSyncHook> start_sync_hook{nullptr};
}  // namespace

void set_start_sync_hook(StartSyncHook hook) { start_sync_hook.store(hook); }

void start_background_sync(const core::App& app) {
  if (StartSyncHook hook = start_sync_hook.load()) hook(app);
}

}  // namespace authorization
