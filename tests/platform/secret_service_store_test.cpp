// The Secret Service store against a real gnome-keyring on a private session
// bus. Skipped, saying why, only when no Secret Service can be started here.
#include "platform/linux/secret_service_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_constants.h"
#include "platform/private_bus.h"

namespace {

using platform::SystemCredentialStore;
using secret_service_test::PrivateBus;
using secure_store::StoreError;

// Counts the calls of this process that could make the user see a prompt:
// asking the service to unlock, and starting a prompt it handed back.
std::atomic<int> g_unlock_calls{0};
std::atomic<int> g_prompt_calls{0};

// Runs for every message on the shared private-bus connection, possibly on another thread than the
// test, which is why both counters are atomic. It only observes: returning the message unchanged
// lets every call go ahead.
GDBusMessage* count_prompting_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                    gpointer) {
  // Only outgoing method calls are counted. Replies, signals and anything the service sends are
  // ignored, so a count reflects requests this process made.
  if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    // Both null checks come first because building a std::string from a null pointer is undefined.
    if (interface != nullptr && member != nullptr) {
      if (std::string(interface) == "org.freedesktop.Secret.Service" &&
          std::string(member) == "Unlock") {
        ++g_unlock_calls;
      }
      if (std::string(interface) == "org.freedesktop.Secret.Prompt" &&
          std::string(member) == "Prompt") {
        ++g_prompt_calls;
      }
    }
  }
  return message;
}

// Shares one private bus and keyring across every test of the suite. Tests keep apart by using
// different accounts, not by restarting the service.
class SecretServiceStore : public ::testing::Test {
 protected:
  // The order is needed: the bus must exist before the process is pointed at it, and the keyring
  // starts only after that. A failing step leaves its reason in skip_reason_, which stops the
  // later steps. The filter is added only when both steps succeeded, so connection() is only used
  // on a working bus.
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    skip_reason_ = bus_->start_bus();
    if (skip_reason_.empty()) {
      bus_->point_process_here();
      skip_reason_ = bus_->start_keyring();
    }
    if (skip_reason_.empty()) {
      g_dbus_connection_add_filter(PrivateBus::connection(), count_prompting_calls, nullptr,
                                   nullptr);
    }
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  // Unlocks the default collection before every test, so a test that locked it and failed early
  // cannot leave the next one locked. The counters are reset after that unlock, so only the test
  // body's calls are counted.
  void SetUp() override {
    if (!skip_reason_.empty())
      GTEST_SKIP() << "no Secret Service could be started: " << skip_reason_;
    unlock_default();
    g_unlock_calls = 0;
    g_prompt_calls = 0;
  }

  // A store of its own per test, so tests never see each other's items.
  static SystemCredentialStore store_for(const std::string& account) {
    return SystemCredentialStore("org.corvane.store-test", account);
  }

