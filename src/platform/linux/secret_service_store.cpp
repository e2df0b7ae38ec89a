#include "platform/linux/secret_service_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "build_constants.h"
#include "secure_store/records.h"
#include "support/utf8.h"

namespace platform {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Owns a list of objects (the items a search returned).
class ObjectList {
 public:
  explicit ObjectList(GList* list = nullptr) : list_(list) {}
  ~ObjectList() { g_list_free_full(list_, g_object_unref); }
  ObjectList(ObjectList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  ObjectList& operator=(ObjectList&& other) noexcept {
    if (this != &other) {
      g_list_free_full(list_, g_object_unref);
      list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
  }
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;

  GList* get() const { return list_; }
  bool empty() const { return list_ == nullptr; }

 private:
  GList* list_;
};

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Every object of one operation is made under a main context of its own, so
// no signal of theirs is ever dispatched on the application's main loop while
// the operation runs on a pool thread. Declared first in an operation, it
// outlives every object made under it.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateContext() {
    // Releasing the objects queued the freeing of their signal subscriptions
    // on this context; run it before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

 private:
  GMainContext* context_;
};

// Whether a failure means that no Secret Service could be reached at all (no
// bus, nobody owning or providing the name, the connection lost, a peer that
// does not speak the interface), as opposed to the service answering with a
// refusal or a failure of its own.
bool unreachable(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_DBUS_ERROR;
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_FAILED:
      case G_DBUS_ERROR_NO_MEMORY:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_NOT_SUPPORTED:
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
      case G_DBUS_ERROR_INVALID_ARGS:
        return false;
      default:
        return true;
    }
  }
  return false;  // the service's own errors (locked, no such object, protocol)
}

// What a read answers for a failure: a refusal is AccessDenied, no service is Unavailable.
secure_store::StoreError read_failure(const GError* error) {
  return unreachable(error) ? secure_store::StoreError::Unavailable
                            : secure_store::StoreError::AccessDenied;
}

// The items of one lookup: the default collection (null when the service has
// none) and the items in it that carry both attributes.
struct Lookup {
  Ref<SecretService> service;
  Ref<SecretCollection> collection;
  ObjectList items;
};

class Attributes {
 public:
  Attributes(const std::string& service, const std::string& account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// Opens the service and finds the default collection and the matching items,
// without unlocking anything: the service matches attributes of locked items
// too, so what exists is known without a prompt.
support::Result<Lookup, Error> look_up(const std::string& service, const std::string& account,
                                       GCancellable* cancellable = nullptr) {
  GError* raw = nullptr;
  Lookup found;
  found.service.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                               cancellable, &raw));
  if (!found.service) return support::fail(Error(raw));

