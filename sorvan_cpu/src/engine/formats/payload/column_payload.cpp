/*
 * Encodes columns into the payload record and decodes them back. Encoders push each field through
 * a PayloadByteSink, in layout order. The column's own buffers go through write_stable(), so
 * SegmentPayloadSink can borrow them into ByteSegments, and write_segments then passes those
 * segments to writev without copying them. MemoryPayloadSink writes with no bounds check, so its
 * buffer is first sized with column_payload_size or plan_gathered_payload. Decoding reads through
 * FieldReader over a PayloadByteSource, checks each length against the bytes left before resizing,
 * and finally checks the column's shape with check_payload_column.
 */
#include "engine/formats/payload/column_payload.h"

#include <sys/mman.h>
#include <sys/uio.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
#include "engine/base/crc32c.h"
#include "engine/base/parallel.h"
#include "engine/io/file_util.h"

namespace sorvan {

// Offsets and validity are handed to sinks and read back as raw memory, while put<4> writes
// explicit little-endian bytes; on a big-endian host the two layouts would not agree.
static_assert(std::endian::native == std::endian::little,
              "offsets are copied as little-endian u32 arrays");

// Counts 8 for data_len plus the two flag bytes. For example, three text rows with 10 data bytes
// and 4 offsets give 8+10+2+4+16 = 40. The offset count is cut to 32 bits, as write_column_payload
// cuts it, so the size matches the bytes written.
std::size_t column_payload_size(const Column& column) {
  std::size_t n = 8 + column.data.size() + 1 + 1;
  if (column.offsets) n += 4 + std::size_t{4} * uint32_t(column.offsets->size());
  if (column.validity) n += 8 + column.validity->size();
  return n;
}

// The CRC is extended in arrival order, so it covers the record exactly as laid out. Stable bytes
// are forwarded as stable, so a segment sink behind this one can still borrow them.
Status CrcPayloadSink::write(const uint8_t* src, std::size_t n) {
  crc_ = crc32c_extend(crc_, src, n);
  return out_.write(src, n);
}

Status CrcPayloadSink::write_stable(const uint8_t* src, std::size_t n) {
  crc_ = crc32c_extend(crc_, src, n);
  return out_.write_stable(src, n);
}

// Nothing checks the end: the caller must have sized the memory to the full record, and position()
// shows how far writing got.
Status MemoryPayloadSink::write(const uint8_t* src, std::size_t n) {
  if (n) std::memcpy(p_, src, n);
  p_ += n;
  return ok_status();
}

void ByteSegments::borrow(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  segments_.push_back(bytes);
  size_ += bytes.size();
}

void ByteSegments::own(ByteBuffer bytes) {
  if (bytes.empty()) return;
  // A Buffer keeps its storage when moved, so the span stays valid.
  const std::span<const uint8_t> s(bytes.data(), bytes.size());
  owned_.push_back(std::move(bytes));
  segments_.push_back(s);
  size_ += s.size();
}

// Moved buffers keep their storage, so the spans taken over from `other` still point at live
// bytes. `other` is left empty.
void ByteSegments::append(ByteSegments&& other) {
  for (ByteBuffer& b : other.owned_) owned_.push_back(std::move(b));
  segments_.insert(segments_.end(), other.segments_.begin(), other.segments_.end());
  size_ += other.size_;
  other.owned_.clear();
  other.segments_.clear();
  other.size_ = 0;
}

ByteBuffer ByteSegments::joined() const {
  ByteBuffer out(static_cast<std::size_t>(size_));
  uint8_t* p = out.data();
  for (const auto& s : segments_) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  return out;
}

// Bytes are copied into pending_ because write() bytes may vanish once this call returns.
Status SegmentPayloadSink::write(const uint8_t* src, std::size_t n) {
  pending_.append(src, n);
  return ok_status();
}

Status SegmentPayloadSink::write_stable(const uint8_t* src, std::size_t n) {
  // Short stable runs are copied so headers and small columns do not become many tiny iovec
  // entries. finish() runs before borrowing so the pending copy keeps its place ahead of the
  // borrowed run. Example: a 9-byte header followed by 1 MiB of data gives one owned segment, then
  // one borrowed segment.
  if (n < kBorrowMin) return write(src, n);
  finish();
  out_.borrow({src, n});
  return ok_status();
}

void SegmentPayloadSink::finish() {
  if (pending_.empty()) return;
  out_.own(std::move(pending_));
  // pending_ is reset explicitly so later writes start a new buffer instead of relying on the
  // moved-from state.
  pending_ = ByteBuffer();
}

void prefault_bytes(std::span<const uint8_t> bytes) {
#ifdef MADV_POPULATE_READ
  // Ranges under 1 MiB are skipped. The start is rounded down to a 4096-byte boundary, because
  // madvise wants an aligned address. The result is ignored, since this is only a hint.
  if (bytes.size() < (std::size_t{1} << 20)) return;
  const std::uintptr_t page = 4096;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(bytes.data()) & ~(page - 1);
  const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size();
  ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_READ);
#else
  (void)bytes;
#endif
}

