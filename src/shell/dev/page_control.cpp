/*
 * Runs a line-based control socket for the development executable. Each connection is read one
 * line at a time; a line "<id> <verb> <arg>" runs one verb against the host's main window or page,
 * and one JSON line {id, ok, value} answers it. Reads and evaluations are asynchronous GLib calls,
 * and each holds a heap-allocated shared reference to its Client. The Client therefore lives until
 * its last pending callback ends, and once it is marked closed its later answers are dropped.
 * start_page_control sets the host pointer the handlers use, so it must run before any connection
 * is served.
 */
#include "shell/dev/page_control.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/gtk_testing.h"
#include "support/json.h"
#include "support/unique_fd.h"
#include "support/unix_socket.h"

namespace shell::dev {

namespace {

// Set by start_page_control; the handlers dereference it without a check.
shell::ShellHost* g_host = nullptr;

// One client of the control socket. Shared by its pending reads and
// evaluations, so an answer that arrives after the client left is dropped.
struct Client {
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  // Cleared on end of input, a read error or a failed write; answers after that are discarded.
  bool open = true;

  ~Client() {
    if (input != nullptr) g_object_unref(input);
    if (connection != nullptr) g_object_unref(connection);
  }

  // Example: answer("7", true, 3) writes {"id":"7","ok":true,"value":3} and a newline. The write
  // blocks until the whole line is sent, and a failure closes the client.
  void answer(const std::string& id, bool ok, support::OrderedJson value) {
    if (!open) return;
    support::OrderedJson line;
    line["id"] = id;
    line["ok"] = ok;
    line["value"] = std::move(value);
    const std::string text = support::write_compact(line) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    if (!g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr)) {
      open = false;
    }
  }
};

using ClientRef = std::shared_ptr<Client>;

struct PendingEval {
  ClientRef client;
  std::string id;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the PendingEval allocated in handle_line, freeing it on every return path.
  std::unique_ptr<PendingEval> pending(static_cast<PendingEval*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // A null result is a failure; the answer's value is the error message as a JSON string.
  if (value == nullptr) {
    pending->client->answer(pending->id, false,
                            error != nullptr ? error->message : "evaluation failed");
    if (error != nullptr) g_error_free(error);
    return;
  }
  // An undefined result, or one with no JSON form, is answered with null.
  support::OrderedJson out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      out = support::OrderedJson::parse(json, nullptr, false);
      g_free(json);
    }
  }
  g_object_unref(value);
  pending->client->answer(pending->id, true, std::move(out));
}

// Splits on the first two spaces. "4 eval return document.title" gives id "4", verb "eval" and arg
// "return document.title", with the arg keeping its own spaces. A line with no space is all id, so
// its verb is empty and it is answered as an unknown verb.
void handle_line(const ClientRef& client, const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string id = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  const std::size_t verb_end = rest.find(' ');
  const std::string verb = rest.substr(0, verb_end);
  const std::string arg = verb_end == std::string::npos ? "" : rest.substr(verb_end + 1);

  if (verb == "eval") {
    WebKitWebView* view = shell::testing::main_view(*g_host);
    if (view == nullptr) {
      client->answer(id, false, "no page");
      return;
    }
    // The length -1 means `arg` is read up to its terminator; no arguments, world or source URI
    // are passed. The PendingEval keeps the client alive until on_eval_done runs.
    webkit_web_view_call_async_javascript_function(view, arg.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &on_eval_done,
                                                   new PendingEval{client, id});
  } else if (verb == "close") {
    GtkWindow* window = shell::testing::main_window(*g_host);
    if (window != nullptr) gtk_window_close(window);
    // `ok` tells only whether there was a window to close.
    client->answer(id, window != nullptr, nullptr);
  } else if (verb == "menu") {
    client->answer(id, shell::testing::choose_menu_item(*g_host, arg), nullptr);
  } else {
    client->answer(id, false, "unknown verb " + verb);
  }
}

// Declared ahead because on_line and read_next call each other.
void read_next(ClientRef client);

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  // Reclaims the ClientRef allocated by read_next; this chain of pending reads is what keeps the
  // Client alive.
  std::unique_ptr<ClientRef> client(static_cast<ClientRef*>(data));
  gsize length = 0;
  char* text = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                         &length, nullptr);
  if (text == nullptr) {  // end of input, an error or text that is not UTF-8
    (*client)->open = false;
    return;
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) handle_line(*client, line);
  // The next read is queued only after this line is handled, so each client's lines run in order.
  read_next(std::move(*client));
}

void read_next(ClientRef client) {
  GDataInputStream* input = client->input;
  g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, &on_line,
                                      new ClientRef(std::move(client)));
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  // Holds its own reference to the connection. Returning TRUE tells the service that this handler
  // took the connection.
  auto client = std::make_shared<Client>();
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  client->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(std::move(client));
  return TRUE;
}

}  // namespace

void start_page_control(const std::string& path, shell::ShellHost& host) {
  g_host = &host;
  struct stat existing {};
  // A leftover socket at the path is removed before binding; any other kind of file is left alone,
  // and no control is started.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      std::fprintf(stderr, "development executable: %s exists and is not a socket\n", path.c_str());
      return;
    }
    ::unlink(path.c_str());
  }
  // Test sessions nest their temporary folders: the path may be longer than
  // a socket address holds, so the socket is bound through its folder.
  const std::filesystem::path socket_path(path);
  const std::filesystem::path folder =
      socket_path.has_parent_path() ? socket_path.parent_path() : ".";
  const support::UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) {
    std::fprintf(stderr, "development executable: no page control at %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return;
  }
  const std::string reachable =
      support::reachable_socket_path(folder, folder_fd.get(), socket_path.filename().string());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(reachable.c_str());
  GError* error = nullptr;
  const gboolean added =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!added) {
    std::fprintf(stderr, "development executable: no page control at %s: %s\n", path.c_str(),
                 error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    g_object_unref(service);
    return;
  }
  ::chmod(path.c_str(), 0600);
  // No user data is passed: the handlers reach the host through g_host.
  g_signal_connect(service, "incoming", G_CALLBACK(&on_incoming), nullptr);
  g_socket_service_start(service);
  // The service lives as long as the process.
}

}  // namespace shell::dev
