#include "notifications/choice.h"

#include <string>

#include "core/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "sync_status/sync_status.h"

namespace notifications {

namespace fs = std::filesystem;

fs::path local_choice_path(const fs::path& home) {
  return core::companion_folder(home) / core::kNotificationChoice;
}

bool on_this_computer(const fs::path& home) {
  // The file is 36 bytes at most; anything much larger is not ours.
  const auto text = support::read_file(local_choice_path(home), 64 * 1024);
  if (!text) return false;
  // A plain reading: a key given twice keeps its last value.
  const auto value = support::parse_strict(*text, support::DuplicateKeys::KeepLast);
  if (!value) return false;
  return support::get_bool(*value, "onThisComputer").value_or(false);
}

support::Result<void, std::error_code> store_on_this_computer(const fs::path& home, bool on) {
  const fs::path target = local_choice_path(home);
  const std::string text =
      on ? R"({"onThisComputer":true,"version":1})" : R"({"onThisComputer":false,"version":1})";
  // The temporary name is unique to this file, so the writes of two commands
  // at once run one after the other and the later one stays.
  fs::path temporary = target;
  temporary += ".partial";
  return support::write_replacing(target, text, temporary, 0644);
}

}  // namespace notifications
