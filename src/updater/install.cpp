#include "updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/admin_runner.h"
#include "runtime/extract.h"
#include "support/files.h"
#include "support/unique_fd.h"
#include "updater/minisign.h"
#include "updater/release_file.h"

namespace updater {
namespace {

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

// The installed bundle's canonical path, its folder and its name.
struct Installed {
  fs::path bundle;
  fs::path place;
  std::string name;
};

std::optional<Installed> resolve_installed(const fs::path& bundle) {
  char* resolved = ::realpath(bundle.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  Installed out;
  out.bundle = fs::path(resolved);
  std::free(resolved);
  out.place = out.bundle.parent_path();
  out.name = out.bundle.filename().string();
  return out;
}

// A fresh staging folder beside the bundle (mode 0700, owned by whoever
// runs), after removing the leftovers of interrupted installs.
std::optional<fs::path> stage_beside(const Installed& installed) {
  for (const auto& entry : names_in(installed.place)) {
    if (entry.starts_with(staging_prefix(installed.name))) {
      (void)runtime::remove_tree(installed.place / entry);
    }
  }
  return make_folder(installed.place / (staging_prefix(installed.name) + "XXXXXX"));
}

// Unpacks into `staging`/unpacked and checks the result: one top-level
// folder, no link that leaves it, the executable present. Answers that folder.
support::Result<fs::path, std::string> unpack(std::string_view archive, const fs::path& staging,
                                              const std::string& executable_name) {
  const fs::path root = staging / "unpacked";
  if (::mkdir(root.c_str(), 0700) != 0) {
    return support::fail(std::string("cannot create a folder to unpack into"));
  }
  auto extracted = runtime::extract_archive(archive, root);
  if (!extracted) return support::fail("archive refused: " + runtime::describe(extracted.error()));
  auto names = names_in(root);
  if (names.size() != 1) {
    return support::fail(std::string("archive must hold exactly one top-level folder"));
  }
  fs::path top = root / names.front();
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

// Unpacks `archive` into `staging` and exchanges the result with the bundle.
support::Result<void, std::string> unpack_and_swap(std::string_view archive,
                                                   const Installed& installed,
                                                   const Staging& staging,
                                                   const std::string& executable_name,
                                                   const std::function<void(InstallStep)>& step) {
  auto fresh = unpack(archive, staging.path(), executable_name);
  if (!fresh) return support::fail(fresh.error());
  if (step) step(InstallStep::Unpacked);
  if (!exchange(*fresh, installed.bundle, staging.path() / "previous")) {
    return support::fail(std::string(kMoveFailed));
  }
  if (step) step(InstallStep::Swapped);
  return {};
}

// A read-only mapping of a whole file, unmapped when dropped.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool map(int fd, std::size_t size) {
    if (size == 0) return true;
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return false;
    data_ = data;
    size_ = size;
    return true;
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The caller's file, opened without following a link at its last component
// and without blocking on a pipe or device: only a regular file of at most
// `limit` bytes is read, then read to its end once.
support::UniqueFd open_callers_file(const fs::path& path, std::uint64_t limit) {
  support::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return support::UniqueFd();
  }
  return fd;
}

// Reads `from` to its end into `to` (or into `text` when `to` is -1), at
// most `limit` bytes. The size answered is what was read, however the file
// changes meanwhile.
std::optional<std::uint64_t> copy_out(int from, int to, std::string* text, std::uint64_t limit) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return total;
    total += static_cast<std::uint64_t>(got);
    if (total > limit) return std::nullopt;
    if (text != nullptr) {
      text->append(buffer.data(), static_cast<std::size_t>(got));
    } else if (!support::write_all(to, {buffer.data(), static_cast<std::size_t>(got)})) {
      return std::nullopt;
    }
  }
}

}  // namespace

