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

#include <atomic>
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
  std::map<std::string, GtkWidget*> menu_items;
  std::map<std::string, std::set<std::int64_t>> subscriptions;
  bool setup_done = false;

  // The payload each event last sent to the page, in the order the events go
  // to the main thread, and whether the window is shown; any thread, under
  // `sent_mutex` (gtk_events.cpp).
  std::mutex sent_mutex;
  std::map<std::string, std::string> sent;
  std::atomic<bool> shown{false};

  // Filled by the instance listener's thread, emptied on the main thread.
  std::mutex launches_mutex;
  std::deque<shell::LaunchMessage> launches;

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
  void deliver_event(const std::string& event, const std::string& payload);
  // Any thread: false when `payload` repeats what the page last got for
  // `event` while the window is hidden (the event is then dropped); true,
  // remembering it, otherwise.
  bool worth_sending(const std::string& event, const std::string& payload);
  // Any thread: forgets what was sent for `event`, or for every event.
  void forget_sent(const std::string* event);
  void deliver_to_channel(std::int64_t channel, const std::string& message);

  // gtk_window.cpp: builds window "main" with its web view and loads the
  // page; the window hides on close and is never destroyed before exit.
  void build_window();

  // gtk_tray.cpp: the tray icon and its menu.
  void build_tray();

  // gtk_process.cpp: hands the launches queued so far to the hook, once the
  // setup step is done; takes later launches from `instance`; ends the
  // process after giving up the instance lock.
  void deliver_launches();
  void listen_for_launches();
  [[noreturn]] void end_process(int status);
};

}  // namespace shell