  found.collection.reset(secret_collection_for_alias_sync(
      found.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
  if (raw != nullptr) return support::fail(Error(raw));
  if (!found.collection) return found;  // no default collection: nothing is stored yet

  Attributes attributes(service, account);
  found.items = ObjectList(secret_collection_search_sync(
      found.collection.get(), nullptr, attributes.get(), SECRET_SEARCH_ALL, cancellable, &raw));
  if (raw != nullptr) return support::fail(Error(raw));
  return found;
}

// The service does not keep one item per attribute pair; when several match,
// the most recently changed one is the item's current text.
SecretItem* newest(const ObjectList& items) {
  SecretItem* best = nullptr;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (best == nullptr || secret_item_get_modified(item) > secret_item_get_modified(best)) {
      best = item;
    }
  }
  return best;
}

bool any_locked(const Lookup& found) {
  if (found.collection && secret_collection_get_locked(found.collection.get())) return true;
  for (GList* node = found.items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return true;
  }
  return false;
}

// Unlocks the default collection and the items through the service's prompt,
// blocking until the user answers. False when the user refused or nothing
// was unlocked; `error` is set when the service failed.
bool unlock_by_prompt(const Lookup& found, Error& error, GCancellable* cancellable) {
  GList* objects = nullptr;
  if (found.collection) objects = g_list_append(objects, found.collection.get());
  for (GList* node = found.items.get(); node != nullptr; node = node->next) {
    objects = g_list_append(objects, node->data);
  }
  GError* raw = nullptr;
  const gint unlocked =
      secret_service_unlock_sync(found.service.get(), objects, cancellable, nullptr, &raw);
  g_list_free(objects);  // the objects themselves stay owned by `found`
  if (raw != nullptr) {
    error.reset(raw);
    return false;
  }
  return unlocked > 0;
}

// Bounds the prompts of one operation: each library call of the operation
// takes `get()` as its cancellable, and once the limit passes on the clock
// the cancellable is cancelled, which makes the library dismiss a prompt in
// progress and end the call with an error. A watchdog thread waits for the
// limit; the end of the operation wakes and joins it.
class PromptDeadline {
 public:
  PromptDeadline(support::Clock& clock, support::Duration limit)
      : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, &clock, limit] {
      if (!clock.sleep_for(limit, &done_)) {
        expired_.store(true);
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~PromptDeadline() {
    done_.notify();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  PromptDeadline(const PromptDeadline&) = delete;
  PromptDeadline& operator=(const PromptDeadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  // Whether the limit passed: a failure after it means nobody answered.
  bool expired() const { return expired_.load(); }

 private:
  GCancellable* cancellable_;
  support::Notify done_;
  std::atomic<bool> expired_{false};
  std::thread watchdog_;
};

std::string label_for(const std::string& account) {
  return std::string(build_constants::kProductName) + " (" + account + ")";
}

}  // namespace

SystemCredentialStore::SystemCredentialStore()
    : SystemCredentialStore(std::string(build_constants::kBundleIdentifier),
                            std::string(secure_store::kManagedClientAccount)) {}

SystemCredentialStore::SystemCredentialStore(std::string service, std::string account,
                                             support::Duration prompt_limit, support::Clock* clock)
    : service_(std::move(service)),
      account_(std::move(account)),
      prompt_limit_(prompt_limit),
      clock_(clock != nullptr ? clock : &support::system_clock()) {}

secure_store::StoreResult<std::optional<support::SecretText>> SystemCredentialStore::read() {
  return read_item(/*may_prompt=*/true);
}

secure_store::StoreResult<std::optional<support::SecretText>>
SystemCredentialStore::read_without_asking() {
  return read_item(/*may_prompt=*/false);
}

secure_store::StoreResult<std::optional<support::SecretText>> SystemCredentialStore::read_item(
    bool may_prompt) {
  using Text = std::optional<support::SecretText>;
  if (service_.empty() || account_.empty())
    return support::fail(secure_store::StoreError::Unavailable);
  PrivateContext context;
  // Only a read that may prompt waits for a user, so only it is bounded.
  std::optional<PromptDeadline> deadline;
  if (may_prompt) deadline.emplace(*clock_, prompt_limit_);
  GCancellable* cancellable = deadline ? deadline->get() : nullptr;
  // A prompt that nobody answered in time counts as refused.
  auto failure = [&](const GError* error) {
    if (deadline && deadline->expired()) return secure_store::StoreError::AccessDenied;
    return error != nullptr ? read_failure(error) : secure_store::StoreError::AccessDenied;
  };

  auto found = look_up(service_, account_, cancellable);
  if (!found) return support::fail(failure(found.error().get()));
  Lookup& lookup = found.value();

  if (lookup.collection && may_prompt && secret_collection_get_locked(lookup.collection.get())) {
    // A locked collection may hide what it holds from other services'
    // searches: unlock it first, then look again.
    Error error;
    if (!unlock_by_prompt(lookup, error, cancellable)) return support::fail(failure(error.get()));
    found = look_up(service_, account_, cancellable);
    if (!found) return support::fail(failure(found.error().get()));
  }
  Lookup& current = found.value();
  if (current.items.empty()) return Text();

  if (any_locked(current)) {
    if (!may_prompt) return support::fail(secure_store::StoreError::AccessDenied);
    Error error;
    if (!unlock_by_prompt(current, error, cancellable)) return support::fail(failure(error.get()));
  }

  SecretItem* item = newest(current.items);
  GError* raw = nullptr;
  if (!secret_item_load_secret_sync(item, cancellable, &raw)) {
    Error error(raw);
    return support::fail(failure(error.get()));
  }
  Value value(secret_item_get_secret(item));
  // No secret after a successful load: the item was locked again meanwhile.
  if (!value) return support::fail(secure_store::StoreError::AccessDenied);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const std::string_view text(bytes, length);
  if (!support::utf8::is_valid(text)) return support::fail(secure_store::StoreError::Unavailable);
  return Text(support::SecretText(text));
}

secure_store::StoreResult<void> SystemCredentialStore::write(const support::SecretText& text) {
  if (service_.empty() || account_.empty())
    return support::fail(secure_store::StoreError::Unavailable);
  PrivateContext context;
  PromptDeadline deadline(*clock_, prompt_limit_);

  auto found = look_up(service_, account_, deadline.get());
  if (!found) return support::fail(secure_store::StoreError::Unavailable);
  Lookup& lookup = found.value();

  // Copied into the library's secure memory, which it wipes when released.
  Value value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  Attributes attributes(service_, account_);
  const std::string label = label_for(account_);
  GError* raw = nullptr;

  if (!lookup.collection) {
    // No default collection yet: the service creates one (it may ask the
    // user for its password) and stores the item there.
    if (!secret_service_store_sync(lookup.service.get(), nullptr, attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                   deadline.get(), &raw)) {
      Error error(raw);
      return support::fail(secure_store::StoreError::Unavailable);
    }
    return {};
  }

  if (secret_collection_get_locked(lookup.collection.get())) {
    Error error;
    if (!unlock_by_prompt(lookup, error, deadline.get()))
      return support::fail(secure_store::StoreError::Unavailable);
  }
  Ref<SecretItem> item(secret_item_create_sync(lookup.collection.get(), nullptr, attributes.get(),
                                               label.c_str(), value.get(),
                                               SECRET_ITEM_CREATE_REPLACE, deadline.get(), &raw));
  if (!item) {
    Error error(raw);
    return support::fail(secure_store::StoreError::Unavailable);
  }
  return {};
}

secure_store::StoreResult<bool> SystemCredentialStore::entry_exists() {
  if (service_.empty() || account_.empty())
    return support::fail(secure_store::StoreError::Unavailable);
  PrivateContext context;
  auto found = look_up(service_, account_);
  if (!found) return support::fail(secure_store::StoreError::Unavailable);
  return !found.value().items.empty();
}

secure_store::StoreResult<void> SystemCredentialStore::remove() {
  if (service_.empty() || account_.empty())
    return support::fail(secure_store::StoreError::Unavailable);
  PrivateContext context;
  PromptDeadline deadline(*clock_, prompt_limit_);

  auto found = look_up(service_, account_, deadline.get());
  if (!found) return support::fail(secure_store::StoreError::Unavailable);
  Lookup& lookup = found.value();
  if (lookup.items.empty()) return {};

  if (any_locked(lookup)) {
    Error error;
    if (!unlock_by_prompt(lookup, error, deadline.get()))
      return support::fail(secure_store::StoreError::Unavailable);
  }
  for (GList* node = lookup.items.get(); node != nullptr; node = node->next) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), deadline.get(), &raw)) {
      Error error(raw);
      return support::fail(secure_store::StoreError::Unavailable);
    }
  }
  return {};
}

}  // namespace platform
