/*
 * Walks the row groups from the start of the file up to the footer, checks each group header and
 * each chunk stream length against the bytes left, and hands chunks back as pointers into the
 * mapping. For a file read through a descriptor, structure bytes come from a small read window,
 * and chunk streams can be copied out of the file. srvn_stage_chunk packs one chunk's streams back
 * to back into a buffer. SrvnStaging lends fixed slots of one shared block to jobs and takes each
 * slot back when the job's Chunk is destroyed. values_kind maps footer type codes to the kind of
 * decoded values.
 */
#include "engine/formats/srvn/chunks.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/formats/srvn/decode_util.h"
#include "engine/formats/srvn/writer.h"
#include "engine/base/huge_pages.h"
#include "engine/io/file_util.h"

namespace sorvan {

using srvn_detail::kMaxGroupRows;
using srvn_detail::read_exact;

namespace {

// The file's bytes [q, q + n) for a walk over its structure (n small): the
// mapping itself, or, for a file with a descriptor, a window of the file read
// into a buffer (so the walk faults no mapped page in).
class StructureBytes {
 public:
  explicit StructureBytes(const SrvnFile& f) : f_(f) {}
  // Callers check that [q, q + n) lies inside the file.
  Result<const uint8_t*> at(uint64_t q, uint64_t n) {
    // Without a descriptor the mapping is read directly. Otherwise the window is refilled only
    // when [q, q + n) leaves it; the refill starts at q and is capped at the file's end. Because
    // have_ starts at 0, the first call always reads.
    if (f_.map.fd() < 0) return f_.mapping + q;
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

bool srvn_stages_chunks(const SrvnFile& f) { return f.map.fd() >= 0; }

uint64_t srvn_chunk_bytes(const ChunkRef& ch) { return ch.validity_len + ch.offsets_len + ch.data_len; }

Result<ChunkRef> srvn_stage_chunk(const SrvnFile& f, const ChunkRef& ch, uint8_t* dst) {
  const int fd = f.map.fd();
  // For lent bytes the chunk is handed back unchanged and dst is never written.
  if (fd < 0) return ch;
  ChunkRef out = ch;
  uint64_t at = 0;
  // An empty stream still exists (a chunk's NULL marks are told by their
  // pointer), so it points at a byte of its own when nothing was staged.
  static const uint8_t no_bytes = 0;
  // Streams are copied one after another into dst in the order validity, offsets, data, each read
  // from the file offset its mapped pointer stands at. A stream absent from the chunk (null
  // pointer) stays null in the result. Example: validity of 10 bytes and data of 100 bytes land at
  // dst and dst + 10.
  auto stage = [&](const uint8_t* src, uint64_t len, const uint8_t*& to) -> Status {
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
  // Testing stride > cap / slots avoids computing slots * stride, which could overflow. Any early
  // return leaves free_ empty, so every stage() falls back to a buffer owned by the chunk.
  if (!srvn_stages_chunks(file) || slots == 0 || stride == 0 || stride > cap / slots) return;
  // Slots are rounded up to a multiple of 64 bytes (100 becomes 128), and the rounded size is
  // checked against cap again.
  stride_ = (stride + 63) & ~uint64_t{63};
  if (stride_ > cap / slots) return;
  // From a quarter of a large block up the block is a whole one, which the
  // large-block cache hands, pages mapped, to the next read soon after.
  block_.reserve(reusable_block_bytes(slots * stride_));
  block_.resize(slots * stride_);
  advise_huge_pages(block_.data(), block_.size());
  // Slots are pushed in descending order, so the back of free_, and thus the first slot handed
  // out, is slot 0.
  for (std::size_t k = slots; k-- > 0;) free_.push_back(k);
}

std::size_t SrvnStaging::take() {
  std::lock_guard<std::mutex> lock(mu_);
  // SIZE_MAX tells stage() that no slot is free.
  if (free_.empty()) return SIZE_MAX;
  const std::size_t k = free_.back();
  free_.pop_back();
  return k;
}

void SrvnStaging::give(std::size_t k) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(k);
}

// The moved-from chunk loses its owner, so its destructor neither releases pages nor returns a
// slot.
SrvnStaging::Chunk::Chunk(Chunk&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      slot_(std::exchange(o.slot_, SIZE_MAX)),
      own_(std::move(o.own_)),
      ref_(o.ref_),
      mapped_(o.mapped_),
      is_mapped_(std::exchange(o.is_mapped_, false)) {}

SrvnStaging::Chunk::~Chunk() {
  // A default-built or moved-from chunk owns nothing.
  if (!owner_) return;
  if (is_mapped_) srvn_release_chunk(owner_->file_, mapped_);
  if (slot_ != SIZE_MAX) owner_->give(slot_);
}

Result<SrvnStaging::Chunk> SrvnStaging::stage(const ChunkRef& ch) {
  Chunk out;
  out.owner_ = this;
  out.mapped_ = ch;
  uint8_t* dst = nullptr;
  if (srvn_stages_chunks(file_)) {
    const uint64_t n = srvn_chunk_bytes(ch);
    // A chunk larger than a slot, or one staged while every slot is lent, is copied into own_
    // instead.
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
  // If staging fails, the destructor of out still returns the slot it took.
  SV_ASSIGN(out.ref_, srvn_stage_chunk(file_, ch, dst));
  return out;
}

// ---------------------------------------------------------------- structure

Result<std::vector<GroupRef>> index_srvn_groups(const SrvnFile& f) {
  std::vector<GroupRef> groups;
  const uint8_t* b = f.mapping;
  const uint64_t end = f.footer_offset;
  const std::size_t ncols = f.columns.size();
  StructureBytes bytes(f);
  uint64_t p = 0, total = 0;
  // The code keeps p <= end and q <= end, and writes every size check as end - q < k or len > end
  // - q, so no sum can overflow. The loop therefore ends with p exactly at the footer.
  while (p < end) {
    if (end - p < 15) return make_error(fmt::format("Truncated row group at byte {}", p));
    // The group header is 15 bytes: the tag, then the row count as 64-bit little-endian at offset
    // 3, then the column count as 32-bit at offset 11.
    SV_ASSIGN(const uint8_t* head, bytes.at(p, 15));
    if (std::memcmp(head, "RG0", 3) != 0)
      return make_error(fmt::format("Unexpected row group tag at byte {}", p));
    GroupRef g;
    g.position = p;
    g.rows = load_le64(head + 3);
    uint32_t cols = load_le32(head + 11);
    if (cols != ncols)
      return make_error(fmt::format("Row group at byte {} has {} columns, the footer names {}", p, cols, ncols));
    // Bounding rows here keeps every buffer later sized from g.rows within kMaxGroupRows.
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
      ch.type_code = want;
      if (has_validity) {
        if (end - q < 8) return past();
        SV_ASSIGN(ch.validity_len, length_at(q));
        q += 8;
        if (ch.validity_len > end - q) return past();
        ch.validity = b + q;
        q += ch.validity_len;
      }
      // Only text chunks carry an offsets stream; every chunk ends with its data stream.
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
    // Unsigned wrap-around of the running total is caught before the add.
    if (total + g.rows < total) return make_error("Row count overflow");
    total += g.rows;
    groups.push_back(std::move(g));
    p = q;
  }
  // The groups must account for exactly the footer's row count.
  if (total != f.total_rows)
    return make_error(fmt::format("Row groups hold {} rows, the footer says {}", total, f.total_rows));
  return groups;
}

ValuesKind values_kind(uint8_t code) {
  // Any code with the high bit set is a Decimal, whose values are 64-bit integers.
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

void srvn_release_chunk(const SrvnFile& f, const ChunkRef& ch) {
  srvn_release_bytes(f, ch.validity, ch.validity_len);
  srvn_release_bytes(f, ch.offsets, ch.offsets_len);
  srvn_release_bytes(f, ch.data, ch.data_len);
}

}  // namespace sorvan
