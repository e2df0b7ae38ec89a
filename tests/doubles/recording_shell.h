// Doubles of the window shell, the URL opener and start at login for tests
// of everything that talks to the window. Header-only; safe to use from
// several threads (events arrive from tasks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/launch_at_login.h"
#include "platform/shell.h"
#include "platform/url_opener.h"

namespace test_doubles {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON as the shell received it
};

// Records every event and window request. `post_to_main` runs the work at
// once on the calling thread; `exit` and `restart` are only recorded.
class RecordingShell final : public platform::Shell {
 public:
  void emit(std::string_view event, std::string json_payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(json_payload)});
    }
    changed_.notify_all();
  }
  void send_to_channel(std::int64_t channel, std::string json_message) override {
    {
      std::lock_guard lock(mutex_);
      channel_messages_.emplace_back(channel, std::move(json_message));
    }
    changed_.notify_all();
  }
  void show_main_window() override {
    {
      std::lock_guard lock(mutex_);
      ++shows_;
    }
    changed_.notify_all();
  }
  void post_to_main(std::function<void()> work) override { work(); }
  void exit(int status) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(status);
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of the events named `name`, oldest first.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  // The same, each read as JSON.
  std::vector<nlohmann::json> json_payloads(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& payload : payloads(name)) out.push_back(nlohmann::json::parse(payload));
    return out;
  }
  std::vector<std::pair<std::int64_t, std::string>> channel_messages() const {
    std::lock_guard lock(mutex_);
    return channel_messages_;
  }
  int shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

  // Waits (real time) until `done(events, shows)` holds; answers whether it did.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&, int)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_, shows_); });
  }
  // Waits until at least `count` events named `name` arrived.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const std::vector<RecordedEvent>& events, int) {
          std::size_t seen = 0;
          for (const auto& event : events) seen += event.name == name ? 1 : 0;
          return seen >= count;
        },
        limit);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<std::int64_t, std::string>> channel_messages_;
  int shows_ = 0;
  std::vector<int> exits_;
  int restarts_ = 0;
};

// Records every URL it is asked to open and answers `accept`.
class RecordingUrlOpener final : public platform::UrlOpener {
 public:
  explicit RecordingUrlOpener(bool accept = true) : accept_(accept) {}

  bool open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return accept_;
  }
  void set_accept(bool accept) {
    std::lock_guard lock(mutex_);
    accept_ = accept;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  bool accept_;
  std::vector<std::string> opened_;
};

// Start at login held in memory; each operation can be made to fail.
class FakeLaunchAtLogin final : public platform::LaunchAtLogin {
 public:
  support::Result<void, std::string> enable() override {
    std::lock_guard lock(mutex_);
    ++enables_;
    if (fail_change_) return support::fail(std::string("refused"));
    enabled_ = true;
    return {};
  }
  support::Result<void, std::string> disable() override {
    std::lock_guard lock(mutex_);
    if (fail_change_) return support::fail(std::string("refused"));
    enabled_ = false;
    return {};
  }
  support::Result<bool, std::string> is_enabled() override {
    std::lock_guard lock(mutex_);
    if (fail_query_) return support::fail(std::string("unreadable"));
    return enabled_;
  }

  void set_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  void set_fail_change(bool fail) {
    std::lock_guard lock(mutex_);
    fail_change_ = fail;
  }
  void set_fail_query(bool fail) {
    std::lock_guard lock(mutex_);
    fail_query_ = fail;
  }
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  int enables() const {
    std::lock_guard lock(mutex_);
    return enables_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  bool fail_change_ = false;
  bool fail_query_ = false;
  int enables_ = 0;
};

}  // namespace test_doubles
