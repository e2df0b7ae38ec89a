#include "runtime/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "runtime/envelope.h"
#include "runtime/tar_reader.h"
#include "support/unique_fd.h"

namespace runtime {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::generic_category()}; }

RuntimeError io_error() { return RuntimeError::io(last_error()); }

std::optional<fs::path> resolve_canonical(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Hands each non-empty component of a "/"-separated text to `visit`, in
// order, until it returns false; true when every component was handed over.
template <class Visit>
bool each_component(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (!part.empty() && !visit(part)) return false;
  }
  return true;
}

// The components of an archive path, or nullopt when one of them is not a
// plain name: a leading "/", a leading ".", any "..", an embedded NUL, or
// nothing at all.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  bool plain = each_component(path, [&](std::string_view part) {
    if (part == ".") return !parts.empty();  // "." is refused only in front
    if (part == "..") return false;
    parts.emplace_back(part);
    return true;
  });
  if (!plain || parts.empty()) return std::nullopt;
  return parts;
}

// The textual half of the link check: the link's folder within the archive
// joined with its text must never climb above the archive's root.
bool link_text_stays_inside(std::size_t parent_depth, std::string_view text) {
  if (!text.empty() && text.front() == '/') return false;
  long depth = static_cast<long>(parent_depth);
  return each_component(text, [&](std::string_view part) {
    if (part == ".") return true;
    if (part == "..") return --depth >= 0;
    ++depth;
    return true;
  });
}

// The process's file-creation mask as the kernel reports it, or nullopt when
// it cannot be read without changing it.
std::optional<mode_t> current_umask() {
  support::UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return std::nullopt;
  char text[4096];
  ssize_t n = ::read(status.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  std::string_view view(text, static_cast<std::size_t>(n));
  std::size_t at = view.find("\nUmask:\t");
  if (at == std::string_view::npos) return std::nullopt;
  mode_t mask = 0;
  for (std::size_t i = at + 8; i < view.size() && view[i] != '\n'; ++i) {
    if (view[i] < '0' || view[i] > '7') return std::nullopt;
    mask = static_cast<mode_t>((mask << 3) | static_cast<mode_t>(view[i] - '0'));
  }
  return mask & 0777;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A folder entry's name and its type as the listing reports it (DT_UNKNOWN
// where the file system does not say).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Lists a folder from a freshly opened handle (it is read from its current
// position to its end), straight from the kernel in large batches: a
// directory stream would take a handle of its own and several system calls
// more for each folder.
support::Result<std::vector<Listed>, std::error_code> list_entries(int dir_fd) {
  alignas(dirent64) char batch[32 << 10];
  std::vector<Listed> listed;
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, batch, sizeof batch);
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::fail(last_error());
    }
    if (n == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* entry = reinterpret_cast<const dirent64*>(batch + at);
      at += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      listed.push_back(Listed{std::string(name), entry->d_type});
    }
  }
  return listed;
}

