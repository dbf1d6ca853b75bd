/*
 * Reads SRVN files. It parses the footer, then indexes the row groups that precede it into
 * GroupRef and ChunkRef values whose streams are each one Zstandard frame, and decodes them in
 * several ways. read_srvn_rows loads rows up to a limit into ColumnValues, with one parallel task
 * per group and column. decode_srvn_group and decode_srvn_column build Columns; SrvnSource yields
 * one VastaBlock per group, decoding a window of groups at once from chunks staged by SrvnStaging;
 * SrvnChunkReader streams fixed-width chunks piece by piece. Before sizing a buffer from a row
 * count, each decoder checks that the stream can hold those bytes. When the file keeps a
 * descriptor, structure and chunk bytes are read with pread instead of through mapped pages.
 */
#include "engine/formats/srvn/reader.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#include <cmath>
#include <deque>
#include <thread>
#include <utility>
#include <limits>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>

#include "engine/formats/srvn/writer.h"
#include "engine/render/json_cells.h"
#include "engine/io/file_util.h"
#include "engine/base/parallel.h"
#include "engine/frame/schema.h"
#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/base/json.h"

namespace sorvan {

namespace {

// Appends the n bytes at p to out in the repaired form that utf8_lossy_runs produces, one run at a
// time.
void append_lossy(ByteBuffer& out, const uint8_t* p, std::size_t n) {
  utf8_lossy_runs(std::string_view(reinterpret_cast<const char*>(p), n),
                  [&](const char* q, std::size_t k) { out.append(reinterpret_cast<const uint8_t*>(q), k); });
}

// Each thread has one decompression context, created on first use and freed by Holder's destructor
// when the thread exits. If creation fails, the result is null and a later call tries again, so
// callers test for null.
ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* d = nullptr;
    ~Holder() { ZSTD_freeDCtx(d); }
  };
  thread_local Holder h;
  if (!h.d) h.d = ZSTD_createDCtx();
  return h.d;
}

// Upper bound of what one stream can hold; an error when it is not exactly
// one Zstandard frame.
Result<uint64_t> stream_bound(const uint8_t* src, uint64_t len, const char* what) {
  // An empty stream is refused before Zstandard sees it.
  if (len == 0) return make_error(fmt::format("{}: empty stream", what));
  size_t fs = ZSTD_findFrameCompressedSize(src, len);
  if (ZSTD_isError(fs)) return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(fs)));
  // ZSTD_findFrameCompressedSize measures only the first frame, so a smaller result means other
  // bytes follow it in the stream.
  if (fs != len) return make_error(fmt::format("{}: stream holds more than one Zstandard frame", what));
  // ZSTD_decompressBound gives an upper bound even when the frame header omits its content size.
  unsigned long long b = ZSTD_decompressBound(src, len);
  if (b == ZSTD_CONTENTSIZE_ERROR) return make_error(fmt::format("{}: corrupted frame", what));
  return static_cast<uint64_t>(b);
}

// Decompresses one frame into dst, never writing more than cap bytes; a
// stream that holds more is an error. Returns the decompressed size.
Result<uint64_t> decompress_capped(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t cap, const char* what) {
  // When the frame header declares its size, a size above cap is refused before anything is
  // decompressed. Frames without a declared size are caught by the dstSize_tooSmall error below.
  unsigned long long cs = ZSTD_getFrameContentSize(src, len);
  if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs > cap)
    return make_error(fmt::format("{}: stream holds {} bytes, the row group allows {}", what, cs, cap));
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return make_error(fmt::format("{}: out of memory", what));
  // With cap 0, dst may have no storage, so a local byte is passed with capacity still 0. A stream
  // with any content then fails as too large.
  uint8_t dummy = 0;
  size_t r = ZSTD_decompressDCtx(d, cap ? dst : &dummy, cap, src, len);
  if (ZSTD_isError(r)) {
    if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall)
      return make_error(fmt::format("{}: stream holds more than the {} bytes the row group allows", what, cap));
    return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(r)));
  }
  return static_cast<uint64_t>(r);
}

// Checks, before anything is allocated for it, that a stream can hold
// `expect` bytes at all.
Status check_holds(const uint8_t* src, uint64_t len, uint64_t expect, const char* what) {
  // A bound below expect means the stream can never produce expect bytes. Example: an 8-byte
  // column of 1000 rows needs 8000 bytes, so a bound of 4000 is refused before the 8000-byte
  // buffer exists.
  SV_ASSIGN(uint64_t bound, stream_bound(src, len, what));
  if (bound < expect)
    return make_error(fmt::format("{}: stream holds at most {} bytes, expected {}", what, bound, expect));
  return ok_status();
}

// Decompresses a stream that must hold exactly `expect` bytes (checked with
// check_holds by the caller).
Status decompress_exact(const uint8_t* src, uint64_t len, uint8_t* dst, uint64_t expect, const char* what) {
  // Capping at expect rejects a stream with more bytes, and the comparison below rejects one with
  // fewer, so only exactly expect bytes pass.
  SV_ASSIGN(uint64_t got, decompress_capped(src, len, dst, expect, what));
  if (got != expect) return make_error(fmt::format("{}: stream holds {} bytes, expected {}", what, got, expect));
  return ok_status();
}

const char* kDataError = "Error decompressing data (ZSTD)";
const char* kValidityError = "Error decompressing NULL marks (ZSTD)";
const char* kOffsetsError = "Error decompressing offsets (ZSTD)";

// Booleans take one byte per row; every other fixed-width kind takes 8 bytes. Text columns never
// reach this.
uint64_t fixed_width(ValuesKind k) { return k == ValuesKind::Boolean ? 1 : 8; }

// Rows a group may claim: its largest stream must still be addressable.
constexpr uint64_t kMaxGroupRows = (uint64_t(1) << 60) / 8;

// Linear search returning the first column with that name. A name read as invalid UTF-8 is stored
// empty, so an empty name can match such a column.
std::optional<std::size_t> footer_index(const SrvnFile& f, std::string_view name) {
  for (std::size_t i = 0; i < f.columns.size(); ++i)
    if (f.columns[i].name == name) return i;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- footer

Result<ParsedFooter> parse_srvn_footer(const uint8_t* b, uint64_t length, uint64_t n, FooterRead mode) {
  if (n > length || length - n < 16) return make_error("Footer corrupted");
  const bool whole = mode == FooterRead::Whole;
  ParsedFooter f;
  f.footer_offset = n;
  f.total_rows = load_le64(b + n + 4);
  const uint32_t count = load_le32(b + n + 12);
  uint64_t p = n + 16;
  // Each entry takes at least 3 bytes.
  if (whole && count > (length - p) / 3)
    return make_error(fmt::format("Footer corrupted: {} columns cannot fit in {} bytes", count, length - p));
  f.columns.reserve(std::min<uint64_t>(count, (length - p) / 3));
  for (uint32_t i = 0; i < count; ++i) {
    if (length - p < 2 || length - p - 2 < uint64_t(load_le16(b + p)) + 1) {
      if (!whole) break;
      return make_error(fmt::format("Footer corrupted: entry {} runs past the end", i));
    }
    uint16_t k = load_le16(b + p);
    p += 2;
    FooterColumn c;
    c.name_valid = utf8_valid(b + p, k);
    std::string_view raw(reinterpret_cast<const char*>(b + p), k);
    if (c.name_valid) c.name.assign(raw);
    else if (!whole) c.name = utf8_lossy(raw);
    p += k;
    c.type_code = b[p++];
    f.columns.push_back(std::move(c));
  }
  if (whole && p != length)
    return make_error(fmt::format("Footer corrupted: {} bytes follow the footer", length - p));
  return f;
}

Result<ParsedFooter> find_srvn_footer(const uint8_t* bytes, uint64_t length) {
  if (length <= 15) return make_error("File too small");
  // The footer is the last "SNR0" that starts a footer ending exactly at the
  // end of the file; an earlier match may sit inside a column name.
  std::optional<Error> first_error;
  uint64_t n = length - 4 + 1;
  while (n > 0) {
    const void* hit = ::memrchr(bytes, 'S', n);
    if (!hit) break;
    uint64_t at = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes);
    n = at;
    if (std::memcmp(bytes + at, "SNR0", 4) != 0) continue;
    auto parsed = parse_srvn_footer(bytes, length, at);
    if (parsed.ok()) return parsed;
    if (!first_error) first_error = parsed.take_error();
  }
  if (first_error) return std::move(*first_error);
  return make_error("Footer SNR0 not found (Invalid format)");
}

