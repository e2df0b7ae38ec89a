// Checking and unpacking a runtime archive into a staging folder. Every entry
// is created relative to an open folder handle without following links, and
// containment is checked component by component against the canonical
// staging root, never as a text prefix. Blocking; one extraction per staging
// folder at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "runtime/error.h"
#include "support/result.h"

namespace runtime {

namespace fs = std::filesystem;

struct RuntimeManifest;

// Length first, then SHA-256 (letter case of the signed digest ignored).
// ArchiveMismatch on any difference. Reads only memory.
support::Result<void, RuntimeError> check_archive(std::string_view archive,
                                                  const RuntimeManifest& manifest);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits; empty only when
// libcrypto fails to allocate. Thread-safe.
std::string sha256_hex(std::string_view bytes);

// What one archive may unpack to. The defaults lie far above any real
// runtime (some ten thousand files, a few hundred MiB), so only a hostile
// archive, signed or not, ever meets them.
struct UnpackLimits {
  std::uint64_t entries = 200'000;
  std::uint64_t bytes = std::uint64_t{4} << 30;  // file contents, 4 GiB
  // The room the entries may take on disk, as `disk_room` counts it;
  // nullopt: not limited.
  std::optional<std::uint64_t> disk;
};

// The unpacked total of an archive.
struct UnpackedSize {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // file contents
};

// What an unpacked total takes on disk, roughly: the contents plus one block
// per entry for its metadata and the unused tail of its last block.
constexpr std::uint64_t disk_room(const UnpackedSize& size) {
  return size.bytes + size.entries * 4096;
}

struct ExtractOptions {
  UnpackLimits limits;
  // The archive's bytes were checked against a signed SHA-256 before: the
  // gzip trailer's CRC-32 can add nothing then and is not computed.
  bool digest_checked = false;
  // Each file starts on its way to the disk as soon as it is written, without
  // waiting for it: a flush of the whole tree afterwards (see `flush_tree`)
  // then finds the writing done or under way, rather than all of it to do.
  bool start_writeback = false;
};

// Unpacks the gzip-compressed tar `archive` into `canonical_root`, an
// existing, empty folder given by its canonical path, reading the archive
// once. Refuses (Extraction) absolute or dotted paths, entries over files or
// escaping links, a second entry at the same path, link texts that leave the
// root, and every entry type but files, folders and symbolic links. File
// modes are masked with 0755.
// The limits are checked on the running total before each entry is
// created: the entry that would pass one is refused, Extraction "too many
// entries" or "unpacked size too large", or Io "not enough free space" for
// `disk`, and `*over_limit` (when given) is set. Every failure leaves what was
// written so far in place.
// Decodes on a thread of its own while the calling thread writes.
support::Result<void, RuntimeError> extract_archive(std::string_view archive,
                                                    const fs::path& canonical_root,
                                                    const ExtractOptions& options = {},
                                                    bool* over_limit = nullptr);

// Refuses (Extraction "link <path>") any symbolic link below `folder` that
// leads outside `root`; both are canonical paths.
support::Result<void, RuntimeError> verify_links(const fs::path& root, const fs::path& folder);

// Where `link_text` placed in `folder` leads: ".." drops the last component,
// a name is appended and then resolved through existing links; "." and a
// leading "/" are skipped. Lexical wherever nothing exists yet.
fs::path link_target(const fs::path& folder, std::string_view link_text);

// Whether `path` equals `root` or lies below it, compared by components.
bool within(const fs::path& path, const fs::path& root);

// Removes whatever is at `path`: a file or link is unlinked, a folder is
// emptied and removed without ever following a link inside it (or at
// `path` itself). Missing is success.
support::Result<void, std::error_code> remove_tree(const fs::path& path);

// Writes whatever is at `path` to stable storage: each regular file and each
// folder below it (a folder after its entries) and `path` itself, without
// ever following a link. Only then does a crash or a power cut leave what was
// written whole, rather than files of the right names and no content.
support::Result<void, std::error_code> flush_tree(const fs::path& path);

// Writes the folder's own entries to stable storage, not what is below them:
// a rename or an exchange in it is durable once this returns.
support::Result<void, std::error_code> flush_folder(const fs::path& folder);

}  // namespace runtime
