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

#include "doubles/memory_credential_store.h"
#include "secure_store/records.h"

namespace {

// 43 characters: too long for any small-string buffer, so every copy is on the heap.
constexpr char kMarker[] = "Zq7MARKERsecretTOKENvalue0123456789abcdefgh";
std::atomic<bool> g_scanning{false};
std::atomic<int> g_found{0};

void scan(void* block) {
  if (block == nullptr || !g_scanning.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(block);
  const std::size_t marker = sizeof(kMarker) - 1;
  if (size >= marker && memmem(block, size, kMarker, marker) != nullptr) g_found.fetch_add(1);
}

}  // namespace

// New and delete both go straight to malloc and free, so the pair stays
// matched under the address sanitizer too.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  scan(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  scan(block);
  std::free(block);
}

namespace {

using Store = test_doubles::MemoryCredentialStore;

// Runs `work` and counts freed blocks that still held the marker.
template <class Work>
int stray_copies(Work&& work) {
  g_found = 0;
  g_scanning = true;
  work();
  g_scanning = false;
  return g_found.load();
}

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
  EXPECT_EQ(stray_copies([&] { ASSERT_TRUE(secure_store::store_pending_revocations(store, list).ok()); }), 0);
}

TEST(SecretWiping, AddingAnOwedRevocationLeavesNoCopy) {
  Store store(kOwed);
  EXPECT_EQ(stray_copies([&] {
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
  EXPECT_EQ(stray_copies([&] { ASSERT_TRUE(secure_store::pending_revocations(owed, true).ok()); }), 0);
  EXPECT_EQ(stray_copies([&] {
              auto text = managed.read();
              ASSERT_TRUE(secure_store::client_id_of(std::move(text.value())).ok());
            }),
            0);
}

}  // namespace
