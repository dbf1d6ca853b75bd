#include "engine/compute/functions/string.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/base/ascii.h"
#include "engine/base/number_text.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/compute/functions/string_search.h"
#include "engine/frame/text_view.h"

namespace sorvan {

namespace {

// The shared language-independent case mapper (its mapping calls take it const).
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    return U_SUCCESS(err) ? m : nullptr;
  }();
  return map;
}

// Appends the case-mapped text (valid UTF-8) to out.
void append_cased(std::string& out, std::string_view s, bool upper) {
  bool ascii = ascii_bytes(s.data(), s.size());
  const UCaseMap* map = ascii ? nullptr : case_map();
  if (ascii || !map) {
    const std::size_t at = out.size();
    out.resize(at + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[at + i] = upper ? ascii_upper(s[i]) : ascii_lower(s[i]);
    return;
  }
  if (s.size() > INT32_MAX / 4) {  // beyond what one mapping call takes: left as it is
    out += s;
    return;
  }
  const int32_t len_in = static_cast<int32_t>(s.size());
  {
    // Short texts map into a stack buffer first (no zero-filled growth of out).
    char buf[512];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = upper ? ucasemap_utf8ToUpper(map, buf, sizeof buf, s.data(), len_in, &err)
                              : ucasemap_utf8ToLower(map, buf, sizeof buf, s.data(), len_in, &err);
    if (U_SUCCESS(err)) {
      out.append(buf, static_cast<std::size_t>(len));
      return;
    }
    if (err != U_BUFFER_OVERFLOW_ERROR) return;
  }
  const std::size_t at = out.size();
  int32_t cap = len_in * 3 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + static_cast<std::size_t>(cap));
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len =
        upper ? ucasemap_utf8ToUpper(map, out.data() + at, cap, s.data(), len_in, &err)
              : ucasemap_utf8ToLower(map, out.data() + at, cap, s.data(), len_in, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      cap = len;
      continue;
    }
    out.resize(U_SUCCESS(err) ? at + static_cast<std::size_t>(len) : at);
    return;
  }
  out.resize(at);
}


// ---- rows and pieces ---------------------------------------------------------

// True when every row of the piece is valid UTF-8 on its own: the bytes are
// valid together and no row starts inside a sequence.
bool rows_valid(const TextPiece& p) {
  const uint32_t* o = p.off;
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(p.data + o[p.b]), o[p.e] - o[p.b])) return false;
  for (uint64_t r = p.b; r < p.e; ++r)
    if (o[r] < o[p.e] && (static_cast<unsigned char>(p.data[o[r]]) & 0xC0) == 0x80) return false;
  return true;
}

// A row's text as the functions see it: invalid UTF-8 counts as empty.
// `checked`: the piece's rows are known to be valid.
inline std::string_view usable(const TextPiece& p, uint64_t i, bool checked = false) {
  const std::string_view s = p.row(i);
  if (checked || p.ascii || ascii_bytes(s.data(), s.size())) return s;
  return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ? s : std::string_view{};
}

// Characters of valid UTF-8 text: the bytes that do not continue a sequence.
inline int64_t count_chars(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  int64_t cont = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // bit 7 of each byte: set for 10xxxxxx
    cont += __builtin_popcountll(w & ~(w << 1) & 0x8080808080808080ULL);
  }
  for (; i < n; ++i) cont += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return static_cast<int64_t>(n) - cont;
}

// Eight ASCII bytes (all below 0x80) with A-Z mapped to a-z (or a-z to A-Z).
inline uint64_t swar_case(uint64_t w, bool upper) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t ge = w + kOnes * (upper ? 0x80 - 'a' : 0x80 - 'A');      // bit 7: byte >= first letter
  const uint64_t gt = w + kOnes * (upper ? 0x80 - 'z' - 1 : 0x80 - 'Z' - 1);  // bit 7: byte > last letter
  return w ^ (((ge & ~gt) & (kOnes * 0x80)) >> 2);
}

// Case-maps n ASCII bytes from src to dst.
inline void map_ascii(char* dst, const char* src, std::size_t n, bool upper) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    w = swar_case(w, upper);
    std::memcpy(dst + i, &w, 8);
  }
  if (upper)
    for (; i < n; ++i) dst[i] = ascii_upper(src[i]);
  else
    for (; i < n; ++i) dst[i] = ascii_lower(src[i]);
}

