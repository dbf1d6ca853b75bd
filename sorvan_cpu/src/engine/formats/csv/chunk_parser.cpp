#include "engine/formats/csv/chunk_parser.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "engine/base/utf8.h"
#include "engine/formats/csv/chunks.h"
#include "engine/formats/csv/fields.h"
#include "engine/formats/csv/scanner.h"
#include "engine/base/number_text.h"

namespace sorvan::csv {

namespace {

inline void put8(ByteBuffer& b, const void* v) {
  std::size_t n = b.size();
  b.resize(n + 8);
  std::memcpy(b.data() + n, v, 8);
}

// Backs a fresh buffer with pages in one call rather than a fault a page.
void populate(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (n < (std::size_t{1} << 18)) return;
  const std::uintptr_t page = 4096;
  std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (e > a) ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

class ChunkParser {
 public:
  ChunkParser(std::string_view bytes, const Schema& schema, const CsvReaderConfig& cfg, std::size_t max_fields)
      : scan_(bytes, cfg.delimiter, effective_quote(cfg)),
        base_(reinterpret_cast<const uint8_t*>(bytes.data())),
        end_(bytes.size()) {
    ncols_ = schema.paired_count();
    max_fields_ = std::max(max_fields, ncols_);
    out_.block.column_names.assign(schema.column_names.begin(), schema.column_names.begin() + ncols_);
    out_.block.columns.reserve(ncols_);
    for (std::size_t i = 0; i < ncols_; ++i) out_.block.columns.emplace_back(schema.column_types[i]);
  }

  ChunkResult run(bool skip_first, const ReadProgress* progress) {
    presize();
    std::size_t pos = 0;
    auto skip = [](std::size_t, const uint8_t*, std::size_t, bool) {};
    if (skip_first) {
      // The header is the first record: empty lines before it are not records.
      while (pos < end_) {
        pos = scan_.record(pos, skip);
        if (scan_.last_end() != RecordEnd::Blank) break;
      }
      out_.header_read = scan_.last_end() == RecordEnd::Line;
      if (scan_.last_end() == RecordEnd::OpenQuote) {
        out_.stop = ChunkStop::OpenQuote;
        out_.record_at = 0;
        out_.quote_at = scan_.open_quote_at();
        pos = end_;
      }
    }
    auto store = [this](std::size_t col, const uint8_t* p, std::size_t n, bool quoted) {
      if (col < ncols_) store_field(col, p, n, quoted);
    };
    std::size_t next_report = progress ? kProgressBytes : SIZE_MAX;
    while (pos < end_) {
      const std::size_t at = pos;
      if (at >= next_report) {
        (*progress)(at);
        next_report = at + kProgressBytes;
      }
      pos = scan_.record(pos, store);
      const RecordEnd how = scan_.last_end();
      if (how == RecordEnd::Blank) {
        // With a single column an empty line is that column's empty field
        // (a NULL, as the writer writes one); otherwise it is no record.
        if (ncols_ == 1) finish_row(0);
        continue;
      }
      if (how == RecordEnd::OpenQuote) {
        rollback();
        out_.stop = ChunkStop::OpenQuote;
        out_.record_at = at;
        out_.quote_at = scan_.open_quote_at();
        break;
      }
      if (scan_.fields() > max_fields_) {
        rollback();
        out_.stop = ChunkStop::TooManyFields;
        out_.record_at = at;
        out_.fields = scan_.fields();
        break;
      }
      finish_row(scan_.fields());
    }
    finish();
    return std::move(out_);
  }

 private:
  // Reserves column space for the rows the chunk is likely to hold, judged
  // from the records in its first bytes (up to 64 KiB) as the parse splits
  // them: their count gives the rows, their variable-width fields the text
  // per row of each such column. The reserved space is backed with pages at
  // once, so it follows what the sample shows rather than a generous guess
  // (space beyond it comes by growing). Every field takes at least one byte,
  // so a record of the schema's width takes at least as many bytes as there
  // are columns: wide schemas reserve few rows.
  void presize() {
    if (end_ < 50 || ncols_ == 0) {
      for (auto& c : out_.block.columns)
        if (c.dtype.is_variable()) c.offsets.emplace(std::size_t{1}, uint32_t{0});
      return;
    }
    // The sample costs a thirty-second of the chunk at most, unless the
    // chunk is tiny.
    const std::size_t sample = std::min<std::size_t>({end_, 64 * 1024, std::max<std::size_t>(8 * 1024, end_ / 32)});
    std::vector<uint64_t> text(ncols_, 0);  // per column: bytes of the sampled whole records
    std::vector<uint64_t> record_text(ncols_, 0);
    uint64_t records = 0;
    std::size_t used = 0;  // bytes of those records
    {
      FieldScanner probe(std::string_view(reinterpret_cast<const char*>(base_), sample), scan_.delimiter(),
                         scan_.quote());
      auto sum = [&](std::size_t col, const uint8_t*, std::size_t n, bool) {
        if (col < ncols_) record_text[col] += n;
      };
      for (std::size_t pos = 0; pos < sample;) {
        const std::size_t next = probe.record(pos, sum);
        if (probe.last_end() == RecordEnd::OpenQuote) break;
        const std::size_t given = std::min(probe.fields(), ncols_);  // the columns `sum` saw
        if (probe.last_end() == RecordEnd::Line) {
          ++records;
          used = next;
          for (std::size_t i = 0; i < given; ++i) text[i] += record_text[i];
        }
        std::fill_n(record_text.begin(), given, uint64_t{0});
        pos = next;
      }
    }
    uint64_t est;
    if (records > 0) {
      est = end_ * records / std::max<std::size_t>(used, 1) + records / 8 + 16;
    } else {
      // A record longer than the sample: a few rows at most.
      est = end_ / sample + 16;
    }
    est = std::min<uint64_t>(est, end_ / ncols_ + 16);
    std::size_t variable = 0;
    for (const auto& c : out_.block.columns) variable += c.dtype.is_variable();
    // Without a sampled record: at most the chunk's bytes, shared between
    // the variable-width columns.
    const uint64_t unsampled_text =
        std::min<uint64_t>({uint64_t{end_}, est * 16, 2 * uint64_t{end_} / std::max<std::size_t>(1, variable) + 16});
    for (std::size_t i = 0; i < ncols_; ++i) {
      Column& c = out_.block.columns[i];
      if (c.dtype.is_variable()) {
        uint64_t text_bytes = unsampled_text;
        if (records > 0) {
          text_bytes = text[i] * est / records;
          text_bytes = std::min<uint64_t>(uint64_t{end_}, text_bytes + text_bytes / 8 + 64);
        }
        c.offsets.emplace();
        c.offsets->reserve(est + 1);
        c.offsets->push_back(0);
        c.data.reserve(text_bytes);
      } else if (c.dtype.is_boolean()) {
        c.data.reserve(est);
      } else {
        c.data.reserve(est * 8);
      }
      populate(c.data.data(), c.data.capacity());
      if (c.offsets) populate(c.offsets->data(), c.offsets->capacity() * 4);
    }
  }

  // A NULL in column `col` at the current row: a zero slot and its row noted.
  void store_null(Column& c, std::size_t col) {
    if (c.dtype.is_variable()) {
      c.offsets->push_back(static_cast<uint32_t>(c.data.size()));
    } else if (c.dtype.is_boolean()) {
      c.data.push_back(0);
    } else {
      const int64_t z = 0;
      put8(c.data, &z);
    }
    if (nulls_.empty()) nulls_.resize(ncols_);
    nulls_[col].push_back(rows_);
  }

  // A field that did not read as the type: NULL, and counted unless it holds
  // only white space (which is as good as empty).
  void store_misfit(Column& c, std::size_t col, std::string_view s) {
    store_null(c, col);
    if (!trim_unicode(s).empty()) pending_misfits_.push_back(col);
  }

  void store_field(std::size_t col, const uint8_t* p, std::size_t n, bool quoted) {
    Column& c = out_.block.columns[col];
    std::string_view s(reinterpret_cast<const char*>(p), n);
    if (n == 0) {
      if (quoted && c.dtype.is_variable()) c.offsets->push_back(static_cast<uint32_t>(c.data.size()));
      else store_null(c, col);
      return;
    }
    switch (c.dtype.tag) {
      case TypeTag::Int64: {
        int64_t v;
        if (!parse_int64(s, v)) return store_misfit(c, col, s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Float64: {
        double v;
        if (!parse_float64(s, v)) return store_misfit(c, col, s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Boolean: {
        uint8_t v;
        if (!parse_boolean(s, v)) return store_misfit(c, col, s);
        c.data.push_back(v);
        break;
      }
      case TypeTag::Utf8:
      case TypeTag::Json: {
        uint64_t total = c.data.size() + n;
        if (total > UINT32_MAX) return store_misfit(c, col, s);  // beyond the 32-bit offsets
        const std::size_t at = c.data.size();
        const auto pa = reinterpret_cast<std::uintptr_t>(p), ba = reinterpret_cast<std::uintptr_t>(base_);
        if (n <= 16 && c.data.capacity() - at >= 16 && pa >= ba && pa + 16 <= ba + end_) {
          // Short text from the chunk itself: one 16-byte move, no call.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(c.data.data() + at),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
          c.data.resize(at + n);
        } else {
          c.data.append(p, n);
        }
        c.offsets->push_back(static_cast<uint32_t>(total));
        break;
      }
      case TypeTag::Date: {
        int64_t v;
        if (!parse_date(s, v)) return store_misfit(c, col, s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Timestamp: {
        int64_t v;
        if (!parse_timestamp(s, v)) return store_misfit(c, col, s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Decimal: {
        int64_t v;
        if (!parse_decimal(s, c.dtype.scale, v)) return store_misfit(c, col, s);
        put8(c.data, &v);
        break;
      }
    }
  }

  // Ends a record of `filled` fields: the missing ones are NULL.
  void finish_row(std::size_t filled) {
    for (std::size_t i = filled; i < ncols_; ++i) store_null(out_.block.columns[i], i);
    if (!pending_misfits_.empty()) {
      if (out_.misfits.empty()) out_.misfits.resize(ncols_);
      for (std::size_t col : pending_misfits_) ++out_.misfits[col];
      pending_misfits_.clear();
    }
    ++rows_;
  }

  // Drops the fields stored for a record that is not kept.
  void rollback() {
    for (auto& c : out_.block.columns) {
      if (c.dtype.is_variable()) {
        c.offsets->resize(rows_ + 1);
        c.data.resize((*c.offsets)[rows_]);
      } else {
        c.data.resize(c.dtype.is_boolean() ? rows_ : rows_ * 8);
      }
    }
    for (auto& n : nulls_)
      while (!n.empty() && n.back() >= rows_) n.pop_back();
    pending_misfits_.clear();
  }

  // Text cells of column `col` (rows_ of them) that are not UTF-8 are
  // replaced by their repair, each counted. Checked once per chunk over the
  // column's bytes: text that is all ASCII, or valid as a whole with no cell
  // starting inside a sequence, holds no such cell. A repair that would carry
  // the column past its 32-bit offsets makes the cell NULL, a misfit.
  void repair_text(Column& c, std::size_t col) {
    const uint8_t* d = c.data.data();
    const uint64_t bytes = c.data.size();
    if (text_is_ascii(d, bytes)) return;
    const uint32_t* o = c.offsets->data();
    if (utf8_valid(d, bytes)) {
      bool split = false;
      for (uint64_t r = 1; r < rows_ && !split; ++r) split = o[r] < bytes && (d[o[r]] & 0xC0) == 0x80;
      if (!split) return;
    }
    ByteBuffer data;
    data.reserve(bytes + bytes / 8);
    Buffer<uint32_t> offsets(rows_ + 1);
    offsets[0] = 0;
    uint64_t repaired = 0;
    for (uint64_t r = 0; r < rows_; ++r) {
      const std::string_view cell(reinterpret_cast<const char*>(d) + o[r], o[r + 1] - o[r]);
      if (utf8_valid(reinterpret_cast<const uint8_t*>(cell.data()), cell.size())) {
        data.append(reinterpret_cast<const uint8_t*>(cell.data()), cell.size());
      } else {
        uint64_t grown = data.size();
        utf8_lossy_runs(cell, [&](const char*, std::size_t k) { grown += k; });
        if (grown > UINT32_MAX) {
          if (nulls_.empty()) nulls_.resize(ncols_);
          nulls_[col].push_back(r);
          if (out_.misfits.empty()) out_.misfits.resize(ncols_);
          ++out_.misfits[col];
        } else {
          utf8_lossy_runs(cell, [&](const char* q, std::size_t k) {
            data.append(reinterpret_cast<const uint8_t*>(q), k);
          });
          ++repaired;
        }
      }
      offsets[r + 1] = static_cast<uint32_t>(data.size());
    }
    c.data = std::move(data);
    *c.offsets = std::move(offsets);
    if (repaired) {
      if (out_.repaired.empty()) out_.repaired.resize(ncols_);
      out_.repaired[col] += repaired;
    }
  }

  // True when the n bytes at p are all ASCII (32 at a time).
  static bool text_is_ascii(const uint8_t* p, uint64_t n) {
    uint64_t i = 0, acc = 0;
    for (; i + 32 <= n; i += 32) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      acc |= w[0] | w[1] | w[2] | w[3];
      if (acc & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i) acc |= p[i];
    return (acc & 0x8080808080808080ULL) == 0;
  }

  void finish() {
    for (std::size_t i = 0; i < ncols_; ++i) {
      Column& c = out_.block.columns[i];
      c.len = rows_;
      if (c.dtype.is_variable()) repair_text(c, i);
      if (nulls_.empty() || nulls_[i].empty()) continue;
      c.validity.emplace(rows_, uint8_t{1});
      for (uint64_t r : nulls_[i]) (*c.validity)[r] = 0;
    }
    out_.block.rows = rows_;
  }

  FieldScanner scan_;
  const uint8_t* base_;
  std::size_t end_;
  std::size_t ncols_ = 0;
  std::size_t max_fields_ = 0;  // fields a record may hold
  uint64_t rows_ = 0;
  ChunkResult out_;
  std::vector<std::vector<uint64_t>> nulls_;  // per column: rows that are NULL (allocated on the first NULL)
  std::vector<std::size_t> pending_misfits_;  // columns of the current record that did not read
};

}  // namespace

ChunkResult parse_chunk(std::string_view bytes, const Schema& schema, const CsvReaderConfig& config,
                        bool skip_first_record, const ReadProgress* progress, std::size_t max_fields) {
  ChunkParser parser(bytes, schema, config, max_fields);
  return parser.run(skip_first_record, progress);
}

}  // namespace sorvan::csv
