// The yardstick for the shell benchmark: a bare WebKitGTK window of the same
// size that loads the same page from memory (the embedded asset table) and
// nothing else: no policy, no bridge, no tray, no single instance. Driven
// like the shell harness: "<id> eval <function body>", "<id> close",
// "<id> quit" on standard input, one JSON answer line each.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "assets/asset_table.h"

namespace {

// Shared by main and the callbacks below; g_table is built once, at static initialisation, from
// the embedded asset data.
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;
const assets::AssetTable g_table(assets::embedded_table_data());

// Writes one JSON answer line. The id goes in as it is, so it must need no JSON escaping, and json
// must already be JSON text. The flush is needed because stdout on a pipe is block-buffered, and
// the driver would otherwise wait for its answer.
void answer(const std::string& id, bool ok, const std::string& json) {
  std::printf("{\"id\":\"%s\",\"ok\":%s,\"value\":%s}\n", id.c_str(), ok ? "true" : "false",
              json.c_str());
  std::fflush(stdout);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto body = g_table.get(path);
  if (!body) body = g_table.get("/index.html");
  const char* type = path.ends_with(".js")      ? "text/javascript"
                     : path.ends_with(".css")   ? "text/css"
                     : path.ends_with(".woff2") ? "font/woff2"
                     : path.ends_with(".woff")  ? "font/woff"
                     : path.ends_with(".png")   ? "image/png"
                                                : "text/html";
  // The memory stream reads these bytes without copying them and has no free function. So the
  // vector lives on the heap, is tied to the stream, and is deleted when the stream is finalized.
  auto* bytes = new std::vector<unsigned char>(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), type);
  g_object_unref(stream);
}

// Takes back ownership of the id given in on_stdin. A failed call answers ok false with null and
// discards its error; otherwise the answer is the value as JSON.
void on_eval(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> id(static_cast<std::string*>(data));
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  char* json = value ? jsc_value_to_json(value, 0) : nullptr;
  answer(*id, value != nullptr, json ? json : "null");
  g_free(json);
  if (value) g_object_unref(value);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  // Any status but normal, end of input included, ends the process at once and skips GTK shutdown.
  if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    ::_exit(0);
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Splits "<id> <verb> <arg>": "7 eval return 1+1" gives id 7, verb eval and arg "return 1+1".
  // The min calls keep substr in range when a space is missing, so a bare "7" has an empty verb
  // and gets ok false.
  std::string id = line.substr(0, line.find(' '));
  std::string rest = line.substr(std::min(line.size(), id.size() + 1));
  std::string verb = rest.substr(0, rest.find(' '));
  std::string arg = rest.substr(std::min(rest.size(), verb.size() + 1));
  if (verb == "eval") {
    // arg runs as the body of a function with no arguments.
    webkit_web_view_call_async_javascript_function(g_view, arg.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &on_eval, new std::string(id));
  } else if (verb == "close") {
    gtk_widget_hide(g_window);
    answer(id, true, "null");
  } else if (verb == "quit") {
    answer(id, true, "null");
    ::_exit(0);
  } else {
    answer(id, false, "null");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme must be registered before the load below, so that the first request reaches serve.
  webkit_web_context_register_uri_scheme(context, "bare", &serve, nullptr, nullptr);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 900, 640);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  webkit_web_view_load_uri(g_view, "bare://page/index.html");
  gtk_widget_show_all(g_window);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_stdin, nullptr);
  std::printf("{\"event\":\"started\",\"pid\":%d}\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  gtk_main();
  return 0;
}