Result<SrvnFile> open_srvn_bytes(const uint8_t* bytes, uint64_t length) {
  SV_ASSIGN(ParsedFooter parsed, find_srvn_footer(bytes, length));
  SrvnFile f;
  f.columns = std::move(parsed.columns);
  f.total_rows = parsed.total_rows;
  f.footer_offset = parsed.footer_offset;
  f.mapping = bytes;
  f.length = length;
  return f;
}

Result<SrvnFile> open_srvn_file(const std::string& path) {
  SV_ASSIGN(MappedFile map, MappedFile::open(path));
  SV_ASSIGN(SrvnFile f, open_srvn_bytes(map.data(), map.size()));
  f.map = std::move(map);
  return f;
}

namespace {

// Reads exactly n bytes at offset `at` of the descriptor.
Status read_exact(int fd, uint8_t* dst, uint64_t n, uint64_t at) {
  // pread leaves the descriptor's offset alone, and each call asks for at most 1 GiB. Interrupted
  // calls are retried and short reads continue from where they stopped; a read of 0 bytes means
  // the file ends before n bytes.
  while (n > 0) {
    const ssize_t got = ::pread(fd, dst, std::min<uint64_t>(n, uint64_t{1} << 30), static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error(ErrorKind::Io, fmt::format("Read at byte {}: {}", at, os_error_text(errno)));
    }
    if (got == 0) return make_error(ErrorKind::Io, fmt::format("Read at byte {}: the file ends early", at));
    dst += got;
    n -= static_cast<uint64_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return ok_status();
}

// The file's bytes [q, q + n) for a walk over its structure (n small): the
// mapping itself, or, for a file with a descriptor, a window of the file read
// into a buffer (so the walk faults no mapped page in).
class StructureBytes {
 public:
  // Keeps a reference to the file, so a StructureBytes must not outlive the SrvnFile.
  explicit StructureBytes(const SrvnFile& f) : f_(f) {}
  // Callers check that [q, q + n) lies inside the file.
  Result<const uint8_t*> at(uint64_t q, uint64_t n) {
    // Without a descriptor the bytes are read straight from the mapping.
    if (f_.map.fd() < 0) return f_.mapping + q;
    // A request outside the current window refills it from q, up to 512 bytes or the end of the
    // file. Example: with a window at [512, 1024), at(1000, 8) is served from it, while at(1020,
    // 8) reads a new window starting at 1020. Requests here are at most 15 bytes, so they always
    // fit one window.
    if (q < start_ || q + n > start_ + have_) {
      have_ = std::min<uint64_t>(sizeof(window_), f_.length - q);
      start_ = q;
      SV_TRY(read_exact(f_.map.fd(), window_, have_, q));
    }
    return window_ + (q - start_);
  }

 private:
  const SrvnFile& f_;
  uint64_t start_ = 0, have_ = 0;
  uint8_t window_[512];
};

}  // namespace

// A descriptor means chunks are read into buffers with pread rather than used in place in the
// mapping.
bool srvn_stages_chunks(const SrvnFile& f) { return f.map.fd() >= 0; }

// The most bytes srvn_stage_chunk writes to dst for this chunk.
uint64_t srvn_chunk_bytes(const ChunkRef& ch) { return ch.validity_len + ch.offsets_len + ch.data_len; }

Result<ChunkRef> srvn_stage_chunk(const SrvnFile& f, const ChunkRef& ch, uint8_t* dst) {
  const int fd = f.map.fd();
  // Without a descriptor the chunk is returned as it is, still pointing into the mapping.
  if (fd < 0) return ch;
  ChunkRef out = ch;
  uint64_t at = 0;
  // An empty stream still exists (a chunk's NULL marks are told by their
  // pointer), so it points at a byte of its own when nothing was staged.
  static const uint8_t no_bytes = 0;
  // Each stream is copied to dst right after the previous one (NULL marks, then offsets, then
  // data). Its file offset is its pointer's distance from f.mapping, since ChunkRef pointers are
  // addresses in the mapping even when pages are not touched. dst must hold srvn_chunk_bytes(ch).
  auto stage = [&](const uint8_t* src, uint64_t len, const uint8_t*& to) -> Status {
    // A null stream stays null in out, so a chunk without NULL marks keeps validity null.
    if (!src) return ok_status();
    if (len == 0) {
      to = &no_bytes;
      return ok_status();
    }
    SV_TRY(read_exact(fd, dst + at, len, static_cast<uint64_t>(src - f.mapping)));
    to = dst + at;
    at += len;
    return ok_status();
  };
  SV_TRY(stage(ch.validity, ch.validity_len, out.validity));
  SV_TRY(stage(ch.offsets, ch.offsets_len, out.offsets));
  SV_TRY(stage(ch.data, ch.data_len, out.data));
  return out;
}

SrvnStaging::SrvnStaging(const SrvnFile& file, std::size_t slots, uint64_t stride, uint64_t cap) : file_(file) {
  // Staging is turned off when there is no descriptor, when slots or stride is zero, or when slots
  // × stride would exceed cap. Dividing cap by slots keeps the product from overflowing. With
  // staging off, free_ stays empty and every chunk falls back to a buffer of its own.
  if (!srvn_stages_chunks(file) || slots == 0 || stride == 0 || stride > cap / slots) return;
  // Rounds the stride up to a multiple of 64, for example 100 to 128. The cap is checked again
  // because rounding can push it over.
  stride_ = (stride + 63) & ~uint64_t{63};
  if (stride_ > cap / slots) return;
  block_.resize(slots * stride_);
  advise_huge_pages(block_.data(), block_.size());
  // Slots are pushed in reverse so take() hands out slot 0 first.
  for (std::size_t k = slots; k-- > 0;) free_.push_back(k);
}

// SIZE_MAX means no slot is free. The mutex exists because parallel tasks call stage() and Chunk
// destructors call give() at the same time.
std::size_t SrvnStaging::take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_.empty()) return SIZE_MAX;
  const std::size_t k = free_.back();
  free_.pop_back();
  return k;
}

void SrvnStaging::give(std::size_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(k);
}

