// The fake desktop notification server (fake_notification_server.py) as a
// test fixture on the test's session bus.
//
// The constructor starts it and waits until it owns
// org.freedesktop.Notifications (throws std::runtime_error when it does not
// in time); the destructor stops it and waits until the name is free again.
// Control calls go over the bus and throw std::runtime_error on failure;
// they are meant for test bodies only.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef CORVANE_SOURCE_DIR
#error "fake_notification_server.h needs CORVANE_SOURCE_DIR (set by corvane_test)"
#endif

extern char** environ;

namespace test_doubles {

// Owns a python3 child and a session bus connection. The constructor spawns the child, waits for
// the first line on its stdout, then gets the bus. stop() undoes all three.
class FakeNotificationServer {
 public:
  // `mode` "normal", "slow" (with `delay_ms`), "failing" or "silent" (see
  // the script).
  explicit FakeNotificationServer(const std::string& mode = "normal", int delay_ms = 0) {
    const std::string script =
        std::string(CORVANE_SOURCE_DIR) + "/tests/doubles/fake_notification_server.py";
    std::vector<std::string> args = {"/usr/bin/python3",      script, "--mode", mode, "--delay-ms",
                                     std::to_string(delay_ms)};
    int out[2];
    int in[2];
    // Both pipes are close-on-exec, so the child keeps only the ends that the dup2 actions put on
    // its stdin and stdout. The closefrom action drops every other descriptor from 3 up.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      throw std::runtime_error("fake notification server: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    // posix_spawn takes char pointers. The strings in args outlive the call, so the pointers stay
    // valid.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // With no spawn attributes, the child inherits the calling thread's signal mask and
    // dispositions.
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's stdin and the read end of its stdout. Its
    // copies of the other ends are closed just above, so each side sees end of file when the other
    // goes away.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("fake notification server: cannot start /usr/bin/python3");
    }
    // Readiness is the arrival of the first newline on the child's stdout; the text itself is
    // never inspected. Chunks of up to 256 bytes are appended until a '\n' shows up, within 20
    // seconds of real time.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_fd_, POLLIN, 0};
      // A deadline already passed, a poll timeout and a poll error all count as not ready. stop()
      // kills and reaps the child before the throw.
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        stop();
        throw std::runtime_error("fake notification server: not ready in time");
      }
      char buffer[256];
      const ssize_t got = ::read(stdout_fd_, buffer, sizeof buffer);
      // A read of zero bytes means the child closed its stdout.
      if (got <= 0) {
        stop();
        throw std::runtime_error("fake notification server: ended before it was ready");
      }
      line.append(buffer, static_cast<std::size_t>(got));
    }
    GError* error = nullptr;
    // The bus is fetched only after the child is ready. The reference is released in stop(), which
    // also waits there for the name to become free.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      g_clear_error(&error);
      stop();
      throw std::runtime_error("fake notification server: no session bus");
    }
  }

  ~FakeNotificationServer() { stop(); }
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Every Notify call so far, oldest first (see the script for the fields).
  nlohmann::json calls() {
    // The reply is owned here. "(&s)" borrows the string inside it, so the text must be parsed
    // before the unref.
    GVariant* reply = call("Calls", nullptr);
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    nlohmann::json out = nlohmann::json::parse(text);
    g_variant_unref(reply);
    return out;
  }
  // How often GetServerInformation was called.
  std::uint32_t information_calls() {
    GVariant* reply = call("InformationCalls", nullptr);
    std::uint32_t count = 0;
    g_variant_get(reply, "(u)", &count);
    g_variant_unref(reply);
    return count;
  }
  void set_mode(const std::string& mode, int delay_ms = 0) {
    // The reply carries nothing needed and is released at once; failures throw from call. delay_ms
    // is sent as a D-Bus uint32.
    g_variant_unref(call("SetMode", g_variant_new("(su)", mode.c_str(), delay_ms)));
  }
  void set_capabilities(const std::vector<std::string>& names) {
    GVariantBuilder builder;
    // The builder is consumed by g_variant_new with "(as)". An empty list sends an empty array.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& name : names) g_variant_builder_add(&builder, "s", name.c_str());
    g_variant_unref(call("SetCapabilities", g_variant_new("(as)", &builder)));
  }
  // ActionInvoked(id, "default"): a click on the notification itself.
  void click(std::uint32_t id) { g_variant_unref(call("Click", g_variant_new("(u)", id))); }
  void action(std::uint32_t id, const std::string& key) {
    g_variant_unref(call("Action", g_variant_new("(us)", id, key.c_str())));
  }
  void close(std::uint32_t id, std::uint32_t reason = 2) {
    g_variant_unref(call("Close", g_variant_new("(uu)", id, reason)));
  }
  // ActionInvoked sent by a connection that does not own the name.
  void forged_click(std::uint32_t id) {
    g_variant_unref(call("Foreign", g_variant_new("(us)", id, "default")));
  }

  // Stops the server and waits until the name has no owner.
  void stop() {
    // Closing stdin first lets the script see end of file, then SIGTERM follows and waitpid
    // blocks, retrying on EINTR. Repeated calls do nothing further, since the descriptors and pid_
    // become -1 and bus_ becomes null.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (bus_ != nullptr) {
      wait_until_unowned();
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }

 private:
  // A synchronous call to the test interface at the fixed name and path, with a 10-second timeout.
  // A floating parameters value is consumed by the call. The caller must unref the reply; a null
  // reply becomes a runtime_error carrying the GLib message.
  GVariant* call(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.corvane.test.FakeNotifications", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (reply == nullptr) {
      std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error(std::string("fake notification server: ") + method + ": " + message);
    }
    return reply;
  }

  // Asks the bus daemon NameHasOwner every 5 ms for up to 10 seconds. A failed query and the
  // deadline both return silently, so stop() never throws from here.
  void wait_until_unowned() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply == nullptr) {
        g_clear_error(&error);
        return;
      }
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      if (!owned) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace test_doubles
