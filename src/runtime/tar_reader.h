// A streaming reader for the runtime archive: one gzip member holding a tar
// archive in the ustar, pax or GNU dialect. It only parses; what an entry may
// be and where it may go is decided by the extraction. Errors are short
// texts that become Extraction payloads. Not thread-safe; one reader per
// archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace runtime {

// Decompresses the first gzip member of an in-memory buffer; bytes after that
// member are never read.
class GzipSource {
 public:
  // Without `check_crc` the trailer's CRC-32 is neither computed nor
  // compared: for bytes already checked against a stronger digest.
  explicit GzipSource(std::string_view compressed, bool check_crc = true);
  ~GzipSource();
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Up to `max` decompressed bytes, valid until the next call; an empty view
  // at the end of the member. A broken stream gives its error text.
  support::Result<std::string_view, std::string> next(std::size_t max);

  // Fills `out` with the next `n` decompressed bytes and answers how many
  // there were: fewer only at the end of the member. A long read is
  // decompressed straight into `out`, sparing a copy.
  support::Result<std::size_t, std::string> read(char* out, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct TarEntry {
  char type = '0';         // the header's type flag, NUL for an old regular file
  std::string path;        // as stored: GNU long name, else pax "path", else the header's
  std::string link;        // GNU long link name, else pax "linkpath", else the header's
  std::uint64_t size = 0;  // content length
  std::optional<std::uint64_t> mode;  // nullopt when the mode field cannot be read
};

class TarReader {
 public:
  explicit TarReader(GzipSource& source) : source_(source) {}

  // The next entry, with pax extended headers and GNU long names folded in;
  // nullopt at the end-of-archive block or when the data ends exactly
  // between entries. Skips whatever content of the previous entry was not read.
  support::Result<std::optional<TarEntry>, std::string> next();

  // Hands the current entry's content to `sink` in order, in pieces. A sink
  // answering false stops the reading; the answer is then true ("stopped by
  // the sink") so the caller can report its own error.
  support::Result<bool, std::string> read_content(
      const std::function<bool(std::string_view)>& sink);

  // The current entry's content not yet read.
  std::uint64_t content_left() const { return remaining_; }

  // Reads the next `n` bytes of the current entry's content into `out`; `n`
  // is at most `content_left()`. The archive ending first is an error.
  support::Result<void, std::string> read_content_into(char* out, std::size_t n);

 private:
  support::Result<void, std::string> read_exact(char* out, std::size_t n, bool& clean_end);
  support::Result<void, std::string> skip(std::uint64_t n);
  support::Result<std::string, std::string> read_small(std::uint64_t size);

  GzipSource& source_;
  std::uint64_t remaining_ = 0;  // unread content of the current entry
  std::uint64_t padding_ = 0;    // zero bytes after it up to the block boundary
};

}  // namespace runtime
