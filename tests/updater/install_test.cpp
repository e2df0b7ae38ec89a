#include "updater/install.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/fsuid.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "build_constants.h"
#include "doubles/recording_process_runner.h"
#include "platform/admin_runner.h"
#include "platform/linux/pkexec_runner.h"
#include "support/process.h"
#include "updater/fixtures.h"
#include "updater/release_file.h"

namespace updater_test {
namespace {

using updater::InstallOptions;
using updater::InstallStep;

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A downloaded release in a private folder below `scratch`.
std::unique_ptr<updater::ReleaseFile> downloaded(const fs::path& scratch,
                                                 const std::string& archive,
                                                 const std::string& signature_file = "") {
  auto release = updater::ReleaseFile::create(scratch);
  if (!release) throw std::runtime_error(release.error());
  if (!(*release)->append(archive)) throw std::runtime_error("append");
  if (!signature_file.empty() && !(*release)->write_signature(signature_file)) {
    throw std::runtime_error("signature");
  }
  return std::move(*release);
}

support::SemanticVersion version(const std::string& text) {
  return *support::parse_semantic_version(text);
}

// This computer's rules over an installed 0.7.1, `offered` offered.
updater::ReleaseRules rules(const std::string& offered) {
  auto rules = updater::rules_for(version("0.7.1"));
  rules.offered = version(offered);
  return rules;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(place());
    make_bundle(bundle(), "0.7.1");
    fs::create_directories(scratch());
    options.executable_name = kExecutable;
    options.scratch_folder = scratch();
  }
  fs::path place() const { return root / "apps"; }
  fs::path bundle() const { return place() / "Orlend"; }
  fs::path scratch() const { return root / "scratch"; }

  // Installs `archive` (signed with `key` unless `signature_file` is given)
  // as the updater does: from a downloaded release, dropped afterwards, over
  // the installed 0.7.1, with `offered` offered.
  support::Result<void, std::string> install(const std::string& archive,
                                             std::string signature_file = "",
                                             const std::string& offered = "0.7.2") {
    if (signature_file.empty()) signature_file = unbase64(key.sign(archive));
    auto release = downloaded(scratch(), archive, signature_file);
    return updater::install_bundle(*release, bundle(), rules(offered), options);
  }

