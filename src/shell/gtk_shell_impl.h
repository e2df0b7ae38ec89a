// The toolkit side of ShellHost, shared by the shell's GTK files and by them
// only: each file implements the members of its concern (gtk_scheme.cpp the
// asset scheme, gtk_navigation.cpp where the page may go, gtk_bridge.cpp the
// page's commands and the shell's own plug-in commands, gtk_events.cpp event
// and channel delivery, gtk_window.cpp window "main", gtk_tray.cpp the tray
// icon and menu, gtk_process.cpp the instance, the event loop, restart and
// exit). Everything that touches GTK or WebKit runs on the main thread; the
// members other threads may use say so.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/instance.h"
#include "shell/shell_host.h"

namespace shell {

// Queues `work` on the main loop. Safe from any thread, also before the loop
// runs.
void run_on_main(std::function<void()> work);

struct ShellHost::Impl {
  const app_config::AppContext& context;
  std::vector<std::string> args;
  std::string executable;
  std::unique_ptr<shell::InstanceLock> instance;
  std::filesystem::path runtime_folder;
  ShellHooks hooks;
  ShellHost* host = nullptr;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string tray_icon_file;
  int tray_rebuilds = 0;
  bool tray_check_pending = false;
  std::map<std::string, GtkWidget*> menu_items;
  std::map<std::string, std::set<std::int64_t>> subscriptions;
  bool setup_done = false;

  // While the window is hidden, the latest payload of each event waits here
  // with the number of its emission, and goes to the page when the window is
  // shown again; any thread, under `held_mutex` (gtk_events.cpp).
  struct HeldEvent {
    std::string payload;
    std::uint64_t sequence = 0;
  };
  std::mutex held_mutex;
  std::map<std::string, HeldEvent> held;
  std::uint64_t next_sequence = 0;
  bool shown = false;
  // Main thread only: the number of the emission each event last delivered,
  // so an older payload never replaces a newer one on the page.
  std::map<std::string, std::uint64_t> delivered;

  // Filled by the instance listener's thread, emptied on the main thread.
  std::mutex launches_mutex;
  std::deque<shell::LaunchMessage> launches;  // at most kMaxQueuedLaunches
  static constexpr std::size_t kMaxQueuedLaunches = 8;

  explicit Impl(const app_config::AppContext& ctx) : context(ctx) {}

  // gtk_scheme.cpp: serves the asset table under the asset scheme of
  // `web_context`, as a secure, CORS-enabled scheme.
  void serve_assets(WebKitWebContext* web_context);

  // gtk_navigation.cpp: keeps `web_view` on the application's own origin and
  // forgets the page's subscriptions when a new page commits.
  void guard_navigation(WebKitWebView* web_view);

  // gtk_bridge.cpp: injects the bridge script into every top-frame document
  // of `content` and answers the messages it posts.
  void attach_bridge(WebKitUserContentManager* content);

  // gtk_events.cpp: the page's event subscriptions and the delivery of
  // events and channel messages to the page.
  void subscribe(const std::string& event, std::int64_t handler);
  void unsubscribe(const std::string& event, std::int64_t handler);
  // Any thread: hands `payload` of `event` to the main thread while the
  // window is shown; while it is hidden, keeps it as the event's latest
  // payload instead.
  void post_event(const std::string& event, std::string payload);
  // Main thread, from the window's show and hide signals: when shown, sends
  // the latest payload of each held event, in the order of their last
  // emission.
  void set_shown(bool now_shown);
  void deliver_event(const std::string& event, const std::string& payload, std::uint64_t sequence);
  void deliver_to_channel(std::int64_t channel, const std::string& message);

  // gtk_window.cpp: builds window "main" with its web view and loads the
  // page; the window hides on close and is never destroyed before exit.
  void build_window();

  // gtk_tray.cpp: the tray icon and its menu. `build_tray` builds the menu
  // and an indicator for it, and checks a moment later that the indicator
  // reached the tray's watcher (`check_tray_later`), replacing it when it
  // did not (`replace_indicator`).
  void build_tray();
  void create_indicator();
  void check_tray_later();
  void replace_indicator();
  static gboolean check_tray(gpointer self);
  static void on_watcher_owner(GObject* bus, GAsyncResult* result, gpointer self);

  // gtk_process.cpp: hands the launches queued so far to the hook, once the
  // setup step is done; takes later launches from `instance`; ends the
  // process after giving up the instance lock.
  void deliver_launches();
  void listen_for_launches();
  [[noreturn]] void end_process(int status);
};

}  // namespace shell
