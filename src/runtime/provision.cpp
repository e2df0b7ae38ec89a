#include "runtime/provision.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "core/app.h"
#include "core/paths.h"
#include "runtime/envelope.h"
#include "support/http.h"
#include "support/json.h"
#include "support/process.h"
#include "support/unique_fd.h"

namespace runtime {
namespace {

std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

// How often a waiting install looks at the lock again.
constexpr auto kLockPoll = std::chrono::milliseconds(100);

// Holds the process-wide install mutex and the advisory lock on the runtime
// folder's lock file for as long as it lives.
class InstallLock {
 public:
  ~InstallLock() {
    fd_ = support::UniqueFd();  // releases the advisory lock first
    if (owns_mutex_) install_mutex().unlock();
  }

  // Waits at most `wait` (on `clock`) for both locks; Io when the time runs
  // out or the lock file cannot be opened.
  support::Result<void, RuntimeError> acquire(const fs::path& root, support::Clock& clock,
                                              support::Duration wait) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return support::fail(RuntimeError::io(ec));
    fd_ = support::UniqueFd(
        ::open((root / kInstallLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.valid()) return support::fail(RuntimeError::io_errno(errno));
    const support::SystemTime deadline = clock.now() + wait;
    for (;;) {
      if (!owns_mutex_) owns_mutex_ = install_mutex().try_lock();
      if (owns_mutex_) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
        if (errno != EWOULDBLOCK && errno != EINTR)
          return support::fail(RuntimeError::io_errno(errno));
      }
      if (clock.now() >= deadline) {
        return support::fail(RuntimeError::io("another install holds the runtime folder"));
      }
      clock.sleep_for(kLockPoll);
    }
  }

 private:
  bool owns_mutex_ = false;
  support::UniqueFd fd_;  // closing it releases the advisory lock
};

// The installed runtime is kept: it is the offered one, or newer.
bool keeps(const std::optional<RuntimePointer>& current, const RuntimeManifest& manifest) {
  return current &&
         (current->runtime_id == manifest.runtime_id || is_downgrade(manifest, *current));
}

}  // namespace

support::Result<support::SecretText, RuntimeError> fetch_limited(const support::HttpClient& client,
                                                                 const std::string& url,
                                                                 std::uint64_t limit) {
  support::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.max_body = static_cast<std::size_t>(limit);
  // The feed and the archives carry no credential and may be served from elsewhere.
  request.redirects = support::Redirects::any_https;
  auto answer = client.send(request);
  if (!answer) {
    const support::HttpError& error = answer.error();
    if (error.status != 0 && !support::is_success(error.status)) {
      return support::fail(RuntimeError::http_status(static_cast<std::uint16_t>(error.status)));
    }
    if (error.kind == support::HttpErrorKind::TooLarge)
      return support::fail(RuntimeError::too_large());
    return support::fail(RuntimeError::network());
  }
  if (!support::is_success(answer->status)) {
    return support::fail(RuntimeError::http_status(static_cast<std::uint16_t>(answer->status)));
  }
  if (answer->body.size() > limit) return support::fail(RuntimeError::too_large());
  return std::move(answer->body);
}

support::Result<RuntimePointer, RuntimeError> ensure_runtime_in(const fs::path& home,
                                                                const support::HttpClient& client,
                                                                const TrustConfig& trust,
                                                                const InstallOptions& options) {
  const fs::path root = runtime_folder(home);
  auto feed_bytes =
      fetch_limited(client, trust.download_origin + std::string(kFeedPath), kFeedLimit);
  if (!feed_bytes) return support::fail(feed_bytes.error());
  // A key given twice anywhere in the feed refuses it: with two values for
  // one member, what is verified and what is used could differ.
  auto feed = support::parse_strict(feed_bytes->view(), support::DuplicateKeys::Refuse);
  if (!feed) return support::fail(RuntimeError::parse("the feed is not a JSON document"));
  auto selected = select_from_index(*feed, trust);
  if (!selected) return support::fail(selected.error());
  const RuntimeManifest& manifest = selected->manifest;

  std::optional<RuntimePointer> current = read_pointer(root, kCurrentPointer);
  if (keeps(current, manifest)) return *current;

  auto archive =
      fetch_limited(client, trust.download_origin + selected->archive_path, manifest.archive_size);
  if (!archive) {
    if (current) return *current;
    return support::fail(archive.error());
  }

  InstallLock lock;
  support::Clock& clock = options.clock != nullptr ? *options.clock : support::system_clock();
  if (auto held = lock.acquire(root, clock, options.lock_wait); !held) {
    return support::fail(held.error());
  }
  // Another install may have finished while this call downloaded.
  current = read_pointer(root, kCurrentPointer);
  if (keeps(current, manifest)) return *current;
  try {
    return install_verified(root, manifest, archive->view(), options);
  } catch (const std::exception& error) {
    return support::fail(RuntimeError::io(error.what()));
  } catch (...) {
    return support::fail(RuntimeError::io("the install task ended abnormally"));
  }
}

bool remove_unusable_install_lock(const fs::path& runtime_folder) {
  const fs::path lock = runtime_folder / kInstallLock;
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  // remove_all does not follow a link at the top: a link goes as a link.
  return fs::remove_all(lock, ec) > 0 && !ec;
}

support::Result<RuntimePointer, RuntimeError> ensure_runtime(const core::App& app,
                                                             const fs::path& home,
                                                             const support::HttpClient& client) {
  InstallOptions options;
  options.processes = &app.processes;
  return ensure_runtime_in(home, client, app.runtime_trust, options);
}

}  // namespace runtime