  // The names beside the bundle but the installs' lock file, which, where an
  // install made it, is an empty file of the installing user's that no one
  // else may open.
  std::vector<std::string> beside_bundle() const {
    auto names = listing(place());
    std::erase(names, ".Orlend.lock");
    struct stat st {};
    if (::lstat((place() / ".Orlend.lock").c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    return names;
  }

  // The installed bundle is the old one, whole, and nothing else was left.
  void expect_untouched() {
    EXPECT_EQ(started_version(bundle()), "0.7.1");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
    EXPECT_TRUE(listing(scratch()).empty());
  }

  test_doubles::TempFolder root;
  SigningKey key;
  InstallOptions options;
};

TEST_F(Install, ReplacesTheBundleAndLeavesNothingBehind) {
  std::vector<InstallStep> steps;
  options.after_step = [&](InstallStep step) { steps.push_back(step); };
  auto installed = install(bundle_archive("0.7.2", "Orlend-0.7.2"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
  EXPECT_TRUE(listing(scratch()).empty());
  EXPECT_EQ(steps, (std::vector<InstallStep>{InstallStep::Locked, InstallStep::Unpacked,
                                             InstallStep::Swapped, InstallStep::Removed}));
}

TEST_F(Install, RefusedArchivesChangeNothing) {
  auto with_executable = [](TarWriter tar, const std::string& top = "Orlend") {
    return tar.file(top + "/" + kExecutable, "#!/bin/sh\necho 9.9.9\n", "0000755")
        .file(top + "/" + kInstaller, "#!/bin/sh\n", "0000755")
        .file(top + "/release.json", release_json("0.7.2"));
  };
  struct Case {
    const char* name;
    std::string archive;
    const char* error;  // a part of the refusal's text
  };
  const Case cases[] = {
      {"absolute path", with_executable(TarWriter().dir("Orlend/")).file("/tmp/evil", "x").tgz(),
       "path /tmp/evil"},
      {"dot-dot path",
       with_executable(TarWriter().dir("Orlend/")).file("Orlend/../../evil", "x").tgz(),
       "path Orlend/../../evil"},
      {"link out of the archive",
       with_executable(TarWriter().dir("Orlend/")).symlink("Orlend/out", "../../../etc").tgz(),
       "link Orlend/out"},
      {"link out of the top-level folder",
       with_executable(TarWriter().dir("Orlend/")).symlink("Orlend/up", "..").tgz(), "link"},
      {"absolute link",
       with_executable(TarWriter().dir("Orlend/")).symlink("Orlend/abs", "/etc").tgz(),
       "link Orlend/abs"},
      {"file through a link",
       with_executable(TarWriter().dir("Orlend/"))
           .symlink("Orlend/l", "..")
           .file("Orlend/l/x", "x")
           .tgz(),
       ""},
      {"character device",
       with_executable(TarWriter().dir("Orlend/")).entry("Orlend/tty", '3').tgz(), "entry type"},
      {"fifo", with_executable(TarWriter().dir("Orlend/")).entry("Orlend/pipe", '6').tgz(),
       "entry type"},
      {"hard link",
       with_executable(TarWriter().dir("Orlend/")).entry("Orlend/hard", '1', "/etc/passwd").tgz(),
       "entry type"},
      {"two top-level folders",
       with_executable(TarWriter().dir("Orlend/").dir("Other/")).file("Other/x", "x").tgz(),
       "exactly one top-level folder"},
      {"a top-level file beside the folder",
       with_executable(TarWriter().dir("Orlend/")).file("README", "x").tgz(),
       "exactly one top-level folder"},
      {"a top-level file only", TarWriter().file(kExecutable, "#!/bin/sh\n", "0000755").tgz(),
       "not a folder"},
      {"empty archive", TarWriter().tgz(), "exactly one top-level folder"},
      {"no executable", TarWriter().dir("Orlend/").file("Orlend/readme", "x").tgz(),
       "no executable"},
      {"no install program",
       TarWriter()
           .dir("Orlend/")
           .file("Orlend/" + kExecutable, "#!/bin/sh\n", "0000755")
           .file("Orlend/release.json", release_json("0.7.2"))
           .tgz(),
       "no executable corvane-install-update"},
      {"executable not executable",
       TarWriter().dir("Orlend/").file("Orlend/" + kExecutable, "x", "0000644").tgz(),
       "no executable"},
      {"not gzip", "PK\x03\x04 not a tar", "archive refused"},
      {"truncated", bundle_archive("0.7.2").substr(0, 60), "archive refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install(c.archive);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    expect_untouched();
  }
  // A top-level link, even to a folder that is in the archive, is no bundle.
  auto installed = install(TarWriter().symlink("Orlend", "Real").tgz());
  ASSERT_FALSE(installed);
  expect_untouched();
}

TEST_F(Install, LeftoversOfAnInterruptedInstallAreRemovedByTheNext) {
  fs::create_directories(place() / ".Orlend.update-abc123" / "Orlend");
  write_text(place() / ".Orlend.update-abc123" / "Orlend" / "old", "x");
  write_text(place() / "unrelated", "kept");
  ASSERT_TRUE(install(bundle_archive("0.7.2")));
  EXPECT_EQ(beside_bundle(), (std::vector<std::string>{"Orlend", "unrelated"}));
}

// The user's processes may rewrite anything they can write while the prompt
// waits and the privileged step runs: here, every file below the scratch
// folder, where the download's private folder is. An attacker's bundle
// (version 6.6.6), archive and signature stand in for what they write.
class Racer {
 public:
  Racer(fs::path folder, const SigningKey& attacker)
      : folder_(std::move(folder)),
        archive_(bundle_archive("6.6.6")),
        signature_(unbase64(attacker.sign(archive_))) {}
  ~Racer() { stop(); }

  // Rewrites every regular file below the folder once.
  void rewrite_all() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string name = it->path().filename().string();
      std::string bytes = archive_;
      if (name == kExecutable) bytes = "#!/bin/sh\necho 6.6.6\n";
      if (name == "version.txt") bytes = "6.6.6";
      if (name.ends_with(".minisig")) bytes = signature_;
      std::ofstream(it->path(), std::ios::binary | std::ios::trunc) << bytes;
      ++rewrites_;
    }
  }
  // Keeps rewriting on a thread of its own until `stop`.
  void start() {
    thread_ = std::thread([this] {
      while (!stopping_) rewrite_all();
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int rewrites() const { return rewrites_; }

 private:
  fs::path folder_;
  std::string archive_;
  std::string signature_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> rewrites_{0};
  std::thread thread_;
};

// Stands in for pkexec: runs the install program of the installed bundle in
// this process, as the administrator would, with the test's release key as
// the program's built-in key. `prompt` runs first, while the user would be
// typing the password; the answer can be scripted instead.
class InstallModeAdmin : public platform::AdminRunner {
 public:
  support::Result<void, platform::AdminFailure> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (answer) return support::fail(*answer);
    if (prompt) prompt();
    // What pkexec would start must be the installed bundle's install program.
    if (argv.empty() || argv[0] != (bundle / kInstaller).string()) {
      return support::fail(platform::AdminFailure::failed);
    }
    auto arguments = updater::parse_install_mode(argv);
    if (!arguments) return support::fail(platform::AdminFailure::failed);
    updater::PrivilegedInstall install{
        bundle,     kExecutable,  updater::rules_for(version("0.7.1")),
        public_key, std::nullopt, after_step};
    auto installed = updater::install_as_administrator(*arguments, install);
    if (!installed) {
      error = installed.error();
      return support::fail(platform::AdminFailure::failed);
    }
    return {};
  }

  fs::path bundle;
  std::string public_key;
  std::function<void()> prompt;
  std::function<void(InstallStep)> after_step;
  std::optional<platform::AdminFailure> answer;
  std::vector<std::vector<std::string>> calls;
  std::string error;
};

// A folder below /tmp that every user may pass through (the test's own
// temporary folder may be private), removed with everything in it.
class OpenFolder {
 public:
  OpenFolder() {
    char name[] = "/tmp/corvane-open-XXXXXX";
    if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0) {
      throw std::runtime_error("open folder");
    }
    path_ = name;
  }
  ~OpenFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  fs::path operator/(const fs::path& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A process of another user (nobody) that takes every lock it can on `folder`
// and everything below it: flock, exclusive or else shared, a POSIX record
// lock and an open-file-description lock, on whatever it may open, again as
// new files appear, and holds them until the object goes away.
class Locker {
 public:
  explicit Locker(const fs::path& folder) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap");
    held_ = new (shared) std::atomic<int>(0);
    int stop[2];
    if (::pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(1);
      }
      hold_everything(folder, stop[0]);
    }
    ::close(stop[0]);
    stop_ = stop[1];
  }
  ~Locker() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::munmap(held_, sizeof(std::atomic<int>));
  }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  // How many files and folders it holds a lock on.
  int held() const { return held_->load(); }
  // Waits until it holds locks on more than `count` of them.
  bool holds_more_than(int count) const {
    for (int i = 0; i < 1000 && held() <= count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return held() > count;
  }

 private:
  [[noreturn]] void hold_everything(const fs::path& folder, int stop) {
    std::set<std::pair<dev_t, ino_t>> done;
    std::vector<int> kept;
    for (;;) {
      std::vector<fs::path> paths{folder};
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(
               folder, fs::directory_options::skip_permission_denied, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        paths.push_back(it->path());
      }
      for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
            done.contains({st.st_dev, st.st_ino})) {
          continue;
        }
        bool locked = false;
        for (int flags : {O_RDWR, O_RDONLY}) {
          const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) continue;
          locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || ::flock(fd, LOCK_SH | LOCK_NB) == 0;
          struct flock record {};
          record.l_type = flags == O_RDWR ? F_WRLCK : F_RDLCK;
          record.l_whence = SEEK_SET;
          locked = ::fcntl(fd, F_SETLK, &record) == 0 || locked;
          kept.push_back(fd);
          const int other = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          if (other >= 0) {
            locked = ::fcntl(other, F_OFD_SETLK, &record) == 0 || locked;
            kept.push_back(other);
          }
          break;
        }
        if (!locked) continue;
        done.insert({st.st_dev, st.st_ino});
        held_->fetch_add(1);
      }
      pollfd ended{stop, POLLIN, 0};
      if (::poll(&ended, 1, 2) != 0) ::_exit(0);
    }
  }

  std::atomic<int>* held_ = nullptr;
  pid_t pid_ = -1;
  int stop_ = -1;
};

// The system calls among `calls` that `body` makes, run in a child process
// under strace (-y: each descriptor with its path), one line each.
std::vector<std::string> traced(const std::string& calls, const std::function<void()>& body) {
  test_doubles::TempFolder logs;
  const fs::path log = logs / "calls";
  int go[2];
  if (::pipe(go) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    char started = 0;
    if (::read(go[0], &started, 1) != 1) ::_exit(1);
    body();
    ::_exit(0);
  }
  ::close(go[0]);
  const std::string pid = std::to_string(child);
  const std::string trace = "trace=" + calls;
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::execlp("strace", "strace", "-f", "-y", "-qq", "-s", "4096", "-e", trace.c_str(), "-o",
             log.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto attached = [&] {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10)) != 0;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !attached(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool was_attached = attached();
  (void)::write(go[1], "x", 1);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::waitpid(tracer, &status, 0);
  if (!was_attached) throw std::runtime_error("strace did not attach");
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line at or after `from` that holds `text`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, std::string_view text,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// The process's effective capabilities, as the kernel reports them.
std::string effective_capabilities() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) return line;
  }
  return "";
}

// Every file and folder below `top`, as paths relative to it, `top` itself
// as "".
std::vector<std::string> tree(const fs::path& top) {
  std::vector<std::string> paths{""};
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_symlink()) paths.push_back(fs::relative(entry.path(), top).string());
  }
  return paths;
}

