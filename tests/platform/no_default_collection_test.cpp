// A Secret Service that has no default collection yet (a fresh keyring): the
// item does not exist, and nothing is looked for in other collections.
#include <gtest/gtest.h>

#include "platform/linux/secret_service_store.h"
#include "platform/private_bus.h"

namespace {

using platform::SystemCredentialStore;
using secure_store::StoreError;

TEST(NoDefaultCollection, NothingIsStoredAndWritingNeedsTheUser) {
  secret_service_test::PrivateBus bus;
  std::string failed = bus.start_bus();
  if (failed.empty()) {
    bus.point_process_here();
    failed = bus.start_keyring(/*with_login_keyring=*/false);
  }
  if (!failed.empty()) GTEST_SKIP() << "no Secret Service could be started: " << failed;

  SystemCredentialStore store;
  auto read = store.read();
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value().has_value());
  auto quiet = store.read_without_asking();
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet.value().has_value());
  auto exists = store.entry_exists();
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(exists.value());
  EXPECT_TRUE(store.remove().ok());

  // Making the default collection asks the user for its password; nobody can
  // answer on this bus, so the write fails and nothing is stored.
  auto write = store.write(support::SecretText("{}"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), StoreError::Unavailable);
  auto after = store.entry_exists();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value());
}

}  // namespace