// The moved-from chunk loses its owner, slot and mapped flag, so its destructor neither gives the
// slot back nor releases pages a second time.
SrvnStaging::Chunk::Chunk(Chunk&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      slot_(std::exchange(o.slot_, SIZE_MAX)),
      own_(std::move(o.own_)),
      ref_(o.ref_),
      mapped_(o.mapped_),
      is_mapped_(std::exchange(o.is_mapped_, false)) {}

// A chunk read in place from the mapping has its pages released once it is dropped, and a staged
// chunk returns its slot to the pool.
SrvnStaging::Chunk::~Chunk() {
  if (!owner_) return;
  if (is_mapped_) srvn_release_chunk(owner_->file_, mapped_);
  if (slot_ != SIZE_MAX) owner_->give(slot_);
}

// With a descriptor, the chunk is copied into a free slot when it fits within stride_, and
// otherwise into own_, sized to the chunk. Without one, nothing is copied and is_mapped_ makes the
// destructor drop the pages. If staging fails, out's destructor still returns any slot taken.
Result<SrvnStaging::Chunk> SrvnStaging::stage(const ChunkRef& ch) {
  Chunk out;
  out.owner_ = this;
  out.mapped_ = ch;
  uint8_t* dst = nullptr;
  if (srvn_stages_chunks(file_)) {
    const uint64_t n = srvn_chunk_bytes(ch);
    if (n <= stride_) out.slot_ = take();
    if (out.slot_ != SIZE_MAX) {
      dst = block_.data() + out.slot_ * stride_;
    } else {
      out.own_.resize(n);
      dst = out.own_.data();
    }
  } else {
    out.is_mapped_ = true;
  }
  SV_ASSIGN(out.ref_, srvn_stage_chunk(file_, ch, dst));
  return out;
}

// ---------------------------------------------------------------- structure

Result<std::vector<GroupRef>> index_srvn_groups(const SrvnFile& f) {
  // Row groups run back to back from byte 0 to the footer. Each has a 15-byte header ("RG0", an
  // 8-byte row count at +3, a 4-byte column count at +11), then one chunk per column. A chunk is a
  // 3-byte tag whose third byte is the type code, then length-prefixed streams: NULL marks when
  // flagged, offsets for text, and always data.
  std::vector<GroupRef> groups;
  const uint8_t* b = f.mapping;
  const uint64_t end = f.footer_offset;
  const std::size_t ncols = f.columns.size();
  StructureBytes bytes(f);
  uint64_t p = 0, total = 0;
  while (p < end) {
    if (end - p < 15) return make_error(fmt::format("Truncated row group at byte {}", p));
    SV_ASSIGN(const uint8_t* head, bytes.at(p, 15));
    if (std::memcmp(head, "RG0", 3) != 0)
      return make_error(fmt::format("Unexpected row group tag at byte {}", p));
    GroupRef g;
    g.position = p;
    g.rows = load_le64(head + 3);
    uint32_t cols = load_le32(head + 11);
    if (cols != ncols)
      return make_error(fmt::format("Row group at byte {} has {} columns, the footer names {}", p, cols, ncols));
    // The cap keeps rows × 8 within 2^60. Example: the largest allowed count, 2^57 rows of 8-byte
    // values, needs exactly 2^60 bytes.
    if (g.rows > kMaxGroupRows) return make_error(fmt::format("Row group at byte {} claims {} rows", p, g.rows));
    uint64_t q = p + 15;
    g.chunks.resize(ncols);
    for (std::size_t c = 0; c < ncols; ++c) {
      ChunkRef& ch = g.chunks[c];
      auto past = [&] {
        return make_error(fmt::format("Column chunk {} of the row group at byte {} runs past the row groups", c, p));
      };
      // A stream's length (8 bytes at q, inside the row groups).
      auto length_at = [&](uint64_t at) -> Result<uint64_t> {
        SV_ASSIGN(const uint8_t* x, bytes.at(at, 8));
        return load_le64(x);
      };
      // Each length is compared with end - q rather than by adding it to q, so a huge stored
      // length cannot wrap past end.
      if (end - q < 3) return past();
      SV_ASSIGN(const uint8_t* tag, bytes.at(q, 3));
      const uint8_t code = tag[2], want = f.columns[c].type_code;
      q += 3;
      // A chunk with NULLs carries the footer's code with the validity flag
      // added (footer codes never have it: scales stop at 18).
      const bool has_validity = code != want && (want & kChunkHasValidity) == 0 && code == (want | kChunkHasValidity);
      if (code != want && !has_validity)
        return make_error(fmt::format("Column chunk {} of the row group at byte {} has type code {}, the footer {}",
                                      c, p, code, want));
      // The chunk keeps the footer's code with the validity flag removed, so every later step sees
      // the footer's type.
      ch.type_code = want;
      if (has_validity) {
        if (end - q < 8) return past();
        SV_ASSIGN(ch.validity_len, length_at(q));
        q += 8;
        if (ch.validity_len > end - q) return past();
        // Stream pointers are addresses in the mapping even when the header bytes came through
        // StructureBytes; staging turns them back into file offsets.
        ch.validity = b + q;
        q += ch.validity_len;
      }
      if (values_kind(ch.type_code) == ValuesKind::Text) {
        if (end - q < 8) return past();
        SV_ASSIGN(ch.offsets_len, length_at(q));
        q += 8;
        if (ch.offsets_len > end - q) return past();
        ch.offsets = b + q;
        q += ch.offsets_len;
      }
      if (end - q < 8) return past();
      SV_ASSIGN(ch.data_len, length_at(q));
      q += 8;
      if (ch.data_len > end - q) return past();
      ch.data = b + q;
      q += ch.data_len;
    }
    // Checks for overflow before adding, then requires the groups to add up to exactly the
    // footer's total.
    if (total + g.rows < total) return make_error("Row count overflow");
    total += g.rows;
    groups.push_back(std::move(g));
    p = q;
  }
  if (total != f.total_rows)
    return make_error(fmt::format("Row groups hold {} rows, the footer says {}", total, f.total_rows));
  return groups;
}

// Codes with the high bit set are decimals, whose values are stored as unscaled 64-bit integers.
// Codes 3 and 6 are both text, and an unknown code gives None, which the callers refuse.
ValuesKind values_kind(uint8_t code) {
  if (code & 0x80) return ValuesKind::Int64;
  switch (code) {
    case 0: return ValuesKind::Int64;
    case 1: return ValuesKind::Float64;
    case 2: return ValuesKind::Boolean;
    case 3: case 6: return ValuesKind::Text;
    case 4: return ValuesKind::Date;
    case 5: return ValuesKind::Timestamp;
    default: return ValuesKind::None;
  }
}

// ---------------------------------------------------------------- decoding

namespace {

// The decoded rows [0, take) of one text chunk: `bytes` from `start` on, with
// offsets relative to `start`.
struct TextPiece {
  // In the fast path, bytes is the chunk's whole decompressed data, so start skips the bytes
  // before the first row and size() stops at the last kept row.
  ByteBuffer bytes;
  uint64_t start = 0;
  Buffer<uint32_t> offsets;  // take + 1 entries
  uint64_t size() const { return offsets.empty() ? 0 : offsets.back(); }
};

// The offsets stream must hold exactly rows + 1 32-bit entries; for example, 3 rows need 16 bytes.
// The whole group is always decompressed even when take < rows.
Result<TextPiece> decode_text_chunk(const ChunkRef& ch, uint64_t rows, uint64_t take, const std::string& col) {
  std::string what_o = fmt::format("{} (column '{}')", kOffsetsError, col);
  std::string what_d = fmt::format("{} (column '{}')", kDataError, col);
  SV_TRY(check_holds(ch.offsets, ch.offsets_len, (rows + 1) * 4, what_o.c_str()));
  Buffer<uint32_t> offs(rows + 1);
  SV_TRY(decompress_exact(ch.offsets, ch.offsets_len, reinterpret_cast<uint8_t*>(offs.data()), (rows + 1) * 4,
                          what_o.c_str()));
  // The data can hold no more than the last offset says.
  const uint64_t cap = offs[rows];
  SV_ASSIGN(uint64_t bound, stream_bound(ch.data, ch.data_len, what_d.c_str()));
  // Sizing from the smaller of the last offset and the stream's bound means a false last offset
  // cannot force an allocation beyond what the stream can produce. The data may still turn out
  // shorter (n < cap).
  ByteBuffer data(std::min(cap, bound));
  SV_ASSIGN(uint64_t n, decompress_capped(ch.data, ch.data_len, data.data(), data.size(), what_d.c_str()));
  data.resize(n);

  TextPiece piece;
  // Fast path: offsets ordered and inside the data, boundaries on
  // characters, and the covered bytes valid UTF-8.
  bool clean = offs[take] <= n;
  for (uint64_t r = 0; clean && r < take; ++r) clean = offs[r] <= offs[r + 1];
  if (clean) {
    for (uint64_t r = 0; clean && r < take; ++r)
      if (offs[r] < offs[take]) clean = (data[offs[r]] & 0xC0) != 0x80;
    clean = clean && utf8_valid(data.data() + offs[0], offs[take] - offs[0]);
  }
  if (clean) {
    // Offsets are rebased to offs[0] and the buffer is moved rather than copied. Bytes of rows
    // past take stay in the buffer beyond size().
    const uint32_t base = offs[0];
    piece.start = base;
    piece.offsets.resize(take + 1);
    for (uint64_t r = 0; r <= take; ++r) piece.offsets[r] = offs[r] - base;
    piece.bytes = std::move(data);
    return piece;
  }
  // Slow path: each row is repaired on its own. A row whose end lies before its start or past n
  // becomes empty. Example: offsets [0, 5, 3] with n = 10 give rows of 5 and 0 bytes. The 32-bit
  // offsets limit the output to UINT32_MAX bytes.
  piece.offsets.resize(take + 1);
  piece.offsets[0] = 0;
  for (uint64_t r = 0; r < take; ++r) {
    uint32_t s = offs[r], e = offs[r + 1];
    if (e >= s && e <= n) append_lossy(piece.bytes, data.data() + s, e - s);
    if (piece.bytes.size() > UINT32_MAX) return make_error(fmt::format("Text column '{}' exceeds 4 GiB", col));
    piece.offsets[r + 1] = static_cast<uint32_t>(piece.bytes.size());
  }
  return piece;
}

// Decompresses the chunk's NULL marks of all `rows` into dst (0/1 bytes).
Status decode_validity(const ChunkRef& ch, uint64_t rows, uint8_t* dst, const std::string& col) {
  // The marks stream must hold exactly one byte per row; any nonzero byte becomes 1, which marks a
  // value, and 0 marks a NULL.
  std::string what = fmt::format("{} (column '{}')", kValidityError, col);
  SV_TRY(check_holds(ch.validity, ch.validity_len, rows, what.c_str()));
  SV_TRY(decompress_exact(ch.validity, ch.validity_len, dst, rows, what.c_str()));
  for (uint64_t i = 0; i < rows; ++i) dst[i] = dst[i] != 0;
  return ok_status();
}

}  // namespace

Result<SrvnRows> read_srvn_rows(const SrvnFile& f, uint64_t limit) {
  SrvnRows out;
  const std::size_t ncols = f.columns.size();
  // Text columns start their offsets with 0, so each row later adds only its end.
  for (const auto& c : f.columns) out.names.push_back(c.name);
  out.values.resize(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    out.values[c].kind = values_kind(f.columns[c].type_code);
    if (out.values[c].kind == ValuesKind::None)
      return make_error(fmt::format("Unknown type code {} for column '{}'", f.columns[c].type_code, f.columns[c].name));
    if (out.values[c].kind == ValuesKind::Text) out.values[c].offsets.push_back(0);
  }
  // The groups are indexed even when limit is 0, so a damaged structure is still reported.
  SV_ASSIGN(auto groups, index_srvn_groups(f));
  if (limit == 0) return out;

  struct Use {
    const GroupRef* group;
    uint64_t take;
    uint64_t row_base;
  };
  std::vector<Use> uses;
  uint64_t read = 0;
  for (const auto& g : groups) {
    if (read >= limit) break;
    // Zero-row groups are skipped, and row_base is the count of rows taken before this group.
    // Example: limit 250 over groups of 100, 0 and 200 rows gives (group 0, 100, 0) and (group 2,
    // 150, 100). Only the last use can be partial.
    uint64_t take = std::min(limit - read, g.rows);
    if (take == 0) continue;
    uses.push_back({&g, take, read});
    read += take;
  }
  out.rows_read = read;
  // With no columns or no rows, only the names and kinds are returned.
  if (ncols == 0 || uses.empty()) return out;

  // Every stream must be able to hold its rows before any buffer is sized
  // from the row counts.
  for (const Use& u : uses)
    for (std::size_t c = 0; c < ncols; ++c) {
      // Whole-group sizes are checked even for the partial last group, because every stream is
      // decompressed in full.
      const ChunkRef& ch = u.group->chunks[c];
      const ValuesKind k = out.values[c].kind;
      if (k == ValuesKind::Text)
        SV_TRY(check_holds(ch.offsets, ch.offsets_len, (u.group->rows + 1) * 4, kOffsetsError));
      else
        SV_TRY(check_holds(ch.data, ch.data_len, u.group->rows * fixed_width(k), kDataError));
      if (ch.validity) SV_TRY(check_holds(ch.validity, ch.validity_len, u.group->rows, kValidityError));
    }
  // NULL marks for the columns that have a chunk with NULLs; rows of other
  // chunks are values.
  for (std::size_t c = 0; c < ncols; ++c)
    for (const Use& u : uses)
      if (u.group->chunks[c].validity) {
        out.values[c].validity.emplace(read, uint8_t{1});
        // One chunk with marks is enough to give the column a mark buffer for all rows.
        break;
      }
  for (auto& v : out.values) {
    v.count = read;
    if (v.kind != ValuesKind::Text) {
      // read × 8 must stay within 2^60 for the 8-byte kinds.
      if (read > (uint64_t(1) << 60) / 8) return make_error("Too many rows to load");
      v.data.resize(read * fixed_width(v.kind));
      advise_huge_pages(v.data.data(), v.data.size());
    }
  }

  // One task per (group, column); each reports into its own slot.
  const std::size_t ntasks = uses.size() * ncols;
  std::vector<Status> status(ntasks);
  std::vector<std::optional<TextPiece>> pieces(ntasks);
  parallel_each(ntasks, [&](std::size_t t) {
    // Tasks of one group are adjacent. Example: with 3 columns, task 7 is use 2, column 1. Each
    // task writes only rows [row_base, row_base + take) of its column, so tasks share no output.
    const Use& u = uses[t / ncols];
    const std::size_t c = t % ncols;
    const ChunkRef& ch = u.group->chunks[c];
    ColumnValues& v = out.values[c];
    const std::string& name = f.columns[c].name;
    if (ch.validity) {
      uint8_t* dst = v.validity->data() + u.row_base;
      // A fully taken group decodes straight into the output; the partial last group decodes into
      // a temporary buffer and copies its first take marks.
      if (u.take == u.group->rows) {
        status[t] = decode_validity(ch, u.group->rows, dst, name);
      } else {
        ByteBuffer tmp(u.group->rows);
        status[t] = decode_validity(ch, u.group->rows, tmp.data(), name);
        if (status[t].ok()) std::memcpy(dst, tmp.data(), u.take);
      }
      if (!status[t].ok()) return;
    }
    if (v.kind == ValuesKind::Text) {
      auto piece = decode_text_chunk(ch, u.group->rows, u.take, name);
      if (!piece.ok()) { status[t] = piece.take_error(); return; }
      pieces[t] = std::move(piece).value();
      return;
    }
    const uint64_t w = fixed_width(v.kind);
    std::string what = fmt::format("{} (column '{}')", kDataError, name);
    uint8_t* dst = v.data.data() + u.row_base * w;
    // As with marks, a partial group is decompressed whole into tmp and only take × w bytes are
    // copied out.
    if (u.take == u.group->rows) {
      status[t] = decompress_exact(ch.data, ch.data_len, dst, u.group->rows * w, what.c_str());
    } else {
      ByteBuffer tmp(u.group->rows * w);
      status[t] = decompress_exact(ch.data, ch.data_len, tmp.data(), tmp.size(), what.c_str());
      if (status[t].ok()) std::memcpy(dst, tmp.data(), u.take * w);
    }
    if (status[t].ok() && v.kind == ValuesKind::Boolean)
      for (uint64_t i = 0; i < u.take; ++i) dst[i] = dst[i] != 0;
  });
  // The error of the lowest-numbered failing task is returned.
  for (auto& s : status)
    if (!s.ok()) return s.take_error();

  // Join the text pieces of each column.
  for (std::size_t c = 0; c < ncols; ++c) {
    ColumnValues& v = out.values[c];
    if (v.kind != ValuesKind::Text) continue;
    std::vector<uint64_t> byte_base(uses.size() + 1, 0);
    // byte_base holds prefix sums of piece sizes. Example: pieces of 10, 0 and 5 bytes give 0, 10,
    // 10 and 15.
    for (std::size_t k = 0; k < uses.size(); ++k) byte_base[k + 1] = byte_base[k] + pieces[k * ncols + c]->size();
    if (byte_base.back() > UINT32_MAX)
      return make_error(fmt::format("Text column '{}' exceeds 4 GiB", f.columns[c].name));
    v.data.resize(byte_base.back());
    v.offsets.resize(read + 1);
    advise_huge_pages(v.data.data(), v.data.size());
    advise_huge_pages(v.offsets.data(), v.offsets.size_bytes());
    parallel_each(uses.size(), [&](std::size_t k) {
      TextPiece& p = *pieces[k * ncols + c];
      if (p.size() > 0) std::memcpy(v.data.data() + byte_base[k], p.bytes.data() + p.start, p.size());
      const uint32_t base = static_cast<uint32_t>(byte_base[k]);
      uint32_t* o = v.offsets.data() + uses[k].row_base;
      // Each offset is shifted by the piece's byte_base. The entry after a piece's last row equals
      // byte_base[k + 1], which is the value the next piece writes for its first row.
      for (uint64_t r = 0; r <= uses[k].take; ++r) o[r] = p.offsets[r] + base;
      // The piece's memory is freed as soon as it is joined.
      p = TextPiece();
    });
  }
  return out;
}

Result<std::vector<Column>> decode_srvn_group(const SrvnFile& f, const GroupRef& g) {
  const std::size_t ncols = f.columns.size();
  // Refuses a GroupRef whose chunk count differs from this file's columns.
  if (g.chunks.size() != ncols)
    return make_error(fmt::format("Row group at byte {} has {} columns, the footer names {}", g.position,
                                  g.chunks.size(), ncols));
  std::vector<Column> cols(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    auto type = type_from_code(f.columns[c].type_code);
    if (!type)
      return make_error(fmt::format("Unknown type code {} for column '{}'", f.columns[c].type_code, f.columns[c].name));
    cols[c].dtype = *type;
    cols[c].len = g.rows;
  }
  std::vector<Status> status(ncols);
  parallel_each(ncols, [&](std::size_t c) {
    status[c] = [&]() -> Status {
      const ChunkRef& ch = g.chunks[c];
      Column& col = cols[c];
      const std::string& name = f.columns[c].name;
      std::string what_d = fmt::format("{} (column '{}')", kDataError, name);
      if (ch.validity) {
        ByteBuffer marks;
        SV_TRY(check_holds(ch.validity, ch.validity_len, g.rows, kValidityError));
        marks.resize(g.rows);
        SV_TRY(decode_validity(ch, g.rows, marks.data(), name));
        col.validity.emplace(std::move(marks));
      }
      // Text is kept exactly as decompressed, without the UTF-8 checks and repair that
      // decode_chunk_into applies through decode_text_chunk.
      if (col.dtype.is_variable()) {
        std::string what_o = fmt::format("{} (column '{}')", kOffsetsError, name);
        SV_TRY(check_holds(ch.offsets, ch.offsets_len, (g.rows + 1) * 4, what_o.c_str()));
        Buffer<uint32_t> offs(g.rows + 1);
        SV_TRY(decompress_exact(ch.offsets, ch.offsets_len, reinterpret_cast<uint8_t*>(offs.data()),
                                (g.rows + 1) * 4, what_o.c_str()));
        // The data can hold no more than the last offset says.
        SV_ASSIGN(uint64_t bound, stream_bound(ch.data, ch.data_len, what_d.c_str()));
        // The data buffer is capped by both the last offset and the stream's bound, and then
        // shrunk to what was produced.
        col.data.resize(std::min<uint64_t>(offs[g.rows], bound));
        SV_ASSIGN(uint64_t n, decompress_capped(ch.data, ch.data_len, col.data.data(), col.data.size(), what_d.c_str()));
        col.data.resize(n);
        col.offsets.emplace(std::move(offs));
        return ok_status();
      }
      const uint64_t w = col.dtype.is_boolean() ? 1 : 8;
      SV_TRY(check_holds(ch.data, ch.data_len, g.rows * w, what_d.c_str()));
      col.data.resize(g.rows * w);
      SV_TRY(decompress_exact(ch.data, ch.data_len, col.data.data(), g.rows * w, what_d.c_str()));
      if (w == 1)
        for (auto& b : col.data) b = b != 0;
      return ok_status();
    }();
  });
  for (auto& s : status)
    if (!s.ok()) return s.take_error();
  return cols;
}

// ---------------------------------------------------------------- block source

namespace {

// Decodes rows [0, take) of one column chunk of a group of `rows` rows into
// a column of `type`: texts repaired as in read_srvn_rows, booleans as 0/1,
// the chunk's NULL marks when it has them.
// Decodes into `col`, whose buffers are reused when they are large enough
// (a caller decoding chunk after chunk keeps its pages warm).
Status decode_chunk_into(const ChunkRef& ch, ColumnType type, uint64_t rows, uint64_t take, const std::string& name,
                         Column& col) {
  // Whole streams are always decompressed for all rows, and then truncated to take.
  col.dtype = type;
  col.len = take;
  col.offsets.reset();
  if (ch.validity) {
    SV_TRY(check_holds(ch.validity, ch.validity_len, rows, kValidityError));
    if (!col.validity) col.validity.emplace();
    ByteBuffer& marks = *col.validity;
    marks.resize(rows);
    SV_TRY(decode_validity(ch, rows, marks.data(), name));
    // Marks for all rows are decoded, then only the first take are kept.
    marks.resize(take);
  } else {
    col.validity.reset();
  }
  if (type.is_variable()) {
    SV_ASSIGN(TextPiece piece, decode_text_chunk(ch, rows, take, name));
    // When the kept rows do not start at byte 0, they are moved to the front. In either case,
    // bytes past the last kept offset are cut off.
    if (piece.start != 0) {
      const uint64_t size = piece.size();
      std::memmove(piece.bytes.data(), piece.bytes.data() + piece.start, size);
      piece.bytes.resize(size);
    } else {
      piece.bytes.resize(piece.size());
    }
    col.data = std::move(piece.bytes);
    col.offsets.emplace(std::move(piece.offsets));
    return ok_status();
  }
  const uint64_t w = type.is_boolean() ? 1 : 8;
  std::string what = fmt::format("{} (column '{}')", kDataError, name);
  SV_TRY(check_holds(ch.data, ch.data_len, rows * w, what.c_str()));
  // Huge pages are advised only when the resize moved the buffer; a buffer reused in place keeps
  // its earlier advice.
  const uint8_t* before = col.data.data();
  col.data.resize(rows * w);
  if (col.data.data() != before) advise_huge_pages(col.data.data(), col.data.size());
  SV_TRY(decompress_exact(ch.data, ch.data_len, col.data.data(), rows * w, what.c_str()));
  col.data.resize(take * w);
  if (w == 1)
    for (auto& b : col.data) b = b != 0;
  return ok_status();
}

Result<Column> decode_chunk_column(const ChunkRef& ch, ColumnType type, uint64_t rows, uint64_t take,
                                   const std::string& name) {
  Column col(type);
  SV_TRY(decode_chunk_into(ch, type, rows, take, name, col));
  return col;
}

// Row groups are decoded a few at a time (every column of every group of
// the window in parallel) and handed out one block per group.
class SrvnSource final : public BlockSource {
 public:
  // Builds the schema from the footer codes, refusing unknown ones, then picks groups up to limit
  // in the same way read_srvn_rows does.
  Status open(SrvnFile file, uint64_t limit) {
    file_ = std::move(file);
    std::vector<SchemaField> fields;
    for (const auto& c : file_.columns) {
      auto type = type_from_code(c.type_code);
      if (!type) return make_error(fmt::format("Unknown type code {} for column '{}'", c.type_code, c.name));
      fields.push_back({c.name, *type});
      types_.push_back(*type);
      names_.push_back(c.name);
    }
    schema_ = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));
    SV_ASSIGN(groups_, index_srvn_groups(file_));
    uint64_t read = 0;
    for (const auto& g : groups_) {
      if (read >= limit) break;
      const uint64_t take = std::min(limit - read, g.rows);
      if (take == 0) continue;
      uses_.push_back({&g, take});
      read += take;
    }
    // A file with no columns yields no blocks, whatever its groups hold.
    if (types_.empty()) uses_.clear();
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    // A window has about two tasks per hardware thread. Example: 8 threads and 3 columns give (16
    // + 2) / 3 = 6 groups, or 18 tasks; 1 column gives 16 groups.
    window_ = std::max<std::size_t>(1, (2 * threads + types_.size() - 1) / std::max<std::size_t>(types_.size(), 1));
    return ok_status();
  }

  const SchemaPtr& schema() const override { return schema_; }

  Result<std::optional<VastaBlock>> next() override {
    // A failure sticks: every later call returns the same message without decoding again.
    if (failed_) return make_error(*failed_);
    if (ready_.empty() && next_use_ < uses_.size()) {
      Status st = decode_window();
      if (!st.ok()) {
        failed_ = st.error();
        return st.take_error();
      }
    }
    // An empty optional marks the end of the blocks.
    if (ready_.empty()) return std::optional<VastaBlock>();
    VastaBlock b = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<VastaBlock>(std::move(b));
  }

 private:
  struct Use {
    const GroupRef* group;
    uint64_t take;
  };

  Status decode_window() {
    const std::size_t ncols = types_.size();
    const std::size_t u0 = next_use_, u1 = std::min(uses_.size(), u0 + window_);
    // next_use_ moves forward before decoding, so a failed window is never decoded again.
    next_use_ = u1;
    const std::size_t tasks = (u1 - u0) * ncols;
    std::vector<std::optional<Column>> cols(tasks);
    std::vector<Status> status(tasks);
    // Each task decodes a staged copy of its chunk, so the file's mapped
    // pages are never touched (nor held in the process's memory).
    uint64_t stride = 0;
    // The stride is the largest chunk in the window, so every chunk fits in a slot. There is at
    // most one slot per hardware thread; a task that finds no free slot stages into its own
    // buffer.
    for (std::size_t k = u0; k < u1; ++k)
      for (const ChunkRef& ch : uses_[k].group->chunks) stride = std::max(stride, srvn_chunk_bytes(ch));
    SrvnStaging staging(file_, std::min<std::size_t>(tasks, std::max(1u, std::thread::hardware_concurrency())),
                        stride);
    parallel_each(tasks, [&](std::size_t t) {
      const Use& u = uses_[u0 + t / ncols];
      const std::size_t c = t % ncols;
      // chunk is destroyed when the task returns, which gives back its slot or releases its mapped
      // pages.
      auto chunk = staging.stage(u.group->chunks[c]);
      if (!chunk.ok()) {
        status[t] = chunk.take_error();
        return;
      }
      auto r = decode_chunk_column(chunk->ref(), types_[c], u.group->rows, u.take, names_[c]);
      if (r.ok()) cols[t] = std::move(r).value();
      else status[t] = r.take_error();
    });
    for (auto& st : status)
      if (!st.ok()) return st;
    for (std::size_t k = u0; k < u1; ++k) {
      VastaBlock b;
      b.rows = uses_[k].take;
      b.column_names = names_;
      b.columns.reserve(ncols);
      // Columns of window group k sit at (k - u0) × ncols + c, in the same order as the tasks.
      for (std::size_t c = 0; c < ncols; ++c) b.columns.push_back(std::move(*cols[(k - u0) * ncols + c]));
      ready_.push_back(std::move(b));
    }
    return ok_status();
  }

  SrvnFile file_;
  std::vector<ColumnType> types_;
  std::vector<std::string> names_;
  SchemaPtr schema_;
  std::vector<GroupRef> groups_;
  std::vector<Use> uses_;
  std::size_t next_use_ = 0;
  std::size_t window_ = 1;
  std::deque<VastaBlock> ready_;
  std::optional<std::string> failed_;
};

}  // namespace

