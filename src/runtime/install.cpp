#include "runtime/install.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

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

// What an unpacked total takes on disk, roughly: the contents plus one block
// per entry for its metadata and the unused tail of its last block.
std::uint64_t room_needed(const UnpackedSize& size) {
  constexpr std::uint64_t kBlock = 4096;
  return size.bytes + size.entries * kBlock;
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

    if (auto extracted = measure_and_extract(canonical_staging, free); !extracted) {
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

  // Extracts into the staging folder while a second reader measures the
  // archive ahead of it: the limits and the free space are checked on the
  // running total, and no entry is created before the measurement has passed
  // it, so nothing is written past the room the file system has. The two
  // decompressions overlap instead of following each other. When the
  // measurement refuses the archive its error wins (as if it had run first)
  // and the staging folder is removed again.
  support::Result<void, RuntimeError> measure_and_extract(const fs::path& canonical_staging,
                                                          std::optional<std::uint64_t> free) {
    struct Progress {
      std::mutex mutex;
      std::condition_variable moved;
      std::uint64_t passed = 0;  // entries the measurement has passed
      bool finished = false;
      std::optional<RuntimeError> failure;
    } progress;
    auto measure = [&] {
      auto measured =
          measure_archive(archive_, options_.unpack_limits,
                          [&](const UnpackedSize& so_far) -> std::optional<RuntimeError> {
                            if (free && *free < room_needed(so_far))
                              return RuntimeError::io("not enough free space");
                            {
                              std::lock_guard lock(progress.mutex);
                              progress.passed = so_far.entries;
                            }
                            progress.moved.notify_all();
                            return std::nullopt;
                          });
      {
        std::lock_guard lock(progress.mutex);
        progress.finished = true;
        if (!measured) progress.failure = measured.error();
      }
      progress.moved.notify_all();
    };
    auto refused = [&]() -> support::Result<void, RuntimeError> {
      (void)remove_tree(canonical_staging);
      return support::fail(*progress.failure);
    };

    std::thread measurer;
    try {
      measurer = std::thread(measure);
    } catch (const std::system_error&) {
      measure();  // no thread to be had: measure first, then extract
      if (progress.failure) return refused();
    }
    auto extracted = extract_archive(
        archive_, canonical_staging, options_.unpack_limits,
        [&](std::uint64_t entry) -> std::optional<RuntimeError> {
          std::unique_lock lock(progress.mutex);
          progress.moved.wait(lock, [&] { return progress.passed >= entry || progress.finished; });
          if (progress.passed >= entry) return std::nullopt;
          // Both read the same bytes, so the measurement only stops short
          // with an error of its own.
          return progress.failure.value_or(RuntimeError::extraction("archive ended early"));
        });
    if (measurer.joinable()) measurer.join();
    if (progress.failure) return refused();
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
