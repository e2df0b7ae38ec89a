/*
 * Backs SecretText with heap buffers of capacity plus one bytes, zero-filled on allocation, so the
 * text always ends in a zero byte. Every path that gives up a buffer goes through wipe_and_free:
 * release (on destruction, move-assignment or clear) and regrow (on growth). wipe_and_free zeroes
 * the buffer with sodium_memzero before freeing it and reports it to the optional test observer.
 * Moves hand over the pointer and leave the source empty with no buffer.
 */
#include "support/secret.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace support {

namespace {

// Atomic so that a test can set the observer while other threads are releasing buffers.
std::atomic<detail::ReleaseObserver> g_release_observer{nullptr};

void ensure_sodium() {
  // sodium_init is safe to call more than once, but once is enough; a
  // failure only matters for the random and crypto calls, not for wiping.
  static const int once = sodium_init();
  (void)once;
}

// Every buffer holds `capacity + 1` bytes so the text is always zero-terminated.
char* allocate(std::size_t capacity) {
  ensure_sodium();
  // calloc zeroes every byte, so the terminator after any text up to capacity is already in place;
  // regrow relies on this, since it copies only size_ bytes.
  auto* buffer = static_cast<char*>(std::calloc(capacity + 1, 1));
  if (buffer == nullptr) throw std::bad_alloc();
  return buffer;
}

void wipe_and_free(char* buffer, std::size_t capacity) noexcept {
  if (buffer == nullptr) return;
  sodium_memzero(buffer, capacity + 1);
  if (auto observer = g_release_observer.load()) observer(buffer, capacity + 1);
  std::free(buffer);
}

}  // namespace

namespace detail {
void set_release_observer(ReleaseObserver observer) { g_release_observer.store(observer); }
}  // namespace detail

SecretText::SecretText(std::string_view text) { append(text); }

SecretText SecretText::take(std::string& source) {
  SecretText out(source);
  wipe(source);
  return out;
}

SecretText SecretText::take(std::string&& source) {
  SecretText out(source);
  wipe(source);
  return out;
}

SecretText::SecretText(SecretText&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretText::~SecretText() { release(); }

void SecretText::release() noexcept {
  wipe_and_free(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretText::regrow(std::size_t capacity) {
  char* fresh = allocate(capacity);
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  wipe_and_free(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecretText::append(std::string_view more) {
  if (more.empty()) return;
  const std::size_t needed = size_ + more.size();
  if (data_ == nullptr || needed > capacity_) {
    // Growth at least doubles. With 30 bytes in a 32-byte buffer, appending 5 needs 35 and gets
    // max(35, 64, 32) = 64; the first append always gets at least 32.
    regrow(std::max({needed, capacity_ * 2, std::size_t{32}}));
  }
  std::memcpy(data_ + size_, more.data(), more.size());
  size_ = needed;
  data_[size_] = '\0';
}

void SecretText::reserve(std::size_t capacity) {
  if (data_ == nullptr || capacity > capacity_) regrow(std::max(capacity, capacity_));
}

void SecretText::clear() { release(); }

bool operator==(const SecretText& a, const SecretText& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  // sodium_memcmp takes the same time whatever the contents. The size check before it keeps the
  // lengths equal, and the empty case avoids touching a null buffer.
  return sodium_memcmp(a.data_, b.data_, a.size_) == 0;
}

void wipe(std::string& text) {
  // The whole capacity: characters past size() may hold an earlier, longer text.
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace support
