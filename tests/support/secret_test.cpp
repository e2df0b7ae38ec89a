/*
 * Tests SecretText, a text buffer whose storage must be zeroed before it goes back to the
 * allocator. A release observer installed through support::detail::set_release_observer records
 * each freed buffer and whether any byte in it was still nonzero. Each scenario collects every
 * pointer that data() returned, then requires that each one was released and none was dirty.
 * Further tests cover move construction, taking over a std::string's storage, views and equality.
 */
#include "support/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

// Records every buffer a SecretText releases and whether it was all zeros
// at the moment it was handed back to the allocator.
struct Releases {
  static inline std::mutex mutex;
  static inline std::set<const char*> released;
  static inline std::set<const char*> dirty;

  // Scans the whole capacity, not just the text, so bytes past the terminator must be wiped too.
  // The mutex serializes updates to the shared sets.
  static void observe(const char* buffer, std::size_t capacity) {
    std::lock_guard lock(mutex);
    released.insert(buffer);
    if (!std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; })) {
      dirty.insert(buffer);
    }
  }
};

class SecretRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    Releases::released.clear();
    Releases::dirty.clear();
    // Installed here and removed in TearDown, so buffers freed outside this fixture are not
    // recorded.
    support::detail::set_release_observer(&Releases::observe);
  }
  void TearDown() override { support::detail::set_release_observer(nullptr); }

  // Every buffer seen through data() must have been released, wiped.
  void expect_all_wiped(const std::set<const char*>& seen) {
    std::lock_guard lock(Releases::mutex);
    EXPECT_TRUE(Releases::dirty.empty()) << Releases::dirty.size() << " buffers freed unwiped";
    for (const char* p : seen) {
      EXPECT_TRUE(Releases::released.count(p)) << "a buffer was freed without passing the wipe";
    }
  }
};

struct Scenario {
  const char* name;
  // Runs the scenario, adding every buffer pointer it observes to `seen`.
  std::function<void(std::set<const char*>& seen)> run;
};

TEST_F(SecretRelease, EveryReleasedBufferIsZeros) {
  const std::string long_text(1000, 'k');
  // Every SecretText in a scenario is a local of its lambda, so all of them are destroyed before
  // expect_all_wiped runs.
  const Scenario scenarios[] = {
      {"destruction",
       [&](auto& seen) {
         support::SecretText s("client-token-value");
         seen.insert(s.data());
       }},
      {"move assignment over a held text",
       [&](auto& seen) {
         support::SecretText a("first secret");
         support::SecretText b("second secret");
         seen.insert(a.data());
         seen.insert(b.data());
         // The assignment must release a's old buffer. The buffer a takes over from b is released
         // when the lambda returns; both pointers were recorded beforehand.
         a = std::move(b);
       }},
      {"clear",
       [&](auto& seen) {
         support::SecretText s("verifier");
         seen.insert(s.data());
         s.clear();
         EXPECT_TRUE(s.empty());
       }},
      {"growth by append, byte by byte",
       [&](auto& seen) {
         support::SecretText s;
         // One thousand single-byte appends force repeated regrowth. Recording data() after each
         // append captures every intermediate buffer, and each must have been wiped when it was
         // replaced.
         for (char c : long_text) {
           s.append(c);
           seen.insert(s.data());
         }
         EXPECT_EQ(s.view(), long_text);
       }},
      {"growth by reserve",
       [&](auto& seen) {
         support::SecretText s("abc");
         seen.insert(s.data());
         s.reserve(4096);
         seen.insert(s.data());
         EXPECT_EQ(s.view(), "abc");
       }},
      {"clone and both released",
       [&](auto& seen) {
         support::SecretText a("shared");
         support::SecretText b = a.clone();
         seen.insert(a.data());
         seen.insert(b.data());
         EXPECT_NE(a.data(), b.data());
         EXPECT_TRUE(a == b);
       }},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Called again to empty the sets between scenarios, because the fixture runs SetUp only once
    // for the whole test.
    SetUp();
    std::set<const char*> seen;
    scenario.run(seen);
    expect_all_wiped(seen);
  }
}

TEST_F(SecretRelease, MoveTransfersOwnershipWithoutSecondRelease) {
  support::SecretText a("moving");
  const char* buffer = a.data();
  support::SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is specified
  EXPECT_EQ(b.data(), buffer);
  // No object has been destroyed yet, so any release recorded here would have come from the move
  // itself; the buffer must only change owner.
  EXPECT_TRUE(Releases::released.empty());
}

TEST(SecretText, TakeWipesTheWholeSourceBuffer) {
  std::string source(200, 'x');
  // resize shrinks the size but keeps the allocation, so take must zero all capacity bytes, not
  // only the ten in use.
  source.resize(10);  // characters past the size still hold the old text
  const char* storage = source.data();
  const std::size_t capacity = source.capacity();
  support::SecretText taken = support::SecretText::take(source);
  EXPECT_EQ(taken.view(), std::string(10, 'x'));
  EXPECT_TRUE(source.empty());
  // If source had moved to a different allocation, the read of storage below would be invalid, so
  // ASSERT stops the test first.
  ASSERT_EQ(source.data(), storage);
  EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == '\0'; }));
}

TEST(SecretText, ViewsAndComparison) {
  support::SecretText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty.data(), "");
  support::SecretText text("abc");
  text.append(std::string_view("def"));
  EXPECT_EQ(text.view(), "abcdef");
  EXPECT_STREQ(text.data(), "abcdef");  // always zero-terminated
  EXPECT_TRUE(text == support::SecretText("abcdef"));
  EXPECT_FALSE(text == support::SecretText("abcdeF"));
  EXPECT_FALSE(text == support::SecretText("abc"));
  // Equality goes by contents: the abcdeF and abc cases show that a differing byte or a differing
  // length both compare unequal.
  EXPECT_TRUE(empty == support::SecretText(""));
}

}  // namespace
