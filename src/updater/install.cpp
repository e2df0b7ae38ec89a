#include "updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/admin_runner.h"
#include "runtime/extract.h"

namespace updater {
namespace {

// Run as root by the administrator path: copies the new bundle beside the
// installed one (the unpacked copy lies in the user's scratch folder,
// possibly on another file system), then swaps by renames, putting the old
// bundle back when the second rename fails. Arguments: new bundle, bundle.
constexpr const char* kPrivilegedSwap = R"sh(set -eu
new=$1
bundle=$2
place=${bundle%/*}
name=${bundle##*/}
work=$(mktemp -d "$place/.$name.update-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cp -R -- "$new" "$work/new"
mv -T -- "$bundle" "$work/old"
if ! mv -T -- "$work/new" "$bundle"; then
  mv -T -- "$work/old" "$bundle"
  exit 1
fi
)sh";

std::string staging_prefix(const std::string& name) { return "." + name + ".update-"; }

std::optional<fs::path> make_folder(const fs::path& template_path) {
  std::string text = template_path.string();
  if (::mkdtemp(text.data()) == nullptr) return std::nullopt;
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) {
    ::rmdir(text.c_str());
    return std::nullopt;
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

fs::path scratch_of(const InstallOptions& options) {
  if (!options.scratch_folder.empty()) return options.scratch_folder;
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
}

// Removes the folder (and everything in it) when the install leaves early.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  ~Staging() { (void)runtime::remove_tree(path_); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The unpacked bundle below `staging`, checked: one top-level folder, no
// link that leaves it, the executable present.
support::Result<fs::path, std::string> unpack(std::string_view archive, const fs::path& staging,
                                              const std::string& executable_name) {
  auto extracted = runtime::extract_archive(archive, staging);
  if (!extracted) return support::fail("archive refused: " + runtime::describe(extracted.error()));
  auto names = names_in(staging);
  if (names.size() != 1) {
    return support::fail(std::string("archive must hold exactly one top-level folder"));
  }
  fs::path top = staging / names.front();
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return support::fail(std::string("archive's top-level entry is not a folder"));
  }
  auto links = runtime::verify_links(top, top);
  if (!links) return support::fail("archive refused: " + runtime::describe(links.error()));
  if (!executable_name.empty()) {
    fs::path program = top / executable_name;
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return support::fail("the new bundle holds no executable " + executable_name);
    }
  }
  return top;
}

// The bundle and its new version trade places; `aside` is a free name in the
// staging folder used only when the file system cannot exchange.
bool exchange(const fs::path& fresh, const fs::path& bundle, const fs::path& aside) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::rename(bundle.c_str(), aside.c_str()) != 0) return false;
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    (void)::rename(aside.c_str(), bundle.c_str());
    return false;
  }
  return true;
}

}  // namespace

support::Result<void, std::string> install_bundle(std::string_view archive, const fs::path& bundle,
                                                  const InstallOptions& options) {
  auto step = [&options](InstallStep done) {
    if (options.after_step) options.after_step(done);
  };
  char* resolved = ::realpath(bundle.c_str(), nullptr);
  if (resolved == nullptr) return support::fail("no installed bundle at " + bundle.string());
  const fs::path installed(resolved);
  std::free(resolved);
  const fs::path place = installed.parent_path();
  const std::string name = installed.filename().string();
  const bool writable =
      options.may_write ? options.may_write(place) : ::access(place.c_str(), W_OK) == 0;

  if (writable) {
    for (const auto& entry : names_in(place)) {
      if (entry.starts_with(staging_prefix(name))) (void)runtime::remove_tree(place / entry);
    }
  }
  auto folder = make_folder(writable ? place / (staging_prefix(name) + "XXXXXX")
                                     : scratch_of(options) / "corvane-update-XXXXXX");
  if (!folder) return support::fail(std::string("cannot create a folder to unpack into"));
  Staging staging(*folder);

  auto fresh = unpack(archive, staging.path(), options.executable_name);
  if (!fresh) return support::fail(fresh.error());
  step(InstallStep::Unpacked);

  if (writable) {
    if (!exchange(*fresh, installed, staging.path() / ".previous")) {
      return support::fail(std::string(kMoveFailed));
    }
  } else {
    if (options.admin == nullptr) return support::fail(std::string(kMoveFailed));
    auto ran = options.admin->run(
        {"/bin/sh", "-c", kPrivilegedSwap, "sh", fresh->string(), installed.string()});
    if (!ran) return support::fail(std::string(kMoveFailed));
  }
  step(InstallStep::Swapped);
  if (auto removed = runtime::remove_tree(staging.path()); !removed) {
    // The new bundle is in place; a leftover is removed by the next install.
  }
  step(InstallStep::Removed);
  return {};
}

}  // namespace updater
