#include "support/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "support/utf8.h"

namespace support {

namespace {

constexpr int kMaxDepth = 128;

// A strict reader that builds the tree itself. Every text it decodes passes
// through one SecretText scratch buffer (wiped on growth and release) and is
// then copied once into its place in the tree, so reading a secret leaves its
// texts nowhere but in the returned tree. Numbers are converted straight from
// the input, without a copy.
class Reader {
 public:
  Reader(std::string_view text, DuplicateKeys duplicates) : text_(text), duplicates_(duplicates) {}

  // Reads the whole input into `out`; false on any offence. On failure `out`
  // may hold part of the tree.
  bool read(Json& out) {
    skip_bom();
    skip_whitespace();
    if (!read_value(out, 0)) return false;
    skip_whitespace();
    return pos_ == text_.size();
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // A byte order mark is tolerated at the very start and nowhere else.
  void skip_bom() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  void skip_whitespace() {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool consume(char expected) {
    if (at_end() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers already open around this value.
  bool read_value(Json& out, int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{':
        return depth < kMaxDepth && read_object(out, depth);
      case '[':
        return depth < kMaxDepth && read_array(out, depth);
      case '"':
        return read_text_value(out);
      case 't':
        out = true;
        return consume_word("true");
      case 'f':
        out = false;
        return consume_word("false");
      case 'n':
        out = nullptr;
        return consume_word("null");
      default:
        return read_number(out);
    }
  }

  bool read_object(Json& out, int depth) {
    ++pos_;  // '{'
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_whitespace();
    if (consume('}')) return true;
    for (;;) {
      if (!read_text()) return false;
      auto slot = members.lower_bound(scratch_.view());
      if (slot != members.end() && slot->first == scratch_.view()) {
        // A name given twice: the whole text is unusable, or the later value
        // replaces the earlier one, whose texts may be secrets.
        if (duplicates_ == DuplicateKeys::Refuse) return false;
        detail::wipe_json_texts(slot->second);
        slot->second = Json();
      } else {
        slot = members.emplace_hint(slot, std::piecewise_construct,
                                    std::forward_as_tuple(scratch_.data(), scratch_.size()),
                                    std::forward_as_tuple());
      }
      scratch_.clear();
      skip_whitespace();
      if (!consume(':')) return false;
      skip_whitespace();
      if (!read_value(slot->second, depth + 1)) return false;
      skip_whitespace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skip_whitespace();
    }
  }

  bool read_array(Json& out, int depth) {
    ++pos_;  // '['
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_whitespace();
    if (consume(']')) return true;
    for (;;) {
      // Moving a Json moves its text's pointer, so growth copies no text.
      items.emplace_back();
      if (!read_value(items.back(), depth + 1)) return false;
      skip_whitespace();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skip_whitespace();
    }
  }

  bool read_text_value(Json& out) {
    if (!read_text()) return false;
    out = Json(Json::value_t::string);
    // One allocation of the final size: no intermediate copy is ever freed.
    out.get_ref<Json::string_t&>().assign(scratch_.data(), scratch_.size());
    scratch_.clear();
    return true;
  }

  // Decodes the quoted text at the current position into `scratch_`.
  bool read_text() {
    if (!consume('"')) return false;
    for (;;) {
      const std::size_t run = pos_;
      while (!at_end()) {
        const unsigned char c = peek();
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
        } else {
          const utf8::Sequence step = utf8::sequence_at(text_, pos_);
          if (!step.valid) return false;
          pos_ += step.length;
        }
      }
      scratch_.append(text_.substr(run, pos_ - run));
      if (at_end()) return false;
      const unsigned char c = peek();
      ++pos_;
      if (c == '"') return true;
      if (c != '\\') return false;  // an unescaped control character
      if (!read_escape()) return false;
    }
  }

  bool read_escape() {
    if (at_end()) return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        scratch_.append('"');
        return true;
      case '\\':
        scratch_.append('\\');
        return true;
      case '/':
        scratch_.append('/');
        return true;
      case 'b':
        scratch_.append('\b');
        return true;
      case 'f':
        scratch_.append('\f');
        return true;
      case 'n':
        scratch_.append('\n');
        return true;
      case 'r':
        scratch_.append('\r');
        return true;
      case 't':
        scratch_.append('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code = 0;
    if (!read_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half with no high half
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!consume('\\') || !consume('u') || !read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(scratch_, code);
    return true;
  }

  bool read_hex4(std::uint32_t& code) {
    if (text_.size() - pos_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      code = (code << 4) | digit;
    }
    return true;
  }

  std::size_t skip_digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ - start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  // Written without fraction or exponent: a signed integer when negative, an
  // unsigned one otherwise, and a double when it fits neither. A double that
  // overflows is refused; one that underflows becomes zero.
  bool read_number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = consume('-');
    const std::size_t int_start = pos_;
    if (at_end() || peek() < '0' || peek() > '9') return false;
    if (peek() == '0') {
      ++pos_;
    } else {
      skip_digits();
    }
    const std::size_t int_end = pos_;
    bool integral = true;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    if (consume('.')) {
      integral = false;
      frac_start = pos_;
      if (skip_digits() == 0) return false;
      frac_end = pos_;
    }
    std::size_t exp_start = pos_;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      exp_start = pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (skip_digits() == 0) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;

    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc{} && end == last) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc{} && end == last) {
          out = value;
          return true;
        }
      }
    }

    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (end != last) return false;
    if (error == std::errc::result_out_of_range) {
      if (!below_one(int_start, int_end, frac_start, frac_end, exp_start)) return false;
      value = negative ? -0.0 : 0.0;
    } else if (error != std::errc{} || !std::isfinite(value)) {
      return false;
    }
    out = value;
    return true;
  }

