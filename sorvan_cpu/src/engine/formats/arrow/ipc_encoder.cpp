#include "engine/formats/arrow/ipc_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <sys/mman.h>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/arrow/flatbuf.h"
#include "engine/formats/arrow/ipc_format.h"
#include "engine/frame/schema.h"
#include "engine/runtime/profile.h"

// Encoding: a frame to one Arrow IPC stream.
namespace sorvan::arrow_ipc {

namespace {

// --- bit helpers -------------------------------------------------------------

// Eight bytes, each 0 or not, to eight bits (row i -> bit i).
inline uint8_t pack8(uint64_t w) {
  uint64_t t = w | (w >> 4);
  t |= t >> 2;
  t |= t >> 1;
  t &= 0x0101010101010101ULL;
  return static_cast<uint8_t>((t * 0x0102040810204080ULL) >> 56);
}

uint64_t count_zero_bytes(const uint8_t* p, uint64_t n) {
  return parallel_reduce<uint64_t>(
      n, 1 << 20, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t z = 0;
        for (std::size_t i = b; i < e; ++i) z += p[i] == 0;
        return z;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
}

}  // namespace

// The encoder's layout (IpcStreamEncoder::Layout, declared in the header)
// holds the types below, so they have names outside this file's anonymous
// namespace; nothing else uses them.
namespace encoding {

// Arrow type of a column type on the wire.
enum class Wire : uint8_t { Int64, Float64, Bool, Utf8, Date32, TimestampUs };

}  // namespace encoding

namespace {

using encoding::Wire;

Wire wire_of(ColumnType t) {
  switch (t.tag) {
    case TypeTag::Int64: return Wire::Int64;
    case TypeTag::Float64: case TypeTag::Decimal: return Wire::Float64;
    case TypeTag::Boolean: return Wire::Bool;
    case TypeTag::Utf8: case TypeTag::Json: return Wire::Utf8;
    case TypeTag::Date: return Wire::Date32;
    case TypeTag::Timestamp: return Wire::TimestampUs;
  }
  return Wire::Utf8;
}

fb::Ref type_table(fb::Builder& b, Wire w, uint8_t& type_id) {
  fb::Ref t = b.table();
  switch (w) {
    case Wire::Int64: type_id = kTypeInt; b.add_i32(t, 0, 64); b.add_u8(t, 1, 1); break;
    case Wire::Float64: type_id = kTypeFloatingPoint; b.add_i16(t, 0, kPrecisionDouble); break;
    case Wire::Bool: type_id = kTypeBool; break;
    case Wire::Utf8: type_id = kTypeUtf8; break;
    case Wire::Date32: type_id = kTypeDate; b.add_i16(t, 0, kDateUnitDay); break;
    case Wire::TimestampUs: type_id = kTypeTimestamp; b.add_i16(t, 0, kTimeUnitMicrosecond); break;
  }
  return t;
}

// The schema message's flatbuffer.
std::vector<uint8_t> schema_message(const std::vector<std::string>& names, const std::vector<Wire>& wires) {
  fb::Builder b;
  std::vector<fb::Ref> fields;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    fb::Ref f = b.table();
    b.add_ref(f, field::name, b.string(names[i]));
    b.add_u8(f, field::nullable, 1);
    uint8_t type_id = 0;
    fb::Ref t = type_table(b, wires[i], type_id);
    b.add_u8(f, field::type_type, type_id);
    b.add_ref(f, field::type, t);
    b.add_ref(f, field::children, b.ref_vector({}));
    fields.push_back(f);
  }
  fb::Ref s = b.table();
  b.add_i16(s, schema::endianness, 0);
  b.add_ref(s, schema::fields, b.ref_vector(fields));
  fb::Ref m = b.table();
  b.add_i16(m, msg::version, kMetadataV5);
  b.add_u8(m, msg::header_type, kHeaderSchema);
  b.add_ref(m, msg::header, s);
  b.add_i64(m, msg::body_length, 0);
  return b.finish(m);
}

struct FieldNodeOut {
  int64_t length;
  int64_t null_count;
};
struct BufferOut {
  int64_t offset;
  int64_t length;
};

std::vector<uint8_t> batch_message(uint64_t rows, const std::vector<FieldNodeOut>& nodes,
                                   const std::vector<BufferOut>& buffers, uint64_t body_length) {
  fb::Builder b;
  fb::Ref rb = b.table();
  b.add_i64(rb, batch::length, static_cast<int64_t>(rows));
  b.add_ref(rb, batch::nodes, b.bytes_vector(nodes.data(), sizeof(FieldNodeOut), nodes.size()));
  b.add_ref(rb, batch::buffers, b.bytes_vector(buffers.data(), sizeof(BufferOut), buffers.size()));
  fb::Ref m = b.table();
  b.add_i16(m, msg::version, kMetadataV5);
  b.add_u8(m, msg::header_type, kHeaderRecordBatch);
  b.add_ref(m, msg::header, rb);
  b.add_i64(m, msg::body_length, static_cast<int64_t>(body_length));
  return b.finish(m);
}

// A column made consistent for encoding: data for every row (rows past the
// end of short data are NULL), offsets that stay inside the data (a row whose
// offsets do not is empty), damaged UTF-8 repaired, validity for every row.
// Built only for the rare column that needs it.
Result<Column> normalized(const Column& c, uint64_t n) {
  Column out(c.dtype);
  out.len = n;
  bool any_null = false;
  ByteBuffer valid(n);
  for (uint64_t i = 0; i < n; ++i) {
    valid[i] = c.is_valid(i) ? 1 : 0;
    any_null |= valid[i] == 0;
  }
  if (c.dtype.is_fixed8()) {
    const uint64_t have = std::min<uint64_t>(n, c.data.size() / 8);
    out.data.resize(n * 8);
    if (have) std::memcpy(out.data.data(), c.data.data(), have * 8);
    if (n > have) std::memset(out.data.data() + have * 8, 0, (n - have) * 8);
    for (uint64_t i = have; i < n; ++i) valid[i] = 0, any_null = true;
  } else if (c.dtype.is_boolean()) {
    const uint64_t have = std::min<uint64_t>(n, c.data.size());
    out.data.resize(n);
    if (have) std::memcpy(out.data.data(), c.data.data(), have);
    if (n > have) std::memset(out.data.data() + have, 0, n - have);
  } else {
    out.offsets.emplace();
    out.offsets->resize(n + 1);
    (*out.offsets)[0] = 0;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view text;
      if (c.offsets && valid[i]) {
        const auto& o = *c.offsets;
        if (i + 1 < o.size() && o[i] <= o[i + 1] && o[i + 1] <= c.data.size())
          text = std::string_view(reinterpret_cast<const char*>(c.data.data()) + o[i], o[i + 1] - o[i]);
      }
      if (!c.offsets) valid[i] = 1;  // a text column without offsets is n empty strings
      utf8_lossy_runs(text, [&](const char* q, std::size_t k) { append_bytes(out.data, {q, k}); });
      if (out.data.size() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return make_error(ErrorKind::Unsupported, "more than 2 GiB of text in one block");
      (*out.offsets)[i + 1] = static_cast<uint32_t>(out.data.size());
    }
    if (!c.offsets) any_null = false;
  }
  if (any_null) out.validity = std::move(valid);
  return out;
}

// True when the column can be encoded as it stands.
bool encodable(const Column& c, uint64_t n) {
  if (c.validity && c.validity->size() < n) return false;
  if (c.dtype.is_fixed8()) return c.data.size() / 8 >= n;
  if (c.dtype.is_boolean()) return c.data.size() >= n;
  if (!c.offsets) return n == 0;
  const auto& o = *c.offsets;
  if (o.size() < n + 1) return false;
  const uint32_t* p = o.data();
  bool bad = false;
  for (uint64_t i = 0; i < n; ++i) bad |= p[i + 1] < p[i];
  if (bad || p[n] > c.data.size()) return false;
  const uint8_t* d = c.data.data();
  const uint64_t end = p[n];
  if (!utf8_valid(d + p[0], end - p[0])) return false;
  // The whole run is valid; rows are too when no offset splits a character.
  for (uint64_t i = 1; i < n; ++i) bad |= p[i] < end && (d[p[i]] & 0xC0) == 0x80;
  return !bad;
}

}  // namespace

namespace encoding {

// One column of one block, planned.
struct ColumnPlan {
  const Column* col = nullptr;
  std::optional<Column> fixed;  // the normalized copy, when the column needed one
  Wire wire = Wire::Int64;
  uint8_t scale = 0;
  uint64_t rows = 0;
  std::size_t block = 0;
  uint64_t first_row = 0;  // the frame's row of the block's first
  uint64_t nulls = 0;
  uint64_t text_bytes = 0;  // Utf8: bytes of text
  uint64_t len[3] = {0, 0, 0};  // bytes of its body buffers
  int nbuf = 2;
};

}  // namespace encoding

namespace {

using encoding::ColumnPlan;

Status plan_column(ColumnPlan& p, const std::string& name) {
  const Column& c0 = *p.col;
  if (!encodable(c0, p.rows)) {
    SV_ASSIGN(p.fixed, normalized(c0, p.rows));
    p.col = &*p.fixed;
  }
  const Column& c = *p.col;
  p.nulls = c.validity ? count_zero_bytes(c.validity->data(), p.rows) : 0;
  p.scale = c.dtype.scale;
  const uint64_t n = p.rows;
  p.len[0] = p.nulls ? (n + 7) / 8 : 0;
  switch (p.wire) {
    case Wire::Int64: case Wire::Float64: case Wire::TimestampUs: p.len[1] = n * 8; break;
    case Wire::Date32:
      // A day count the 32 bits of the wire cannot hold is refused, never cut.
      for (uint64_t i = 0; i < n; ++i) {
        const int64_t day = c.value_at<int64_t>(i);
        if (c.is_valid(i) && (day < std::numeric_limits<int32_t>::min() || day > std::numeric_limits<int32_t>::max()))
          return make_error(ErrorKind::Unsupported,
                            fmt::format("column '{}' row {}: the date {} days from 1970-01-01 is outside what an "
                                        "Arrow Date32 can hold", name, p.first_row + i + 1, day));
      }
      p.len[1] = n * 4;
      break;
    case Wire::Bool: p.len[1] = (n + 7) / 8; break;
    case Wire::Utf8:
      p.nbuf = 3;
      p.len[1] = (n + 1) * 4;
      p.text_bytes = n ? (*c.offsets)[n] - (*c.offsets)[0] : 0;
      p.len[2] = p.text_bytes;
      if (p.text_bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return make_error(ErrorKind::Unsupported,
                          fmt::format("column '{}' holds {} bytes of text in one block, above the 2 GiB a "
                                      "Utf8 array can address", name, p.text_bytes));
      break;
  }
  return ok_status();
}

// --- writing a column's buffers ------------------------------------------------

// The elements of W bytes that cover bytes [from, to) of a buffer, written by
// elem(i, out) (element i to out[0..W)); elements cut by the range go through
// a scratch copy.
template <std::size_t W, class Elem>
void elements(uint64_t from, uint64_t to, uint8_t* dst, Elem&& elem) {
  uint64_t i = from / W;
  uint64_t skip = from % W;
  uint64_t at = from;
  uint8_t tmp[W];
  while (at < to) {
    if (skip == 0 && to - at >= W) {
      elem(i, dst + (at - from));
      at += W;
      ++i;
      continue;
    }
    elem(i, tmp);
    const uint64_t take = std::min<uint64_t>(W - skip, to - at);
    std::memcpy(dst + (at - from), tmp + skip, take);
    at += take;
    skip = 0;
    ++i;
  }
}

// Bytes [from, to) of the bitmap of n bytes (non-zero = set).
void bitmap_range(const uint8_t* src, uint64_t n, uint64_t from, uint64_t to, uint8_t* dst) {
  for (uint64_t b = from; b < to; ++b) {
    const uint64_t r = 8 * b;
    if (r + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, src + r, 8);
      dst[b - from] = pack8(w);
      continue;
    }
    uint8_t last = 0;
    for (uint64_t k = r; k < n; ++k)
      if (src[k]) last = static_cast<uint8_t>(last | (1u << (k & 7)));
    dst[b - from] = last;
  }
}

// Bytes [from, to) of buffer k of the column's part of a batch body, to dst.
void write_range(const ColumnPlan& p, int k, uint64_t from, uint64_t to, uint8_t* dst) {
  const Column& c = *p.col;
  const uint64_t n = p.rows;
  if (from >= to) return;
  if (k == 0) {  // validity: there only when the column has NULLs
    bitmap_range(c.validity->data(), n, from, to, dst);
    return;
  }
  switch (p.wire) {
    case Wire::Int64: case Wire::TimestampUs:
      std::memcpy(dst, c.data.data() + from, to - from);
      return;
    case Wire::Float64:
      if (c.dtype.tag == TypeTag::Decimal) {
        const double div = power_of_ten(p.scale);
        elements<8>(from, to, dst, [&](uint64_t i, uint8_t* out) {
          const double v = static_cast<double>(c.value_at<int64_t>(i)) / div;
          std::memcpy(out, &v, 8);
        });
      } else {
        std::memcpy(dst, c.data.data() + from, to - from);
      }
      return;
    case Wire::Date32:
      elements<4>(from, to, dst, [&](uint64_t i, uint8_t* out) {
        const auto v = static_cast<int32_t>(static_cast<uint32_t>(c.value_at<int64_t>(i)));
        std::memcpy(out, &v, 4);
      });
      return;
    case Wire::Bool:
      bitmap_range(c.data.data(), n, from, to, dst);
      return;
    case Wire::Utf8: {
      if (n == 0) {  // a single 0 offset
        std::memset(dst, 0, to - from);
        return;
      }
      const uint32_t* o = c.offsets->data();
      const uint32_t base = o[0];
      if (k == 2) {
        std::memcpy(dst, c.data.data() + base + from, to - from);
        return;
      }
      if (base == 0) {
        std::memcpy(dst, reinterpret_cast<const uint8_t*>(o) + from, to - from);
        return;
      }
      elements<4>(from, to, dst, [&](uint64_t i, uint8_t* out) {
        const uint32_t v = o[i] - base;
        std::memcpy(out, &v, 4);
      });
      return;
    }
  }
}

void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Makes the pages of a large fresh allocation resident on several threads,
// so that neither the single-threaded fill that sizes a byte vector nor the
// writers of the columns take the page faults one by one. Best effort: a
// kernel without the request leaves the faults to the first writes.
void populate_pages(uint8_t* p, std::size_t n) {
  constexpr std::size_t kChunk = std::size_t{8} << 20;
  if (n < 4 * kChunk) return;
  const std::size_t page = 4096;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (last <= first) return;
  const std::size_t chunks = (last - first + kChunk - 1) / kChunk;
  parallel_each(chunks, [&](std::size_t i) {
    const uintptr_t a = first + i * kChunk;
    const std::size_t len = std::min<std::size_t>(kChunk, last - a);
    (void)madvise(reinterpret_cast<void*>(a), len, MADV_POPULATE_WRITE);
  });
}

}  // namespace

namespace encoding {

// One stretch of the stream, in stream order: a message's prefix and
// flatbuffer, a column's buffer, the zeros that pad a buffer, the end marker.
struct Piece {
  enum Kind : uint8_t { Head, Buffer, Zeros } kind = Head;
  uint64_t at = 0;
  uint64_t len = 0;
  std::size_t index = 0;  // Head: into heads; Buffer: into plans
  int k = 0;              // Buffer: which of the column's buffers
};

}  // namespace encoding

using encoding::Piece;

}  // namespace sorvan::arrow_ipc

