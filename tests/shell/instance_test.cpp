/*
 * Exercises the single-instance machinery in shell. Launch messages are turned into bytes and
 * back, a private runtime folder is prepared under XDG_RUNTIME_DIR, and InstanceLock::claim
 * decides whether a launch becomes the first instance, hands its message to the holder over
 * "instance.sock", or gives up as unanswered. Each test works in its own TempFolder, so lock and
 * socket files never cross tests. A first instance must call listen before later claims can be
 * handed over. Inbox gathers what that listener's callback receives, under a mutex shared by the
 * listener's side and the test thread.
 */
#include "shell/instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Makes a unique folder under /tmp on construction and removes it, with everything inside, on
// destruction.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/corvane-instance-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    // Removal errors land in this code instead of being thrown, so a failed cleanup never throws
    // out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects the messages a first instance receives.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<shell::LaunchMessage> messages;

  // Returns true so it can be returned as the listener callback's answer. Notifying while the lock
  // is held wakes any wait_for that is blocked on the count.
  bool add(shell::LaunchMessage m) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(m));
    changed.notify_all();
    return true;
  }
  // Waits up to five seconds for at least count messages and returns false on timeout. The
  // predicate covers spurious wakeups and messages that arrived before the wait began.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5),
                            [&] { return messages.size() >= count; });
  }
};

// Every case must survive encode_launch then decode_launch unchanged: no arguments and an empty
// folder, an empty argument among others, embedded NUL and 0xff bytes, a 30000-byte argument and a
// non-ASCII folder. So the format cannot lean on terminators or on any text encoding.
TEST(LaunchMessage, RoundTripsArbitraryBytes) {
  shell::LaunchMessage cases[] = {
      {{}, ""},
      {{"/usr/bin/corvane"}, "/home/user"},
      {{"/usr/bin/corvane", "corvane://auth/callback?code=a&state=b", ""}, "/"},
      {{std::string("\xff\x00\xfe", 3), std::string(30000, 'x')}, "/tmp/\xd1\x8f"},
  };
  for (const auto& message : cases) {
    auto decoded = shell::decode_launch(shell::encode_launch(message));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, message);
  }
}

// Each entry in bad must be refused: empty input, a bare three-byte prefix, the first four bytes
// replaced, the last byte missing, one stray trailing byte, and a header whose count field is all
// 0xff bytes.
TEST(LaunchMessage, RefusesDamagedOrOversizedInput) {
  std::string good = shell::encode_launch({{"/bin/app", "corvane://x"}, "/home"});
  std::vector<std::string> bad = {
      "",
      "CVL",
      "XXXX" + good.substr(4),
      good.substr(0, good.size() - 1),         // truncated
      good + "x",                              // stray byte
      std::string("CVL1\xff\xff\xff\xff", 8),  // absurd count
  };
  // A launch is a handful of arguments and one URL.
  shell::LaunchMessage most{std::vector<std::string>(shell::kMaxLaunchArgs, "a"), "/"};
  // Exactly kMaxLaunchArgs arguments is accepted. One more argument is refused, and so is a single
  // argument of kMaxLaunchBytes bytes.
  EXPECT_TRUE(shell::decode_launch(shell::encode_launch(most)));
  most.args.push_back("a");
  bad.push_back(shell::encode_launch(most));
  bad.push_back(shell::encode_launch({{std::string(shell::kMaxLaunchBytes, 'a')}, ""}));
  for (const auto& bytes : bad) {
    // The input's size goes into the failure message so a failing case can be told apart.
    EXPECT_FALSE(shell::decode_launch(bytes)) << bytes.size();
  }
}