// The folder is not writable: the installed bundle's install program runs
// with administrator rights.
class AdminInstall : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    options.may_write = [](const fs::path&) { return false; };
    options.admin = &admin;
    admin.bundle = bundle();
    admin.public_key = key.public_base64();
  }
  InstallModeAdmin admin;
};

TEST_F(AdminInstall, TheInstallModeInstallsItsOwnVerifiedCopy) {
  std::vector<InstallStep> steps;
  admin.after_step = [&](InstallStep step) {
    steps.push_back(step);
    if (step != InstallStep::Copied) return;
    // The copy lies in a fresh folder beside the bundle that only the
    // administrator (who runs the install program) may enter.
    std::vector<fs::path> staging;
    for (const auto& name : listing(place())) {
      if (name.starts_with(".Orlend.update-")) staging.push_back(place() / name);
    }
    ASSERT_EQ(staging.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(staging[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(listing(staging[0]), std::vector<std::string>{"release.tar.gz"});
  };
  auto installed = install(bundle_archive("0.7.2"));
  ASSERT_TRUE(installed) << installed.error() << " " << admin.error;
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  EXPECT_EQ(steps, (std::vector<InstallStep>{InstallStep::Locked, InstallStep::Copied,
                                             InstallStep::Unpacked, InstallStep::Swapped,
                                             InstallStep::Removed}));
  // Asked once: the installed install program, the two files of the user's
  // private download folder and the offered version, nothing more.
  ASSERT_EQ(admin.calls.size(), 1u);
  const auto& argv = admin.calls[0];
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], (bundle() / kInstaller).string());
  EXPECT_EQ(fs::path(argv[1]).parent_path().parent_path(), scratch());
  EXPECT_EQ(fs::path(argv[2]).parent_path(), fs::path(argv[1]).parent_path());
  EXPECT_EQ(argv[3], "0.7.2");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
  EXPECT_TRUE(listing(scratch()).empty());
}

TEST_F(AdminInstall, RewritesByTheUsersProcessesNeverReachTheInstalledBundle) {
  SigningKey attacker;
  struct Case {
    const char* name;
    bool during_prompt;  // rewrite before the install program reads anything
    const char* installed;
  };
  // Rewritten while the prompt waits, the release no longer verifies: the
  // old bundle stays. Rewritten after the copy, all through the install
  // mode's work, it changes nothing: the signed release is installed.
  const Case cases[] = {{"during the prompt", true, "0.7.1"}, {"after the copy", false, "0.7.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle());
    make_bundle(bundle(), "0.7.1");
    Racer racer(scratch(), attacker);
    admin.prompt = [&] {
      if (c.during_prompt) racer.rewrite_all();
    };
    admin.after_step = [&](InstallStep step) {
      if (step == InstallStep::Locked) return;  // still before the copy
      racer.rewrite_all();
      if (step == InstallStep::Copied) racer.start();
    };
    auto installed = install(bundle_archive("0.7.2"));
    racer.stop();
    EXPECT_GT(racer.rewrites(), 0);
    EXPECT_EQ(static_cast<bool>(installed), !c.during_prompt) << admin.error;
    EXPECT_EQ(started_version(bundle()), c.installed);
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
  }
}

TEST_F(AdminInstall, AFailedOrRefusedPrivilegedStepKeepsTheOldBundle) {
  SigningKey other;
  const std::string archive = bundle_archive("0.7.2");
  struct Case {
    const char* name;
    std::optional<platform::AdminFailure> answer;  // none: the install program runs
    std::string signature_file;                    // empty: signed with the release key
    std::string archive;
  };
  const Case cases[] = {
      {"prompt dismissed or not authorised", platform::AdminFailure::refused, "", archive},
      {"no pkexec", platform::AdminFailure::unavailable, "", archive},
      {"install program failed", platform::AdminFailure::failed, "", archive},
      {"signed with another key", std::nullopt, unbase64(other.sign(archive)), archive},
      {"not a signature file", std::nullopt, "untrusted comment: x\n", archive},
      {"refused archive", std::nullopt, "",
       TarWriter().dir("Orlend/").file("Orlend/readme", "x").tgz()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    admin.answer = c.answer;
    admin.error.clear();
    auto installed = install(c.archive, c.signature_file);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), updater::kMoveFailed);
    if (!c.answer) {
      EXPECT_FALSE(admin.error.empty());
    }
    expect_untouched();
  }
  options.admin = nullptr;
  auto installed = install(archive);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), updater::kMoveFailed);
  expect_untouched();
}

