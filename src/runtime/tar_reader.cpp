/*
 * Decompresses an in-memory gzip buffer and walks the tar entries inside it. GzipSource owns a
 * zlib stream and a 256 KiB output buffer: `next` hands out views into that buffer, while `read`
 * copies from it or, for long requests, inflates straight into the caller's memory. TarReader
 * pulls 512-byte headers through the source and folds any pax 'x' or GNU 'L'/'K' records into the
 * entry that follows them. It tracks `remaining_` and `padding_`, so the next call to `next` skips
 * whatever content and block padding the caller left unread. A view from `GzipSource::next` is
 * only good until the next `next` or `read` on that source.
 */
#include "runtime/tar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace runtime {

namespace {
// Tar block size; headers, content padding and the end-of-archive marker are all whole blocks of
// this size.
constexpr std::size_t kBlock = 512;
// Large enough that the decompressor copies little into its window; larger
// gains nothing measurable.
constexpr std::size_t kOutputBuffer = 256 << 10;
// Reads at least this long are decompressed into the caller's memory.
constexpr std::size_t kDirectRead = 64 << 10;
// Extended headers and long names are small; anything larger is refused
// rather than held in memory.
constexpr std::uint64_t kMaxExtendedHeader = 1 << 20;
}  // namespace

struct GzipSource::State {
  // zlib state; `ready` is true only once inflateInit2 succeeded, so the destructor calls
  // inflateEnd only for a stream that was started.
  z_stream stream{};
  bool ready = false;
  bool finished = false;
  std::string init_error;
  std::vector<char> out = std::vector<char>(kOutputBuffer);
  // out[out_begin, out_end) is the decompressed data not yet handed out; both are reset to 0
  // before a refill.
  std::size_t out_begin = 0;
  std::size_t out_end = 0;
  // The part of the compressed buffer not yet given to zlib; it is fed in pieces of at most
  // UINT_MAX bytes because avail_in is a uInt.
  const unsigned char* input = nullptr;
  std::size_t input_left = 0;

  support::Result<std::size_t, std::string> inflate_some(char* into, std::size_t capacity);
};

GzipSource::GzipSource(std::string_view compressed, bool check_crc)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.input = reinterpret_cast<const unsigned char*>(compressed.data());
  s.input_left = compressed.size();
  // 15 window bits plus 16: a gzip wrapper and nothing else.
  int rc = inflateInit2(&s.stream, 15 + 16);
  if (rc == Z_OK) {
    s.ready = true;
    // A zero flag tells zlib to skip the CRC-32 work on the trailer; the gzip header and the
    // deflate data are still checked.
    if (!check_crc) (void)inflateValidate(&s.stream, 0);
  } else {
    s.init_error = "gzip: cannot start the decompressor";
  }
}

GzipSource::~GzipSource() {
  if (state_->ready) inflateEnd(&state_->stream);
}

// Decompresses into `into` until at least one byte came out, the member
// ended (0) or the stream failed.
support::Result<std::size_t, std::string> GzipSource::State::inflate_some(char* into,
                                                                          std::size_t capacity) {
  // avail_out is a uInt, so a larger capacity is filled over several calls of the caller's loop
  // rather than in one pass.
  const auto room = static_cast<uInt>(std::min<std::size_t>(capacity, UINT_MAX));
  for (;;) {
    if (finished) return std::size_t{0};
    // Hand zlib the next piece of input only after it has consumed the previous one.
    if (stream.avail_in == 0 && input_left > 0) {
      std::size_t take = std::min<std::size_t>(input_left, UINT_MAX);
      stream.next_in = const_cast<unsigned char*>(input);
      stream.avail_in = static_cast<uInt>(take);
      input += take;
      input_left -= take;
    }
    stream.next_out = reinterpret_cast<unsigned char*>(into);
    stream.avail_out = room;
    int rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = room - stream.avail_out;
    // Z_BUF_ERROR, or Z_OK with no output and no input left, means the data stopped inside the
    // member. If this round still produced bytes, they are returned first, and the error comes on
    // the following call.
    if (rc == Z_STREAM_END) {
      finished = true;
    } else if (rc == Z_BUF_ERROR ||
               (rc == Z_OK && produced == 0 && stream.avail_in == 0 && input_left == 0)) {
      if (produced == 0) return support::fail(std::string("gzip: unexpected end of data"));
    } else if (rc != Z_OK) {
      std::string message = stream.msg != nullptr ? stream.msg : "invalid data";
      return support::fail("gzip: " + message);
    }
    // Z_OK with no output while input remains loops to feed more, so a caller never sees a zero
    // count before the member has ended.
    if (produced > 0 || finished) return produced;
  }
}

