// The long-lived task that asks the service whether a sync command waits for
// this client and starts an explicit run when a new one does.
#pragma once

#include <atomic>

#include "command_poll/command_poll.h"

namespace corvane {

struct App;

// One poll: POST {"clientId","clientToken"} to the API origin followed by
// "/v1/client-session/command-waiting" through the shared client. A 401 drops
// the cached credential. Blocks for up to the shared client's time-out; run
// it on a task, never on the main thread.
command_poll::Outcome ask_for_command(const App& app);

// Polls for the life of the process: the first poll at once, then after the
// wait its outcome asks for (on app.clock). Never returns, never reports an
// error; run it as its own task.
void command_loop(App app);

// The same loop, ending after the wait in which `*stop` became true. A null
// `stop` never ends.
void run_command_loop(const App& app, const std::atomic<bool>* stop);

}  // namespace corvane
