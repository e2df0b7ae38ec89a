/*
 * Reads the sync client's pending-consents file into PendingConsent records and builds the
 * arguments for granting one. parse_file_text parses the whole text as a single JSON value and
 * enforces a nesting limit. pending_consents_from_text walks the "items" array, cuts each field to
 * kMaxConsentField scalars and keeps only entries whose key passes valid_consent_key, up to
 * kMaxPendingConsents. The same key check guards grant_consent before any process runs.
 */
#include "consents/consents.h"

#include <limits>
#include <optional>

#include "core/paths.h"
#include "support/files.h"
#include "support/utf8.h"

namespace consents {

namespace {

using support::Json;

constexpr int kMaxDepth = 128;
constexpr std::size_t kMaxNameLength = 120;
constexpr std::size_t kSuffixLength = 16;

// Thrown from the parse callback only; never leaves this file.
struct TooDeep {};

// One JSON value with nothing but white space after it. A key given twice
// keeps its last value, as a plain JSON reading of the client's file would.
std::optional<Json> parse_file_text(std::string_view text) {
  // The callback throws when an object or array would open at depth 128 or deeper, so a file
  // nested that deep answers nullopt.
  auto limit_depth = [](int depth, Json::parse_event_t event, Json&) -> bool {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string member_text(const Json& item, std::string_view key) {
  const std::string* text = support::get_string(item, key);
  if (text == nullptr) return std::string();
  // A missing or non-string member becomes an empty string, and an empty key then fails
  // validation. The cut never shortens a valid key, since the longest one has 143 characters
  // ("skill", ":", 120, ":", 16).
  return std::string(support::utf8::first_scalars(*text, kMaxConsentField));
}

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Only lowercase hex is allowed; "ABCDEF" fails.
bool suffix_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::filesystem::path pending_consents_path(const std::filesystem::path& home) {
  return core::client_folder(home) / core::kPendingConsents;
}

bool valid_consent_key(std::string_view key) {
  // Example: "mcp:fs:0123456789abcdef" splits into "mcp", "fs" and a 16-digit suffix. A third
  // colon falls into the suffix and fails suffix_char.
  const std::size_t first = key.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = key.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view type = key.substr(0, first);
  const std::string_view name = key.substr(first + 1, second - first - 1);
  const std::string_view suffix = key.substr(second + 1);
  if (type != "mcp" && type != "skill") return false;
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  if (suffix.size() != kSuffixLength) return false;
  for (char c : suffix) {
    if (!suffix_char(c)) return false;
  }
  return true;
}

std::vector<PendingConsent> pending_consents_from_text(std::string_view text) {
  std::vector<PendingConsent> out;
  const auto value = parse_file_text(text);
  if (!value) return out;
  const Json* items = support::get_array(*value, "items");
  if (items == nullptr) return out;
  for (const Json& item : *items) {
    // The limit counts kept entries, so skipped invalid elements do not use up any of the 50
    // places.
    if (out.size() == kMaxPendingConsents) break;
    std::string key = member_text(item, "key");
    if (!valid_consent_key(key)) continue;
    out.push_back(PendingConsent{std::move(key), member_text(item, "kind"),
                                 member_text(item, "title"), member_text(item, "detail")});
  }
  return out;
}

std::vector<PendingConsent> read_pending_consents(const std::filesystem::path& home) {
  const auto text =
      support::read_file(pending_consents_path(home), std::numeric_limits<std::size_t>::max());
  // A missing or unreadable file gives an empty list.
  if (!text) return {};
  return pending_consents_from_text(*text);
}

std::vector<std::string> consent_arguments(const std::filesystem::path& script,
                                           std::string_view key) {
  // The key goes last, as one argument after its flag.
  return {"-E", "-s", script.string(), "--grant-consent", std::string(key)};
}

support::OrderedJson to_json(const std::vector<PendingConsent>& consents) {
  support::OrderedJson list = support::OrderedJson::array();
  for (const auto& c : consents) {
    support::OrderedJson item = support::OrderedJson::object();
    item["key"] = c.key;
    item["kind"] = c.kind;
    item["title"] = c.title;
    item["detail"] = c.detail;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace consents