// ---------------------------------------------------------------- piece by piece

namespace {

// Decompression streams kept per thread for reuse (their window buffers stay
// allocated and warm from one chunk to the next).
struct StreamPool {
  // Each thread keeps up to 8 idle streams.
  std::vector<ZSTD_DStream*> free;
  ~StreamPool() {
    for (ZSTD_DStream* z : free) ZSTD_freeDStream(z);
  }
};
thread_local StreamPool stream_pool;

ZSTD_DStream* take_stream() {
  ZSTD_DStream* z = nullptr;
  if (!stream_pool.free.empty()) {
    z = stream_pool.free.back();
    stream_pool.free.pop_back();
  } else {
    z = ZSTD_createDStream();
  }
  // A stream is reset before reuse. If the reset fails, the stream is freed and null is returned,
  // which callers report as out of memory.
  if (z && ZSTD_isError(ZSTD_DCtx_reset(z, ZSTD_reset_session_only))) {
    ZSTD_freeDStream(z);
    z = nullptr;
  }
  return z;
}

void give_stream(ZSTD_DStream* z) {
  if (!z) return;
  // Streams beyond 8 are freed instead of kept.
  if (stream_pool.free.size() < 8) stream_pool.free.push_back(z);
  else ZSTD_freeDStream(z);
}

}  // namespace

