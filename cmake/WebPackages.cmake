# Installs the web interface's locked packages (npm ci) when web/node_modules
# is missing or older than web/package-lock.json or web/package.json; does
# nothing otherwise. Run at every build, before the web build.
#
#   cmake -DNPM=/usr/bin/npm -DWEB_DIR=.../web -P WebPackages.cmake
set(stamp ${WEB_DIR}/node_modules/.package-lock.json)
if(EXISTS ${stamp} AND NOT ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${stamp}
   AND NOT ${WEB_DIR}/package.json IS_NEWER_THAN ${stamp})
  return()
endif()
message(STATUS "Installing the web interface's locked packages (npm ci in web/)")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci in web/ failed (${status}): the web interface cannot be built")
endif()
