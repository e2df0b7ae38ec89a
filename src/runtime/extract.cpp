// The writing half of the extraction: the entries are created in archive
// order below the staging root, each relative to an open folder handle and
// never through a link that leaves the root, while decode_queue decodes the
// archive on a thread of its own.
#include "runtime/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/decode_queue.h"
#include "runtime/folder_listing.h"
#include "runtime/path_rules.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace runtime {
namespace {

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

// An open folder inside the staging root and its canonical path.
struct Dir {
  support::UniqueFd fd;
  fs::path path;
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
    std::thread decoding = start_decoding(decoder, queue);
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
    if (!support::write_all(file.get(), {piece.content, piece.size}))
      return support::fail(io_error());
    // The writer holds one part at a time, so the decoder always finds room.
    source.queue.release(piece);
    for (bool complete = piece.complete; !complete;) {
      Held more{source, source.next()};
      if (more.piece.kind != Piece::Kind::MorePart)
        return support::fail(RuntimeError::extraction("tar: content without an entry"));
      if (more.piece.unread) return support::fail(RuntimeError::extraction(*more.piece.unread));
      if (!support::write_all(file.get(), {more.piece.content, more.piece.size}))
        return support::fail(io_error());
      complete = more.piece.complete;
    }
    if (!mode_survives_mask && ::fchmod(file.get(), mode) != 0) return support::fail(io_error());
    if (options_.start_writeback) (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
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

support::Result<void, RuntimeError> extract_archive(std::string_view archive,
                                                    const fs::path& canonical_root,
                                                    const ExtractOptions& options,
                                                    bool* over_limit) {
  if (over_limit != nullptr) *over_limit = false;
  return Extractor(canonical_root, options).run(archive, over_limit);
}

}  // namespace runtime
