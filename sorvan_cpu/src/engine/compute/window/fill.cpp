/*
 * Fills gaps in one frame column by a two-pass parallel scheme over 65536-row chunks. First each
 * chunk's last (forward) or first (backward) present row is found, and a serial scan turns these
 * into the row carried into each chunk. Then every chunk fills on its own from that carry.
 * Fixed-width types work on a flat copy or view of the column, while Float64 held in place by
 * every block is read piece by piece. Text is measured per chunk before a second pass writes
 * repaired UTF-8 at prefix offsets, and interpolation uses carries in both directions.
 */
#include "engine/compute/window/fill.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/compute/window/window.h"
#include "engine/frame/column_view.h"
#include "engine/base/huge_pages.h"

namespace sorvan {

namespace {

constexpr uint64_t kChunk = 1 << 16;
// Marks the lack of a present row in the edge and carry buffers.
constexpr uint64_t kNone = UINT64_MAX;

// A fixed-width column's values in one buffer (viewed in place when the
// column view holds them whole) and its NULL flags (nullptr: none).
template <class T>
struct Fixed {
  const T* v = nullptr;
  const uint8_t* valid = nullptr;
  uint64_t n = 0;
  Buffer<T> own_v;
  ByteBuffer own_valid;
};

template <class T>
Fixed<T> fixed_of(const FlatColumn& f) {
  Fixed<T> x;
  x.n = f.len();
  const uint64_t have = f.raw_size() / sizeof(T);
  // The buffer is viewed in place only when it covers every row and is aligned for T; otherwise
  // the readable rows are copied.
  if (have >= x.n && reinterpret_cast<uintptr_t>(f.raw()) % alignof(T) == 0) {
    x.v = reinterpret_cast<const T*>(f.raw());
  } else {
    // Damaged or unaligned data: copied, rows beyond it read as NULL.
    x.own_v.assign(x.n, T{});
    if (have && x.n) std::memcpy(x.own_v.data(), f.raw(), std::min(have, x.n) * sizeof(T));
    x.v = x.own_v.data();
  }
  // Rows past the raw data read as NULL, so a validity copy is made even for a column without
  // validity; f.valid is asked only for rows that have data.
  if (f.has_validity() || have < x.n) {
    x.own_valid.resize(x.n);
    for (uint64_t r = 0; r < x.n; ++r) x.own_valid[r] = r < have ? f.valid(r) : 0;
    x.valid = x.own_valid.data();
  }
  return x;
}

// Per chunk of rows: the last (forward) or first (backward) present row
// before it in fill order, or kNone. `present(i)` tells a present row.
template <class Present>
Buffer<uint64_t> carries(uint64_t n, bool forward, Present&& present) {
  const std::size_t chunks = static_cast<std::size_t>((n + kChunk - 1) / kChunk);
  Buffer<uint64_t> edge(chunks);
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    uint64_t at = kNone;
    if (forward) {
      // A forward fill scans from the chunk's end, since its last present row is what carries into
      // later chunks; a backward fill wants the first.
      for (uint64_t i = e; i-- > b;)
        if (present(i)) { at = i; break; }
    } else {
      for (uint64_t i = b; i < e; ++i)
        if (present(i)) { at = i; break; }
    }
    edge[c] = at;
  });
  Buffer<uint64_t> carry(chunks);
  uint64_t run = kNone;
  // Serial prefix in fill order: carry[c] is the nearest present edge among earlier chunks; e.g.
  // forward edges kNone, 70000, kNone give carries kNone, kNone, 70000.
  if (forward) {
    for (std::size_t c = 0; c < chunks; ++c) {
      carry[c] = run;
      if (edge[c] != kNone) run = edge[c];
    }
  } else {
    for (std::size_t c = chunks; c-- > 0;) {
      carry[c] = run;
      if (edge[c] != kNone) run = edge[c];
    }
  }
  return carry;
}

// The column result: validity kept only while some row is NULL.
Column finish(Column c, ByteBuffer valid) {
  // An empty buffer means the input had no validity, so the result needs none.
  if (valid.size() == 0) return c;
  bool any_null = false;
  for (uint64_t i = 0; i < valid.size() && !any_null; ++i) any_null = valid[i] == 0;
  if (any_null) c.validity.emplace(std::move(valid));
  return c;
}