// The install program refuses files it cannot trust to stay put: links, pipes,
// folders, oversize signatures; none reaches the installed bundle.
TEST_F(AdminInstall, TheInstallModeReadsOnlyRegularFilesItOpensItself) {
  const std::string archive = bundle_archive("0.7.2");
  write_text(root / "release.tar.gz", archive);
  write_text(root / "release.minisig", unbase64(key.sign(archive)));
  fs::create_symlink(root / "release.tar.gz", root / "archive-link");
  fs::create_symlink(root / "release.minisig", root / "signature-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  write_text(root / "huge.minisig", std::string(8192, 'x'));
  updater::PrivilegedInstall install{
      bundle(),     kExecutable, updater::rules_for(version("0.7.1")), key.public_base64(),
      std::nullopt, nullptr};
  struct Case {
    const char* name;
    fs::path archive;
    fs::path signature;
  };
  const Case cases[] = {
      {"archive through a link", root / "archive-link", root / "release.minisig"},
      {"signature through a link", root / "release.tar.gz", root / "signature-link"},
      {"archive is a pipe", root / "fifo", root / "release.minisig"},
      {"signature is a pipe", root / "release.tar.gz", root / "fifo"},
      {"archive is a folder", root.path(), root / "release.minisig"},
      {"missing archive", root / "missing", root / "release.minisig"},
      {"oversize signature", root / "release.tar.gz", root / "huge.minisig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed =
        updater::install_as_administrator({c.archive, c.signature, version("0.7.2")}, install);
    EXPECT_FALSE(installed);
    expect_untouched();
  }
  ASSERT_TRUE(updater::install_as_administrator(
      {root / "release.tar.gz", root / "release.minisig", version("0.7.2")}, install));
  EXPECT_EQ(started_version(bundle()), "0.7.2");
}

TEST(InstallMode, ArgumentsAreReadStrictly) {
  using Args = std::vector<std::string>;
  const std::string exe = "/opt/Orlend/" + kInstaller;
  auto parsed = updater::parse_install_mode({exe, "/tmp/d/a.tar.gz", "/tmp/d/a.minisig", "0.8.0"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->archive, "/tmp/d/a.tar.gz");
  EXPECT_EQ(parsed->signature, "/tmp/d/a.minisig");
  EXPECT_EQ(parsed->offered, version("0.8.0"));
  const Args refused[] = {
      {exe},
      {exe, "/tmp/a", "/tmp/s"},
      {exe, "/tmp/a", "/tmp/s", "0.8.0", "/opt/elsewhere"},
      {exe, "--bundle=/opt/elsewhere", "/tmp/a", "/tmp/s"},
      {exe, "--install-update", "/tmp/a", "/tmp/s"},
      {exe, "a.tar.gz", "/tmp/s", "0.8.0"},
      {exe, "/tmp/a", "s.minisig", "0.8.0"},
      {exe, "", "/tmp/s", "0.8.0"},
      {exe, "/", "/tmp/s", "0.8.0"},
      {exe, "/tmp/../etc/a", "/tmp/s", "0.8.0"},
      {exe, "/tmp/./a", "/tmp/s", "0.8.0"},
      {exe, "/tmp/a/", "/tmp/s", "0.8.0"},
      {exe, "/tmp//a", "/tmp/s", "0.8.0"},
      {exe, "-/tmp/a", "/tmp/s", "0.8.0"},
      {exe, "/tmp/a", "/tmp/s", "v0.8.0"},
      {exe, "/tmp/a", "/tmp/s", "0.8"},
      {exe, "/tmp/a", "/tmp/s", ""},
  };
  for (const auto& args : refused) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_FALSE(updater::parse_install_mode(args)) << shown;
  }
}

// Every release here is signed with the release key; only what its
// release.json says decides. Through the user's own install and through the
// install program alike, only a newer release for this computer, the one
// offered, replaces the bundle.
TEST_F(AdminInstall, OnlyTheOfferedNewerReleaseForThisComputerIsInstalled) {
  const std::string here(build_constants::kRuntimePlatform);
  struct Case {
    const char* name;
    std::string version;                  // what the bundle's executable says
    std::optional<std::string> manifest;  // release.json; none: no such file
    std::string error;                    // a part of the refusal's text; empty: installed
  };
  const Case cases[] = {
      {"older", "0.6.0", release_json("0.6.0"), "0.6.0 is not newer than the installed 0.7.1"},
      {"equal", "0.7.1", release_json("0.7.1"), "0.7.1 is not newer than the installed 0.7.1"},
      {"pre-release of the installed", "0.7.1-rc.1", release_json("0.7.1-rc.1"), "is not newer"},
      {"another machine's", "0.7.2", release_json("0.7.2", "linux-aarch64"),
       "the release is for linux-aarch64, not for this computer (" + here + ")"},
      {"another system's", "0.7.2", release_json("0.7.2", "darwin-" + here.substr(6)),
       "not for this computer"},
      {"not the one offered", "0.7.3", release_json("0.7.3"), "0.7.3 is not the offered 0.7.2"},
      {"no release file", "0.7.2", std::nullopt, "does not say what it is"},
      {"empty file", "0.7.2", "", "malformed"},
      {"not an object", "0.7.2", "[\"0.7.2\", \"" + here + "\"]", "malformed"},
      {"no platform", "0.7.2", "{\"version\": \"0.7.2\"}", "malformed"},
      {"no version", "0.7.2", "{\"platform\": \"" + here + "\"}", "malformed"},
      {"a third member", "0.7.2",
       "{\"version\": \"0.7.2\", \"platform\": \"" + here + "\", \"notes\": \"\"}", "malformed"},
      {"a repeated member", "0.7.2",
       "{\"version\": \"0.7.3\", \"version\": \"0.7.2\", \"platform\": \"" + here + "\"}",
       "malformed"},
      {"version with a v", "0.7.2", release_json("v0.7.2"), "malformed"},
      {"version not text", "0.7.2", "{\"version\": 7, \"platform\": \"" + here + "\"}",
       "malformed"},
      {"text after the object", "0.7.2", release_json("0.7.2") + "x", "malformed"},
      {"newer for this computer", "0.7.2", release_json("0.7.2"), ""},
  };
  for (bool privileged : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(privileged ? "install program, " : "") + c.name);
      fs::remove_all(bundle());
      make_bundle(bundle(), "0.7.1");
      options.may_write = [privileged](const fs::path&) { return !privileged; };
      admin.error.clear();
      auto installed = install(bundle_archive_with(c.version, c.manifest));
      const std::string error = privileged ? admin.error : installed ? "" : installed.error();
      if (c.error.empty()) {
        ASSERT_TRUE(installed) << installed.error() << " " << admin.error;
        EXPECT_EQ(started_version(bundle()), "0.7.2");
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
        continue;
      }
      ASSERT_FALSE(installed);
      if (privileged) {
        EXPECT_EQ(installed.error(), updater::kMoveFailed);
      }
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      expect_untouched();
    }
  }
  // A release file that is a link, even to a file of the bundle, says nothing.
  fs::remove_all(bundle());
  make_bundle(bundle(), "0.7.1");
  options.may_write = [](const fs::path&) { return true; };
  auto linked = install(TarWriter()
                            .dir("Orlend/")
                            .file("Orlend/" + kExecutable, "#!/bin/sh\necho 0.7.2\n", "0000755")
                            .file("Orlend/" + kInstaller, "#!/bin/sh\n", "0000755")
                            .file("Orlend/real.json", release_json("0.7.2"))
                            .symlink("Orlend/release.json", "real.json")
                            .tgz());
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("does not say what it is"), std::string::npos) << linked.error();
  expect_untouched();
}

