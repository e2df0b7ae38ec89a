// One running instance per user. The first launch holds an exclusive lock on
// a file in the user's runtime folder and listens on a Unix socket beside it;
// a later launch finds the lock taken, sends its arguments and working folder
// through the socket, waits for the acknowledgement and ends. No session bus
// is involved. The folder is created with mode 0700 and must belong to this
// user; the peer on the socket must be this user as well.
//
// Plain POSIX, no GLib: the listener runs on its own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace shell {

struct LaunchMessage {
  std::vector<std::string> args;  // the program path first
  std::string cwd;

  friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// A launch is a handful of arguments and one URL; anything larger is refused
// (a message is held in memory until the main thread takes it).
inline constexpr std::size_t kMaxLaunchArgs = 64;
inline constexpr std::size_t kMaxLaunchBytes = 64 * 1024;

// Wire form: "CVL1", then little-endian 32-bit counts and lengths.
std::string encode_launch(const LaunchMessage& message);
// None for anything malformed, truncated, followed by stray bytes or larger
// than the limits above.
std::optional<LaunchMessage> decode_launch(std::string_view bytes);

// $XDG_RUNTIME_DIR/<identifier> (else the user's runtime folder as GLib would
// choose it: the cache folder), created 0700 if missing. Fails when the
// path is a link or not a folder, belongs to another user, or cannot be made
// private. Blocking, cheap.
support::Result<std::filesystem::path, std::string> private_runtime_folder(
    std::string_view identifier);

class InstanceLock {
 public:
  enum class Outcome {
    first,        // this process holds the lock; the returned lock is set
    handed_over,  // the holder acknowledged `message`
    unanswered,   // another process holds the lock but took nothing in time
  };

  // Takes the lock in `folder` or hands `message` to its holder. `patience`
  // bounds how long a later launch keeps trying when the holder is still
  // starting (socket not yet bound) or slow to acknowledge. While another
  // process holds the lock this never answers `first`, however long the
  // holder stays silent; a message over the limits is not sent and answers
  // `unanswered`. Works whatever the length of the folder's path. An error
  // means the lock or the socket cannot be used at all, so whether another
  // instance runs is unknown: the caller must not run.
  static support::Result<std::pair<Outcome, std::unique_ptr<InstanceLock>>, std::string> claim(
      const std::filesystem::path& folder, const LaunchMessage& message,
      std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts the listener thread. Each well-formed message from this user,
  // complete within its deadline, is passed to `on_message` on that thread
  // and acknowledged when it answers true (it answers false when it cannot
  // take more). Nothing else is acknowledged.
  void listen(std::function<bool(LaunchMessage)> on_message);

  // Stops listening, removes the socket and drops the lock, so that a new
  // process can become the first instance. Idempotent; the destructor calls it.
  void release();

  // Async-signal-safe variant for the last moments of the process: removes
  // the socket file and closes the lock without joining the thread.
  void release_for_exit() noexcept;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  InstanceLock(std::filesystem::path folder, int lock_fd, int listen_fd);
  void serve(std::function<bool(LaunchMessage)> on_message);

  std::filesystem::path folder_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace shell
