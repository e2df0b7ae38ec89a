/*
 * Builds, sends and strictly reads the endpoint's three actions, and turns a claimed item into an
 * `Attention`. Each request body is written by body_text straight into wiped text, and post sends
 * it through the shared client, clearing the cached credential on a 401 and turning any status
 * outside 2xx into a RequestFailure. An answer is parsed twice by read_answer: once into a JSON
 * value that keeps the last of repeated keys, then by a SAX pass that rejects a listed key given
 * twice. parse_claim or parse_set then check members and types. attention vets the item's id and
 * path and cuts its title to size.
 */
#include "notifications/protocol.h"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/state.h"
#include "support/http.h"
#include "support/utf8.h"

namespace notifications {

namespace {

struct KindName {
  std::string_view name;
  Kind kind;
  std::string_view title;
};

// One row per Kind. kind_named and title_of both scan it in order, so the wire name and the title
// of a kind always come from the same row.
constexpr std::array<KindName, 5> kKinds{{
    {"assigned", Kind::assigned, "Вам назначили задачу"},
    {"mentioned", Kind::mentioned, "Вас упомянули"},
    {"handoff_offered", Kind::handoff_offered, "Вам передали работу"},
    {"approval_requested", Kind::approval_requested, "Нужно ваше согласование"},
    {"update", Kind::update, "Есть изменения в работе"},
}};

// The match is exact and case-sensitive: "Assigned" or any unlisted name gives nullopt, which
// makes read_incoming reject the item.
std::optional<Kind> kind_named(std::string_view name) {
  for (const auto& entry : kKinds) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

// A missing or non-string id, kind or path, or an unknown kind, gives nullopt, and parse_claim
// then rejects the whole answer rather than skipping the item.
std::optional<Incoming> read_incoming(const support::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string* id = support::get_string(value, "id");
  const std::string* kind_text = support::get_string(value, "kind");
  const std::string* path = support::get_string(value, "path");
  if (id == nullptr || kind_text == nullptr || path == nullptr) return std::nullopt;
  const auto kind = kind_named(*kind_text);
  if (!kind) return std::nullopt;
  Incoming item{*id, *kind, std::nullopt, *path};
  // An absent or null workItemTitle leaves the title unset. Any other non-string value rejects the
  // item instead of being ignored.
  const auto title = value.find("workItemTitle");
  if (title != value.end() && !title->is_null()) {
    if (!title->is_string()) return std::nullopt;
    item.work_item_title = title->get<std::string>();
  }
  return item;
}

// Finds a listed key given twice in one object of an answer: in the answer
// itself, or in an item of its "notifications". Any other object (the value
// of a member that the format does not list) is not looked into, so its
// repeated keys are ignored with it.
class RepeatedListedKey final : public nlohmann::json_sax<support::Json> {
 public:
  // The spans are kept as views, so the key arrays must outlive the check. Here they are the
  // constexpr arrays below.
  RepeatedListedKey(std::span<const std::string_view> answer_keys,
                    std::span<const std::string_view> item_keys)
      : answer_keys_(answer_keys), item_keys_(item_keys) {}

  bool found = false;

  // Scalar values carry no keys, so each of these callbacks only lets the parse go on.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Every object and array gets a frame, so key() always has a frame and each end callback pops
  // its own. The role comes from the parent's current key, read before the push.
  bool start_object(std::size_t) override {
    frames_.push_back({child_role(), {}, {}});
    return true;
  }
  // Trace for {"enabled":true,"enabled":false}: the first "enabled" enters `seen`, the second
  // fails the insert, sets `found` and returns false, which stops sax_parse. An unlisted key
  // returns before `seen` is touched, so its repeats pass.
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.key = name;
    const auto listed = frame.role == Role::answer ? answer_keys_
                        : frame.role == Role::item ? item_keys_
                                                   : std::span<const std::string_view>();
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) return true;
    if (frame.seen.insert(name).second) return true;
    found = true;
    return false;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  // Arrays get a frame too, so the "notifications" array takes the list role and each object
  // inside it takes the item role.
  bool start_array(std::size_t) override {
    frames_.push_back({child_role(), {}, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  // A syntax error stops the pass, and read_answer treats the false result as a rejection.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Role { answer, list, item, other };
  struct Frame {
    Role role;
    std::string key;  // the object's member being read
    std::set<std::string> seen;
  };

  // The root value is the answer. A value opened while the answer's current key is "notifications"
  // is the list, but only when item keys were given, so for a set answer it is other. A child of
  // the list is an item, and anything else is other and never checked.
  Role child_role() const {
    if (frames_.empty()) return Role::answer;
    const Frame& parent = frames_.back();
    if (parent.role == Role::answer && parent.key == "notifications" && !item_keys_.empty()) {
      return Role::list;
    }
    return parent.role == Role::list ? Role::item : Role::other;
  }

  std::span<const std::string_view> answer_keys_;
  std::span<const std::string_view> item_keys_;
  std::vector<Frame> frames_;
};

// Only these listed keys are checked for repeats. The set answer has no item keys, so its items
// are never checked.
constexpr std::array<std::string_view, 3> kClaimKeys{"enabled", "ownerKnown", "notifications"};
constexpr std::array<std::string_view, 4> kItemKeys{"id", "kind", "workItemTitle", "path"};
constexpr std::array<std::string_view, 1> kSetKeys{"enabled"};

// A claim or set answer as one JSON object, or nullopt. Members that the
// format does not list are ignored, their repeated keys too; a listed key
// given twice rejects the answer.
std::optional<support::Json> read_answer(std::string_view body,
                                         std::span<const std::string_view> answer_keys,
                                         std::span<const std::string_view> item_keys) {
  // The value returned is this KeepLast parse. The SAX pass below only decides whether a listed
  // repeat voids it. A non-object answer is rejected before that pass runs.
  auto value = support::parse_strict(body, support::DuplicateKeys::KeepLast);
  if (!value || !value->is_object()) return std::nullopt;
  RepeatedListedKey check(answer_keys, item_keys);
  // A throw from the SAX pass also counts as a rejection, so read_answer never throws.
  try {
    if (!support::Json::sax_parse(body, &check) || check.found) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return value;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The id must be exactly 41 bytes: "outbound-" (9) plus 32 hex digits of either case. A 40-byte id
// fails on size before any digit is looked at.
bool acceptable_id(std::string_view id) {
  constexpr std::string_view kPrefix = "outbound-";
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// The characters '/', '?' and '#' are not allowed, so an accepted work path has a single segment
// after "/work/" and no query or fragment.
bool path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '-' || c == '.' || c == '_';
}

// Appends `text` as a JSON string literal straight into wiped text: the
// token never passes through a plain string.
void append_json_string(support::SecretText& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.append('\\');
      out.append(c);
    } else if (byte < 0x20) {
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(std::string_view(escaped, 6));
    } else {
      out.append(c);
    }
  }
  out.append('"');
}

// {"action":...,"clientId":...,"clientToken":...<rest>}: every key that
// follows sorts after "clientToken", so the members stay in byte order.
support::SecretText body_text(const Credential& credential, std::string_view action,
                              const support::OrderedJson& rest) {
  // The first three keys are written by hand in byte order: "action" < "clientId" < "clientToken".
  support::SecretText out;
  out.append(R"({"action":)");
  append_json_string(out, action);
  out.append(R"(,"clientId":)");
  append_json_string(out, credential.client_id);
  out.append(R"(,"clientToken":)");
  append_json_string(out, credential.client_token.view());
  // OrderedJson keeps insertion order, so each caller inserts its keys already sorted, for example
  // "delivered", "deliveryId", "error". Each key is written through write_compact, so it is
  // escaped as a JSON string.
  for (const auto& [key, value] : rest.items()) {
    out.append(',');
    out.append(support::write_compact(support::OrderedJson(key)));
    out.append(':');
    out.append(support::write_compact(value));
  }
  out.append('}');
  return out;
}

support::Result<std::string, RequestFailure> post(const core::App& app, support::SecretText text) {
  const std::string url = app.state.config.console_origin + std::string(kEndpointPath);
  // Not repeatable: a claim sent twice would hand out items that the first
  // answer, lost, had already taken.
  auto answer = app.state.client.post_json(url, std::move(text));
  // A transport failure has no status. A 401 clears the cached credential first and then still
  // fails with status 401. Any other status outside 2xx fails with that status.
  if (!answer) return support::fail(RequestFailure{});
  const long status = answer->status;
  if (status == 401) {
    (void)app.notifications.keep_credential(nullptr);
  }
  if (!support::is_success(status)) return support::fail(RequestFailure{status});
  return std::string(answer->body.view());
}

}  // namespace

// A kind missing from the table would get the title of the last row, the one for update.
std::string_view title_of(Kind kind) {
  for (const auto& entry : kKinds) {
    if (entry.kind == kind) return entry.title;
  }
  return kKinds.back().title;
}

// Both booleans are required. A missing "notifications" gives an empty list. A present one that is
// not an array (null included), or any bad entry, rejects the whole answer.
std::optional<ClaimResponse> parse_claim(std::string_view body) {
  const auto value = read_answer(body, kClaimKeys, kItemKeys);
  if (!value) return std::nullopt;
  const auto enabled = support::get_bool(*value, "enabled");
  const auto owner_known = support::get_bool(*value, "ownerKnown");
  if (!enabled || !owner_known) return std::nullopt;
  ClaimResponse out{*enabled, *owner_known, {}};
  const auto list = value->find("notifications");
  if (list != value->end()) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
      auto item = read_incoming(entry);
      if (!item) return std::nullopt;
      out.notifications.push_back(std::move(*item));
    }
  }
  return out;
}

// With no item keys, only a repeated top-level "enabled" is checked as a duplicate.
std::optional<SetResponse> parse_set(std::string_view body) {
  const auto value = read_answer(body, kSetKeys, {});
  if (!value) return std::nullopt;
  const auto enabled = support::get_bool(*value, "enabled");
  if (!enabled) return std::nullopt;
  return SetResponse{*enabled};
}

// There is no shape check: any JSON text passes, a bare number included.
std::optional<support::Json> parse_any(std::string_view body) {
  return support::parse_strict(body, support::DuplicateKeys::KeepLast);
}

// Trace: "/work/abc" passes, since its 9 bytes are over 6, at most 134, and every byte after the
// prefix is allowed. "/work/" alone fails the size test, and "/work/a/b" fails on '/'. The path is
// appended to the origin as it is.
std::optional<std::string> console_url(std::string_view origin, std::string_view path) {
  constexpr std::string_view kPrefix = "/work/";
  bool accepted = path == kActivityPath;
  if (!accepted && path.size() > kPrefix.size() && path.size() <= kPrefix.size() + 128 &&
      path.starts_with(kPrefix)) {
    accepted = true;
    // Once a byte fails, `accepted` stays false for the rest of the scan.
    for (char c : path.substr(kPrefix.size())) accepted = accepted && path_byte(c);
  }
  if (!accepted) return std::nullopt;
  std::string url(origin);
  url += path;
  return url;
}

// Only the id can cause nullopt. A refused path falls back to "/activity" for both path and url,
// so the two always agree. A title that trims to nothing gets kDefaultBody.
std::optional<Attention> attention(std::string_view origin, const Incoming& item) {
  if (!acceptable_id(item.id)) return std::nullopt;
  Attention out;
  out.id = item.id;
  out.title = std::string(title_of(item.kind));
  const std::string_view trimmed =
      item.work_item_title ? support::utf8::trim(*item.work_item_title) : std::string_view();
  out.body = trimmed.empty() ? std::string(kDefaultBody)
                             : std::string(support::utf8::first_scalars(trimmed, kBodyLimit));
  auto url = console_url(origin, item.path);
  out.path = url ? item.path : std::string(kActivityPath);
  out.url = url ? std::move(*url) : std::string(origin) + std::string(kActivityPath);
  return out;
}

// The claim sends nothing beyond the action and the credential.
support::SecretText request_text(const Credential& credential, const ClaimBody&) {
  return body_text(credential, "claim", support::OrderedJson::object());
}

// "delivered" is true exactly when there is no error. For example, error "x" sends delivered
// false, the deliveryId and error "x".
support::SecretText request_text(const Credential& credential, const ReportBody& body) {
  support::OrderedJson rest = support::OrderedJson::object();
  rest["delivered"] = !body.error.has_value();
  rest["deliveryId"] = body.delivery_id;
  if (body.error) rest["error"] = *body.error;
  return body_text(credential, "report", rest);
}

support::SecretText request_text(const Credential& credential, const SetBody&) {
  support::OrderedJson rest = support::OrderedJson::object();
  // The set action always sends enabled true, since SetBody holds no value.
  rest["enabled"] = true;
  return body_text(credential, "set", rest);
}

// Transport and status failures pass through with their status. An unreadable 2xx answer becomes a
// failure with no status.
support::Result<ClaimResponse, RequestFailure> claim(const core::App& app,
                                                     const Credential& credential) {
  auto answer = post(app, request_text(credential, ClaimBody{}));
  if (!answer) return support::fail(answer.error());
  auto parsed = parse_claim(*answer);
  if (!parsed) return support::fail(RequestFailure{});
  return std::move(*parsed);
}

// The answer is only checked for being JSON, and its content is dropped.
support::Result<void, RequestFailure> report(const core::App& app, const Credential& credential,
                                             const ReportBody& body) {
  auto answer = post(app, request_text(credential, body));
  if (!answer) return support::fail(answer.error());
  if (!parse_any(*answer)) return support::fail(RequestFailure{});
  return {};
}

support::Result<SetResponse, RequestFailure> set_enabled(const core::App& app,
                                                         const Credential& credential) {
  auto answer = post(app, request_text(credential, SetBody{}));
  if (!answer) return support::fail(answer.error());
  auto parsed = parse_set(*answer);
  if (!parsed) return support::fail(RequestFailure{});
  return std::move(*parsed);
}

}  // namespace notifications
