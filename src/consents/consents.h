// Consents the sync client waits for: material from the user's workspace
// that stays inactive until the user allows it. The client keeps the list in
// "pending-consents.json" in the client folder; the application only reads
// that file and asks the client to record a grant.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace consents {

// At most this many requests reach the window.
inline constexpr std::size_t kMaxPendingConsents = 50;
// Each field is cut to this many Unicode scalar values.
inline constexpr std::size_t kMaxConsentField = 200;

struct PendingConsent {
  std::string key;
  std::string kind;
  std::string title;
  std::string detail;

  friend bool operator==(const PendingConsent&, const PendingConsent&) = default;
};

// ".corvane/client/pending-consents.json" of `home`.
std::filesystem::path pending_consents_path(const std::filesystem::path& home);

// The well-formed requests of the consent file, in file order, at most 50;
// an element counts only when its cut "key" is a valid consent key. Never
// fails: a missing, unreadable or malformed file answers an empty list.
// Blocking (one whole-file read).
std::vector<PendingConsent> read_pending_consents(const std::filesystem::path& home);

// The same decision on the file's text, for callers and tests that hold it.
std::vector<PendingConsent> pending_consents_from_text(std::string_view text);

// True only for "mcp" or "skill", ":", a name of 1 to 120 characters from
// A-Z a-z 0-9 . _ -, ":", and a suffix of exactly 16 characters from 0-9 a-f.
bool valid_consent_key(std::string_view key);

// "-E", "-s", the script, "--grant-consent", the key.
std::vector<std::string> consent_arguments(const std::filesystem::path& script,
                                           std::string_view key);

// [{"key","kind","title","detail"}, ...] in list order.
support::OrderedJson to_json(const std::vector<PendingConsent>& consents);

}  // namespace consents
