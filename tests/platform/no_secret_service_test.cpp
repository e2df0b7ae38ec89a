// Without a Secret Service every operation is Unavailable, promptly, and
// nothing is kept anywhere else instead. Its own executable: the test points
// the process's session bus at places a test with a keyring must not use.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/linux/secret_service_store.h"
#include "platform/private_bus.h"

namespace {

using platform::SystemCredentialStore;
using secure_store::StoreError;

void expect_all_unavailable(const char* situation) {
  SCOPED_TRACE(situation);
  SystemCredentialStore store;
  const auto start = std::chrono::steady_clock::now();
  auto read = store.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), StoreError::Unavailable);
  auto quiet = store.read_without_asking();
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), StoreError::Unavailable);
  auto exists = store.entry_exists();
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error(), StoreError::Unavailable);
  auto write = store.write(support::SecretText("{\"client\":{}}"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), StoreError::Unavailable);
  auto remove = store.remove();
  ASSERT_FALSE(remove.ok());
  EXPECT_EQ(remove.error(), StoreError::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
      << "a missing service is reported at once, not after a time-out";
}

// One test, in this order: GLib keeps the first session connection it makes,
// so the case without any bus must come before the one with a bus.
TEST(NoSecretService, EveryOperationIsUnavailable) {
  test_doubles::TempFolder home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);

  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  expect_all_unavailable("no session bus");

  secret_service_test::PrivateBus bus;
  const std::string failed = bus.start_bus();
  if (!failed.empty()) GTEST_SKIP() << "no private session bus could be started: " << failed;
  bus.point_process_here();
  ASSERT_NE(secret_service_test::PrivateBus::connection(), nullptr);
  expect_all_unavailable("a session bus without a Secret Service");

  // Nothing was written anywhere in place of the missing service.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
