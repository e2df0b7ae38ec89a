/*
 * Reads, writes and dates runtime pointer files. parse_pointer accepts an object keyed by member
 * name or a six-element array in kNames order, and read_pointer also requires both entry points to
 * be regular files. format_pointer and write_json_atomically produce the object form through a
 * ".partial" file. built_at and is_downgrade compare build times taken from createdAt or from the
 * id's date prefix.
 */
#include "runtime/pointer.h"

#include <sys/stat.h>

#include "runtime/envelope.h"
#include "support/files.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace runtime {
namespace {

using support::Json;

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Any JSON string becomes a path; every other type, null included, rejects the field.
bool take_path(const Json& v, fs::path& out) {
  if (!v.is_string()) return false;
  out = fs::path(v.get<std::string>());
  return true;
}

}  // namespace

std::optional<RuntimePointer> parse_pointer(std::string_view text) {
  // A pointer file is one JSON document: a key given twice keeps its last value.
  auto parsed = support::parse_strict(text, support::DuplicateKeys::KeepLast);
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;
  // fields points into doc in kNames order, so both accepted forms feed the same checks below; a
  // slot stays null when an object lacks that member.
  const Json* fields[6] = {};
  static constexpr std::string_view kNames[6] = {"runtimeId", "root",         "executable",
                                                 "installer", "capabilities", "createdAt"};
  if (doc.is_array()) {
    if (doc.size() != 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &doc[i];
  } else if (doc.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = doc.find(std::string(kNames[i]));
      if (it != doc.end()) fields[i] = &*it;
    }
  } else {
    return std::nullopt;
  }
  RuntimePointer p;
  if (fields[0] == nullptr || !fields[0]->is_string()) return std::nullopt;
  p.runtime_id = fields[0]->get<std::string>();
  if (fields[1] == nullptr || !take_path(*fields[1], p.root)) return std::nullopt;
  if (fields[2] == nullptr || !take_path(*fields[2], p.executable)) return std::nullopt;
  if (fields[3] == nullptr || !take_path(*fields[3], p.installer)) return std::nullopt;
  // capabilities must be present as an array of strings; an empty array is accepted.
  if (fields[4] == nullptr || !fields[4]->is_array()) return std::nullopt;
  for (const auto& element : *fields[4]) {
    if (!element.is_string()) return std::nullopt;
    p.capabilities.push_back(element.get<std::string>());
  }
  // createdAt is the only optional field: missing or null leaves created_at empty.
  if (fields[5] != nullptr && !fields[5]->is_null()) {
    if (!fields[5]->is_string()) return std::nullopt;
    p.created_at = fields[5]->get<std::string>();
  }
  return p;
}

std::optional<RuntimePointer> read_pointer(const fs::path& folder, std::string_view name) {
  auto text = support::read_file(folder / name);
  if (!text) return std::nullopt;
  auto pointer = parse_pointer(*text);
  // The entry points are checked as stored, with links followed; root itself is not checked.
  if (!pointer || !is_file(pointer->executable) || !is_file(pointer->installer))
    return std::nullopt;
  return pointer;
}

std::optional<std::string> format_pointer(const RuntimePointer& pointer) {
  // Paths are written through native(), so each one must be valid UTF-8 to become a JSON string;
  // any invalid field refuses the whole pointer.
  for (const fs::path* path : {&pointer.root, &pointer.executable, &pointer.installer}) {
    if (!support::utf8::is_valid(path->native())) return std::nullopt;
  }
  if (!support::utf8::is_valid(pointer.runtime_id)) return std::nullopt;
  for (const auto& capability : pointer.capabilities) {
    if (!support::utf8::is_valid(capability)) return std::nullopt;
  }
  if (pointer.created_at && !support::utf8::is_valid(*pointer.created_at)) return std::nullopt;
  support::OrderedJson doc = support::OrderedJson::object();
  doc["runtimeId"] = pointer.runtime_id;
  doc["root"] = pointer.root.native();
  doc["executable"] = pointer.executable.native();
  doc["installer"] = pointer.installer.native();
  doc["capabilities"] = support::OrderedJson::array();
  for (const auto& capability : pointer.capabilities) doc["capabilities"].push_back(capability);
  // An unknown createdAt is omitted rather than written as null; parse_pointer treats both the
  // same way.
  if (pointer.created_at) doc["createdAt"] = *pointer.created_at;
  return support::write_pretty(doc, 2);
}

support::Result<void, RuntimeError> write_json_atomically(const fs::path& path,
                                                          const RuntimePointer& pointer) {
  auto text = format_pointer(pointer);
  if (!text) return support::fail(RuntimeError::io("path is not valid UTF-8"));
  fs::path temporary = path;
  temporary += ".partial";
  auto written = support::write_replacing(path, *text, temporary, 0644);
  if (!written) return support::fail(RuntimeError::io(written.error()));
  return {};
}

std::optional<Instant> built_at(std::string_view runtime_id,
                                const std::optional<std::string>& created) {
  if (created) {
    // A createdAt that does not parse falls back to the id prefix rather than failing.
    if (auto parsed = support::parse_rfc3339(*created)) return *parsed;
  }
  // The id must start with eight digits and have a "-" at index 8; the digits split 4-2-2 into
  // year, month and day at midnight UTC, and their ranges are left to parse_rfc3339.
  if (runtime_id.size() < 9 || runtime_id[8] != '-') return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i) {
    if (runtime_id[i] < '0' || runtime_id[i] > '9') return std::nullopt;
  }
  std::string stamp;
  stamp.append(runtime_id.substr(0, 4)).append("-");
  stamp.append(runtime_id.substr(4, 2)).append("-");
  stamp.append(runtime_id.substr(6, 2)).append("T00:00:00Z");
  return support::parse_rfc3339(stamp);
}

bool is_downgrade(const RuntimeManifest& offered, const RuntimePointer& current) {
  auto offered_at = built_at(offered.runtime_id, offered.created_at);
  auto current_at = built_at(current.runtime_id, current.created_at);
  // An unknown build time on either side never counts as a downgrade, so such an offer is not kept
  // back by keeps() in provisioning.
  if (!offered_at || !current_at) return false;
  return *offered_at < *current_at;
}

}  // namespace runtime
