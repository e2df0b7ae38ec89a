/*
 * Reads the sync client's connection-check output into ConnectionCheck records and writes records
 * back as ordered JSON for the window. parse_connection_check first decodes the bytes lossily and
 * picks the last line starting with "{" through result_line. It then parses that line strictly,
 * refusing duplicate keys, and reads it with the read_* functions built on Fields. A result with
 * an empty checkedAt is rejected, and the rest is trimmed by apply_limits. Each record may arrive
 * as an object keyed by name or as an array read by position, and both shapes fill the same
 * structs.
 */
#include "connection_check/connection_check.h"

#include <limits>
#include <utility>

#include "support/utf8.h"

namespace connection_check {

namespace {

using support::Json;
using support::OrderedJson;

// ---- typed reading --------------------------------------------------------
//
// A record is an object read by key or an array read by position. Missing
// keys take their defaults; null stands for missing only where the field is
// optional; any other type mismatch fails the whole read.

class Fields {
 public:
  // nullopt when `value` cannot be a record of `count` fields.
  static std::optional<Fields> of(const Json& value, std::size_t count) {
    // Any object qualifies and its unknown keys are ignored; an array qualifies only if it is no
    // longer than the record, so a 5-element array for the 4-field CheckedProject fails.
    if (value.is_object()) return Fields(value);
    if (value.is_array() && value.size() <= count) return Fields(value);
    return std::nullopt;
  }

  // The value for the field at `index` named `key`, or nullptr when missing.
  const Json* get(std::string_view key, std::size_t index) const {
    if (value_->is_object()) {
      auto it = value_->find(key);
      return it == value_->end() ? nullptr : &*it;
    }
    // Positions past the end of a short array read as missing, so ["p1","Name"] leaves repository
    // empty and shared false.
    return index < value_->size() ? &(*value_)[index] : nullptr;
  }

