/*
 * Holds the commands the window may call. Each entry gives a name, whether it runs on a task
 * (kAsync) or the main thread (kMain), an optional single-argument spec, and a handler that calls
 * one module and turns its result into page JSON. command_table builds the list once, and
 * find_command searches it by name.
 */
#include "commands/command_table.h"

#include <vector>

#include "authorization/account.h"
#include "authorization/commands.h"
#include "authorization/credentials.h"
#include "authorization/status_json.h"
#include "commands/shell_commands.h"
#include "companion_sync/supervisor.h"
#include "connection_check/commands.h"
#include "consents/commands.h"
#include "disconnect/disconnect.h"
#include "first_use/get_first_use.h"
#include "legacy/retirement.h"
#include "notifications/commands.h"
#include "restore/restore.h"

namespace commands {
namespace {

using support::Json;
using support::OrderedJson;
using Answer = support::Result<OrderedJson, core::CommandFailure>;

// Adapts a module's answer to JSON: `render` turns the success value into
// the page's JSON form; failures pass through unchanged.
template <class R, class Render>
Answer answer(R&& result, Render&& render) {
  // The error passes through support::fail unchanged, while the success type changes to
  // OrderedJson.
  if (!result) return support::fail(result.error());
  return render(*result);
}

// For bodies that answer nothing: null on success.
template <class R>
Answer null_answer(const R& result) {
  // The success value is discarded; the page learns only whether the call succeeded.
  if (!result) return support::fail(result.error());
  return OrderedJson(nullptr);
}

// A value that may be absent: null when it is.
template <class T, class Render>
OrderedJson or_null(const std::optional<T>& value, Render&& render) {
  // Used where a module answers an optional value, so "nothing" reaches the page as null, not as a
  // failure.
  return value ? render(*value) : OrderedJson(nullptr);
}

// The validator for start_authorization's argument. Its handler dereferences a second
// read_start_input of the same value, so it relies on this check having accepted the value.
bool accepts_start_input(const Json& value) {
  return authorization::read_start_input(value).has_value();
}

// Names for each spec's second field, which picks where the handler runs: false is the main
// thread, true a task.
constexpr bool kMain = false;
constexpr bool kAsync = true;

std::vector<CommandSpec> build_table() {
  // Renderers shared by handlers that answer the same shape. get_sync_overview, sync_now and
  // restore_sync all answer an overview; pending_consents and grant_consent both answer the
  // consent list.
  const auto overview = [](const sync_status::SyncOverview& o) { return sync_status::to_json(o); };
  const auto consents = [](const std::vector<consents::PendingConsent>& list) {
    return consents::to_json(list);
  };
  return {
      {"get_companion_snapshot",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return answer(authorization::get_companion_snapshot(app),
                       [](const auto& snapshot) { return snapshot.to_json(); });
       }},
      {"start_authorization", kAsync,
       ArgumentSpec{"input", ArgType::Object, &accepts_start_input, "a start-authorization input"},
       [](const core::App& app, const Json& input) -> Answer {
         return answer(
             authorization::start_authorization(app, *authorization::read_start_input(input)),
             [](const auto& output) { return output.to_json(); });
       }},
      {"cancel_authorization",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         // Answers the resulting status in the same JSON form the window reads from status_json.
         return answer(authorization::cancel_authorization(app),
                       [](const auto& status) { return authorization::status_json(status); });
       }},
      {"unlock_credentials",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return answer(authorization::unlock_credentials(app),
                       [](const auto& status) { return authorization::status_json(status); });
       }},
      {"get_connected_account",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         // The account is optional inside a successful result, so no account gives null while a
         // lookup failure still fails.
         return answer(authorization::get_connected_account(app), [](const auto& account) {
           return or_null(account, [](const auto& a) { return a.to_json(); });
         });
       }},
      {"disconnect_computer",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return answer(disconnect::disconnect_computer(app),
                       [](const auto& o) { return disconnect::to_json(o); });
       }},
      {"open_authorization_page",
       kMain,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return null_answer(authorization::open_authorization_page(app));
       }},
      {"get_sync_overview",
       kMain,
       {},
       [overview](const core::App& app, const Json&) -> Answer {
         return answer(companion_sync::get_sync_overview(app), overview);
       }},
      {"sync_now",
       kMain,
       {},
       [overview](const core::App& app, const Json&) -> Answer {
         return answer(companion_sync::sync_now(app), overview);
       }},
      {"restore_sync",
       kAsync,
       {},
       [overview](const core::App& app, const Json&) -> Answer {
         return answer(restore::restore_sync(app), overview);
       }},
      {"get_first_use",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return answer(first_use::get_first_use(app), [](const auto& checklist) {
           return or_null(checklist, [](const auto& c) { return first_use::to_json(c); });
         });
       }},
      {"pending_consents",
       kMain,
       {},
       [consents](const core::App& app, const Json&) -> Answer {
         return answer(consents::pending_consents(app), consents);
       }},
      {"grant_consent", kAsync, ArgumentSpec{"key", ArgType::Text},
       [consents](const core::App& app, const Json& key) -> Answer {
         // Relies on the spec declaring the argument as Text, so get<std::string> meets a string.
         return answer(consents::grant_consent(app, key.get<std::string>()), consents);
       }},
      {"check_connection",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return answer(connection_check::check_connection(app),
                       [](const auto& outcome) { return connection_check::to_json(outcome); });
       }},
      {"last_connection_check",
       kMain,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return answer(connection_check::last_connection_check(app), [](const auto& check) {
           return or_null(check, [](const auto& c) { return connection_check::to_json(c); });
         });
       }},
      {"open_console_page", kMain, ArgumentSpec{"page", ArgType::Text},
       [](const core::App& app, const Json& page) -> Answer {
         // The page name goes to open_console_page as given; only success or failure reaches the
         // page, as null.
         return null_answer(open_console_page(app, page.get<std::string>()));
       }},
      {"ended_terminal_connection",
       kMain,
       {},
       [](const core::App& app, const Json&) -> Answer {
         auto home = core::user_home(app);
         // A failed home-folder lookup becomes the command's failure before the legacy check runs.
         if (!home) return support::fail(home.error());
         // No adapter here: the legacy answer is a plain optional, written as null when absent.
         return support::or_null(legacy::ended_terminal_connection(*home));
       }},
      {"dismiss_ended_terminal_connection",
       kMain,
       {},
       [](const core::App& app, const Json&) -> Answer {
         auto home = core::user_home(app);
         if (!home) return support::fail(home.error());
         legacy::dismiss_ended_terminal_connection(*home);
         // Once the home folder is found, dismissing always answers null.
         return OrderedJson(nullptr);
       }},
      {"get_notification_settings",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         // This lookup cannot fail here, so its value is rendered directly, with no Result to
         // unwrap.
         return notifications::to_json(notifications::get_notification_settings(app));
       }},
      {"set_notifications_on_this_computer", kAsync, ArgumentSpec{"enabled", ArgType::Boolean},
       [](const core::App& app, const Json& enabled) -> Answer {
         return answer(notifications::set_notifications_on_this_computer(app, enabled.get<bool>()),
                       [](const auto& settings) { return notifications::to_json(settings); });
       }},
      {"open_attention", kMain, ArgumentSpec{"id", ArgType::Text},
       [](const core::App& app, const Json& id) -> Answer {
         return null_answer(notifications::open_attention(app, id.get<std::string>()));
       }},
      // A task, not the main thread: the settings panel gets a few seconds to
      // fail before its start counts as a success.
      {"open_notification_settings",
       kAsync,
       {},
       [](const core::App& app, const Json&) -> Answer {
         return null_answer(notifications::open_notification_settings(app));
       }},
      {"set_launch_at_login", kMain, ArgumentSpec{"enabled", ArgType::Boolean},
       [](const core::App& app, const Json& enabled) -> Answer {
         return answer(set_launch_at_login(app, enabled.get<bool>()),
                       [](bool now) { return OrderedJson(now); });
       }},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // A function-local static: built on the first call, initialised once even if threads race, and
  // never rebuilt, so the pointers find_command returns stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    // Returns the first entry with a matching name; an unknown name gives nullptr.
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace commands