namespace sorvan {

// Everything about a frame's stream but its bytes.
struct IpcStreamEncoder::Layout {
  std::shared_ptr<const Frame> owner;  // when the encoder shares the frame
  std::vector<arrow_ipc::encoding::ColumnPlan> plans;  // never resized once planned (a plan may point into itself)
  std::vector<std::vector<uint8_t>> heads;   // each message's prefix and flatbuffer; the end marker
  std::vector<arrow_ipc::encoding::Piece> pieces;
  uint64_t total = 0;
  uint64_t held = 0;  // bytes of repaired column copies
  // Streaming: the next piece and the bytes of it already written.
  std::size_t piece = 0;
  uint64_t done = 0;
  uint64_t written = 0;

  // Bytes [from, to) of piece `pc`, to dst.
  void write_piece(const arrow_ipc::Piece& pc, uint64_t from, uint64_t to, uint8_t* dst) const {
    switch (pc.kind) {
      case arrow_ipc::Piece::Head: std::memcpy(dst, heads[pc.index].data() + from, to - from); return;
      case arrow_ipc::Piece::Zeros: std::memset(dst, 0, to - from); return;
      case arrow_ipc::Piece::Buffer: arrow_ipc::write_range(plans[pc.index], pc.k, from, to, dst); return;
    }
  }
};

namespace {

// The message with its continuation marker and length prefix.
std::vector<uint8_t> framed(const std::vector<uint8_t>& fbuf) {
  std::vector<uint8_t> out(8 + fbuf.size());
  arrow_ipc::put_u32(out.data(), arrow_ipc::kContinuation);
  arrow_ipc::put_u32(out.data() + 4, static_cast<uint32_t>(fbuf.size()));
  std::memcpy(out.data() + 8, fbuf.data(), fbuf.size());
  return out;
}

// Plans every column and lays the stream out.
Result<std::unique_ptr<IpcStreamEncoder::Layout>> plan_stream(const Frame& frame) {
  using namespace arrow_ipc;
  auto layout = std::make_unique<IpcStreamEncoder::Layout>();
  IpcStreamEncoder::Layout& L = *layout;
  // Stream schema from the first block (columns paired with names), or from
  // the frame's schema when it has no block, so an empty frame keeps its
  // columns.
  std::vector<std::string> names;
  std::vector<Wire> wires;
  if (!frame.blocks.empty()) {
    const Block& first = frame.blocks.front();
    const std::size_t k = std::min(first.columns.size(), first.column_names.size());
    for (std::size_t i = 0; i < k; ++i) {
      names.push_back(first.column_names[i]);
      wires.push_back(wire_of(first.columns[i].dtype));
    }
  } else if (frame.schema) {
    const std::size_t k = frame.schema->paired_count();
    for (std::size_t i = 0; i < k; ++i) {
      names.push_back(frame.schema->column_names[i]);
      wires.push_back(wire_of(frame.schema->column_types[i]));
    }
  }

  std::vector<std::size_t> block_first(frame.blocks.size() + 1, 0);
  std::size_t columns = 0;
  for (const Block& b : frame.blocks) columns += b.columns.size();
  L.plans.reserve(columns);
  uint64_t first_row = 0;
  for (std::size_t bi = 0; bi < frame.blocks.size(); ++bi) {
    const Block& b = frame.blocks[bi];
    if (b.columns.size() > b.column_names.size())
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("RecordBatch build: block {} has {} columns but {} names", bi,
                                    b.columns.size(), b.column_names.size()));
    if (b.columns.size() != wires.size())
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("RecordBatch build: block {} has {} columns, the stream schema {}", bi,
                                    b.columns.size(), wires.size()));
    block_first[bi] = L.plans.size();
    for (std::size_t ci = 0; ci < b.columns.size(); ++ci) {
      ColumnPlan p;
      p.col = &b.columns[ci];
      p.wire = wire_of(b.columns[ci].dtype);
      p.rows = b.rows;
      p.block = bi;
      p.first_row = first_row;
      if (p.wire != wires[ci] || b.column_names[ci] != names[ci])
        return make_error(ErrorKind::InvalidInput,
                          fmt::format("RecordBatch build: column {} of block {} ('{}', {}) differs from the "
                                      "stream schema", ci, bi, b.column_names[ci], type_name(b.columns[ci].dtype)));
      L.plans.push_back(std::move(p));
    }
    first_row += b.rows;
  }
  block_first[frame.blocks.size()] = L.plans.size();

