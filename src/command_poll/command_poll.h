// The records of the server-command trigger: the service's answer to
// "is a sync command waiting?", the outcome of one poll, the start decision
// and the wait before the next poll. Everything here is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace command_poll {

// The service's answer. Strict: not JSON, a key given twice, "waiting"
// missing or not a boolean, "commandId" neither a string nor null, or
// "pollAfterSeconds" neither null nor a non-negative integer that fits 64
// bits makes it invalid (nullopt). Other keys are ignored.
struct Answer {
  bool waiting = false;
  std::optional<std::string> command_id;
  std::optional<std::uint64_t> poll_after_seconds;

  friend bool operator==(const Answer&, const Answer&) = default;
};

std::optional<Answer> parse_answer(std::string_view body);

// The delay of a Retry-After value in whole seconds, or nullopt: visible
// ASCII and tabs only, blanks trimmed, one optional leading "+", then
// decimal digits that fit 64 bits. The HTTP-date form gives nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

struct Answered {
  Answer answer;
};
struct RateLimited {
  std::optional<std::uint64_t> delay_seconds;
};
struct Failed {};
struct NoCredential {};

using Outcome = std::variant<Answered, RateLimited, Failed, NoCredential>;

// A monotonic instant of the loop's own time (never moved by a change of
// the wall clock).
using Instant = std::chrono::nanoseconds;

// Remembers the command id last accepted, so a command the service keeps
// reporting starts at most one run per 300 seconds. Owned by one loop.
struct Trigger {
  struct Accepted {
    std::string command_id;
    Instant at;
  };
  std::optional<Accepted> last_command;

  // False while `busy` (a run is under way; nothing recorded), without a
  // command id, when not waiting, or for the id last accepted less than 300
  // whole seconds ago. Otherwise records (id, now) and answers true.
  bool should_start(const Answer& answer, Instant now, bool busy);
};

// Counts failed polls in a row; saturates instead of wrapping.
std::uint32_t next_failure_count(std::uint32_t count, const Outcome& outcome);

// The wait before the next poll: pollAfterSeconds clamped to 15..300 (30 when
// absent); Retry-After clamped to 15..300 (300 without one); 30 s doubled per
// failure in a row, at most four times, and at most 300 s; 60 s without a
// credential. `failures` is the count after this outcome.
std::chrono::seconds wait_after(const Outcome& outcome, std::uint32_t failures);

}  // namespace command_poll
