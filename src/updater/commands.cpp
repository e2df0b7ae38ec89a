/*
 * Dispatches the updater's page commands. It decides from the command name alone whether to handle
 * one, checks the "rid" and "onEvent" arguments at once and replies straight away on bad input.
 * Otherwise it moves the reply into a task so the blocking updater call answers later from the
 * task runner.
 */
#include "updater/commands.h"

#include <utility>

namespace updater {
namespace {

// Error texts are sent as JSON strings, so quotes and control characters inside them are escaped.
std::string json_text(std::string_view text) {
  return support::write_compact(support::OrderedJson(std::string(text)));
}

std::string invalid_args(const std::string& command, std::string_view key) {
  return json_text("invalid args `" + std::string(key) + "` for command `" + command +
                   "`: expected an integer");
}

void answer(const Reply& reply, const support::Result<void, std::string>& result) {
  if (result) {
    reply(true, "null");
  } else {
    reply(false, json_text(result.error()));
  }
}

}  // namespace

bool handle_command(Updater& updater, support::TaskRunner& tasks, const std::string& command,
                    const support::Json& args, ChannelSender send, Reply reply) {
  const bool check = command == "plugin:updater|check";
  const bool download = command == "plugin:updater|download";
  const bool install = command == "plugin:updater|install";
  const bool both = command == "plugin:updater|download_and_install";
  const bool close = command == "plugin:resources|close";
  // An unknown command returns false without calling reply, leaving both untouched for another
  // handler.
  if (!check && !download && !install && !both && !close) return false;

  if (check) {
    // The updater is captured by reference, so it must outlive every task spawned here.
    tasks.spawn([&updater, reply = std::move(reply)] {
      auto found = updater.check();
      if (found) {
        reply(true, support::write_compact(*found));
      } else {
        reply(false, json_text(found.error()));
      }
    });
    return true;
  }
  auto rid = support::get_int(args, "rid");
  if (!rid) {
    reply(false, invalid_args(command, "rid"));
    return true;
  }
  // Closing runs synchronously: releasing a handle does not block.
  if (close) {
    if (updater.release(*rid)) {
      reply(true, "null");
    } else {
      reply(false, json_text("resource id " + std::to_string(*rid) + " is invalid"));
    }
    return true;
  }
  if (install) {
    tasks.spawn(
        [&updater, id = *rid, reply = std::move(reply)] { answer(reply, updater.install(id)); });
    return true;
  }
  // Without a channel the page shows no progress, and the events go nowhere.
  EventSink events = [](const support::OrderedJson&) {};
  // A present but non-integer "onEvent" is refused, while an absent one keeps the no-op sink.
  if (args.contains("onEvent")) {
    auto channel = support::get_int(args, "onEvent");
    if (!channel) {
      reply(false, invalid_args(command, "onEvent"));
      return true;
    }
    events = [send = std::move(send), id = *channel](const support::OrderedJson& message) {
      send(id, support::write_compact(message));
    };
  }
  tasks.spawn([&updater, both, id = *rid, events = std::move(events), reply = std::move(reply)] {
    answer(reply, both ? updater.download_and_install(id, events) : updater.download(id, events));
  });
  return true;
}

}  // namespace updater