template <class T, bool IsFloat>
Column fill_fixed(const FlatColumn& f, ColumnType type, bool forward) {
  Fixed<T> x = fixed_of<T>(f);
  const uint64_t n = x.n;
  const T* v = x.v;
  const uint8_t* valid = x.valid;
  auto present = [&](uint64_t i) {
    if (valid && !valid[i]) return false;
    // For floats a NaN counts as missing even when the row is valid.
    if constexpr (IsFloat) return !std::isnan(v[i]);
    return true;
  };
  const Buffer<uint64_t> carry = carries(n, forward, present);
  Column out(type);
  out.len = n;
  out.data.resize(n * sizeof(T));
  advise_huge_pages(out.data.data(), n * sizeof(T));
  T* o = reinterpret_cast<T*>(out.data.data());
  ByteBuffer ov;
  if (valid) ov.resize(n);
  parallel_each(carry.size(), [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    bool have = carry[c] != kNone;
    // T{} is never written out: cur is only read once have is true.
    T cur = have ? v[carry[c]] : T{};
    auto step = [&](uint64_t i) {
      if (present(i)) {
        cur = v[i];
        have = true;
        o[i] = cur;
        if (valid) ov[i] = 1;
      } else {
        // With nothing carried the row keeps its own value and flag, so a NULL stays NULL and a
        // NaN stays NaN.
        o[i] = have ? cur : v[i];
        if (valid) ov[i] = have ? 1 : valid[i];
      }
    };
    if (forward) {
      for (uint64_t i = b; i < e; ++i) step(i);
    } else {
      for (uint64_t i = e; i-- > b;) step(i);
    }
  });
  return finish(std::move(out), std::move(ov));
}

// Float64 read block by block (every block holding the whole column): per
// chunk of rows, the carried value is found by a short scan from the
// chunk's far end, then the chunk is copied into the result and filled in
// place. The same rows are present and the same values land as in
// fill_fixed.
Column fill_f64_pieces(const ColumnPieces& p, bool forward) {
  const uint64_t n = p.elements;
  const bool nullable = p.nullable;
  auto present_at = [nullable](const double* v, const uint8_t* ok, uint64_t j) {
    return (!nullable || ok[j]) && !std::isnan(v[j]);
  };
  const std::size_t chunks = static_cast<std::size_t>((n + kChunk - 1) / kChunk);
  // Per chunk: the value of its last (forward) or first (backward) present row.
  Buffer<uint8_t> edge_have(chunks);
  Buffer<double> edge_value(chunks);
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    // Copies 512 rows at a time into stack buffers, so the edge search reads only as far as its
    // first present row.
    constexpr uint64_t kStep = 512;
    double v[kStep];
    uint8_t ok[kStep];
    edge_have[c] = 0;
    edge_value[c] = 0.0;
    if (forward) {
      for (uint64_t hi = e; hi > b;) {
        const uint64_t lo = hi - std::min(kStep, hi - b);
        p.copy_range(lo, hi, v, nullable ? ok : nullptr);
        for (uint64_t j = hi - lo; j-- > 0;)
          if (present_at(v, ok, j)) { edge_have[c] = 1; edge_value[c] = v[j]; return; }
        hi = lo;
      }
    } else {
      for (uint64_t lo = b; lo < e;) {
        const uint64_t hi = lo + std::min(kStep, e - lo);
        p.copy_range(lo, hi, v, nullable ? ok : nullptr);
        for (uint64_t j = 0; j < hi - lo; ++j)
          if (present_at(v, ok, j)) { edge_have[c] = 1; edge_value[c] = v[j]; return; }
        lo = hi;
      }
    }
  });
  // Per chunk: the value carried into it, in fill order.
  Buffer<uint8_t> carry_have(chunks);
  Buffer<double> carry_value(chunks);
  {
    uint8_t have = 0;
    double value = 0.0;
    // Walks chunks in fill order; each gets the value of the nearest earlier chunk that has a
    // present row.
    for (std::size_t j = 0; j < chunks; ++j) {
      const std::size_t c = forward ? j : chunks - 1 - j;
      carry_have[c] = have;
      carry_value[c] = value;
      if (edge_have[c]) { have = 1; value = edge_value[c]; }
    }
  }
  Column out(ColumnType::float64());
  out.len = n;
  out.data.resize(n * 8);
  advise_huge_pages(out.data.data(), n * 8);
  double* o = out.values<double>();
  ByteBuffer ov;
  if (nullable) ov.resize(n);
  Buffer<uint8_t> chunk_null(chunks);
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    // Copies the chunk straight into the result and overwrites missing rows in place; present and
    // unreached rows keep their copied values.
    p.copy_range(b, e, o + b, nullable ? ov.data() + b : nullptr);
    double* v = o + b;
    uint8_t* ok = nullable ? ov.data() + b : nullptr;
    bool have = carry_have[c] != 0;
    double cur = carry_value[c];
    uint8_t nulls = 0;
    auto step = [&](uint64_t j) {
      if (present_at(v, ok, j)) {
        cur = v[j];
        have = true;
      } else if (have) {
        v[j] = cur;
        if (nullable) ok[j] = 1;
      } else if (nullable) {
        // Notes whether the chunk leaves a NULL, so validity is attached only when some chunk
        // still has one.
        nulls |= ok[j] == 0;
      }
    };
    if (forward) {
      for (uint64_t j = 0; j < e - b; ++j) step(j);
    } else {
      for (uint64_t j = e - b; j-- > 0;) step(j);
    }
    chunk_null[c] = nulls;
  });
  if (nullable)
    for (std::size_t c = 0; c < chunks; ++c)
      if (chunk_null[c]) { out.validity.emplace(std::move(ov)); break; }
  return out;
}

