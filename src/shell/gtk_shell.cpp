// The GTK 3 / WebKitGTK 4.1 shell: window "main", the asset scheme, the
// script-message bridge, the tray icon and the single-instance hand-over.
// Everything that touches GTK or WebKit runs on the main thread; the public
// members that may be called from other threads post to it.
#include <libayatana-appindicator/app-indicator.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app_config/app_config.h"
#include "assets/serving.h"
#include "build_constants.h"
#include "shell/bridge.h"
#include "shell/gtk_shell_internal.h"
#include "shell/instance.h"
#include "shell/shell_host.h"

// Passed to posix_spawn in restart, so the new process gets this process's environment.
extern char** environ;

namespace shell {

namespace {

// `id` is what on_menu_item hands to hooks.menu and the key in menu_items; `label` is the text the
// tray shows.
struct MenuItem {
  const char* id;
  const char* label;
};
// The tray menu in display order. The ids are string literals, so the pointers stored on the
// widgets with g_object_set_data stay valid for the whole process.
constexpr MenuItem kMenuItems[] = {
    {"show", "Открыть Orlend"},
    {"sync", "Синхронизировать сейчас"},
    {"quit", "Выйти (синхронизация остановится)"},
};

// Every message is checked against this label, since the shell has one window.
constexpr std::string_view kMainLabel = "main";

// Boxes the work on the heap and queues it as a one-shot idle source at default priority. The
// source returns G_SOURCE_REMOVE after one run, and GLib then calls the destroy notify, which
// deletes the box. Callable from any thread; the work runs in the loop that gtk_main drives.
void run_on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// readlink does not NUL-terminate, so the returned length builds the string. An empty result means
// the path is unknown, and restart then does nothing.
std::string own_executable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Lowercases at most the first 8 characters of `url` and checks that they begin with the build's
// URL scheme followed by ':', so the scheme matches in any letter case.
bool is_app_url(std::string_view url) {
  std::string lowered(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.starts_with(std::string(build_constants::kUrlScheme) + ":");
}

// One answer owed to the page. The first `send` wins; dropping the last
// reference without an answer sends an error so the page's promise settles.
class PendingReply {
 public:
  // Takes its own reference on both the reply and the context, so they stay valid after the signal
  // handler returns. The work posted by send drops both.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // If an answer was already sent, the exchange in send returns true and nothing more happens;
  // otherwise the page gets this error.
  ~PendingReply() { send(shell::error_envelope("the command ended without an answer")); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The atomic exchange lets exactly one call through, even when calls come from different
  // threads. The JavaScript value is built and returned on the main thread, and the references
  // from the constructor are released there, once.
  void send(std::string envelope) {
    if (sent_.exchange(true)) return;
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    run_on_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

}  // namespace

// All state behind ShellHost. `context` is a reference, so the AppContext given to claim must
// outlive the host.
struct ShellHost::Impl {
  const app_config::AppContext& context;
  std::vector<std::string> args;
  std::string executable;
  // Null when no lock was claimed. Then nothing listens for later launches, and end_process has
  // nothing to release.
  std::unique_ptr<shell::InstanceLock> instance;
  // Empty when no private runtime folder was found. Restart then does not try to take the lock
  // back, and the tray icon is written under the cache folder instead.
  std::filesystem::path runtime_folder;
  ShellHooks hooks;
  // Set by the ShellHost constructor; answer_builtin uses it to restart.
  ShellHost* host = nullptr;

  // Main thread only.
  GtkWidget* window = nullptr;
  // Null after exit destroyed the window; deliver_event and deliver_to_channel then drop what they
  // are given.
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> menu_items;
  // Event name to the handler ids the page registered through plugin:event|listen. Emptied on
  // every committed load, and deliver_event skips any event with no entry.
  std::map<std::string, std::set<std::int64_t>> subscriptions;
  // False until the setup hook has returned without an error. Launches that arrive earlier wait in
  // `launches`.
  bool setup_done = false;

  // The instance lock's listener may call back off the main thread, so `launches` is only touched
  // under this mutex.
  std::mutex launches_mutex;
  std::deque<shell::LaunchMessage> launches;

  explicit Impl(const app_config::AppContext& ctx) : context(ctx) {}

  // Pops one message at a time under the lock and calls the hook outside it, so a slow hook never
  // blocks a launch being queued. A launch queued while the hook runs is taken by the same loop,
  // which ends once the queue is empty.
  void deliver_launches() {
    if (!setup_done) return;
    while (true) {
      shell::LaunchMessage message;
      {
        std::lock_guard lock(launches_mutex);
        if (launches.empty()) return;
        message = std::move(launches.front());
        launches.pop_front();
      }
      if (hooks.second_launch) hooks.second_launch(std::move(message.args), std::move(message.cwd));
    }
  }

  // The lock is released first so the next launch can claim it at once. fflush(nullptr) flushes
  // every stdio stream, because _exit skips stdio flushing, atexit handlers and destructors. Never
  // returns.
  void end_process(int status) {
    if (instance) instance->release_for_exit();
    std::fflush(nullptr);
    ::_exit(status);
  }

  // --- asset scheme -------------------------------------------------------

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    // `self` is the Impl registered as callback data in build_window.
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto fail = [request](const std::string& text) {
      GError* error =
          g_error_new_literal(g_quark_from_static_string("corvane-asset"), 404, text.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    // A foreign origin fails before any lookup, so only the app origin is served.
    if (shell::origin_of(uri ? uri : "") != shell::kAppOrigin) {
      fail(std::string("asset not found: ") + (uri ? uri : ""));
      return;
    }
    auto served = assets::serve(self->context.assets, path ? path : "",
                                self->context.content_security_policy, assets::make_nonce());
    if (!served) {
      fail(std::string("asset not found: ") + (path ? path : ""));
      return;
    }
    // GBytes deletes the heap vector when its last reference drops, so the body outlives this call
    // while the stream is read.
    auto* body = new std::vector<unsigned char>(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // Essence before any ';': "text/html; charset=utf-8" gives "text/html". The full value goes
    // out in the Content-Type header below.
    std::string essence = served->media_type.substr(0, served->media_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response, essence.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  served->content_security_policy->c_str());
    }
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- navigation ---------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Requests for a new window are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Other decision types, such as responses, return FALSE and get WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only a navigation whose origin equals the app origin proceeds; a null URI is refused too.
    if (uri && shell::origin_of(uri) == shell::kAppOrigin) {
      webkit_policy_decision_use(decision);
    } else {
      // Dropped files, links and scripts never take the window elsewhere.
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // COMMITTED is when the new document replaces the old one. Clearing here keeps handler ids
  // registered by the old page from sending events to a page that never registered them.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      static_cast<Impl*>(data)->subscriptions.clear();
    }
  }

  // --- bridge -------------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    // The reply object exists before any check, so every path answers: either through an explicit
    // send, or through the destructor once the last shared_ptr drops.
    auto* self = static_cast<Impl*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
      pending->send(shell::error_envelope("malformed invocation"));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);
    // The origin comes from the view's current URI, never from the message, so a page cannot claim
    // another origin. Without a view it is the origin of an empty string.
    const char* page = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    self->handle(message, shell::origin_of(page ? page : ""), kMainLabel, pending);
    return TRUE;
  }

  // Order: parse, permission check, then the shell's own commands (only when the verdict is
  // plugin_allowed), then hooks.invoke. The resolver holds the reply by shared_ptr, so the hook
  // may answer later from any thread. A hook that returns true and drops the resolver unanswered
  // still settles the page through the destructor.
  void handle(const std::string& message, const std::string& origin, std::string_view label,
              const std::shared_ptr<PendingReply>& pending) {
    auto invocation = shell::parse_invocation(message);
    if (!invocation) {
      pending->send(shell::error_envelope("malformed invocation"));
      return;
    }
    const std::string& command = invocation->command;
    auto verdict =
        app_config::check_call(context.permissions, command, {origin, label}, shell::kAppOrigin);
    if (verdict == app_config::Verdict::refused) {
      pending->send(shell::error_envelope(shell::command_not_allowed(command)));
      return;
    }
    // A plugin-allowed command that is not one of the built-ins falls through to the hook.
    if (verdict == app_config::Verdict::plugin_allowed && answer_builtin(*invocation, pending)) {
      return;
    }
    commands::Resolver resolve = [pending](commands::CommandAnswer answer) {
      pending->send(shell::envelope(answer));
    };
    // No hook, or a hook that returns false, means the command is unknown.
    if (!hooks.invoke || !hooks.invoke(command, invocation->args, resolve)) {
      pending->send(shell::error_envelope(shell::command_not_found(command)));
    }
  }

  // The plug-in commands the shell answers itself. False: not one of them.
  bool answer_builtin(const shell::Invocation& invocation,
                      const std::shared_ptr<PendingReply>& pending) {
    const std::string& command = invocation.command;
    auto ok = [&pending](const support::OrderedJson& value) {
      pending->send(shell::envelope({true, support::write_compact(value)}));
    };
    auto bad_args = [&pending, &command] {
      pending->send(shell::error_envelope("invalid args for command " + command));
    };
    if (command == "plugin:app|version") {
      ok(context.package.version_text);
      return true;
    }
    // Sends no answer itself; the reply's destructor answers with an error once the last reference
    // drops.
    if (command == "plugin:process|restart") {
      host->restart();
      return true;
    }
    // Both "event" and "handler" must be present, or the page gets an invalid-args error. The
    // answer is the handler id; registering the same id twice changes nothing.
    if (command == "plugin:event|listen") {
      const std::string* event = support::get_string(invocation.args, "event");
      auto handler = support::get_int(invocation.args, "handler");
      if (!event || !handler) {
        bad_args();
      } else {
        subscriptions[*event].insert(*handler);
        ok(*handler);
      }
      return true;
    }
    // Unknown events and ids still answer null. Removing an event's last handler drops its entry,
    // so deliver_event stops sending that event.
    if (command == "plugin:event|unlisten") {
      const std::string* event = support::get_string(invocation.args, "event");
      auto id = support::get_int(invocation.args, "eventId");
      if (!event || !id) {
        bad_args();
      } else {
        if (auto found = subscriptions.find(*event); found != subscriptions.end()) {
          found->second.erase(*id);
          if (found->second.empty()) subscriptions.erase(found);
        }
        ok(nullptr);
      }
      return true;
    }
    return false;
  }

  // Sends nothing without a view or a subscription. The event name and the JSON payload text go as
  // string values of a GVariant dictionary to a fixed function body, so neither becomes script
  // source. No callback is passed, so the result is not awaited.
  void deliver_event(const std::string& event, const std::string& payload) {
    if (!view || subscriptions.find(event) == subscriptions.end()) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    std::string_view body = shell::deliver_function_body();
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Not filtered by subscriptions; only a missing view drops the message. The channel id is
  // converted to a double so it arrives as a JavaScript number.
  void deliver_to_channel(std::int64_t channel, const std::string& message) {
    if (!view) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "channel",
                          g_variant_new_double(static_cast<double>(channel)));
    g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(message.c_str()));
    std::string_view body = shell::channel_function_body();
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // --- window -------------------------------------------------------------

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Returning TRUE stops the default handler, so the window is only hidden and show_main_window
    // can bring it back.
    gtk_widget_hide(widget);
    return TRUE;  // never destroyed while the application runs
  }

  // Returns a new reference that the caller must unref, or null when there are no icon bytes or
  // they do not decode. The loader owns its pixbuf, so the pixbuf is referenced before the loader
  // is released.
  GdkPixbuf* window_icon() const {
    if (context.window_icon_png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, context.window_icon_png.data(),
                                context.window_icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  // Website data and cache live in per-identifier folders: for identifier "X", under "<user data
  // dir>/X/webview" and "<user cache dir>/X/webview". The scheme and the bridge are registered
  // before the view exists and the first page loads.
  void build_window() {
    const auto& config = context.window;
    std::string data_root = std::string(g_get_user_data_dir()) + "/" + context.identity.identifier;
    std::string cache_root =
        std::string(g_get_user_cache_dir()) + "/" + context.identity.identifier;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (data_root + "/webview").c_str(), "base-cache-directory",
        (cache_root + "/webview").c_str(), nullptr);
    WebKitWebContext* web_context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(shell::kAssetScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Impl::on_asset_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script(shell::bridge_script());
    // Injected at document start into the top frame only, so the bridge exists before any page
    // script runs and frames do not get it.
    WebKitUserScript* bridge =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    std::string handler(shell::kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    // The signal detail is the handler name, so only messages sent to that handler reach
    // on_message.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&Impl::on_message), this);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content, nullptr));
    // The view holds its own references, so these are dropped right after it is created.
    g_object_unref(content);
    g_object_unref(web_context);
    // Scripts cannot open windows on their own, the inspector is off, and file URLs get no extra
    // access.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_default_size(w, config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &limits, GDK_HINT_MIN_SIZE);
    if (config.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = window_icon()) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);

    // The start page is the app origin, "/" and the configured url; a url of "index.html" loads
    // "<origin>/index.html".
    std::string start = std::string(shell::kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(w);
  }

  // --- tray ---------------------------------------------------------------

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    // The id comes from the object data set in build_tray; a missing id or menu hook does nothing.
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-item"));
    if (id && self->hooks.menu) self->hooks.menu(id);
  }

  // Writes the icon bytes to a file and returns its path for the indicator. It falls back to the
  // cache folder when there is no runtime folder, ignoring errors from creating that folder. Each
  // call truncates the file, and the result is empty when writing failed.
  std::string tray_icon_path() const {
    std::filesystem::path folder = runtime_folder;
    if (folder.empty()) {
      folder = std::filesystem::path(g_get_user_cache_dir()) / context.identity.identifier;
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
    }
    std::filesystem::path file = folder / "tray-icon.png";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(context.window_icon_png.data()),
              static_cast<std::streamsize>(context.window_icon_png.size()));
    return out ? file.string() : std::string();
  }

  // menu_items maps each id to its widget so choose_menu_item can activate it. The icon path stays
  // empty when there are no icon bytes.
  void build_tray() {
    menu = gtk_menu_new();
    for (const auto& item : kMenuItems) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
      g_object_set_data(G_OBJECT(widget), "corvane-item", const_cast<char*>(item.id));
      g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      menu_items[item.id] = widget;
    }
    gtk_widget_show_all(menu);
    std::string icon = context.window_icon_png.empty() ? std::string() : tray_icon_path();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    indicator = app_indicator_new(context.identity.identifier.c_str(), icon.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, context.identity.product_name.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
};

// Gives the Impl its back pointer before anything can use `host`.
ShellHost::ShellHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->host = this; }

ShellHost::~ShellHost() = default;

// getcwd(nullptr, 0) allocates the string, so it is freed after copying. With handed_over or
// unanswered no host is made. When there is no runtime folder, or the claim returns an error, the
// host still starts as first, without a lock or a launch listener.
ShellHost::Claim ShellHost::claim(const app_config::AppContext& context,
                                  std::vector<std::string> args) {
  auto impl = std::make_unique<Impl>(context);
  impl->executable = own_executable();
  shell::LaunchMessage message{args, {}};
  if (char* cwd = ::getcwd(nullptr, 0)) {
    message.cwd = cwd;
    std::free(cwd);
  }
  impl->args = std::move(args);
  if (auto folder = shell::private_runtime_folder(context.identity.identifier)) {
    impl->runtime_folder = *folder;
    auto claimed = shell::InstanceLock::claim(*folder, message);
    if (claimed && claimed->first == shell::InstanceLock::Outcome::handed_over) {
      return Claim{LaunchRole::handed_over, nullptr};
    }
    if (claimed && claimed->first == shell::InstanceLock::Outcome::unanswered) {
      return Claim{LaunchRole::unanswered, nullptr};
    }
    if (claimed) impl->instance = std::move(claimed->second);
  }
  auto host = std::unique_ptr<ShellHost>(new ShellHost(std::move(impl)));
  if (host->impl_->instance) {
    Impl* self = host->impl_.get();
    // Each launch queues and posts a drain. deliver_launches takes the whole queue, so a later
    // drain may find it empty and return at once.
    self->instance->listen([self](shell::LaunchMessage launch) {
      {
        std::lock_guard lock(self->launches_mutex);
        self->launches.push_back(std::move(launch));
      }
      run_on_main([self] { self->deliver_launches(); });
    });
  }
  return Claim{LaunchRole::first, std::move(host)};
}

// Index 0 is skipped; the remaining arguments that use the app's URL scheme are kept in their
// order.
std::vector<std::string> ShellHost::start_urls() const {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < impl_->args.size(); ++i) {
    if (is_app_url(impl_->args[i])) urls.push_back(impl_->args[i]);
  }
  return urls;
}

// Only an absolute home directory is returned.
std::optional<std::filesystem::path> ShellHost::home_folder() const {
  const char* home = g_get_home_dir();
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home);
}

// Without a display it returns 1 before building anything. The window and tray exist before setup
// runs as the first idle callback in gtk_main. A setup error ends the process with 101; otherwise
// setup_done opens the way for queued launches.
int ShellHost::run(ShellHooks hooks) {
  Impl& self = *impl_;
  self.hooks = std::move(hooks);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  g_set_application_name(self.context.identity.product_name.c_str());
  self.build_window();
  self.build_tray();
  run_on_main([&self] {
    if (self.hooks.setup) {
      if (auto error = self.hooks.setup()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
        self.end_process(101);
      }
    }
    self.setup_done = true;
    self.deliver_launches();
  });
  gtk_main();
  // end_process never returns, so the return below is not reached.
  self.end_process(0);
  return 0;
}

// Callable from any thread; the name is copied into a string because the view may not outlive the
// posted work.
void ShellHost::emit(std::string_view event, std::string json_payload) {
  Impl* self = impl_.get();
  run_on_main([self, event = std::string(event), payload = std::move(json_payload)] {
    self->deliver_event(event, payload);
  });
}

void ShellHost::send_to_channel(std::int64_t channel, std::string json_message) {
  Impl* self = impl_.get();
  run_on_main([self, channel, message = std::move(json_message)] {
    self->deliver_to_channel(channel, message);
  });
}

// Shows, deiconifies and presents, in that order; does nothing once exit has destroyed the window.
void ShellHost::show_main_window() {
  Impl* self = impl_.get();
  run_on_main([self] {
    if (!self->window) return;
    GtkWindow* w = GTK_WINDOW(self->window);
    gtk_widget_show(self->window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

void ShellHost::post_to_main(std::function<void()> work) { run_on_main(std::move(work)); }

// Posted to the main thread, so GTK is touched there; the window is destroyed before the process
// ends.
void ShellHost::exit(int status) {
  Impl* self = impl_.get();
  run_on_main([self, status] {
    if (self->window) {
      // Let the page's storage reach its process before the end.
      gtk_widget_destroy(self->window);
      self->window = nullptr;
      self->view = nullptr;
    }
    self->end_process(status);
  });
}

// The lock is released before spawning so the child can claim it. The child runs in a new session
// with descriptors 3 and up closed, and gets only the executable path as argv. After a successful
// spawn the lock is dropped and the process ends. After a failed one, the lock is reclaimed with a
// 200 ms wait and launches are listened for again; if another process became first, this one keeps
// running without a lock.
void ShellHost::restart() {
  Impl* self = impl_.get();
  run_on_main([self] {
    if (self->executable.empty()) return;
    if (self->instance) self->instance->release();
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = self->executable;
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0) {
      self->instance.reset();
      self->end_process(0);
    }
    // The new process could not start: keep running and take the lock back.
    if (!self->runtime_folder.empty()) {
      auto claimed = shell::InstanceLock::claim(self->runtime_folder, {self->args, {}},
                                                std::chrono::milliseconds(200));
      if (claimed && claimed->first == shell::InstanceLock::Outcome::first) {
        self->instance = std::move(claimed->second);
        self->instance->listen([self](shell::LaunchMessage launch) {
          {
            std::lock_guard lock(self->launches_mutex);
            self->launches.push_back(std::move(launch));
          }
          run_on_main([self] { self->deliver_launches(); });
        });
      }
    }
  });
}

}  // namespace shell

namespace shell::testing {

// Null once exit has destroyed the window.
GtkWindow* main_window(shell::ShellHost& host) {
  return host.impl().window ? GTK_WINDOW(host.impl().window) : nullptr;
}

WebKitWebView* main_view(shell::ShellHost& host) { return host.impl().view; }

// Activation fires the same "activate" handler a click would; an unknown id returns false.
bool choose_menu_item(shell::ShellHost& host, std::string_view item_id) {
  auto& items = host.impl().menu_items;
  auto found = items.find(std::string(item_id));
  if (found == items.end()) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
  return true;
}

// True once build_tray has created the indicator.
bool has_tray_icon(shell::ShellHost& host) { return host.impl().indicator != nullptr; }

}  // namespace shell::testing