// A second install, by the user or by the install program, started while
// another holds the place (before it removed the leftovers, and with its new
// bundle unpacked just before the swap), fails at once and touches nothing of
// the first, which installs its release whole.
TEST_F(AdminInstall, OneInstallAtATime) {
  struct Case {
    bool first_privileged;
    bool second_privileged;
    InstallStep during;
  };
  std::vector<Case> cases;
  for (bool first : {false, true}) {
    for (bool second : {false, true}) {
      for (InstallStep during : {InstallStep::Locked, InstallStep::Unpacked}) {
        cases.push_back({first, second, during});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first_privileged ? "install program" : "user") + " first, " +
                 (c.second_privileged ? "install program" : "user") + " second, at step " +
                 std::to_string(static_cast<int>(c.during)));
    fs::remove_all(bundle());
    make_bundle(bundle(), "0.7.1");
    bool second_is_running = false;
    bool privileged = c.first_privileged;
    options.may_write = [&privileged](const fs::path&) { return !privileged; };
    std::optional<support::Result<void, std::string>> second;
    std::string second_error;
    auto start_second = [&](InstallStep step) {
      if (step != c.during || second_is_running) return;
      second_is_running = true;
      privileged = c.second_privileged;
      admin.error.clear();
      second.emplace(install(bundle_archive("0.7.3"), "", "0.7.3"));
      second_error = c.second_privileged ? admin.error : second->ok() ? "" : second->error();
      privileged = c.first_privileged;
    };
    options.after_step = start_second;
    admin.after_step = start_second;
    auto first = install(bundle_archive("0.7.2"));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_NE(second_error.find("is in progress"), std::string::npos) << second_error;
    ASSERT_TRUE(first) << first.error() << " " << admin.error;
    EXPECT_EQ(started_version(bundle()), "0.7.2");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
    options.after_step = nullptr;
    admin.after_step = nullptr;
  }
}