// Progress is held as segment i plus `done` bytes of it. Each call is capped at 512 iovecs and 1
// GiB, and the last entry is trimmed to fit. Example: segments of 3 and 5 bytes, and writev
// returns 4. The first segment is passed (left 1, i=1), then done becomes 1.
Status write_segments(int fd, std::span<const std::span<const uint8_t>> segments) {
  constexpr std::size_t kBatch = 512;  // below IOV_MAX
  constexpr std::size_t kMaxCall = std::size_t{1} << 30;
  std::size_t i = 0, done = 0;  // segment i, bytes of it already written
  while (i < segments.size()) {
    iovec iov[kBatch];
    int count = 0;
    std::size_t bytes = 0;
    for (std::size_t k = i; k < segments.size() && count < int(kBatch) && bytes < kMaxCall; ++k) {
      const std::size_t skip = k == i ? done : 0;
      std::size_t n = segments[k].size() - skip;
      if (n == 0) continue;
      n = std::min(n, kMaxCall - bytes);
      iov[count].iov_base = const_cast<uint8_t*>(segments[k].data() + skip);
      iov[count].iov_len = n;
      ++count;
      bytes += n;
    }
    // Reached only when every remaining segment is empty.
    if (count == 0) break;
    const ssize_t w = ::writev(fd, iov, count);
    if (w < 0) {
      // After an interrupt the same batch is rebuilt from i/done and retried.
      if (errno == EINTR) continue;
      return make_error(ErrorKind::Io, os_error_text(errno));
    }
    if (w == 0) return make_error(ErrorKind::Io, os_error_text(EIO));  // no progress: never spin
    // Advance past what was written.
    std::size_t left = std::size_t(w);
    while (i < segments.size()) {
      const std::size_t rest = segments[i].size() - done;
      // A partly written segment keeps its offset in `done`, and the next batch starts inside it.
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++i;
      done = 0;
    }
  }
  return ok_status();
}

namespace {

// Writes the low `Bytes` bytes of v, least significant first; higher bits are dropped.
template <int Bytes>
Status put(PayloadByteSink& sink, uint64_t v) {
  uint8_t x[Bytes];
  for (int i = 0; i < Bytes; ++i) x[i] = uint8_t(v >> (8 * i));
  return sink.write(x, Bytes);
}

}  // namespace

// Fields go out in the layout order the decoder expects. The data, offsets and validity buffers
// are stable, so a sink may borrow them.
Status write_column_payload(const Column& column, PayloadByteSink& sink) {
  SV_TRY(put<8>(sink, uint64_t(column.data.size())));
  SV_TRY(sink.write_stable(column.data.data(), column.data.size()));
  if (column.offsets) {
    // The count field holds the low 32 bits; only that many entries follow.
    const uint32_t count = uint32_t(column.offsets->size());
    SV_TRY(put<1>(sink, 1));
    SV_TRY(put<4>(sink, count));
    // The offsets are sent as raw memory, which the little-endian assert above allows.
    SV_TRY(sink.write_stable(reinterpret_cast<const uint8_t*>(column.offsets->data()), std::size_t{4} * count));
  } else {
    SV_TRY(put<1>(sink, 0));
  }
  if (column.validity) {
    SV_TRY(put<1>(sink, 1));
    SV_TRY(put<8>(sink, uint64_t(column.validity->size())));
    SV_TRY(sink.write_stable(column.validity->data(), column.validity->size()));
  } else {
    SV_TRY(put<1>(sink, 0));
  }
  return ok_status();
}

void append_column_payload(ByteBuffer& out, const Column& column) {
  const std::size_t at = out.size();
  // The buffer is grown to the exact record size before writing, because MemoryPayloadSink never
  // grows it.
  out.resize(at + column_payload_size(column));
  MemoryPayloadSink sink(out.data() + at);
  (void)write_column_payload(column, sink);  // a memory sink never fails
}

ByteBuffer encode_column_payload(const Column& column) {
  ByteBuffer out;
  append_column_payload(out, column);
  return out;
}

