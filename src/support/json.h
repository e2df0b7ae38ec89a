// The one JSON reader and the one JSON writer of the application.
//
// Reading is strict: trailing text after the value, invalid UTF-8 or
// malformed syntax makes the whole text unusable (nullopt). A key given twice
// in one object is refused the same way, unless the caller's format only asks
// for one JSON document, in which case the later value wins
// (`DuplicateKeys::KeepLast`). Typed access never converts between numbers
// and texts.
//
// Writing keeps the key order in which a record inserts its keys
// (`support::OrderedJson`), compact unless a caller asks for indentation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/secret.h"

namespace support {

using Json = nlohmann::json;                 // values read from outside
using OrderedJson = nlohmann::ordered_json;  // records we write, keys in declaration order

// What the reader does with a key given twice in one object, at any depth.
enum class DuplicateKeys {
  Refuse,    // the whole text is unusable: formats that say a repeated key is invalid
  KeepLast,  // the later value replaces the earlier one, as a plain JSON reading does
};

// Parses one JSON value. Fails (nullopt) on trailing non-whitespace,
// malformed input, nesting deeper than 128, and, with `Refuse`, a key given
// twice.
std::optional<Json> parse_strict(std::string_view text,
                                 DuplicateKeys duplicates = DuplicateKeys::Refuse);

// The same, for text that must end up wiped (secret-store texts, the
// redemption answer). The caller wipes the tree with `wipe_json` when done.
// Reading keeps no other copy of any text: every buffer the reader decodes
// into is wiped before it is freed, and a tree abandoned on failure is wiped
// like `wipe_json` does (either overload).
// A replaced value is wiped before it goes.
std::optional<Json> parse_strict(const SecretText& text,
                                 DuplicateKeys duplicates = DuplicateKeys::Refuse);

// Overwrites every string (keys excluded) in the tree with zeros, then
// clears the tree (it becomes null).
void wipe_json(Json& value);

// Writing never fails and never throws: a text holding invalid UTF-8 is
// written with U+FFFD in place of each bad sequence.
//
// The value, or null when there is none: how every record writes an
// optional member.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Compact output: no spaces, keys in the record's order, non-ASCII kept as UTF-8.
std::string write_compact(const OrderedJson& value);
// Indented output for files meant to be read by people.
std::string write_pretty(const OrderedJson& value, int indent = 2);
// Compact output into wiped text, for records that hold secrets.
SecretText write_secret(const OrderedJson& value);

// Typed access to a member of an object. Each answers nullptr/nullopt when
// `object` is not an object, the key is missing, or the value has another
// JSON type (a number written as a text is not a number, and the reverse).
const std::string* get_string(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
// Integers only: a fractional or out-of-range number is not an integer.
std::optional<std::int64_t> get_int(const Json& object, std::string_view key);
const Json* get_object(const Json& object, std::string_view key);
const Json* get_array(const Json& object, std::string_view key);
// Whether the key is present with the value null.
bool is_null_member(const Json& object, std::string_view key);

namespace detail {
// The first half of `wipe_json`: zeroes every string in place and keeps the
// tree, so a test can look at the zeroed buffers.
void wipe_json_texts(Json& value);
}  // namespace detail

}  // namespace support
