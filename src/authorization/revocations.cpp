#include "authorization/revocations.h"

#include <optional>
#include <utility>
#include <vector>

#include "authorization/blocking.h"
#include "authorization/client_session.h"
#include "core/app.h"
#include "core/state.h"
#include "secure_store/records.h"

namespace authorization {
namespace {

// The service confirmed the revocation: a 2xx, or a 401 (it no longer
// accepts the token, which is what the revocation was for).
bool confirmed(const std::optional<long>& status) {
  return status && ((*status >= 200 && *status <= 299) || *status == 401);
}

}  // namespace

void deliver_pending_revocations(const core::App& app) {
  core::RuntimeState& state = *app.state;
  auto gate = state.revocation_gate.lock();

  auto store = state.revocation_store;
  auto read =
      run_blocking_step(app, [store] { return secure_store::pending_revocations(*store, true); });
  if (!read || !read->ok()) return;
  std::vector<secure_store::PendingRevocation> owed = std::move(read->value());

  std::vector<secure_store::PendingRevocation> still_pending;
  for (auto& entry : owed) {
    std::optional<long> status;
    auto answer =
        post_client_session(state.client, state.config.api_origin, "/v1/client-session/disconnect",
                            entry.client_id, entry.client_token.view());
    if (answer) status = answer->status;
    if (!confirmed(status)) still_pending.push_back(std::move(entry));
  }

  if (still_pending.size() == owed.size()) {
    state.revocations_pending.store(!owed.empty());
    return;
  }
  auto stored = run_blocking_step(app, [store, &still_pending] {
    return secure_store::store_pending_revocations(*store, still_pending);
  });
  if (stored && stored->ok()) state.revocations_pending.store(!still_pending.empty());
}

}  // namespace authorization
