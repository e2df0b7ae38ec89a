// A private D-Bus session for the tests of the Secret Service store: its own
// bus daemon (no activatable services, so nothing the test did not start can
// appear on it, no graphical prompter included) and, on request, a
// gnome-keyring daemon with an unlocked default collection. Everything lives
// in a temporary folder and is stopped by process id when the object goes.
//
// The test process's session bus is this one from `point_process_here()`
// on: GLib connects to it at the first use and keeps that connection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doubles/temp_folder.h"

extern char** environ;

namespace secret_service_test {

inline constexpr char kKeyringPassword[] = "store-test-keyring-pass";

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the bus daemon. Empty on success, else why it could not start.
  std::string start_bus() {
    std::filesystem::create_directories(folder_ / "bus");
    const auto config = folder_ / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
        << (folder_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    auto pid =
        spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"},
              -1, out[1]);
    close(out[1]);
    if (!pid) {
      close(out[0]);
      return "dbus-daemon could not be started";
    }
    bus_pid_ = *pid;
    address_ = read_line(out[0], std::chrono::seconds(10));
    close(out[0]);
    if (address_.empty()) return "dbus-daemon printed no address";
    return {};
  }

  // Makes this bus the test process's session bus. Call before any GLib bus use.
  void point_process_here() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

  // Starts gnome-keyring's secret component and waits for its name. With
  // `with_login_keyring`, the daemon makes its login collection, unlocked
  // with kKeyringPassword, and the test waits for it to become the default
  // collection; without, the service has no default collection at all.
  // Empty on success.
  std::string start_keyring(bool with_login_keyring = true) {
    for (const char* sub : {"home", "data", "config", "cache"}) {
      std::filesystem::create_directories(folder_ / sub);
    }
    std::filesystem::create_directories(folder_ / "run");
    chmod((folder_ / "run").c_str(), 0700);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return "no pipe";
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (with_login_keyring) argv.push_back("--unlock");
    auto pid = spawn(argv, in[0], -1);
    close(in[0]);
    if (!pid) {
      close(in[1]);
      return "gnome-keyring-daemon could not be started";
    }
    keyring_pid_ = *pid;
    const std::string password = with_login_keyring ? kKeyringPassword : "";
    const bool sent =
        write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    close(in[1]);
    if (!sent) return "gnome-keyring-daemon took no password";

    GDBusConnection* bus = connection();
    if (bus == nullptr) return "the private bus refused the test's connection";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (name_has_owner(bus, "org.freedesktop.secrets") &&
          (!with_login_keyring || default_alias_set(bus))) {
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "gnome-keyring-daemon did not offer an unlocked default collection within 10 s";
  }

  // The process's shared session connection, kept alive even if the bus goes away.
  static GDBusConnection* connection() {
    static GDBusConnection* bus = [] {
      GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (c != nullptr) g_dbus_connection_set_exit_on_close(c, FALSE);
      return c;
    }();
    return bus;
  }

  void stop() {
    for (pid_t* pid : {&keyring_pid_, &bus_pid_}) {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        int status = 0;
        waitpid(*pid, &status, 0);
        *pid = -1;
      }
    }
  }

  const std::string& address() const { return address_; }

 private:
  // Starts `argv` with a clean environment: this bus, the temporary home and
  // XDG folders, and no display, so no graphical prompt can ever appear.
  std::optional<pid_t> spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" ||
          name.rfind("XDG_", 0) == 0 || name.rfind("DBUS_", 0) == 0 ||
          name.rfind("GNOME_", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + (folder_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (folder_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (folder_ / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());
    if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd >= 0 ? stdin_fd : devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    if (rc != 0) return std::nullopt;
    return pid;
  }

  static std::string read_line(int fd, std::chrono::seconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }

  static bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  static bool default_alias_set(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    const bool set = path != nullptr && std::strcmp(path, "/") != 0;
    g_variant_unref(reply);
    return set;
  }

  // dbus-daemon refuses a socket path of more than 99 bytes, and the bus
  // listens at "<folder>/bus/dbus-" and ten random characters: below a deep
  // $TMPDIR the folder is made in /tmp instead.
  static std::filesystem::path short_parent() {
    const auto parent = test_doubles::TempFolder::default_parent();
    constexpr std::size_t kBelow = sizeof("/corvane-test-XXXXXX/bus/dbus-XXXXXXXXXX") - 1;
    return parent.string().size() + kBelow > 99 ? std::filesystem::path("/tmp") : parent;
  }

  test_doubles::TempFolder temp_{short_parent()};
  std::filesystem::path folder_ = temp_.path();
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace secret_service_test
