/*
 * Holds the poll's decision logic. parse_answer and parse_retry_after turn a reply into an
 * Outcome's contents, next_failure_count and wait_after pick the delay before the next poll, and
 * Trigger::should_start uses its remembered last command to decide whether a waiting command
 * starts a run. The caller supplies the current instant, since nothing here reads a clock or does
 * I/O.
 */
#include "command_poll/command_poll.h"

#include <algorithm>
#include <limits>

#include "support/json.h"

namespace command_poll {

namespace {

// Bounds in seconds that clamp_wait applies to both pollAfterSeconds and a Retry-After delay; 5
// becomes 15 and 3600 becomes 300.
constexpr std::uint64_t kMinWait = 15;
constexpr std::uint64_t kMaxWait = 300;
constexpr std::chrono::seconds kRepeatWindow{300};

std::chrono::seconds clamp_wait(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(seconds, kMinWait, kMaxWait)));
}

}  // namespace

std::optional<Answer> parse_answer(std::string_view body) {
  auto document = support::parse_strict(body, support::DuplicateKeys::Refuse);
  if (!document || !document->is_object()) return std::nullopt;
  Answer answer;
  auto waiting = support::get_bool(*document, "waiting");
  if (!waiting) return std::nullopt;
  answer.waiting = *waiting;

  auto id = document->find("commandId");
  // An explicit null counts the same as an absent key.
  if (id != document->end() && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    answer.command_id = id->get<std::string>();
  }
  auto after = document->find("pollAfterSeconds");
  if (after != document->end() && !after->is_null()) {
    // Integers only: 2.5, 5.0, -1 and numbers past 64 bits all fail.
    if (after->is_number_unsigned()) {
      // The unsigned test comes first so values above the int64 range still parse; the signed
      // branch then admits non-negative values the parser stored as signed.
      answer.poll_after_seconds = after->get<std::uint64_t>();
    } else if (after->is_number_integer() && after->get<std::int64_t>() >= 0) {
      answer.poll_after_seconds = static_cast<std::uint64_t>(after->get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return answer;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto code = static_cast<unsigned char>(c);
    // Any control byte other than tab, or any byte past 126, refuses the whole value before
    // trimming.
    if (c != '\t' && (code < 32 || code > 126)) return std::nullopt;
  }
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // Safe to take the last non-blank, because finding a first one proves one exists.
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying if seconds * 10 + digit would pass the uint64 maximum, so a
    // 21-digit value answers nullopt instead of wrapping.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

bool Trigger::should_start(const Answer& answer, Instant now, bool busy) {
  // Returns before recording anything, so a command reported during a run can still start once the
  // run has ended.
  if (busy) return false;
  if (!answer.command_id) return false;
  if (!answer.waiting) return false;
  // Compares only with the last accepted id, so a different id starts at once. The same id starts
  // again after 300 whole seconds of loop time; 299.9 s truncates to 299 and is still refused.
  if (last_command && last_command->command_id == *answer.command_id &&
      std::chrono::duration_cast<std::chrono::seconds>(now - last_command->at) < kRepeatWindow) {
    return false;
  }
  last_command = Accepted{*answer.command_id, now};
  return true;
}

std::uint32_t next_failure_count(std::uint32_t count, const Outcome& outcome) {
  if (!std::holds_alternative<Failed>(outcome)) return 0;
  return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

std::chrono::seconds wait_after(const Outcome& outcome, std::uint32_t failures) {
  if (const auto* answered = std::get_if<Answered>(&outcome)) {
    const auto& after = answered->answer.poll_after_seconds;
    return after ? clamp_wait(*after) : std::chrono::seconds(30);
  }
  if (const auto* limited = std::get_if<RateLimited>(&outcome)) {
    return limited->delay_seconds ? clamp_wait(*limited->delay_seconds)
                                  : std::chrono::seconds(kMaxWait);
  }
  if (std::holds_alternative<Failed>(outcome)) {
    // failures already includes this outcome: 1 gives 60 s, 2 gives 120, 3 gives 240, and 4 would
    // give 480, which is cut to 300. The cap of four also keeps the shift small for large counts.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures, 4);
    return std::min(std::chrono::seconds(30 << doublings), std::chrono::seconds(kMaxWait));
  }
  // Reached only for NoCredential, the one alternative left.
  return std::chrono::seconds(60);
}

}  // namespace command_poll
