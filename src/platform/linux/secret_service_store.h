// The secret store of this platform: one item of the Secret Service (as
// served by gnome-keyring and its peers), found by the attributes "service"
// and "account" in the user's default collection only. Items with the same
// attributes in any other collection are invisible to every operation.
//
// Asking the user is a property of each call, never of the process:
// `entry_exists` and `read_without_asking` never unlock anything and never
// show a prompt (an item they would have to unlock answers AccessDenied or,
// for `entry_exists`, simply exists); `read`, `write` and `remove` unlock a
// locked collection through the service's own prompt and block until the
// user answers it.
//
// A prompt nobody answers (a prompter that cannot be shown) is dismissed
// once the prompt limit has passed: a read then counts as refused
// (AccessDenied), a write or a removal as failed (Unavailable). Every
// operation that may prompt is bounded so; the two quiet ones never wait for
// a user at all.
//
// No Secret Service on the session bus (or no session bus) is Unavailable
// for every operation; there is no fallback to any other storage.
//
// Each operation opens its own connection to the service and releases it
// before returning; the object holds no handle and no lock, so operations
// may run on several blocking-pool threads at once. Texts read come back as
// wiped text; texts written go to the service's secure memory.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "secure_store/credential_store.h"
#include "support/tasks.h"

namespace platform {

// How long an operation waits for the user to answer a prompt.
inline constexpr std::chrono::minutes kPromptLimit{3};

class SystemCredentialStore final : public secure_store::CredentialStore {
 public:
  // The managed-client item: service = the bundle identifier, account "managed-client".
  SystemCredentialStore();
  // An empty service or account makes every operation Unavailable. The
  // prompt limit is measured on `clock` (the system clock when null).
  SystemCredentialStore(std::string service, std::string account,
                        support::Duration prompt_limit = kPromptLimit,
                        support::Clock* clock = nullptr);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  // Missing item: nullopt. A locked item is unlocked by prompt; a refused
  // prompt or a refusal by the service is AccessDenied; no service, or a text
  // that is not UTF-8, is Unavailable.
  secure_store::StoreResult<std::optional<support::SecretText>> read() override;
  // Creates or replaces the item. Unlocks by prompt. Every failure is Unavailable.
  secure_store::StoreResult<void> write(const support::SecretText& text) override;
  // From the item's attributes; never unlocks, never prompts. Failures are Unavailable.
  secure_store::StoreResult<bool> entry_exists() override;
  // As `read`, but a locked item is AccessDenied without unlocking or prompting.
  secure_store::StoreResult<std::optional<support::SecretText>> read_without_asking() override;
  // Removes every matching item of the default collection; none is success.
  // Unlocks by prompt only when there is something to remove. Failures are Unavailable.
  secure_store::StoreResult<void> remove() override;

 private:
  secure_store::StoreResult<std::optional<support::SecretText>> read_item(bool may_prompt);

  std::string service_;
  std::string account_;
  support::Duration prompt_limit_;
  support::Clock* clock_;
};

}  // namespace platform
