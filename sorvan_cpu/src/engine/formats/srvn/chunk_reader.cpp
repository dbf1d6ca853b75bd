/*
 * Decodes one fixed-width column chunk of a row group, whose values and optional NULL marks are
 * each a zstd stream, a batch of rows at a time. open or open_in_file checks the declared sizes
 * and takes one decompression stream per section from a thread-local pool; when the file stages
 * its chunks, open_in_file reads the compressed bytes from the file descriptor 256 KiB at a time
 * instead. After opening, either next or next_into decodes each batch into the caller's buffers,
 * or set_destination fixes one buffer and next_in_place decodes straight into it. The call that
 * finds no rows left checks that each frame ends exactly, then returns the streams to the pool.
 */
#include "engine/formats/srvn/chunk_reader.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include "engine/formats/srvn/decode_util.h"

namespace sorvan {

using srvn_detail::check_holds;
using srvn_detail::kDataError;
using srvn_detail::kMaxGroupRows;
using srvn_detail::kValidityError;
using srvn_detail::read_exact;

namespace {

// Decompression streams kept per thread for reuse (their window buffers stay
// allocated and warm from one chunk to the next).
struct StreamPool {
  // Streams ready for reuse; the destructor frees them when the thread's pool is destroyed.
  std::vector<ZSTD_DStream*> free;
  ~StreamPool() {
    for (ZSTD_DStream* z : free) ZSTD_freeDStream(z);
  }
};
// One pool per thread, so no locking: a stream goes back to the pool of whichever thread calls
// give_stream.
thread_local StreamPool stream_pool;

ZSTD_DStream* take_stream() {
  ZSTD_DStream* z = nullptr;
  if (!stream_pool.free.empty()) {
    z = stream_pool.free.back();
    stream_pool.free.pop_back();
  } else {
    // Creation can fail and yield null; take_stream then returns null, which start and
    // start_in_file report as out of memory.
    z = ZSTD_createDStream();
  }
  // Parameters too: a stream may come back set to decode in place.
  if (z && ZSTD_isError(ZSTD_DCtx_reset(z, ZSTD_reset_session_and_parameters))) {
    // A stream whose reset fails is freed rather than handed out half-configured.
    ZSTD_freeDStream(z);
    z = nullptr;
  }
  return z;
}

void give_stream(ZSTD_DStream* z) {
  if (!z) return;
  // Each thread keeps at most 8 idle streams; any beyond that are freed at once.
  if (stream_pool.free.size() < 8) stream_pool.free.push_back(z);
  else ZSTD_freeDStream(z);
}

}  // namespace

SrvnChunkReader::~SrvnChunkReader() { release(); }

// Safe to call repeatedly: give_stream ignores null, and the reset Streams leave data_.z null,
// which set_destination and next_into read as no open chunk.
void SrvnChunkReader::release() {
  give_stream(static_cast<ZSTD_DStream*>(data_.z));
  give_stream(static_cast<ZSTD_DStream*>(marks_.z));
  data_ = Stream();
  marks_ = Stream();
}

// Releases first, so one reader can be reopened for another chunk without holding its earlier
// streams.
Status SrvnChunkReader::prepare(const ChunkRef& ch, ColumnType type, uint64_t rows, const std::string& name) {
  release();
  if (type.is_variable())
    return make_error(ErrorKind::Internal, fmt::format("Column '{}' is not fixed-width", name));
  if (rows > kMaxGroupRows) return make_error(fmt::format("Row group of {} rows is too large", rows));
  type_ = type;
  rows_ = rows;
  done_ = 0;
  // The sizes every section must decode to: 1,000 Int64 rows give 8,000 value bytes and, with
  // validity, 1,000 mark bytes, one per row.
  width_ = type.is_boolean() ? 1 : 8;
  has_validity_ = ch.validity != nullptr;
  what_data_ = fmt::format("{} (column '{}')", kDataError, name);
  what_marks_ = fmt::format("{} (column '{}')", kValidityError, name);
  return ok_status();
}

namespace {

// A frame whose header declares a size other than `expect`.
Status check_declared(const uint8_t* src, uint64_t len, uint64_t expect, const std::string& what) {
  // Only the first frame header is read; a header that omits the size, or cannot be parsed, passes
  // here, and the size is then enforced by decode_until and finish.
  const unsigned long long cs = ZSTD_getFrameContentSize(src, len);
  if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs != expect)
    return make_error(fmt::format("{}: stream holds {} bytes, expected {}", what, cs, expect));
  return ok_status();
}

// Bytes of a stream read from the file at a time.
constexpr uint64_t kStreamPiece = uint64_t{256} << 10;

}  // namespace

