// The window shell as the core sees it: events to the page, the main window,
// the main thread, and the process's end. Implemented by the GTK/WebKit shell;
// tests use a recording double.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event with a JSON payload ("null" for none) to the page. Safe
  // from any thread; delivery failures are ignored. While the window "main"
  // is hidden, only the latest payload of each event is kept, and those
  // reach the page when it is shown again, in the order of their last
  // emission: an event carries a value that replaces the previous one, never
  // a step the page must see.
  virtual void emit(std::string_view event, std::string json_payload) = 0;
  // Sends one message (JSON) to the page's channel `channel`, a handler the
  // page created for one call (the download events of an update). Safe from
  // any thread; a channel the page closed, or a page that went away, drops it.
  virtual void send_to_channel(std::int64_t channel, std::string json_message) = 0;
  // Shows, un-minimises and focuses the window "main". Safe from any thread
  // (posted to the main loop); a missing window is not an error.
  virtual void show_main_window() = 0;
  // Runs `work` on the main thread's event loop, later.
  virtual void post_to_main(std::function<void()> work) = 0;
  // Ends the application with `status` without waiting for background work.
  virtual void exit(int status) = 0;
  // Starts the same executable again and ends this one.
  virtual void restart() = 0;
};

}  // namespace platform
