// An in-memory secret-store item for tests of everything above the store.
//
// It behaves like the platform store: a locked store makes `read`, `write`
// and `remove` ask the user (counted in `prompts()`, answered by
// `set_prompt_answer`; an allowed prompt unlocks the store), while
// `entry_exists` and `read_without_asking` never ask: the first still sees
// whether the item exists, the second answers AccessDenied for an item it
// would have to unlock. Each operation can be made to fail with a chosen
// error, and each can be held at a latch until the test releases it, to
// arrange races between callers. Safe to use from several threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "secure_store/credential_store.h"

namespace test_doubles {

class MemoryCredentialStore final : public secure_store::CredentialStore {
 public:
  enum class Op : std::size_t { Read, Write, EntryExists, ReadWithoutAsking, Remove };
  enum class PromptAnswer { Allow, Refuse };

  MemoryCredentialStore() = default;
  explicit MemoryCredentialStore(std::string_view text) : text_(std::string(text)) {}
  ~MemoryCredentialStore() override {
    if (text_) support::wipe(*text_);
  }
  MemoryCredentialStore(const MemoryCredentialStore&) = delete;
  MemoryCredentialStore& operator=(const MemoryCredentialStore&) = delete;

  // The item's text; nullopt when there is no item.
  void set_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    replace(std::move(text));
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  void set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }
  bool locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }
  void set_prompt_answer(PromptAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  // How many times an operation asked the user to unlock.
  int prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

  // Every later call of `op` fails with `error` (after its latch) until cleared.
  void fail(Op op, secure_store::StoreError error) {
    std::lock_guard lock(mutex_);
    slot(op).fault = error;
  }
  void clear_fault(Op op) {
    std::lock_guard lock(mutex_);
    slot(op).fault.reset();
  }

  // How many times `op` was called (counted on entry, before any latch).
  int calls(Op op) const {
    std::lock_guard lock(mutex_);
    return slot(op).calls;
  }

  // Later calls of `op` stop on entry and wait until `release(op)`.
  void hold(Op op) {
    std::lock_guard lock(mutex_);
    slot(op).held = true;
  }
  void release(Op op) {
    {
      std::lock_guard lock(mutex_);
      slot(op).held = false;
    }
    changed_.notify_all();
  }
  // Waits until at least `count` calls of `op` are stopped at its latch.
  bool wait_until_waiting(Op op, int count = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return slot(op).waiting >= count; });
  }

  secure_store::StoreResult<std::optional<support::SecretText>> read() override {
    std::unique_lock lock(mutex_);
    if (auto error = enter(lock, Op::Read)) return support::fail(*error);
    if (!unlock_by_prompt()) return support::fail(secure_store::StoreError::AccessDenied);
    return current();
  }

  secure_store::StoreResult<void> write(const support::SecretText& text) override {
    std::unique_lock lock(mutex_);
    if (auto error = enter(lock, Op::Write)) return support::fail(*error);
    if (!unlock_by_prompt()) return support::fail(secure_store::StoreError::Unavailable);
    replace(std::string(text.view()));
    return {};
  }

  secure_store::StoreResult<bool> entry_exists() override {
    std::unique_lock lock(mutex_);
    if (auto error = enter(lock, Op::EntryExists)) return support::fail(*error);
    return text_.has_value();
  }

  secure_store::StoreResult<std::optional<support::SecretText>> read_without_asking() override {
    std::unique_lock lock(mutex_);
    if (auto error = enter(lock, Op::ReadWithoutAsking)) return support::fail(*error);
    if (locked_ && text_) return support::fail(secure_store::StoreError::AccessDenied);
    return current();
  }

  secure_store::StoreResult<void> remove() override {
    std::unique_lock lock(mutex_);
    if (auto error = enter(lock, Op::Remove)) return support::fail(*error);
    if (!unlock_by_prompt()) return support::fail(secure_store::StoreError::Unavailable);
    replace(std::nullopt);
    return {};
  }

 private:
  struct Slot {
    int calls = 0;
    bool held = false;
    int waiting = 0;
    std::optional<secure_store::StoreError> fault;
  };

  Slot& slot(Op op) { return slots_[static_cast<std::size_t>(op)]; }
  const Slot& slot(Op op) const { return slots_[static_cast<std::size_t>(op)]; }

  // Counts the call, waits at the latch, and answers the fault if one is set.
  std::optional<secure_store::StoreError> enter(std::unique_lock<std::mutex>& lock, Op op) {
    Slot& s = slot(op);
    ++s.calls;
    if (s.held) {
      ++s.waiting;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !slot(op).held; });
      --s.waiting;
    }
    return s.fault;
  }

  // A locked store asks the user; an allowed prompt unlocks it.
  bool unlock_by_prompt() {
    if (!locked_) return true;
    ++prompts_;
    if (answer_ == PromptAnswer::Refuse) return false;
    locked_ = false;
    return true;
  }

  // The old text is wiped, so that tests looking for stray copies of a
  // secret in released memory see only what the code under test left.
  void replace(std::optional<std::string> text) {
    if (text_) support::wipe(*text_);
    text_ = std::move(text);
  }

  std::optional<support::SecretText> current() const {
    if (!text_) return std::nullopt;
    return support::SecretText(*text_);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> text_;
  bool locked_ = false;
  PromptAnswer answer_ = PromptAnswer::Allow;
  int prompts_ = 0;
  std::array<Slot, 5> slots_{};
};

}  // namespace test_doubles
