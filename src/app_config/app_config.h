// The application context: everything the window shell needs to know about
// this application, fixed when the application is built. Built once at
// start-up by `build_application_context` and read-only afterwards, so any
// thread may read it. Nothing in it comes from a file or the environment at
// run time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/permissions.h"
#include "assets/asset_table.h"
#include "support/json.h"
#include "support/result.h"
#include "support/semver.h"

namespace app_config {

// The page's content security policy as configured.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

struct Identity {
  std::string product_name;  // "Orlend"
  std::string version;       // the package version as text
  std::string identifier;    // the bundle identifier
};

// The one window. Settings not named keep the shell's defaults: created
// visible and focused at start, resizable, decorated, not fullscreen or
// maximized, accepts dropped files.
struct WindowConfig {
  std::string label;
  std::string url;  // a path of the embedded asset table
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
};

struct BuildConfig {
  std::string frontend_dist;    // relative to the configuration folder
  std::string development_url;  // the web build's development server
  std::vector<std::string> bundle_icons;
};

struct PackageInfo {
  std::string name;
  support::SemanticVersion version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  std::string content_security_policy;
  BuildConfig build;
  // Plug-in name → settings ("deep-link", "updater").
  support::Json plugins;
  PackageInfo package;
  // The default window icon: the PNG file of the 32 x 32 application icon,
  // also the page's icon asset. The shell decodes it.
  std::span<const unsigned char> window_icon_png;
  PermissionData permissions;
  assets::AssetTable assets;
};

// Builds the context around `assets`. Touches no file, variable or network.
// Fails only if one of the fixed texts does not parse (the development URL,
// the version, the capability or a window pattern); with the built-in
// values it does not fail.
support::Result<AppContext, std::string> build_application_context(assets::AssetTable assets);

// The application's version text, from the build.
std::string_view application_version();

}  // namespace app_config
