#include "support/json.h"

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace support {

namespace {

constexpr int kMaxDepth = 128;

// Thrown from the parse callback to stop at the first offence; never leaves this file.
struct Rejected {};

std::optional<Json> parse_view(std::string_view text) {
  // One set of member names per open object, innermost last.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  auto callback = [&open_objects](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        // `depth` counts the containers already open around this one.
        if (depth >= kMaxDepth) throw Rejected{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= kMaxDepth) throw Rejected{};
        break;
      case Json::parse_event_t::key:
        if (open_objects.empty() || !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw Rejected{};
        }
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // Strict mode rejects trailing text; the lexer rejects invalid UTF-8 and
    // unpaired surrogate escapes.
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const Rejected&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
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

std::optional<Json> parse_strict(std::string_view text) { return parse_view(text); }

std::optional<Json> parse_strict(const SecretText& text) { return parse_view(text.view()); }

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
