#include "runtime/install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include "runtime/envelope.h"
#include "runtime/extract.h"
#include "runtime/probe.h"

namespace runtime {
namespace {

bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> system_free_space(const fs::path& folder) {
  struct statvfs fs_info {};
  if (::statvfs(folder.c_str(), &fs_info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
}

class Install {
 public:
  Install(const fs::path& root, const RuntimeManifest& manifest, std::string_view archive,
          const InstallOptions& options)
      : root_(root),
        manifest_(manifest),
        archive_(archive),
        options_(options),
        final_(root / manifest.runtime_id) {}

  support::Result<RuntimePointer, RuntimeError> run() {
    if (options_.processes == nullptr) return support::fail(RuntimeError::io("no process runner"));
    if (auto checked = check_archive(archive_, manifest_); !checked)
      return support::fail(checked.error());

    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return support::fail(RuntimeError::io(ec));

    bool fresh = false;
    if (!is_file(final_ / manifest_.executable)) {
      if (auto placed = extract_into_final(); !placed) return support::fail(placed.error());
      fresh = true;
    }
    auto tested = probe(final_, manifest_, *options_.processes);
    if (!tested && !fresh) {
      // A folder left by an earlier install that no longer works (a damaged
      // file, an interrupted copy) would otherwise fail every attempt: the
      // archive in hand is verified, so extract it once more.
      if (auto placed = extract_into_final(); !placed) return support::fail(placed.error());
      tested = probe(final_, manifest_, *options_.processes);
    }
    if (!tested) return support::fail(tested.error());
    step(InstallStep::FinalProbed);

    RuntimePointer next = pointer_for(root_, manifest_);
    if (auto current = read_pointer(root_, kCurrentPointer);
        current && current->runtime_id != next.runtime_id) {
      if (auto written = write_json_atomically(root_ / kPreviousPointer, *current); !written) {
        return support::fail(written.error());
      }
      step(InstallStep::PreviousWritten);
    }
    if (auto written = write_json_atomically(root_ / kCurrentPointer, next); !written) {
      return support::fail(written.error());
    }
    step(InstallStep::CurrentWritten);
    if (auto pruned = prune(next.runtime_id); !pruned) return support::fail(pruned.error());
    return next;
  }

 private:
  void step(InstallStep s) const {
    if (options_.after_step) options_.after_step(s);
  }

  // Extracts into "<id>.partial", checks links, self-tests there, then
  // replaces the final folder with it.
  support::Result<void, RuntimeError> extract_into_final() {
    fs::path staging = root_ / (manifest_.runtime_id + ".partial");
    if (auto removed = remove_tree(staging); !removed)
      return support::fail(RuntimeError::io(removed.error()));
    // A file system that fills up half-way would fail the install anyway,
    // after it has taken the room every other program of the user needs.
    const auto free = options_.free_space ? options_.free_space(root_) : system_free_space(root_);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return support::fail(RuntimeError::io(ec));
    char* resolved = ::realpath(staging.c_str(), nullptr);
    if (resolved == nullptr) return support::fail(RuntimeError::io_errno(errno));
    fs::path canonical_staging(resolved);
    std::free(resolved);
    step(InstallStep::StagingCreated);

    if (auto extracted = limited_extract(canonical_staging, free); !extracted) {
      return extracted;
    }
    step(InstallStep::Extracted);
    if (auto links = verify_links(canonical_staging, canonical_staging); !links) return links;
    step(InstallStep::LinksVerified);
    if (auto tested = probe(staging, manifest_, *options_.processes); !tested) return tested;
    step(InstallStep::StagingProbed);

    if (auto removed = remove_tree(final_); !removed)
      return support::fail(RuntimeError::io(removed.error()));
    step(InstallStep::FinalCleared);
    if (::rename(staging.c_str(), final_.c_str()) != 0)
      return support::fail(RuntimeError::io_errno(errno));
    step(InstallStep::Renamed);
    return {};
  }

  // Extracts into the staging folder. The limits and the free space are
  // checked on the running total before each entry is written; when one
  // refuses the archive, the staging folder is removed again, so a
  // decompression bomb leaves nothing large behind. Every other failure
  // leaves it for the next install or prune.
  support::Result<void, RuntimeError> limited_extract(const fs::path& canonical_staging,
                                                      std::optional<std::uint64_t> free) {
    ExtractOptions extract;
    extract.limits = options_.unpack_limits;
    if (free) extract.limits.disk = *free > kFreeSpaceReserve ? *free - kFreeSpaceReserve : 0;
    extract.digest_checked = true;  // check_archive ran first
    bool over_limit = false;
    auto extracted = extract_archive(archive_, canonical_staging, extract, &over_limit);
    if (!extracted && over_limit) (void)remove_tree(canonical_staging);
    return extracted;
  }

  // Removes every folder of the runtime folder that neither pointer names:
  // older runtimes and abandoned staging folders. Files stay. A link is
  // removed itself; what it points to is never touched.
  support::Result<void, RuntimeError> prune(const std::string& keep_id) {
    std::set<std::string> keep = {keep_id};
    if (auto previous = read_pointer(root_, kPreviousPointer)) keep.insert(previous->runtime_id);
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) return support::fail(RuntimeError::io_errno(errno));
    std::vector<std::string> doomed;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || keep.count(name) != 0) continue;
      struct stat st {};
      if (::stat((root_ / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) doomed.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : doomed) {
      (void)remove_tree(root_ / name);
      step(InstallStep::PrunedOne);
    }
    return {};
  }

  const fs::path& root_;
  const RuntimeManifest& manifest_;
  std::string_view archive_;
  const InstallOptions& options_;
  fs::path final_;
};

}  // namespace

RuntimePointer pointer_for(const fs::path& root, const RuntimeManifest& manifest) {
  RuntimePointer p;
  p.runtime_id = manifest.runtime_id;
  p.root = root / manifest.runtime_id;
  p.executable = p.root / manifest.executable;
  p.installer = p.root / manifest.installer;
  p.capabilities = manifest.capabilities;
  p.created_at = manifest.created_at;
  return p;
}

support::Result<RuntimePointer, RuntimeError> install_verified(const fs::path& root,
                                                               const RuntimeManifest& manifest,
                                                               std::string_view archive,
                                                               const InstallOptions& options) {
  return Install(root, manifest, archive, options).run();
}

}  // namespace runtime
