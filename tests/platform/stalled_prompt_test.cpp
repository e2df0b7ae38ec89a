// A Secret Service whose prompts are never answered (a prompter that cannot
// be shown): every call that may prompt gives up after its limit, a read as
// refused and a write as failed, and the prompt is dismissed. The service is
// a small stand-in served by this test on a private bus; its own executable,
// because the process's session bus is pointed at that bus.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "doubles/manual_clock.h"
#include "platform/linux/secret_service_store.h"
#include "platform/private_bus.h"

namespace {

using platform::SystemCredentialStore;
using secure_store::StoreError;

// Object paths the served objects are registered at. ReadAlias answers kCollection for every
// alias, and Unlock always hands back kPrompt.
constexpr char kCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kPrompt[] = "/org/freedesktop/secrets/prompt/p1";

// The code reaches these interfaces by position: interfaces[0] is Service, [1] is Collection and
// [2] is Prompt. Reordering them here would register the wrong interface at each path.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
    <method name="Unlock">
      <arg direction="in" type="ao"/><arg direction="out" type="ao"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/><arg direction="out" type="ao"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)";

// The stand-in: a default collection that is locked, and an unlock whose
// prompt is shown to nobody. Dismissing the prompt completes it as dismissed,
// as the Secret Service specification asks. Runs on a thread of its own with
// a connection of its own.
class StalledSecretService {
 public:
  // Blocks until serve() on the new thread has set ready_ or failed_ under mutex_. Once
  // construction returns, ready() is settled.
  explicit StalledSecretService(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_ || failed_; });
  }
  // The loop runs on the service thread's own context, so the quit is queued there with
  // g_main_context_invoke. join() then waits for serve() to finish its teardown.
  ~StalledSecretService() {
    if (context_ != nullptr) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ready() const { return ready_; }
  int prompts() const { return prompts_.load(); }
  int dismissals() const { return dismissals_.load(); }

 private:
  // Pushes its own context as thread default, so the connection's callbacks are dispatched by this
  // thread's loop, not the test thread's. Any failed step leaves registered false; the later steps
  // are skipped and the error is freed once.
  void serve(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node =
        bus != nullptr ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
    bool registered = node != nullptr;
    if (registered) {
      // Static because GDBus keeps using the vtable for as long as the objects stay registered.
      // One vtable serves all three objects, and call and get_property tell them apart by name and
      // path.
      static const GDBusInterfaceVTable vtable = {
          &StalledSecretService::call, &StalledSecretService::get_property, nullptr, {}};
      bus_ = bus;
      registered =
          g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0],
                                            &vtable, this, nullptr, nullptr) != 0 &&
          g_dbus_connection_register_object(bus, kCollection, node->interfaces[1], &vtable, this,
                                            nullptr, nullptr) != 0 &&
          g_dbus_connection_register_object(bus, kPrompt, node->interfaces[2], &vtable, this,
                                            nullptr, nullptr) != 0;
    }
    // Claims the well-known service name only after all objects are registered. Calls from the
    // store to that name then reach this connection and find every path in place.
    if (registered) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      registered = owned != nullptr;
      if (owned != nullptr) g_variant_unref(owned);
    }
    if (error != nullptr) g_error_free(error);
    {
      // ready_ and failed_ are set under the mutex the constructor waits on, and the notify comes
      // after the lock is released.
      std::lock_guard lock(mutex_);
      ready_ = registered;
      failed_ = !registered;
    }
    ready_cv_.notify_all();
    // Serves calls until the destructor quits the loop, then releases everything in reverse order
    // of creation.
    if (registered) g_main_loop_run(loop_);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Dispatches by method name. SearchItems is the exception: on the collection path it returns one
  // empty list, and on the service path it returns empty unlocked and locked lists. Unlock unlocks
  // nothing and returns the prompt path, so any caller that needs the item must run the prompt.
  static void call(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*,
                   const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                   gpointer self_pointer) {
    auto* self = static_cast<StalledSecretService*>(self_pointer);
    const std::string name = method;
    if (name == "ReadAlias") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollection));
    } else if (name == "Unlock") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ao"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoo)", &none, kPrompt));
    } else if (name == "SearchItems" && std::string(path) == kCollection) {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ao"));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &none));
    } else if (name == "SearchItems") {
      GVariantBuilder unlocked, locked;
      g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
      g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(aoao)", &unlocked, &locked));
    } else if (name == "Prompt") {
      // Replies at once but never emits Completed. The caller can only leave by giving up on its
      // own limit.
      ++self->prompts_;  // shown to nobody: no answer ever comes
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Dismiss") {
      // Replies first, then emits Completed with dismissed TRUE and an empty object list, which
      // ends the caller's wait on the prompt.
      ++self->dismissals_;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(
          bus, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
          g_variant_new("(bv)", TRUE, g_variant_new_objv(nullptr, 0)), nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", name.c_str());
    }
  }

  // Locked is always TRUE, and Items is always empty. Every client sees a locked default
  // collection that lists no items.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                const gchar* property, GError**, gpointer) {
    const std::string name = property;
    if (name == "Collections") {
      const gchar* paths[] = {kCollection, nullptr};
      return g_variant_new_objv(paths, -1);
    }
    if (name == "Items") return g_variant_new_objv(nullptr, 0);
    if (name == "Label") return g_variant_new_string("Login");
    if (name == "Locked") return g_variant_new_boolean(TRUE);
    if (name == "Created" || name == "Modified") return g_variant_new_uint64(1767225600);
    (void)path;
    return nullptr;
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool failed_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Incremented on the service thread and read by the test thread, hence atomic.
  std::atomic<int> prompts_{0};
  std::atomic<int> dismissals_{0};
};

