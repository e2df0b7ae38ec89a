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
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::string_view more);
  void append(char c) { append(std::string_view(&c, 1)); }
  void reserve(std::size_t capacity);
  // Wipes and empties; keeps no buffer.
  void clear();

  friend bool operator==(const SecretText& a, const SecretText& b);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites a plain string's characters (its whole capacity) with zeros.
void wipe(std::string& text);

}  // namespace support