// private_runtime_folder makes the named folder under XDG_RUNTIME_DIR with mode 0700. It puts 0700
// back on an existing folder that has looser bits, and refuses a symlink or a regular file that
// stands in its place.
TEST(PrivateRuntimeFolder, CreatesAPrivateFolderAndRefusesUnsafeOnes) {
  TempFolder temp;
  ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);

  auto made = shell::private_runtime_folder("app.test");
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  // lstat rather than stat, so the mode read belongs to the path itself and not to whatever a link
  // points at.
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder left with loose permissions is tightened.
  ::chmod(made->c_str(), 0755);
  ASSERT_TRUE(shell::private_runtime_folder("app.test"));
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, wherever it points.
  fs::create_directory(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "app.linked");
  EXPECT_FALSE(shell::private_runtime_folder("app.linked"));

  // So is a file.
  {
    std::FILE* f = std::fopen((temp.path() / "app.file").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_FALSE(shell::private_runtime_folder("app.file"));
}

// The second claim finds the lock held and sends its message. It returns handed_over with no
// InstanceLock of its own, and the holder's callback receives the arguments and working folder
// intact, including ?, & and an option-like argument.
TEST(InstanceLock, SecondLaunchHandsOverItsArgumentsAndWorkingFolder) {
  TempFolder temp;
  auto first = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, shell::InstanceLock::Outcome::first);
  Inbox inbox;
  // listen has to come before the second claim. Until then nothing answers on the socket, as the
  // silent-holder test shows.
  first->second->listen([&](shell::LaunchMessage m) { return inbox.add(std::move(m)); });

  shell::LaunchMessage launch{{"/bin/app", "corvane://auth/callback?state=s&code=c", "--x"},
                              "/home/someone"};
  auto second = shell::InstanceLock::claim(temp.path(), launch);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, shell::InstanceLock::Outcome::handed_over);
  EXPECT_FALSE(second->second);
  // The callback runs on the listener's side, so the test waits for the message rather than
  // reading it at once.
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0], launch);
}

// With the lock held but listen never called, a claim waits out its whole timeout (300 ms here)
// and reports unanswered, never becoming a second first instance.
TEST(InstanceLock, ASilentHolderNeverLetsASecondInstanceStart) {
  TempFolder temp;
  // The holder took the lock but never answers on its socket.
  auto holder = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_EQ(holder->first, shell::InstanceLock::Outcome::first);

  auto begin = std::chrono::steady_clock::now();
  auto later = shell::InstanceLock::claim(temp.path(), {{"/bin/app", "corvane://x"}, "/"},
                                          std::chrono::milliseconds(300));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->first, shell::InstanceLock::Outcome::unanswered);
  EXPECT_FALSE(later->second);
  // The elapsed time is at least the timeout, which shows the claim waited rather than failing
  // fast.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
}