  std::vector<std::optional<Error>> faults(L.plans.size());
  parallel_each(L.plans.size(), [&](std::size_t i) {
    const std::size_t bi = L.plans[i].block;
    Status st = plan_column(L.plans[i], frame.blocks[bi].column_names[i - block_first[bi]]);
    if (!st) faults[i] = st.take_error();
  });
  for (auto& f : faults)
    if (f) return Error{f->kind, "RecordBatch build: " + f->message};
  for (const ColumnPlan& p : L.plans)
    if (p.fixed) L.held += p.fixed->data.size_bytes() + (p.fixed->offsets ? p.fixed->offsets->size_bytes() : 0) +
                           (p.fixed->validity ? p.fixed->validity->size_bytes() : 0);

  // Messages and pieces, front to back.
  auto add_head = [&](std::vector<uint8_t> bytes) {
    L.heads.push_back(std::move(bytes));
    L.pieces.push_back(Piece{Piece::Head, L.total, L.heads.back().size(), L.heads.size() - 1, 0});
    L.total += L.heads.back().size();
  };
  add_head(framed(schema_message(names, wires)));
  for (std::size_t bi = 0; bi < frame.blocks.size(); ++bi) {
    std::vector<FieldNodeOut> nodes;
    std::vector<BufferOut> buffers;
    uint64_t body = 0;
    for (std::size_t i = block_first[bi]; i < block_first[bi + 1]; ++i) {
      ColumnPlan& p = L.plans[i];
      nodes.push_back({static_cast<int64_t>(p.rows), static_cast<int64_t>(p.nulls)});
      for (int k = 0; k < p.nbuf; ++k) {
        buffers.push_back({static_cast<int64_t>(body), static_cast<int64_t>(p.len[k])});
        body += pad8(p.len[k]);
      }
    }
    add_head(framed(batch_message(frame.blocks[bi].rows, nodes, buffers, body)));
    for (std::size_t i = block_first[bi]; i < block_first[bi + 1]; ++i) {
      const ColumnPlan& p = L.plans[i];
      for (int k = 0; k < p.nbuf; ++k) {
        if (p.len[k] > 0) L.pieces.push_back(Piece{Piece::Buffer, L.total, p.len[k], i, k});
        L.total += p.len[k];
        const uint64_t pad = pad8(p.len[k]) - p.len[k];
        if (pad > 0) L.pieces.push_back(Piece{Piece::Zeros, L.total, pad, 0, 0});
        L.total += pad;
      }
    }
  }
  add_head({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});  // end of stream
  return layout;
}

