// The self-updater's plug-in commands as the page calls them through the
// shell: "plugin:updater|check", "plugin:updater|download",
// "plugin:updater|install", "plugin:updater|download_and_install", and
// "plugin:resources|close", which releases an update handle. Answers and
// failures are JSON texts; failures are JSON strings, which the page does not
// show (it has its own texts).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/json.h"
#include "support/tasks.h"
#include "updater/updater.h"

namespace updater {

// Delivers one answer: `ok` with the JSON value, or not with the JSON error.
using Reply = std::function<void(bool ok, std::string json)>;
// Sends one message (compact JSON) to the page's channel `channel`.
using ChannelSender = std::function<void(std::int64_t channel, std::string json)>;

// Answers false, touching nothing, for a command that is not one of the
// above. Otherwise runs it on `tasks` (they block) and replies from there.
// Arguments: "rid" (an integer) for all but the check, and for the two that
// download an optional "onEvent": the id of the page's channel (an integer)
// that receives the download events.
bool handle_command(Updater& updater, support::TaskRunner& tasks, const std::string& command,
                    const support::Json& args, ChannelSender send, Reply reply);

}  // namespace updater
