/*
 * Decodes SRVN chunks into columns. NULL marks and fixed-width values are decompressed to exact
 * sizes. Text is decoded from an offsets stream plus a data stream, and rows whose offsets or
 * UTF-8 are bad are repaired. decode_chunk_into is the shared core for one chunk. read_srvn_rows
 * loads the first rows of every column of a file, one task per (group, column), then joins the
 * text pieces of each column. decode_srvn_group decodes one row group with its columns in
 * parallel. Stream sizes are checked against row counts before any buffer is sized from them.
 */
#include "engine/formats/srvn/decode.h"

#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/srvn/decode_util.h"
#include "engine/frame/schema.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

using srvn_detail::check_holds;
using srvn_detail::decode_chunk_column;
using srvn_detail::decode_chunk_into;
using srvn_detail::decode_validity;
using srvn_detail::decompress_capped;
using srvn_detail::decompress_exact;
using srvn_detail::fixed_width;
using srvn_detail::kDataError;
using srvn_detail::kOffsetsError;
using srvn_detail::kValidityError;
using srvn_detail::stream_bound;

namespace {

void append_lossy(ByteBuffer& out, const uint8_t* p, std::size_t n) {
  // Appends each piece that utf8_lossy_runs produces for these n bytes, one append per piece.
  utf8_lossy_runs(std::string_view(reinterpret_cast<const char*>(p), n),
                  [&](const char* q, std::size_t k) { out.append(reinterpret_cast<const uint8_t*>(q), k); });
}

// The decoded rows [0, take) of one text chunk: `bytes` from `start` on, with
// offsets relative to `start`.
struct DecodedText {
  ByteBuffer bytes;
  uint64_t start = 0;
  Buffer<uint32_t> offsets;  // take + 1 entries
  // This is the byte count the rows cover, since offsets start at 0 and the last one marks the
  // end.
  uint64_t size() const { return offsets.empty() ? 0 : offsets.back(); }
};

Result<DecodedText> decode_text_chunk(const ChunkRef& ch, uint64_t rows, uint64_t take, const std::string& col) {
  std::string what_o = fmt::format("{} (column '{}')", kOffsetsError, col);
  std::string what_d = fmt::format("{} (column '{}')", kDataError, col);
  // The offsets stream is checked to hold rows + 1 entries before offs is sized from rows.
  SV_TRY(check_holds(ch.offsets, ch.offsets_len, (rows + 1) * 4, what_o.c_str()));
  Buffer<uint32_t> offs(rows + 1);
  SV_TRY(decompress_exact(ch.offsets, ch.offsets_len, reinterpret_cast<uint8_t*>(offs.data()), (rows + 1) * 4,
                          what_o.c_str()));
  // The data can hold no more than the last offset says.
  const uint64_t cap = offs[rows];
  SV_ASSIGN(uint64_t bound, stream_bound(ch.data, ch.data_len, what_d.c_str()));
  // Capping the buffer at both the last offset and the stream's own bound keeps either value from
  // sizing a buffer larger than the other allows. decompress_capped then reports the bytes it
  // actually wrote.
  ByteBuffer data(std::min(cap, bound));
  SV_ASSIGN(uint64_t n, decompress_capped(ch.data, ch.data_len, data.data(), data.size(), what_d.c_str()));
  data.resize(n);

  DecodedText piece;
  // Fast path: offsets ordered and inside the data, boundaries on
  // characters, and the covered bytes valid UTF-8.
  bool clean = offs[take] <= n;
  // offs[take] <= n plus ordered offsets puts every offs[r] with r <= take inside the data.
  for (uint64_t r = 0; clean && r < take; ++r) clean = offs[r] <= offs[r + 1];
  if (clean) {
    for (uint64_t r = 0; clean && r < take; ++r)
      if (offs[r] < offs[take]) clean = (data[offs[r]] & 0xC0) != 0x80;
    clean = clean && utf8_valid(data.data() + offs[0], offs[take] - offs[0]);
  }
  if (clean) {
    // The fast path keeps the whole decompressed buffer and rebases the offsets. Example: offs 5,
    // 8, 12 with take 2 give start 5 and offsets 0, 3, 7.
    const uint32_t base = offs[0];
    piece.start = base;
    piece.offsets.resize(take + 1);
    for (uint64_t r = 0; r <= take; ++r) piece.offsets[r] = offs[r] - base;
    piece.bytes = std::move(data);
    return piece;
  }
  piece.offsets.resize(take + 1);
  piece.offsets[0] = 0;
  // The slow path copies each row through the lossy UTF-8 repair. A row whose end lies before its
  // start or past the data comes out empty.
  for (uint64_t r = 0; r < take; ++r) {
    uint32_t s = offs[r], e = offs[r + 1];
    if (e >= s && e <= n) append_lossy(piece.bytes, data.data() + s, e - s);
    // Offsets are 32-bit, so the joined text cannot pass UINT32_MAX bytes.
    if (piece.bytes.size() > UINT32_MAX) return make_error(fmt::format("Text column '{}' exceeds 4 GiB", col));
    piece.offsets[r + 1] = static_cast<uint32_t>(piece.bytes.size());
  }
  return piece;
}

}  // namespace

