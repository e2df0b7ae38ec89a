// Looks for stray copies of a token in memory handed back to the allocator
// while a record function runs. Every ordinary heap block freed through
// operator delete is searched for the token; SecretText buffers are freed
// elsewhere (and are wiped first).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "doubles/freed_block_scanner.h"
#include "doubles/memory_credential_store.h"
#include "secure_store/records.h"

using test_doubles::stray_copies;
constexpr const char* kMarker = test_doubles::kSecretMarker;

namespace {

using Store = test_doubles::MemoryCredentialStore;

// The token is the last text of each record: a reader's scratch buffers
// would still hold it there.
const std::string kManagedRecord =
    std::string(R"({"releaseTrust":null,"client":{"id":"c-1","displayName":"Mac",)") +
    R"("providers":["claude"],"updatePolicy":"manual","clientToken":")" + kMarker + R"("}})";
const std::string kOwed = std::string(R"([{"clientId":")") + std::string(60, 'a') +
                          R"(","clientToken":")" + kMarker + R"("}])";

TEST(SecretWiping, WritingOwedRevocationsLeavesNoCopy) {
  Store store;
  std::vector<secure_store::PendingRevocation> list;
  list.push_back({"a", support::SecretText(kMarker)});
  list.push_back({"b", support::SecretText(kMarker)});
  EXPECT_EQ(
      stray_copies([&] { ASSERT_TRUE(secure_store::store_pending_revocations(store, list).ok()); }),
      0);
}

TEST(SecretWiping, AddingAnOwedRevocationLeavesNoCopy) {
  Store store(kOwed);
  EXPECT_EQ(
      stray_copies([&] {
        ASSERT_TRUE(
            secure_store::add_pending_revocation(store, "b", support::SecretText(kMarker)).ok());
      }),
      0);
}

TEST(SecretWiping, ReadingRecordsLeavesNoCopy) {
  Store managed(kManagedRecord);
  Store owed(kOwed);
  EXPECT_EQ(stray_copies([&] {
              auto client = secure_store::load_managed_client(managed);
              ASSERT_TRUE(client.ok() && client.value().has_value());
            }),
            0);
  EXPECT_EQ(stray_copies([&] { ASSERT_TRUE(secure_store::pending_revocations(owed, true).ok()); }),
            0);
  EXPECT_EQ(stray_copies([&] {
              auto text = managed.read();
              ASSERT_TRUE(secure_store::client_id_of(std::move(text.value())).ok());
            }),
            0);
}

}  // namespace
