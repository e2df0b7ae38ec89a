// The desktop shell as the composition root drives it: claim the single
// instance, then build the window, tray and bridge from the application
// context and run the event loop. Implemented by the GTK/WebKit shell
// (corvane_shell); no GTK type appears here.
//
// Use, on the main thread:
//   auto claim = shell::ShellHost::claim(context, args);
//   if (claim.role == shell::LaunchRole::handed_over) return 0;
//   ... build the App with claim.host as its Shell ...
//   return claim.host->run(hooks);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/shell.h"
#include "support/json.h"

namespace app_config {
struct AppContext;
}

namespace shell {

// What the application plugs into the shell. Every hook runs on the main
// thread; none may block for long. An empty hook is skipped.
struct ShellHooks {
  // Runs once when the event loop is ready, after the window "main" (hidden
  // on close), the tray icon and its menu exist. An error text ends start-up:
  // "Failed to setup app: <error>" on standard error, exit status 101.
  std::function<std::optional<std::string>()> setup;
  // A later launch of the executable handed over its arguments (program path
  // first, as given) and its working folder. Launches that arrive before
  // `setup` finished are delivered right after it, in order. The shell does
  // not bring the window forward by itself. URLs of the "corvane" scheme that
  // the desktop opens while the application runs arrive this way too.
  std::function<void(std::vector<std::string> args, std::string cwd)> second_launch;
  // A tray menu item was chosen: "show", "sync" or "quit".
  std::function<void(std::string_view item_id)> menu;
  // A command from the page that passed the shell's checks (the page is the
  // application's own content in window "main"; plug-in commands are in the
  // allowed-command list) and that the shell does not answer itself. Answers
  // false, without calling `resolve`, for a name it does not know; the shell
  // then answers "command <name> not found". `resolve` may be called later
  // and from any thread; an answer that is never given reaches the page as
  // an error when the last copy of `resolve` is dropped.
  std::function<bool(const std::string& command, const support::Json& args,
                     commands::Resolver resolve)>
      invoke;
};

enum class LaunchRole {
  first,        // this process is the application; `host` is set
  handed_over,  // the running instance took the arguments; exit with status 0
  unanswered,   // an instance runs but took nothing in time; exit without a window
  unavailable,  // the instance lock cannot be used (said on standard error); exit non-zero
};

class ShellHost final : public platform::Shell {
 public:
  struct Claim {
    LaunchRole role = LaunchRole::first;
    std::unique_ptr<ShellHost> host;  // null when handed over
  };

  // Decides this process's role before any window exists; needs no display.
  // `args` are the process's arguments, program path first. A later launch
  // sends them with its working folder to the running instance and waits for
  // its acknowledgement (a few seconds at most); when none comes it never
  // becomes a second instance. When the per-user runtime folder or the lock in
  // it is unusable it does not run either: it writes one line saying why to
  // standard error and answers `unavailable`. `context` must outlive the host.
  static Claim claim(const app_config::AppContext& context, std::vector<std::string> args);

  ~ShellHost() override;
  ShellHost(const ShellHost&) = delete;
  ShellHost& operator=(const ShellHost&) = delete;

  // The URLs of the "corvane" scheme among the first launch's arguments, in
  // order. Main thread.
  std::vector<std::string> start_urls() const;

  // The user's home folder as the toolkit reports it; reads no file after the
  // first call and never blocks. Safe from any thread.
  std::optional<std::filesystem::path> home_folder() const;

  // Opens the display, builds window "main" from the context (centred, its
  // size and minimum size, the page from the asset table under the policy),
  // the tray icon and menu, runs `hooks.setup`, then the event loop. Returns
  // only when the display cannot be opened (status 1); otherwise the process
  // ends through `exit` or `restart`.
  int run(ShellHooks hooks);

  // Shell. All safe from any thread.
  void emit(std::string_view event, std::string json_payload) override;
  void send_to_channel(std::int64_t channel, std::string json_message) override;
  void show_main_window() override;
  void post_to_main(std::function<void()> work) override;
  void exit(int status) override;
  // Starts the same executable file (as it was found at start) again,
  // without arguments, after giving up the single-instance lock, and ends
  // this process.
  void restart() override;

  // The toolkit side, opaque here; the window tests reach it through
  // shell/gtk_testing.h.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit ShellHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