TEST(StalledPrompt, EveryPromptingCallGivesUpAfterItsLimit) {
  secret_service_test::PrivateBus bus;
  const std::string failed = bus.start_bus();
  if (!failed.empty()) GTEST_SKIP() << "no private bus: " << failed;
  bus.point_process_here();
  StalledSecretService service(bus.address());
  ASSERT_TRUE(service.ready());

  // The store measures its limit on this clock, so the test moves time with advance() instead of
  // waiting three real minutes.
  test_doubles::ManualClock clock;
  const auto limit = std::chrono::minutes(3);
  SystemCredentialStore store("org.corvane.store-test", "managed-client", limit, &clock);

  // A read that needs the prompt: refused once the limit has passed.
  auto read = std::async(std::launch::async, [&] { return store.read(); });
  // First waits until the read is sleeping on the clock. It then polls for up to 10 real seconds,
  // because the Prompt call may reach the service slightly later.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.prompts() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(service.prompts(), 1);
  // Advances 3 minutes minus 1 second (179 s), so the read must still be pending after 100 ms of
  // real time. The last second reaches 180 s, the limit, and the read gives up.
  clock.advance(limit - std::chrono::seconds(1));
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  auto refused = read.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StoreError::AccessDenied);
  // Giving up dismissed the prompt exactly once. Completed then reported it as dismissed, which
  // the store returns as a refusal.
  EXPECT_EQ(service.dismissals(), 1);

  // A write that needs the prompt: failed.
  auto write =
      std::async(std::launch::async, [&] { return store.write(support::SecretText("{}")); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Reuses the same 10-second deadline set for the read, so both waits share one budget.
  while (service.prompts() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Advancing by the whole limit at once also ends the wait. A write that gives up reports
  // Unavailable, not AccessDenied.
  clock.advance(limit);
  auto failed_write = write.get();
  ASSERT_FALSE(failed_write.ok());
  EXPECT_EQ(failed_write.error(), StoreError::Unavailable);
  EXPECT_EQ(service.dismissals(), 2);

  // Calls that never prompt are not bounded by the clock at all.
  auto quiet = store.read_without_asking();
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet.value().has_value());
}

}  // namespace
