// Events and channel messages on their way to the page. An event reaches the
// page only while it has a handler for it; the subscriptions belong to the
// page that made them. Names and payloads travel as values of a fixed
// function body, never as code.
//
// While the window is hidden, events are held back rather than sent: only
// the latest payload of each is kept, and those go to the page when the
// window is shown again, in the order of their last emission. Every event
// the page follows replaces a value it shows, so the latest payload leaves it
// as every payload in turn would have, and sending each one to a page nobody
// sees would wake the main thread, the page, the IPC threads and the
// allocators' housekeeping of both processes for nothing (the notification
// loop repeats its settings every 30 seconds, a scheduled sync reports each
// step). A listener that subscribes while the window is hidden, on this page
// or a new one, gets the held value when it is shown. Channel messages are
// answers to commands the page waits for and are never held.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/gtk_shell_impl.h"

namespace shell {

void ShellHost::Impl::subscribe(const std::string& event, std::int64_t handler) {
  subscriptions[event].insert(handler);
}

void ShellHost::Impl::post_event(const std::string& event, std::string payload) {
  std::lock_guard lock(held_mutex);
  std::uint64_t sequence = ++next_sequence;
  if (!shown) {
    held[event] = HeldEvent{std::move(payload), sequence};
    return;
  }
  // Posted under the lock, so a payload emitted while shown reaches the
  // main loop before a later show could send a held one.
  run_on_main([this, event, payload = std::move(payload), sequence] {
    deliver_event(event, payload, sequence);
  });
}

void ShellHost::Impl::set_shown(bool now_shown) {
  std::vector<std::pair<std::string, HeldEvent>> waiting;
  {
    std::lock_guard lock(held_mutex);
    if (shown == now_shown) return;
    shown = now_shown;
    if (!shown) return;
    waiting.assign(std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    held.clear();
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
  for (const auto& [event, held_event] : waiting) {
    deliver_event(event, held_event.payload, held_event.sequence);
  }
}

void ShellHost::Impl::unsubscribe(const std::string& event, std::int64_t handler) {
  if (auto found = subscriptions.find(event); found != subscriptions.end()) {
    found->second.erase(handler);
    if (found->second.empty()) subscriptions.erase(found);
  }
}

void ShellHost::Impl::deliver_event(const std::string& event, const std::string& payload,
                                    std::uint64_t sequence) {
  // A payload posted while shown may still wait in the main loop when the
  // window is hidden and shown again, after a newer one was held and sent.
  std::uint64_t& last = delivered[event];
  if (sequence < last) return;
  last = sequence;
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
  impl_->post_event(std::string(event), std::move(json_payload));
}

void ShellHost::send_to_channel(std::int64_t channel, std::string json_message) {
  Impl* self = impl_.get();
  run_on_main([self, channel, message = std::move(json_message)] {
    self->deliver_to_channel(channel, message);
  });
}

}  // namespace shell
