#include "legacy/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace legacy {

namespace {

constexpr std::size_t kMaxTokenBytes = 512;
// A plain credential is one token; this bounds what a broken file can cost.
constexpr std::size_t kMaxCredentialFileBytes = 64 * 1024;

bool has_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto step = support::utf8::sequence_at(text, at);
    if (step.valid && support::utf8::is_white_space(step.scalar)) return true;
    at += step.length;
  }
  return false;
}

// The sync client runs under an exclusive lock. A probe takes only a shared
// one, so that probes at the same moment (this process's own included: flock
// conflicts between open files, not between processes) never count as a
// running client; only the client's exclusive lock makes it fail. 0 when the
// lock was free, else errno.
int probe_run_lock(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno;
  ::flock(fd, LOCK_UN);
  return 0;
}

}  // namespace

bool runtime_idle(const fs::path& home) {
  const fs::path lock_path = client_folder(home) / core::kClientLock;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  const bool idle = probe_run_lock(fd) == 0;
  ::close(fd);
  return idle;
}

bool run_lock_held(const fs::path& home) {
  const fs::path lock_path = client_folder(home) / core::kClientLock;
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = probe_run_lock(fd) == EWOULDBLOCK;
  ::close(fd);
  return held;
}

fs::path backup_dir(const fs::path& home) {
  return core::companion_folder(home) / core::kLegacyBackup;
}

support::Result<support::SecretText, LegacyError> read_token(const LegacyInstallation& installation,
                                                             SchedulerHost& host) {
  support::SecretText token;
  if (std::holds_alternative<Launchd>(installation.scheduler)) {
    auto bytes = support::read_file(installation.credential, kMaxCredentialFileBytes);
    if (!bytes) {
      // read_file does not say why; ask the file system once more for the kind.
      std::error_code ec;
      const auto status = fs::status(installation.credential, ec);
      if (!ec && fs::is_regular_file(status)) ec = std::make_error_code(std::errc::file_too_large);
      if (!ec) ec = std::make_error_code(std::errc::invalid_argument);
      return support::fail(LegacyError::io(ec));
    }
    if (!support::utf8::is_valid(*bytes)) {
      support::wipe(*bytes);
      return support::fail(LegacyError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    token = support::SecretText(support::utf8::trim(*bytes));
    support::wipe(*bytes);
  } else {
    auto decrypted = host.read_protected_credential(installation.credential);
    if (!decrypted) return support::fail(decrypted.error());
    token = std::move(decrypted.value());
  }
  if (token.empty() || token.size() > kMaxTokenBytes || has_white_space(token.view())) {
    return support::fail(LegacyError::credential());
  }
  return token;
}

std::optional<std::string> stored_client_id_of(const support::SecretText& text) {
  // Read like the managed-client item itself: a key given twice makes it unreadable.
  auto parsed = support::parse_strict(text, support::DuplicateKeys::Refuse);
  if (!parsed) return std::nullopt;
  std::optional<std::string> id;
  if (const support::Json* client = support::get_object(*parsed, "client")) {
    if (const std::string* value = support::get_string(*client, "id")) id = *value;
  }
  support::wipe_json(*parsed);
  return id;
}

}  // namespace legacy
