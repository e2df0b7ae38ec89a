// A stand-in application for the window tests and the benchmark: the real
// shell with the embedded page and trivial hooks, driven through standard
// input. Each input line is "<id> <verb> [text]"; each answer is one JSON
// line {"id":..,"ok":..,"value":..}. Things that happen by themselves
// (setup, a second launch, a menu choice) are JSON lines {"event":..}.
//
// Verbs: eval <function body> (awaited; its value as JSON), state,
// resize <w> <h>, close, show, menu <id>, screenshot <path>, emit <event>
// <json>, tray, stall-tray, quit.
//
// Commands the hooks answer: "echo" (its args), "fail" (a CommandFailure),
// "late_echo" (its args, from another thread 50 ms later), "never" (drops
// its resolver without answering).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app_config/app_config.h"
#include "shell/gtk_testing.h"
#include "shell/shell_host.h"
#include "support/json.h"

namespace {

// Set in main before run, so the stdin handler and the hooks, which all run later, can reach the
// first instance's host.
shell::ShellHost* g_host = nullptr;

// Writes each value as one compact JSON line. Flushing after every line lets a driver reading the
// pipe see it at once, not when the buffer fills.
void print_line(const support::OrderedJson& value) {
  std::string text = support::write_compact(value) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The id is echoed back as a string, whatever the driver sent.
void answer(const std::string& id, bool ok, support::OrderedJson value) {
  support::OrderedJson line;
  line["id"] = id;
  line["ok"] = ok;
  line["value"] = std::move(value);
  print_line(line);
}

// Runs when an eval completes. It takes ownership of the heap id passed as user data, so the id is
// freed on every path. A failed call answers ok=false with the error's message; undefined becomes
// JSON null; any other value is turned into JSON text and parsed back.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> id(static_cast<std::string*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    answer(*id, false, error ? error->message : "evaluation failed");
    if (error) g_error_free(error);
    return;
  }
  support::OrderedJson out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) {
      out = support::OrderedJson::parse(json, nullptr, false);
      g_free(json);
    }
  }
  g_object_unref(value);
  answer(*id, true, std::move(out));
}

// Splits the line at its first two spaces. A line with no space is all id and gets an empty verb,
// which is answered as unknown. The argument keeps any further spaces, so eval bodies and emit
// payloads pass whole.
void handle_line(const std::string& line) {
  std::size_t space = line.find(' ');
  std::string id = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  std::size_t verb_end = rest.find(' ');
  std::string verb = rest.substr(0, verb_end);
  std::string arg = verb_end == std::string::npos ? "" : rest.substr(verb_end + 1);
  GtkWindow* window = shell::testing::main_window(*g_host);
  WebKitWebView* view = shell::testing::main_view(*g_host);

  if (verb == "eval") {
    // The id is copied to the heap because the answer comes later from on_eval_done, which frees
    // it. A length of -1 means the body is NUL-terminated, and no arguments, world, source URI or
    // cancellable are passed.
    webkit_web_view_call_async_javascript_function(view, arg.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &on_eval_done, new std::string(id));
  } else if (verb == "state") {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    support::OrderedJson value;
    value["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
    value["mapped"] = static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(window)));
    value["width"] = w;
    value["height"] = h;
    value["x"] = x;
    value["y"] = y;
    value["title"] = gtk_window_get_title(window);
    value["uri"] = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
    value["icon"] = gtk_window_get_icon(window) != nullptr;
    // A GdkWindow exists only once the window is realized; before that, the screen size keys are
    // left out.
    if (gdk) {
      int gx = 0, gy = 0;
      gdk_window_get_origin(gdk, &gx, &gy);
      value["screen_width"] = gdk_window_get_width(gdk);
      value["screen_height"] = gdk_window_get_height(gdk);
    }
    answer(id, true, value);
  } else if (verb == "resize") {
    int w = 0, h = 0;
    // Width and height come from "<w> <h>"; any number that is missing stays 0.
    std::sscanf(arg.c_str(), "%d %d", &w, &h);
    gtk_window_resize(window, w, h);
    answer(id, true, nullptr);
  } else if (verb == "close") {
    // Answered at once, before the host has reacted to the close.
    gtk_window_close(window);
    answer(id, true, nullptr);
  } else if (verb == "show") {
    g_host->show_main_window();
    answer(id, true, nullptr);
  } else if (verb == "menu") {
    // ok reports whether the named menu item could be chosen.
    answer(id, shell::testing::choose_menu_item(*g_host, arg), nullptr);
  } else if (verb == "tray") {
    answer(id, shell::testing::has_tray_icon(*g_host), nullptr);
  } else if (verb == "stall-tray") {
    shell::testing::stall_tray_icon(*g_host);
    answer(id, true, nullptr);
  } else if (verb == "screenshot") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Captures the window's whole area. Without a GdkWindow there is nothing to capture, so the
    // answer is ok=false.
    GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                       gdk_window_get_height(gdk))
                          : nullptr;
    bool saved = shot && gdk_pixbuf_save(shot, arg.c_str(), "png", nullptr, nullptr);
    if (shot) g_object_unref(shot);
    answer(id, saved, nullptr);
  } else if (verb == "emit") {
    std::size_t cut = arg.find(' ');
    // With no payload after the event name, the event is emitted with the JSON text null.
    g_host->emit(arg.substr(0, cut), cut == std::string::npos ? "null" : arg.substr(cut + 1));
    answer(id, true, nullptr);
  } else if (verb == "quit") {
    // Answers before exiting so the driver receives the reply before the process ends.
    answer(id, true, nullptr);
    g_host->exit(0);
  } else {
    answer(id, false, "unknown verb " + verb);
  }
}

