#include "engine/formats/csv/reader.h"

#include "engine/io/file_util.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/calendar.h"

namespace sorvan {

namespace {

// Chunks are capped so that the text of one column of one block stays well
// inside the 32-bit offsets.
constexpr uint64_t kMaxChunk = uint64_t{1} << 30;
// Below this chunk size the cuts are found by one serial pass.
constexpr uint64_t kParallelPlanMinChunk = 64 * 1024;


// The quote character, or -1 when quoting is off (a quote equal to the
// delimiter or to a line-end byte could never be told apart).
int effective_quote(const CsvReaderConfig& c) {
  if (c.quote_char == c.delimiter || c.quote_char == '\n' || c.quote_char == '\r') return -1;
  return c.quote_char;
}

// Number of bytes equal to `b` in [p, p+n), 16 bytes at a time.
uint64_t count_byte(const uint8_t* p, std::size_t n, uint8_t b) {
  uint64_t total = 0;
  const __m128i needle = _mm_set1_epi8(static_cast<char>(b));
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = 0;
  while (i + 16 <= n) {
    // Byte counters overflow after 255 rounds; fold them into 64-bit sums.
    __m128i acc = _mm_setzero_si128();
    std::size_t rounds = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, needle));
    }
    __m128i sums = _mm_sad_epu8(acc, zero);
    total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; i < n; ++i) total += p[i] == b;
  return total;
}

// First position >= pos of a newline outside quotes, given whether pos is
// inside a quoted stretch; returns the position after it, or n.
uint64_t cut_after_newline(const uint8_t* p, uint64_t n, uint64_t pos, bool in_quotes, int quote) {
  if (quote < 0) {
    const void* hit = pos < n ? std::memchr(p + pos, '\n', n - pos) : nullptr;
    return hit ? static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p) + 1 : n;
  }
  const uint8_t q = static_cast<uint8_t>(quote);
  for (uint64_t i = pos; i < n; ++i) {
    uint8_t c = p[i];
    if (c == q) in_quotes = !in_quotes;
    else if (c == '\n' && !in_quotes) return i + 1;
  }
  return n;
}

// Bit i set when byte i of the 64 bytes at p is the delimiter or '\n'.
inline uint64_t separator_mask(const uint8_t* p, __m128i delim, __m128i nl) {
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, delim), _mm_cmpeq_epi8(v, nl));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
  }
  return m;
}

inline void put8(ByteBuffer& b, const void* v) {
  std::size_t n = b.size();
  b.resize(n + 8);
  std::memcpy(b.data() + n, v, 8);
}

inline bool is_digit(uint8_t c) { return static_cast<unsigned>(c - '0') < 10; }