  // Marks a non-fatal failure when the result is an error, then maps both the error and an absent
  // item to nullopt. An error therefore cannot pass quietly as a check for an absent item.
  static std::optional<std::string> text_of(
      secure_store::StoreResult<std::optional<support::SecretText>> r) {
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !r.value()) return std::nullopt;
    return std::string(r.value()->view());
  }

  // Opened once, on first use, and kept for the rest of the process. Errors are not collected, so
  // a failure shows up as a null service.
  static SecretService* service() {
    static SecretService* s = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    return s;
  }

  // SECRET_COLLECTION_NONE means no items are loaded. The caller owns the returned reference and
  // must unref it.
  static SecretCollection* collection(const char* alias) {
    return secret_collection_for_alias_sync(service(), alias, SECRET_COLLECTION_NONE, nullptr,
                                            nullptr);
  }

  static bool default_locked() {
    SecretCollection* c = collection(SECRET_COLLECTION_DEFAULT);
    const bool locked = secret_collection_get_locked(c);
    g_object_unref(c);
    return locked;
  }

  // gnome-keyring locks without asking anyone.
  static void lock_default() {
    SecretCollection* c = collection(SECRET_COLLECTION_DEFAULT);
    // The list only borrows c, so g_list_free is used here, not g_list_free_full, and c is
    // released on its own afterwards.
    GList* objects = g_list_append(nullptr, c);
    secret_service_lock_sync(service(), objects, nullptr, nullptr, nullptr);
    g_list_free(objects);
    g_object_unref(c);
    ASSERT_TRUE(default_locked());
  }

  // gnome-keyring's own way to unlock with the password, without a prompt.
  static void unlock_default() {
    GDBusConnection* bus = PrivateBus::connection();
    // Opens a "plain" session with an empty parameter. The session path it returns is needed to
    // build the secret that carries the password.
    GVariant* opened =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(opened, nullptr);
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // "&o" borrows the session path from opened, so opened is released last, after the secret
    // built from it has been sent.
    g_variant_get(opened, "(v&o)", &output, &session);
    const std::string password = secret_service_test::kKeyringPassword;
    // The secret has the form (session, parameters, value, content type). The parameters are empty
    // for a plain session, and the value is the keyring password.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
        "text/plain");
    // Unlocks the login collection directly with the password. The reply is only released; the
    // assertion at the end checks that the default alias now reads as unlocked.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
    ASSERT_FALSE(default_locked());
  }

  // Number of items with these attributes in a collection.
  static int count_items(const char* alias, const std::string& service_name,
                         const std::string& account) {
    // The hash table has no destroy functions and only borrows the std::string buffers, so the
    // strings must outlive the search. SECRET_SEARCH_ALL returns every match, so a duplicate item
    // counts as 2, not 1.
    SecretCollection* c = collection(alias);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service_name.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    GList* items =
        secret_collection_search_sync(c, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    const int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(c);
    return n;
  }

  // Writes bytes straight into any collection, bypassing the store. Tests use it to plant items
  // the store would never write itself. SECRET_ITEM_CREATE_REPLACE replaces an item that has the
  // same attributes instead of adding a second one.
  static void put_raw(const char* alias, const std::string& service_name,
                      const std::string& account, const std::string& bytes) {
    SecretCollection* c = collection(alias);
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service_name.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(c, nullptr, attributes, "raw", value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    g_object_unref(item);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(c);
  }

  // Inline static members: one bus and one skip reason for the whole test binary.
  static inline PrivateBus* bus_ = nullptr;
  static inline std::string skip_reason_;
};

TEST_F(SecretServiceStore, StoreLookUpOverwriteRemove) {
  SystemCredentialStore store;  // the managed-client item of the application
  ASSERT_EQ(store.service(), build_constants::kBundleIdentifier);
  ASSERT_EQ(store.account(), "managed-client");

  // A missing item is not an error. Both reads succeed with no value, and removing it succeeds as
  // well.
  EXPECT_EQ(text_of(store.read()), std::nullopt);
  EXPECT_EQ(text_of(store.read_without_asking()), std::nullopt);
  auto absent = store.entry_exists();
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value());
  EXPECT_TRUE(store.remove().ok()) << "removing a missing item succeeds";

  // The non-ASCII display name checks that multi-byte UTF-8 text comes back byte for byte.
  const std::string first = R"({"client":{"id":"c-1","displayName":"Рабочий Mac"}})";
  ASSERT_TRUE(store.write(support::SecretText(first)).ok());
  auto present = store.entry_exists();
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present.value());
  EXPECT_EQ(text_of(store.read()), first);
  EXPECT_EQ(text_of(store.read_without_asking()), first);
  // Found by the attributes other tools use, in the default collection.
  EXPECT_EQ(count_items(SECRET_COLLECTION_DEFAULT, std::string(build_constants::kBundleIdentifier),
                        "managed-client"),
            1);

  // A second write to the same service and account must replace the item. Afterwards the attribute
  // search still finds exactly 1 item.
  ASSERT_TRUE(store.write(support::SecretText("second")).ok());
  EXPECT_EQ(text_of(store.read()), "second");
  EXPECT_EQ(count_items(SECRET_COLLECTION_DEFAULT, std::string(build_constants::kBundleIdentifier),
                        "managed-client"),
            1)
      << "an overwrite replaces the item";

  ASSERT_TRUE(store.remove().ok());
  EXPECT_EQ(text_of(store.read()), std::nullopt);
  auto gone = store.entry_exists();
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone.value());
  EXPECT_TRUE(store.remove().ok());

  // SetUp reset both counters after its own unlock. So zero means the store sent neither an Unlock
  // nor a Prompt while the collection was open.
  EXPECT_EQ(g_unlock_calls + g_prompt_calls, 0) << "an unlocked collection needs no unlocking";
}

