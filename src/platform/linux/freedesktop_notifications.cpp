#include "platform/linux/freedesktop_notifications.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "support/utf8.h"

namespace platform {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kNoCenter = "notification centre is unavailable";
constexpr const char* kNotConfirmed = "the system did not confirm the notification";
// The label of the default action; servers that draw it as a button show it.
constexpr const char* kOpenLabel = "Открыть";
// The freedesktop sound theme's name for an incoming message.
constexpr const char* kSoundName = "message-new-instant";
// Clicks are routed for at most this many notifications; a server that never
// reports a close cannot make the table grow without end.
constexpr std::size_t kRouteLimit = 256;

struct Target {
  std::string identifier;
  std::optional<std::string> target;
};

bool no_server(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

bool timed_out(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

std::string error_text(GError* error) {
  if (no_server(error)) return kNoCenter;
  if (timed_out(error)) return kNotConfirmed;
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : "";
  if (text.empty()) text = "the notification server refused the notification";
  return FreedesktopNotifications::plain_text(text, false);
}

}  // namespace

struct FreedesktopNotifications::Impl {
  Identity identity;
  std::chrono::milliseconds timeout;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // The connection as callers see it. It is changed only on the signal
  // thread, under `bus_mutex`; a caller takes a reference under the lock and
  // waits for a connection attempt on `bus_changed`, which releases the lock
  // while it waits. Attempts are numbered: a caller waits for the end of the
  // one that was under way (or that it started) when it came.
  std::mutex bus_mutex;
  std::condition_variable bus_changed;
  GDBusConnection* connection = nullptr;
  std::uint64_t attempts_started = 0;
  std::uint64_t attempts_ended = 0;
  bool last_attempt_timed_out = false;
  bool closing = false;

  // The signal thread's own: the subscriptions of `connection`, its name
  // watch, and the attempt under way (its number, the cancellable that stops
  // it and the timer that ends it).
  guint subscriptions[2] = {0, 0};
  guint watch = 0;
  bool watch_reported = false;
  std::uint64_t pending = 0;
  GCancellable* pending_cancel = nullptr;
  GSource* pending_timer = nullptr;

  // Routes by (the server's unique bus name, its notification id): ids are
  // only unique per server, and a signal from any other sender is not the
  // server's. The signal thread takes this lock only briefly.
  using RouteKey = std::pair<std::string, std::uint32_t>;
  std::mutex routes_mutex;
  std::map<RouteKey, Target> routes;
  std::deque<RouteKey> order;
  std::shared_ptr<const ClickHandler> handler;

  std::mutex available_mutex;
  std::shared_ptr<const std::function<void()>> available;

  support::Result<void, std::string> notify(std::string_view identifier, std::string_view title,
                                            std::string_view body, std::string_view target);

  // Runs `work` on the signal thread later, never inside this call (also
  // when called there), and returns at once.
  void post(std::function<void()> work) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // On the signal thread: forgets the connection, its subscriptions and its
  // watch. Calls under way keep their own references.
  void drop_connection() {
    if (watch != 0) g_bus_unwatch_name(watch);
    watch = 0;
    GDBusConnection* old = nullptr;
    {
      std::lock_guard lock(bus_mutex);
      std::swap(old, connection);
    }
    if (old == nullptr) return;
    for (guint& id : subscriptions) {
      if (id != 0) g_dbus_connection_signal_unsubscribe(old, id);
      id = 0;
    }
    g_object_unref(old);
  }

  // On the signal thread: stops the attempt under way, if any.
  void stop_attempt() {
    if (pending_timer != nullptr) {
      g_source_destroy(pending_timer);
      g_source_unref(pending_timer);
      pending_timer = nullptr;
    }
    if (pending_cancel != nullptr) {
      g_cancellable_cancel(pending_cancel);
      g_object_unref(pending_cancel);
      pending_cancel = nullptr;
    }
    pending = 0;
  }

  // On the signal thread: attempt `attempt` ended with `opened` (nullptr: no
  // bus, or none in time). Takes `opened`.
  void end_attempt(std::uint64_t attempt, GDBusConnection* opened, bool timed_out = false) {
    stop_attempt();
    if (opened != nullptr) {
      subscriptions[0] = g_dbus_connection_signal_subscribe(
          opened, kName, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &Impl::on_action, this, nullptr);
      subscriptions[1] = g_dbus_connection_signal_subscribe(
          opened, kName, kInterface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &Impl::on_closed, this, nullptr);
      // Without starting a server the bus could start on demand. Its first
      // report is the state that the next question finds anyway; a later
      // owner is a server that came since.
      watch_reported = false;
      watch = g_bus_watch_name_on_connection(opened, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &Impl::on_appeared, &Impl::on_vanished, this, nullptr);
    }
    {
      std::lock_guard lock(bus_mutex);
      connection = opened;
      attempts_ended = attempt;
      last_attempt_timed_out = timed_out;
    }
    bus_changed.notify_all();
  }

  // On the signal thread: opens the session bus on a worker thread of GLib's
  // (finding the address may start a helper, and a bus may accept and never
  // answer); the attempt ends when it is open or when `timeout` has passed.
  void begin_connect(std::uint64_t attempt) {
    drop_connection();
    stop_attempt();
    {
      std::lock_guard lock(bus_mutex);
      if (closing) {
        attempts_ended = attempt;
        bus_changed.notify_all();
        return;
      }
    }
    pending = attempt;
    pending_cancel = g_cancellable_new();
    GTask* task = g_task_new(nullptr, pending_cancel, &Impl::on_connected, this);
    g_task_set_task_data(task, new std::uint64_t(attempt),
                         [](gpointer data) { delete static_cast<std::uint64_t*>(data); });
    g_task_run_in_thread(task, &Impl::connect_in_thread);
    g_object_unref(task);
    pending_timer =
        g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(timeout.count(), 1)));
    g_source_set_callback(
        pending_timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          // The timer is destroyed by `end_attempt`; a fired one is dropped
          // from the context when this returns.
          g_source_unref(self->pending_timer);
          self->pending_timer = nullptr;
          self->end_attempt(self->pending, nullptr, true);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(pending_timer, context);
  }

  // On a worker thread: the connection, or the error.
  static void connect_in_thread(GTask* task, gpointer, gpointer, GCancellable* cancel) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (address == nullptr) {
      g_task_return_error(task, error);
      return;
    }
    GDBusConnection* opened = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    g_free(address);
    if (opened == nullptr) {
      g_task_return_error(task, error);
      return;
    }
    g_task_return_pointer(task, opened, g_object_unref);
  }

