// The native side of the bridge: the page's messages arrive here, pass the
// permission check, and are answered by the shell's own plug-in commands or
// by the application's hook. Every message gets exactly one answer.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app_config/app_config.h"
#include "shell/bridge.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

namespace {

// The label of the one window; the page's commands are checked against it.
constexpr std::string_view kMainLabel = "main";

// One answer owed to the page. The first `send` wins; dropping the last
// reference without an answer sends an error so the page's promise settles.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() { send(shell::error_envelope("the command ended without an answer")); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(std::string envelope) {
    if (sent_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    run_on_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

using Pending = std::shared_ptr<PendingReply>;

// The plug-in commands the shell answers itself. False: not one of them.
bool answer_builtin(ShellHost::Impl& self, const shell::Invocation& invocation,
                    const Pending& pending) {
  const std::string& command = invocation.command;
  auto ok = [&pending](const support::OrderedJson& value) {
    pending->send(shell::envelope({true, support::write_compact(value)}));
  };
  auto bad_args = [&pending, &command] {
    pending->send(shell::error_envelope("invalid args for command " + command));
  };
  if (command == "plugin:app|version") {
    ok(self.context.package.version_text);
    return true;
  }
  if (command == "plugin:process|restart") {
    self.host->restart();
    return true;
  }
  if (command == "plugin:event|listen") {
    const std::string* event = support::get_string(invocation.args, "event");
    auto handler = support::get_int(invocation.args, "handler");
    if (!event || !handler) {
      bad_args();
    } else {
      self.subscribe(*event, *handler);
      ok(*handler);
    }
    return true;
  }
  if (command == "plugin:event|unlisten") {
    const std::string* event = support::get_string(invocation.args, "event");
    auto id = support::get_int(invocation.args, "eventId");
    if (!event || !id) {
      bad_args();
    } else {
      self.unsubscribe(*event, *id);
      ok(nullptr);
    }
    return true;
  }
  return false;
}

void handle(ShellHost::Impl& self, const std::string& message, const std::string& origin,
            std::string_view label, const Pending& pending) {
  auto invocation = shell::parse_invocation(message);
  if (!invocation) {
    pending->send(shell::error_envelope("malformed invocation"));
    return;
  }
  const std::string& command = invocation->command;
  auto verdict =
      app_config::check_call(self.context.permissions, command, {origin, label}, shell::kAppOrigin);
  if (verdict == app_config::Verdict::refused) {
    pending->send(shell::error_envelope(shell::command_not_allowed(command)));
    return;
  }
  if (verdict == app_config::Verdict::plugin_allowed &&
      answer_builtin(self, *invocation, pending)) {
    return;
  }
  commands::Resolver resolve = [pending](commands::CommandAnswer answer) {
    pending->send(shell::envelope(answer));
  };
  if (!self.hooks.invoke || !self.hooks.invoke(command, invocation->args, resolve)) {
    pending->send(shell::error_envelope(shell::command_not_found(command)));
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* self = static_cast<ShellHost::Impl*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    pending->send(shell::error_envelope("malformed invocation"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  // The origin is the page's own, as the web view reports it, never what
  // the message claims.
  const char* page = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
  handle(*self, message, shell::origin_of(page ? page : ""), kMainLabel, pending);
  return TRUE;
}

}  // namespace

void ShellHost::Impl::attach_bridge(WebKitUserContentManager* content) {
  std::string script(shell::bridge_script());
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  std::string handler(shell::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&on_message), this);
}

}  // namespace shell