TEST_F(SecretServiceStore, AccountsAreSeparateItems) {
  auto a = store_for("separate-a");
  auto b = store_for("separate-b");
  ASSERT_TRUE(a.write(support::SecretText("for a")).ok());
  // b sees nothing after a writes, and b's item survives a's removal. Items are keyed by account
  // as well as by service.
  EXPECT_EQ(text_of(b.read()), std::nullopt);
  ASSERT_TRUE(b.write(support::SecretText("for b")).ok());
  ASSERT_TRUE(a.remove().ok());
  EXPECT_EQ(text_of(b.read()), "for b");
  ASSERT_TRUE(b.remove().ok());
}

TEST_F(SecretServiceStore, QuietCallsNeverUnlockALockedCollection) {
  auto stored = store_for("locked-present");
  auto missing = store_for("locked-missing");
  ASSERT_TRUE(stored.write(support::SecretText("owed")).ok());
  // The collection is locked only after the write, because writing needs it unlocked.
  lock_default();

  auto quiet = stored.read_without_asking();
  ASSERT_FALSE(quiet.ok());
  // For a present item in a locked collection, a quiet read reports AccessDenied. For a missing
  // one it reports success with no value, so the two cases stay distinguishable.
  EXPECT_EQ(quiet.error(), StoreError::AccessDenied);
  auto exists = stored.entry_exists();
  ASSERT_TRUE(exists.ok()) << "existence is known from attributes, locked or not";
  EXPECT_TRUE(exists.value());

  EXPECT_EQ(text_of(missing.read_without_asking()), std::nullopt);
  auto missing_exists = missing.entry_exists();
  ASSERT_TRUE(missing_exists.ok());
  EXPECT_FALSE(missing_exists.value());

  // Both counters are zero and the collection is still locked. This shows that neither quiet call
  // sent an Unlock or started a prompt.
  EXPECT_EQ(g_unlock_calls.load(), 0);
  EXPECT_EQ(g_prompt_calls.load(), 0);
  EXPECT_TRUE(default_locked());

  // Once unlocked, the same quiet read succeeds.
  unlock_default();
  EXPECT_EQ(text_of(stored.read_without_asking()), "owed");
  ASSERT_TRUE(stored.remove().ok());
}

// Nobody can answer a prompt on this bus (no prompter, no display), so the
// service reports every prompt as dismissed: the user's refusal.
TEST_F(SecretServiceStore, PromptingCallsAskAndARefusalIsReported) {
  auto stored = store_for("refused");
  ASSERT_TRUE(stored.write(support::SecretText("kept")).ok());
  lock_default();

  // A plain read of a locked item sends Unlock. The refused prompt becomes AccessDenied, while
  // write and remove report the same refusal as Unavailable.
  auto read = stored.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), StoreError::AccessDenied);
  EXPECT_GE(g_unlock_calls.load(), 1) << "a plain read asks to unlock";

  auto write = stored.write(support::SecretText("replaced"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), StoreError::Unavailable);
  auto removed = stored.remove();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), StoreError::Unavailable);

  unlock_default();
  // Reading "kept" after unlocking shows that the refused write and remove left the item
  // unchanged.
  EXPECT_EQ(text_of(stored.read()), "kept") << "nothing changed while locked";
  ASSERT_TRUE(stored.remove().ok());
}

