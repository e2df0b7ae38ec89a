// The per-computer on/off choice for notifications, kept in
// ~/.corvane/companion/notifications.json as exactly
// {"onThisComputer":true,"version":1} (35 bytes) or the same with false
// (36 bytes). Only "onThisComputer" is ever read back.
#pragma once

#include <filesystem>
#include <system_error>

#include "support/result.h"

namespace notifications {

std::filesystem::path local_choice_path(const std::filesystem::path& home);

// The stored choice; false when the file is missing, unreadable, not UTF-8,
// not JSON, or has no boolean "onThisComputer". Reads the file on the calling
// thread (it is tiny).
bool on_this_computer(const std::filesystem::path& home);

// Writes the choice, creating the folders on the way. The text goes to a
// temporary file beside the target and is renamed over it, so a crash or a
// concurrent write leaves either the old or the new file, never a torn one;
// two writers at once leave the last one's choice. Answers the file system's
// error unchanged; never retries.
support::Result<void, std::error_code> store_on_this_computer(const std::filesystem::path& home,
                                                              bool on);

}  // namespace notifications
