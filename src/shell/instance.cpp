/*
 * Keeps one running instance per user through an exclusive flock on a file in a private folder
 * plus a Unix socket beside it. `claim` loops: whoever takes the lock binds and listens on the
 * socket; anyone else encodes its launch with `encode_launch`, sends it over the socket and waits
 * for the single acknowledgement byte, retrying until `patience` runs out. The holder's `listen`
 * starts one thread running `serve`, which polls the listener, a wake pipe and every pending
 * connection, decodes each finished message and hands it to the callback. `release` writes to the
 * wake pipe, joins that thread, then removes the socket and drops the lock.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/unix_socket.h"

namespace shell {

namespace {

// Every encoded message starts with these bytes; `decode_launch` refuses input without them.
constexpr std::string_view kMagic = "CVL1";
// The one byte the holder writes back after `on_message` accepts a launch; `hand_over` counts a
// delivery only when exactly this byte arrives.
constexpr char kAck = 'K';
// How long one connection may take to deliver its whole message, and how
// many may be under way at once; a later one pushes out the oldest.
constexpr std::chrono::milliseconds kMessageDeadline{2000};
constexpr std::size_t kMaxConnections = 16;
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

// Appends the low 32 bits, least significant byte first: 300 becomes 0x2c 0x01 0x00 0x00.
void put_u32(std::string& out, std::size_t value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xffu);
}

// Each byte goes through unsigned char before widening, so a byte of 0x80 or more does not
// sign-extend into the upper bits. On success the four bytes are consumed from `in`; on failure
// `in` is left untouched.
bool get_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)]))
             << (8 * i);
  }
  in.remove_prefix(4);
  return true;
}

// A length prefix followed by that many bytes; false when fewer remain than the prefix claims.
bool get_text(std::string_view& in, std::string& text) {
  std::uint32_t length = 0;
  if (!get_u32(in, length) || in.size() < length) return false;
  text.assign(in.substr(0, length));
  in.remove_prefix(length);
  return true;
}

// SO_PEERCRED reports the peer's credentials as recorded at connect time, compared here with this
// process's effective uid.
bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == geteuid();
}

// Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 us. Failures of
// setsockopt are ignored.
void set_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE. Partial sends are
// resumed; a zero return counts as failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One attempt to hand `payload` to the lock's holder. True once acknowledged.
bool hand_over(const std::string& socket_path, const std::string& payload,
               std::chrono::milliseconds timeout) {
  // Both the send and the wait for the acknowledgement are bounded by the socket timeouts set
  // below.
  auto address = support::unix_socket_address(socket_path);
  if (!address) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool delivered = false;
  set_timeout(fd, timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
      same_user(fd) && write_all(fd, payload) && ::shutdown(fd, SHUT_WR) == 0) {
    char ack = 0;
    ssize_t n;
    do {
      n = ::recv(fd, &ack, 1, 0);
    } while (n < 0 && errno == EINTR);
    delivered = n == 1 && ack == kAck;
  }
  ::close(fd);
  return delivered;
}

}  // namespace

// Example: args {"a"} and cwd "/" give "CVL1", 01 00 00 00, 01 00 00 00 'a', 01 00 00 00 '/', 18
// bytes in all.
std::string encode_launch(const LaunchMessage& message) {
  std::string out(kMagic);
  put_u32(out, message.args.size());
  for (const auto& arg : message.args) {
    put_u32(out, arg.size());
    out += arg;
  }
  put_u32(out, message.cwd.size());
  out += message.cwd;
  return out;
}

std::optional<LaunchMessage> decode_launch(std::string_view bytes) {
  if (bytes.size() > kMaxLaunchBytes || !bytes.starts_with(kMagic)) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  // The count is checked before `resize`, so a forged count cannot make it allocate more than
  // kMaxLaunchArgs strings.
  if (!get_u32(bytes, count) || count > kMaxLaunchArgs) return std::nullopt;
  LaunchMessage message;
  message.args.resize(count);
  for (auto& arg : message.args) {
    if (!get_text(bytes, arg)) return std::nullopt;
  }
  // Bytes left after the working folder make the whole message invalid.
  if (!get_text(bytes, message.cwd) || !bytes.empty()) return std::nullopt;
  return message;
}

support::Result<std::filesystem::path, std::string> private_runtime_folder(
    std::string_view identifier) {
  std::filesystem::path base;
  // Only absolute paths are accepted; a relative or empty variable falls through to the next
  // choice, ending at $HOME/.cache.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    base = runtime;
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && cache[0] == '/') {
      base = cache;
    } else if (home && home[0] == '/') {
      base = std::filesystem::path(home) / ".cache";
    } else {
      return support::fail(std::string("no runtime folder"));
    }
  }
  std::filesystem::path folder = base / std::string(identifier);
  // EEXIST is accepted, so an existing path goes on to the checks below instead of failing here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return support::fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat, not stat, so a symbolic link is seen as a link and fails the folder check.
  if (::lstat(folder.c_str(), &st) != 0) {
    return support::fail("cannot inspect " + folder.string());
  }
  if (!S_ISDIR(st.st_mode)) {
    return support::fail(folder.string() + " is not a folder");
  }
  if (st.st_uid != ::geteuid()) {
    return support::fail(folder.string() + " belongs to another user");
  }
  // chmod runs only when group or other bits are set.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return support::fail("cannot make " + folder.string() + " private");
  }
  return folder;
}

InstanceLock::InstanceLock(std::filesystem::path folder, int lock_fd, int listen_fd)
    : folder_(std::move(folder)),
      socket_path_((folder_ / kSocketName).string()),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd) {}

support::Result<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>, std::string>
InstanceLock::claim(const std::filesystem::path& folder, const LaunchMessage& message,
                    std::chrono::milliseconds patience) {
  const std::string lock_path = (folder / kLockName).string();
  // The lock and socket names are resolved relative to this descriptor through openat, unlinkat
  // and fchmodat; FolderGuard closes it on every return path.
  const int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    return support::fail("cannot open " + folder.string() + ": " + std::strerror(errno));
  }
  struct FolderGuard {
    int fd;
    ~FolderGuard() { ::close(fd); }
  } folder_guard{folder_fd};
  const std::string socket_path = support::reachable_socket_path(folder, folder_fd, kSocketName);
  const std::string payload = encode_launch(message);
  // A message the holder would refuse is not sent at all.
  const bool deliverable = payload.size() <= kMaxLaunchBytes;
  // The deadline is fixed once, so `patience` bounds the whole loop rather than each attempt.
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    // Reopened on every pass; O_NOFOLLOW refuses a symbolic link planted under the lock's name.
    int lock_fd = ::openat(folder_fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
      return support::fail("cannot open " + lock_path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(lock_fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
      ::close(lock_fd);
      return support::fail(lock_path + " is not this user's file");
    }
    // The kernel releases a flock when its holder's descriptors close, including on a crash, which
    // is why any socket still present at this point is left over.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // First instance: a socket left by a holder that died is stale.
      ::unlinkat(folder_fd, kSocketName, 0);
      int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      auto address = support::unix_socket_address(socket_path);
      if (listen_fd < 0 || !address ||
          ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
          ::fchmodat(folder_fd, kSocketName, 0600, 0) != 0 || ::listen(listen_fd, 16) != 0) {
        // The message is built before any close so errno still belongs to the call that failed.
        std::string error =
            "cannot listen on " + (folder / kSocketName).string() + ": " + std::strerror(errno);
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return support::fail(error);
      }
      return std::pair{Outcome::first,
                       std::unique_ptr<InstanceLock>(new InstanceLock(folder, lock_fd, listen_fd))};
    }
    ::close(lock_fd);
    if (!deliverable) {
      return std::pair{Outcome::unanswered, std::unique_ptr<InstanceLock>()};
    }
    auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // At least 100 ms per attempt: with the deadline passed by 30 ms, `left` is -30 and the
    // attempt still gets 100 ms.
    if (hand_over(socket_path, payload, std::max(left, std::chrono::milliseconds(100)))) {
      return std::pair{Outcome::handed_over, std::unique_ptr<InstanceLock>()};
    }
    // Checked after the attempt, so at least one hand-over is tried even with zero patience.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::pair{Outcome::unanswered, std::unique_ptr<InstanceLock>()};
    }
    // The holder is still binding its socket, or just went away.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::listen(std::function<bool(LaunchMessage)> on_message) {
  // Only one listener; after `release` has closed the listener this does nothing. A failing pipe2
  // leaves no listener.
  if (thread_.joinable() || listen_fd_ < 0) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  // The thread uses `this`, so `release` must join it before the object goes away.
  thread_ = std::thread([this, on_message = std::move(on_message)] { serve(on_message); });
}

namespace {

// A connection whose message is still arriving.
struct Incoming {
  int fd = -1;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

enum class Read { more, ended, dropped };

// Takes what has arrived without blocking. `ended` once the sender closed its
// side; `dropped` on an error or when the message grows past the limit.
Read read_available(Incoming& connection) {
  // The socket is non-blocking, so this drains until EAGAIN; the total for one connection is
  // capped at kMaxLaunchBytes.
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Read::more : Read::dropped;
    if (n == 0) return Read::ended;
    if (connection.bytes.size() + static_cast<std::size_t>(n) > kMaxLaunchBytes) {
      return Read::dropped;
    }
    connection.bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// One thread serves every connection at once, each against its own deadline
// for the whole message, so a sender that trickles its bytes (or sends too
// many) holds up no other launch.
void InstanceLock::serve(std::function<bool(LaunchMessage)> on_message) {
  std::vector<Incoming> incoming;
  auto drop = [&](std::size_t index) {
    ::close(incoming[index].fd);
    incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(index));
  };
  while (true) {
    // Rebuilt on every pass: index 0 is the listener, 1 the wake pipe, i + 2 is `incoming[i]`.
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    for (const auto& connection : incoming) fds.push_back({connection.fd, POLLIN, 0});
    // The nearest deadline, rounded up to whole milliseconds; with deadlines 700 ms and 1500 ms
    // away poll waits 700 ms, and with no connections it waits without limit.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& connection : incoming) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now).count();
      left = std::max<decltype(left)>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A byte or hang-up on the wake pipe means `release` wants the thread to end.
    if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) break;

    // Newest last; walking backwards keeps the indexes of the rest valid.
    for (std::size_t i = incoming.size(); i-- > 0;) {
      // Any event, including POLLHUP or POLLERR, goes to `read_available`, which then reports the
      // end or the error.
      if (fds[i + 2].revents == 0) continue;
      const Read read = read_available(incoming[i]);
      if (read == Read::more) continue;
      if (read == Read::ended) {
        // Without an acknowledgement the sender's `recv` gets 0 and `hand_over` reports failure.
        auto message = decode_launch(incoming[i].bytes);
        if (message && on_message(std::move(*message))) {
          char ack = kAck;
          write_all(incoming[i].fd, std::string_view(&ack, 1));
        }
      }
      // Every connection that finished or failed is closed and removed, acknowledged or not.
      drop(i);
    }
    const auto after = std::chrono::steady_clock::now();
    for (std::size_t i = incoming.size(); i-- > 0;) {
      if (incoming[i].deadline <= after) drop(i);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    while (true) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;  // nothing more waiting (or the listener failed for now)
      }
      if (!same_user(fd)) {
        ::close(fd);
        continue;
      }
      // The oldest pending connection is at index 0 because new ones are appended.
      if (incoming.size() >= kMaxConnections) drop(0);
      // The deadline counts from acceptance, so a slow sender gets kMessageDeadline in total,
      // however it spreads its bytes.
      incoming.push_back({fd, {}, after + kMessageDeadline});
    }
  }
  // The listener stays open; `release_for_exit` closes it.
  for (const auto& connection : incoming) ::close(connection.fd);
}

void InstanceLock::release() {
  // Wakes `serve`; the join must finish before the pipe is closed so the thread never polls a
  // closed descriptor.
  if (wake_write_ >= 0) {
    char byte = 0;
    [[maybe_unused]] ssize_t ignored = ::write(wake_write_, &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&wake_read_, &wake_write_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  release_for_exit();
}

// Uses only unlink and close. The socket is unlinked while the lock is still held, so a process
// that takes the lock afterwards cannot have its fresh socket removed by this one.
void InstanceLock::release_for_exit() noexcept {
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace shell
