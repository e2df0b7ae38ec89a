// Secret text: client tokens, the PKCE verifier, secret-store texts and the
// redemption answer live only in SecretText. Every buffer it ever owned is
// overwritten with zeros when released, growth included (the old buffer is
// wiped before it is freed). Move-only: a copy would be a second place to wipe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  // Takes the text and wipes the source string's characters in place.
  static SecretText take(std::string& source);
  // Same for a temporary: the string is wiped before it is destroyed.
  static SecretText take(std::string&& source);

  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  // An explicit copy, for the rare place that must keep two (for example a
  // cached credential handed to a request).
  SecretText clone() const { return SecretText(view()); }

  std::string_view view() const { return {data_, size_}; }
  // Never null; the text is always followed by a zero byte.
  const char* data() const { return data_ ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::string_view more);
  void append(char c) { append(std::string_view(&c, 1)); }
  void reserve(std::size_t capacity);
  // Wipes and empties; keeps no buffer.
  void clear();

  friend bool operator==(const SecretText& a, const SecretText& b);

 private:
  // Moves the text into a fresh buffer of `capacity` bytes; the old one is wiped and freed.
  void regrow(std::size_t capacity);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites a plain string's characters (its whole capacity) with zeros,
// then empties it (the buffer stays allocated, now all zeros).
void wipe(std::string& text);

namespace detail {
// Test seam: when set, called with every buffer a SecretText releases, after
// the wipe and right before the memory is freed, so a test can check that
// each released buffer is all zeros. Production code never sets it.
using ReleaseObserver = void (*)(const char* buffer, std::size_t capacity);
void set_release_observer(ReleaseObserver observer);
}  // namespace detail

}  // namespace support