SrvnChunkReader::~SrvnChunkReader() { release(); }

void SrvnChunkReader::release() {
  // Streams go back to the pool of the calling thread.
  give_stream(static_cast<ZSTD_DStream*>(data_.z));
  give_stream(static_cast<ZSTD_DStream*>(marks_.z));
  data_ = Stream();
  marks_ = Stream();
}

Status SrvnChunkReader::prepare(const ChunkRef& ch, ColumnType type, uint64_t rows, const std::string& name) {
  release();
  // Only fixed-width columns are streamed.
  if (type.is_variable())
    return make_error(ErrorKind::Internal, fmt::format("Column '{}' is not fixed-width", name));
  if (rows > kMaxGroupRows) return make_error(fmt::format("Row group of {} rows is too large", rows));
  type_ = type;
  rows_ = rows;
  done_ = 0;
  // Booleans stream one byte per row and every other fixed-width type 8 bytes.
  width_ = type.is_boolean() ? 1 : 8;
  has_validity_ = ch.validity != nullptr;
  what_data_ = fmt::format("{} (column '{}')", kDataError, name);
  what_marks_ = fmt::format("{} (column '{}')", kValidityError, name);
  return ok_status();
}

namespace {

// A frame whose header declares a size other than `expect`.
Status check_declared(const uint8_t* src, uint64_t len, uint64_t expect, const std::string& what) {
  // Stricter than check_holds: a declared size must equal expect exactly. Frames without a
  // declared size pass and are checked as they stream.
  const unsigned long long cs = ZSTD_getFrameContentSize(src, len);
  if (cs != ZSTD_CONTENTSIZE_UNKNOWN && cs != ZSTD_CONTENTSIZE_ERROR && cs != expect)
    return make_error(fmt::format("{}: stream holds {} bytes, expected {}", what, cs, expect));
  return ok_status();
}

// Bytes of a stream read from the file at a time.
constexpr uint64_t kStreamPiece = uint64_t{256} << 10;

}  // namespace