// Checks every piece and sums rows and data bytes without writing anything. Text pieces count only
// the bytes between o[0] and o[len], so a slice of a larger buffer adds just its own range.
// Example: text pieces of 2 and 3 rows holding 5 and 7 bytes, with no validity, give 8+12+2+4+4*6
// = 50.
Result<GatheredPayload> plan_gathered_payload(ColumnType type, std::span<const Column* const> pieces) {
  const bool text = type.is_variable();
  const uint64_t width = type.is_boolean() ? 1 : 8;
  GatheredPayload plan;
  plan.type = type;
  plan.pieces.assign(pieces.begin(), pieces.end());
  for (const Column* c : pieces) {
    if (!(c->dtype == type))
      return make_error(ErrorKind::Type, fmt::format("a piece holds {}, not {}", type_name(c->dtype), type_name(type)));
    if (c->validity) {
      // Validity may be longer than len; only the first len bytes are used.
      if (c->validity->size() < c->len) return make_error(ErrorKind::Internal, "validity shorter than the rows");
      plan.validity = true;
    }
    plan.rows += c->len;
    // An empty piece adds nothing and skips the checks, so it may lack offsets.
    if (c->len == 0) continue;
    if (text) {
      if (!c->offsets || c->offsets->size() < c->len + 1)
        return make_error(ErrorKind::Internal, "offsets shorter than the rows");
      const uint32_t* o = c->offsets->data();
      // Branch-free scan: one test per piece, not per row.
      bool decreasing = false;
      for (uint64_t k = 0; k < c->len; ++k) decreasing |= o[k + 1] < o[k];
      if (decreasing) return make_error(ErrorKind::Internal, "offsets decrease");
      if (o[c->len] > c->data.size()) return make_error(ErrorKind::Internal, "offsets past the end of data");
      plan.data_bytes += o[c->len] - o[0];
    } else {
      if (c->offsets) return make_error(ErrorKind::Internal, fmt::format("offsets on a {} column", type_name(type)));
      if (c->data.size() / width < c->len) return make_error(ErrorKind::Internal, "data shorter than the rows");
      plan.data_bytes += c->len * width;
    }
  }
  // The rebased offsets are u32, so total text above 4 GiB cannot be represented.
  if (text && plan.data_bytes > UINT32_MAX) return make_error(ErrorKind::Unsupported, "Column text exceeds 4 GiB");
  plan.size = 8 + plan.data_bytes + 2;
  if (text) plan.size += 4 + 4 * (plan.rows + 1);
  if (plan.validity) plan.size += 8 + plan.rows;
  return plan;
}

// Expects a plan from plan_gathered_payload and does not recheck the pieces. It emits exactly
// plan.size bytes, in the same order the plan counted them.
Status write_gathered_payload(const GatheredPayload& plan, PayloadByteSink& sink) {
  const bool text = plan.type.is_variable();
  const uint64_t width = plan.type.is_boolean() ? 1 : 8;
  SV_TRY(put<8>(sink, plan.data_bytes));
  for (const Column* c : plan.pieces) {
    if (c->len == 0) continue;
    if (text) {
      const uint32_t* o = c->offsets->data();
      SV_TRY(sink.write_stable(c->data.data() + o[0], o[c->len] - o[0]));
    } else {
      SV_TRY(sink.write_stable(c->data.data(), c->len * width));
    }
  }
  if (text) {
    SV_TRY(put<1>(sink, 1));
    // There are rows+1 entries; the explicit zero written next is the shared first offset.
    SV_TRY(put<4>(sink, uint32_t(plan.rows + 1)));
    const uint32_t zero = 0;
    SV_TRY(sink.write(reinterpret_cast<const uint8_t*>(&zero), 4));
    // Offsets rebased into one list, a cache-sized run at a time; a piece
    // whose offsets need no rebasing goes as it is.
    constexpr std::size_t kRun = 4096;
    uint32_t run[kRun];
    uint32_t base = 0;
    for (const Column* c : plan.pieces) {
      if (c->len == 0) continue;
      const uint32_t* o = c->offsets->data();
      const uint32_t first = o[0];
      // Example: offsets [0,2,5] then [10,13,14]. The first piece matches base 0 and goes as it
      // is, and base becomes 5. The second is rebased to 5+3=8 and 5+4=9.
      if (base == first) {
        SV_TRY(sink.write_stable(reinterpret_cast<const uint8_t*>(o + 1), 4 * c->len));
      } else {
        for (uint64_t k = 1; k <= c->len;) {
          const std::size_t n = std::size_t(std::min<uint64_t>(kRun, c->len + 1 - k));
          for (std::size_t j = 0; j < n; ++j) run[j] = base + (o[k + j] - first);
          SV_TRY(sink.write(reinterpret_cast<const uint8_t*>(run), 4 * n));
          k += n;
        }
      }
      // base becomes the running text length, which is where the next piece's text starts in the
      // gathered data.
      base += o[c->len] - first;
    }
  } else {
    SV_TRY(put<1>(sink, 0));
  }
  if (plan.validity) {
    SV_TRY(put<1>(sink, 1));
    SV_TRY(put<8>(sink, plan.rows));
    // A piece without validity counts as all valid. It is filled from a shared buffer of ones,
    // 4096 bytes per write.
    static constexpr std::size_t kOnes = 4096;
    static const auto ones = [] {
      std::array<uint8_t, kOnes> a;
      a.fill(1);
      return a;
    }();
    for (const Column* c : plan.pieces) {
      if (c->validity) {
        // Only the first len bytes are taken, matching the rows counted in the plan.
        SV_TRY(sink.write_stable(c->validity->data(), c->len));
      } else {
        for (uint64_t k = 0; k < c->len;) {
          const std::size_t n = std::size_t(std::min<uint64_t>(kOnes, c->len - k));
          SV_TRY(sink.write(ones.data(), n));
          k += n;
        }
      }
    }
  } else {
    SV_TRY(put<1>(sink, 0));
  }
  return ok_status();
}

