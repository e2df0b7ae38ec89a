// The small file steps the migration shares.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace legacy {

// Creates or replaces the file at `path` with `bytes` (`mode` before the
// file-creation mask). Whatever stood at the name is removed first and the
// new file is created exclusively, so a link planted there is replaced, never
// followed. A failure can leave a partly written file. Blocking.
support::Result<void, std::error_code> write_fresh(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode = 0666);

// Whether `folder` is a folder itself, not a link to one: removals inside a
// linked folder would reach outside the data folder.
bool real_folder(const std::filesystem::path& folder);

// Removes each file of a real folder in turn; failures, a missing file
// included, are ignored.
void remove_each(const std::filesystem::path& folder,
                 std::initializer_list<std::string_view> names);

}  // namespace legacy