  // On the signal thread, when the worker is done. A connection that comes
  // after its attempt ended (too late, or replaced) is closed unused.
  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GTask* task = G_TASK(result);
    const std::uint64_t attempt = *static_cast<std::uint64_t*>(g_task_get_task_data(task));
    GError* error = nullptr;
    auto* opened = static_cast<GDBusConnection*>(g_task_propagate_pointer(task, &error));
    g_clear_error(&error);
    if (attempt != self->pending || self->pending == 0) {
      if (opened != nullptr) {
        g_dbus_connection_close(opened, nullptr, nullptr, nullptr);
        g_object_unref(opened);
      }
      return;
    }
    self->end_attempt(attempt, opened);
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool came = self->watch_reported;
    self->watch_reported = true;
    if (!came) return;
    std::shared_ptr<const std::function<void()>> call;
    {
      std::lock_guard lock(self->available_mutex);
      call = self->available;
    }
    if (!call || !*call) return;
    try {
      (*call)();
    } catch (...) {
      // Nothing to undo: the next question finds the server anyway.
    }
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->watch_reported = true;
  }

  // A reference to an open connection, opened now if need be, by
  // `deadline`. nullptr with `in_time` false: no connection by then;
  // nullptr with `in_time` true: there is no bus.
  struct Opened {
    GDBusConnection* bus = nullptr;
    bool in_time = true;
  };
  Opened open(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(bus_mutex);
    const auto usable = [&] {
      return connection != nullptr && !g_dbus_connection_is_closed(connection);
    };
    if (usable()) return {static_cast<GDBusConnection*>(g_object_ref(connection)), true};
    if (closing) return {};
    if (attempts_started == attempts_ended) {
      const std::uint64_t attempt = ++attempts_started;
      lock.unlock();
      post([this, attempt] { begin_connect(attempt); });
      lock.lock();
    }
    const std::uint64_t awaited = attempts_started;
    if (!bus_changed.wait_until(lock, deadline,
                                [&] { return closing || attempts_ended >= awaited; })) {
      return {nullptr, false};
    }
    if (usable()) return {static_cast<GDBusConnection*>(g_object_ref(connection)), true};
    return {nullptr, closing || !last_attempt_timed_out};
  }

  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  }

  // A method call of the server, bounded by `limit`; the reply or the error.
  GVariant* call(GDBusConnection* bus, const char* method, GVariant* parameters,
                 const GVariantType* reply, std::chrono::milliseconds limit, GError** error) {
    const auto ms = std::max<std::int64_t>(limit.count(), 1);
    return g_dbus_connection_call_sync(bus, kName, kPath, kInterface, method, parameters, reply,
                                       G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(ms), nullptr,
                                       error);
  }

  // The same, sent as a message so that the reply names the server that
  // answered: the reply (its body unchecked) or nullptr with the error.
  // Takes `bus`.
  GDBusMessage* call_naming_server(GDBusConnection* bus, const char* method, GVariant* parameters,
                                   std::chrono::milliseconds limit, GError** error) {
    GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kInterface, method);
    if (parameters != nullptr) g_dbus_message_set_body(message, parameters);
    const auto ms = std::max<std::int64_t>(limit.count(), 1);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(ms), nullptr, nullptr,
        error);
    g_object_unref(message);
    g_object_unref(bus);
    if (reply != nullptr && g_dbus_message_to_gerror(reply, error)) {
      g_object_unref(reply);
      reply = nullptr;
    }
    return reply;
  }

  void keep_route(RouteKey key, Target target) {
    std::lock_guard lock(routes_mutex);
    if (routes.insert_or_assign(key, std::move(target)).second) order.push_back(std::move(key));
    while (order.size() > kRouteLimit) {
      routes.erase(order.front());
      order.pop_front();
    }
  }

  void forget(const RouteKey& key) {
    std::lock_guard lock(routes_mutex);
    if (routes.erase(key) > 0) std::erase(order, key);
  }

  static void on_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // Only a click on the notification itself opens anything; another
    // action leaves the route for a later click.
    if (g_strcmp0(action, "default") != 0) return;
    const RouteKey key{sender, id};
    std::optional<Target> clicked;
    std::shared_ptr<const ClickHandler> handler;
    {
      std::lock_guard lock(self->routes_mutex);
      auto found = self->routes.find(key);
      if (found != self->routes.end()) clicked = found->second;
      handler = self->handler;
    }
    if (!clicked || !handler) return;
    try {
      (*handler)(clicked->identifier, clicked->target);
    } catch (...) {
      // A click has no visible failure.
    }
  }

  static void on_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer data) {
    if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    static_cast<Impl*>(data)->forget({sender, id});
  }
};

