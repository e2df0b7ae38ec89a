// The in-memory store double that the tests of enrolment, delivery and
// disconnecting stand on: its latches and its locked state must behave as
// those tests assume.
#include "doubles/memory_credential_store.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using Store = test_doubles::MemoryCredentialStore;
using Op = Store::Op;
using secure_store::StoreError;

// Two writers park on the write latch, and wait_until_waiting returns true once both are held, so
// every later check runs while they are parked.
TEST(MemoryCredentialStore, LatchHoldsCallsUntilReleased) {
  Store store("text");
  store.hold(Op::Write);
  auto first =
      std::async(std::launch::async, [&] { return store.write(support::SecretText("a")).ok(); });
  auto second =
      std::async(std::launch::async, [&] { return store.write(support::SecretText("b")).ok(); });
  ASSERT_TRUE(store.wait_until_waiting(Op::Write, 2));
  // Other operations go on while writes wait.
  auto read = store.read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value()->view(), "text");
  // The 20 ms wait timing out shows the first write is still parked after the read finished.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  // The fault is armed before release, so both parked writes fail. calls still counts both (2),
  // and the stored text is unchanged.
  store.fail(Op::Write, StoreError::Unavailable);
  store.release(Op::Write);
  EXPECT_FALSE(first.get()) << "a fault set while held applies when released";
  EXPECT_FALSE(second.get());
  EXPECT_EQ(store.calls(Op::Write), 2);
  EXPECT_EQ(store.text(), "text");
}

// read_without_asking and entry_exists never prompt, so prompts stays 0. read, write and remove
// each prompt once, giving 3; the refused read reports AccessDenied, while write and remove report
// Unavailable.
TEST(MemoryCredentialStore, LockedStoreAsksOnlyWhereAllowed) {
  Store store("text");
  store.set_locked(true);
  EXPECT_EQ(store.read_without_asking().error(), StoreError::AccessDenied);
  ASSERT_TRUE(store.entry_exists().ok());
  EXPECT_TRUE(store.entry_exists().value());
  EXPECT_EQ(store.prompts(), 0);

  store.set_prompt_answer(Store::PromptAnswer::Refuse);
  EXPECT_EQ(store.read().error(), StoreError::AccessDenied);
  EXPECT_EQ(store.write(support::SecretText("x")).error(), StoreError::Unavailable);
  EXPECT_EQ(store.remove().error(), StoreError::Unavailable);
  EXPECT_EQ(store.prompts(), 3);
  EXPECT_TRUE(store.locked());

  // The allowed read is the fourth prompt, and the quiet read after it succeeds without one
  // because the store is now unlocked.
  store.set_prompt_answer(Store::PromptAnswer::Allow);
  ASSERT_TRUE(store.read().ok());
  EXPECT_FALSE(store.locked()) << "an allowed prompt unlocks";
  ASSERT_TRUE(store.read_without_asking().ok());
  EXPECT_EQ(store.prompts(), 4);
}

}  // namespace