support::Result<std::string_view, std::string> GzipSource::next(std::size_t max) {
  State& s = *state_;
  if (!s.ready) return support::fail(s.init_error);
  // Refill only once the buffer is drained. After the member ends, inflate_some answers 0, so
  // out_end stays 0 and the view is empty.
  if (s.out_begin == s.out_end) {
    s.out_begin = 0;
    s.out_end = 0;
    auto produced = s.inflate_some(s.out.data(), s.out.size());
    if (!produced) return support::fail(produced.error());
    s.out_end = *produced;
  }
  std::size_t n = std::min(max, s.out_end - s.out_begin);
  std::string_view view(s.out.data() + s.out_begin, n);
  s.out_begin += n;
  return view;
}

support::Result<std::size_t, std::string> GzipSource::read(char* out, std::size_t n) {
  State& s = *state_;
  if (!s.ready) return support::fail(s.init_error);
  // Bytes already buffered go out first, so the order of the stream is kept when a direct inflate
  // follows.
  std::size_t got = std::min(n, s.out_end - s.out_begin);
  if (got > 0) std::memcpy(out, s.out.data() + s.out_begin, got);
  s.out_begin += got;
  while (got < n) {
    // Short remainders go through the buffer, so small reads still get
    // large runs out of the decompressor; long ones go straight to `out`.
    if (n - got >= kDirectRead) {
      auto produced = s.inflate_some(out + got, n - got);
      if (!produced) return support::fail(produced.error());
      // Zero means the member ended, so `read` answers a short count instead of failing.
      if (*produced == 0) break;
      got += *produced;
      continue;
    }
    auto chunk = next(n - got);
    if (!chunk) return support::fail(chunk.error());
    if (chunk->empty()) break;
    std::memcpy(out + got, chunk->data(), chunk->size());
    got += chunk->size();
  }
  return got;
}