// Eight threads claim at once, and exactly one may come out first; it starts listening while the
// others may still be claiming. Every non-first outcome is counted as handed. The inbox check then
// proves that all seven messages really arrived.
TEST(InstanceLock, SimultaneousLaunchesMakeExactlyOneFirstInstance) {
  TempFolder temp;
  constexpr int kLaunches = 8;
  std::atomic<int> firsts{0};
  std::atomic<int> handed{0};
  Inbox inbox;
  std::mutex keep_mutex;
  // Takes ownership of the first instance's InstanceLock so it is not destroyed when its thread's
  // lambda returns.
  std::vector<std::unique_ptr<shell::InstanceLock>> keep;
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i) {
    threads.emplace_back([&, i] {
      auto r = shell::InstanceLock::claim(temp.path(), {{"/bin/app", std::to_string(i)}, "/"});
      // An ASSERT inside a thread ends only that lambda, but it still marks the test failed.
      ASSERT_TRUE(r) << r.error();
      if (r->first == shell::InstanceLock::Outcome::first) {
        ++firsts;
        r->second->listen([&](shell::LaunchMessage m) { return inbox.add(std::move(m)); });
        std::lock_guard lock(keep_mutex);
        keep.push_back(std::move(r->second));
      } else {
        ++handed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(handed.load(), kLaunches - 1);
  EXPECT_TRUE(inbox.wait_for(kLaunches - 1));
}

// After release, instance.sock is gone and the next claim on the same folder comes out first
// again.
TEST(InstanceLock, ReleaseLetsTheNextLaunchBecomeFirstAndCleansTheSocket) {
  TempFolder temp;
  auto first = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(first);
  first->second->listen([](shell::LaunchMessage) { return true; });
  // The socket file exists once the holder listens.
  EXPECT_TRUE(fs::exists(temp.path() / "instance.sock"));
  first->second->release();
  EXPECT_FALSE(fs::exists(temp.path() / "instance.sock"));

  auto next = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, shell::InstanceLock::Outcome::first);
}

TEST(InstanceLock, StaleSocketOfADeadHolderIsReplaced) {
  TempFolder temp;
  // A holder that died with kill -9: its lock is gone, its socket file stays.
  pid_t child = ::fork();
  // The child claims, then leaves through _exit, which skips destructors and atexit handlers, so
  // nothing in the child tidies up.
  if (child == 0) {
    auto r = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
    ::_exit(r && r->first == shell::InstanceLock::Outcome::first ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit code 0 means the child's claim came out first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Confirms the leftover socket file is really there before the next claim is tested against it.
  ASSERT_TRUE(fs::exists(temp.path() / "instance.sock"));

  auto next = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(next) << next.error();
  // The next claim must become first despite the stale file. The later claim then shows that its
  // fresh socket is reachable.
  EXPECT_EQ(next->first, shell::InstanceLock::Outcome::first);
  Inbox inbox;
  next->second->listen([&](shell::LaunchMessage m) { return inbox.add(std::move(m)); });
  auto later = shell::InstanceLock::claim(temp.path(), {{"/bin/app", "late"}, "/"});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, shell::InstanceLock::Outcome::handed_over);
  EXPECT_TRUE(inbox.wait_for(1));
}

// A raw client of the socket in `folder`, as any process of this user could be.
int connect_to(const fs::path& folder) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "instance.sock").string();
  // The path is copied into sun_path together with its NUL terminator.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Returns -1 when nothing accepts at that path; callers assert fd >= 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes that do not decode as a launch are dropped. The listener closes without writing an
// acknowledgement, never calls the callback, and still accepts a proper hand-over afterwards.
TEST(InstanceLock, GarbageOnTheSocketIsDroppedAndTheListenerKeepsServing) {
  TempFolder temp;
  auto first = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(first);
  Inbox inbox;
  first->second->listen([&](shell::LaunchMessage m) { return inbox.add(std::move(m)); });

  const int fd = connect_to(temp.path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "not a launch", 12), 12);
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  EXPECT_EQ(::read(fd, &ack, 1), 0);  // no acknowledgement for garbage
  ::close(fd);

  auto second = shell::InstanceLock::claim(temp.path(), {{"/bin/app", "ok"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, shell::InstanceLock::Outcome::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  // Exactly one message proves the garbage never reached the callback.
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args.back(), "ok");
}

// What the listener answers once the sender is done: 1 for the
// acknowledgement, 0 when it closes without one (or resets).
ssize_t answer_of(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval tv{5, 0};
  // The receive timeout bounds recv, so a listener that neither answers nor closes cannot hang the
  // test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ack = 0;
  ssize_t n = ::recv(fd, &ack, 1, 0);
  // A timeout or reset gives a negative result, which is folded into 0, so callers compare only
  // against 0 and 1.
  return n < 0 ? 0 : n;
}

// A socket's path holds at most 107 bytes; the runtime folder's may be longer.
TEST(InstanceLock, HandsOverFromAFolderWhosePathIsLongerThanASocketPathMayBe) {
  TempFolder temp;
  // Two 60-byte components under the /tmp folder push the socket's full path past what sun_path
  // can hold, as the next line checks. Claim, listen, hand-over and release must all still work
  // there.
  const fs::path folder = temp.path() / std::string(60, 'r') / std::string(60, 'u');
  fs::create_directories(folder);
  ASSERT_GT((folder / "instance.sock").string().size(), 107u);

  auto first = shell::InstanceLock::claim(folder, {{"/bin/app"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, shell::InstanceLock::Outcome::first);
  Inbox inbox;
  first->second->listen([&](shell::LaunchMessage m) { return inbox.add(std::move(m)); });
  EXPECT_TRUE(fs::exists(folder / "instance.sock"));

  shell::LaunchMessage launch{{"/bin/app", "corvane://auth/callback?state=s&code=c"}, "/"};
  auto second = shell::InstanceLock::claim(folder, launch, std::chrono::milliseconds(2000));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, shell::InstanceLock::Outcome::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0], launch);

  // release must remove the socket at its long path too, and then let the next claim come out
  // first.
  first->second->release();
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));
  auto next = shell::InstanceLock::claim(folder, {{"/bin/app"}, "/"});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->first, shell::InstanceLock::Outcome::first);
}