// Copies n bytes; short copies move sixteen bytes at once where both sides
// have room for them (bytes past n at dst are rewritten later by the caller).
inline void copy_short(char* dst, const char* src, std::size_t n, const char* dst_end, const char* src_end) {
#if defined(__SSE2__)
  if (n <= 16 && dst_end - dst >= 16 && src_end - src >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    return;
  }
#endif
  if (n) std::memcpy(dst, src, n);
}

// ---- lower case without the case mapper ------------------------------------

// Lower case of the code points below U+0800 (two-byte sequences and less).
const std::array<uint32_t, 0x800>& lower_small() {
  static const std::array<uint32_t, 0x800> table = [] {
    std::array<uint32_t, 0x800> t{};
    for (UChar32 c = 0; c < 0x800; ++c) t[c] = static_cast<uint32_t>(u_tolower(c));
    return t;
  }();
  return table;
}

inline char* put_utf8(char* out, uint32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

constexpr std::size_t kNeedsMapper = SIZE_MAX;
constexpr std::size_t kInvalid = SIZE_MAX - 1;

// Full lower case of text written to out (room for 2 * size bytes: no
// character more than doubles), or kInvalid when the text is not valid
// UTF-8. Outside U+0130 (two code points) and capital sigma (its form
// depends on the letters around it, left to the case mapper: returns
// kNeedsMapper), a character's full lower case is its single-character
// mapping. ASCII runs go eight bytes at a time.
std::size_t lower_row(std::string_view text, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto& small = lower_small();
  char* w = out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (s[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, s + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        v = swar_case(v, false);
        std::memcpy(w, &v, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      *w++ = ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      if (n - i < 2 || !cont(1)) return kInvalid;
      cp = (uint32_t{c} & 0x1F) << 6 | (s[i + 1] & 0x3F);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (n - i < 3 || !cont(1) || !cont(2)) return kInvalid;
      cp = (uint32_t{c} & 0x0F) << 12 | uint32_t{s[i + 1] & 0x3Fu} << 6 | (s[i + 2] & 0x3F);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;  // overlong, surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (n - i < 4 || !cont(1) || !cont(2) || !cont(3)) return kInvalid;
      cp = (uint32_t{c} & 0x07) << 18 | uint32_t{s[i + 1] & 0x3Fu} << 12 | uint32_t{s[i + 2] & 0x3Fu} << 6 |
           (s[i + 3] & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return kInvalid;
      i += 4;
    } else {
      return kInvalid;
    }
    if (cp == 0x3A3) return kNeedsMapper;
    if (cp == 0x130) {  // i + combining dot above
      *w++ = 'i';
      *w++ = static_cast<char>(0xCC);
      *w++ = static_cast<char>(0x87);
      continue;
    }
    w = put_utf8(w, cp < 0x800 ? small[cp] : static_cast<uint32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return static_cast<std::size_t>(w - out);
}

// ---- a text result written task by task into its input's place -------------

// The bytes of one task: written into the task's slot of the result (as
// many bytes as its input) while they fit, else into a string of its own.
struct SlotWriter {
  char* slot = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
  bool spilled = false;
  std::string spill;

  // Room for `need` more bytes; commit(k) keeps k of them.
  char* room(std::size_t need) {
    if (!spilled) {
      if (cap - len >= need) return slot + len;
      spill.assign(slot, len);
      spilled = true;
    }
    if (spill.size() < len + need) spill.resize(std::max(len + need, spill.size() * 3 / 2));
    return spill.data() + len;
  }
  void commit(std::size_t k) { len += k; }
  void append(const char* p, std::size_t k) {
    if (k == 0) return;
    std::memcpy(room(k), p, k);
    commit(k);
  }
  const char* bytes() const { return spilled ? spill.data() : slot; }
};

// Turns the task-relative row ends written into `off` and the tasks' bytes
// into the result: the bytes joined in task order (moved down in place when
// every task fit its slot, else copied into a buffer of the exact size),
// the offsets rebased.
Status finish_slots(const TextPieces& t, Column& out, std::vector<SlotWriter>& w) {
  const std::size_t tasks = t.tasks.size();
  std::vector<uint64_t> base(tasks + 1, 0);
  bool spilled = false, moved = false;
  for (std::size_t k = 0; k < tasks; ++k) {
    base[k + 1] = base[k] + w[k].len;
    spilled |= w[k].spilled;
    moved |= base[k] != t.tasks[k].bytes_before;
  }
  if (base[tasks] > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  if (spilled) {
    ByteBuffer data(base[tasks]);
    parallel_each(tasks, [&](std::size_t k) {
      if (w[k].len) std::memcpy(data.data() + base[k], w[k].bytes(), w[k].len);
    });
    out.data = std::move(data);
  } else {
    if (moved)
      for (std::size_t k = 0; k < tasks; ++k)
        if (w[k].len && base[k] != t.tasks[k].bytes_before)
          std::memmove(out.data.data() + base[k], w[k].slot, w[k].len);
    out.data.resize(base[tasks]);
  }
  uint32_t* off = out.offsets->data();
  parallel_each(tasks, [&](std::size_t k) {
    const TextTask& task = t.tasks[k];
    const uint32_t b = static_cast<uint32_t>(base[k]);
    if (b)
      for (uint64_t i = task.row0 + 1; i <= task.row0 + task.rows; ++i) off[i] += b;
  });
  return ok_status();
}

// An empty Utf8 result of n rows with room for the offsets (off[0] = 0).
Column text_result(uint64_t n) {
  Column out(ColumnType::utf8());
  out.len = n;
  out.offsets.emplace(n + 1);
  (*out.offsets)[0] = 0;
  return out;
}

Result<Column> case_column(const Frame& frame, std::string_view column, bool upper) {
  SV_ASSIGN(TextPieces t, text_pieces(frame, column));
  if (t.bytes > UINT32_MAX) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  Column out = text_result(t.n);
  uint32_t* off = out.offsets->data();
  out.data.resize(t.bytes);
  char* data = reinterpret_cast<char*>(out.data.data());
  if (t.ascii) {
    // Same lengths: map the bytes, rebase the offsets.
    parallel_each(t.tasks.size(), [&](std::size_t k) {
      const TextTask& task = t.tasks[k];
      uint64_t at = task.bytes_before;
      for (std::size_t pi = task.first; pi < task.last; ++pi) {
        const TextPiece& p = t.pieces[pi];
        const uint32_t* o = p.off;
        map_ascii(data + at, p.data + o[p.b], o[p.e] - o[p.b], upper);
        uint32_t* d = off + p.row0 + 1;
        const uint32_t shift = static_cast<uint32_t>(at) - o[p.b];
        for (uint64_t i = p.b; i < p.e; ++i) d[i - p.b] = o[i + 1] + shift;
        at += o[p.e] - o[p.b];
      }
    });
    out.validity = t.validity();
    return out;
  }
  // Rows go into their task's slot; ASCII pieces without NULLs map in bulk,
  // other rows one by one (NULL rows and invalid rows give the empty text).
  std::vector<SlotWriter> w(t.tasks.size());
  std::atomic<bool> too_big{false};
  parallel_each(t.tasks.size(), [&](std::size_t k) {
    const TextTask& task = t.tasks[k];
    SlotWriter& sw = w[k];
    sw.slot = data + task.bytes_before;
    sw.cap = task.bytes;
    std::string scratch;
    for (std::size_t pi = task.first; pi < task.last; ++pi) {
      const TextPiece& p = t.pieces[pi];
      uint32_t* ends = off + p.row0 + 1 - p.b;
      if (p.ascii && !p.valid) {
        const uint32_t* o = p.off;
        const std::size_t bytes = o[p.e] - o[p.b];
        const std::size_t at = sw.len;
        map_ascii(sw.room(bytes), p.data + o[p.b], bytes, upper);
        sw.commit(bytes);
        if (sw.len > UINT32_MAX) too_big.store(true);
        const uint32_t shift = static_cast<uint32_t>(at) - o[p.b];
        for (uint64_t i = p.b; i < p.e; ++i) ends[i] = o[i + 1] + shift;
        continue;
      }
      for (uint64_t i = p.b; i < p.e; ++i) {
        if (!p.null(i)) {
          const std::string_view s = p.row(i);
          if (p.ascii || ascii_bytes(s.data(), s.size())) {
            map_ascii(sw.room(s.size()), s.data(), s.size(), upper);
            sw.commit(s.size());
          } else {
            std::size_t done = kNeedsMapper;
            if (!upper) {
              if (sw.spilled || sw.cap - sw.len >= 2 * s.size()) {
                done = lower_row(s, sw.room(2 * s.size()));
                if (done < kInvalid) sw.commit(done);
              } else {  // near the end of the slot: only what the row needs
                scratch.resize(2 * s.size());
                done = lower_row(s, scratch.data());
                if (done < kInvalid) sw.append(scratch.data(), done);
              }
            }
            if (done == kNeedsMapper) {
              const std::string_view v = usable(p, i);
              scratch.clear();
              if (!v.empty()) append_cased(scratch, v, upper);
              sw.append(scratch.data(), scratch.size());
            }
          }
        }
        if (sw.len > UINT32_MAX) {
          too_big.store(true);
          return;
        }
        ends[i] = static_cast<uint32_t>(sw.len);
      }
    }
  });
  if (too_big.load()) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  SV_TRY(finish_slots(t, out, w));
  out.validity = t.validity();
  return out;
}

}  // namespace

std::string utf8_lower(std::string_view text) {
  std::string out;
  append_cased(out, text, false);
  return out;
}

std::string utf8_upper(std::string_view text) {
  std::string out;
  append_cased(out, text, true);
  return out;
}



namespace {

// Characters of each row of a task into dst (indexed by row). The offsets
// are checked on the way: the byte counts of a piece come first, and only a
// piece that is not all ASCII is counted again by characters.
void len_task(TextPieces& t, const TextTask& task, int64_t* dst, std::vector<OffsetFault>& fault) {
  for (std::size_t pi = task.first; pi < task.last; ++pi) {
    TextPiece& p = t.pieces[pi];
    const uint32_t* o = p.off + p.b;
    const uint64_t rows = p.rows();
    if (o[rows] > p.end) {
      fault[pi] = OffsetFault::Beyond;
      continue;
    }
    int64_t* d = dst + p.row0;
    int64_t low = 0;
    for (uint64_t i = 0; i < rows; ++i) {
      d[i] = static_cast<int64_t>(o[i + 1]) - static_cast<int64_t>(o[i]);
      low = std::min(low, d[i]);
    }
    if (low < 0) {
      fault[pi] = OffsetFault::Falling;
      continue;
    }
    p.ascii = ascii_bytes(p.data + o[0], o[rows] - o[0]);
    if (p.ascii) continue;
    const bool checked = rows_valid(p);
    for (uint64_t i = 0; i < rows; ++i) d[i] = count_chars(usable(p, p.b + i, checked));
  }
}

}  // namespace

Result<Column> str_len(const Frame& frame, std::string_view column) {
  SV_ASSIGN(TextPieces t, text_pieces(frame, column, kTextTaskRows, false));
  Column out(ColumnType::int64());
  out.len = t.n;
  out.validity = t.validity();
  out.data.resize(t.n * 8);
  int64_t* dst = out.values<int64_t>();
  std::vector<OffsetFault> fault(t.pieces.size(), OffsetFault::None);
  parallel_each(t.tasks.size(), [&](std::size_t k) { len_task(t, t.tasks[k], dst, fault); });
  SV_TRY(offset_faults(fault, column));
  return out;
}

Result<Column> str_lower(const Frame& frame, std::string_view column) { return case_column(frame, column, false); }
Result<Column> str_upper(const Frame& frame, std::string_view column) { return case_column(frame, column, true); }

namespace {

// The kept bytes [b, e) of row i once trimmed (NULL and invalid rows keep none).
inline std::pair<std::size_t, std::size_t> trim_span(const TextPiece& p, uint64_t i) {
  if (p.null(i)) return {0, 0};
  const std::string_view s = p.row(i);
  if (p.ascii || ascii_bytes(s.data(), s.size())) {
    std::size_t b = 0, e = s.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    return {b, e};
  }
  const std::string_view v = usable(p, i);
  if (v.empty()) return {0, 0};
  const std::string_view kept = trim_unicode(v);
  const std::size_t b = static_cast<std::size_t>(kept.data() - v.data());
  return {b, b + kept.size()};
}

}  // namespace

Result<Column> str_trim(const Frame& frame, std::string_view column) {
  SV_ASSIGN(TextPieces t, text_pieces(frame, column));
  Column out = text_result(t.n);
  uint32_t* off = out.offsets->data();
  // First the kept length of every row (task-relative ends), then the bytes
  // at their final place.
  std::vector<uint64_t> used(t.tasks.size(), 0);
  std::atomic<bool> too_big{false};
  parallel_each(t.tasks.size(), [&](std::size_t k) {
    const TextTask& task = t.tasks[k];
    uint64_t at = 0;
    for (std::size_t pi = task.first; pi < task.last; ++pi) {
      const TextPiece& p = t.pieces[pi];
      uint32_t* ends = off + p.row0 + 1 - p.b;
      for (uint64_t i = p.b; i < p.e; ++i) {
        const auto [b, e] = trim_span(p, i);
        at += e - b;
        ends[i] = static_cast<uint32_t>(at);
      }
    }
    used[k] = at;
    if (at > UINT32_MAX) too_big.store(true);
  });
  std::vector<uint64_t> base(t.tasks.size() + 1, 0);
  for (std::size_t k = 0; k < t.tasks.size(); ++k) base[k + 1] = base[k] + used[k];
  if (too_big.load() || base.back() > UINT32_MAX)
    return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  out.data.resize(base.back());
  char* data = reinterpret_cast<char*>(out.data.data());
  parallel_each(t.tasks.size(), [&](std::size_t k) {
    const TextTask& task = t.tasks[k];
    char* w = data + base[k];
    const char* w_end = data + base[k + 1];
    const uint32_t shift = static_cast<uint32_t>(base[k]);
    for (std::size_t pi = task.first; pi < task.last; ++pi) {
      const TextPiece& p = t.pieces[pi];
      uint32_t* ends = off + p.row0 + 1 - p.b;
      const char* src_end = p.data + p.end;
      for (uint64_t i = p.b; i < p.e; ++i) {
        const auto [b, e] = trim_span(p, i);
        copy_short(w, p.data + p.off[i] + b, e - b, w_end, src_end);
        w += e - b;
        ends[i] += shift;
      }
    }
  });
  out.validity = t.validity();
  return out;
}

Result<Column> str_contains(const Frame& frame, std::string_view column, std::string_view pattern) {
  SV_ASSIGN(TextPieces t, text_pieces(frame, column));
  Column out(ColumnType::boolean());
  out.len = t.n;
  out.data.resize(t.n);
  uint8_t* dst = out.data.data();
  if (pattern.empty()) {
    if (t.n) std::memset(dst, 1, t.n);
    out.validity = t.validity();
    return out;
  }
  // Each piece's bytes are searched as one run; a hit counts for the row it
  // starts in when it also ends there (and the row is valid UTF-8).
  parallel_each(t.tasks.size(), [&](std::size_t k) {
    const TextTask& task = t.tasks[k];
    std::memset(dst + task.row0, 0, task.rows);
    for (std::size_t pi = task.first; pi < task.last; ++pi) {
      const TextPiece& p = t.pieces[pi];
      uint8_t* d = dst + p.row0;
      const uint32_t* o = p.off;
      const std::size_t first = o[p.b];
      uint64_t row = p.b;
      for_each_match(p.data + first, o[p.e] - first, pattern.data(), pattern.size(), [&](std::size_t rel) {
        const std::size_t at = first + rel;
        while (o[row + 1] <= at) ++row;  // the row holding byte `at`
        if (at + pattern.size() > o[row + 1]) return rel + 1;
        d[row - p.b] = p.ascii || !usable(p, row).empty();
        return std::size_t{o[row + 1]} - first;  // on to the next row
      });
    }
  });
  out.validity = t.validity();
  return out;
}

namespace {

// Where replace writes: counting only (Write = false) or bytes at dst.
template <bool Write>
struct Out {
  char* dst = nullptr;
  uint64_t pos = 0;
  void put(const char* s, std::size_t n) {
    if constexpr (Write) {
      if (n) std::memcpy(dst + pos, s, n);
    }
    pos += n;
  }
};

// One row of str_replace, the general way.
template <bool Write>
void replace_row(const TextPiece& p, uint64_t i, std::string_view from, std::string_view to, Out<Write>& out) {
  if (p.null(i)) return;
  const std::string_view s = usable(p, i);
  if (from.empty()) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t k = 0;
    while (k < s.size()) {
      std::size_t bad = 0;
      const std::size_t w = utf8_sequence(u, s.size(), k, bad);
      out.put(to.data(), to.size());
      out.put(s.data() + k, w ? w : 1);
      k += w ? w : 1;
    }
    out.put(to.data(), to.size());
    return;
  }
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char* hit = find_bytes(s.data() + pos, s.size() - pos, from.data(), from.size());
    if (!hit) break;
    const std::size_t at = static_cast<std::size_t>(hit - s.data());
    out.put(s.data() + pos, at - pos);
    out.put(to.data(), to.size());
    pos = at + from.size();
  }
  out.put(s.data() + pos, s.size() - pos);
}

// A piece without NULLs whose rows are all valid: its bytes are searched
// as one run and each hit that stays inside its row is replaced. Counting
// writes the row ends (relative to the task) to ends[b .. e); writing
// copies the bytes between the hits.
template <bool Write>
void replace_run(const TextPiece& p, std::string_view from, std::string_view to, Out<Write>& out, uint32_t* ends,
                 bool& too_big) {
  const uint32_t* o = p.off;
  const std::size_t first = o[p.b];
  const std::size_t m = from.size();
  const uint64_t start = out.pos;
  const int64_t step = static_cast<int64_t>(to.size()) - static_cast<int64_t>(m);
  int64_t delta = 0;
  std::size_t copied = first;
  uint64_t row = p.b;
  auto close_rows = [&](std::size_t upto) {
    for (; row < p.e && o[row + 1] <= upto; ++row) {
      if constexpr (!Write) {
        const uint64_t end = start + (o[row + 1] - first) + delta;
        too_big |= end > UINT32_MAX;
        ends[row] = static_cast<uint32_t>(end);
      }
    }
  };
  for_each_match(p.data + first, o[p.e] - first, from.data(), m, [&](std::size_t rel) {
    const std::size_t at = first + rel;
    close_rows(at);
    if (at + m > o[row + 1]) return rel + 1;  // the hit runs into the next row
    if constexpr (Write) {
      out.put(p.data + copied, at - copied);
      out.put(to.data(), to.size());
      copied = at + m;
    } else {
      delta += step;
    }
    return rel + m;
  });
  if constexpr (Write) {
    out.put(p.data + copied, o[p.e] - copied);
  } else {
    close_rows(o[p.e]);
    out.pos = start + (o[p.e] - first) + delta;
  }
}

// One task of str_replace: counts (row ends into `off`, task-relative) or
// writes its bytes. `clean[i]`: piece i takes the run-wide search.
template <bool Write>
uint64_t replace_task(const TextPieces& t, const TextTask& task, std::string_view from, std::string_view to,
                      uint32_t* off, char* dst, std::vector<uint8_t>& clean, bool& too_big) {
  Out<Write> out{dst, 0};
  for (std::size_t pi = task.first; pi < task.last; ++pi) {
    const TextPiece& p = t.pieces[pi];
    uint32_t* ends = off + p.row0 + 1 - p.b;
    if constexpr (!Write) clean[pi] = !from.empty() && !p.valid && (p.ascii || rows_valid(p));
    if (clean[pi]) {
      replace_run(p, from, to, out, ends, too_big);
      continue;
    }
    for (uint64_t i = p.b; i < p.e; ++i) {
      replace_row(p, i, from, to, out);
      if constexpr (!Write) {
        too_big |= out.pos > UINT32_MAX;
        ends[i] = static_cast<uint32_t>(out.pos);
      }
    }
  }
  return out.pos;
}

}  // namespace

Result<Column> str_replace(const Frame& frame, std::string_view column, std::string_view from, std::string_view to) {
  SV_ASSIGN(TextPieces t, text_pieces(frame, column));
  Column out = text_result(t.n);
  uint32_t* off = out.offsets->data();
  // First the size of every row, then the bytes at their final place.
  const std::size_t tasks = t.tasks.size();
  std::vector<uint8_t> clean(t.pieces.size(), 0);
  std::vector<uint64_t> used(tasks, 0);
  std::atomic<bool> too_big{false};
  parallel_each(tasks, [&](std::size_t k) {
    bool big = false;
    used[k] = replace_task<false>(t, t.tasks[k], from, to, off, nullptr, clean, big);
    if (big) too_big.store(true);
  });
  std::vector<uint64_t> base(tasks + 1, 0);
  for (std::size_t k = 0; k < tasks; ++k) base[k + 1] = base[k] + used[k];
  if (too_big.load() || base.back() > UINT32_MAX)
    return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  out.data.resize(base.back());
  char* data = reinterpret_cast<char*>(out.data.data());
  parallel_each(tasks, [&](std::size_t k) {
    bool big = false;
    replace_task<true>(t, t.tasks[k], from, to, off, data + base[k], clean, big);
    const TextTask& task = t.tasks[k];
    const uint32_t shift = static_cast<uint32_t>(base[k]);
    if (shift)
      for (uint64_t i = task.row0 + 1; i <= task.row0 + task.rows; ++i) off[i] += shift;
  });
  out.validity = t.validity();
  return out;
}

}  // namespace sorvan