support::Result<void, std::string> install_bundle(ReleaseFile& release, const fs::path& bundle,
                                                  const InstallOptions& options) {
  auto installed = resolve_installed(bundle);
  if (!installed) return support::fail("no installed bundle at " + bundle.string());
  const bool writable = options.may_write ? options.may_write(installed->place)
                                          : ::access(installed->place.c_str(), W_OK) == 0;
  if (!writable) {
    // The install mode of the installed executable (in a place the user may
    // not write) verifies and unpacks its own copy of the release.
    if (options.admin == nullptr || options.executable_name.empty()) {
      return support::fail(std::string(kMoveFailed));
    }
    auto ran = options.admin->run({(installed->bundle / options.executable_name).string(),
                                   std::string(kInstallModeFlag), release.archive_path().string(),
                                   release.signature_path().string()});
    if (!ran) return support::fail(std::string(kMoveFailed));
    return {};
  }

  auto archive = release.bytes();
  if (!archive) return support::fail(archive.error());
  auto folder = stage_beside(*installed);
  if (!folder) return support::fail(std::string("cannot create a folder to unpack into"));
  Staging staging(*folder);
  auto swapped =
      unpack_and_swap(*archive, *installed, staging, options.executable_name, options.after_step);
  if (!swapped) return swapped;
  if (auto removed = runtime::remove_tree(staging.path()); !removed) {
    // The new bundle is in place; a leftover is removed by the next install.
  }
  if (options.after_step) options.after_step(InstallStep::Removed);
  return {};
}

bool is_install_mode(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kInstallModeFlag;
}

std::optional<InstallModeArguments> parse_install_mode(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[1] != kInstallModeFlag) return std::nullopt;
  auto plain_absolute = [](const std::string& text) -> std::optional<fs::path> {
    if (text.size() < 2 || text.size() >= PATH_MAX || text.front() != '/' || text.back() == '/' ||
        text.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    fs::path path(text);
    for (const auto& part : path.relative_path()) {
      if (part.empty() || part == "." || part == "..") return std::nullopt;
    }
    if (text.find("//") != std::string::npos) return std::nullopt;
    return path;
  };
  auto archive = plain_absolute(args[2]);
  auto signature = plain_absolute(args[3]);
  if (!archive || !signature) return std::nullopt;
  return InstallModeArguments{std::move(*archive), std::move(*signature)};
}

support::Result<void, std::string> install_as_administrator(const InstallModeArguments& arguments,
                                                            const PrivilegedInstall& install) {
  auto step = [&install](InstallStep done) {
    if (install.after_step) install.after_step(done);
  };
  auto installed = resolve_installed(install.bundle);
  if (!installed) return support::fail("no installed bundle at " + install.bundle.string());
  auto key = parse_public_key(install.public_key);
  if (!key) return support::fail("the built-in key is unusable: " + key.error());

  auto folder = stage_beside(*installed);
  if (!folder) return support::fail(std::string("cannot create a folder to unpack into"));
  Staging staging(*folder);

  // Both files are read once, into this process's own folder and memory;
  // from here on nothing the caller can write is read again.
  support::UniqueFd archive_in = open_callers_file(arguments.archive, kMaxRelease);
  if (!archive_in.valid()) return support::fail(std::string("the release archive is unreadable"));
  const fs::path copy_path = staging.path() / "release.tar.gz";
  support::UniqueFd copy(
      ::open(copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid()) return support::fail(std::string("cannot copy the release archive"));
  auto copied = copy_out(archive_in.get(), copy.get(), nullptr, kMaxRelease);
  archive_in.reset();
  if (!copied) return support::fail(std::string("cannot copy the release archive"));

  support::UniqueFd signature_in = open_callers_file(arguments.signature, kMaxSignatureFile);
  std::string signature_text;
  if (!signature_in.valid() ||
      !copy_out(signature_in.get(), -1, &signature_text, kMaxSignatureFile)) {
    return support::fail(std::string("the signature file is unreadable"));
  }
  signature_in.reset();
  step(InstallStep::Copied);

  Mapping archive;
  if (!archive.map(copy.get(), static_cast<std::size_t>(*copied))) {
    return support::fail(std::string("cannot read the copied release archive"));
  }
  auto signature = parse_signature_file(signature_text);
  if (!signature) return support::fail("signature verification failed: " + signature.error());
  if (auto verified = verify(*key, *signature, archive.bytes()); !verified) {
    return support::fail("signature verification failed: " + verified.error());
  }
  auto swapped =
      unpack_and_swap(archive.bytes(), *installed, staging, install.executable_name, step);
  if (!swapped) return swapped;
  if (auto removed = runtime::remove_tree(staging.path()); !removed) {
    // The new bundle is in place; a leftover is removed by the next install.
  }
  step(InstallStep::Removed);
  return {};
}

}  // namespace updater