Status SrvnChunkReader::start(Stream& s, const uint8_t* src, uint64_t len, uint64_t expect, const std::string& what) {
  SV_TRY(check_holds(src, len, expect, what.c_str()));
  SV_TRY(check_declared(src, len, expect, what));
  s.z = take_stream();
  if (!s.z) return make_error(fmt::format("{}: out of memory", what));
  s.src = src;
  s.len = len;
  s.pos = 0;
  return ok_status();
}

Status SrvnChunkReader::start_in_file(Stream& s, const SrvnFile& f, const uint8_t* src, uint64_t len, uint64_t expect,
                                      const std::string& what) {
  s.fd = f.map.fd();
  // The section's offset in the file, taken from its address inside the mapping; the mapped bytes
  // themselves are not read on this path.
  s.at = static_cast<uint64_t>(src - f.mapping);
  s.left = len;
  // The first piece is read before check_declared so that the frame header is in memory to
  // inspect.
  SV_TRY(refill(s));
  SV_TRY(check_declared(s.src, s.len, expect, what));
  s.z = take_stream();
  if (!s.z) return make_error(fmt::format("{}: out of memory", what));
  return ok_status();
}

Status SrvnChunkReader::refill(Stream& s) {
  // Nothing to do for an in-memory stream (fd < 0), while unread input remains, or once the
  // section is exhausted; a 600 KiB section arrives as 256, 256 and 88 KiB pieces.
  if (s.fd < 0 || s.pos < s.len || s.left == 0) return ok_status();
  const uint64_t n = std::min(s.left, kStreamPiece);
  s.piece.resize(n);
  SV_TRY(read_exact(s.fd, s.piece.data(), n, s.at));
  s.src = s.piece.data();
  s.len = n;
  s.pos = 0;
  s.at += n;
  s.left -= n;
  return ok_status();
}

Status SrvnChunkReader::open(const ChunkRef& ch, ColumnType type, uint64_t rows, const std::string& name) {
  SV_TRY(prepare(ch, type, rows, name));
  SV_TRY(start(data_, ch.data, ch.data_len, rows * width_, what_data_));
  if (has_validity_) SV_TRY(start(marks_, ch.validity, ch.validity_len, rows, what_marks_));
  return ok_status();
}

Status SrvnChunkReader::open_in_file(const SrvnFile& f, const ChunkRef& ch, ColumnType type, uint64_t rows,
                                     const std::string& name) {
  if (!srvn_stages_chunks(f)) return open(ch, type, rows, name);
  SV_TRY(prepare(ch, type, rows, name));
  SV_TRY(start_in_file(data_, f, ch.data, ch.data_len, rows * width_, what_data_));
  if (has_validity_) SV_TRY(start_in_file(marks_, f, ch.validity, ch.validity_len, rows, what_marks_));
  return ok_status();
}

