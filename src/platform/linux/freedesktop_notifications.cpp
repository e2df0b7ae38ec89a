#include "platform/linux/freedesktop_notifications.h"

#include <gio/gio.h>

#include <chrono>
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
  std::string app_name;
  std::chrono::milliseconds timeout;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // The connection and its subscriptions; changed only on the signal thread,
  // while a caller holding `connection_mutex` waits for it.
  std::mutex connection_mutex;
  GDBusConnection* connection = nullptr;
  guint subscriptions[2] = {0, 0};

  // Routes by (the server's unique bus name, its notification id): ids are
  // only unique per server, and a signal from any other sender is not the
  // server's. The signal thread takes this lock only briefly.
  using RouteKey = std::pair<std::string, std::uint32_t>;
  std::mutex routes_mutex;
  std::map<RouteKey, Target> routes;
  std::deque<RouteKey> order;
  std::shared_ptr<const ClickHandler> handler;

  // Who owns the server's name as the bus last told us (empty: nobody, or
  // not known yet), and the owner whose answer made the permission
  // "allowed". While the two are the same the permission is known without a
  // call: a unique bus name is never given out twice, so a server that ends
  // or is replaced shows up here through the watch. A failed show forgets
  // the answer, so a server that stopped answering is asked again.
  std::mutex answer_mutex;
  std::string owner;
  std::string answered_by;
  guint watch = 0;

  void forget_answer() {
    std::lock_guard lock(answer_mutex);
    answered_by.clear();
  }

  support::Result<void, std::string> notify(std::string_view identifier, std::string_view title,
                                            std::string_view body, std::string_view target);

  // Runs `work` on the signal thread and waits for it.
  void run_on_loop(std::function<void()> work) {
    struct Call {
      std::function<void()> work;
      std::promise<void> done;
    };
    Call call{std::move(work), {}};
    auto done = call.done.get_future();
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->work();
          c->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    done.wait();
  }

  // On the signal thread.
  void drop_connection() {
    if (connection == nullptr) return;
    if (watch != 0) g_bus_unwatch_name(watch);
    watch = 0;
    {
      std::lock_guard lock(answer_mutex);
      owner.clear();
      answered_by.clear();
    }
    for (guint& id : subscriptions) {
      if (id != 0) g_dbus_connection_signal_unsubscribe(connection, id);
      id = 0;
    }
    g_object_unref(connection);
    connection = nullptr;
  }

  // On the signal thread: opens the session bus and subscribes to the
  // server's signals, which are then delivered on this thread.
  void open_connection() {
    drop_connection();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      g_clear_error(&error);
      return;
    }
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection == nullptr) {
      g_clear_error(&error);
      return;
    }
    subscriptions[0] = g_dbus_connection_signal_subscribe(
        connection, kName, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::on_action, this, nullptr);
    subscriptions[1] = g_dbus_connection_signal_subscribe(
        connection, kName, kInterface, "NotificationClosed", kPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_closed, this, nullptr);
    // Without starting a server the bus could start on demand: an unowned
    // name only means that `permission` asks.
    watch = g_bus_watch_name_on_connection(connection, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &Impl::on_appeared, &Impl::on_vanished, this, nullptr);
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar* name_owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->answer_mutex);
    self->owner = name_owner != nullptr ? name_owner : "";
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->answer_mutex);
    self->owner.clear();
    self->answered_by.clear();
  }

  // A new reference to an open connection, or nullptr when there is no bus.
  GDBusConnection* open() {
    std::lock_guard lock(connection_mutex);
    if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
      run_on_loop([this] { open_connection(); });
    }
    return connection != nullptr ? static_cast<GDBusConnection*>(g_object_ref(connection))
                                 : nullptr;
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
    const RouteKey key{sender, id};
    if (g_strcmp0(action, "default") != 0) {
      self->forget(key);
      return;
    }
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

FreedesktopNotifications::FreedesktopNotifications(std::string app_name,
                                                   std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->app_name = std::move(app_name);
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
    std::lock_guard lock(impl_->connection_mutex);
    impl_->run_on_loop([impl = impl_.get()] {
      impl->drop_connection();
      g_main_loop_quit(impl->loop);
    });
  }
  impl_->thread.join();
  // Callbacks the bus had already queued for this context are dropped with it.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

Permission FreedesktopNotifications::permission() {
  if (auto known = known_permission()) return *known;
  GDBusConnection* bus = impl_->open();
  if (bus == nullptr) return Permission::unavailable;
  GError* error = nullptr;
  GDBusMessage* reply =
      impl_->call_naming_server(bus, "GetServerInformation", nullptr, impl_->timeout, &error);
  g_clear_error(&error);
  if (reply == nullptr) return Permission::unavailable;
  GVariant* answer = g_dbus_message_get_body(reply);
  const gchar* server = g_dbus_message_get_sender(reply);
  const bool answered = answer != nullptr && g_variant_is_of_type(answer, G_VARIANT_TYPE("(ssss)"));
  if (answered && server != nullptr) {
    std::lock_guard lock(impl_->answer_mutex);
    impl_->answered_by = server;
  }
  g_object_unref(reply);
  return answered ? Permission::allowed : Permission::unavailable;
}

std::optional<Permission> FreedesktopNotifications::known_permission() {
  std::lock_guard lock(impl_->answer_mutex);
  if (!impl_->owner.empty() && impl_->owner == impl_->answered_by) return Permission::allowed;
  return std::nullopt;
}

Permission FreedesktopNotifications::request_permission() { return permission(); }

support::Result<void, std::string> FreedesktopNotifications::show(std::string_view identifier,
                                                                  std::string_view title,
                                                                  std::string_view body,
                                                                  std::string_view target) {
  auto shown = impl_->notify(identifier, title, body, target);
  if (!shown) impl_->forget_answer();
  return shown;
}

support::Result<void, std::string> FreedesktopNotifications::Impl::notify(
    std::string_view identifier, std::string_view title, std::string_view body,
    std::string_view target) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  GDBusConnection* bus = open();
  if (bus == nullptr) return support::fail(std::string(kNoCenter));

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
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(kSoundName));
  // The reply names the server that gave the id.
  GDBusMessage* reply =
      call_naming_server(bus, "Notify",
                         g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", summary.c_str(),
                                       text.c_str(), &actions, &hints, -1),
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
  std::lock_guard lock(impl_->routes_mutex);
  if (!impl_->handler) impl_->handler = std::move(handler);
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