// The installs' lock is a file beside the bundle that only the installing
// user may open: another user, holding every lock it can take on the place,
// the bundle and everything in them, stops no install, by the user or by the
// install program, however many run one after the other.
TEST_F(AdminInstall, AnotherUsersLocksStopNoInstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  for (bool privileged : {false, true}) {
    SCOPED_TRACE(privileged ? "install program" : "user");
    OpenFolder open;
    const fs::path apps = open / "apps";
    const fs::path bundle = apps / "Orlend";
    fs::create_directories(apps);
    ASSERT_EQ(::chmod(apps.c_str(), 0755), 0);
    make_bundle(bundle, "0.7.1");
    Locker locker(apps);
    ASSERT_TRUE(locker.holds_more_than(4));  // the place, the bundle and its files
    ASSERT_EQ(::access((apps / ".Orlend.lock").c_str(), F_OK), -1);
    for (const std::string release : {"0.7.2", "0.7.3"}) {
      SCOPED_TRACE(release);
      const int held = locker.held();
      const std::string archive = bundle_archive(release);
      const std::string signature = unbase64(key.sign(archive));
      support::Result<void, std::string> installed;
      if (privileged) {
        write_text(open / "release.tar.gz", archive);
        write_text(open / "release.minisig", signature);
        updater::PrivilegedInstall install{
            bundle,       kExecutable, updater::rules_for(version("0.7.1")), key.public_base64(),
            std::nullopt, nullptr};
        installed = updater::install_as_administrator(
            {open / "release.tar.gz", open / "release.minisig", version(release)}, install);
      } else {
        options.may_write = [](const fs::path&) { return true; };
        auto downloaded_release = downloaded(scratch(), archive, signature);
        installed = updater::install_bundle(*downloaded_release, bundle, rules(release), options);
      }
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(started_version(bundle), release);
      // The locker takes the new bundle's files too before the next install.
      EXPECT_TRUE(locker.holds_more_than(held));
    }
    EXPECT_EQ(listing(apps), (std::vector<std::string>{".Orlend.lock", "Orlend"}));
  }
}

// A lock file that anyone but the installing user could have opened (and so
// hold) is refused, with the same clear answer, before anything changes.
TEST_F(AdminInstall, ALockFileThatIsNotTheUsersOwnIsRefused) {
  const fs::path lock = place() / ".Orlend.lock";
  const fs::path elsewhere = root / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"readable by others",
       [&] {
         write_text(lock, "");
         fs::permissions(lock, fs::perms(0644));
       }},
      {"a link to a private file",
       [&] {
         write_text(elsewhere, "");
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_symlink(elsewhere, lock);
       }},
      {"a second link of a private file",
       [&] {
         write_text(elsewhere, "");
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_hard_link(elsewhere, lock);
       }},
      {"a folder",
       [&] {
         fs::create_directory(lock);
         fs::permissions(lock, fs::perms(0700));
       }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&] {
                       write_text(lock, "");
                       fs::permissions(lock, fs::perms(0600));
                       ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                     }});
  }
  for (bool privileged : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(privileged ? "install program, " : "") + c.name);
      options.may_write = [privileged](const fs::path&) { return !privileged; };
      admin.error.clear();
      c.make();
      auto installed = install(bundle_archive("0.7.2"));
      ASSERT_FALSE(installed);
      const std::string error = privileged ? admin.error : installed.error();
      EXPECT_EQ(error, "the install lock " + lock.string() +
                           " is not a private file of the installing user; remove it");
      EXPECT_EQ(started_version(bundle()), "0.7.1");
      auto names = listing(place());
      EXPECT_EQ(names, (std::vector<std::string>{".Orlend.lock", "Orlend"}));
      fs::remove_all(lock);
      fs::remove_all(elsewhere);
    }
  }
  ASSERT_TRUE(install(bundle_archive("0.7.2")));
  EXPECT_EQ(started_version(bundle()), "0.7.2");
}