// Decodes into `out` until it holds `upto` bytes: the stream's frame may
// not end before, nor stop giving bytes while its input lasts.
Status SrvnChunkReader::decode_until(Stream& s, ZSTD_outBuffer& out, std::size_t upto, const char* what) {
  ZSTD_DStream* z = static_cast<ZSTD_DStream*>(s.z);
  while (out.pos < upto) {
    SV_TRY(refill(s));
    ZSTD_inBuffer in{s.src, s.len, s.pos};
    const std::size_t before = out.pos;
    const size_t r = ZSTD_decompressStream(z, &out, &in);
    // Progress is judged on both buffers: a call that neither takes input nor gives output while
    // rows are still due means the input ran out, and without this the loop would spin forever.
    const bool moved = in.pos != s.pos || out.pos != before;
    s.pos = in.pos;
    if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(r)));
    // Zero means the frame is fully decoded and flushed; finish relies on this flag.
    s.ended = r == 0;
    if (out.pos < upto && (r == 0 || !moved))
      return make_error(fmt::format("{}: stream ends before its rows do", what));
  }
  return ok_status();
}

Status SrvnChunkReader::fill(Stream& s, uint8_t* dst, uint64_t n, const char* what) {
  ZSTD_outBuffer out{dst, n, 0};
  return decode_until(s, out, n, what);
}

Status SrvnChunkReader::finish(Stream& s, const char* what) {
  ZSTD_DStream* z = static_cast<ZSTD_DStream*>(s.z);
  // Once the frame has ended, any input left in the current piece or still in the file is a second
  // frame or trailing junk.
  if (s.ended) {
    // The frame ended with the last row; the stream holds one frame only.
    if (s.pos != s.len || s.left != 0) return make_error(fmt::format("{}: bytes follow the stream's frame", what));
    return ok_status();
  }
  // Decoding in place, the destination is full by now: the frame may still
  // hold its end, never another byte.
  uint8_t extra = 0;
  // The remaining input is fed against a buffer that is already full (the stable destination at
  // its end) or a one-byte scratch byte, so any output at all means the stream holds more than the
  // rows allow.
  for (;;) {
    SV_TRY(refill(s));
    ZSTD_outBuffer out = s.dst ? ZSTD_outBuffer{s.dst, s.dst_len, s.dst_pos} : ZSTD_outBuffer{&extra, 1, 0};
    const std::size_t before = out.pos;
    ZSTD_inBuffer in{s.src, s.len, s.pos};
    const size_t r = ZSTD_decompressStream(z, &out, &in);
    const bool moved = in.pos != s.pos;
    s.pos = in.pos;
    if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(r)));
    if (out.pos != before)
      return make_error(fmt::format("{}: stream holds more than the bytes the row group allows", what));
    if (r == 0) {
      if (s.dst && (s.pos != s.len || s.left != 0))
        return make_error(fmt::format("{}: bytes follow the stream's frame", what));
      return ok_status();
    }
    // No input taken while the frame is unfinished: the compressed section stops mid-frame.
    if (!moved) return make_error(fmt::format("{}: stream is cut short", what));
  }
}

Status SrvnChunkReader::in_place(Stream& s, uint8_t* dst, uint64_t len, const char* what) {
  // With a stable output buffer, zstd writes straight into dst without its own window copy, but
  // every call must then pass the same buffer and position, which fill_in_place keeps in
  // dst/dst_pos.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(static_cast<ZSTD_DStream*>(s.z), ZSTD_d_stableOutBuffer, 1)))
    return make_error(ErrorKind::Internal, fmt::format("{}: cannot decode in place", what));
  s.dst = dst;
  s.dst_len = len;
  s.dst_pos = 0;
  return ok_status();
}

// Decodes until the destination holds `upto` bytes (the stream's frame may
// run ahead of them: it writes whole blocks, its input a piece at a time).
Status SrvnChunkReader::fill_in_place(Stream& s, uint64_t upto, const char* what) {
  // The same destination on every call, as a stable one must be.
  ZSTD_outBuffer out{s.dst, s.dst_len, s.dst_pos};
  Status st = decode_until(s, out, upto, what);
  s.dst_pos = out.pos;
  return st;
}

