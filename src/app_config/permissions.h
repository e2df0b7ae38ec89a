// Which shell commands the page may call. The shell's plug-ins publish
// manifests (permissions, each allowing or denying commands, and a default
// set); a capability grants permission entries to windows; the context build
// resolves the grant into the allowed-command list. Everything here is
// immutable once built and safe to read from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace app_config {

// A window-label pattern: '*' matches any run of characters, '?' one
// character, everything else itself. Brackets and backslashes are not part of
// the syntax and fail compilation, as does an empty pattern.
class WindowPattern {
 public:
  static support::Result<WindowPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit WindowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct Permission {
  std::string name;  // "allow-version"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PluginManifest {
  std::string plugin;                    // "core:app", "updater", "core"
  std::vector<std::string> default_set;  // entries: own permission names or "plugin:name"
  std::vector<Permission> permissions;
};

// The shell's manifests, as this shell publishes them.
const std::vector<PluginManifest>& shell_manifests();

struct Capability {
  std::string identifier;
  bool local = true;  // applies to the application's own content only
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "core:default", "process:allow-restart"
};

// Reads a capability document (JSON). Errors name the offending member.
support::Result<Capability, std::string> parse_capability(std::string_view json_text);

struct Allowance {
  bool local = true;
  std::vector<WindowPattern> windows;
};

struct PermissionData {
  // "plugin:<plugin without 'core:'>|<command>" → allowances.
  std::map<std::string, std::vector<Allowance>> allowed;
  std::map<std::string, std::vector<Allowance>> denied;
};

// Expands the capability's entries through the manifests. Fails for an
// entry that names no manifest or permission and for a window pattern that
// does not compile.
support::Result<PermissionData, std::string> resolve_grant(
    const std::vector<PluginManifest>& manifests, const Capability& capability);

// Who is calling: the origin of the calling page ("corvane-app://localhost")
// and the label of its window.
struct CallSite {
  std::string_view origin;
  std::string_view window_label;
};

enum class Verdict {
  own_command,     // not "plugin:": hand to the dispatcher
  plugin_allowed,  // a plug-in command the grant allows for this caller
  refused,         // refuse with an error that names the command
};

// The rule applied to every call from a page, before anything runs:
//  1. content that is not the application's own (`local_origin`) is refused,
//     own commands included;
//  2. a name without the "plugin:" prefix is an own command;
//  3. a plug-in command needs a key with an allowance whose window patterns
//     match the caller's label and whose context is local, and must not be
//     denied for that caller.
Verdict check_call(const PermissionData& data, std::string_view command, const CallSite& caller,
                   std::string_view local_origin);

}  // namespace app_config
