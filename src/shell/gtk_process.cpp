// The shell's process: the single-instance claim and the launches handed
// over by later ones, the event loop and the setup step, restart and exit.
// An exit always gives up the instance lock first, so the next launch can
// become the first instance at once.
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app_config/app_config.h"
#include "build_constants.h"
#include "shell/gtk_shell_impl.h"

extern char** environ;

namespace shell {

namespace {

std::string own_executable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool is_app_url(std::string_view url) {
  std::string lowered(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered.starts_with(std::string(build_constants::kUrlScheme) + ":");
}

}  // namespace

void run_on_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void ShellHost::Impl::deliver_launches() {
  if (!setup_done) return;
  while (true) {
    shell::LaunchMessage message;
    {
      std::lock_guard lock(launches_mutex);
      if (launches.empty()) return;
      message = std::move(launches.front());
      launches.pop_front();
    }
    if (hooks.second_launch) hooks.second_launch(std::move(message.args), std::move(message.cwd));
  }
}

void ShellHost::Impl::listen_for_launches() {
  // A launch that finds the queue full is refused (its sender gets no
  // acknowledgement), so launches faster than the main thread takes them
  // cannot grow the queue without end.
  instance->listen([this](shell::LaunchMessage launch) {
    bool was_empty = false;
    {
      std::lock_guard lock(launches_mutex);
      if (launches.size() >= kMaxQueuedLaunches) return false;
      was_empty = launches.empty();
      launches.push_back(std::move(launch));
    }
    // One delivery drains the whole queue.
    if (was_empty) run_on_main([this] { deliver_launches(); });
    return true;
  });
}

void ShellHost::Impl::end_process(int status) {
  if (instance) instance->release_for_exit();
  std::fflush(nullptr);
  ::_exit(status);
}

ShellHost::ShellHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->host = this; }

ShellHost::~ShellHost() = default;

ShellHost::Claim ShellHost::claim(const app_config::AppContext& context,
                                  std::vector<std::string> args) {
  auto impl = std::make_unique<Impl>(context);
  impl->executable = own_executable();
  shell::LaunchMessage message{args, {}};
  if (char* cwd = ::getcwd(nullptr, 0)) {
    message.cwd = cwd;
    std::free(cwd);
  }
  impl->args = std::move(args);
  // Without a usable lock nothing tells whether another instance runs, and
  // two would run two schedules and two of every loop: refuse to start.
  auto unavailable = [&](const std::string& why) {
    std::fprintf(stderr, "%s cannot check for a running instance, so it does not start: %s\n",
                 context.identity.product_name.c_str(), why.c_str());
    return Claim{LaunchRole::unavailable, nullptr};
  };
  auto folder = shell::private_runtime_folder(context.identity.identifier);
  if (!folder) return unavailable(folder.error());
  impl->runtime_folder = *folder;
  auto claimed = shell::InstanceLock::claim(*folder, message);
  if (!claimed) return unavailable(claimed.error());
  if (claimed->first == shell::InstanceLock::Outcome::handed_over) {
    return Claim{LaunchRole::handed_over, nullptr};
  }
  if (claimed->first == shell::InstanceLock::Outcome::unanswered) {
    return Claim{LaunchRole::unanswered, nullptr};
  }
  impl->instance = std::move(claimed->second);
  auto host = std::unique_ptr<ShellHost>(new ShellHost(std::move(impl)));
  host->impl_->listen_for_launches();
  return Claim{LaunchRole::first, std::move(host)};
}

std::vector<std::string> ShellHost::start_urls() const {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < impl_->args.size(); ++i) {
    if (is_app_url(impl_->args[i])) urls.push_back(impl_->args[i]);
  }
  return urls;
}

std::optional<std::filesystem::path> ShellHost::home_folder() const {
  const char* home = g_get_home_dir();
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home);
}

int ShellHost::run(ShellHooks hooks) {
  Impl& self = *impl_;
  self.hooks = std::move(hooks);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  g_set_application_name(self.context.identity.product_name.c_str());
  self.build_window();
  self.build_tray();
  run_on_main([&self] {
    if (self.hooks.setup) {
      if (auto error = self.hooks.setup()) {
        std::fprintf(stderr, "Failed to setup app: %s\n", error->c_str());
        self.end_process(101);
      }
    }
    self.setup_done = true;
    self.deliver_launches();
  });
  gtk_main();
  self.end_process(0);
}

void ShellHost::post_to_main(std::function<void()> work) { run_on_main(std::move(work)); }

void ShellHost::exit(int status) {
  Impl* self = impl_.get();
  run_on_main([self, status] {
    if (self->window) {
      // Let the page's storage reach its process before the end.
      gtk_widget_destroy(self->window);
      self->window = nullptr;
      self->view = nullptr;
    }
    self->end_process(status);
  });
}

void ShellHost::restart() {
  Impl* self = impl_.get();
  run_on_main([self] {
    if (self->executable.empty()) return;
    if (self->instance) self->instance->release();
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = self->executable;
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0) {
      self->instance.reset();
      self->end_process(0);
    }
    // The new process could not start: keep running and take the lock back.
    if (!self->runtime_folder.empty()) {
      auto claimed = shell::InstanceLock::claim(self->runtime_folder, {self->args, {}},
                                                std::chrono::milliseconds(200));
      if (claimed && claimed->first == shell::InstanceLock::Outcome::first) {
        self->instance = std::move(claimed->second);
        self->listen_for_launches();
      }
    }
  });
}

}  // namespace shell