std::error_code remove_contents(int dir_fd) {
  auto entries = list_entries(dir_fd);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
      support::UniqueFd child(::openat(dir_fd, name.c_str(), kDirFlags));
      if (!child.valid()) return last_error();
      if (auto ec = remove_contents(child.get())) return ec;
      child.reset();
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

// An open folder inside the staging root and its canonical path.
struct Dir {
  support::UniqueFd fd;
  fs::path path;
};

// Counts entries, content bytes and the room they take on disk against the
// limits.
class UnpackCounter {
 public:
  explicit UnpackCounter(const UnpackLimits& limits) : limits_(limits) {}

  std::optional<RuntimeError> add(const TarEntry& e) {
    if (++size_.entries > limits_.entries) return RuntimeError::extraction("too many entries");
    if (e.type == '0' || e.type == '\0') {
      if (e.size > limits_.bytes - size_.bytes)
        return RuntimeError::extraction("unpacked size too large");
      size_.bytes += e.size;
    }
    if (limits_.disk && *limits_.disk < disk_room(size_))
      return RuntimeError::io("not enough free space");
    return std::nullopt;
  }

 private:
  UnpackLimits limits_;
  UnpackedSize size_;
};

// What travels from the decoding thread to the writing one, in archive
// order: an entry with its content (all of it, or its first part for a large
// file), a further part of that content, the end, or a failure that ends the
// archive.
struct Piece {
  enum class Kind { Entry, MorePart, End, Failed };
  Kind kind = Kind::End;
  TarEntry entry;           // Entry
  char* content = nullptr;  // Entry and MorePart: file content, in the queue's ring
  std::size_t size = 0;
  bool complete = true;                 // the file's content ends with this piece
  std::optional<std::string> unread;    // the content could not be read: why
  std::optional<RuntimeError> failure;  // Failed
  bool over_limit = false;              // Failed by a limit of UnpackLimits
  std::size_t span = 0;                 // ring bytes it holds, with any skipped before it
  std::size_t texts = 0;                // bytes of its entry's path and link text
  bool reserved = false;                // holds a place in the queue until released
};

// A file's content is held whole when it is at most this long, and handed
// over in parts of this length otherwise, so that memory stays bounded
// whatever a header claims. Most files of a runtime are far smaller.
constexpr std::size_t kWholeFile = 512 << 10;
// The ring that holds the content decoded but not yet written: room for the
// decoder to run ahead of the writer through the small files that make up
// most of an archive, taken once, so no page of it is mapped twice.
constexpr std::size_t kRing = 3 * kWholeFile;
// Pieces held at once, and the bytes of their entries' paths and link texts
// (each may be long), so that a run of entries without content stays bounded
// too.
constexpr std::size_t kMaxPieces = 1024;
constexpr std::size_t kMaxTexts = 256 << 10;
// A waiting writer is woken once this many pieces, or this much content, is
// ready, or the last piece, or when the decoder itself has to wait for room.
constexpr std::size_t kWakeForPieces = 32;
constexpr std::size_t kWakeForBytes = 256 << 10;

// Pieces between the decoding thread and the writing one. The decoder
// reserves a piece's content in a ring before decoding into it; the writer
// releases pieces in the order it took them, which is the ring's order.
class PieceQueue {
 public:
  PieceQueue() : ring_(std::make_unique_for_overwrite<char[]>(kRing)) {}

  // Decoder: a place for `size` bytes of content (size <= kWholeFile),
  // waiting for room; false once the writer has stopped.
  bool reserve(Piece& piece, std::size_t size) {
    std::unique_lock lock(mutex_);
    bool wrap = false;  // no room left before the ring's end: start at its front
    const std::size_t texts = piece.entry.path.size() + piece.entry.link.size();
    auto fits = [&] {
      if (closed_) return true;
      if (pieces_held_ == 0) {
        write_at_ = 0;  // empty: start over at the front
        wrap = false;
        return true;
      }
      wrap = write_at_ + size > kRing;
      return pieces_held_ < kMaxPieces && texts_held_ + texts <= kMaxTexts &&
             bytes_held_ + size + (wrap ? kRing - write_at_ : 0) <= kRing;
    };
    if (!fits()) {
      // What is queued must be written before room comes back.
      if (writer_waiting_ && !pieces_.empty()) ready_.notify_one();
      room_.wait(lock, fits);
    }
    if (closed_) return false;
    const std::size_t skip = wrap ? kRing - write_at_ : 0;
    if (wrap) write_at_ = 0;
    piece.content = ring_.get() + write_at_;
    piece.size = size;
    piece.span = skip + size;
    piece.texts = texts;
    piece.reserved = true;
    write_at_ += size;
    bytes_held_ += piece.span;
    texts_held_ += texts;
    ++pieces_held_;
    return true;
  }
  // Decoder: hands a piece over. A waiting writer is woken for a batch of
  // pieces rather than for each, sparing both threads a switch per entry.
  void push(Piece piece) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      const bool last = piece.kind == Piece::Kind::End || piece.kind == Piece::Kind::Failed;
      queued_bytes_ += piece.size;
      pieces_.push_back(std::move(piece));
      wake = writer_waiting_ &&
             (last || pieces_.size() >= kWakeForPieces || queued_bytes_ >= kWakeForBytes);
    }
    if (wake) ready_.notify_one();
  }
  // Writer: the next piece in archive order, waiting for it.
  Piece pop() {
    std::unique_lock lock(mutex_);
    if (pieces_.empty()) {
      writer_waiting_ = true;
      ready_.wait(lock, [&] { return !pieces_.empty(); });
      writer_waiting_ = false;
    }
    Piece piece = std::move(pieces_.front());
    pieces_.pop_front();
    queued_bytes_ -= piece.size;
    return piece;
  }
  // Writer: the piece's content has been written; its room is free again.
  void release(Piece& piece) {
    if (!piece.reserved) return;
    piece.reserved = false;
    {
      std::lock_guard lock(mutex_);
      bytes_held_ -= piece.span;
      texts_held_ -= piece.texts;
      --pieces_held_;
    }
    room_.notify_one();
  }
  // Writer: nothing more is wanted; a waiting decoder gives up.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_one();
  }

 private:
  std::unique_ptr<char[]> ring_;
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  std::deque<Piece> pieces_;
  std::size_t write_at_ = 0;      // where the next content goes
  std::size_t bytes_held_ = 0;    // ring bytes reserved and not released
  std::size_t pieces_held_ = 0;   // pieces reserved and not released
  std::size_t texts_held_ = 0;    // their entries' texts
  std::size_t queued_bytes_ = 0;  // content of the pieces handed over, not yet taken
  bool writer_waiting_ = false;
  bool closed_ = false;
};

