/*
 * Checks the application context built from the embedded asset table. It covers the fixed
 * identity, window, build, plugin and package settings, then the permission grant that decides
 * which commands the "main" window may call. One lazily built context is shared by every test.
 * check_call is probed with an origin and a window label, both against the granted set and against
 * every command named in the shell manifests. Further tests cover grant resolution from a
 * hand-made capability, glob matching of window labels, strict capability parsing and strict
 * semantic version parsing.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_config/app_config.h"

namespace {

using app_config::Verdict;

const app_config::AppContext& context() {
  // A function-local static is initialised once, on the first call, so the context is resolved a
  // single time and every test reads the same object.
  static const app_config::AppContext built = [] {
    auto result =
        app_config::build_application_context(assets::AssetTable(assets::embedded_table_data()));
    // The ternary reads error() only when the result holds no value, so a failed build is reported
    // with its own message before value() is taken.
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return std::move(result).value();
  }();
  return built;
}

// This is used both as the caller's origin and as the expected local origin in check_call, so it
// stands for the application's own local content.
constexpr std::string_view kOrigin = "corvane-app://localhost";

TEST(ApplicationContext, HoldsTheFixedSettings) {
  const auto& c = context();
  EXPECT_EQ(c.identity.product_name, "Orlend");
  EXPECT_EQ(c.identity.version, "0.7.1");
  EXPECT_EQ(c.identity.identifier, "app.orlend.desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(c.window.title, "Orlend");
  EXPECT_EQ(std::tie(c.window.width, c.window.height, c.window.min_width, c.window.min_height),
            std::make_tuple(900, 640, 680, 520));
  EXPECT_TRUE(c.window.center);
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(c.build.development_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(c.build.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.plugins["deep-link"], support::Json::parse(R"({"desktop":{"schemes":["corvane"]}})"));
  EXPECT_EQ(c.plugins["updater"]["endpoints"],
            support::Json::parse(
                R"(["https://console.orlend.app/downloads/desktop/stable/latest.json"])"));
  // Only the length of the key text is checked here, not its content.
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(c.plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(c.package.name, "Orlend");
  EXPECT_EQ(c.package.version_text, "0.7.1");
  EXPECT_EQ(std::tie(c.package.version.major, c.package.version.minor, c.package.version.patch),
            std::make_tuple(0u, 7u, 1u));
  EXPECT_EQ(c.package.description, "Native Orlend companion");
  EXPECT_EQ(c.package.package_name, "corvane-desktop-companion");
  // The window icon is the 32 x 32 PNG of the configuration folder.
  ASSERT_GT(c.window_icon_png.size(), 24u);
  EXPECT_EQ(std::string(c.window_icon_png.begin(), c.window_icon_png.begin() + 8),
            "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(c.window_icon_png[19], 32);  // width, big-endian in the header
  EXPECT_EQ(c.window_icon_png[23], 32);  // height
}

TEST(Permissions, TheGrantResolvesToNinetySevenCommands) {
  const auto& data = context().permissions;
  EXPECT_EQ(data.allowed.size(), 97u);
  EXPECT_TRUE(data.denied.empty());
  std::map<std::string, int> per_plugin;
  for (const auto& [key, allowances] : data.allowed) {
    // Each allowed key carries exactly one allowance, limited to local content and to the single
    // window pattern "main".
    ASSERT_EQ(allowances.size(), 1u) << key;
    EXPECT_TRUE(allowances[0].local);
    ASSERT_EQ(allowances[0].windows.size(), 1u);
    EXPECT_EQ(allowances[0].windows[0].text(), "main");
    // Keys have the form "plugin:<name>|<command>". substr(7, ...) skips the seven characters of
    // "plugin:" and stops before '|', so "plugin:window|title" counts toward "window". The counts
    // below sum to 8+4+5+22+8+1+1+12+4+4+28 = 97.
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"process", 1},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 28}}));
}

// Every plug-in command the page of "main" may call, and nothing else.
const std::set<std::string>& granted_commands() {
  // Built once, as "plugin:" + plugin + "|" + command for each pair. The per-plugin command counts
  // match the map in the previous test, so both tests describe the same grant.
  static const std::set<std::string> granted = [] {
    const std::pair<const char*, std::vector<const char*>> table[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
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
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"process", {"restart"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    std::set<std::string> out;
    for (const auto& [plugin, commands] : table) {
      for (const char* command : commands) {
        out.insert("plugin:" + std::string(plugin) + "|" + command);
      }
    }
    return out;
  }();
  return granted;
}

TEST(Permissions, EveryGrantedCommandPassesAndEveryOtherManifestCommandIsRefused) {
  const auto& data = context().permissions;
  std::set<std::string> allowed;
  for (const auto& [key, allowances] : data.allowed) allowed.insert(key);
  // Set equality shows the grant holds exactly these keys, with none missing and none extra.
  EXPECT_EQ(allowed, granted_commands());

  for (const auto& key : granted_commands()) {
    EXPECT_EQ(app_config::check_call(data, key, {kOrigin, "main"}, kOrigin),
              Verdict::plugin_allowed)
        << key;
  }
  // Every other command any manifest knows of, allowed or denied there:
  // among them all of autostart, deep-link, notification and opener, which
  // the application only uses natively.
  for (const auto& manifest : app_config::shell_manifests()) {
    std::string plugin = manifest.plugin;
    // Manifests name core plugins with a "core:" prefix, but call keys use the bare name. So
    // "core:app" yields keys like "plugin:app|version", and a literal "plugin:core:app|..." is
    // expected to be refused.
    if (plugin.starts_with("core:")) plugin.erase(0, 5);
    for (const auto& permission : manifest.permissions) {
      // Both the allow and the deny lists are walked, so commands that a manifest only names in a
      // denial are probed too.
      for (const auto* list : {&permission.allow, &permission.deny}) {
        for (const auto& command : *list) {
          std::string key = "plugin:" + plugin + "|" + command;
          // Granted keys were already checked above to pass; every remaining manifest command must
          // be refused.
          if (granted_commands().count(key) != 0) continue;
          EXPECT_EQ(app_config::check_call(data, key, {kOrigin, "main"}, kOrigin), Verdict::refused)
              << key;
        }
      }
    }
  }
}

TEST(Permissions, CallsFromTheMainPageAreJudgedByTheGrant) {
  struct Case {
    const char* command;
    Verdict verdict;
  } cases[] = {
      {"sync_now", Verdict::own_command},
      {"get_companion_snapshot", Verdict::own_command},
      {"no_such_own_command", Verdict::own_command},  // the dispatcher refuses it
      {"plugin:app|version", Verdict::plugin_allowed},
      {"plugin:event|listen", Verdict::plugin_allowed},
      {"plugin:event|unlisten", Verdict::plugin_allowed},
      {"plugin:updater|check", Verdict::plugin_allowed},
      {"plugin:updater|download_and_install", Verdict::plugin_allowed},
      {"plugin:updater|install", Verdict::plugin_allowed},
      {"plugin:process|restart", Verdict::plugin_allowed},
      {"plugin:resources|close", Verdict::plugin_allowed},
      {"plugin:window|title", Verdict::plugin_allowed},
      {"plugin:window|internal_toggle_maximize", Verdict::plugin_allowed},
      {"plugin:window|close", Verdict::refused},
      {"plugin:window|set_size", Verdict::refused},
      {"plugin:window|set_position", Verdict::refused},
      {"plugin:window|start_dragging", Verdict::refused},
      {"plugin:process|exit", Verdict::refused},
      {"plugin:app|app_hide", Verdict::refused},
      {"plugin:app|app_show", Verdict::refused},
      {"plugin:app|set_dock_visibility", Verdict::refused},
      {"plugin:autostart|enable", Verdict::refused},
      {"plugin:autostart|is_enabled", Verdict::refused},
      {"plugin:deep-link|get_current", Verdict::refused},
      {"plugin:notification|notify", Verdict::refused},
      {"plugin:opener|open_url", Verdict::refused},
      {"plugin:core:app|version", Verdict::refused},
      {"plugin:APP|version", Verdict::refused},
      {"plugin:app|version ", Verdict::refused},
      {"plugin:app", Verdict::refused},
      {"plugin:", Verdict::refused},
  };
  // Matching is exact. A different case ("APP"), a trailing space, a missing '|' or an empty name
  // are all refused, while any key without the "plugin:" prefix is classed as an own command.
  for (const auto& c : cases) {
    EXPECT_EQ(app_config::check_call(context().permissions, c.command, {kOrigin, "main"}, kOrigin),
              c.verdict)
        << c.command;
  }
}

TEST(Permissions, ForeignContentAndOtherWindowsAreRefused) {
  const auto& data = context().permissions;
  const char* commands[] = {"plugin:app|version", "plugin:process|restart", "plugin:updater|check"};
  // Each of these origins must be refused: one only extends kOrigin with a suffix, one shares its
  // scheme with another host, and the text "null" and the empty string are included. A prefix or
  // scheme match is not enough.
  const char* origins[] = {"https://console.orlend.app",
                           "http://ipc.localhost",
                           "corvane-app://localhost.evil",
                           "corvane-app://other",
                           "null",
                           ""};
  for (const char* origin : origins) {
    for (const char* command : commands) {
      EXPECT_EQ(app_config::check_call(data, command, {origin, "main"}, kOrigin), Verdict::refused)
          << origin << " " << command;
    }
    // Own commands need local content too.
    EXPECT_EQ(app_config::check_call(data, "sync_now", {origin, "main"}, kOrigin), Verdict::refused)
        << origin;
  }
  // Window labels that differ from "main" by case, by a suffix, or by being empty are all refused,
  // even with the local origin.
  for (const char* label : {"settings", "Main", "main2", ""}) {
    for (const char* command : commands) {
      EXPECT_EQ(app_config::check_call(data, command, {kOrigin, label}, kOrigin), Verdict::refused)
          << label << " " << command;
    }
  }
}

TEST(Permissions, DenialsWinOverAllowances) {
  // The window pattern "*" lets the label "any" match. restart stays allowed through
  // "process:default", while exit, named by the deny permission, is refused.
  app_config::Capability capability{"test", true, {"*"}, {"process:default", "process:deny-exit"}};
  auto data = app_config::resolve_grant(app_config::shell_manifests(), capability);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(app_config::check_call(*data, "plugin:process|restart", {kOrigin, "any"}, kOrigin),
            Verdict::plugin_allowed);
  EXPECT_EQ(app_config::check_call(*data, "plugin:process|exit", {kOrigin, "any"}, kOrigin),
            Verdict::refused);
}

TEST(Permissions, BadGrantsFailTheBuild) {
  struct Case {
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
  } cases[] = {
      {{"main"}, {"core:nothing"}},      {{"main"}, {"nosuchplugin:default"}},
      {{"main"}, {"process:allow-fly"}}, {{"main"}, {"default"}},
      {{"ma[in"}, {"core:default"}},     {{""}, {"core:default"}},
  };
  // Each case has one bad part: an unknown core permission, an unknown plugin, an unknown
  // permission of a known plugin, a permission without a plugin prefix, the pattern "ma[in", or an
  // empty window pattern. resolve_grant must fail for each.
  for (const auto& c : cases) {
    app_config::Capability capability{"test", true, c.windows, c.permissions};
    EXPECT_FALSE(app_config::resolve_grant(app_config::shell_manifests(), capability))
        << c.permissions[0] << " " << c.windows[0];
  }
}

TEST(WindowPattern, MatchesLabelsLikeAGlob) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"main", "mai", false},
      {"main", "Main", false}, {"*", "anything", true},  {"*", "", true},
      {"ma?n", "main", true},  {"ma?n", "man", false},   {"m*n", "main", true},
      {"m*n", "mainx", false}, {"*-*", "a-b-c", true},   {"a**b", "ab", true},
  };
  // The match covers the whole label and is case-sensitive. "*" also matches the empty label, "?"
  // matches exactly one character, and "a**b" matches "ab", so adjacent stars may each match
  // nothing.
  for (const auto& c : cases) {
    auto pattern = app_config::WindowPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

TEST(Capability, ReadsTheDocumentStrictly) {
  auto ok = app_config::parse_capability(
      R"({"identifier":"w","local":true,"windows":["main"],"permissions":["core:default"]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->windows, std::vector<std::string>{"main"});
  // Rejected documents include empty text, a top-level array, a missing identifier, an empty
  // windows list, a non-string permission, a non-boolean "local", and a duplicated key.
  const char* bad[] = {
      "",
      "[]",
      R"({"windows":["main"],"permissions":["core:default"]})",
      R"({"identifier":"w","windows":[],"permissions":["core:default"]})",
      R"({"identifier":"w","windows":["main"],"permissions":[1]})",
      R"({"identifier":"w","local":"yes","windows":["main"],"permissions":["x:y"]})",
      R"({"identifier":"w","identifier":"v","windows":["main"],"permissions":["x:y"]})",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(app_config::parse_capability(text)) << text;
  }
}

TEST(SemanticVersion, ParsesStrictly) {
  auto full = support::parse_semantic_version("1.22.333-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, 1u);
  EXPECT_EQ(full->minor, 22u);
  EXPECT_EQ(full->patch, 333u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.7");
  // Rejected forms include fewer or more than three numbers, a leading zero, a non-digit part, an
  // empty part, an empty pre-release or build after its separator, an empty identifier inside the
  // pre-release, and a leading sign or space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3",
                          "-1.2.3", "1.2.3-a..b", " 1.2.3"}) {
    EXPECT_FALSE(support::parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