Status SrvnChunkReader::set_destination(uint8_t* values, uint8_t* marks) {
  if (!data_.z || done_ != 0 || data_.dst || (has_validity_ && !marks) || !values)
    return make_error(ErrorKind::Internal, "SRVN chunk reader: a destination is set right after open");
  SV_TRY(in_place(data_, values, rows_ * width_, what_data_.c_str()));
  if (has_validity_) SV_TRY(in_place(marks_, marks, rows_, what_marks_.c_str()));
  return ok_status();
}

Result<uint64_t> SrvnChunkReader::next_in_place(uint64_t max_rows) {
  if (data_.z && !data_.dst)
    return make_error(ErrorKind::Internal, "SRVN chunk reader: no destination to decode in place");
  // Clamps to the rows left: with 1,000 rows, 900 done and max_rows 256, n is 100; when n is 0,
  // next_into(0) performs the end-of-chunk checks.
  const uint64_t n = std::min(max_rows, rows_ - done_);
  if (n == 0) return next_into(0, nullptr, nullptr);
  // The target is cumulative, since dst_pos persists across calls: the second batch of 100 Int64
  // rows decodes until 1,600 bytes are filled.
  SV_TRY(fill_in_place(data_, (done_ + n) * width_, what_data_.c_str()));
  if (width_ == 1) {
    uint8_t* values = data_.dst + done_;
    // Booleans are normalized to 0 or 1; the marks below are normalized the same way.
    for (uint64_t i = 0; i < n; ++i) values[i] = values[i] != 0;
  }
  if (has_validity_) {
    SV_TRY(fill_in_place(marks_, done_ + n, what_marks_.c_str()));
    uint8_t* marks = marks_.dst + done_;
    for (uint64_t i = 0; i < n; ++i) marks[i] = marks[i] != 0;
  }
  done_ += n;
  return n;
}

Result<uint64_t> SrvnChunkReader::next(uint64_t max_rows, Column& out) {
  // Each call reshapes out to the batch; an existing validity vector is reused rather than
  // reallocated.
  out.dtype = type_;
  out.offsets.reset();
  const uint64_t n = std::min(max_rows, rows_ - done_);
  if (n == 0) {
    out.len = 0;
    out.data.resize(0);
    return next_into(0, nullptr, nullptr);
  }
  out.len = n;
  out.data.resize(n * width_);
  uint8_t* marks = nullptr;
  if (has_validity_) {
    if (!out.validity) out.validity.emplace();
    out.validity->resize(n);
    marks = out.validity->data();
  } else {
    out.validity.reset();
  }
  return next_into(n, out.data.data(), marks);
}

Result<uint64_t> SrvnChunkReader::next_into(uint64_t max_rows, uint8_t* values, uint8_t* marks) {
  const uint64_t n = std::min(max_rows, rows_ - done_);
  // In-place streams require the same buffer every call, so decoding them into a caller buffer
  // would break zstd's stable-output contract.
  if (n > 0 && data_.dst)
    return make_error(ErrorKind::Internal, "SRVN chunk reader: a chunk decoded in place is read with next_in_place");
  if (n == 0) {
    if (data_.z) {
      SV_TRY(finish(data_, what_data_.c_str()));
      if (has_validity_) SV_TRY(finish(marks_, what_marks_.c_str()));
      // The streams go back to the pool only after both sections have been verified complete.
      release();
    }
    return uint64_t{0};
  }
  SV_TRY(fill(data_, values, n * width_, what_data_.c_str()));
  if (width_ == 1)
    for (uint64_t i = 0; i < n; ++i) values[i] = values[i] != 0;
  if (has_validity_) {
    SV_TRY(fill(marks_, marks, n, what_marks_.c_str()));
    for (uint64_t i = 0; i < n; ++i) marks[i] = marks[i] != 0;
  }
  done_ += n;
  return n;
}

}  // namespace sorvan