Status SrvnChunkReader::start(Stream& s, const uint8_t* src, uint64_t len, uint64_t expect, const std::string& what) {
  // The whole stream is in memory, so its bound can be checked before anything is decompressed.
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
  // The stream lies in the file at its pointer's distance from the mapping. Only the first piece
  // is read, which carries the frame header that check_declared needs.
  s.fd = f.map.fd();
  s.at = static_cast<uint64_t>(src - f.mapping);
  s.left = len;
  SV_TRY(refill(s));
  SV_TRY(check_declared(s.src, s.len, expect, what));
  s.z = take_stream();
  if (!s.z) return make_error(fmt::format("{}: out of memory", what));
  return ok_status();
}

Status SrvnChunkReader::refill(Stream& s) {
  // Nothing is read when the stream is not read from the file, when unread input remains, or when
  // the file part is used up.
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

Status SrvnChunkReader::fill(Stream& s, uint8_t* dst, uint64_t n, const char* what) {
  ZSTD_DStream* z = static_cast<ZSTD_DStream*>(s.z);
  ZSTD_outBuffer out{dst, n, 0};
  // Loops until n bytes are produced. A frame that ends (r == 0), or a round that makes no
  // progress once input runs out, before the output is full means the stream is shorter than its
  // rows.
  while (out.pos < out.size) {
    SV_TRY(refill(s));
    ZSTD_inBuffer in{s.src, s.len, s.pos};
    const std::size_t before = out.pos;
    const size_t r = ZSTD_decompressStream(z, &out, &in);
    const bool moved = in.pos != s.pos || out.pos != before;
    s.pos = in.pos;
    if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(r)));
    s.ended = r == 0;
    if (out.pos < out.size && (r == 0 || !moved))
      return make_error(fmt::format("{}: stream ends before its rows do", what));
  }
  return ok_status();
}

