// The application's version text, alone in this file so that the
// development build of a newer release (src/app/next_version.cpp) can link
// its own in place of this one.
#include "app_config/app_config.h"

#ifndef CORVANE_APP_VERSION
#error "CORVANE_APP_VERSION must be defined by the build"
#endif

namespace app_config {

std::string_view application_version() { return CORVANE_APP_VERSION; }

}  // namespace app_config