Status append_gathered_payload(ByteBuffer& out, ColumnType type, std::span<const Column* const> pieces,
                               std::size_t extra_capacity) {
  // Planning first means a failure returns before `out` changes. Reserving extra_capacity lets the
  // caller append more without another reallocation.
  SV_ASSIGN(GatheredPayload plan, plan_gathered_payload(type, pieces));
  const std::size_t at = out.size();
  out.reserve(at + plan.size + extra_capacity);
  out.resize(at + plan.size);
  MemoryPayloadSink sink(out.data() + at);
  return write_gathered_payload(plan, sink);
}

Status check_payload_column(const Column& c) {
  const uint64_t rows = c.len;
  if (c.dtype.is_variable()) {
    if (!c.offsets) {
      if (rows != 0) return make_error(ErrorKind::Corrupt, fmt::format("{} rows of {} without offsets", rows, type_name(c.dtype)));
    } else {
      const auto& o = *c.offsets;
      // The UINT64_MAX test keeps rows + 1 from wrapping.
      if (rows == UINT64_MAX || o.size() != rows + 1)
        return make_error(ErrorKind::Corrupt, fmt::format("{} offsets for {} rows", o.size(), rows));
      for (std::size_t i = 1; i < o.size(); ++i)
        if (o[i] < o[i - 1]) return make_error(ErrorKind::Corrupt, fmt::format("offsets decrease at entry {}", i));
      if (!o.empty() && o.back() > c.data.size())
        return make_error(ErrorKind::Corrupt,
                          fmt::format("offsets end at {}, past the {} data bytes", o.back(), c.data.size()));
    }
  } else {
    if (c.offsets) return make_error(ErrorKind::Corrupt, fmt::format("offsets on a {} column", type_name(c.dtype)));
    const uint64_t width = c.dtype.is_boolean() ? 1 : 8;
    // The division guard keeps rows * width from overflowing before it is compared.
    if (rows > UINT64_MAX / width || c.data.size() != rows * width)
      return make_error(ErrorKind::Corrupt, fmt::format("{} data bytes for {} rows of {}", c.data.size(), rows,
                                                        type_name(c.dtype)));
  }
  if (c.validity && c.validity->size() != rows)
    return make_error(ErrorKind::Corrupt, fmt::format("{} validity bytes for {} rows", c.validity->size(), rows));
  return ok_status();
}

