// Counts memory handed back to the allocator that still holds a secret.
//
// Replaces the global operator new and delete (both straight to malloc and
// free, so the pair stays matched under the address sanitizer), so include it
// in exactly one source file of a test executable of its own. While
// `stray_copies` runs its work, every block freed through operator delete is
// searched for `kSecretMarker`. SecretText buffers are freed elsewhere, after
// their wipe, so only unwiped copies are counted.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace test_doubles {

// 43 characters: too long for any small-string buffer, so every copy is on the heap.
inline constexpr char kSecretMarker[] = "Zq7MARKERsecretTOKENvalue0123456789abcdefgh";

namespace freed_blocks {
inline std::atomic<bool> scanning{false};
inline std::atomic<int> found{0};

inline void scan(void* block) {
  if (block == nullptr || !scanning.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(block);
  const std::size_t marker = sizeof(kSecretMarker) - 1;
  if (size >= marker && memmem(block, size, kSecretMarker, marker) != nullptr) found.fetch_add(1);
}
}  // namespace freed_blocks

// Runs `work` and counts freed blocks that still held the marker.
template <class Work>
int stray_copies(Work&& work) {
  freed_blocks::found = 0;
  freed_blocks::scanning = true;
  work();
  freed_blocks::scanning = false;
  return freed_blocks::found.load();
}

}  // namespace test_doubles

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  test_doubles::freed_blocks::scan(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  test_doubles::freed_blocks::scan(block);
  std::free(block);
}
