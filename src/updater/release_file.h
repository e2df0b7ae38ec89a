// A downloaded release on its way to the install: the archive in a file of a
// folder made for this release alone (mode 0700, below $TMPDIR or /tmp), its
// minisign signature file beside it. The download writes the archive piece by
// piece and hashes each piece as it passes, so memory stays bounded by a
// piece whatever the release's size; unpacking reads it through a read-only
// mapping of the file (page cache, not the heap). Dropping the object unmaps
// and closes the file and removes the folder: nothing of a release outlives
// its install. Blocking (disk). Not thread-safe.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/unique_fd.h"

namespace updater {

class ReleaseFile {
 public:
  // Makes the private folder below `parent` (empty: $TMPDIR when it is an
  // absolute path, else /tmp) and the empty archive file in it.
  static support::Result<std::unique_ptr<ReleaseFile>, std::string> create(
      const std::filesystem::path& parent);
  ~ReleaseFile();
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;

  // Appends to the archive. False when the disk refused the bytes.
  bool append(std::string_view piece);
  // Verifies the archive as written against the signature (both Base64 of
  // minisign files, as the feed and the configuration carry them). A
  // prehashed signature is checked against the digest taken while the
  // pieces were written; a legacy one over the file's mapping.
  support::Result<void, std::string> verify(std::string_view public_key_base64,
                                            std::string_view signature_base64);
  // The whole archive as written, mapped read-only on the first call; no
  // further `append` after it.
  support::Result<std::string_view, std::string> bytes();
  // Writes the signature file (the text of a minisign signature file).
  support::Result<void, std::string> write_signature(std::string_view file_text);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path archive_path() const { return folder_ / "release.tar.gz"; }
  std::filesystem::path signature_path() const { return folder_ / "release.tar.gz.minisig"; }

 private:
  explicit ReleaseFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;
  support::UniqueFd archive_;
  std::size_t size_ = 0;
  // BLAKE2b-512 of everything appended, for prehashed signatures.
  crypto_generichash_state digest_{};
  void* mapping_ = nullptr;
  bool mapped_ = false;
};

}  // namespace updater
