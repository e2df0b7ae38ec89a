/*
 * Turns the archive into a stream of pieces on a decoding thread and passes them to a writing
 * thread through a fixed ring of content bytes. For each piece the decoder calls reserve for its
 * room, reads the content straight into that room, then calls push. The writer calls pop, writes
 * the piece and calls release, which frees the oldest room because pieces are released in the
 * ring's order. Limits are counted for each entry before its content is read. close lets a blocked
 * decoder give up so that its thread can end.
 */
#include "runtime/decode_queue.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace runtime {

// The entry is counted before any test, so the entry limit covers every entry seen. Only regular
// files ('0' or '\0') add content bytes. Comparing the size against the room left, rather than
// adding it to the total, cannot overflow, because size_.bytes never exceeds limits_.bytes.
std::optional<RuntimeError> UnpackCounter::add(const TarEntry& e) {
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

PieceQueue::PieceQueue() : ring_(std::make_unique_for_overwrite<char[]>(kRing)) {}

bool PieceQueue::reserve(Piece& piece, std::size_t size) {
  std::unique_lock lock(mutex_);
  bool wrap = false;  // no room left before the ring's end: start at its front
  const std::size_t texts = piece.entry.path.size() + piece.entry.link.size();
  auto fits = [&] {
    // Answering true once the queue is closed ends the wait; the check after the wait then refuses
    // the reservation.
    if (closed_) return true;
    if (pieces_held_ == 0) {
      write_at_ = 0;  // empty: start over at the front
      wrap = false;
      return true;
    }
    // A piece's content must lie in one run of the ring. A piece that would cross the ring's end
    // starts at the front instead, and the tail it skips is charged to it too. Example: with
    // write_at_ at 1400 KiB and 512 KiB wanted, the end would be at 1912 KiB, past 1536 KiB, so
    // 136 KiB of tail goes into this piece's span.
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

void PieceQueue::push(Piece piece) {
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

Piece PieceQueue::pop() {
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

void PieceQueue::release(Piece& piece) {
  // The flag makes a second release of the same piece do nothing.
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

void PieceQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_one();
}

Decoder::Decoder(std::string_view archive, const UnpackLimits& limits, bool check_crc)
    : gzip_(archive, check_crc), tar_(gzip_), counter_(limits) {}

std::optional<Piece> Decoder::next(PieceQueue& queue) {
  Piece piece;
  if (done_) return piece;  // End
  if (in_file_) {
    piece.kind = Piece::Kind::MorePart;
    if (!take_part(piece, queue)) return std::nullopt;
    return piece;
  }
  auto next = tar_.next();
  // An error from the reader becomes a Failed piece, and an empty answer becomes the End piece. In
  // both cases done_ makes every later call answer End.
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
  // Links, folders and other entries without content still take a piece slot and the bytes of
  // their texts, so a long run of them stays bounded.
  if (piece.entry.type != '0' && piece.entry.type != '\0') {
    if (!queue.reserve(piece, 0)) return std::nullopt;
    return piece;
  }
  if (!take_part(piece, queue)) return std::nullopt;
  return piece;
}

bool Decoder::take_part(Piece& piece, PieceQueue& queue) {
  const std::uint64_t left = tar_.content_left();
  // Example: a 1200 KiB file goes out as an Entry piece of 512 KiB, a MorePart of 512 KiB and a
  // last MorePart of 176 KiB marked complete.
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

std::thread start_decoding(Decoder& decoder, PieceQueue& queue) {
  try {
    return std::thread([&decoder, &queue] {
      for (;;) {
        auto piece = decoder.next(queue);
        if (!piece) return;
        const bool last = piece->kind == Piece::Kind::End || piece->kind == Piece::Kind::Failed;
        queue.push(std::move(*piece));
        if (last) return;
      }
    });
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started. The default thread
    // returned here is not joinable, which is how the caller learns of it.
    return {};
  }
}

}  // namespace runtime
