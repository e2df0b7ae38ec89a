// An in-memory notification center: a scripted permission, a script of show
// outcomes, a record of every notification shown, and a test-only click.
// Header-only; safe to use from several threads.
//
//   MemoryNotificationCenter center;
//   center.set_permission(platform::Permission::allowed);
//   center.script_show_failure("the system did not confirm the notification");
//   ... code under test ...
//   center.click(center.shown()[0].identifier);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"

namespace test_doubles {

struct ShownNotification {
  std::string identifier;
  std::string title;
  std::string body;
  std::string target;
};

class MemoryNotificationCenter final : public platform::NotificationCenter {
 public:
  platform::Permission permission() override {
    std::lock_guard lock(mutex_);
    return permission_;
  }
  platform::Permission request_permission() override {
    std::lock_guard lock(mutex_);
    ++permission_requests_;
    if (permission_ == platform::Permission::undetermined && answer_to_prompt_) {
      permission_ = *answer_to_prompt_;
    }
    return permission_;
  }
  support::Result<void, std::string> show(std::string_view identifier, std::string_view title,
                                          std::string_view body, std::string_view target) override {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      if (!show_failures_.empty()) {
        failure = std::move(show_failures_.front());
        show_failures_.pop_front();
      }
      if (!failure) {
        shown_.push_back(
            {std::string(identifier), std::string(title), std::string(body), std::string(target)});
      }
      ++show_calls_;
    }
    changed_.notify_all();
    if (failure) return support::fail(std::move(*failure));
    return {};
  }
  void install(std::shared_ptr<const platform::ClickHandler> handler) override {
    std::lock_guard lock(mutex_);
    ++installs_;
    if (!handler_) handler_ = std::move(handler);
  }

  void on_available(std::function<void()> available) override {
    std::lock_guard lock(mutex_);
    available_ = std::move(available);
  }

  // Tells the one that `on_available` named, as a notification server that
  // has just started does; answers false when nobody is named.
  bool announce_available() {
    std::function<void()> available;
    {
      std::lock_guard lock(mutex_);
      available = available_;
    }
    if (!available) return false;
    available();
    return true;
  }

  void set_permission(platform::Permission permission) {
    std::lock_guard lock(mutex_);
    permission_ = permission;
  }
  // What the user answers when `request_permission` finds the permission
  // undetermined; without it the permission stays undetermined.
  void set_answer_to_prompt(platform::Permission answer) {
    std::lock_guard lock(mutex_);
    answer_to_prompt_ = answer;
  }
  // The next show fails with `error` (one per call, in order).
  void script_show_failure(std::string error) {
    std::lock_guard lock(mutex_);
    show_failures_.push_back(std::move(error));
  }

  // Clicks the notification shown last with `identifier`, the way the
  // desktop reports a click on it; answers false when none was shown or no
  // handler is installed.
  bool click(const std::string& identifier) {
    std::shared_ptr<const platform::ClickHandler> handler;
    std::optional<std::string> target;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
      for (auto it = shown_.rbegin(); it != shown_.rend() && !target; ++it) {
        if (it->identifier == identifier) target = it->target;
      }
    }
    if (!handler || !target) return false;
    (*handler)(identifier, target->empty() ? std::nullopt : target);
    return true;
  }
  // Calls the installed handler directly, as a click on a notification of an
  // earlier run would.
  bool click_raw(const std::string& identifier, const std::optional<std::string>& target) {
    std::shared_ptr<const platform::ClickHandler> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (!handler) return false;
    (*handler)(identifier, target);
    return true;
  }

  std::vector<ShownNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  int show_calls() const {
    std::lock_guard lock(mutex_);
    return show_calls_;
  }
  int permission_requests() const {
    std::lock_guard lock(mutex_);
    return permission_requests_;
  }
  int installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  bool has_handler() const {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
  }
  // Blocks (real time) until at least `n` notifications were shown.
  bool wait_for_shown(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return shown_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  platform::Permission permission_ = platform::Permission::allowed;
  std::optional<platform::Permission> answer_to_prompt_;
  std::deque<std::string> show_failures_;
  std::vector<ShownNotification> shown_;
  std::shared_ptr<const platform::ClickHandler> handler_;
  std::function<void()> available_;
  int show_calls_ = 0;
  int permission_requests_ = 0;
  int installs_ = 0;
};

}  // namespace test_doubles
