/*
 * Grants and checks the page's access to shell and plug-in commands. make_manifests builds an
 * in-memory table of plug-in manifests, which shell_manifests creates once. Each simple manifest
 * offers an allow and a deny permission per command plus a default set. parse_capability turns a
 * capability JSON object into identifier, locality, window patterns and permission entries.
 * resolve_grant expands those entries through the manifests into ordered sets of command keys of
 * the form "plugin:<name>|<command>", and attaches one shared allowance to every key. check_call
 * then judges each call: non-local origins are refused, own commands pass, and plug-in commands
 * need a matching allow entry and no matching deny entry.
 */
#include "app_config/permissions.h"

#include <algorithm>
#include <functional>
#include <set>

#include "support/json.h"

namespace app_config {

namespace {

// Builds a manifest whose permissions are "allow-<command>" and
// "deny-<command>" for each command (underscores become hyphens in the
// names), and whose default set allows `defaults`.
PluginManifest simple_manifest(std::string plugin, const std::vector<std::string>& commands,
                               const std::vector<std::string>& defaults) {
  // Works on its own copy of the command. For example, "set_app_theme" names the permissions
  // "allow-set-app-theme" and "deny-set-app-theme", while the command lists keep the underscore
  // form.
  auto name_of = [](std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return command;
  };
  PluginManifest m{std::move(plugin), {}, {}};
  for (const auto& command : commands) {
    // Each command yields exactly two permissions: the allow one lists only that command in its
    // allow list, the deny one only in its deny list.
    m.permissions.push_back(Permission{"allow-" + name_of(command), {command}, {}});
    m.permissions.push_back(Permission{"deny-" + name_of(command), {}, {command}});
  }
  // Defaults are not checked against commands here. A default with no matching permission surfaces
  // later, as an "unknown permission" error, when resolve_grant expands the default set.
  for (const auto& command : defaults) {
    m.default_set.push_back("allow-" + name_of(command));
  }
  return m;
}

std::vector<PluginManifest> make_manifests() {
  std::vector<PluginManifest> out;

  const std::vector<std::string> app_defaults = {
      "bundle_type",       "identifier",      "name",
      "register_listener", "remove_listener", "supports_multiple_windows",
      "version",           "shell_version"};
  // The extra app commands get allow and deny permissions but stay outside the default set, so a
  // capability must name them explicitly.
  auto app_all = app_defaults;
  app_all.insert(app_all.end(),
                 {"app_hide", "app_show", "set_app_theme", "set_dock_visibility",
                  "default_window_icon", "fetch_data_store_identifiers", "remove_data_store"});
  out.push_back(simple_manifest("core:app", app_all, app_defaults));

  const std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
  // Here, and for image, menu, path, resources and tray, every command is also in the default set.
  out.push_back(simple_manifest("core:event", event, event));

  const std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  out.push_back(simple_manifest("core:image", image, image));

  const std::vector<std::string> menu = {"append",
                                         "create_default",
                                         "get",
                                         "insert",
                                         "is_checked",
                                         "is_enabled",
                                         "items",
                                         "new",
                                         "popup",
                                         "prepend",
                                         "remove",
                                         "remove_at",
                                         "set_accelerator",
                                         "set_as_app_menu",
                                         "set_as_help_menu_for_nsapp",
                                         "set_as_window_menu",
                                         "set_as_windows_menu_for_nsapp",
                                         "set_checked",
                                         "set_enabled",
                                         "set_icon",
                                         "set_text",
                                         "text"};
  out.push_back(simple_manifest("core:menu", menu, menu));

  const std::vector<std::string> path = {"basename", "dirname",   "extname", "is_absolute",
                                         "join",     "normalize", "resolve", "resolve_directory"};
  out.push_back(simple_manifest("core:path", path, path));

  out.push_back(simple_manifest("core:resources", {"close"}, {"close"}));

  const std::vector<std::string> tray = {"get_by_id",
                                         "new",
                                         "remove_by_id",
                                         "set_icon",
                                         "set_icon_as_template",
                                         "set_icon_with_as_template",
                                         "set_menu",
                                         "set_show_menu_on_left_click",
                                         "set_temp_dir_path",
                                         "set_title",
                                         "set_tooltip",
                                         "set_visible"};
  out.push_back(simple_manifest("core:tray", tray, tray));

  const std::vector<std::string> webview_defaults = {"get_all_webviews", "internal_toggle_devtools",
                                                     "webview_position", "webview_size"};
  // Same pattern as app: only the four query commands are allowed by default, and every creating
  // or changing command must be granted by name.
  auto webview_all = webview_defaults;
  webview_all.insert(
      webview_all.end(),
      {"create_webview", "create_webview_window", "webview_close", "set_webview_focus",
       "set_webview_position", "set_webview_size", "set_webview_zoom", "reparent", "print",
       "clear_all_browsing_data", "webview_hide", "webview_show", "set_webview_background_color",
       "set_webview_auto_resize"});
  out.push_back(simple_manifest("core:webview", webview_all, webview_defaults));

  const std::vector<std::string> window_defaults = {
      "activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"};
  // Window defaults are queries only. Commands that change or close the window need explicit allow
  // permissions.
  auto window_all = window_defaults;
  window_all.insert(window_all.end(), {"close",
                                       "destroy",
                                       "create",
                                       "hide",
                                       "show",
                                       "minimize",
                                       "maximize",
                                       "unmaximize",
                                       "toggle_maximize",
                                       "set_size",
                                       "set_min_size",
                                       "set_max_size",
                                       "set_position",
                                       "start_dragging",
                                       "start_resize_dragging",
                                       "set_focus",
                                       "set_title",
                                       "set_fullscreen",
                                       "set_always_on_top",
                                       "set_decorations",
                                       "set_resizable",
                                       "set_closable",
                                       "set_ignore_cursor_events",
                                       "request_user_attention",
                                       "set_icon",
                                       "center",
                                       "set_skip_taskbar",
                                       "set_cursor_grab"});
  out.push_back(simple_manifest("core:window", window_all, window_defaults));

  // The core manifest has no permissions of its own. Its default set holds already-qualified
  // entries, so "core:default" expands to the default set of each core sub-plugin.
  PluginManifest core{"core",
                      {"core:app:default", "core:event:default", "core:image:default",
                       "core:menu:default", "core:path:default", "core:resources:default",
                       "core:tray:default", "core:webview:default", "core:window:default"},
                      {}};
  out.push_back(std::move(core));

  const std::vector<std::string> updater = {"check", "download", "download_and_install", "install"};
  out.push_back(simple_manifest("updater", updater, updater));

  out.push_back(simple_manifest("process", {"exit", "restart"}, {"exit", "restart"}));

  out.push_back(simple_manifest("autostart", {"enable", "disable", "is_enabled"},
                                {"enable", "disable", "is_enabled"}));
  // Only get_current is a default for deep-link; registering and unregistering need explicit
  // grants.
  out.push_back(simple_manifest(
      "deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}));
  // open_path is offered but not a default, unlike open_url and reveal_item_in_dir.
  out.push_back(simple_manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"},
                                {"open_url", "reveal_item_in_dir"}));
  // Of the sixteen notification commands, only notify and the two permission queries are defaults.
  out.push_back(
      simple_manifest("notification",
                      {"notify", "request_permission", "is_permission_granted",
                       "register_action_types", "register_listener", "cancel", "get_pending",
                       "remove_active", "get_active", "check_permissions", "show", "batch",
                       "list_channels", "delete_channel", "create_channel", "permission_state"},
                      {"notify", "request_permission", "is_permission_granted"}));
  return out;
}

// Linear search that returns the first manifest with exactly this name, or nullptr when none has
// it.
const PluginManifest* find_manifest(const std::vector<PluginManifest>& manifests,
                                    std::string_view plugin) {
  for (const auto& m : manifests) {
    if (m.plugin == plugin) return &m;
  }
  return nullptr;
}

// Drops a leading "core:" only. For example, ("core:window", "close") gives "plugin:window|close",
// while ("deep-link", "get_current") gives "plugin:deep-link|get_current".
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string_view shown = plugin;
  if (shown.starts_with("core:")) shown.remove_prefix(5);
  return "plugin:" + std::string(shown) + "|" + std::string(command);
}

// '?' matches one character and '*' matches any run, including an empty one. Trace "a*c" against
// "abc": 'a' matches, '*' records star=1 and mark=1, 'c' fails against 'b', so the matcher
// backtracks with t=2, then 'c' matches and the result is true.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// True when any allowance fits the call: a local-only allowance requires a local call, and at
// least one of its window patterns must match the caller's window label.
bool allowance_matches(const std::vector<Allowance>& list, const CallSite& caller, bool local) {
  return std::any_of(list.begin(), list.end(), [&](const Allowance& a) {
    if (a.local && !local) return false;
    return std::any_of(a.windows.begin(), a.windows.end(),
                       [&](const WindowPattern& w) { return w.matches(caller.window_label); });
  });
}

}  // namespace

// Only '*' and '?' are special. Brackets and backslashes are rejected outright rather than read
// literally, and an empty pattern is an error.
support::Result<WindowPattern, std::string> WindowPattern::compile(std::string_view pattern) {
  if (pattern.empty()) {
    return support::fail(std::string("empty window pattern"));
  }
  if (pattern.find_first_of("[]\\") != std::string_view::npos) {
    return support::fail("unsupported window pattern: " + std::string(pattern));
  }
  return WindowPattern(std::string(pattern));
}

bool WindowPattern::matches(std::string_view label) const { return glob_match(text_, label); }

// Built on the first call; initialization of a function-local static is thread-safe, and later
// calls return the same table.
const std::vector<PluginManifest>& shell_manifests() {
  static const std::vector<PluginManifest> manifests = make_manifests();
  return manifests;
}

// Requires a non-empty identifier and non-empty string arrays for windows and permissions. local
// is optional, defaults to the Capability's own value, and must be a boolean when present. Other
// members are not read here.
support::Result<Capability, std::string> parse_capability(std::string_view json_text) {
  auto doc = support::parse_strict(json_text);
  if (!doc || !doc->is_object()) {
    return support::fail(std::string("capability is not a JSON object"));
  }
  Capability cap;
  const std::string* identifier = support::get_string(*doc, "identifier");
  if (!identifier || identifier->empty()) {
    return support::fail(std::string("capability without identifier"));
  }
  cap.identifier = *identifier;
  if (doc->contains("local")) {
    auto local = support::get_bool(*doc, "local");
    if (!local) return support::fail(std::string("capability member local is not a boolean"));
    cap.local = *local;
  }
  // Items pushed before a failing item do not matter, because the caller abandons cap on any
  // error.
  auto texts = [&](std::string_view key,
                   std::vector<std::string>& into) -> support::Result<void, std::string> {
    const support::Json* list = support::get_array(*doc, key);
    if (!list || list->empty()) {
      return support::fail("capability member " + std::string(key) + " is not a list of texts");
    }
    for (const auto& item : *list) {
      if (!item.is_string()) {
        return support::fail("capability member " + std::string(key) + " holds a non-text");
      }
      into.push_back(item.get<std::string>());
    }
    return {};
  };
  // Windows are checked before permissions, so a capability bad in both reports the windows error.
  if (auto r = texts("windows", cap.windows); !r) return support::fail(r.error());
  if (auto r = texts("permissions", cap.permissions); !r) return support::fail(r.error());
  return cap;
}

support::Result<PermissionData, std::string> resolve_grant(
    const std::vector<PluginManifest>& manifests, const Capability& capability) {
  // One allowance, shared by every key, is derived from the whole capability. The first pattern
  // that fails to compile fails the whole grant.
  Allowance allowance;
  allowance.local = capability.local;
  for (const auto& w : capability.windows) {
    auto compiled = WindowPattern::compile(w);
    if (!compiled) return support::fail(compiled.error());
    allowance.windows.push_back(std::move(*compiled));
  }

  // Ordered sets collapse duplicates, so a command reached through several defaults is keyed once.
  // A key can be in both sets when both allow-x and deny-x are granted; check_call then refuses
  // it.
  std::set<std::string> allowed_keys;
  std::set<std::string> denied_keys;
  // Records every entry already expanded. A repeat, including a cycle through default sets,
  // returns no error and adds nothing.
  std::set<std::string> visiting;
  // Expands "plugin:name" (the plugin part may itself hold ':').
  std::function<std::optional<std::string>(const std::string&)> expand =
      [&](const std::string& entry) -> std::optional<std::string> {
    // Splits at the last colon, so "core:window:allow-close" gives plugin "core:window" and name
    // "allow-close". An entry with no colon, a leading colon or a trailing colon is malformed.
    std::size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
      return "malformed permission entry: " + entry;
    }
    if (!visiting.insert(entry).second) {
      return std::nullopt;  // already expanded through another set
    }
    std::string plugin = entry.substr(0, colon);
    std::string name = entry.substr(colon + 1);
    const PluginManifest* manifest = find_manifest(manifests, plugin);
    if (!manifest) return "no manifest for permission entry: " + entry;
    // Unqualified default members take this plugin as prefix. For example, "allow-version" under
    // "core:app" becomes "core:app:allow-version".
    if (name == "default") {
      for (const auto& member : manifest->default_set) {
        std::string qualified =
            member.find(':') == std::string::npos ? plugin + ":" + member : member;
        // Stops at the first error found anywhere in the recursion and returns it unchanged.
        if (auto error = expand(qualified)) return error;
      }
      return std::nullopt;
    }
    // The first permission with this name supplies all of its allow and deny commands as keys.
    for (const auto& permission : manifest->permissions) {
      if (permission.name == name) {
        for (const auto& c : permission.allow) allowed_keys.insert(command_key(plugin, c));
        for (const auto& c : permission.deny) denied_keys.insert(command_key(plugin, c));
        return std::nullopt;
      }
    }
    return "unknown permission: " + entry;
  };
  for (const auto& entry : capability.permissions) {
    // Expansion follows the capability's order, and the first failing entry fails the whole grant.
    if (auto error = expand(entry)) return support::fail(*error);
  }