// claim fails outright, rather than reporting an outcome, when instance.lock is a folder, when it
// is a symlink (here to a path that does not exist), and when the folder itself is missing.
TEST(InstanceLock, ALockThatCannotBeUsedIsAnError) {
  TempFolder temp;
  fs::create_directory(temp.path() / "instance.lock");
  EXPECT_FALSE(shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"}));
  fs::remove(temp.path() / "instance.lock");
  fs::create_symlink(temp.path() / "elsewhere", temp.path() / "instance.lock");
  EXPECT_FALSE(shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"}));
  EXPECT_FALSE(shell::InstanceLock::claim(temp.path() / "missing", {{"/bin/app"}, "/"}));
}

// A process of this user that connects and then sends a byte every 1.5 s
// holds up no other launch, and is cut off once its message is overdue.
TEST(InstanceLock, ATricklingSenderHoldsUpNoOtherLaunch) {
  TempFolder temp;
  auto first = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(first) << first.error();
  Inbox inbox;
  first->second->listen([&](shell::LaunchMessage m) { return inbox.add(std::move(m)); });

  // This raw client connects first and sends at most the first five bytes of a real encoded
  // message, one byte per 1.5 s. A listener that served one connection at a time would stall
  // behind it.
  const int slow = connect_to(temp.path());
  ASSERT_GE(slow, 0);
  std::atomic<bool> cut_off{false};
  std::thread trickle([&] {
    const std::string bytes = shell::encode_launch({{"/bin/app", "slow"}, "/"});
    for (std::size_t i = 0; i < 5 && i < bytes.size(); ++i) {
      // MSG_NOSIGNAL turns a send on a closed socket into an error return instead of SIGPIPE; that
      // error is how the thread learns it was cut off.
      if (::send(slow, &bytes[i], 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
  });
  // The short sleep lets the slow connection and its first byte reach the listener before the
  // second claim starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto begin = std::chrono::steady_clock::now();
  auto second = shell::InstanceLock::claim(temp.path(), {{"/bin/app", "corvane://x"}, "/"});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, shell::InstanceLock::Outcome::handed_over);
  // The claim took less time than the trickle's first pause, so it did not queue behind the slow
  // sender.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.messages[0].args.back(), "corvane://x");

  trickle.join();
  // Five bytes with a pause after each would take about 7.5 s. cut_off shows the listener closed
  // the connection before the trickle finished.
  EXPECT_TRUE(cut_off.load());
  char ack = 0;
  // MSG_DONTWAIT returns at once: 0 for a closed connection or a negative error, but never an
  // acknowledgement byte.
  EXPECT_LE(::recv(slow, &ack, 1, MSG_DONTWAIT), 0);  // closed without an acknowledgement
  ::close(slow);
  // The slow sender's partial message never reached the callback.
  EXPECT_EQ(inbox.messages.size(), 1u);
}

// Messages past the size limit, or that the holder cannot take, are refused
// without an acknowledgement, and the holder keeps serving.
TEST(InstanceLock, OversizedOrUntakenMessagesAreRefusedWithoutAcknowledgement) {
  TempFolder temp;
  auto first = shell::InstanceLock::claim(temp.path(), {{"/bin/app"}, "/"});
  ASSERT_TRUE(first) << first.error();
  Inbox inbox;
  std::atomic<bool> taking{true};
  // The callback's return value decides whether a message is taken. While taking is false it
  // refuses, and the sender then gets no acknowledgement.
  first->second->listen(
      [&](shell::LaunchMessage m) { return taking.load() && inbox.add(std::move(m)); });

  // An encoded message with a 900 KiB argument, far past the limit, is pushed over raw connections
  // three times. Each attempt must end with no answer, and the listener must survive all three.
  const std::string huge = shell::encode_launch({{"/bin/app", std::string(900 * 1024, 'u')}, "/"});
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_to(temp.path());
    ASSERT_GE(fd, 0);
    std::string_view rest = huge;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      // The listener may stop reading and close, which turns send into an error; the loop then
      // stops and checks the answer.
      if (n <= 0) break;  // the holder stopped reading
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer_of(fd), 0);
    ::close(fd);
  }
  // A launch this large is not even sent.
  auto large = shell::InstanceLock::claim(temp.path(), {{"/bin/app", std::string(70000, 'u')}, "/"},
                                          std::chrono::milliseconds(300));
  // A 70000-byte argument is too large, so after the 300 ms timeout the claim reports unanswered
  // rather than an error.
  ASSERT_TRUE(large);
  EXPECT_EQ(large->first, shell::InstanceLock::Outcome::unanswered);

  // With taking false the holder receives the message but refuses it, so this claim also ends
  // unanswered.
  taking = false;
  auto untaken = shell::InstanceLock::claim(temp.path(), {{"/bin/app", "full"}, "/"},
                                            std::chrono::milliseconds(300));
  ASSERT_TRUE(untaken);
  EXPECT_EQ(untaken->first, shell::InstanceLock::Outcome::unanswered);

  taking = true;
  auto fine = shell::InstanceLock::claim(temp.path(), {{"/bin/app", "ok"}, "/"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->first, shell::InstanceLock::Outcome::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  // A single message shows that none of the refused ones was recorded.
  EXPECT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0].args.back(), "ok");
}

}  // namespace