// Reads the archive once, as a stream, into pieces whose content is
// reserved in `queue` before it is decoded; nullopt once the queue is closed.
class Decoder {
 public:
  Decoder(std::string_view archive, const UnpackLimits& limits, bool check_crc)
      : gzip_(archive, check_crc), tar_(gzip_), counter_(limits) {}

  std::optional<Piece> next(PieceQueue& queue) {
    Piece piece;
    if (done_) return piece;  // End
    if (in_file_) {
      piece.kind = Piece::Kind::MorePart;
      if (!take_part(piece, queue)) return std::nullopt;
      return piece;
    }
    auto next = tar_.next();
    if (!next || !next->has_value()) {
      done_ = true;
      if (!next) {
        piece.kind = Piece::Kind::Failed;
        piece.failure = RuntimeError::extraction(next.error());
      }
      return piece;
    }
    piece.kind = Piece::Kind::Entry;
    piece.entry = std::move(**next);
    // The limits are checked before the entry's content is even read, so a
    // bomb never reaches memory or disk.
    if (auto refused = counter_.add(piece.entry)) {
      done_ = true;
      Piece failed;
      failed.kind = Piece::Kind::Failed;
      failed.failure = std::move(refused);
      failed.over_limit = true;
      return failed;
    }
    if (piece.entry.type != '0' && piece.entry.type != '\0') {
      if (!queue.reserve(piece, 0)) return std::nullopt;
      return piece;
    }
    if (!take_part(piece, queue)) return std::nullopt;
    return piece;
  }

 private:
  bool take_part(Piece& piece, PieceQueue& queue) {
    const std::uint64_t left = tar_.content_left();
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWholeFile));
    if (!queue.reserve(piece, size)) return false;
    piece.complete = size == left;
    in_file_ = !piece.complete;
    if (size == 0) return true;
    auto read = tar_.read_content_into(piece.content, size);
    if (!read) {
      // The writer reports it once it has looked at the entry's place; the
      // archive ends here.
      piece.unread = read.error();
      piece.complete = true;
      in_file_ = false;
      done_ = true;
    }
    return true;
  }

  GzipSource gzip_;
  TarReader tar_;
  UnpackCounter counter_;
  bool done_ = false;
  bool in_file_ = false;
};

class Extractor {
 public:
  Extractor(fs::path root, const ExtractOptions& options)
      : root_path_(std::move(root)), options_(options), umask_(current_umask()) {}

  // Decoding (the larger part of the work) runs on a thread of its own while
  // this one creates the entries, in archive order. Without a thread to be
  // had, both run here in turn.
  support::Result<void, RuntimeError> run(std::string_view archive, bool* over_limit) {
    root_.path = root_path_;
    kept_.reserve(kKeptLevels);
    root_.fd = support::UniqueFd(::open(root_path_.c_str(), kDirFlags));
    if (!root_.fd.valid()) return support::fail(io_error());

    Decoder decoder(archive, options_.limits, !options_.digest_checked);
    PieceQueue queue;
    std::thread decoding;
    try {
      decoding = std::thread([&] {
        for (;;) {
          auto piece = decoder.next(queue);
          if (!piece) return;
          const bool last = piece->kind == Piece::Kind::End || piece->kind == Piece::Kind::Failed;
          queue.push(std::move(*piece));
          if (last) return;
        }
      });
    } catch (const std::system_error&) {
    }
    Source source{queue, {}};
    if (decoding.joinable()) {
      source.next = [&] { return queue.pop(); };
    } else {
      // Every piece is released before the next is decoded, so the ring
      // never makes this thread wait for itself.
      source.next = [&] { return *decoder.next(queue); };
    }
    auto written = write_all_pieces(source, over_limit);
    if (decoding.joinable()) {
      queue.close();
      decoding.join();
    }
    return written;
  }

