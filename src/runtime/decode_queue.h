// The decoding half of the extraction: a thread reads the archive once, as a
// stream, into pieces (an entry and its content) that it hands to the writing
// thread through a bounded queue, checking the unpack limits before any
// content is read. Internal to runtime/.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/error.h"
#include "runtime/extract.h"
#include "runtime/tar_reader.h"

namespace runtime {

// Counts entries, content bytes and the room they take on disk against the
// limits.
class UnpackCounter {
 public:
  explicit UnpackCounter(const UnpackLimits& limits) : limits_(limits) {}

  std::optional<RuntimeError> add(const TarEntry& e);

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
  PieceQueue();

  // Decoder: a place for `size` bytes of content (size <= kWholeFile),
  // waiting for room; false once the writer has stopped.
  bool reserve(Piece& piece, std::size_t size);
  // Decoder: hands a piece over. A waiting writer is woken for a batch of
  // pieces rather than for each, sparing both threads a switch per entry.
  void push(Piece piece);
  // Writer: the next piece in archive order, waiting for it.
  Piece pop();
  // Writer: the piece's content has been written; its room is free again.
  void release(Piece& piece);
  // Writer: nothing more is wanted; a waiting decoder gives up.
  void close();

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
  Decoder(std::string_view archive, const UnpackLimits& limits, bool check_crc);

  std::optional<Piece> next(PieceQueue& queue);

 private:
  bool take_part(Piece& piece, PieceQueue& queue);

  GzipSource gzip_;
  TarReader tar_;
  UnpackCounter counter_;
  bool done_ = false;
  bool in_file_ = false;
};

// Starts the thread that decodes every piece into `queue` until the end, a
// failure or the queue's closing; not joinable when no thread can be had.
// Both arguments outlive the thread: the caller closes the queue and joins.
std::thread start_decoding(Decoder& decoder, PieceQueue& queue);

}  // namespace runtime
