/*
 * Writes a JSON value in the one textual form that the feed's signature covers, and builds the
 * signed message from an envelope. canonical_json walks the value recursively, appending to a
 * single output string and stopping at the first value it refuses. signing_bytes wraps the
 * envelope's three signed members in an object and passes it to canonical_json, so their order
 * comes from the same byte sort as every other object's.
 */
#include "runtime/canonical_json.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/envelope.h"

namespace runtime {
namespace {

const char kNonInteger[] = "non-integer number";
const char kNonAscii[] = "non-printable or non-ASCII text";

// Bytes outside 0x20–0x7e are refused rather than escaped, so only the quote and the backslash
// ever need a backslash. The opening quote is already in `out` when a refusal returns.
bool write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return true;
}

// Orders by unsigned byte value, and a shorter name comes before any longer one it begins: "key"
// sorts before "keyId". When either name is empty, only the lengths are compared.
bool byte_less(const std::string* a, const std::string* b) {
  std::size_t n = std::min(a->size(), b->size());
  int c = n == 0 ? 0 : std::memcmp(a->data(), b->data(), n);
  return c != 0 ? c < 0 : a->size() < b->size();
}

}  // namespace

support::Result<void, RuntimeError> canonical_json(const support::Json& value, std::string& out) {
  using Type = support::Json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case Type::string:
      if (!write_string(value.get_ref<const std::string&>(), out)) {
        return support::fail(RuntimeError::manifest(kNonAscii));
      }
      return {};
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        auto written = canonical_json(element, out);
        if (!written) return written;
      }
      out.push_back(']');
      return {};
    }
    case Type::object: {
      // Sorted here rather than trusting the container's order, so the
      // signed form never depends on how a JSON library keeps its members.
      std::vector<const std::string*> names;
      names.reserve(value.size());
      for (const auto& item : value.items()) names.push_back(&item.key());
      std::sort(names.begin(), names.end(), byte_less);
      out.push_back('{');
      bool first = true;
      for (const std::string* name : names) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(*name, out)) return support::fail(RuntimeError::manifest(kNonAscii));
        out.push_back(':');
        auto written = canonical_json(value.at(*name), out);
        if (!written) return written;
      }
      out.push_back('}');
      return {};
    }
    // A float is refused even when its value is whole, so 1.0 fails where 1 passes. Binary and
    // discarded values fail with the same message.
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      break;
  }
  return support::fail(RuntimeError::manifest(kNonInteger));
}

support::Result<std::string, RuntimeError> signing_bytes(const RuntimeEnvelope& envelope,
                                                         std::string_view prefix) {
  support::Json body = support::Json::object();
  body["schemaVersion"] = envelope.schema_version;
  body["keyId"] = envelope.key_id;
  body["manifest"] = envelope.manifest;
  // The zero byte marks where the prefix ends, so no prefix can run into the JSON that follows.
  // Byte order puts the body's members in the order keyId, manifest, schemaVersion.
  std::string out(prefix);
  out.push_back('\0');
  auto written = canonical_json(body, out);
  if (!written) return support::fail(written.error());
  return out;
}

}  // namespace runtime
