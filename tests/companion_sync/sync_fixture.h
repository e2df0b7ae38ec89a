// A small application for the sync engine's tests: a recording shell, a
// thread pool, the shared state with in-memory secret-store items, the
// notification state, a supervisor and a temporary home folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorization/status.h"
#include "companion_sync/supervisor.h"
#include "core/app.h"
#include "core/state.h"
#include "doubles/memory_credential_store.h"
#include "doubles/temp_folder.h"
#include "notifications/state.h"
#include "platform/shell.h"
#include "support/http.h"
#include "support/tasks.h"

namespace sync_test {

// Records every event; a test waits for the n-th one of a name.
class RecordingShell final : public platform::Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string json_payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(json_payload)});
    }
    changed_.notify_all();
  }
  void send_to_channel(std::int64_t, std::string) override {}
  void show_main_window() override {}
  void post_to_main(std::function<void()> work) override { work(); }
  void exit(int) override {}
  void restart() override {}

  std::vector<nlohmann::json> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }

  // Waits (real time, at most `limit`) until `n` events named `name` came.
  bool wait_for(std::string_view name, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t count = 0;
      for (const auto& e : events_) count += e.name == name ? 1 : 0;
      return count >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

struct SyncApp {
  explicit SyncApp(support::Clock& clock, std::string api_origin = "https://127.0.0.1:9/agent-api",
                   support::HttpOptions http = {})
      : managed(std::make_shared<test_doubles::MemoryCredentialStore>()),
        revocations(std::make_shared<test_doubles::MemoryCredentialStore>()),
        tasks(support::make_thread_pool(2)) {
    auto client = support::HttpClient::build(std::move(http));
    state = std::make_unique<core::RuntimeState>(
        std::make_shared<authorization::RuntimeInner>(), managed, revocations,
        std::move(client.value()),
        core::RuntimeConfig{std::move(api_origin), "https://127.0.0.1:9"});
    state->revocations_pending = false;
    app.shell = &shell;
    app.clock = &clock;
    app.tasks = tasks;
    app.state = state.get();
    app.supervisor = &supervisor;
    app.notifications = &notifications;
    app.authorization_changed = [this] { notifications.wake_loop(); };
    const std::filesystem::path path = home.path();
    app.home = [path] { return std::optional<std::filesystem::path>(path); };
  }

  SyncApp(const SyncApp&) = delete;
  SyncApp& operator=(const SyncApp&) = delete;

  // Tasks hold copies of the handle, and with it the pool: wait until the
  // last of them is gone, so the pool is never released from its own thread.
  ~SyncApp() {
    app.tasks.reset();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tasks.use_count() > 1 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void set_ready(const std::string& client_id) {
    std::lock_guard lock(state->inner_mutex);
    state->inner.status = authorization::AuthorizationStatus::ready(client_id);
  }
  void clear_status() {
    std::lock_guard lock(state->inner_mutex);
    state->inner.status.reset();
  }

  // Waits until no run is under way (real time).
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (supervisor.running.load()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  test_doubles::TempFolder home;
  RecordingShell shell;
  std::shared_ptr<test_doubles::MemoryCredentialStore> managed;
  std::shared_ptr<test_doubles::MemoryCredentialStore> revocations;
  std::unique_ptr<core::RuntimeState> state;
  companion_sync::SyncSupervisor supervisor;
  notifications::NotificationState notifications;
  core::App app;
  // Last, so that it goes first: the pool waits for its tasks while
  // everything they use is still there.
  std::shared_ptr<support::TaskRunner> tasks;
};

}  // namespace sync_test
