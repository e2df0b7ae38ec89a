// Start at login for the current user, without extra arguments.
#pragma once

#include <string>

#include "support/result.h"

namespace platform {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // Errors carry a short English description for the setup report only.
  virtual support::Result<void, std::string> enable() = 0;
  virtual support::Result<void, std::string> disable() = 0;
  virtual support::Result<bool, std::string> is_enabled() = 0;
};

}  // namespace platform
