/*
 * Holds a release download in a fresh private folder. `create` makes the folder and the archive
 * file and starts a BLAKE2b-512 hash; `append` writes each piece and feeds it to that hash;
 * `bytes` maps the finished file read-only, after which `append` refuses. `verify` checks a
 * prehashed signature against a copy of the running hash and a legacy one against the mapping, and
 * the destructor unmaps, closes and deletes the folder tree.
 */
#include "updater/release_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "runtime/extract.h"
#include "support/files.h"
#include "updater/minisign.h"

namespace updater {
namespace {

// TMPDIR counts only as an absolute path; a relative or empty value falls back to /tmp.
std::filesystem::path temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
}

}  // namespace

support::Result<std::unique_ptr<ReleaseFile>, std::string> ReleaseFile::create(
    const std::filesystem::path& parent) {
  // mkdtemp makes the folder with mode 0700 under a name nobody held before.
  std::string name =
      ((parent.empty() ? temporary_folder() : parent) / "corvane-update-XXXXXX").string();
  // mkdtemp replaces the six X's inside `name`, which then holds the real folder path.
  if (::mkdtemp(name.data()) == nullptr) {
    return support::fail(std::string("cannot create a folder for the download"));
  }
  if (sodium_init() < 0) {
    (void)::rmdir(name.c_str());
    return support::fail(std::string("no cryptography library"));
  }
  std::unique_ptr<ReleaseFile> release(new ReleaseFile(std::filesystem::path(name)));
  crypto_generichash_init(&release->digest_, nullptr, 0, crypto_generichash_BYTES_MAX);
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at the archive path.
  release->archive_ = support::UniqueFd(::open(
      release->archive_path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returning here destroys `release`, whose destructor removes the folder just made.
  if (!release->archive_.valid()) {
    return support::fail(std::string("cannot create the download's file"));
  }
  return release;
}

ReleaseFile::~ReleaseFile() {
  // Unmaps before closing the file and deleting the folder; a failed removal is ignored.
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
  archive_.reset();
  (void)runtime::remove_tree(folder_);
}

bool ReleaseFile::append(std::string_view piece) {
  // The hash and `size_` advance only after the whole piece reached the file, so both describe
  // exactly what a later mapping shows.
  if (mapped_ || !support::write_all(archive_.get(), piece)) return false;
  crypto_generichash_update(&digest_, reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size());
  size_ += piece.size();
  return true;
}

support::Result<std::string_view, std::string> ReleaseFile::bytes() {
  if (!mapped_) {
    // A zero-length mapping cannot be made, so an empty archive is marked mapped without one and
    // yields an empty view.
    if (size_ > 0) {
      void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, archive_.get(), 0);
      if (mapping == MAP_FAILED) return support::fail(std::string("cannot read the download"));
      // Read front to back: by the unpacking, and by a legacy signature's check.
      (void)::madvise(mapping, size_, MADV_SEQUENTIAL);
      mapping_ = mapping;
    }
    mapped_ = true;
  }
  if (mapping_ == nullptr) return std::string_view();
  return std::string_view(static_cast<const char*>(mapping_), size_);
}

support::Result<void, std::string> ReleaseFile::verify(std::string_view public_key_base64,
                                                       std::string_view signature_base64) {
  auto key = parse_public_key(public_key_base64);
  if (!key) return support::fail(key.error());
  auto signature = parse_signature(signature_base64);
  if (!signature) return support::fail(signature.error());
  if (signature->algorithm == SignatureAlgorithm::legacy) {
    auto whole = bytes();
    if (!whole) return support::fail(whole.error());
    return updater::verify(*key, *signature, *whole);
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // Finalizing a copy leaves `digest_` open, so verify can run again.
  crypto_generichash_state state = digest_;  // the digest so far stays usable
  crypto_generichash_final(&state, digest.data(), digest.size());
  return verify_digest(*key, *signature, digest);
}

support::Result<void, std::string> ReleaseFile::write_signature(std::string_view file_text) {
  support::UniqueFd fd(
      ::open(signature_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // O_EXCL makes a second write into the same folder fail; close_checked catches errors reported
  // only at close.
  if (!fd.valid() || !support::write_all(fd.get(), file_text) || !fd.close_checked()) {
    return support::fail(std::string("cannot write the signature file"));
  }
  return {};
}

}  // namespace updater
