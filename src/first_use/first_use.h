// The first-use checklist the service keeps for this computer: four
// getting-started steps and the AI application used last. Records, the strict
// reader of the service's answer, and the window's JSON form. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace first_use {

// Each step: done (true), not done (false) or not reported (nullopt).
struct Steps {
  std::optional<bool> computer;
  std::optional<bool> apps;
  std::optional<bool> task;
  std::optional<bool> memory;

  friend bool operator==(const Steps&, const Steps&) = default;
};

// Invariants of every FirstUse that `parse` answers: `complete` is true
// exactly when all four steps are present and true, and
// `last_used_provider` is absent or 1 to 40 characters of a-z, 0-9 and "-"
// beginning with a letter.
struct FirstUse {
  Steps steps;
  bool complete = false;
  std::optional<std::string> last_used_provider;

  friend bool operator==(const FirstUse&, const FirstUse&) = default;
};

// The service's answer {"firstUse": FirstUse}.
struct Answer {
  FirstUse first_use;
};

// Reads the service's answer body. nullopt when the body is not exactly one
// JSON object with a well-typed "firstUse" ("steps" object and "complete"
// boolean required; steps and "lastUsedProvider" may be null or missing), or
// when the answer, "firstUse" or "steps" names one of these members twice.
// Other members are ignored, whatever they hold. An unacceptable
// "lastUsedProvider" alone becomes absent. The service's own "complete" is
// replaced. Never throws.
std::optional<FirstUse> parse(std::string_view body);

// Whether `text` may be handed on as the last-used provider.
bool valid_provider_id(std::string_view text);

// {"steps":{"computer","apps","task","memory"},"complete","lastUsedProvider"},
// absent values as null.
support::OrderedJson to_json(const FirstUse& first_use);

}  // namespace first_use