namespace {

enum class Field : uint8_t { U8, U32, U64, Bytes };

// Record texts collapse to one message. Fields indexes kNames by the enum value, so Field and
// kNames must stay in the same order.
Error eof(Field f, PayloadErrorTexts texts) {
  if (texts == PayloadErrorTexts::Record) return make_error(ErrorKind::Corrupt, "SRVNVER1: unexpected EOF");
  static constexpr const char* kNames[] = {"u8", "u32", "u64", "bytes"};
  return make_error(ErrorKind::Corrupt, fmt::format("Unexpected EOF ({})", kNames[int(f)]));
}

// Record bytes held in memory.
class SpanSource final : public PayloadByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : cur_(bytes) {}
  std::size_t left() const override { return cur_.remaining(); }
  Status read(uint8_t* dst, std::size_t n) override {
    const uint8_t* src = nullptr;
    // take() fails rather than reading past the end of the span.
    if (!cur_.take(n, src)) return make_error(ErrorKind::Corrupt, "read past the end of a column payload");
    // Large buffers are copied by several threads: a file holds fewer
    // columns than the machine has cores, and they differ in size.
    constexpr std::size_t kChunk = std::size_t{4} << 20;
    // Copies of 8 MiB or more are split into 4 MiB chunks, each prefaulted and then copied.
    // Example: 10 MiB becomes chunks of 4, 4 and 2 MiB.
    if (n >= 2 * kChunk) {
      parallel_for((n + kChunk - 1) / kChunk, 1, [&](std::size_t b, std::size_t e) {
        const std::size_t from = b * kChunk, to = std::min(n, e * kChunk);
        prefault_bytes({src + from, to - from});
        std::memcpy(dst + from, src + from, to - from);
      });
    } else if (n) {
      std::memcpy(dst, src, n);
    }
    return ok_status();
  }

 private:
  ByteCursor cur_;
};

// Fields of a record: every read first checks that the bytes are there.
class FieldReader {
 public:
  FieldReader(PayloadByteSource& src, PayloadErrorTexts texts) : src_(src), texts_(texts) {}

  // The 8-byte buffer starts zeroed, so a shorter field loads with its upper bytes zero. Example:
  // a 4-byte read of 03 00 00 00 yields 3.
  Result<uint64_t> le(int width, Field f) {
    if (src_.left() < std::size_t(width)) return eof(f, texts_);
    uint8_t b[8] = {};
    SV_TRY(src_.read(b, std::size_t(width)));
    return load_le64(b);
  }
  // `n` bytes into `dst` (resized first; nothing is reserved for a length the
  // source cannot hold).
  template <class T>
  Status into(Buffer<T>& dst, uint64_t count, Field f) {
    // The check divides instead of multiplying, so count*sizeof(T) cannot overflow. The resize
    // happens only after the check, so a forged length cannot force a huge allocation.
    if (count > src_.left() / sizeof(T)) return eof(f, texts_);
    dst.resize(std::size_t(count));
    return src_.read(reinterpret_cast<uint8_t*>(dst.data()), std::size_t(count) * sizeof(T));
  }

 private:
  PayloadByteSource& src_;
  PayloadErrorTexts texts_;
};

}  // namespace

// Fields are read in layout order, and any bytes after the validity stay in the source. The shape
// check runs only after every buffer is filled.
Result<Column> decode_column_payload_from(ColumnType type, uint64_t rows, PayloadByteSource& source,
                                          PayloadErrorTexts texts) {
  FieldReader r(source, texts);
  Column c(type);
  c.len = rows;
  SV_ASSIGN(const uint64_t data_len, r.le(8, Field::U64));
  SV_TRY(r.into(c.data, data_len, Field::Bytes));
  SV_ASSIGN(const uint64_t has_offsets, r.le(1, Field::U8));
  // Only exactly 1 means present; any other flag value means absent.
  if (has_offsets == 1) {
    SV_ASSIGN(const uint64_t count, r.le(4, Field::U32));
    c.offsets.emplace();
    SV_TRY(r.into(*c.offsets, count, Field::U32));
  }
  SV_ASSIGN(const uint64_t has_validity, r.le(1, Field::U8));
  if (has_validity == 1) {
    SV_ASSIGN(const uint64_t validity_len, r.le(8, Field::U64));
    c.validity.emplace();
    SV_TRY(r.into(*c.validity, validity_len, Field::Bytes));
  }
  // The shape error's text is prefixed so it matches the style chosen by `texts`.
  if (Status s = check_payload_column(c); !s.ok()) {
    const char* prefix = texts == PayloadErrorTexts::Record ? "SRVNVER1: corrupt column payload: "
                                                            : "Corrupt column payload: ";
    return make_error(ErrorKind::Corrupt, prefix + s.error());
  }
  return c;
}

Result<Column> decode_column_payload(ColumnType type, uint64_t rows, std::span<const uint8_t> bytes,
                                     PayloadErrorTexts texts) {
  // The span is wrapped so memory input takes the same path as a streamed source.
  SpanSource source(bytes);
  return decode_column_payload_from(type, rows, source, texts);
}

}  // namespace sorvan
