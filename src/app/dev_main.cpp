// The development executable: the same application, pointed at the local
// development service. Never shipped; the shipped executable takes no
// authority, key or control channel from its environment. Only this file
// reads these variables:
//
//   CORVANE_DEV_CA_FILE             extra certificate authority (PEM file) of
//                                   the local service (support::http_test_trust)
//   CORVANE_DEV_RUNTIME_KEY_ID      with the next one: the runtime feed is
//   CORVANE_DEV_RUNTIME_PUBLIC_KEY  verified against this key (standard Base64
//                                   of an Ed25519 public key) instead of the
//                                   release key; the signing prefix and the
//                                   platform stay the built-in ones
//   CORVANE_DEV_RUNTIME_ORIGIN      where runtimes are downloaded from
//                                   (default: the built-in console origin);
//                                   only read with the key
//   CORVANE_DEV_UPDATER_ENDPOINT    with the next one: the self-updater asks
//   CORVANE_DEV_UPDATER_PUBLIC_KEY  this feed (an https URL) and verifies
//                                   releases with this key (Base64 of a
//                                   minisign public-key file) instead of the
//                                   built-in ones
//   CORVANE_DEV_PAGE_CONTROL        a Unix socket path: the running instance
//                                   listens there for test drivers (below)
//
// The page control socket takes lines "<id> <verb> [text]" and answers each
// with one JSON line {"id": .., "ok": .., "value": ..}:
//   eval <function body>   runs the body as an async function in the page of
//                          window "main" and answers its value as JSON
//   menu <item id>         chooses a tray menu item as a click would
//   close                  closes window "main" as its close button does
// Bodies are one line. Any number of clients may connect; an answer goes to
// the connection that asked.
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/run.h"
#include "build_constants.h"
#include "core/startup_config.h"
#include "runtime/trust.h"
#include "shell/gtk_testing.h"
#include "shell/shell_host.h"
#include "support/http.h"
#include "support/json.h"

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "development executable: %s\n", why.c_str());
  std::exit(2);
}

// The development runtime trust, or nullopt for the built-in one when no
// development key is given. A half-given key or a bad origin ends the
// process: a development run that silently fell back to the release key
// would only fail later, at the first install, for a less obvious reason.
std::optional<runtime::TrustConfig> development_trust(const std::string& extra_ca_pem) {
  const auto key_id = variable("CORVANE_DEV_RUNTIME_KEY_ID");
  const auto public_key = variable("CORVANE_DEV_RUNTIME_PUBLIC_KEY");
  if (!key_id && !public_key) return std::nullopt;
  if (!key_id || !public_key) {
    refuse("CORVANE_DEV_RUNTIME_KEY_ID and CORVANE_DEV_RUNTIME_PUBLIC_KEY go together");
  }
  std::string origin =
      variable("CORVANE_DEV_RUNTIME_ORIGIN").value_or(std::string(build_constants::kConsoleOrigin));
  if (!core::valid_origin(origin)) refuse("CORVANE_DEV_RUNTIME_ORIGIN is not an https origin");
  while (!origin.empty() && origin.back() == '/') origin.pop_back();

  runtime::TrustConfig trust;
  trust.keys = {runtime::TrustedKey{*key_id, *public_key}};
  trust.signing_prefix = std::string(build_constants::kRuntimeSigningPrefix);
  trust.platform_key = std::string(build_constants::kRuntimePlatform);
  trust.download_origin = std::move(origin);
  trust.extra_ca_pem = extra_ca_pem;
  return trust;
}

// The development feed and key of the self-updater, or nullopt for the
// built-in ones; half-given ends the process like the runtime key.
std::optional<app::UpdaterOverride> development_updater() {
  const auto endpoint = variable("CORVANE_DEV_UPDATER_ENDPOINT");
  const auto public_key = variable("CORVANE_DEV_UPDATER_PUBLIC_KEY");
  if (!endpoint && !public_key) return std::nullopt;
  if (!endpoint || !public_key) {
    refuse("CORVANE_DEV_UPDATER_ENDPOINT and CORVANE_DEV_UPDATER_PUBLIC_KEY go together");
  }
  if (!endpoint->starts_with("https://")) refuse("CORVANE_DEV_UPDATER_ENDPOINT is not https");
  return app::UpdaterOverride{{*endpoint}, *public_key};
}

// ---------------------------------------------------------------- page control

shell::ShellHost* g_host = nullptr;

// One client of the control socket. Shared by its pending reads and
// evaluations, so an answer that arrives after the client left is dropped.
struct Client {
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  bool open = true;

  ~Client() {
    if (input != nullptr) g_object_unref(input);
    if (connection != nullptr) g_object_unref(connection);
  }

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
  std::unique_ptr<PendingEval> pending(static_cast<PendingEval*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    pending->client->answer(pending->id, false,
                            error != nullptr ? error->message : "evaluation failed");
    if (error != nullptr) g_error_free(error);
    return;
  }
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
    webkit_web_view_call_async_javascript_function(view, arg.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &on_eval_done,
                                                   new PendingEval{client, id});
  } else if (verb == "close") {
    GtkWindow* window = shell::testing::main_window(*g_host);
    if (window != nullptr) gtk_window_close(window);
    client->answer(id, window != nullptr, nullptr);
  } else if (verb == "menu") {
    client->answer(id, shell::testing::choose_menu_item(*g_host, arg), nullptr);
  } else {
    client->answer(id, false, "unknown verb " + verb);
  }
}

void read_next(ClientRef client);

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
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
  read_next(std::move(*client));
}

void read_next(ClientRef client) {
  GDataInputStream* input = client->input;
  g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, &on_line,
                                      new ClientRef(std::move(client)));
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  auto client = std::make_shared<Client>();
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  client->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(std::move(client));
  return TRUE;
}

// Main thread, once the setup step succeeded. A socket left behind by an
// earlier run at the same path is replaced; anything else there is kept and
// the control channel stays off.
void start_page_control(const std::string& path, shell::ShellHost& host) {
  g_host = &host;
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      std::fprintf(stderr, "development executable: %s exists and is not a socket\n", path.c_str());
      return;
    }
    ::unlink(path.c_str());
  }
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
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
  g_signal_connect(service, "incoming", G_CALLBACK(&on_incoming), nullptr);
  g_socket_service_start(service);
  // The service lives as long as the process.
}

}  // namespace

int main(int argc, char** argv) {
  app::StartupOptions options;
  options.extra_ca_pem = support::http_test_trust();
  static std::optional<runtime::TrustConfig> trust = development_trust(options.extra_ca_pem);
  if (trust) options.runtime_trust = &*trust;
  options.updater = development_updater();
  if (auto control = variable("CORVANE_DEV_PAGE_CONTROL")) {
    options.after_setup = [path = *control](shell::ShellHost& host) {
      start_page_control(path, host);
    };
  }
  return app::run(argc, argv, options);
}