// The stream into a new `Out` (a byte vector or a ByteBuffer), every byte of
// it written here: the pieces cut into stretches of at most 2 MiB, written on
// the pool.
template <class Out>
Result<Out> encode_ipc_stream(const Frame& frame) {
  using namespace arrow_ipc;
  SV_ASSIGN(auto layout, plan_stream(frame));
  const IpcStreamEncoder::Layout& L = *layout;
  Out out;
  SV_TRY(guard_alloc([&] { return fmt::format("IPC writer init: cannot allocate {} bytes", L.total); }, [&] {
    out.reserve(L.total);
    populate_pages(out.data(), L.total);
    out.resize(L.total);
    return ok_status();
  }));
  constexpr uint64_t kStretch = uint64_t{2} << 20;
  struct Task {
    std::size_t piece;
    uint64_t from, to;
  };
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < L.pieces.size(); ++i)
    for (uint64_t from = 0; from < L.pieces[i].len; from += kStretch)
      tasks.push_back({i, from, std::min(L.pieces[i].len, from + kStretch)});
  uint8_t* base = out.data();
  parallel_each(tasks.size(), [&](std::size_t t) {
    const Piece& pc = L.pieces[tasks[t].piece];
    L.write_piece(pc, tasks[t].from, tasks[t].to, base + pc.at + tasks[t].from);
  });
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> frame_to_ipc_bytes(const Frame& frame) { return encode_ipc_stream<std::vector<uint8_t>>(frame); }