Status SrvnChunkReader::finish(Stream& s, const char* what) {
  ZSTD_DStream* z = static_cast<ZSTD_DStream*>(s.z);
  // After the frame ended with the last row, no input may remain, either in the current piece or
  // in the file.
  if (s.ended) {
    // The frame ended with the last row; the stream holds one frame only.
    if (s.pos != s.len || s.left != 0) return make_error(fmt::format("{}: bytes follow the stream's frame", what));
    return ok_status();
  }
  // Decompresses into a 1-byte sink: any output means more bytes than the rows allow, r == 0 is a
  // clean end of the frame, and no progress means the input ran out before the frame ended.
  uint8_t extra = 0;
  for (;;) {
    SV_TRY(refill(s));
    ZSTD_outBuffer out{&extra, 1, 0};
    ZSTD_inBuffer in{s.src, s.len, s.pos};
    const size_t r = ZSTD_decompressStream(z, &out, &in);
    const bool moved = in.pos != s.pos;
    s.pos = in.pos;
    if (ZSTD_isError(r)) return make_error(fmt::format("{}: {}", what, ZSTD_getErrorName(r)));
    if (out.pos != 0)
      return make_error(fmt::format("{}: stream holds more than the bytes the row group allows", what));
    if (r == 0) return ok_status();
    if (!moved) return make_error(fmt::format("{}: stream is cut short", what));
  }
}

Result<uint64_t> SrvnChunkReader::next(uint64_t max_rows, Column& out) {
  out.dtype = type_;
  out.offsets.reset();
  // Example: 10 rows read 4 at a time give 4, 4, 2 and then 0. The first 0 finishes both streams
  // and releases them; later calls find data_.z null and just return 0.
  const uint64_t n = std::min(max_rows, rows_ - done_);
  if (n == 0) {
    out.len = 0;
    out.data.resize(0);
    if (data_.z) {
      SV_TRY(finish(data_, what_data_.c_str()));
      if (has_validity_) SV_TRY(finish(marks_, what_marks_.c_str()));
      release();
    }
    return uint64_t{0};
  }
  out.len = n;
  out.data.resize(n * width_);
  SV_TRY(fill(data_, out.data.data(), n * width_, what_data_.c_str()));
  if (width_ == 1)
    for (uint64_t i = 0; i < n; ++i) out.data[i] = out.data[i] != 0;
  if (has_validity_) {
    if (!out.validity) out.validity.emplace();
    out.validity->resize(n);
    SV_TRY(fill(marks_, out.validity->data(), n, what_marks_.c_str()));
    uint8_t* m = out.validity->data();
    for (uint64_t i = 0; i < n; ++i) m[i] = m[i] != 0;
  } else {
    out.validity.reset();
  }
  done_ += n;
  return n;
}

