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
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The key that a release must be signed with. A test build of this program
// (never packed) is given a key of its own, so that tests can sign releases
// it installs; the program that ships knows the release key alone.
#ifdef CORVANE_INSTALL_PROGRAM_TEST_KEY
constexpr std::string_view kReleaseKey = CORVANE_INSTALL_PROGRAM_TEST_KEY;
#else
constexpr std::string_view kReleaseKey = build_constants::kUpdaterPublicKey;
#endif

// The stack of a new thread, as the C library gives it without a limit.
constexpr std::size_t kThreadStack = 8 * 1024 * 1024;

// The most open files the kernel lets a process have.
rlim_t most_open_files() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long most = 0;
  if (in >> most && most > 0) return static_cast<rlim_t>(most);
  return 1024 * 1024;
}

// pkexec hands the caller's resource limits and ignored or blocked signals
// on to this program: a small file size, CPU time or number of open files
// would break an install off half way (killed by SIGXFSZ while unpacking,
// say), leaving root's folders beside the bundle that the next install,
// under the same limits, could not remove either. So before anything else
// the limits that could break it off are raised to what root may have, and
// their signals take their default action again.
void take_roots_limits() {
  struct Limit {
    int resource;
    rlim_t most;
  };
  const Limit limits[] = {
      {RLIMIT_FSIZE, RLIM_INFINITY},      {RLIMIT_CPU, RLIM_INFINITY},
      {RLIMIT_NOFILE, most_open_files()}, {RLIMIT_AS, RLIM_INFINITY},
      {RLIMIT_DATA, RLIM_INFINITY},       {RLIMIT_STACK, RLIM_INFINITY},
  };
  for (const auto& limit : limits) {
    const rlimit raised{limit.most, limit.most};
    if (::setrlimit(limit.resource, &raised) == 0) continue;
    // Without the right to raise the hard limit (not run as root): as far
    // as it goes.
    rlimit current{};
    if (::getrlimit(limit.resource, &current) == 0 && current.rlim_cur != current.rlim_max) {
      current.rlim_cur = current.rlim_max;
      (void)::setrlimit(limit.resource, &current);
    }
  }
  // The C library sized new threads' stacks from the caller's stack limit
  // before this ran: the unpacking's decoding thread gets the usual size.
  pthread_attr_t thread{};
  if (::pthread_getattr_default_np(&thread) == 0) {
    (void)::pthread_attr_setstacksize(&thread, kThreadStack);
    (void)::pthread_setattr_default_np(&thread);
    ::pthread_attr_destroy(&thread);
  }
  sigset_t limit_signals;
  ::sigemptyset(&limit_signals);
  for (int signal : {SIGXFSZ, SIGXCPU}) {
    ::signal(signal, SIG_DFL);
    ::sigaddset(&limit_signals, signal);
  }
  ::sigprocmask(SIG_UNBLOCK, &limit_signals, nullptr);
}

int install(const std::vector<std::string>& args) {
  take_roots_limits();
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
  install.public_key = std::string(kReleaseKey);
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