namespace {

// A NUL-terminated text field of fixed width.
std::string field_text(const char* field, std::size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  std::size_t n =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width;
  return std::string(field, n);
}

// An octal number, cut at the first NUL, with surrounding spaces allowed.
std::optional<std::uint64_t> parse_octal(const char* field, std::size_t width) {
  // An empty field, or one of spaces only, gives nullopt. For example "0000644" parses to 420.
  std::string text = field_text(field, width);
  std::size_t b = text.find_first_not_of(' ');
  std::size_t e = text.find_last_not_of(' ');
  if (b == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = b; i <= e; ++i) {
    char c = text[i];
    if (c < '0' || c > '7') return std::nullopt;
    // Refuses before the shift by 3 could drop high bits.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Octal, or the GNU base-256 form for large values (top bit of the first byte set).
std::optional<std::uint64_t> parse_number(const char* field, std::size_t width) {
  auto first = static_cast<unsigned char>(field[0]);
  // Base-256 form: the low seven bits of the first byte, then the rest of the field, read
  // big-endian. A first byte of 0xff marks a negative value and is refused. For example 0x80, nine
  // zero bytes, 0x01, 0x00 gives 256.
  if ((first & 0x80) == 0) return parse_octal(field, width);
  if (first == 0xff) return std::nullopt;  // negative
  std::uint64_t value = first & 0x7fu;
  for (std::size_t i = 1; i < width; ++i) {
    if (value > (UINT64_MAX >> 8)) return std::nullopt;
    value = (value << 8) | static_cast<unsigned char>(field[i]);
  }
  return value;
}

// The stored sum covers all 512 bytes, with the checksum field itself counted as eight spaces. The
// sum over signed chars is also accepted, so headers computed that way still match.
bool checksum_matches(const char* header) {
  auto stored = parse_octal(header + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= 148 && i < 156;
    auto byte = in_field ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    unsigned_sum += byte;
    signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// Values gathered from extended headers between two real headers; a fresh set is built for each
// call to `next`.
struct Overrides {
  std::optional<std::string> pax_path;
  std::optional<std::string> pax_link;
  std::optional<std::uint64_t> pax_size;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
};

// Records "<length> <key>=<value>\n"; only path, linkpath and size matter here.
support::Result<void, std::string> apply_pax(std::string_view data, Overrides& o) {
  const std::string bad = "tar: malformed pax extended header";
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return support::fail(bad);
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return support::fail(bad);
      length = length * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return support::fail(bad);
    }
    std::string_view record = data.substr(space + 1, length - space - 2);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return support::fail(bad);
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    // An empty value withdraws the key.
    if (key == "path") {
      o.pax_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      o.pax_link = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        o.pax_size.reset();
      } else {
        std::uint64_t size = 0;
        for (char c : value) {
          // Refuses before size * 10 + 9 could exceed UINT64_MAX.
          if (c < '0' || c > '9' || size > UINT64_MAX / 10 - 9) return support::fail(bad);
          size = size * 10 + static_cast<std::uint64_t>(c - '0');
        }
        o.pax_size = size;
      }
    }
    data.remove_prefix(length);
  }
  return {};
}

// GNU long-name data usually carries its terminating NUL inside the counted size.
std::string trim_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// A read of zero bytes is reported through `clean_end` rather than as an error, so `next` can tell
// an archive that ends between entries from one cut mid-block.
support::Result<void, std::string> TarReader::read_exact(char* out, std::size_t n,
                                                         bool& clean_end) {
  auto got = source_.read(out, n);
  if (!got) return support::fail(got.error());
  clean_end = *got == 0;
  if (*got != 0 && *got < n) return support::fail(std::string("tar: unexpected end of archive"));
  return {};
}

support::Result<void, std::string> TarReader::skip(std::uint64_t n) {
  while (n > 0) {
    // Skipping uses views of the internal buffer, so nothing is copied; an empty view before `n`
    // is used up means truncation.
    auto chunk = source_.next(static_cast<std::size_t>(std::min<std::uint64_t>(n, kOutputBuffer)));
    if (!chunk) return support::fail(chunk.error());
    if (chunk->empty()) return support::fail(std::string("tar: unexpected end of archive"));
    n -= chunk->size();
  }
  return {};
}

support::Result<std::string, std::string> TarReader::read_small(std::uint64_t size) {
  if (size > kMaxExtendedHeader)
    return support::fail(std::string("tar: extended header too large"));
  std::string data(static_cast<std::size_t>(size), '\0');
  bool clean_end = false;
  if (size > 0) {
    auto read = read_exact(data.data(), data.size(), clean_end);
    if (!read) return support::fail(read.error());
    if (clean_end) return support::fail(std::string("tar: unexpected end of archive"));
  }
  // Advances to the next block boundary. For example, a size of 700 leaves (512 - 188) % 512 = 324
  // padding bytes.
  auto skipped = skip((kBlock - size % kBlock) % kBlock);
  if (!skipped) return support::fail(skipped.error());
  return data;
}

support::Result<std::optional<TarEntry>, std::string> TarReader::next() {
  // Drops the unread content and padding of the previous entry before reading the next header.
  auto skipped = skip(remaining_ + padding_);
  if (!skipped) return support::fail(skipped.error());
  remaining_ = 0;
  padding_ = 0;

  Overrides o;
  // Set once an extended header has been read; the data ending before its real entry is then a
  // truncation, not a clean end.
  bool pending = false;
  char header[kBlock];
  for (;;) {
    bool clean_end = false;
    auto read = read_exact(header, kBlock, clean_end);
    if (!read) return support::fail(read.error());
    if (clean_end) {
      if (pending) return support::fail(std::string("tar: unexpected end of archive"));
      return std::optional<TarEntry>();
    }
    // One all-zero block ends the archive; a second one, if present, is never read.
    if (std::all_of(header, header + kBlock, [](char c) { return c == '\0'; })) {
      if (pending) return support::fail(std::string("tar: unexpected end of archive"));
      return std::optional<TarEntry>();
    }
    if (!checksum_matches(header))
      return support::fail(std::string("tar: header checksum mismatch"));
    auto size = parse_number(header + 124, 12);
    if (!size) return support::fail(std::string("tar: invalid size field"));
    char type = header[156];

    // Extended headers apply to the next real header, so the loop continues instead of returning
    // them as entries.
    if (type == 'x' || type == 'L' || type == 'K') {
      auto data = read_small(*size);
      if (!data) return support::fail(data.error());
      pending = true;
      if (type == 'x') {
        auto applied = apply_pax(*data, o);
        if (!applied) return support::fail(applied.error());
      } else if (type == 'L') {
        o.long_name = trim_trailing_nuls(std::move(*data));
      } else {
        o.long_link = trim_trailing_nuls(std::move(*data));
      }
      continue;
    }

    TarEntry entry;
    entry.type = type;
    std::string name = field_text(header, 100);
    // Only POSIX ustar has a prefix field; GNU keeps other data there.
    if (std::memcmp(header + 257, "ustar\0", 6) == 0) {
      std::string prefix = field_text(header + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // A GNU long name wins over a pax path, which wins over the header's own name (with its ustar
    // prefix).
    entry.path = o.long_name ? *o.long_name : o.pax_path ? *o.pax_path : name;
    entry.link = o.long_link  ? *o.long_link
                 : o.pax_link ? *o.pax_link
                              : field_text(header + 157, 100);
    entry.size = o.pax_size ? *o.pax_size : *size;
    // An unreadable mode gives nullopt instead of failing the entry; the caller decides what that
    // means.
    entry.mode = parse_octal(header + 100, 8);
    remaining_ = entry.size;
    // For example, a size of 1 leaves 511 padding bytes, and a size of 1024 leaves none.
    padding_ = (kBlock - entry.size % kBlock) % kBlock;
    return std::optional<TarEntry>(std::move(entry));
  }
}

support::Result<void, std::string> TarReader::read_content_into(char* out, std::size_t n) {
  // Checked before reading, so a read can never run into the following header.
  if (n > remaining_) return support::fail(std::string("tar: read past the entry's content"));
  auto got = source_.read(out, n);
  if (!got) return support::fail(got.error());
  // Lowered even on a short read, so `content_left` still matches what the stream has consumed.
  remaining_ -= *got;
  if (*got < n) return support::fail(std::string("tar: unexpected end of archive"));
  return {};
}

support::Result<bool, std::string> TarReader::read_content(
    const std::function<bool(std::string_view)>& sink) {
  while (remaining_ > 0) {
    auto chunk =
        source_.next(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kOutputBuffer)));
    if (!chunk) return support::fail(chunk.error());
    if (chunk->empty()) return support::fail(std::string("tar: unexpected end of archive"));
    remaining_ -= chunk->size();
    // The rest of the content stays in `remaining_`, and the next call to `next` skips it.
    if (!sink(*chunk)) return true;
  }
  // False: the whole content reached the sink.
  return false;
}

}  // namespace runtime