namespace srvn_detail {

Status decode_validity(const ChunkRef& ch, uint64_t rows, uint8_t* dst, const std::string& col) {
  std::string what = fmt::format("{} (column '{}')", kValidityError, col);
  SV_TRY(check_holds(ch.validity, ch.validity_len, rows, what.c_str()));
  SV_TRY(decompress_exact(ch.validity, ch.validity_len, dst, rows, what.c_str()));
  // Marks are normalized to 0 or 1, where any nonzero byte means a value.
  for (uint64_t i = 0; i < rows; ++i) dst[i] = dst[i] != 0;
  return ok_status();
}

Status decode_chunk_into(const ChunkRef& ch, ColumnType type, uint64_t rows, uint64_t take, const std::string& name,
                         Column& col) {
  col.dtype = type;
  col.len = take;
  col.offsets.reset();
  // The streams are whole frames, so all rows are decoded and the result is then truncated to
  // take.
  if (ch.validity) {
    SV_TRY(check_holds(ch.validity, ch.validity_len, rows, kValidityError));
    // An existing validity buffer is reused; a chunk without marks drops it.
    if (!col.validity) col.validity.emplace();
    ByteBuffer& marks = *col.validity;
    marks.resize(rows);
    SV_TRY(decode_validity(ch, rows, marks.data(), name));
    marks.resize(take);
  } else {
    col.validity.reset();
  }
  if (type.is_variable()) {
    SV_ASSIGN(DecodedText piece, decode_text_chunk(ch, rows, take, name));
    // col.data must begin at row 0's bytes, so the bytes before start are moved out. Otherwise the
    // rebased offsets would point start bytes too early.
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
  const uint8_t* before = col.data.data();
  col.data.resize(rows * w);
  // Huge-page advice is given only when the resize moved the data to fresh memory.
  if (col.data.data() != before) advise_huge_pages(col.data.data(), col.data.size());
  SV_TRY(decompress_exact(ch.data, ch.data_len, col.data.data(), rows * w, what.c_str()));
  col.data.resize(take * w);
  // A Boolean stored as any nonzero byte becomes 1.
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

}  // namespace srvn_detail

Result<SrvnRows> read_srvn_rows(const SrvnFile& f, uint64_t limit) {
  SrvnRows out;
  const std::size_t ncols = f.columns.size();
  for (const auto& c : f.columns) out.names.push_back(c.name);
  out.values.resize(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    out.values[c].kind = values_kind(f.columns[c].type_code);
    // Unknown codes fail before the structure is walked.
    if (out.values[c].kind == ValuesKind::None)
      return make_error(fmt::format("Unknown type code {} for column '{}'", f.columns[c].type_code, f.columns[c].name));
    // Text offsets begin with the 0 that precedes row 0.
    if (out.values[c].kind == ValuesKind::Text) out.values[c].offsets.push_back(0);
  }
  SV_ASSIGN(auto groups, index_srvn_groups(f));
  // A limit of 0 still walks the structure, so structural errors are reported, but no rows are
  // returned.
  if (limit == 0) return out;

  struct Use {
    const GroupRef* group;
    uint64_t take;
    uint64_t row_base;
  };
  std::vector<Use> uses;
  uint64_t read = 0;
  // Example: groups of 100 and 100 rows with a limit of 150 give uses (g0, take 100, base 0) and
  // (g1, take 50, base 100), and read is 150. Empty groups get no use.
  for (const auto& g : groups) {
    if (read >= limit) break;
    uint64_t take = std::min(limit - read, g.rows);
    if (take == 0) continue;
    uses.push_back({&g, take, read});
    read += take;
  }
  out.rows_read = read;
  if (ncols == 0 || uses.empty()) return out;

  // Every stream must be able to hold its rows before any buffer is sized
  // from the row counts.
  for (const Use& u : uses)
    for (std::size_t c = 0; c < ncols; ++c) {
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
        // A column gets one marks buffer covering all read rows, set to 1, when any used chunk of
        // it has NULLs. Tasks overwrite the rows of chunks that carry marks, and the rows of other
        // chunks stay valid.
        out.values[c].validity.emplace(read, uint8_t{1});
        break;
      }
  for (auto& v : out.values) {
    v.count = read;
    if (v.kind != ValuesKind::Text) {
      // Capping read at 2^60 / 8 keeps read * 8 from overflowing.
      if (read > (uint64_t(1) << 60) / 8) return make_error("Too many rows to load");
      v.data.resize(read * fixed_width(v.kind));
      advise_huge_pages(v.data.data(), v.data.size());
    }
  }

  // One task per (group, column); each reports into its own slot.
  const std::size_t ntasks = uses.size() * ncols;
  std::vector<Status> status(ntasks);
  std::vector<std::optional<DecodedText>> pieces(ntasks);
  // Task t decodes use t / ncols for column t % ncols. It writes only its own row range and its
  // own status and piece slots.
  parallel_each(ntasks, [&](std::size_t t) {
    const Use& u = uses[t / ncols];
    const std::size_t c = t % ncols;
    const ChunkRef& ch = u.group->chunks[c];
    ColumnValues& v = out.values[c];
    const std::string& name = f.columns[c].name;
    if (ch.validity) {
      uint8_t* dst = v.validity->data() + u.row_base;
      if (u.take == u.group->rows) {
        status[t] = decode_validity(ch, u.group->rows, dst, name);
      } else {
        // Only part of the group is wanted, but the frame decodes whole. The full group goes to
        // tmp, and its first take rows are copied out.
        ByteBuffer tmp(u.group->rows);
        status[t] = decode_validity(ch, u.group->rows, tmp.data(), name);
        if (status[t].ok()) std::memcpy(dst, tmp.data(), u.take);
      }
      // A failed marks decode leaves that task's values undecoded.
      if (!status[t].ok()) return;
    }
    if (v.kind == ValuesKind::Text) {
      auto piece = decode_text_chunk(ch, u.group->rows, u.take, name);
      if (!piece.ok()) { status[t] = piece.take_error(); return; }
      // Text is kept per task and joined after all tasks finish, once every piece's size is known.
      pieces[t] = std::move(piece).value();
      return;
    }
    const uint64_t w = fixed_width(v.kind);
    std::string what = fmt::format("{} (column '{}')", kDataError, name);
    uint8_t* dst = v.data.data() + u.row_base * w;
    if (u.take == u.group->rows) {
      status[t] = decompress_exact(ch.data, ch.data_len, dst, u.group->rows * w, what.c_str());
    } else {
      ByteBuffer tmp(u.group->rows * w);
      status[t] = decompress_exact(ch.data, ch.data_len, tmp.data(), tmp.size(), what.c_str());
      if (status[t].ok()) std::memcpy(dst, tmp.data(), u.take * w);
    }
    // Only the take rows that were copied are normalized to 0 or 1.
    if (status[t].ok() && v.kind == ValuesKind::Boolean)
      for (uint64_t i = 0; i < u.take; ++i) dst[i] = dst[i] != 0;
  });
  // The first failure in task order is returned.
  for (auto& s : status)
    if (!s.ok()) return s.take_error();

  // Join the text pieces of each column.
  for (std::size_t c = 0; c < ncols; ++c) {
    ColumnValues& v = out.values[c];
    if (v.kind != ValuesKind::Text) continue;
    std::vector<uint64_t> byte_base(uses.size() + 1, 0);
    // byte_base is the prefix sum of the piece sizes; pieces of 30 and 20 bytes give 0, 30, 50.
    for (std::size_t k = 0; k < uses.size(); ++k) byte_base[k + 1] = byte_base[k] + pieces[k * ncols + c]->size();
    if (byte_base.back() > UINT32_MAX)
      return make_error(fmt::format("Text column '{}' exceeds 4 GiB", f.columns[c].name));
    v.data.resize(byte_base.back());
    v.offsets.resize(read + 1);
    advise_huge_pages(v.data.data(), v.data.size());
    advise_huge_pages(v.offsets.data(), v.offsets.size_bytes());
    parallel_each(uses.size(), [&](std::size_t k) {
      DecodedText& p = *pieces[k * ncols + c];
      if (p.size() > 0) std::memcpy(v.data.data() + byte_base[k], p.bytes.data() + p.start, p.size());
      const uint32_t base = static_cast<uint32_t>(byte_base[k]);
      uint32_t* o = v.offsets.data() + uses[k].row_base;
      // Piece k's take + 1 offsets are shifted by its byte base and written from its row base on.
      // Its last entry equals the next piece's byte base.
      for (uint64_t r = 0; r <= uses[k].take; ++r) o[r] = p.offsets[r] + base;
      // Each piece is freed as soon as it has been copied.
      p = DecodedText();
    });
  }
  return out;
}

Result<std::vector<Column>> decode_srvn_group(const SrvnFile& f, const GroupRef& g) {
  const std::size_t ncols = f.columns.size();
  // The group must have one chunk per footer column.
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
    // Each column reports into its own status slot, and the first failure in column order is
    // returned.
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
      if (col.dtype.is_variable()) {
        std::string what_o = fmt::format("{} (column '{}')", kOffsetsError, name);
        SV_TRY(check_holds(ch.offsets, ch.offsets_len, (g.rows + 1) * 4, what_o.c_str()));
        Buffer<uint32_t> offs(g.rows + 1);
        SV_TRY(decompress_exact(ch.offsets, ch.offsets_len, reinterpret_cast<uint8_t*>(offs.data()),
                                (g.rows + 1) * 4, what_o.c_str()));
        // The data can hold no more than the last offset says.
        SV_ASSIGN(uint64_t bound, stream_bound(ch.data, ch.data_len, what_d.c_str()));
        // Offsets and bytes are kept as decompressed, without the ordering and UTF-8 checks of
        // decode_text_chunk.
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

bool srvn_reserve_reusable(const ChunkRef& chunk, ColumnType type, uint64_t rows, Column& col) {
  // Returns false and reserves nothing for text, a chunk without data, too many rows, or a stream
  // that cannot hold the rows.
  if (type.is_variable() || !chunk.data || rows > srvn_detail::kMaxGroupRows) return false;
  const uint64_t bytes = rows * (type.is_boolean() ? 1 : 8);
  if (!check_holds(chunk.data, chunk.data_len, bytes, kDataError).ok()) return false;
  if (chunk.validity && !check_holds(chunk.validity, chunk.validity_len, rows, kValidityError).ok()) return false;
  // Example: 1000 Float64 rows reserve reusable_block_bytes(8000).
  col.data.reserve(reusable_block_bytes(bytes));
  return true;
}

Result<Column> decode_srvn_chunk(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name) {
  // take equals rows, so the whole chunk is decoded.
  return decode_chunk_column(chunk, type, rows, rows, name);
}

Status decode_srvn_chunk_into(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name,
                              Column& out) {
  return decode_chunk_into(chunk, type, rows, rows, name, out);
}

Result<Column> decode_srvn_column(const SrvnFile& f, const GroupRef& g, std::size_t column, uint64_t take) {
  // An out-of-range column index is an Internal error, not a file error.
  if (column >= f.columns.size() || column >= g.chunks.size())
    return make_error(ErrorKind::Internal, fmt::format("Column {} is not in the file", column));
  const FooterColumn& fc = f.columns[column];
  auto type = type_from_code(fc.type_code);
  if (!type) return make_error(fmt::format("Unknown type code {} for column '{}'", fc.type_code, fc.name));
  // A take beyond the group's rows is clamped to them.
  return decode_chunk_column(g.chunks[column], *type, g.rows, std::min(take, g.rows), fc.name);
}

}  // namespace sorvan
