/*
 * Makes one delivery attempt for the revocations still owed, and holds the revocation gate for the
 * whole attempt: the stored list is read, every entry is sent, and the shortened list is written
 * back. The shared revocations_pending flag tells the schedule task whether another attempt is
 * needed.
 */
#include "authorization/revocations.h"

#include <optional>
#include <utility>
#include <vector>

#include "authorization/client_session.h"
#include "core/app.h"
#include "core/blocking.h"
#include "core/state.h"
#include "secure_store/records.h"

namespace authorization {

void deliver_pending_revocations(const core::App& app) {
  core::RuntimeState& state = app.state;
  auto gate = state.revocation_gate.lock();

  auto store = state.revocation_store;
  auto read = core::run_blocking_step(
      app, [store] { return secure_store::pending_revocations(*store, true); });
  // A failed or refused read returns early and leaves the flag as it was, so the schedule task
  // tries again.
  if (!read || !read->ok()) return;
  std::vector<secure_store::PendingRevocation> owed = std::move(read->value());

  std::vector<secure_store::PendingRevocation> still_pending;
  for (auto& entry : owed) {
    auto answer =
        post_client_session(state.client, state.config.api_origin, "/v1/client-session/disconnect",
                            entry.client_id, entry.client_token.view());
    if (!revocation_confirmed(answer)) still_pending.push_back(std::move(entry));
  }

  // When no entry was confirmed the stored list is already right, so the write is skipped; the
  // flag is still refreshed, which clears it when the list was empty.
  if (still_pending.size() == owed.size()) {
    state.revocations_pending.store(!owed.empty());
    return;
  }
  auto stored = core::run_blocking_step(app, [store, &still_pending] {
    return secure_store::store_pending_revocations(*store, still_pending);
  });
  // When the write fails, the stored list and the flag stay as they were, so the entries confirmed
  // this time are sent again on the next attempt.
  if (stored && stored->ok()) state.revocations_pending.store(!still_pending.empty());
}

}  // namespace authorization
