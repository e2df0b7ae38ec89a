// The install program: the only code of the product that runs with
// administrator rights, started by pkexec from the installed bundle when the
// user may not write the bundle's folder:
//
//   <bundle>/corvane-install-update <archive> <signature file> <offered version>
//
// It replaces only the bundle it runs from (found through /proc/self/exe),
// only with a release signed with the built-in key, for this computer's
// platform and newer than itself, and reads the named files only as the
// calling user (PKEXEC_UID) could. It links the verification and the
// extraction and nothing else: no toolkit, store or network code runs as
// root. Exit status: 0 installed, 1 refused or failed, 2 malformed call.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "build_constants.h"
#include "updater/install.h"

#ifndef CORVANE_APP_VERSION
#error "CORVANE_APP_VERSION must be defined by the build"
#endif

namespace {

// The application's executable in the bundle, as the release archive lays it.
constexpr std::string_view kApplicationExecutable = "corvane-desktop-companion";

int install(const std::vector<std::string>& args) {
  auto arguments = updater::parse_install_mode(args);
  if (!arguments) {
    std::cerr << updater::kInstallProgram
              << ": expected <archive> <signature file> <offered version>, both paths absolute"
              << std::endl;
    return 2;
  }
  auto caller = updater::caller_from(std::getenv("PKEXEC_UID"));
  if (!caller) {
    std::cerr << updater::kInstallProgram << ": " << caller.error() << std::endl;
    return 2;
  }
  // The new bundle is for every user, whatever mask the caller had.
  ::umask(022);
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto bundle =
      ec ? std::nullopt : updater::installed_bundle(program, build_constants::kBundleIdentifier);
  if (!bundle) {
    std::cerr << updater::kInstallProgram << ": this program does not run from an installed bundle"
              << std::endl;
    return 1;
  }
  auto installed_version = support::parse_semantic_version(CORVANE_APP_VERSION);
  if (!installed_version) {
    std::cerr << updater::kInstallProgram << ": " << installed_version.error() << std::endl;
    return 1;
  }
  updater::PrivilegedInstall install;
  install.bundle = *bundle;
  install.executable_name = std::string(kApplicationExecutable);
  install.rules = updater::rules_for(*installed_version);
  install.public_key = std::string(build_constants::kUpdaterPublicKey);
  install.caller = std::move(*caller);
  auto installed = updater::install_as_administrator(*arguments, install);
  if (!installed) {
    std::cerr << updater::kInstallProgram << ": " << installed.error() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return install(std::vector<std::string>(argv, argv + argc)); }