void srvn_release_bytes(const SrvnFile& f, const uint8_t* p, uint64_t n) {
  const uint8_t* base = f.map.data();
  // p may sit exactly at the end of the mapping; n is then clipped to 0 and nothing is released.
  if (!base || !p || p < base || p - base > static_cast<std::ptrdiff_t>(f.map.size())) return;
  n = std::min<uint64_t>(n, f.map.size() - static_cast<uint64_t>(p - base));
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

void srvn_release_chunk(const SrvnFile& f, const ChunkRef& ch) {
  // Null streams are passed through; srvn_release_bytes ignores a null p.
  srvn_release_bytes(f, ch.validity, ch.validity_len);
  srvn_release_bytes(f, ch.offsets, ch.offsets_len);
  srvn_release_bytes(f, ch.data, ch.data_len);
}

Result<Column> decode_srvn_chunk(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name) {
  // Keeps every row of the chunk.
  return decode_chunk_column(chunk, type, rows, rows, name);
}

Status decode_srvn_chunk_into(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name,
                              Column& out) {
  return decode_chunk_into(chunk, type, rows, rows, name, out);
}

Result<Column> decode_srvn_column(const SrvnFile& f, const GroupRef& g, std::size_t column, uint64_t take) {
  if (column >= f.columns.size() || column >= g.chunks.size())
    return make_error(ErrorKind::Internal, fmt::format("Column {} is not in the file", column));
  const FooterColumn& fc = f.columns[column];
  auto type = type_from_code(fc.type_code);
  if (!type) return make_error(fmt::format("Unknown type code {} for column '{}'", fc.type_code, fc.name));
  // take is clipped to the group's rows.
  return decode_chunk_column(g.chunks[column], *type, g.rows, std::min(take, g.rows), fc.name);
}

Result<std::unique_ptr<BlockSource>> open_srvn_source(SrvnFile file, uint64_t limit) {
  auto src = std::make_unique<SrvnSource>();
  SV_TRY(src->open(std::move(file), limit));
  return std::unique_ptr<BlockSource>(std::move(src));
}

// ---------------------------------------------------------------- statistics

namespace {

// How the statistics read a column: Int64 and Decimal values as 64-bit
// integers (a Decimal divided by 10^scale), Float64 values as doubles.
bool srvn_decimal_code(uint8_t code) { return (code & 0x80) != 0; }
// Only Int64 (code 0), Float64 (code 1) and decimal codes count as numeric.
bool srvn_stat_code(uint8_t code) { return code == 0 || code == 1 || srvn_decimal_code(code); }

// 10^scale as a double, by repeated squaring (exact up to 10^22).
double srvn_decimal_divisor(uint8_t code) {
  // The scale is the low 7 bits of the code. Example: scale 3 gives r = 10 with b = 100, then r =
  // 1000.
  unsigned e = code & 0x7F;
  double r = 1.0, b = 10.0;
  while (e) {
    if (e & 1) r *= b;
    b *= b;
    e >>= 1;
  }
  return r;
}

// The column `name` if the statistics read it: NotFound for a name the file
// does not hold, a Type error for a column of another type.
Result<std::size_t> stat_column(const SrvnFile& f, std::string_view name, std::string_view what) {
  auto j = footer_index(f, name);
  if (!j) return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  const uint8_t code = f.columns[*j].type_code;
  if (!srvn_stat_code(code))
    return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}; {} reads Int64, Float64 and Decimal columns",
                                                   name, code_type_name(code), what));
  return *j;
}

// Calls visit(type_code, values, marks, count) with the decompressed 8-byte
// values of column j's chunk in every row group, one chunk at a time; marks
// are the chunk's NULL marks, null when it has none.
template <class Visit>
Status walk_numeric_chunks(const SrvnFile& f, std::size_t j, const char* what, Visit&& visit) {
  // buf and marks are reused from group to group. Every chunk here is 8 bytes per row, and marks
  // is passed only when the chunk has them.
  SV_ASSIGN(auto groups, index_srvn_groups(f));
  ByteBuffer buf, marks;
  for (const auto& g : groups) {
    const ChunkRef& ch = g.chunks[j];
    if (!srvn_stat_code(ch.type_code)) continue;
    SV_TRY(check_holds(ch.data, ch.data_len, g.rows * 8, what));
    if (ch.validity) {
      SV_TRY(check_holds(ch.validity, ch.validity_len, g.rows, kValidityError));
      marks.resize(g.rows);
      SV_TRY(decode_validity(ch, g.rows, marks.data(), f.columns[j].name));
    }
    buf.resize(g.rows * 8);
    SV_TRY(decompress_exact(ch.data, ch.data_len, buf.data(), buf.size(), what));
    visit(ch.type_code, buf.data(), ch.validity ? marks.data() : nullptr, g.rows);
  }
  return ok_status();
}

double load_value(uint8_t code, const uint8_t* p) {
  // Code 0 is converted from an integer; any other code passed here is read as a double. Decimals
  // use load_integer instead.
  if (code == 0) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<double>(v);
  }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

int64_t load_integer(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Result<double> column_extreme(const SrvnFile& f, std::string_view name, bool want_min) {
  SV_ASSIGN(const std::size_t j, stat_column(f, name, want_min ? "srvn_min" : "srvn_max"));
  const char* what = want_min ? "Error decompressing for min" : "Error decompressing for max";
  const uint8_t code = f.columns[j].type_code;
  if (srvn_decimal_code(code)) {
    // The extreme unscaled integer, divided once.
    int64_t m = 0;
    bool seen = false;
    SV_TRY(walk_numeric_chunks(f, j, what, [&](uint8_t, const uint8_t* p, const uint8_t* marks, uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) {
        if (marks && !marks[i]) continue;
        const int64_t v = load_integer(p + i * 8);
        if (!seen || (want_min ? v < m : v > m)) m = v;
        seen = true;
      }
    }));
    return seen ? static_cast<double>(m) / srvn_decimal_divisor(code) : 0.0;
  }
  // Starting at the opposite infinity lets the first value replace m. A NaN never compares true,
  // so it is never chosen. An extreme still infinite at the end, including a real infinite value,
  // is returned as 0.
  double m = want_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  SV_TRY(walk_numeric_chunks(f, j, what, [&](uint8_t chunk_code, const uint8_t* p, const uint8_t* marks, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (marks && !marks[i]) continue;
      double v = load_value(chunk_code, p + i * 8);
      if (want_min ? m > v : m < v) m = v;
    }
  }));
  return std::isinf(m) ? 0.0 : m;
}

}  // namespace

Result<double> srvn_column_min(const SrvnFile& f, std::string_view name) { return column_extreme(f, name, true); }
Result<double> srvn_column_max(const SrvnFile& f, std::string_view name) { return column_extreme(f, name, false); }

Result<SumCount> srvn_column_sum(const SrvnFile& f, std::string_view name) {
  SV_ASSIGN(const std::size_t j, stat_column(f, name, "the sum"));
  SumCount out;
  const uint8_t code = f.columns[j].type_code;
  if (srvn_decimal_code(code)) {
    // The exact total of the unscaled integers (128 bits cannot overflow for
    // any file), divided once.
    __int128 total = 0;
    SV_TRY(walk_numeric_chunks(f, j, kDataError, [&](uint8_t, const uint8_t* p, const uint8_t* marks, uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) {
        if (marks && !marks[i]) continue;
        total += load_integer(p + i * 8);
        ++out.count;
      }
    }));
    out.sum = static_cast<double>(total) / srvn_decimal_divisor(code);
    return out;
  }
  SV_TRY(walk_numeric_chunks(f, j, kDataError, [&](uint8_t chunk_code, const uint8_t* p, const uint8_t* marks, uint64_t n) {
    // Chunks without marks take a loop with no per-row test and add all n rows to the count.
    if (!marks) {
      for (uint64_t i = 0; i < n; ++i) out.sum += load_value(chunk_code, p + i * 8);
      out.count += n;
      return;
    }
    for (uint64_t i = 0; i < n; ++i)
      if (marks[i]) {
        out.sum += load_value(chunk_code, p + i * 8);
        ++out.count;
      }
  }));
  return out;
}

// ---------------------------------------------------------------- text forms

std::string srvn_schema_json(const SrvnFile& f) {
  // Passes the footer's names and codes, in order, to schema_to_json.
  std::vector<std::pair<std::string, uint8_t>> cols;
  cols.reserve(f.columns.size());
  for (const auto& c : f.columns) cols.emplace_back(c.name, c.type_code);
  return schema_to_json(cols);
}

}  // namespace sorvan