 private:
  struct Source {
    PieceQueue& queue;
    std::function<Piece()> next;
  };

  // Hands a piece's room back when it goes out of scope, if not before.
  struct Held {
    Source& source;
    Piece piece;
    ~Held() { source.queue.release(piece); }
  };

  support::Result<void, RuntimeError> write_all_pieces(Source& source, bool* over_limit) {
    for (;;) {
      Held held{source, source.next()};
      Piece& piece = held.piece;
      switch (piece.kind) {
        case Piece::Kind::End:
          return {};
        case Piece::Kind::Failed:
          if (over_limit != nullptr) *over_limit = piece.over_limit;
          return support::fail(std::move(*piece.failure));
        case Piece::Kind::MorePart:  // never without its entry
          return support::fail(RuntimeError::extraction("tar: content without an entry"));
        case Piece::Kind::Entry:
          break;
      }
      auto done = entry(source, piece);
      if (!done) return done;
    }
  }

  support::Result<void, RuntimeError> entry(Source& source, Piece& piece) {
    const TarEntry& e = piece.entry;
    auto parts = plain_components(e.path);
    if (!parts) return support::fail(RuntimeError::extraction("path " + e.path));

    if (e.type == '5') {
      auto walked = walk(*parts, parts->size(), &e.path);
      if (!walked) return support::fail(walked.error());
      return {};
    }

    // A walk that fails names the folder it was walking, not the entry.
    auto walked = walk(*parts, parts->size() - 1);
    if (!walked) return support::fail(walked.error());
    const Dir& parent = **walked;
    const std::string& last = parts->back();

    if (e.type == '0' || e.type == '\0') return write_file(source, piece, parent, last);

    struct stat st {};
    if (::fstatat(parent.fd.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return support::fail(RuntimeError::extraction("path " + e.path));
    }
    if (e.type != '2') return support::fail(RuntimeError::extraction("entry type " + e.path));

    if (e.link.empty()) return support::fail(RuntimeError::extraction("symlink without target"));
    if (!link_text_stays_inside(parts->size() - 1, e.link) ||
        !within(link_target(parent.path, e.link), root_.path)) {
      return support::fail(RuntimeError::extraction("link " + e.path));
    }
    // A link text with a NUL cannot be created as stored; cutting it at the
    // NUL would create a link other than the one just checked.
    if (e.link.find('\0') != std::string::npos)
      return support::fail(RuntimeError::io_errno(EINVAL));
    if (::symlinkat(e.link.c_str(), parent.fd.get(), last.c_str()) != 0) {
      return support::fail(io_error());
    }
    return {};
  }

  support::Result<void, RuntimeError> write_file(Source& source, Piece& piece, const Dir& parent,
                                                 const std::string& last) {
    const TarEntry& e = piece.entry;
    if (piece.unread) {
      // An existing target is refused before the content is looked at.
      struct stat st {};
      if (::fstatat(parent.fd.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return support::fail(RuntimeError::extraction("path " + e.path));
      return support::fail(RuntimeError::extraction(*piece.unread));
    }
    auto mode = static_cast<mode_t>(e.mode ? (*e.mode & 0755u) : 0644u);
    // Created with its final mode where the file-creation mask keeps every
    // bit of it, which saves a system call per file; otherwise the mode is
    // set once the content is written. O_EXCL refuses anything already
    // there, a dangling link included.
    const bool mode_survives_mask = umask_ && (mode & *umask_) == 0;
    support::UniqueFd file(::openat(parent.fd.get(), last.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    mode_survives_mask ? mode : 0666));
    if (!file.valid()) {
      if (errno == EEXIST) return support::fail(RuntimeError::extraction("path " + e.path));
      return support::fail(io_error());
    }
    if (!write_all(file.get(), {piece.content, piece.size})) return support::fail(io_error());
    // The writer holds one part at a time, so the decoder always finds room.
    source.queue.release(piece);
    for (bool complete = piece.complete; !complete;) {
      Held more{source, source.next()};
      if (more.piece.kind != Piece::Kind::MorePart)
        return support::fail(RuntimeError::extraction("tar: content without an entry"));
      if (more.piece.unread) return support::fail(RuntimeError::extraction(*more.piece.unread));
      if (!write_all(file.get(), {more.piece.content, more.piece.size}))
        return support::fail(io_error());
      complete = more.piece.complete;
    }
    if (!mode_survives_mask && ::fchmod(file.get(), mode) != 0) return support::fail(io_error());
    if (!file.close_checked()) return support::fail(io_error());
    return {};
  }

  static std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text.push_back('/');
      text += parts[i];
    }
    return text;
  }

  // Walks the first `count` components from the root, creating missing
  // folders and passing through links only when they resolve to a folder
  // inside the root; a refusal is "path " + `shown`, or + the walked
  // components when `shown` is null.
  // The folders of the last walk stay open, each level with its canonical
  // path, and a walk starts below the deepest one it shares: archives list a
  // folder's entries together, depth first, so most walks need no system
  // call at all. A kept level cannot change meaning later: every component
  // of it exists, and nothing existing is ever replaced.
  support::Result<const Dir*, RuntimeError> walk(const std::vector<std::string>& parts,
                                                 std::size_t count,
                                                 const std::string* shown = nullptr) {
    std::size_t shared = 0;
    const std::size_t comparable = std::min(count, kept_parts_.size());
    while (shared < comparable && kept_parts_[shared] == parts[shared]) ++shared;
    if (shared == count) {
      if (count == 0) return &root_;
      if (count <= kept_.size()) return &kept_[count - 1];
      if (count == kept_parts_.size()) return &deep_;
    }

    // Start at the deepest shared level still open; what lies below it is
    // replaced by this walk.
    std::size_t start = std::min(shared, kept_.size());
    const Dir* at = start == 0 ? &root_ : &kept_[start - 1];
    if (shared == kept_parts_.size() && shared > kept_.size()) {
      start = shared;
      at = &deep_;
    }
    kept_parts_.resize(start);
    kept_.resize(std::min(start, kept_.size()));
    auto refuse = [&] {
      return support::fail(
          RuntimeError::extraction("path " + (shown ? *shown : joined(parts, count))));
    };
    for (std::size_t i = start; i < count; ++i) {
      const char* name = parts[i].c_str();
      struct stat st {};
      Dir next;
      // Creating first spares a look at every folder that is new, as most
      // are; only a name already taken is looked at, without following it.
      if (::mkdirat(at->fd.get(), name, 0777) == 0) {
        next.fd = support::UniqueFd(::openat(at->fd.get(), name, kDirFlags));
        if (!next.fd.valid()) return support::fail(io_error());
        next.path = at->path / parts[i];
      } else if (errno != EEXIST) {
        return support::fail(io_error());
      } else if (::fstatat(at->fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return support::fail(RuntimeError::io_errno(EEXIST));
      } else if (S_ISDIR(st.st_mode)) {
        next.fd = support::UniqueFd(::openat(at->fd.get(), name, kDirFlags));
        if (!next.fd.valid()) return support::fail(io_error());
        next.path = at->path / parts[i];
      } else if (S_ISLNK(st.st_mode)) {
        auto resolved = resolve_canonical(at->path / parts[i]);
        if (!resolved || !within(*resolved, root_.path)) return refuse();
        // Re-open the resolved folder from the root, one component at a
        // time, without following anything.
        next.fd = support::UniqueFd(::dup(root_.fd.get()));
        if (!next.fd.valid()) return support::fail(io_error());
        auto below = resolved->lexically_relative(root_.path);
        for (const auto& component : below) {
          if (component == ".") continue;
          support::UniqueFd step(::openat(next.fd.get(), component.c_str(), kDirFlags));
          if (!step.valid()) return refuse();
          next.fd = std::move(step);
        }
        next.path = *resolved;
      } else {
        return refuse();
      }
      // What is kept stays in step with the components walked, so a walk
      // that fails part-way leaves a shorter one behind.
      kept_parts_.push_back(parts[i]);
      if (i < kKeptLevels) {
        kept_.push_back(std::move(next));  // capacity reserved: `at` stays valid
        at = &kept_.back();
      } else {
        deep_ = std::move(next);
        at = &deep_;
      }
    }
    return at;
  }

  // Levels of the last walk kept open; deeper walks keep only their end, so
  // a hostile depth cannot exhaust the process's file handles.
  static constexpr std::size_t kKeptLevels = 64;

  fs::path root_path_;
  const ExtractOptions& options_;
  std::optional<mode_t> umask_;
  Dir root_;
  std::vector<std::string> kept_parts_;  // components of the last walk
  std::vector<Dir> kept_;                // the folder after 1, 2, ... of them
  Dir deep_;                             // the folder after all, past kKeptLevels
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // libcrypto picks the processor's SHA instructions where present, several
  // times the speed of a portable implementation on a large archive.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return {};  // libcrypto could not allocate; never equal to a signed digest
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    unsigned char b = digest[i];
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

support::Result<void, RuntimeError> check_archive(std::string_view archive,
                                                  const RuntimeManifest& manifest) {
  if (archive.size() != manifest.archive_size)
    return support::fail(RuntimeError::archive_mismatch());
  std::string expected = manifest.archive_sha256;
  for (char& c : expected) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (sha256_hex(archive) != expected) return support::fail(RuntimeError::archive_mismatch());
  return {};
}

support::Result<void, RuntimeError> extract_archive(std::string_view archive,
                                                    const fs::path& canonical_root,
                                                    const ExtractOptions& options,
                                                    bool* over_limit) {
  if (over_limit != nullptr) *over_limit = false;
  return Extractor(canonical_root, options).run(archive, over_limit);
}

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

fs::path link_target(const fs::path& folder, std::string_view link_text) {
  fs::path current = folder;
  each_component(link_text, [&](std::string_view part) {
    if (part == ".") return true;
    if (part == "..") {
      current = current.has_relative_path() ? current.parent_path() : current;
      return true;
    }
    current /= part;
    if (auto resolved = resolve_canonical(current)) current = std::move(*resolved);
    return true;
  });
  return current;
}

support::Result<void, RuntimeError> verify_links(const fs::path& root, const fs::path& folder) {
  struct Frame {
    support::UniqueFd fd;
    fs::path path;
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open_frame = [&](support::UniqueFd fd,
                        fs::path path) -> support::Result<void, RuntimeError> {
    if (!fd.valid()) return support::fail(io_error());
    auto entries = list_entries(fd.get());
    if (!entries) return support::fail(RuntimeError::io(entries.error()));
    stack.push_back(Frame{std::move(fd), std::move(path), std::move(*entries), 0});
    return {};
  };
  if (auto opened = open_frame(support::UniqueFd(::open(folder.c_str(), kDirFlags)), folder);
      !opened) {
    return opened;
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Listed listed = top.entries[top.next++];
    const std::string& name = listed.name;
    // The listing's own type spares a system call per entry; only a file
    // system that does not report it is asked entry by entry.
    mode_t kind = DTTOIF(listed.type);
    if (listed.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return support::fail(io_error());
      }
      kind = st.st_mode & S_IFMT;
    }
    if (S_ISDIR(kind)) {
      fs::path child = top.path / name;
      if (auto opened =
              open_frame(support::UniqueFd(::openat(top.fd.get(), name.c_str(), kDirFlags)), child);
          !opened) {
        return opened;
      }
    } else if (S_ISLNK(kind)) {
      std::string text(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(top.fd.get(), name.c_str(), text.data(), text.size());
      if (n < 0) return support::fail(io_error());
      text.resize(static_cast<std::size_t>(n));
      fs::path link = top.path / name;
      if (!within(link_target(top.path, text), root)) {
        fs::path shown = within(link, root) ? link.lexically_relative(root) : link;
        return support::fail(RuntimeError::extraction("link " + shown.native()));
      }
    }
  }
  return {};
}

support::Result<void, std::error_code> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return support::fail(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return support::fail(last_error());
    return {};
  }
  support::UniqueFd dir(::open(path.c_str(), kDirFlags));
  if (!dir.valid()) return support::fail(last_error());
  if (auto ec = remove_contents(dir.get())) return support::fail(ec);
  dir.reset();
  if (::rmdir(path.c_str()) != 0) return support::fail(last_error());
  return {};
}

}  // namespace runtime
