#include "first_use/first_use.h"

namespace first_use {

namespace {

using support::Json;
using support::OrderedJson;

constexpr std::size_t kMaxProviderLength = 40;

// A boolean, or null/missing for "not reported". False for any other type.
bool read_step(const Json& steps, std::string_view key, std::optional<bool>& out) {
  auto it = steps.find(key);
  if (it == steps.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

OrderedJson optional_bool(const std::optional<bool>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

bool valid_provider_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxProviderLength) return false;
  if (text.front() < 'a' || text.front() > 'z') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<FirstUse> parse(std::string_view body) {
  // The strict reader refuses trailing values and any key given twice.
  const auto value = support::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  try {
    auto fu = value->find("firstUse");
    if (fu == value->end() || !fu->is_object()) return std::nullopt;

    auto steps = fu->find("steps");
    if (steps == fu->end() || !steps->is_object()) return std::nullopt;
    auto complete = fu->find("complete");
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
      if (valid_provider_id(text)) out.last_used_provider = text;
    }

    const auto done = [](const std::optional<bool>& step) { return step.value_or(false); };
    out.complete = done(out.steps.computer) && done(out.steps.apps) && done(out.steps.task) &&
                   done(out.steps.memory);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

OrderedJson to_json(const FirstUse& first_use) {
  OrderedJson steps = OrderedJson::object();
  steps["computer"] = optional_bool(first_use.steps.computer);
  steps["apps"] = optional_bool(first_use.steps.apps);
  steps["task"] = optional_bool(first_use.steps.task);
  steps["memory"] = optional_bool(first_use.steps.memory);
  OrderedJson out = OrderedJson::object();
  out["steps"] = std::move(steps);
  out["complete"] = first_use.complete;
  out["lastUsedProvider"] = first_use.last_used_provider ? OrderedJson(*first_use.last_used_provider)
                                                         : OrderedJson(nullptr);
  return out;
}

}  // namespace first_use
