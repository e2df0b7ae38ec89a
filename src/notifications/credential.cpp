#include "notifications/credential.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "authorization/credentials.h"
#include "authorization/status.h"
#include "core/app.h"
#include "core/state.h"
#include "secure_store/records.h"

namespace notifications {

SharedCredential notification_credential(const core::App& app) {
  NotificationState& cache = app.notifications;
  std::optional<std::string> ready_client;
  {
    std::lock_guard lock(app.state.inner_mutex);
    const auto& status = app.state.inner.status;
    if (status && status->phase == authorization::AuthorizationPhase::Ready) {
      ready_client = status->client_id.value_or(std::string());
    }
  }
  if (!ready_client) {
    cache.keep_credential(nullptr);
    return nullptr;
  }
  // A cached credential of another client is left over from an enrolment
  // that has since ended (disconnected and enrolled again in this process):
  // its token is revoked, so it is read afresh instead.
  SharedCredential cached = cache.cached_credential();
  if (cached && cached->client_id == *ready_client) return cached;

  auto loaded = authorization::read_managed_client(app);
  if (!loaded || !*loaded) return nullptr;
  secure_store::ManagedClient& client = **loaded;
  auto credential = std::make_shared<const Credential>(
      Credential{std::move(client.id), std::move(client.client_token)});
  cache.keep_credential(credential);
  return credential;
}

}  // namespace notifications
