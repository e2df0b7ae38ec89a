#include "updater/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "build_constants.h"
#include "platform/admin_runner.h"
#include "runtime/extract.h"
#include "support/files.h"
#include "support/json.h"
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

// The lock file of the installs of the bundle, beside it.
std::string lock_name(const std::string& name) { return "." + name + ".lock"; }

// The exclusive lock of one install over the bundle's place, held on a lock
// file beside the bundle until dropped. Every install of the bundle takes it
// before it touches anything beside the bundle, the leftovers of earlier
// installs included; another install's staging folder is never another's
// leftover. The file is the place's owner's alone (a regular file of theirs
// with one link and no rights for anyone else): a lock on anything another
// user may open (the place's folder itself, say) would let that user hold it
// and keep the installation on its release for good.
class PlaceLock {
 public:
  static support::Result<PlaceLock, std::string> take(const Installed& installed) {
    const std::string name = lock_name(installed.name);
    const fs::path path = installed.place / name;
    support::UniqueFd place(
        ::open(installed.place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place.valid()) {
      return support::fail("cannot open the folder of " + installed.bundle.string());
    }
    PlaceLock lock;
    lock.fd_ = support::UniqueFd(
        ::openat(place.get(), name.c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    struct stat st {};
    if (!lock.fd_.valid() && ::fstatat(place.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return support::fail("cannot create the install lock " + path.string());
    }
    if (!lock.fd_.valid() || ::fstat(lock.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0) {
      return support::fail("the install lock " + path.string() +
                           " is not a private file of the installing user; remove it");
    }
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EWOULDBLOCK) {
      return support::fail("another install of " + installed.bundle.string() + " is in progress");
    }
    return support::fail("cannot lock " + path.string());
  }

 private:
  PlaceLock() = default;
  support::UniqueFd fd_;
};

// A fresh staging folder beside the bundle (mode 0700, owned by whoever
// runs), after removing the leftovers of interrupted installs: a leftover
// that cannot be removed fails the install, so that failing installs never
// pile up beside the bundle. Only under the place's lock.
support::Result<fs::path, std::string> stage_beside(const Installed& installed, const PlaceLock&) {
  for (const auto& entry : names_in(installed.place)) {
    if (!entry.starts_with(staging_prefix(installed.name))) continue;
    if (auto removed = runtime::remove_tree(installed.place / entry); !removed) {
      return support::fail("cannot remove " + (installed.place / entry).string() +
                           ", left by an earlier install: " + removed.error().message());
    }
  }
  auto folder = make_folder(installed.place / (staging_prefix(installed.name) + "XXXXXX"));
  if (!folder) return support::fail(std::string("cannot create a folder to unpack into"));
  return *folder;
}

// A program of the new bundle: an executable regular file at its top.
bool holds_program(const fs::path& top, std::string_view name) {
  struct stat st {};
  const fs::path program = top / name;
  return ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The release the unpacked bundle says it is, against the rules.
support::Result<void, std::string> check_release(const fs::path& top, const ReleaseRules& rules) {
  constexpr std::size_t kMaxManifest = 4096;
  // A link, even to a file of the bundle, says nothing: only the file itself.
  const fs::path manifest = top / kReleaseManifest;
  struct stat st {};
  std::optional<std::string> text;
  if (::lstat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    text = support::read_file(manifest, kMaxManifest);
  }
  if (!text) {
    return support::fail("the release does not say what it is (no " +
                         std::string(kReleaseManifest) + ")");
  }
  auto document = support::parse_strict(*text);
  const std::string* version_text = nullptr;
  const std::string* platform = nullptr;
  if (document && document->is_object() && document->size() == 2) {
    version_text = support::get_string(*document, "version");
    platform = support::get_string(*document, "platform");
  }
  std::optional<support::SemanticVersion> version;
  if (version_text) {
    if (auto parsed = support::parse_semantic_version(*version_text)) version = std::move(*parsed);
  }
  if (!platform || !version) {
    return support::fail("the release's " + std::string(kReleaseManifest) + " is malformed");
  }
  if (*platform != rules.platform) {
    return support::fail("the release is for " + *platform + ", not for this computer (" +
                         rules.platform + ")");
  }
  if (support::precedence(*version, rules.installed) != std::strong_ordering::greater) {
    return support::fail("the release's version " + *version_text +
                         " is not newer than the installed " + support::to_string(rules.installed));
  }
  if (rules.offered && !(*version == *rules.offered)) {
    return support::fail("the release's version " + *version_text + " is not the offered " +
                         support::to_string(*rules.offered));
  }
  return {};
}

// Unpacks into `staging`/unpacked and checks the result: one top-level
// folder, no link that leaves it, the executable and the install program
// present, a release the rules take. Answers that folder.
support::Result<fs::path, std::string> unpack(std::string_view archive, const fs::path& staging,
                                              const std::string& executable_name,
                                              const ReleaseRules& rules) {
  const fs::path root = staging / "unpacked";
  if (::mkdir(root.c_str(), 0700) != 0) {
    return support::fail(std::string("cannot create a folder to unpack into"));
  }
  // The new bundle is flushed before the exchange: its writing starts now.
  runtime::ExtractOptions extract_options;
  extract_options.start_writeback = true;
  auto extracted = runtime::extract_archive(archive, root, extract_options);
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
  for (std::string_view program : {std::string_view(executable_name), kInstallProgram}) {
    if (!holds_program(top, program)) {
      return support::fail("the new bundle holds no executable " + std::string(program));
    }
  }
  if (auto release = check_release(top, rules); !release) return support::fail(release.error());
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
                                                   const ReleaseRules& rules,
                                                   const std::function<void(InstallStep)>& step) {
  auto fresh = unpack(archive, staging.path(), executable_name, rules);
  if (!fresh) return support::fail(fresh.error());
  if (step) step(InstallStep::Unpacked);
  // Nothing written is on the disk yet: a power cut after the exchange could
  // otherwise leave the new bundle's names with empty files, an application
  // that neither starts nor updates itself. So the new bundle is flushed
  // before the exchange, and the exchange itself (the place's folder)
  // before the old bundle is removed.
  if (auto flushed = runtime::flush_tree(*fresh); !flushed) {
    return support::fail("cannot write the new bundle to disk: " + flushed.error().message());
  }
  if (!exchange(*fresh, installed.bundle, staging.path() / "previous")) {
    return support::fail(std::string(kMoveFailed));
  }
  if (!runtime::flush_folder(installed.place)) {
    return support::fail("cannot write the exchange with " + installed.bundle.string() +
                         " to disk");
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

// The calling thread's capability sets, through the kernel's interface
// (there is no C library call for them).
struct Capabilities {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

  static std::optional<Capabilities> current() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    Capabilities out;
    if (::syscall(SYS_capget, &header, out.data) != 0) return std::nullopt;
    return out;
  }
  bool apply() const {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  bool none_effective() const {
    for (const auto& set : data) {
      if (set.effective != 0) return false;
    }
    return true;
  }
};

// This thread's file-system identity switched to the caller's (user, group
// and groups), and no capability in effect, while the object lives, so that
// paths resolve and files open only as the caller could: a changed identity
// alone keeps capabilities such as looking into any process, through whose
// links (/proc/<pid>/cwd) a path would reach folders the caller may not
// enter. The groups are the process's, so only for a program with no other
// thread at work; the install program is one.
class CallerRights {
 public:
  explicit CallerRights(const CallerIdentity& caller) {
    auto capabilities = Capabilities::current();
    if (!capabilities) return;
    saved_capabilities_ = *capabilities;
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return;
    saved_groups_.resize(static_cast<std::size_t>(count));
    if (::getgroups(count, saved_groups_.data()) != count) return;
    saved_uid_ = static_cast<uid_t>(::setfsuid(kQuery));
    saved_gid_ = static_cast<gid_t>(::setfsgid(kQueryGroup));
    if (::setgroups(caller.groups.size(), caller.groups.data()) != 0) return;
    changed_ = true;
    ::setfsgid(caller.gid);
    ::setfsuid(caller.uid);
    // Neither call reports a failure; asking again tells whether it held.
    if (static_cast<uid_t>(::setfsuid(kQuery)) != caller.uid ||
        static_cast<gid_t>(::setfsgid(kQueryGroup)) != caller.gid) {
      return;
    }
    // Last: changing the identity needs capabilities. The permitted set
    // stays, so that they can be taken up again afterwards.
    Capabilities dropped = *capabilities;
    for (auto& set : dropped.data) set.effective = 0;
    if (!dropped.apply()) return;
    auto now = Capabilities::current();
    active_ = now && now->none_effective();
  }
  ~CallerRights() {
    if (!changed_) return;
    // First the capabilities, which restoring the identity needs.
    (void)saved_capabilities_.apply();
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    (void)::setgroups(saved_groups_.size(), saved_groups_.data());
  }
  CallerRights(const CallerRights&) = delete;
  CallerRights& operator=(const CallerRights&) = delete;
  bool active() const { return active_; }

 private:
  // An invalid id: the call changes nothing and answers the current one.
  static constexpr uid_t kQuery = static_cast<uid_t>(-1);
  static constexpr gid_t kQueryGroup = static_cast<gid_t>(-1);
  Capabilities saved_capabilities_;
  std::vector<gid_t> saved_groups_;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  bool changed_ = false;
  bool active_ = false;
};

// A handle that opens nothing on `path`, not following a link at its end nor
// any of the kernel's process links (/proc/<pid>/cwd, /proc/<pid>/fd/N, ...)
// on the way, which jump past the folders between. Where the kernel has no
// such resolution, a plain one (the capabilities are dropped all the same).
support::UniqueFd resolve_plainly(const fs::path& path) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return support::UniqueFd(static_cast<int>(fd));
  if (errno != ENOSYS) return support::UniqueFd();
  return support::UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// The caller's file, when it is a regular file of at most `limit` bytes that
// the caller could read. The path is resolved (with the caller's rights, when
// a caller is named) into a handle that opens nothing, not following a link
// at its end nor a process link anywhere; only a regular file is then opened
// for reading, through that handle and still with the caller's rights. A
// device or a pipe is never opened, and every refusal looks the same.
support::UniqueFd open_callers_file(const fs::path& path, std::uint64_t limit,
                                    const std::optional<CallerIdentity>& caller) {
  std::optional<CallerRights> rights;
  if (caller) {
    rights.emplace(*caller);
    if (!rights->active()) return support::UniqueFd();
  }
  support::UniqueFd handle = resolve_plainly(path);
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > limit) {
    return support::UniqueFd();
  }
  const std::string through = "/proc/self/fd/" + std::to_string(handle.get());
  support::UniqueFd fd(::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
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

ReleaseRules rules_for(const support::SemanticVersion& installed) {
  return ReleaseRules{std::string(build_constants::kRuntimePlatform), installed, std::nullopt};
}

support::Result<void, std::string> install_bundle(ReleaseFile& release, const fs::path& bundle,
                                                  const ReleaseRules& rules,
                                                  const InstallOptions& options) {
  auto installed = resolve_installed(bundle);
  if (!installed) return support::fail("no installed bundle at " + bundle.string());
  const bool writable = options.may_write ? options.may_write(installed->place)
                                          : ::access(installed->place.c_str(), W_OK) == 0;
  if (!writable) {
    // The install program of the installed bundle (in a place the user may
    // not write) verifies, unpacks and checks its own copy of the release.
    if (options.admin == nullptr || !rules.offered) {
      return support::fail(std::string(kMoveFailed));
    }
    auto ran = options.admin->run(
        {(installed->bundle / kInstallProgram).string(), release.archive_path().string(),
         release.signature_path().string(), support::to_string(*rules.offered)});
    if (!ran) return support::fail(std::string(kMoveFailed));
    return {};
  }

  auto archive = release.bytes();
  if (!archive) return support::fail(archive.error());
  auto lock = PlaceLock::take(*installed);
  if (!lock) return support::fail(lock.error());
  if (options.after_step) options.after_step(InstallStep::Locked);
  auto folder = stage_beside(*installed, *lock);
  if (!folder) return support::fail(folder.error());
  Staging staging(*folder);
  auto swapped = unpack_and_swap(*archive, *installed, staging, options.executable_name, rules,
                                 options.after_step);
  if (!swapped) return swapped;
  if (auto removed = runtime::remove_tree(staging.path()); !removed) {
    // The new bundle is in place; a leftover is removed by the next install.
  }
  if (options.after_step) options.after_step(InstallStep::Removed);
  return {};
}

std::optional<InstallModeArguments> parse_install_mode(const std::vector<std::string>& args) {
  if (args.size() != 4) return std::nullopt;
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
  auto archive = plain_absolute(args[1]);
  auto signature = plain_absolute(args[2]);
  auto offered = support::parse_semantic_version(args[3]);
  if (!archive || !signature || !offered) return std::nullopt;
  return InstallModeArguments{std::move(*archive), std::move(*signature), std::move(*offered)};
}

support::Result<std::optional<CallerIdentity>, std::string> caller_from(const char* pkexec_uid) {
  if (pkexec_uid == nullptr) return std::optional<CallerIdentity>();
  const std::string_view text(pkexec_uid);
  std::uint64_t uid = 0;
  if (text.empty() || text.size() > 10)
    return support::fail(std::string("PKEXEC_UID is malformed"));
  for (char c : text) {
    if (c < '0' || c > '9') return support::fail(std::string("PKEXEC_UID is malformed"));
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (uid >= static_cast<uid_t>(-1)) return support::fail(std::string("PKEXEC_UID is malformed"));
  CallerIdentity caller;
  caller.uid = static_cast<uid_t>(uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(caller.uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return support::fail("the calling user " + std::string(text) + " is unknown");
  }
  caller.gid = entry.pw_gid;
  int count = 64;
  for (int tries = 0; tries < 4; ++tries) {
    caller.groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, caller.groups.data(), &wanted) >= 0) {
      caller.groups.resize(static_cast<std::size_t>(wanted));
      return std::optional<CallerIdentity>(std::move(caller));
    }
    count = wanted > count ? wanted : count * 2;
  }
  return support::fail("the groups of the calling user " + std::string(text) + " are unknown");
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
  ReleaseRules rules = install.rules;
  rules.offered = arguments.offered;

  // Both files are opened as the caller could, before anything changes.
  support::UniqueFd archive_in = open_callers_file(arguments.archive, kMaxRelease, install.caller);
  if (!archive_in.valid()) return support::fail(std::string("the release archive is unreadable"));
  support::UniqueFd signature_in =
      open_callers_file(arguments.signature, kMaxSignatureFile, install.caller);
  if (!signature_in.valid()) return support::fail(std::string("the signature file is unreadable"));

  auto lock = PlaceLock::take(*installed);
  if (!lock) return support::fail(lock.error());
  step(InstallStep::Locked);
  auto folder = stage_beside(*installed, *lock);
  if (!folder) return support::fail(folder.error());
  Staging staging(*folder);

  // Both files are read once, into this process's own folder and memory;
  // from here on nothing the caller can write is read again.
  const fs::path copy_path = staging.path() / "release.tar.gz";
  support::UniqueFd copy(
      ::open(copy_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid()) return support::fail(std::string("cannot copy the release archive"));
  auto copied = copy_out(archive_in.get(), copy.get(), nullptr, kMaxRelease);
  archive_in.reset();
  if (!copied) return support::fail(std::string("cannot copy the release archive"));
  std::string signature_text;
  if (!copy_out(signature_in.get(), -1, &signature_text, kMaxSignatureFile)) {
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
      unpack_and_swap(archive.bytes(), *installed, staging, install.executable_name, rules, step);
  if (!swapped) return swapped;
  if (auto removed = runtime::remove_tree(staging.path()); !removed) {
    // The new bundle is in place; a leftover is removed by the next install.
  }
  step(InstallStep::Removed);
  return {};
}

std::optional<fs::path> installed_bundle(const fs::path& executable, std::string_view identifier) {
  fs::path folder = executable.parent_path();
  std::error_code ec;
  if (folder.empty() || !fs::is_regular_file(folder / (std::string(identifier) + ".desktop"), ec)) {
    return std::nullopt;
  }
  return folder;
}

}  // namespace updater