// Reads one line per wake-up. Hang-up, error or end of input make the host exit with 0, so closing
// the driver's pipe ends the harness. Trailing newlines and carriage returns are stripped, and
// blank lines are ignored.
gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    g_host->exit(0);
    return G_SOURCE_REMOVE;
  }
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF) {
    g_host->exit(0);
    return G_SOURCE_REMOVE;
  }
  if (text) {
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) handle_line(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Builds the application context from the embedded asset table and claims the single-instance
// role. It exits with 101 when the context fails, 0 after handing over, and 1 when unavailable or
// unanswered. Only a first instance prints "started" with its pid and start URLs and then runs
// with the hooks.
int main(int argc, char** argv) {
  auto context =
      app_config::build_application_context(assets::AssetTable(assets::embedded_table_data()));
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  std::vector<std::string> args(argv, argv + argc);
  auto claim = shell::ShellHost::claim(*context, args);
  if (claim.role == shell::LaunchRole::handed_over) {
    print_line({{"event", "handed_over"}});
    return 0;
  }
  if (claim.role != shell::LaunchRole::first) {
    print_line(
        {{"event", claim.role == shell::LaunchRole::unavailable ? "unavailable" : "unanswered"}});
    return 1;
  }
  g_host = claim.host.get();
  {
    support::OrderedJson started;
    started["event"] = "started";
    started["pid"] = static_cast<int>(::getpid());
    started["start_urls"] = g_host->start_urls();
    print_line(started);
  }

  shell::ShellHooks hooks;
  // When HARNESS_FAIL_SETUP is set, setup returns its text as the failure before any stdin watch
  // is added. Otherwise stdin is only read from this point on, so no command runs before setup.
  hooks.setup = []() -> std::optional<std::string> {
    if (const char* fail = std::getenv("HARNESS_FAIL_SETUP")) return std::string(fail);
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_stdin,
                   nullptr);
    print_line({{"event", "setup"}});
    return std::nullopt;
  };
  // Reports a second launch's arguments and folder, then brings the main window forward.
  hooks.second_launch = [](std::vector<std::string> launch_args, std::string cwd) {
    support::OrderedJson line;
    line["event"] = "second_launch";
    line["args"] = launch_args;
    line["cwd"] = cwd;
    print_line(line);
    g_host->show_main_window();
  };
  hooks.menu = [](std::string_view item) {
    print_line({{"event", "menu"}, {"item", std::string(item)}});
    if (item == "show") g_host->show_main_window();
    if (item == "quit") g_host->exit(0);
  };
  // Returning false tells the host the command is unknown. True means the hook took it, even for
  // "never", where resolve is simply dropped. late_echo copies the resolver into a detached thread
  // and calls it from there.
  hooks.invoke = [](const std::string& command, const support::Json& invoke_args,
                    commands::Resolver resolve) {
    if (command == "echo") {
      resolve({true, invoke_args.dump()});
    } else if (command == "fail") {
      resolve({false, R"({"code":"page_unknown","message":"Страница не найдена."})"});
    } else if (command == "late_echo") {
      std::thread([resolve, text = invoke_args.dump()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        resolve({true, text});
      }).detach();
    } else if (command == "never") {
      // The resolver is dropped unanswered.
    } else {
      return false;
    }
    return true;
  };
  return claim.host->run(std::move(hooks));
}
