/*
 * Implements start at login as an XDG autostart desktop file. for_this_executable fills the
 * options from the user's configuration folder and the link /proc/self/exe. enable renders the
 * entry and writes it only when the file on disk differs. disable deletes it, and is_enabled
 * parses it with GLib's key-file reader. All three work on the single path that entry_path builds
 * from the folder and the identifier.
 */
#include "platform/linux/autostart_entry.h"

#include <glib.h>
#include <unistd.h>

#include <system_error>

#include "support/files.h"

namespace platform {

namespace {

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // An unresolved link yields an empty path, which enable refuses rather than writing an Exec line
  // that starts nothing.
  return error ? std::filesystem::path() : path;
}

}  // namespace

AutostartEntry AutostartEntry::for_this_executable(std::string identifier, std::string name) {
  return AutostartEntry(Options{std::filesystem::path(g_get_user_config_dir()) / "autostart",
                                std::move(identifier), std::move(name), own_executable()});
}

std::filesystem::path AutostartEntry::entry_path() const {
  return options_.autostart_folder / (options_.identifier + ".desktop");
}

std::string AutostartEntry::exec_value(const std::filesystem::path& executable) {
  const std::string text = executable.string();
  // Characters that force quoting of an argument in an Exec line.
  bool quote = text.find_first_of(" \t\n\"'\\><~|&;$*?#()`=") != std::string::npos;
  std::string argument;
  if (quote) {
    argument = "\"";
    for (char c : text) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
      argument += c;
    }
    argument += "\"";
  } else {
    argument = text;
  }
  // Field codes start with '%'; the value itself is a string with '\' escapes.
  std::string out;
  // Two layers apply in turn: quoting follows the Exec argument rules, then the whole value gets
  // the desktop file's string escapes, so a backslash added while quoting is doubled again; /a$b
  // becomes "/a\$b" and then "/a\\$b".
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

support::Result<void, std::string> AutostartEntry::enable() {
  if (options_.executable.empty() || !options_.executable.is_absolute()) {
    return support::fail(std::string("the executable's path is unknown"));
  }
  std::string name;
  // A line break in the name would end the Name value and begin a new key line, so each one
  // becomes a space.
  for (char c : options_.name) name += (c == '\n' || c == '\r') ? ' ' : c;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=" +
      name +
      "\n"
      "Exec=" +
      exec_value(options_.executable) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The entry is written only when it would change: a start with the entry
  // already right does no write at all (and so cannot fail on a full disk or
  // a read-only configuration folder).
  if (support::read_file(entry_path(), entry.size() + 1) == entry) return {};
  auto written = support::write_replacing(
      entry_path(), entry, std::filesystem::path(entry_path().string() + ".partial"), 0644);
  if (!written) {
    return support::fail("cannot write " + entry_path().string() + ": " +
                         written.error().message());
  }
  return {};
}

support::Result<void, std::string> AutostartEntry::disable() {
  std::error_code error;
  // remove reports a missing file by returning false, not through `error`, so only a real failure
  // reaches the branch.
  std::filesystem::remove(entry_path(), error);
  if (error) {
    return support::fail("cannot remove " + entry_path().string() + ": " + error.message());
  }
  return {};
}

support::Result<bool, std::string> AutostartEntry::is_enabled() {
  std::error_code error;
  // The error code separates an absent entry (false) from a folder that cannot be inspected (an
  // error).
  if (!std::filesystem::exists(entry_path(), error)) {
    if (error) return support::fail("cannot inspect " + entry_path().string());
    return false;
  }
  GKeyFile* file = g_key_file_new();
  GError* problem = nullptr;
  bool loaded = g_key_file_load_from_file(file, entry_path().c_str(), G_KEY_FILE_NONE, &problem);
  // A single exit point frees the key file and any GError on every path.
  support::Result<bool, std::string> result = false;
  if (!loaded) {
    result = support::fail("cannot read " + entry_path().string() + ": " +
                           (problem ? problem->message : "unknown error"));
  } else {
    // A key that is missing or not a boolean gives `fallback`, so an entry with neither Hidden nor
    // X-GNOME-Autostart-enabled counts as enabled.
    auto flag = [file](const char* key, bool fallback) {
      GError* missing = nullptr;
      gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &missing);
      if (missing) {
        g_error_free(missing);
        return fallback;
      }
      return value != FALSE;
    };
    gchar* type = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, "Type", nullptr);
    bool application = type && std::string(type) == "Application";
    g_free(type);
    result = application && !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
  }
  if (problem) g_error_free(problem);
  g_key_file_free(file);
  return result;
}

}  // namespace platform