Result<ByteBuffer> frame_to_ipc_buffer(const Frame& frame) { return encode_ipc_stream<ByteBuffer>(frame); }

IpcStreamEncoder::IpcStreamEncoder(std::unique_ptr<Layout> layout) : layout_(std::move(layout)) {}
IpcStreamEncoder::~IpcStreamEncoder() = default;

Result<std::unique_ptr<IpcStreamEncoder>> IpcStreamEncoder::make(std::shared_ptr<const Frame> frame) {
  if (!frame) return make_error(ErrorKind::Internal, "IPC writer init: no frame");
  SV_ASSIGN(auto layout, plan_stream(*frame));
  layout->owner = std::move(frame);
  return std::unique_ptr<IpcStreamEncoder>(new IpcStreamEncoder(std::move(layout)));
}

uint64_t IpcStreamEncoder::size() const { return layout_->total; }
uint64_t IpcStreamEncoder::written() const { return layout_->written; }
uint64_t IpcStreamEncoder::held_bytes() const { return layout_->held; }

void IpcStreamEncoder::next(std::span<uint8_t> out) {
  Layout& L = *layout_;
  std::size_t at = 0;
  while (at < out.size() && L.piece < L.pieces.size()) {
    const arrow_ipc::Piece& pc = L.pieces[L.piece];
    const uint64_t take = std::min<uint64_t>(pc.len - L.done, out.size() - at);
    L.write_piece(pc, L.done, L.done + take, out.data() + at);
    at += take;
    L.done += take;
    if (L.done == pc.len) {
      ++L.piece;
      L.done = 0;
    }
  }
  L.written += at;
}

}  // namespace sorvan