// Reads exactly `len` ASCII digits at p; false when any is not a digit.
inline bool read_digits(const char* p, int len, unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < len; ++i) {
    unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

constexpr int64_t kDayMicros = 86400LL * 1000000LL;

// Days since 1970-01-01 of a date in years 0..9999 (the same calendar as
// days_from_civil, inlined for the hot path).
inline int64_t civil_days(unsigned y, unsigned m, unsigned d) {
  y -= m <= 2;
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "A/B/Y H:M" with 1-2 digit A, B, H, M and a year of 1 to 6 digits.
bool parse_slash_form(std::string_view s, unsigned& a, unsigned& b, int64_t& year, unsigned& hh, unsigned& mm) {
  std::size_t i = 0;
  auto num = [&](unsigned& v, std::size_t maxlen) {
    std::size_t st = i;
    v = 0;
    while (i < s.size() && i - st < maxlen && is_digit(static_cast<uint8_t>(s[i]))) v = v * 10 + (s[i++] - '0');
    return i > st;
  };
  if (!num(a, 2) || i >= s.size() || s[i++] != '/') return false;
  if (!num(b, 2) || i >= s.size() || s[i++] != '/') return false;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned y;
  if (!num(y, 6)) return false;
  year = neg ? -static_cast<int64_t>(y) : y;
  std::size_t ws = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == ws) return false;
  if (!num(hh, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!num(mm, 2) || i != s.size()) return false;
  return true;
}

bool civil_micros(int64_t y, unsigned m, unsigned d, unsigned hh, unsigned mm, int64_t& out) {
  if (y < kMinYear || y > kMaxYear || !valid_civil(y, m, d) || hh > 23 || mm > 59) return false;
  out = days_from_civil(y, m, d) * kDayMicros + (static_cast<int64_t>(hh) * 3600 + mm * 60) * 1000000;
  return true;
}

// Signed 64-bit integer made of an optional '-' and digits only.
bool parse_whole_int(std::string_view s, int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') { neg = true; i = 1; }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg ? v > uint64_t{1} << 63 : v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

int64_t parse_csv_int64(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  bool neg = false;
  if (p < e && *p == '-') { neg = true; ++p; }
  while (p < e && *p == '0') ++p;  // leading zeros do not count towards the width
  // Up to 19 digits cannot overflow an unsigned 64-bit accumulator.
  uint64_t v = 0;
  const char* start = p;
  for (; p < e; ++p) {
    unsigned d = static_cast<unsigned char>(*p) - '0';
    if (d > 9) break;
    v = v * 10 + d;
    if (p - start >= 19) return 0;  // a 20th significant digit: beyond the 64-bit range
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (v > limit) return 0;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t parse_csv_date(std::string_view s) {
  int64_t days;
  std::size_t used;
  if (s.size() >= 10 && parse_iso_date_prefix(s, days, used) && used == s.size()) return days;
  return parse_csv_int64(s);
}

int64_t parse_csv_timestamp(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  int64_t out;
  if (s.size() == 19 && s[4] == '-' && s[7] == '-' && s[13] == ':' && s[16] == ':') {
    // The common fixed-width form: all fourteen digits checked at once.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
#define SV_D(i) (static_cast<unsigned>(p[i]) - unsigned{'0'})
    const unsigned d[14] = {SV_D(0),  SV_D(1),  SV_D(2),  SV_D(3),  SV_D(5),  SV_D(6),  SV_D(8),
                            SV_D(9),  SV_D(11), SV_D(12), SV_D(14), SV_D(15), SV_D(17), SV_D(18)};
#undef SV_D
    const bool bad = (d[0] > 9) | (d[1] > 9) | (d[2] > 9) | (d[3] > 9) | (d[4] > 9) | (d[5] > 9) | (d[6] > 9) |
                     (d[7] > 9) | (d[8] > 9) | (d[9] > 9) | (d[10] > 9) | (d[11] > 9) | (d[12] > 9) | (d[13] > 9);
    if (!bad) {
      const unsigned y = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3], mo = d[4] * 10 + d[5], dd = d[6] * 10 + d[7];
      const unsigned hh = d[8] * 10 + d[9], mi = d[10] * 10 + d[11], ss = d[12] * 10 + d[13];
      if (y >= 1 && hh <= 23 && mi <= 59 && ss <= 59 && mo >= 1 && mo <= 12 && dd >= 1 && dd <= 28 + 3 &&
          (dd <= 28 || valid_civil(y, mo, dd)))
        return civil_days(y, mo, dd) * kDayMicros + (static_cast<int64_t>(hh) * 3600 + mi * 60 + ss) * 1000000;
    }
  }
  if (s.size() >= 19 && parse_iso_timestamp(s, out)) return out;
  unsigned a, b, hh, mm;
  int64_t year;
  if (parse_slash_form(s, a, b, year, hh, mm)) {
    if (civil_micros(year, a, b, hh, mm, out)) return out;  // month first
    if (civil_micros(year, b, a, hh, mm, out)) return out;  // day first
    return 0;
  }
  if (parse_whole_int(s, out)) return out;
  return 0;
}

int64_t parse_csv_decimal(std::string_view s, unsigned scale) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') { neg = true; i = 1; }
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  bool overflow = false;
  auto push = [&](unsigned d) {
    if (v > (limit - d) / 10) overflow = true;
    else v = v * 10 + d;
  };
  for (; i < s.size() && is_digit(static_cast<uint8_t>(s[i])) && !overflow; ++i) push(s[i] - '0');
  if (overflow) return 0;
  unsigned taken = 0;
  bool round_up = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && is_digit(static_cast<uint8_t>(s[i])); ++i) {
      if (taken < scale) {
        push(s[i] - '0');
        if (overflow) return 0;
        ++taken;
      } else {
        round_up = s[i] >= '5';  // first dropped digit decides: half away from zero
        break;
      }
    }
  }
  for (; taken < scale; ++taken) {
    push(0);
    if (overflow) return 0;
  }
  if (round_up) {
    if (v >= limit) return 0;
    ++v;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

namespace {
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace

double parse_csv_float(std::string_view s) {
  if (s.empty()) return 0.0;
  const char* p = s.data();
  const char* e = p + s.size();
  if (*p == '+' && e - p > 1 && p[1] != '-' && p[1] != '+') ++p;
  {
    // Plain "[-]digits[.digits]" with at most 15 digits: the integer and the
    // power of ten are exact doubles, so one division rounds correctly.
    const char* q = p;
    const bool neg = q < e && *q == '-';
    q += neg;
    const char* const digits_start = q;
    uint64_t m = 0;
    for (; q < e; ++q) {
      unsigned d = static_cast<unsigned char>(*q) - '0';
      if (d > 9) break;
      m = m * 10 + d;
    }
    std::size_t int_digits = static_cast<std::size_t>(q - digits_start), frac = 0;
    if (q < e && *q == '.') {
      const char* f = ++q;
      for (; q < e; ++q) {
        unsigned d = static_cast<unsigned char>(*q) - '0';
        if (d > 9) break;
        m = m * 10 + d;
      }
      frac = static_cast<std::size_t>(q - f);
    }
    if (q == e && int_digits + frac > 0 && int_digits + frac <= 15) {
      double v = static_cast<double>(m) / kPow10[frac];
      return neg ? -v : v;
    }
  }
  double d = 0.0;
  auto r = fast_float::from_chars(p, e, d);
  if (r.ec != std::errc() || r.ptr != e) return 0.0;
  return d;
}

// --- chunk planning ------------------------------------------------------------

std::vector<CsvChunk> plan_csv_chunks(std::string_view text, uint64_t chunk_size, int quote) {
  std::vector<CsvChunk> chunks;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint64_t n = text.size();
  if (n == 0) return chunks;
  const uint64_t cs = std::min(chunk_size, kMaxChunk);
  if (cs >= n) {
    chunks.push_back({0, n, true});
    return chunks;
  }
  std::vector<uint64_t> cuts;
  if (quote < 0) {
    // Newlines only: hop from cut to cut.
    uint64_t start = 0;
    while (start < n) {
      uint64_t end = cut_after_newline(p, n, std::min(n, start + cs), false, -1);
      cuts.push_back(end);
      start = end;
    }
  } else if (cs < kParallelPlanMinChunk) {
    // Serial: track the quote state from the start.
    bool in_quotes = false;
    uint64_t start = 0;
    while (start < n) {
      uint64_t target = std::min(n, start + cs);
      if (quote >= 0)
        for (uint64_t i = start; i < target; ++i) in_quotes ^= p[i] == static_cast<uint8_t>(quote);
      uint64_t end = cut_after_newline(p, n, target, in_quotes, quote);
      if (quote >= 0)
        for (uint64_t i = target; i < end; ++i) in_quotes ^= p[i] == static_cast<uint8_t>(quote);
      if (end == start) end = std::min(n, start + 1);
      cuts.push_back(end);
      start = end;
    }
  } else {
    // Parallel: the quote count of each segment gives the quote state at each
    // target; from there the next newline outside quotes is the cut.
    const uint64_t targets = (n - 1) / cs;  // targets at cs, 2cs, ... < n
    std::vector<uint8_t> parity(targets + 1, 0);
    if (quote >= 0) {
      std::vector<uint64_t> counts(targets, 0);
      parallel_each(targets, [&](std::size_t k) {
        counts[k] = count_byte(p + k * cs, cs, static_cast<uint8_t>(quote));
      });
      for (uint64_t k = 0; k < targets; ++k) parity[k + 1] = parity[k] ^ static_cast<uint8_t>(counts[k] & 1);
    }
    cuts.resize(targets);
    parallel_each(targets, [&](std::size_t k) {
      cuts[k] = cut_after_newline(p, n, (k + 1) * cs, parity[k + 1] != 0, quote);
    });
    cuts.push_back(n);
  }
  uint64_t start = 0;
  for (uint64_t c : cuts) {
    if (c <= start) continue;
    chunks.push_back({start, c, start == 0});
    start = c;
  }
  return chunks;
}

// --- chunk parsing -------------------------------------------------------------

namespace {

class ChunkParser {
 public:
  ChunkParser(std::string_view bytes, const VastaSchema& schema, const CsvReaderConfig& cfg)
      : base_(reinterpret_cast<const uint8_t*>(bytes.data())),
        end_(bytes.size()),
        quote_(effective_quote(cfg)),
        delim_v_(_mm_set1_epi8(static_cast<char>(cfg.delimiter))),
        nl_v_(_mm_set1_epi8('\n')) {
    ncols_ = schema.paired_count();
    block_.column_names.assign(schema.column_names.begin(), schema.column_names.begin() + ncols_);
    block_.columns.reserve(ncols_);
    for (std::size_t i = 0; i < ncols_; ++i) block_.columns.emplace_back(schema.column_types[i]);
  }

  // True when the chunk ended inside a quoted field.
  bool open_at_end() const { return open_at_end_; }

  VastaBlock run(bool skip_first) {
    presize();
    std::size_t pos = 0;
    if (skip_first) pos = record(pos, false);
    while (pos < end_) {
      if (pos + 1 == end_ && base_[pos] == '\r') break;  // a lone trailing carriage return
      pos = record(pos, true);
    }
    for (auto& c : block_.columns) c.len = rows_;
    block_.rows = rows_;
    return std::move(block_);
  }

 private:
  // Reserves column space from the record length seen in the chunk's start.
  void presize() {
    if (end_ < 50 || ncols_ == 0) {
      for (auto& c : block_.columns)
        if (c.dtype.is_variable()) c.offsets.emplace(std::size_t{1}, uint32_t{0});
      return;
    }
    std::size_t sample = std::min<std::size_t>(end_, 64 * 1024);
    uint64_t lines = count_byte(base_, sample, '\n');
    uint64_t est = lines ? end_ / std::max<uint64_t>(1, sample / lines) + lines / 8 + 16 : end_ / 50 + 16;
    uint64_t text_bytes = std::min<uint64_t>(end_, est * 16);
    for (auto& c : block_.columns) {
      if (c.dtype.is_variable()) {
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

  // Backs a fresh buffer with pages in one call rather than a fault a page.
  static void populate(void* p, std::size_t n) {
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

  // First delimiter or '\n' at or after pos, or end_.
  std::size_t next_sep(std::size_t pos) {
    for (;;) {
      std::size_t b = pos & ~std::size_t{63};
      if (b != blk_) {
        if (b >= end_) return end_;
        load_block(b);
      }
      uint64_t m = bits_ & (~uint64_t{0} << (pos & 63));
      if (m) return b + static_cast<std::size_t>(__builtin_ctzll(m));
      pos = b + 64;
      if (pos >= end_) return end_;
    }
  }

  void load_block(std::size_t b) {
    blk_ = b;
    if (b + 64 <= end_) {
      // Fetch well ahead: hardware prefetchers stop at page boundaries.
      __builtin_prefetch(base_ + b + 1024);
      bits_ = separator_mask(base_ + b, delim_v_, nl_v_);
    } else {
      alignas(16) uint8_t tail[64];
      std::size_t n = end_ - b;
      std::memcpy(tail, base_ + b, n);
      std::memset(tail + n, 0, 64 - n);
      bits_ = separator_mask(tail, delim_v_, nl_v_) & ((uint64_t{1} << n) - 1);
    }
  }

  // One record from pos; returns the position after it.
  std::size_t record(std::size_t pos, bool store) {
    std::size_t col = 0;
    for (;;) {
      const uint8_t* fp;
      std::size_t flen;
      std::size_t sep;
      if (quote_ >= 0 && pos < end_ && base_[pos] == static_cast<uint8_t>(quote_)) {
        sep = quoted_field(pos, fp, flen);
      } else {
        sep = next_sep(pos);
        fp = base_ + pos;
        flen = sep - pos;
        if (flen && fp[flen - 1] == '\r' && (sep >= end_ || base_[sep] == '\n')) --flen;
      }
      if (store && col < ncols_) store_field(col, fp, flen);
      ++col;
      if (sep >= end_ || base_[sep] == '\n') {
        if (store) finish_row(col);
        return sep >= end_ ? end_ : sep + 1;
      }
      pos = sep + 1;
    }
  }

  // A field that opens with the quote at pos. Returns the separator after it.
  std::size_t quoted_field(std::size_t pos, const uint8_t*& fp, std::size_t& flen) {
    const uint8_t q = static_cast<uint8_t>(quote_);
    std::size_t from = pos + 1;  // start of the not yet copied content
    std::size_t i = from;
    bool copied = false;
    scratch_.clear();
    std::size_t close;
    for (;;) {
      const void* hit = i < end_ ? std::memchr(base_ + i, q, end_ - i) : nullptr;
      if (!hit) {  // no closing quote: the field runs to the end of the chunk
        close = end_;
        break;
      }
      std::size_t h = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - base_);
      if (h + 1 < end_ && base_[h + 1] == q) {  // doubled quote: one quote character
        scratch_.append(reinterpret_cast<const char*>(base_ + from), h + 1 - from);
        copied = true;
        from = i = h + 2;
        continue;
      }
      close = h;
      break;
    }
    if (close >= end_) {
      open_at_end_ = true;
      if (!copied) { fp = base_ + from; flen = end_ - from; return end_; }
      scratch_.append(reinterpret_cast<const char*>(base_ + from), end_ - from);
      fp = reinterpret_cast<const uint8_t*>(scratch_.data());
      flen = scratch_.size();
      return end_;
    }
    std::size_t sep = next_sep(close + 1);
    // Bytes between the closing quote and the separator are kept as they are.
    std::size_t extra = sep - (close + 1);
    if (extra && base_[sep - 1] == '\r' && (sep >= end_ || base_[sep] == '\n')) --extra;
    if (!copied && extra == 0) {
      fp = base_ + from;
      flen = close - from;
      return sep;
    }
    scratch_.append(reinterpret_cast<const char*>(base_ + from), close - from);
    scratch_.append(reinterpret_cast<const char*>(base_ + close + 1), extra);
    fp = reinterpret_cast<const uint8_t*>(scratch_.data());
    flen = scratch_.size();
    return sep;
  }

  void store_field(std::size_t col, const uint8_t* p, std::size_t n) {
    Column& c = block_.columns[col];
    std::string_view s(reinterpret_cast<const char*>(p), n);
    switch (c.dtype.tag) {
      case TypeTag::Int64: {
        int64_t v = parse_csv_int64(s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Float64: {
        double v = parse_csv_float(s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Boolean: {
        uint8_t v = 0;
        if (n) {
          uint8_t f = p[0];
          v = f == 'T' || f == 't' || f == 'Y' || f == 'y' || f == '1';
        }
        c.data.push_back(v);
        break;
      }
      case TypeTag::Utf8:
      case TypeTag::Json: {
        uint64_t total = c.data.size() + n;
        if (total > UINT32_MAX) {  // would not fit the 32-bit offsets: keep the row, drop the text
          c.offsets->push_back(static_cast<uint32_t>(c.data.size()));
          break;
        }
        const std::size_t at = c.data.size();
        if (n <= 16 && c.data.capacity() - at >= 16 && p >= base_ && p + 16 <= base_ + end_) {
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
        int64_t v = parse_csv_date(s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Timestamp: {
        int64_t v = parse_csv_timestamp(s);
        put8(c.data, &v);
        break;
      }
      case TypeTag::Decimal: {
        int64_t v = parse_csv_decimal(s, c.dtype.scale);
        put8(c.data, &v);
        break;
      }
    }
  }

  void finish_row(std::size_t filled) {
    for (std::size_t i = filled; i < ncols_; ++i) {
      Column& c = block_.columns[i];
      if (c.dtype.is_variable()) c.offsets->push_back(static_cast<uint32_t>(c.data.size()));
      else if (c.dtype.is_boolean()) c.data.push_back(0);
      else {
        int64_t z = 0;
        put8(c.data, &z);
      }
    }
    ++rows_;
  }

  const uint8_t* base_;
  std::size_t end_;
  int quote_;
  __m128i delim_v_, nl_v_;
  std::size_t blk_ = SIZE_MAX;
  uint64_t bits_ = 0;
  std::size_t ncols_ = 0;
  uint64_t rows_ = 0;
  VastaBlock block_;
  std::string scratch_;
  bool open_at_end_ = false;
};

// A read-only mapping of a whole file, released on scope exit.
struct MappedFile {
  int fd = -1;
  void* addr = nullptr;
  std::size_t size = 0;
  ~MappedFile() {
    if (addr) ::munmap(addr, size);
    if (fd >= 0) ::close(fd);
  }
};

// Maps the pages of a chunk of the file in one call instead of one fault at a
// time (kernels without MADV_POPULATE_READ simply fault them in as read).
void prefault(const char* p, std::size_t n) {
#ifdef MADV_POPULATE_READ
  const std::uintptr_t page = 4096;
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  std::uintptr_t e = reinterpret_cast<std::uintptr_t>(p) + n;
  ::madvise(reinterpret_cast<void*>(a), e - a, MADV_POPULATE_READ);
#else
  (void)p;
  (void)n;
#endif
}

Result<std::vector<VastaBlock>> parse_all(std::string_view bytes, const VastaSchema& schema,
                                          const CsvReaderConfig& config, bool mapped) {
  const int quote = effective_quote(config);
  // First try cuts at the first newline after each target, which costs no
  // pass over the data. A cut that fell inside a quoted field shows as a chunk
  // that ends inside an open quote; then the cuts are planned again with the
  // quote state tracked, and the text parsed again.
  std::vector<CsvChunk> chunks = plan_csv_chunks(bytes, config.chunk_size, -1);
  std::vector<VastaBlock> slots;
  for (int attempt = 0; attempt < 2; ++attempt) {
    slots.assign(chunks.size(), VastaBlock{});
    std::atomic<bool> misplaced{false};
    parallel_each(chunks.size(), [&](std::size_t k) {
      const CsvChunk& c = chunks[k];
      if (mapped && attempt == 0) prefault(bytes.data() + c.start, c.end - c.start);
      ChunkParser parser(bytes.substr(c.start, c.end - c.start), schema, config);
      slots[k] = parser.run(c.first && config.has_header);
      if (parser.open_at_end() && k + 1 < chunks.size()) misplaced.store(true, std::memory_order_relaxed);
    });
    if (!misplaced.load() || quote < 0 || attempt == 1) break;
    chunks = plan_csv_chunks(bytes, config.chunk_size, quote);
  }
  std::vector<VastaBlock> out;
  out.reserve(slots.size());
  for (auto& b : slots)
    if (b.rows > 0) out.push_back(std::move(b));
  return out;
}

}  // namespace

VastaBlock parse_csv_chunk(std::string_view bytes, const VastaSchema& schema, const CsvReaderConfig& config,
                           bool skip_first_record) {
  ChunkParser parser(bytes, schema, config);
  return parser.run(skip_first_record);
}

std::vector<VastaBlock> parse_csv_text(std::string_view bytes, const VastaSchema& schema,
                                       const CsvReaderConfig& config) {
  return std::move(parse_all(bytes, schema, config, false).value());
}

Result<std::vector<VastaBlock>> read_csv_blocks(const std::string& path, const VastaSchema& schema,
                                                const CsvReaderConfig& config) {
  MappedFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return make_error(fmt::format("Failed to open CSV file '{}': {}", path, os_error_text(errno)));
  struct stat st;
  if (::fstat(f.fd, &st) != 0)
    return make_error(fmt::format("Failed to mmap CSV file '{}': {}", path, os_error_text(errno)));
  if (S_ISDIR(st.st_mode))
    return make_error(fmt::format("Failed to mmap CSV file '{}': {}", path, os_error_text(EISDIR)));
  if (st.st_size <= 0) return std::vector<VastaBlock>{};  // nothing to map
  void* a = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (a == MAP_FAILED)
    return make_error(fmt::format("Failed to mmap CSV file '{}': {}", path, os_error_text(errno)));
  f.addr = a;
  f.size = static_cast<std::size_t>(st.st_size);
  return parse_all(std::string_view(static_cast<const char*>(a), f.size), schema, config, true);
}

Result<Frame> load_csv_frame(const std::string& path, const SchemaPtr& schema, const CsvReaderConfig& config) {
  SV_ASSIGN(std::vector<VastaBlock> blocks, read_csv_blocks(path, *schema, config));
  Frame frame;
  frame.schema = schema;
  frame.blocks.reserve(blocks.size());
  for (auto& b : blocks) (void)add_block(frame, std::move(b));  // blocks of the frame's own schema
  return frame;
}

}  // namespace sorvan
