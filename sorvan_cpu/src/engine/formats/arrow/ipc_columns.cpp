// Decoding: one field's buffers in one record batch to a column. Measuring
// (buffers checked against the rows, the decoded size worked out) reads the
// buffers and allocates nothing; building allocates what was measured.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/base/bit_bytes.h"
#include "engine/base/calendar.h"
#include "engine/base/half_float.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/arrow/ipc_decode.h"
#include "engine/formats/arrow/ipc_format.h"

namespace sorvan::arrow_ipc {

namespace {

// Columns hold text with 32-bit offsets, so one column's text in one batch is capped at the
// largest uint32. Measuring checks the source size against this cap, and building checks it again
// after repair.
constexpr uint64_t kMaxText = std::numeric_limits<uint32_t>::max();

// A bitmap of ceil(n/8) bytes to n bytes of 0/1; returns the number of zeros.
uint64_t expand_bits(const uint8_t* bits, uint64_t n, uint8_t* dst) {
  // Whole bitmap bytes are expanded on the pool, eight rows at a time; the trailing n % 8 bits are
  // done one by one below. For example, n = 20 sends bytes 0 and 1 to the pool and leaves rows
  // 16..19 to the loop.
  const uint64_t full = n / 8;
  uint64_t ones = parallel_reduce<uint64_t>(
      full, 1 << 17, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t c = 0;
        for (std::size_t i = b; i < e; ++i) {
          const uint64_t w = kBitBytes.v[bits[i]];
          std::memcpy(dst + 8 * i, &w, 8);
          // Only whole bytes reach this popcount, so padding bits past n in a partial last byte
          // are never counted as ones.
          c += static_cast<uint64_t>(__builtin_popcount(bits[i]));
        }
        return c;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
  for (uint64_t r = full * 8; r < n; ++r) {
    dst[r] = (bits[r >> 3] >> (r & 7)) & 1;
    ones += dst[r];
  }
  // The count of zeros lets build_column drop a validity whose bitmap marks every row valid, even
  // when the node announced NULLs.
  return n - ones;
}

// Bit i of an LSB-first bitmap: byte i / 8, bit i % 8.
inline bool bit_at(const uint8_t* bits, uint64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

Error column_error(const ColumnJob& job, std::string what) {
  return make_error(ErrorKind::Corrupt, fmt::format("column '{}': {}", job.info->name, what));
}

Error short_buffer(const ColumnJob& job, const char* what, uint64_t need, uint64_t have) {
  // The need is passed in by the caller and worked out from the row count, so the message shows
  // both sizes.
  return column_error(job, fmt::format("{} buffer of {} bytes, {} rows need {}", what, have, job.rows, need));
}

Error text_too_long(const ColumnJob& job, uint64_t bytes) {
  return column_error(job, fmt::format("{} bytes of text in one batch, above the 4 GiB a column holds", bytes));
}

// Row i of the stream, counted from 1, for messages.
uint64_t stream_row(const ColumnJob& job, uint64_t i) { return job.first_row + i + 1; }

template <class T>
T load(const uint8_t* p, uint64_t i) {
  T v;
  std::memcpy(&v, p + sizeof(T) * i, sizeof(T));
  return v;
}

// An integer of `width` bytes at index i, as a signed 64-bit value; false
// for an unsigned 64-bit value above the signed range.
inline bool int_at(const uint8_t* p, uint8_t width, bool is_signed, uint64_t i, int64_t& out) {
  // Widths 1, 2 and 4 always fit in int64 whether signed or not. Only an unsigned 8-byte value can
  // fail: 2^63, for example, is stored as a negative out, and the function returns false.
  switch (width) {
    case 1: out = is_signed ? int64_t{load<int8_t>(p, i)} : int64_t{load<uint8_t>(p, i)}; return true;
    case 2: out = is_signed ? int64_t{load<int16_t>(p, i)} : int64_t{load<uint16_t>(p, i)}; return true;
    case 4: out = is_signed ? int64_t{load<int32_t>(p, i)} : int64_t{load<uint32_t>(p, i)}; return true;
    default: {
      const uint64_t u = load<uint64_t>(p, i);
      out = static_cast<int64_t>(u);
      return is_signed || u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
  }
}

// --- measuring ---------------------------------------------------------------

template <class Off>
Status measure_text(ColumnJob& job, uint64_t validity_bytes) {
  const uint64_t n = job.rows;
  // The column is built with uint32 offsets (4 bytes times n + 1) plus one validity byte a row;
  // the text size is added once it is known. For example, n = 3 with no NULLs gives 16 bytes
  // before the text.
  job.decoded = 4 * (n + 1) + validity_bytes;
  if (n == 0) return ok_status();  // a dictionary of no values may leave its buffers empty
  const uint64_t need = (n + 1) * sizeof(Off);
  // The length is divided rather than n + 1 multiplied, so a huge row count cannot overflow the
  // comparison.
  if (job.buf_len[1] / sizeof(Off) < n + 1) return short_buffer(job, "offsets", need, job.buf_len[1]);
  const uint8_t* off = job.buf[1];
  const Off first = load<Off>(off, 0);
  const Off last = load<Off>(off, n);
  const uint64_t have = job.buf_len[2];
  // Only the end offsets are bounded here. The offsets in between are checked by the scan, which
  // also needs first and last to place each range's text.
  if (first < 0 || last < first || static_cast<uint64_t>(last) > have)
    return column_error(job, fmt::format("offsets {}..{} outside its {} bytes of text", first, last, have));
  // Text before the first offset is never read, so a batch whose offsets start past 0 keeps only
  // its own bytes.
  const uint64_t bytes = static_cast<uint64_t>(last - first);
  if (bytes > kMaxText) return text_too_long(job, bytes);
  const uint8_t* src = job.buf[2] + first;
  // One pass on the pool over ranges of rows: the offsets rise, and the text
  // is valid UTF-8 with every row starting a character. A range's text is
  // checked on its own: the whole is valid when every range is and no row
  // boundary inside a range falls within a character (one between ranges
  // that did would leave the range after it starting mid-character).
  struct Scan {
    // Set when an offset in a range is below the one before it, or when the range ends outside
    // [first, last].
    int decreasing = 0;
    // Set when a range's text is not valid UTF-8, or a row inside it starts on a continuation
    // byte.
    int dirty = 0;
  };
  // Each task reads offsets b through e inclusive, so neighbouring ranges share offset e and a
  // drop across their boundary is still seen.
  const Scan scan = parallel_reduce<Scan>(
      n, 1 << 16, Scan{},
      [&](std::size_t b, std::size_t e) {
        Scan t;
        Off prev = load<Off>(off, b);
        for (std::size_t i = b + 1; i <= e; ++i) {
          const Off v = load<Off>(off, i);
          t.decreasing |= v < prev;
          prev = v;
        }
        const Off from = load<Off>(off, b), to = load<Off>(off, e);
        // A range whose offsets rise and whose ends lie in [first, last] keeps every offset inside
        // the text. This is what makes base and the lengths below safe to read with.
        if (t.decreasing || from < first || to > last) {
          t.decreasing = 1;  // outside [first, last]: the offsets fall somewhere else
          return t;
        }
        const auto base = static_cast<uint64_t>(from - first);
        t.dirty = !utf8_valid(src + base, static_cast<uint64_t>(to - from));
        for (std::size_t i = b + 1; i < e && !t.dirty; ++i) {
          const uint64_t at = static_cast<uint64_t>(load<Off>(off, i) - first);
          // A byte of the form 10xxxxxx continues a character, so a row starting on one splits
          // that character. An offset equal to bytes is the end of the text and is not read.
          t.dirty = at < bytes && (src[at] & 0xC0) == 0x80;
        }
        return t;
      },
      [](Scan x, Scan y) { return Scan{x.decreasing | y.decreasing, x.dirty | y.dirty}; });
  // Decreasing offsets are an error; damaged UTF-8 is not an error and is only recorded for
  // building to repair.
  if (scan.decreasing) return column_error(job, "offsets decrease");
  job.text_from = static_cast<uint64_t>(first);
  job.text_bytes = bytes;
  const bool clean = !scan.dirty;
  job.clean = clean;
  // For example, 10 bytes of damaged text are measured as 30.
  job.decoded += clean ? bytes : 3 * bytes;  // a repaired byte may become U+FFFD
  // One extra byte a row for the Repairs marks, which build_text allocates when mark_repaired is
  // set.
  if (job.mark_repaired) job.decoded += n;
  return ok_status();
}

// Per-range totals, combined by summing text and nulls and taking the lowest bad row.
struct DictTally {
  uint64_t text = 0;
  uint64_t nulls = 0;
  uint64_t bad = UINT64_MAX;  // the first row whose index lies outside the dictionary
};

Status measure_dictionary(ColumnJob& job) {
  const uint64_t n = job.rows;
  const FieldInfo& f = *job.info;
  // Division keeps a huge n from overflowing the comparison.
  if (job.buf_len[1] / f.width < n) return short_buffer(job, "indices", n * f.width, job.buf_len[1]);
  // The bitmap is read only when the node announced NULLs; measure_column has already checked its
  // length.
  const uint8_t* valid = job.nulls > 0 ? job.buf[0] : nullptr;
  const Column* d = job.dict ? &job.dict->values : nullptr;
  const DictTally t = parallel_reduce<DictTally>(
      n, 1 << 16, DictTally{},
      [&](std::size_t b, std::size_t e) {
        DictTally part;
        for (std::size_t i = b; i < e; ++i) {
          if (valid && !bit_at(valid, i)) {
            ++part.nulls;
            continue;
          }
          int64_t k = 0;
          const bool fits = int_at(job.buf[1], f.width, f.is_signed, i, k);
          // With no dictionary every valid row is bad. So a batch whose rows are all NULL measures
          // without any dictionary.
          if (!d || !fits || k < 0 || static_cast<uint64_t>(k) >= d->len) {
            part.bad = std::min<uint64_t>(part.bad, i);
            continue;
          }
          const auto u = static_cast<uint64_t>(k);
          // A valid index to a NULL dictionary value makes the row NULL, and it adds no text.
          if (!d->is_valid(u)) {
            ++part.nulls;
            continue;
          }
          part.text += (*d->offsets)[u + 1] - (*d->offsets)[u];
        }
        return part;
      },
      [](DictTally a, DictTally b) { return DictTally{a.text + b.text, a.nulls + b.nulls, std::min(a.bad, b.bad)}; });
  // Only the lowest bad row is reported, so the message does not depend on how rows were split
  // across tasks.
  if (t.bad != UINT64_MAX) {
    if (!d) return column_error(job, fmt::format("no dictionary (id {}) came before its batch", f.dict_id));
    int64_t k = 0;
    const bool fits = int_at(job.buf[1], f.width, f.is_signed, t.bad, k);
    return column_error(job, fmt::format("dictionary index {} in row {} lies outside its {} values",
                                         fits ? fmt::to_string(k) : fmt::to_string(static_cast<uint64_t>(k)),
                                         stream_row(job, t.bad), d->len));
  }
  if (t.text > kMaxText) return text_too_long(job, t.text);
  job.text_bytes = t.text;
  // For example, 4 rows with 10 bytes of text measure 20 + 10 + 4 = 34.
  job.decoded = 4 * (n + 1) + t.text + n;  // the rows' validity is made before it is known to hold a NULL
  return ok_status();
}

// --- building ----------------------------------------------------------------

// n 8-byte values into dst: row i from conv(i, value) (false when the value
// cannot be held), `fill` for a NULL row. The first row that failed, or n.
template <class Conv>
uint64_t convert_rows(uint64_t n, const std::optional<ByteBuffer>& validity, uint8_t* dst, uint64_t fill,
                      Conv&& conv) {
  // The identity is n and ranges combine by min, so the result is the lowest failing row, or n
  // when every row held.
  return parallel_reduce<uint64_t>(
      n, 1 << 16, n,
      [&](std::size_t b, std::size_t e) {
        uint64_t bad = n;
        for (std::size_t i = b; i < e; ++i) {
          uint64_t w = fill;
          // NULL rows skip conv, so their source values are never checked and cannot fail.
          if (!validity || (*validity)[i]) {
            int64_t v = 0;
            // The value is stored even when conv fails; only the first failure of the range is
            // kept.
            if (!conv(i, v) && bad == n) bad = i;
            w = static_cast<uint64_t>(v);
          }
          std::memcpy(dst + 8 * i, &w, 8);
        }
        return bad;
      },
      [](uint64_t a, uint64_t b) { return std::min(a, b); });
}

Status build_numbers(const ColumnJob& job, const std::optional<ByteBuffer>& validity, Column& c) {
  const FieldInfo& f = *job.info;
  const uint64_t n = job.rows;
  const uint8_t* src = job.buf[1];
  // Every number kind decodes to 8 bytes a row, matching the 8 * n that measure_column charged.
  c.data.resize(n * 8);
  uint8_t* dst = c.data.data();
  constexpr uint64_t kNaN = 0x7FF8000000000000ULL;
  auto as_bits = [](double d) {
    int64_t v;
    std::memcpy(&v, &d, 8);
    return v;
  };
  // 8-byte values already in engine form: copied, NULL rows then given `fill`.
  const auto copy_as_is = [&](const auto& fill) {
    // The whole buffer is copied first and NULL rows are overwritten after, so no NULL row keeps
    // its source bytes.
    copy_parallel(dst, src, n * 8);
    if (validity)
      for (uint64_t i = 0; i < n; ++i)
        if (!(*validity)[i]) std::memcpy(dst + 8 * i, &fill, 8);
  };
  uint64_t bad = n;
  std::string what;
  switch (f.kind) {
    case Kind::Int:
      // Only signed 8-byte integers are copied as is. UInt64 goes through int_at and fails above
      // the int64 range.
      if (f.width == 8 && f.is_signed) {
        copy_as_is(int64_t{0});
        break;
      }
      bad = convert_rows(n, validity, dst, 0, [&](uint64_t i, int64_t& v) { return int_at(src, f.width, f.is_signed, i, v); });
      what = "does not fit Int64";
      break;
    case Kind::Float:
      if (f.width == 8) {
        copy_as_is(kNaN);
        break;
      }
      // Float widths 4 and 2 widen to double and cannot fail, so the result is not kept.
      convert_rows(n, validity, dst, kNaN, [&](uint64_t i, int64_t& v) {
        v = as_bits(f.width == 4 ? static_cast<double>(load<float>(src, i)) : half_to_double(load<uint16_t>(src, i)));
        return true;
      });
      break;
    case Kind::Date32:
      convert_rows(n, validity, dst, 0, [&](uint64_t i, int64_t& v) {
        v = load<int32_t>(src, i);
        return true;
      });
      break;
    case Kind::Date64:
      bad = convert_rows(n, validity, dst, 0, [&](uint64_t i, int64_t& v) {
        const int64_t ms = load<int64_t>(src, i);
        // Milliseconds become days: 172800000 gives 2. A value such as 1 ms fails, because it is
        // not a whole day.
        v = ms / 86400000;
        return ms % 86400000 == 0 && calendar_days_in_range(v);
      });
      // The failing row is checked again only to pick which of the two messages applies.
      if (bad < n) what = load<int64_t>(src, bad) % 86400000 ? "is not a whole day" : "is outside the range of dates";
      break;
    case Kind::Timestamp: {
      if (f.unit == kTimeUnitMicrosecond) {
        copy_as_is(int64_t{0});
        break;
      }
      bad = convert_rows(n, validity, dst, 0, [&](uint64_t i, int64_t& v) {
        const int64_t t = load<int64_t>(src, i);
        if (f.unit == kTimeUnitNanosecond) {  // toward the past
          // Division rounded toward the past: t = -1500 ns gives -1 - 1 = -2 us, not -1.
          v = t / 1000 - (t % 1000 < 0 ? 1 : 0);
          return true;
        }
        // Seconds are multiplied by 1000000 and milliseconds by 1000; a product that overflows
        // int64 fails the row.
        return !__builtin_mul_overflow(t, f.unit == kTimeUnitSecond ? 1000000 : 1000, &v);
      });
      what = "is outside the range of microseconds";
      break;
    }
    default:
      return make_error(ErrorKind::Internal, "not a number column");
  }
  if (bad < n) {
    // Only 8-byte values can fail: UInt64, Date64, Timestamp in s or ms.
    const uint64_t raw = load<uint64_t>(src, bad);
    // Int failures come only from UInt64 values, so those are printed unsigned; Date64 and
    // Timestamp values are printed signed.
    const std::string value = f.kind == Kind::Int ? fmt::to_string(raw) : fmt::to_string(static_cast<int64_t>(raw));
    return column_error(job, fmt::format("{} value {} in row {} {}", f.arrow_type, value, stream_row(job, bad), what));
  }
  return ok_status();
}

template <class Off>
Status build_text(const ColumnJob& job, const std::optional<ByteBuffer>& validity, Column& c, Repairs& repairs) {
  const uint64_t n = job.rows;
  if (job.mark_repaired) repairs.marks = ByteBuffer(n, uint8_t{0});
  // The offsets are made before the n == 0 return, so an empty column still holds its single 0
  // offset.
  c.offsets.emplace(n + 1);
  uint32_t* o = c.offsets->data();
  o[0] = 0;
  if (n == 0) return ok_status();
  const uint8_t* off = job.buf[1];
  const Off first = load<Off>(off, 0);
  parallel_for(n + 1, 1 << 16, [&](std::size_t b, std::size_t e) {
    // The offsets are rebased to 0 because the text is taken from text_from onward. Each fits
    // uint32 because the measured bytes are at most kMaxText.
    for (std::size_t i = b; i < e; ++i) o[i] = static_cast<uint32_t>(load<Off>(off, i) - first);
  });
  const uint8_t* src = job.buf[2] + job.text_from;
  // With valid text and no NULL rows, the text is copied whole and the rebased offsets stand.
  if (job.clean && !validity) {
    c.data.resize(job.text_bytes);
    copy_parallel(c.data.data(), src, job.text_bytes);
    return ok_status();
  }
  // Row by row: NULL rows hold no bytes, damaged text is repaired.
  c.data.reserve(job.clean ? job.text_bytes : 3 * job.text_bytes);
  // New offsets are built because NULL rows drop their bytes and repair changes lengths. o still
  // locates each row's source text.
  Buffer<uint32_t> fresh(n + 1);
  fresh[0] = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (!validity || (*validity)[i]) {
      std::string_view row(reinterpret_cast<const char*>(src) + o[i], o[i + 1] - o[i]);
      // Unless the whole column was measured clean, each row is checked on its own, so only
      // damaged rows go through the lossy repair.
      if (job.clean || utf8_valid(reinterpret_cast<const uint8_t*>(row.data()), row.size())) {
        append_bytes(c.data, row);
      } else {
        utf8_lossy_runs(row, [&](const char* p, std::size_t k) { append_bytes(c.data, {p, k}); });
        ++repairs.rows;
        if (job.mark_repaired) repairs.marks[i] = 1;
      }
    }
    // The check runs after every row because repair can grow the text past the cap even when the
    // source was within it.
    if (c.data.size() > kMaxText) return text_too_long(job, c.data.size());
    fresh[i + 1] = static_cast<uint32_t>(c.data.size());
  }
  c.offsets = std::move(fresh);
  return ok_status();
}

// Rows whose value was repaired when its dictionary was read count as
// repaired here.
Status build_dictionary(const ColumnJob& job, Column& c, Repairs& repairs) {
  const uint64_t n = job.rows;
  const FieldInfo& f = *job.info;
  const uint8_t* valid = job.nulls > 0 ? job.buf[0] : nullptr;
  // No dictionary yet only when every row is NULL (measured).
  const Column* d = job.dict ? &job.dict->values : nullptr;
  const ByteBuffer* fixed = job.dict ? &job.dict->repaired : nullptr;
  c.offsets.emplace(n + 1);
  uint32_t* o = c.offsets->data();
  // One byte a row: 1 when the row's bit is set and its dictionary value is not NULL.
  ByteBuffer rows_valid(n);
  uint64_t nulls = 0;
  uint64_t at = 0;
  o[0] = 0;
  // Measured: every index of a valid row lies inside the dictionary.
  for (uint64_t i = 0; i < n; ++i) {
    bool ok = !valid || bit_at(valid, i);
    if (ok) {
      int64_t k = 0;
      // The return value is not needed here: measuring already proved that every valid row's index
      // fits and lies inside the dictionary.
      int_at(job.buf[1], f.width, f.is_signed, i, k);
      const auto u = static_cast<uint64_t>(k);
      ok = d->is_valid(u);
      if (ok) {
        at += (*d->offsets)[u + 1] - (*d->offsets)[u];
        // A value index at or past the end of the repaired marks counts as not repaired.
        if (u < fixed->size() && (*fixed)[u]) ++repairs.rows;
      }
    }
    rows_valid[i] = ok ? 1 : 0;
    nulls += ok ? 0 : 1;
    o[i + 1] = static_cast<uint32_t>(at);
  }
  // Both passes sum the same dictionary offsets over the same rows. A different total means the
  // dictionary differs from the one measured, and building stops before resizing to it.
  if (at != job.text_bytes) return column_error(job, "dictionary changed while it was read");
  c.data.resize(at);
  uint8_t* dst = c.data.data();
  // Each row writes only its own range from o[i], so the tasks write disjoint bytes.
  parallel_for(n, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (!rows_valid[i]) continue;
      int64_t k = 0;
      int_at(job.buf[1], f.width, f.is_signed, i, k);
      const auto u = static_cast<uint64_t>(k);
      const uint32_t from = (*d->offsets)[u];
      const uint32_t len = (*d->offsets)[u + 1] - from;
      if (len > 0) std::memcpy(dst + o[i], d->data.data() + from, len);
    }
  });
  // The validity is kept only when some row came out NULL.
  if (nulls > 0) c.validity = std::move(rows_valid);
  return ok_status();
}

}  // namespace

Status measure_column(ColumnJob& job) {
  const uint64_t n = job.rows;
  const FieldInfo& f = *job.info;
  uint64_t validity_bytes = 0;
  if (job.nulls > 0) {
    // The bitmap needs ceil(n / 8) bytes (n = 9 needs 2), while the decoded validity takes one
    // byte a row.
    const uint64_t need = (n + 7) / 8;
    if (job.buf_len[0] < need) return short_buffer(job, "validity", need, job.buf_len[0]);
    validity_bytes = n;
  }
  auto fixed = [&](uint64_t width) -> Status {
    if (job.buf_len[1] / width < n) return short_buffer(job, "data", n * width, job.buf_len[1]);
    // Every fixed-width kind decodes to 8 bytes a row, whatever its source width.
    job.decoded = 8 * n + validity_bytes;
    return ok_status();
  };
  switch (f.kind) {
    case Kind::Int: case Kind::Float: return fixed(f.width);
    case Kind::Date32: return fixed(4);
    case Kind::Date64: case Kind::Timestamp: return fixed(8);
    case Kind::Bool:
      // Bool values are a bitmap in the source and decode to one byte a row.
      if (job.buf_len[1] < (n + 7) / 8) return short_buffer(job, "data", (n + 7) / 8, job.buf_len[1]);
      job.decoded = n + validity_bytes;
      return ok_status();
    case Kind::Utf8: return measure_text<int32_t>(job, validity_bytes);
    case Kind::LargeUtf8: return measure_text<int64_t>(job, validity_bytes);
    case Kind::Dictionary: return measure_dictionary(job);
  }
  return make_error(ErrorKind::Internal, "unknown column kind");
}

Result<Column> build_column(const ColumnJob& job, Repairs& repairs) {
  const uint64_t n = job.rows;
  const FieldInfo& f = *job.info;
  Column c(column_type_of(f));
  c.len = n;
  // Dictionary rows get their validity from both the bitmap and NULL dictionary values, so the
  // bitmap expansion below is skipped.
  if (f.kind == Kind::Dictionary) {
    SV_TRY(build_dictionary(job, c, repairs));
    return c;
  }
  std::optional<ByteBuffer> validity;
  if (job.nulls > 0) {
    ByteBuffer v(n);
    // A bitmap with no zero bits leaves the column without a validity.
    if (expand_bits(job.buf[0], n, v.data()) > 0) validity = std::move(v);
  }
  switch (f.kind) {
    case Kind::Bool:
      c.data.resize(n);
      expand_bits(job.buf[1], n, c.data.data());
      if (validity)
        for (uint64_t i = 0; i < n; ++i) c.data[i] &= (*validity)[i];
      break;
    case Kind::Utf8: SV_TRY(build_text<int32_t>(job, validity, c, repairs)); break;
    case Kind::LargeUtf8: SV_TRY(build_text<int64_t>(job, validity, c, repairs)); break;
    default: SV_TRY(build_numbers(job, validity, c)); break;
  }
  // The validity is moved in only after building, because the builders read it from the optional.
  c.validity = std::move(validity);
  return c;
}

}  // namespace sorvan::arrow_ipc
