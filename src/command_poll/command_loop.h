// The long-lived task that asks the service whether a sync command waits for
// this client and starts an explicit run when a new one does.
#pragma once

#include <atomic>

#include "command_poll/command_poll.h"

namespace core {
struct App;
}

namespace command_poll {

// One poll: POST {"clientId","clientToken"} to the API origin followed by
// "/v1/client-session/command-waiting" through the shared client. A 401 drops
// the cached credential. Blocks for up to the shared client's time-out; run
// it on a task, never on the main thread.
Outcome ask_for_command(const core::App& app);

// Polls for the life of the process: the first poll at once, then after the
// wait its outcome asks for (on app.clock). Never returns, never reports an
// error; run it as its own task.
void command_loop(core::App app);

// The same loop, ending after the wait in which `*stop` became true. A null
// `stop` never ends.
void run_command_loop(const core::App& app, const std::atomic<bool>* stop);

}  // namespace command_poll