FreedesktopNotifications::FreedesktopNotifications(Identity identity,
                                                   std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->identity = std::move(identity);
  impl_->timeout = timeout;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([context = impl_->context, loop = impl_->loop] {
    pthread_setname_np(pthread_self(), "corvane-notify");
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
}

FreedesktopNotifications::~FreedesktopNotifications() {
  {
    std::lock_guard lock(impl_->bus_mutex);
    impl_->closing = true;
  }
  impl_->bus_changed.notify_all();
  // The signal thread never waits on the bus, so it gets to this at once.
  std::promise<void> stopped;
  auto done = stopped.get_future();
  impl_->post([impl = impl_.get(), &stopped] {
    impl->stop_attempt();
    impl->drop_connection();
    g_main_loop_quit(impl->loop);
    stopped.set_value();
  });
  done.wait();
  impl_->thread.join();
  // Callbacks the bus had already queued for this context are dropped with
  // it; a worker still opening a connection ends on its own, and its result
  // is never delivered.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

Permission FreedesktopNotifications::permission() {
  const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
  GDBusConnection* bus = impl_->open(deadline).bus;
  if (bus == nullptr) return Permission::unavailable;
  const auto limit = Impl::left(deadline);
  if (limit.count() <= 0) {
    g_object_unref(bus);
    return Permission::unavailable;
  }
  GError* error = nullptr;
  GVariant* reply =
      impl_->call(bus, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), limit, &error);
  g_object_unref(bus);
  g_clear_error(&error);
  if (reply == nullptr) return Permission::unavailable;
  g_variant_unref(reply);
  return Permission::allowed;
}

Permission FreedesktopNotifications::request_permission() { return permission(); }

support::Result<void, std::string> FreedesktopNotifications::show(std::string_view identifier,
                                                                  std::string_view title,
                                                                  std::string_view body,
                                                                  std::string_view target) {
  return impl_->notify(identifier, title, body, target);
}

support::Result<void, std::string> FreedesktopNotifications::Impl::notify(
    std::string_view identifier, std::string_view title, std::string_view body,
    std::string_view target) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] { return Impl::left(deadline); };
  const Opened opened = open(deadline);
  GDBusConnection* bus = opened.bus;
  if (bus == nullptr) return support::fail(std::string(opened.in_time ? kNoCenter : kNotConfirmed));
  if (left().count() <= 0) {
    g_object_unref(bus);
    return support::fail(std::string(kNotConfirmed));
  }

  GError* error = nullptr;
  GVariant* capabilities =
      call(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), left(), &error);
  if (capabilities == nullptr) {
    g_object_unref(bus);
    std::string text = error_text(error);
    g_clear_error(&error);
    return support::fail(std::move(text));
  }
  bool markup = false;
  {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(capabilities, "(as)", &names);
    while (g_variant_iter_next(names, "&s", &name))
      markup = markup || g_strcmp0(name, "body-markup") == 0;
    g_variant_iter_free(names);
    g_variant_unref(capabilities);
  }
  if (left().count() <= 0) {
    g_object_unref(bus);
    return support::fail(std::string(kNotConfirmed));
  }

  const std::string summary = FreedesktopNotifications::plain_text(title, false);
  const std::string text = FreedesktopNotifications::plain_text(body, markup);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", kOpenLabel);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (!identity.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(identity.desktop_entry.c_str()));
  }
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSoundName));
  // The reply names the server that gave the id.
  GDBusMessage* reply = call_naming_server(
      bus, "Notify",
      g_variant_new("(susssasa{sv}i)", identity.app_name.c_str(), 0u, identity.icon.c_str(),
                    summary.c_str(), text.c_str(), &actions, &hints, -1),
      left(), &error);
  if (reply == nullptr) {
    std::string failure = error_text(error);
    g_clear_error(&error);
    return support::fail(std::move(failure));
  }
  GVariant* answer = g_dbus_message_get_body(reply);
  const gchar* server = g_dbus_message_get_sender(reply);
  if (answer == nullptr || server == nullptr ||
      !g_variant_is_of_type(answer, G_VARIANT_TYPE("(u)"))) {
    g_object_unref(reply);
    return support::fail(std::string("the notification server answered without an id"));
  }
  guint32 id = 0;
  g_variant_get(answer, "(u)", &id);
  Impl::RouteKey key{server, id};
  g_object_unref(reply);
  Target route{std::string(identifier), std::nullopt};
  if (!target.empty()) route.target = std::string(target);
  keep_route(std::move(key), std::move(route));
  return {};
}

void FreedesktopNotifications::install(std::shared_ptr<const ClickHandler> handler) {
  if (!handler) return;
  // Set in turn with the bus's signals, on the thread that handles them: a
  // click already received is dropped, every later one reaches the handler,
  // however far the signal thread lags behind.
  impl_->post([impl = impl_.get(), handler = std::move(handler)]() mutable {
    std::lock_guard lock(impl->routes_mutex);
    if (!impl->handler) impl->handler = std::move(handler);
  });
}

void FreedesktopNotifications::on_available(std::function<void()> available) {
  auto call =
      available ? std::make_shared<const std::function<void()>>(std::move(available)) : nullptr;
  std::lock_guard lock(impl_->available_mutex);
  impl_->available = std::move(call);
}

std::string FreedesktopNotifications::plain_text(std::string_view text, bool markup) {
  std::string valid;
  support::utf8::append_replacing_invalid(valid, text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) {
      out.append(support::utf8::kReplacementText);
    } else if (markup && c == '&') {
      out.append("&amp;");
    } else if (markup && c == '<') {
      out.append("&lt;");
    } else if (markup && c == '>') {
      out.append("&gt;");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform
