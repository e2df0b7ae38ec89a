// Start at login through an XDG autostart entry: the desktop file
// <config folder>/autostart/<identifier>.desktop that starts this executable
// without arguments when the user's session begins.
#pragma once

#include <filesystem>
#include <string>

#include "platform/launch_at_login.h"

namespace platform {

class AutostartEntry final : public LaunchAtLogin {
 public:
  struct Options {
    std::filesystem::path autostart_folder;  // usually $XDG_CONFIG_HOME/autostart
    std::string identifier;                  // the file's name without ".desktop"
    std::string name;                        // the entry's Name
    std::filesystem::path executable;        // started without arguments
  };
  explicit AutostartEntry(Options options) : options_(std::move(options)) {}

  // The user's autostart folder, this process's executable file.
  static AutostartEntry for_this_executable(std::string identifier, std::string name);

  // Writes the entry in one step (a reader never sees half of it), creating
  // the folder when missing; an entry that already reads exactly so is left
  // alone and nothing is written. Blocking file work.
  support::Result<void, std::string> enable() override;
  // Removes the entry; an entry that is not there is success.
  support::Result<void, std::string> disable() override;
  // True when the entry exists, is an application entry and is neither
  // hidden nor switched off. An unreadable entry is an error.
  support::Result<bool, std::string> is_enabled() override;

  std::filesystem::path entry_path() const;

  // The Exec value for `executable`: quoted when needed, with the desktop
  // file's escapes applied.
  static std::string exec_value(const std::filesystem::path& executable);

 private:
  Options options_;
};

}  // namespace platform
