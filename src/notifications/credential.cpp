#include "notifications/credential.h"

#include <memory>
#include <mutex>
#include <utility>

#include "lib/app.h"
#include "lib/state.h"
#include "secure_store/records.h"

namespace notifications {

SharedCredential notification_credential(const corvane::App& app) {
  NotificationState& cache = *app.notifications;
  bool ready = false;
  {
    std::lock_guard lock(app.state->inner_mutex);
    const auto& status = app.state->inner.status;
    ready = status && status->phase == authorization::AuthorizationPhase::Ready;
  }
  if (!ready) {
    cache.keep_credential(nullptr);
    return nullptr;
  }
  if (SharedCredential cached = cache.cached_credential()) return cached;

  auto store = app.state->managed_client_store;
  std::optional<secure_store::StoreResult<std::optional<secure_store::ManagedClient>>> loaded;
  try {
    loaded = app.tasks->run_blocking([store] { return secure_store::load_managed_client(*store); }).get();
  } catch (...) {
    return nullptr;
  }
  if (!loaded || !loaded->ok() || !loaded->value()) return nullptr;
  secure_store::ManagedClient& client = *loaded->value();
  auto credential = std::make_shared<const Credential>(
      Credential{std::move(client.id), std::move(client.client_token)});
  cache.keep_credential(credential);
  return credential;
}

}  // namespace notifications