// A leftover of an earlier install that cannot be removed fails the next
// install, saying so, instead of being passed over: failing installs never
// pile up folders beside the bundle. Once it can be removed, the next
// install removes it and completes.
TEST_F(AdminInstall, ALeftoverThatCannotBeRemovedFailsTheInstall) {
  const fs::path leftover = place() / ".Orlend.update-abc123";
  const fs::path stuck = leftover / "Orlend" / "old";
  fs::create_directories(stuck.parent_path());
  write_text(stuck, "x");
  // Root may remove anything but an immutable file; anyone else, nothing
  // in a folder they may not write.
  auto hold = [&](bool held) {
    if (::geteuid() != 0) {
      fs::permissions(stuck.parent_path(), fs::perms(held ? 0555 : 0755));
      return true;
    }
    support::UniqueFd fd(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = held ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  if (!hold(true)) GTEST_SKIP() << "this file system has no immutable files";
  // Whatever fails below, the leftover is removable again afterwards.
  struct Removable {
    const decltype(hold)& release;
    ~Removable() { (void)release(false); }
  } removable{hold};
  for (bool privileged : {false, true}) {
    SCOPED_TRACE(privileged ? "install program" : "user");
    options.may_write = [privileged](const fs::path&) { return !privileged; };
    admin.error.clear();
    auto installed = install(bundle_archive("0.7.2"));
    ASSERT_FALSE(installed);
    const std::string error = privileged ? admin.error : installed.error();
    EXPECT_TRUE(
        error.starts_with("cannot remove " + leftover.string() + ", left by an earlier install: "))
        << error;
    EXPECT_EQ(started_version(bundle()), "0.7.1");
    EXPECT_EQ(beside_bundle(), (std::vector<std::string>{".Orlend.update-abc123", "Orlend"}));
  }
  ASSERT_TRUE(hold(false));
  ASSERT_TRUE(install(bundle_archive("0.7.2")));
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
}

// Before the exchange every file and folder of the new bundle is on the disk,
// and the exchange (the place's folder) is before the old bundle goes: a
// power cut at any moment leaves one whole bundle, never names with empty
// files. Seen in the system calls the install makes, on both paths.
TEST_F(AdminInstall, TheNewBundleIsOnTheDiskBeforeTheExchangeAndTheExchangeBeforeTheRemoval) {
  for (bool privileged : {false, true}) {
    SCOPED_TRACE(privileged ? "install program" : "user");
    fs::remove_all(bundle());
    make_bundle(bundle(), "0.7.1");
    options.may_write = [privileged](const fs::path&) { return !privileged; };
    const std::string archive = bundle_archive("0.7.2");
    const std::string signature = unbase64(key.sign(archive));
    const auto calls =
        traced("fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,unlinkat,rmdir",
               [&] { ::_exit(install(archive, signature) ? 0 : 1); });
    ASSERT_EQ(started_version(bundle()), "0.7.2");
    const std::size_t exchanged = find_line(calls, "RENAME_EXCHANGE) = 0");
    ASSERT_NE(exchanged, std::string::npos) << ::testing::PrintToString(calls);
    // renameat2(AT_FDCWD, "<new bundle>", AT_FDCWD, "<bundle>", RENAME_EXCHANGE)
    const std::string& exchange = calls[exchanged];
    const std::size_t quote = exchange.find('"');
    const std::string fresh = exchange.substr(quote + 1, exchange.find('"', quote + 1) - quote - 1);
    ASSERT_TRUE(fresh.starts_with((place() / ".Orlend.update-").string())) << exchange;
    for (const auto& relative : tree(bundle())) {
      SCOPED_TRACE(relative);
      const std::string path = relative.empty() ? fresh : fresh + "/" + relative;
      EXPECT_LT(find_line(calls, "<" + path + ">)"), exchanged);
    }
    const std::size_t place_flushed = find_line(calls, "<" + place().string() + ">)", exchanged);
    ASSERT_NE(place_flushed, std::string::npos);
    EXPECT_NE(calls[place_flushed].find("fsync("), std::string::npos) << calls[place_flushed];
    const std::size_t first_removal =
        std::min(find_line(calls, "unlinkat(", exchanged), find_line(calls, "rmdir(", exchanged));
    ASSERT_NE(first_removal, std::string::npos);  // the old bundle goes
    EXPECT_GT(first_removal, place_flushed);
  }
}

// The install program reads a named file only when the calling user could,
// and only a regular file: a file of a folder only root may enter, a root-only
// file, a device and a pipe get the very answer of a missing file, at once,
// and change nothing. Needs root, as pkexec's programs run.
TEST_F(AdminInstall, TheInstallProgramReadsOnlyWhatTheCallerCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string capabilities_before = effective_capabilities();
  auto nobody = updater::caller_from("65534");
  ASSERT_TRUE(nobody) << nobody.error();
  ASSERT_TRUE(nobody->has_value());
  // A place every user may pass through, below the root-only test folders.
  OpenFolder open_folder;
  const fs::path open = open_folder.path();
  const std::string archive = bundle_archive("0.7.2");
  const std::string signature = unbase64(key.sign(archive));
  auto put = [](const fs::path& path, const std::string& bytes, mode_t mode) {
    write_text(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  put(open / "release.tar.gz", archive, 0644);
  put(open / "release.minisig", signature, 0644);
  put(open / "root-only.tar.gz", archive, 0600);
  put(open / "root-only.minisig", signature, 0600);
  fs::create_directory(open / "private");
  ASSERT_EQ(::chmod((open / "private").c_str(), 0700), 0);
  put(open / "private" / "release.tar.gz", archive, 0644);
  put(open / "private" / "release.minisig", signature, 0644);
  // An open folder inside it, the working folder of another root process:
  // its process link leads there past the root-only folder.
  const fs::path inner = open / "private" / "inner";
  fs::create_directory(inner);
  ASSERT_EQ(::chmod(inner.c_str(), 0755), 0);
  put(inner / "release.tar.gz", archive, 0644);
  put(inner / "release.minisig", signature, 0644);
  const pid_t working = ::fork();
  ASSERT_GE(working, 0);
  if (working == 0) {
    if (::chdir(inner.c_str()) == 0) ::pause();
    ::_exit(1);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{working};
  const fs::path linked = fs::path("/proc") / std::to_string(working) / "cwd";
  for (int i = 0; i < 1000 && fs::read_symlink(linked) != inner; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(fs::read_symlink(linked), inner);
  ASSERT_EQ(::mkfifo((open / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((open / "fifo").c_str(), 0666), 0);

  updater::PrivilegedInstall install{
      bundle(), kExecutable, updater::rules_for(version("0.7.1")), key.public_base64(),
      **nobody, nullptr};
  auto run = [&](const fs::path& archive_path, const fs::path& signature_path) {
    return updater::install_as_administrator({archive_path, signature_path, version("0.7.2")},
                                             install);
  };
  const fs::path good_archive = open / "release.tar.gz";
  const fs::path good_signature = open / "release.minisig";
  struct Case {
    const char* name;
    fs::path named;
    fs::path named_signature;  // empty: `named`
  };
  const Case cases[] = {
      {"missing", open / "missing", {}},
      {"in a root-only folder", open / "private" / "release.tar.gz",
       open / "private" / "release.minisig"},
      {"root-only file", open / "root-only.tar.gz", open / "root-only.minisig"},
      {"device", "/dev/null", {}},
      {"pipe", open / "fifo", {}},
      {"folder", open, {}},
      {"through another root process's link", linked / "release.tar.gz",
       linked / "release.minisig"},
  };
  for (bool as_signature : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(as_signature ? "signature: " : "archive: ") + c.name);
      const auto started = std::chrono::steady_clock::now();
      const fs::path& signature_path = c.named_signature.empty() ? c.named : c.named_signature;
      auto installed =
          as_signature ? run(good_archive, signature_path) : run(c.named, good_signature);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), as_signature ? "the signature file is unreadable"
                                                : "the release archive is unreadable");
      expect_untouched();
    }
  }
  // The same files, where the caller may read them, install; run by root
  // itself (no caller named) the root-only ones do too.
  auto installed = run(good_archive, good_signature);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  fs::remove_all(bundle());
  make_bundle(bundle(), "0.7.1");
  install.caller.reset();
  installed = run(open / "private" / "release.tar.gz", open / "root-only.minisig");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(started_version(bundle()), "0.7.2");
  // The rights are the process's own again, its capabilities included.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(effective_capabilities(), capabilities_before);
}

TEST(InstallMode, TheCallerIsWhomPkexecNames) {
  auto root = updater::caller_from(nullptr);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->has_value());
  auto nobody = updater::caller_from("65534");
  ASSERT_TRUE(nobody) << nobody.error();
  ASSERT_TRUE(nobody->has_value());
  EXPECT_EQ((*nobody)->uid, 65534u);
  EXPECT_EQ((*nobody)->gid, 65534u);
  EXPECT_EQ((*nobody)->groups, std::vector<gid_t>{65534u});
  for (const char* bad :
       {"", "x", "-1", "+5", "1 ", " 1", "0x10", "4294967295", "99999999999", "123456789"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(updater::caller_from(bad));
  }
}

// A process killed after each step leaves either the old or the new bundle,
// whole and startable; the next install then completes. The same holds for
// the install program.
TEST_F(AdminInstall, KilledAtEachStepLeavesOneWholeBundle) {
  struct Case {
    bool privileged;
    InstallStep kill_after;
    const char* expected;
  };
  const Case cases[] = {
      {false, InstallStep::Locked, "0.7.1"},  {false, InstallStep::Unpacked, "0.7.1"},
      {false, InstallStep::Swapped, "0.7.2"}, {false, InstallStep::Removed, "0.7.2"},
      {true, InstallStep::Locked, "0.7.1"},   {true, InstallStep::Copied, "0.7.1"},
      {true, InstallStep::Unpacked, "0.7.1"}, {true, InstallStep::Swapped, "0.7.2"},
      {true, InstallStep::Removed, "0.7.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.privileged ? "install program, " : "") + c.expected);
    fs::remove_all(bundle());
    make_bundle(bundle(), "0.7.1");
    options.may_write = [&c](const fs::path&) { return !c.privileged; };
    const std::string archive = bundle_archive("0.7.2");
    const std::string signature = unbase64(key.sign(archive));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto die = [&](InstallStep step) {
        if (step == c.kill_after) ::raise(SIGKILL);
      };
      options.after_step = die;
      admin.after_step = die;
      (void)install(archive, signature);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(started_version(bundle()), c.expected);

    fs::remove_all(scratch());  // the killed process's download folder
    fs::create_directories(scratch());
    ASSERT_TRUE(install(bundle_archive("0.7.3"), "", "0.7.3"));
    EXPECT_EQ(started_version(bundle()), "0.7.3");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Orlend"});
  }
}

// pkexec is the one at its fixed path; a stand-in that the user's processes
// put first on PATH never runs, and nothing from the environment changes that.
class Pkexec : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(root / "bin");
    write_text(root / "bin" / "pkexec", "#!/bin/sh\ntouch " + (root / "ran").string() + "\n");
    fs::permissions(root / "bin" / "pkexec", fs::perms(0755));
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }
  // A stand-in at a fixed path, through the test seam.
  fs::path stand_in(const std::string& body) {
    write_text(root / "pkexec-stand-in", "#!/bin/sh\n" + body + "\n");
    fs::permissions(root / "pkexec-stand-in", fs::perms(0755));
    return root / "pkexec-stand-in";
  }
  test_doubles::TempFolder root;
  std::string saved_path;
};

TEST_F(Pkexec, ThePkexecOnPathIsNeverRun) {
  test_doubles::RecordingProcessRunner recorded;
  platform::PkexecRunner runner(recorded);
  auto ran = runner.run({"/bin/true"});
  if (::access(platform::kPkexecPath.data(), X_OK) == 0) {
    ASSERT_EQ(recorded.started(), 1u);
    EXPECT_EQ(recorded.specs()[0].program, fs::path(platform::kPkexecPath));
    EXPECT_EQ(recorded.specs()[0].args, std::vector<std::string>{"/bin/true"});
  } else {
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), platform::AdminFailure::unavailable);
    EXPECT_EQ(recorded.started(), 0u);
  }
  // With real processes: whatever happens, the stand-in on PATH never runs.
  support::PosixProcessRunner processes;
  platform::PkexecRunner real(processes);
  (void)real.run({"/bin/true"});
  EXPECT_FALSE(fs::exists(root / "ran"));
}

TEST_F(Pkexec, AnswersFollowPkexecsStatus) {
  support::PosixProcessRunner processes;
  struct Case {
    const char* name;
    const char* body;  // nullptr: no program at the path
    std::vector<std::string> argv;
    std::optional<platform::AdminFailure> failure;
  };
  const Case cases[] = {
      {"granted", "exec \"$@\"", {"/bin/true"}, std::nullopt},
      {"granted, the command fails", "exec \"$@\"", {"/bin/false"}, platform::AdminFailure::failed},
      {"dismissed", "exit 126", {"/bin/true"}, platform::AdminFailure::refused},
      {"not authorised", "exit 127", {"/bin/true"}, platform::AdminFailure::refused},
      {"killed", "kill -9 $$", {"/bin/true"}, platform::AdminFailure::failed},
      {"missing", nullptr, {"/bin/true"}, platform::AdminFailure::unavailable},
      {"relative program", "exec \"$@\"", {"true"}, platform::AdminFailure::unavailable},
      {"no program", "exec \"$@\"", {}, platform::AdminFailure::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = c.body != nullptr ? stand_in(c.body) : root / "no-pkexec";
    platform::PkexecRunner runner(processes, path);
    auto ran = runner.run(c.argv);
    if (c.failure) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error(), *c.failure);
    } else {
      EXPECT_TRUE(ran);
    }
  }
  EXPECT_FALSE(fs::exists(root / "ran"));
}

}  // namespace
}  // namespace updater_test