  PermissionData data;
  // Each key receives one copy of the shared allowance.
  for (const auto& key : allowed_keys) data.allowed[key].push_back(allowance);
  for (const auto& key : denied_keys) data.denied[key].push_back(allowance);
  return data;
}

// The order of checks matters. The origin is checked first, so a non-local caller is refused even
// for own commands. Commands without the "plugin:" prefix are never looked up in the tables.
Verdict check_call(const PermissionData& data, std::string_view command, const CallSite& caller,
                   std::string_view local_origin) {
  // Exact string comparison; any difference from local_origin refuses the call.
  bool local = caller.origin == local_origin;
  if (!local) {
    return Verdict::refused;
  }
  if (!command.starts_with("plugin:")) {
    return Verdict::own_command;
  }
  std::string key(command);
  // Deny is checked before allow, so a matching deny entry refuses the call even when an allow
  // entry also matches.
  if (auto denied = data.denied.find(key);
      denied != data.denied.end() && allowance_matches(denied->second, caller, local)) {
    return Verdict::refused;
  }
  auto found = data.allowed.find(key);
  // A plug-in command with no allow entry, or with none that matches the caller's window, is
  // refused.
  if (found == data.allowed.end() || !allowance_matches(found->second, caller, local)) {
    return Verdict::refused;
  }
  return Verdict::plugin_allowed;
}

}  // namespace app_config
