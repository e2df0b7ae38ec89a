// The two service origins, fixed at start-up. Stored without trailing "/",
// so callers append a path that begins with "/".
#pragma once

#include <string>

namespace core {

struct RuntimeConfig {
  std::string api_origin;      // every service API call (paths beginning "/v1/")
  std::string console_origin;  // approval pages, console pages, desktop endpoints
};

}  // namespace core