// The bytes a text takes once repaired to UTF-8 (utf8_lossy), and the
// repaired bytes written to dst (which has room for them).
std::size_t fill_repaired_size(std::string_view t) {
  std::size_t n = 0;
  utf8_lossy_runs(t, [&n](const char*, std::size_t k) { n += k; });
  return n;
}
void fill_write_repaired(std::string_view t, uint8_t* dst) {
  utf8_lossy_runs(t, [&dst](const char* p, std::size_t k) {
    std::memcpy(dst, p, k);
    dst += k;
  });
}

// Text, a chunk of rows per task: each row's source row in fill order (from
// the row carried into its chunk), then, once every chunk's bytes are
// summed up, the texts copied to their places.
Result<Column> fill_text(const FlatColumn& f, bool forward) {
  const uint64_t n = f.len();
  // A row is missing when NULL or when its text is empty.
  auto present = [&](uint64_t i) { return f.valid(i) && !f.text(i).empty(); };
  const Buffer<uint64_t> carry = carries(n, forward, present);
  const std::size_t chunks = carry.size();
  Buffer<uint64_t> src(n);
  // Per chunk: its bytes (the texts as repaired), then where they start.
  Buffer<uint64_t> at(chunks + 1);
  auto text_of = [&](uint64_t s) { return f.valid(s) ? f.text(s) : std::string_view(); };
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    uint64_t run = carry[c], bytes = 0;
    auto step = [&](uint64_t i) {
      // The source is the row itself when present, else the carried row, or the row itself when
      // nothing has been carried yet.
      const uint64_t s = present(i) ? (run = i) : (run == kNone ? i : run);
      src[i] = s;
      const std::string_view t = text_of(s);
      // Valid UTF-8 counts at its own size, other text at its repaired size; the write pass
      // chooses by the same test, so its positions match these totals.
      bytes += utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size()) ? t.size() : fill_repaired_size(t);
    };
    if (forward) {
      for (uint64_t i = b; i < e; ++i) step(i);
    } else {
      for (uint64_t i = e; i-- > b;) step(i);
    }
    at[c + 1] = bytes;
  });
  at[0] = 0;
  // Turns per-chunk sizes into start positions; e.g. sizes 10, 0, 5 give starts 0, 10, 10 and a
  // total of 15.
  for (std::size_t c = 0; c < chunks; ++c) at[c + 1] += at[c];
  if (at[chunks] > UINT32_MAX)
    return make_error(ErrorKind::Unsupported, "timeseries: the filled text column exceeds 4 GiB");
  Column out(ColumnType::utf8());
  out.len = n;
  out.offsets.emplace(n + 1);
  out.data.resize(at[chunks]);
  uint32_t* off = out.offsets->data();
  off[0] = 0;
  ByteBuffer ov;
  // Validity is built only when the input has it, and finish drops it again if no NULL remains.
  if (f.has_validity()) ov.resize(n);
  parallel_each(chunks, [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    uint64_t pos = at[c];
    for (uint64_t i = b; i < e; ++i) {
      const uint64_t s = src[i];
      // Validity follows the source row, so a filled row becomes valid and an unreached NULL stays
      // NULL.
      if (!ov.empty()) ov[i] = f.valid(s);
      const std::string_view t = text_of(s);
      if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) {
        if (!t.empty()) std::memcpy(out.data.data() + pos, t.data(), t.size());
        pos += t.size();
      } else {
        fill_write_repaired(t, out.data.data() + pos);
        pos += fill_repaired_size(t);
      }
      off[i + 1] = static_cast<uint32_t>(pos);
    }
  });
  return finish(std::move(out), std::move(ov));
}