 private:
  explicit Fields(const Json& value) : value_(&value) {}
  const Json* value_;
};

bool read_text(const Json* v, std::string& out) {
  // A missing key keeps the default; null for a required text fails, because null is not a string.
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_optional_text(const Json* v, std::optional<std::string>& out) {
  // Only the optional readers treat null like a missing key.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_flag(const Json* v, bool& out) {
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read_optional_u32(const Json* v, std::optional<std::uint32_t>& out) {
  if (v == nullptr || v->is_null()) return true;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Both integer forms are range-checked: an unsigned value above 4294967295 fails, and so does a
  // signed -1.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > kMax) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(kMax)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;  // fractional, text, boolean, ...
}

template <class T, class Reader>
bool read_list(const Json* v, std::vector<T>& out, Reader read_one) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  // A failure part-way leaves the earlier items in out, but the whole read then fails and
  // parse_connection_check discards the record.
  out.reserve(v->size());
  for (const auto& element : *v) {
    T item;
    if (!read_one(element, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// An optional nested member: missing or null leaves `out` empty; anything
// else must read whole, and only a whole read is kept.
template <class T, class Reader>
bool read_nested(const Json* v, std::optional<T>& out, Reader read_one) {
  if (v == nullptr || v->is_null()) return true;
  // The nested record is read into a local, so a failed read leaves out untouched.
  T item;
  if (!read_one(*v, item)) return false;
  out = std::move(item);
  return true;
}

bool read_project(const Json& v, CheckedProject& out) {
  auto f = Fields::of(v, 4);
  // The && chain stops at the first bad field; each index is the field's position in the array
  // form, in declaration order.
  return f && read_text(f->get("id", 0), out.id) && read_text(f->get("name", 1), out.name) &&
         read_optional_text(f->get("repository", 2), out.repository) &&
         read_flag(f->get("shared", 3), out.shared);
}

bool read_projects(const Json& v, std::vector<CheckedProject>& out) {
  return read_list(&v, out, read_project);
}

bool read_service(const Json& v, ServiceCheck& out) {
  auto f = Fields::of(v, 6);
  return f && read_text(f->get("service", 0), out.service) &&
         read_text(f->get("status", 1), out.status) &&
         read_optional_text(f->get("reason", 2), out.reason) &&
         read_optional_text(f->get("message", 3), out.message) &&
         read_optional_u32(f->get("tools", 4), out.tools) &&
         read_nested(f->get("projects", 5), out.projects, read_projects);
}

bool read_work_sessions(const Json& v, WorkSessionCheck& out) {
  auto f = Fields::of(v, 3);
  return f && read_text(f->get("status", 0), out.status) &&
         read_optional_text(f->get("code", 1), out.code) &&
         read_optional_text(f->get("at", 2), out.at);
}

bool read_folder(const Json& v, FolderCheck& out) {
  auto f = Fields::of(v, 3);
  return f && read_optional_text(f->get("projectId", 0), out.project_id) &&
         read_text(f->get("status", 1), out.status) &&
         read_optional_text(f->get("reason", 2), out.reason);
}

bool read_app(const Json& v, AppCheck& out) {
  auto f = Fields::of(v, 6);
  return f && read_text(f->get("provider", 0), out.provider) &&
         read_text(f->get("status", 1), out.status) &&
         read_optional_text(f->get("reason", 2), out.reason) &&
         read_nested(f->get("workSessions", 3), out.work_sessions, read_work_sessions) &&
         read_list(f->get("services", 4), out.services, read_service) &&
         read_list(f->get("projects", 5), out.projects, read_folder);
}

// The top level uses the same rules, so the whole result may itself be an array such as
// ["2024-…","ok",[]].
bool read_check(const Json& v, ConnectionCheck& out) {
  auto f = Fields::of(v, 3);
  return f && read_text(f->get("checkedAt", 0), out.checked_at) &&
         read_text(f->get("status", 1), out.status) &&
         read_list(f->get("apps", 2), out.apps, read_app);
}

// ---- limits -------------------------------------------------------------

void cut(std::optional<std::string>& text) {
  // Absent optionals stay absent; only present text is cut.
  if (text) detail::cut_to_chars(*text, kMaxCheckText);
}

template <class T>
void keep_first(std::vector<T>& list, std::size_t count) {
  if (list.size() > count) list.resize(count);
}

// Lists are trimmed before their entries are cut, so dropped entries cost nothing; 12 apps become
// the first 10. Ids, names, statuses and provider texts are not cut, except the work-session
// status.
void apply_limits(ConnectionCheck& check) {
  keep_first(check.apps, kMaxCheckedApps);
  for (auto& app : check.apps) {
    cut(app.reason);
    if (app.work_sessions) {
      detail::cut_to_chars(app.work_sessions->status, kMaxCheckText);
      cut(app.work_sessions->code);
      cut(app.work_sessions->at);
    }
    keep_first(app.projects, kMaxFoldersPerApp);
    for (auto& folder : app.projects) {
      cut(folder.project_id);
      cut(folder.reason);
    }
    keep_first(app.services, kMaxServicesPerApp);
    for (auto& service : app.services) {
      cut(service.reason);
      cut(service.message);
      if (service.projects) keep_first(*service.projects, kMaxProjectsPerService);
    }
  }
}

// ---- writing --------------------------------------------------------------

OrderedJson to_json(const CheckedProject& p) {
  OrderedJson out = OrderedJson::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["repository"] = support::or_null(p.repository);
  out["shared"] = p.shared;
  return out;
}

OrderedJson to_json(const ServiceCheck& s) {
  OrderedJson out = OrderedJson::object();
  out["service"] = s.service;
  out["status"] = s.status;
  out["reason"] = support::or_null(s.reason);
  out["message"] = support::or_null(s.message);
  out["tools"] = support::or_null(s.tools);
  if (s.projects) {
    OrderedJson list = OrderedJson::array();
    for (const auto& p : *s.projects) list.push_back(to_json(p));
    out["projects"] = std::move(list);
  } else {
    out["projects"] = nullptr;
  }
  return out;
}

OrderedJson to_json(const WorkSessionCheck& w) {
  OrderedJson out = OrderedJson::object();
  out["status"] = w.status;
  out["code"] = support::or_null(w.code);
  out["at"] = support::or_null(w.at);
  return out;
}

OrderedJson to_json(const FolderCheck& f) {
  OrderedJson out = OrderedJson::object();
  out["projectId"] = support::or_null(f.project_id);
  out["status"] = f.status;
  out["reason"] = support::or_null(f.reason);
  return out;
}

OrderedJson to_json(const AppCheck& a) {
  OrderedJson out = OrderedJson::object();
  out["provider"] = a.provider;
  out["status"] = a.status;
  out["reason"] = support::or_null(a.reason);
  // An absent work-session record is written as null instead of omitting the key.
  out["workSessions"] = a.work_sessions ? to_json(*a.work_sessions) : OrderedJson(nullptr);
  OrderedJson services = OrderedJson::array();
  for (const auto& s : a.services) services.push_back(to_json(s));
  out["services"] = std::move(services);
  OrderedJson projects = OrderedJson::array();
  for (const auto& p : a.projects) projects.push_back(to_json(p));
  out["projects"] = std::move(projects);
  return out;
}

}  // namespace

namespace detail {

std::string decode_lossy(std::string_view bytes) { return support::utf8::replace_invalid(bytes); }

void cut_to_chars(std::string& text, std::size_t limit) {
  // first_scalars yields a prefix of whole scalar values, and resizing to its byte length never
  // splits a multi-byte character; text of 600 scalars or fewer is unchanged.
  text.resize(support::utf8::first_scalars(text, limit).size());
}

std::optional<std::string_view> result_line(std::string_view text) {
  std::size_t end = text.size();
  // A final "\n" ends the last line; it does not start another.
  if (end > 0 && text[end - 1] == '\n') --end;
  while (true) {
    // When end is 0 the remaining piece is empty and there is nothing to search, which also avoids
    // end - 1 wrapping around.
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(begin, end - begin);
    // The "\r" is dropped only from a line that a "\n" ended: "{a}\r\n" yields "{a}", but a final
    // unterminated "{a}\r" keeps its "\r".
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    const std::string_view content = support::utf8::trim_start(line);
    // Leading blanks are skipped only for the test, and the line is returned untrimmed. For
    // "log\n{x}\nbye\n", "bye" is passed over and "{x}" is returned.
    if (!content.empty() && content.front() == '{') return line;
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

}  // namespace detail

std::optional<ConnectionCheck> parse_connection_check(std::string_view bytes) {
  // Decoding comes first, so the line search and the JSON parser only see valid UTF-8.
  const std::string text = detail::decode_lossy(bytes);
  const auto line = detail::result_line(text);
  if (!line) return std::nullopt;
  // The strict parse refuses duplicate keys, so {"status":"a","status":"b"} gives no result.
  const auto value = support::parse_strict(*line, support::DuplicateKeys::Refuse);
  if (!value) return std::nullopt;
  ConnectionCheck check;
  // Any exception raised while reading is also turned into "no result".
  try {
    if (!read_check(*value, check)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A record that reads correctly but has an empty checkedAt counts as no result.
  if (check.checked_at.empty()) return std::nullopt;
  // Limits are applied only to a record that read whole.
  apply_limits(check);
  return check;
}

std::vector<std::string> connection_check_arguments(const std::filesystem::path& script) {
  // The script path goes in as one argument, just before the flag.
  return {"-E", "-s", script.string(), "--check-connection"};
}

OrderedJson to_json(const ConnectionCheck& check) {
  OrderedJson out = OrderedJson::object();
  out["checkedAt"] = check.checked_at;
  out["status"] = check.status;
  OrderedJson apps = OrderedJson::array();
  for (const auto& a : check.apps) apps.push_back(to_json(a));
  out["apps"] = std::move(apps);
  return out;
}

OrderedJson to_json(const ConnectionCheckOutcome& outcome) {
  OrderedJson out = OrderedJson::object();
  out["supported"] = outcome.supported;
  // When unsupported, "check" is written as null.
  out["check"] = outcome.check ? to_json(*outcome.check) : OrderedJson(nullptr);
  return out;
}

}  // namespace connection_check
