/*
 * Reads the service's first-use answer in two passes and writes it back out for the window. A SAX
 * pass refuses bodies in which the answer, "firstUse" or "steps" repeats one of its known members,
 * or that nest too deep. Only then is the body parsed into a value, and its fields are checked by
 * type. The completion flag is recomputed from the four steps instead of being taken from the
 * body. A provider name that fails valid_provider_id is dropped instead of failing the whole
 * answer.
 */
#include "first_use/first_use.h"

#include <set>
#include <vector>

namespace first_use {

namespace {

using support::Json;
using support::OrderedJson;

// A 41-character provider name is dropped from the answer, not refused.
constexpr std::size_t kMaxProviderLength = 40;
// Counts open objects and arrays together; the 129th nested container stops the check pass.
constexpr std::size_t kMaxDepth = 128;

// Walks the body once without keeping it and refuses it when one of the three
// records (the answer, "firstUse", "steps") names one of its own members
// twice, or when containers nest deeper than kMaxDepth. Members a record does
// not know are passed over whatever they hold, repeated keys included.
class RecordMembersOnce final : public nlohmann::json_sax<Json> {
 public:
  // Any scalar completes a key's value, so a pending record kind is cleared; "firstUse":1
  // therefore opens no record.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  // An object takes the record kind its key announced; the outermost object takes Answer from
  // next_'s starting value.
  bool start_object(std::size_t) override { return open(next_); }
  // Arrays are never records, and they reset next_, so keys in objects inside arrays are never
  // tracked.
  bool start_array(std::size_t) override { return open(Record::None); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Only the keys a record knows are tracked: a second "steps" in "firstUse" fails, while a second
  // unknown key there passes.
  bool key(string_t& name) override {
    Frame& frame = open_.back();
    next_ = Record::None;
    bool member = false;
    switch (frame.record) {
      case Record::Answer:
        member = name == "firstUse";
        if (member) next_ = Record::FirstUse;
        break;
      case Record::FirstUse:
        member = name == "steps" || name == "complete" || name == "lastUsedProvider";
        if (name == "steps") next_ = Record::Steps;
        break;
      case Record::Steps:
        member = name == "computer" || name == "apps" || name == "task" || name == "memory";
        break;
      case Record::None:
        break;
    }
    // insert reports false for a name already seen in this frame, and returning false aborts the
    // SAX parse.
    return !member || frame.seen.insert(name).second;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Record { None, Answer, FirstUse, Steps };
  struct Frame {
    Record record;
    std::set<std::string> seen;
  };

  bool value() {
    next_ = Record::None;
    return true;
  }
  bool open(Record record) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(Frame{record, {}});
    next_ = Record::None;
    return true;
  }
  bool close() {
    open_.pop_back();
    next_ = Record::None;
    return true;
  }

  std::vector<Frame> open_;
  // A top-level array or scalar clears this before any object opens, so no frame is an answer and
  // the later object check refuses the body.
  Record next_ = Record::Answer;  // what the next object to open is
};

// The body as one JSON value with nothing but white space after it; nullopt
// when it is not, or when a record member is given twice.
std::optional<Json> read_body(std::string_view body) {
  try {
    RecordMembersOnce check;
    // strict=true makes anything but white space after the value a failure.
    if (!Json::sax_parse(body, &check, nlohmann::detail::input_format_t::json, /*strict=*/true)) {
      return std::nullopt;
    }
    // Parsed into a value only after the check passed, so no known member read below was given
    // twice.
    Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// A boolean, or null/missing for "not reported". False for any other type.
bool read_step(const Json& steps, std::string_view key, std::optional<bool>& out) {
  auto it = steps.find(key);
  // {"computer":null} and {} both leave the step unreported, while {"computer":1} fails the whole
  // answer.
  if (it == steps.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

bool valid_provider_id(std::string_view text) {
  // The length counts bytes; any non-ASCII byte fails the character loop anyway.
  if (text.empty() || text.size() > kMaxProviderLength) return false;
  // The first character must be a lowercase letter, so "1ab" and "-ab" are refused even though
  // both pass the loop.
  if (text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<FirstUse> parse(std::string_view body) {
  const auto value = read_body(body);
  if (!value || !value->is_object()) return std::nullopt;
  try {
    auto fu = value->find("firstUse");
    if (fu == value->end() || !fu->is_object()) return std::nullopt;

    auto steps = fu->find("steps");
    if (steps == fu->end() || !steps->is_object()) return std::nullopt;
    auto complete = fu->find("complete");
    // The service's "complete" must be present and boolean even though its value is replaced
    // below.
    if (complete == fu->end() || !complete->is_boolean()) return std::nullopt;

    FirstUse out;
    if (!read_step(*steps, "computer", out.steps.computer) ||
        !read_step(*steps, "apps", out.steps.apps) || !read_step(*steps, "task", out.steps.task) ||
        !read_step(*steps, "memory", out.steps.memory)) {
      return std::nullopt;
    }

    auto provider = fu->find("lastUsedProvider");
    if (provider != fu->end() && !provider->is_null()) {
      if (!provider->is_string()) return std::nullopt;
      const auto& text = provider->get_ref<const std::string&>();
      // A string that fails the check leaves last_used_provider absent, and the answer still
      // parses.
      if (valid_provider_id(text)) out.last_used_provider = text;
    }

    const auto done = [](const std::optional<bool>& step) { return step.value_or(false); };
    // An unreported step counts as not done: steps true, true, true, null give complete false.
    out.complete = done(out.steps.computer) && done(out.steps.apps) && done(out.steps.task) &&
                   done(out.steps.memory);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes keys in a fixed order; unreported steps and a missing provider are written as null, so
// the window always receives every key.
OrderedJson to_json(const FirstUse& first_use) {
  OrderedJson steps = OrderedJson::object();
  steps["computer"] = support::or_null(first_use.steps.computer);
  steps["apps"] = support::or_null(first_use.steps.apps);
  steps["task"] = support::or_null(first_use.steps.task);
  steps["memory"] = support::or_null(first_use.steps.memory);
  OrderedJson out = OrderedJson::object();
  out["steps"] = std::move(steps);
  out["complete"] = first_use.complete;
  out["lastUsedProvider"] = first_use.last_used_provider
                                ? OrderedJson(*first_use.last_used_provider)
                                : OrderedJson(nullptr);
  return out;
}

}  // namespace first_use