Column interpolate_f64(const FlatColumn& f) {
  Fixed<double> x = fixed_of<double>(f);
  const uint64_t n = x.n;
  const double* v = x.v;
  const uint8_t* valid = x.valid;
  auto present = [&](uint64_t i) { return (!valid || valid[i]) && !std::isnan(v[i]); };
  // before and after give the present rows just above and below each chunk, for gaps that cross
  // chunk edges.
  const Buffer<uint64_t> before = carries(n, true, present);
  const Buffer<uint64_t> after = carries(n, false, present);
  Column out(ColumnType::float64());
  out.len = n;
  out.data.resize(n * 8);
  advise_huge_pages(out.data.data(), n * 8);
  double* o = out.values<double>();
  ByteBuffer ov;
  if (valid) ov.resize(n);
  parallel_each(before.size(), [&](std::size_t c) {
    const uint64_t b = c * kChunk, e = std::min(n, b + kChunk);
    uint64_t prev = before[c];
    uint64_t next = kNone;  // the present row ending the current gap (kNone: none)
    bool known = false;     // `next` has been looked up for the current gap
    for (uint64_t i = b; i < e; ++i) {
      if (present(i)) {
        prev = i;
        o[i] = v[i];
        if (valid) ov[i] = 1;
        continue;
      }
      // The gap's end is looked up once and reused until i passes it, searching the rest of the
      // chunk first and then falling back to after[c].
      if (!known || next < i) {
        known = true;
        next = kNone;
        for (uint64_t j = i + 1; j < e; ++j)
          if (present(j)) { next = j; break; }
        if (next == kNone) next = after[c];
      }
      if (prev != kNone && next != kNone) {
        const double a = v[prev], bv = v[next];
        // e.g. prev row 10 holding 1.0 and next row 14 holding 5.0: row 12 gets t = 0.5 and
        // becomes 3.0.
        const double t = static_cast<double>(i - prev) / static_cast<double>(next - prev);
        o[i] = a + (bv - a) * t;
        if (valid) ov[i] = 1;
      } else {
        // A run at the top or bottom, lacking a present row on one side, stays as it was.
        o[i] = v[i];
        if (valid) ov[i] = valid[i];
      }
    }
  });
  return finish(std::move(out), std::move(ov));
}

Result<Frame> one_column(std::string_view name, Column c) {
  return frame_from_block(make_block({std::string(name)}, {std::move(c)}));
}

Result<std::size_t> find_fill_column(const Frame& frame, std::string_view name) {
  auto idx = frame.schema->find(name);
  // The index is also checked against the schema's type list before it is used there.
  if (!idx || *idx >= frame.schema->column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("timeseries: column '{}' not found", name));
  return *idx;
}

}  // namespace

Result<Frame> fill_gaps(const Frame& frame, std::string_view name, FillDirection direction) {
  // A frame without rows returns before the lookup, so a missing column is not reported then.
  if (frame.total_rows == 0) return empty_frame();
  SV_ASSIGN(std::size_t idx, find_fill_column(frame, name));
  const ColumnType t = frame.schema->column_types[idx];
  const bool forward = direction == FillDirection::Forward;
  if (t.tag == TypeTag::Float64) {
    // Every block holding the column at its schema position: read in place.
    bool in_place = true;
    // The piecewise path needs every block to hold the column at the schema index under this name.
    for (const Block& b : frame.blocks)
      in_place = in_place && idx < b.columns.size() && idx < b.column_names.size() && b.column_names[idx] == name;
    std::optional<ColumnPieces> pieces;
    if (in_place) pieces = window_f64_pieces(frame, name);
    // Falls back to the flattened path when no pieces come back or they do not cover every row.
    if (pieces && pieces->elements == frame.total_rows) return one_column(name, fill_f64_pieces(*pieces, forward));
  }
  const FlatColumn f = FlatColumn::of(frame, idx);
  switch (t.tag) {
    case TypeTag::Float64: return one_column(name, fill_fixed<double, true>(f, t, forward));
    case TypeTag::Boolean: return one_column(name, fill_fixed<uint8_t, false>(f, t, forward));
    case TypeTag::Utf8:
    case TypeTag::Json: {
      SV_ASSIGN(Column c, fill_text(f, forward));
      return one_column(name, std::move(c));
    }
    // All other tags are filled as 64-bit values under their own schema type.
    default: return one_column(name, fill_fixed<int64_t, false>(f, t, forward));
  }
}

Result<Frame> interpolate_gaps(const Frame& frame, std::string_view name) {
  if (frame.total_rows == 0) return empty_frame();
  SV_ASSIGN(std::size_t idx, find_fill_column(frame, name));
  const ColumnType t = frame.schema->column_types[idx];
  // Interpolation needs arithmetic on values, so only Float64 is accepted.
  if (t.tag != TypeTag::Float64)
    return make_error(ErrorKind::Type,
                      fmt::format("interpolate: column '{}' is {}; only Float64 is supported", name, type_name(t)));
  return one_column(name, interpolate_f64(FlatColumn::of(frame, idx)));
}

}  // namespace sorvan