TEST_F(SecretServiceStore, TextThatIsNotUtf8IsUnavailable) {
  auto store = store_for("not-utf8");
  // The planted value contains bytes that are not valid UTF-8. Both reads report Unavailable
  // instead of returning the text, yet remove still deletes the item.
  put_raw(SECRET_COLLECTION_DEFAULT, "org.corvane.store-test", "not-utf8", "{\"id\":\"\xFF\xFE\"}");
  auto loud = store.read();
  ASSERT_FALSE(loud.ok());
  EXPECT_EQ(loud.error(), StoreError::Unavailable);
  auto quiet = store.read_without_asking();
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), StoreError::Unavailable);
  ASSERT_TRUE(store.remove().ok());
}

TEST_F(SecretServiceStore, ItemsOutsideTheDefaultCollectionAreInvisible) {
  auto store = store_for("elsewhere");
  // Same attributes, but in the session collection. The store looks only in the default
  // collection, so the item is neither read nor counted as existing.
  put_raw(SECRET_COLLECTION_SESSION, "org.corvane.store-test", "elsewhere", "session text");
  EXPECT_EQ(text_of(store.read()), std::nullopt);
  EXPECT_EQ(text_of(store.read_without_asking()), std::nullopt);
  auto exists = store.entry_exists();
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(exists.value());
  ASSERT_TRUE(store.remove().ok());
  // The store's remove reported success, yet the session item is still there.
  EXPECT_EQ(count_items(SECRET_COLLECTION_SESSION, "org.corvane.store-test", "elsewhere"), 1)
      << "remove never touches another collection";

  ASSERT_TRUE(store.write(support::SecretText("default text")).ok());
  EXPECT_EQ(text_of(store.read()), "default text");
  ASSERT_TRUE(store.remove().ok());
}

// Six threads, each with its own account, run 15 write/read/exists rounds. A read that returns
// another round's or another thread's text counts as a failure, so lost or mixed-up writes show up
// in the total.
TEST_F(SecretServiceStore, OperationsFromManyThreadsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      auto store = store_for("thread-" + std::to_string(t));
      for (int round = 0; round < kRounds; ++round) {
#pragma GCC diagnostic push
// g++ 12 at -O3 reports prepending text to a temporary string as an
// overlapping copy (-Wrestrict); the two never share storage.
#pragma GCC diagnostic ignored "-Wrestrict"
        const std::string text = "t" + std::to_string(t) + "r" + std::to_string(round);
#pragma GCC diagnostic pop
        if (!store.write(support::SecretText(text)).ok()) ++failures;
        auto back = store.read_without_asking();
        // Compared with the text written in this same round, so a stale value fails too.
        if (!back.ok() || !back.value() || back.value()->view() != text) ++failures;
        auto exists = store.entry_exists();
        if (!exists.ok() || !exists.value()) ++failures;
      }
      if (!store.remove().ok()) ++failures;
    });
  }
  // Every thread is joined before failures is read, so all increments are counted.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Not part of the fixture, so it runs even where no Secret Service could start. An empty service
// or an empty account makes all five operations report Unavailable.
TEST(SecretServiceStoreNames, EmptyServiceOrAccountIsUnavailable) {
  for (auto store : {SystemCredentialStore("", "managed-client"),
                     SystemCredentialStore(std::string(build_constants::kBundleIdentifier), "")}) {
    EXPECT_EQ(store.read().error(), StoreError::Unavailable);
    EXPECT_EQ(store.read_without_asking().error(), StoreError::Unavailable);
    EXPECT_EQ(store.write(support::SecretText("x")).error(), StoreError::Unavailable);
    EXPECT_EQ(store.entry_exists().error(), StoreError::Unavailable);
    EXPECT_EQ(store.remove().error(), StoreError::Unavailable);
  }
}

}  // namespace
