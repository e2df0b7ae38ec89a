// Events and channel messages on their way to the page. An event reaches the
// page only while it has a handler for it; the subscriptions belong to the
// page that made them. Names and payloads travel as values of a fixed
// function body, never as code.
//
// While the window is hidden, an event that repeats exactly what the page
// last got for it is dropped where it is emitted: every listener already
// holds that value, and sending it would wake the main thread, the page, the
// IPC threads and the allocators' housekeeping of both processes for nothing
// anybody sees (the notification loop repeats its unchanged settings every
// 30 seconds). A new page or a new listener of an event forgets that event's
// payload, so every listener receives at least one copy.
#include <mutex>
#include <string>
#include <string_view>

#include "shell/bridge.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

void ShellHost::Impl::subscribe(const std::string& event, std::int64_t handler) {
  subscriptions[event].insert(handler);
  forget_sent(&event);
}

bool ShellHost::Impl::worth_sending(const std::string& event, const std::string& payload) {
  std::lock_guard lock(sent_mutex);
  auto [last, first] = sent.try_emplace(event, payload);
  if (first) return true;
  if (last->second == payload && !shown.load()) return false;
  last->second = payload;
  return true;
}

void ShellHost::Impl::forget_sent(const std::string* event) {
  std::lock_guard lock(sent_mutex);
  if (event == nullptr) {
    sent.clear();
  } else {
    sent.erase(*event);
  }
}

void ShellHost::Impl::unsubscribe(const std::string& event, std::int64_t handler) {
  if (auto found = subscriptions.find(event); found != subscriptions.end()) {
    found->second.erase(handler);
    if (found->second.empty()) subscriptions.erase(found);
  }
}

void ShellHost::Impl::deliver_event(const std::string& event, const std::string& payload) {
  if (!view || subscriptions.find(event) == subscriptions.end()) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  std::string_view body = shell::deliver_function_body();
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

void ShellHost::Impl::deliver_to_channel(std::int64_t channel, const std::string& message) {
  if (!view) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "channel",
                        g_variant_new_double(static_cast<double>(channel)));
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(message.c_str()));
  std::string_view body = shell::channel_function_body();
  webkit_web_view_call_async_javascript_function(
      view, body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

void ShellHost::emit(std::string_view event, std::string json_payload) {
  Impl* self = impl_.get();
  if (!self->worth_sending(std::string(event), json_payload)) return;
  run_on_main([self, event = std::string(event), payload = std::move(json_payload)] {
    self->deliver_event(event, payload);
  });
}

void ShellHost::send_to_channel(std::int64_t channel, std::string json_message) {
  Impl* self = impl_.get();
  run_on_main([self, channel, message = std::move(json_message)] {
    self->deliver_to_channel(channel, message);
  });
}

}  // namespace shell