  // Whether a number out of a double's range is too small rather than too
  // large: its first significant digit stands after the decimal point once
  // the exponent is applied.
  bool below_one(std::size_t int_start, std::size_t int_end, std::size_t frac_start,
                 std::size_t frac_end, std::size_t exp_start) const {
    std::int64_t place = 0;  // power of ten of the first significant digit
    if (text_[int_start] != '0') {
      place = static_cast<std::int64_t>(int_end - int_start) - 1;
    } else {
      std::size_t i = frac_start;
      while (i < frac_end && text_[i] == '0') ++i;
      place = -static_cast<std::int64_t>(i - frac_start) - 1;
    }
    std::int64_t exponent = 0;
    if (exp_start < pos_) {
      std::size_t i = exp_start;
      const bool exp_negative = text_[i] == '-';
      if (text_[i] == '+' || text_[i] == '-') ++i;
      constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far beyond any double
      for (; i < pos_ && exponent < kCap; ++i) exponent = exponent * 10 + (text_[i] - '0');
      if (exp_negative) exponent = -exponent;
    }
    return place + exponent < 0;
  }

  std::string_view text_;
  DuplicateKeys duplicates_;
  std::size_t pos_ = 0;
  SecretText scratch_;
};

std::optional<Json> parse_view(std::string_view text, DuplicateKeys duplicates) {
  Json value;
  try {
    if (Reader(text, duplicates).read(value)) return std::optional<Json>(std::move(value));
  } catch (const std::exception&) {
    // Only allocation can fail; treated like any other unusable text.
  }
  // Texts already read into the abandoned tree may be secrets too.
  detail::wipe_json_texts(value);
  return std::nullopt;
}

// Feeds the serializer's output straight into wiped text, so the compact
// form of a secret record never sits in an ordinary string.
class SecretOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SecretOutput(SecretText& out) : out_(out) {}
  void write_character(char c) override { out_.append(c); }
  void write_characters(const char* s, std::size_t length) override {
    out_.append(std::string_view(s, length));
  }

 private:
  SecretText& out_;
};

// Invalid UTF-8 in a text is written as U+FFFD rather than failing: the
// output is always valid JSON and writing never throws.
constexpr auto kOnBadUtf8 = Json::error_handler_t::replace;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Json> parse_strict(std::string_view text, DuplicateKeys duplicates) {
  return parse_view(text, duplicates);
}

std::optional<Json> parse_strict(const SecretText& text, DuplicateKeys duplicates) {
  return parse_view(text.view(), duplicates);
}

namespace detail {
void wipe_json_texts(Json& value) {
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      auto* text = current->get_ptr<std::string*>();
      wipe(*text);
    } else if (current->is_structured()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
}
}  // namespace detail

void wipe_json(Json& value) {
  detail::wipe_json_texts(value);
  value = nullptr;
}

std::string write_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, kOnBadUtf8);
}

std::string write_pretty(const OrderedJson& value, int indent) {
  return value.dump(indent < 0 ? 0 : indent, ' ', /*ensure_ascii=*/false, kOnBadUtf8);
}

SecretText write_secret(const OrderedJson& value) {
  SecretText out;
  try {
    nlohmann::detail::serializer<OrderedJson> serializer(std::make_shared<SecretOutput>(out), ' ',
                                                         kOnBadUtf8);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
  } catch (...) {
    // Only allocation can fail here; hand back nothing rather than half a record.
    out.clear();
  }
  return out;
}

const std::string* get_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> get_int(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  // Only numbers written without fraction or exponent are integers ("1.0" is not).
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

const Json* get_object(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* get_array(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

bool is_null_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_null();
}

}  // namespace support
