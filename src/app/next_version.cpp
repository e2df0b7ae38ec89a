// The version of the development executable that stands in for a newer
// release (corvane_desktop_companion_dev_next): linked as an object, it takes
// the place of the version the application configuration library carries.
#include "app_config/app_config.h"

#ifndef CORVANE_DEV_NEXT_VERSION
#error "CORVANE_DEV_NEXT_VERSION must be defined by the build"
#endif

namespace app_config {

std::string_view application_version() { return CORVANE_DEV_NEXT_VERSION; }

}  // namespace app_config
