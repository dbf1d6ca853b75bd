#include "engine/compute/functions/string.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/compute/functions/column_parts.h"

namespace sorvan {

namespace {

constexpr std::size_t kGrain = 1 << 14;

// One Utf8 column as contiguous rows; `off` may start above 0.
struct TextValues {
  Column store;
  const char* data = nullptr;
  const uint32_t* off = nullptr;
  const uint8_t* valid = nullptr;  // null when the column has no NULLs
  uint64_t n = 0;
  bool ascii = true;  // every byte of every row is below 0x80
  std::string_view row(uint64_t i) const { return {data + off[i], off[i + 1] - off[i]}; }
};

bool ascii_bytes(const char* p, std::size_t n) {
  std::size_t i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

const uint32_t kNoRows[1] = {0};

Result<TextValues> text_values(const Frame& frame, std::string_view name) {
  TextValues out;
  out.off = kNoRows;
  if (frame.blocks.empty()) return out;
  SV_ASSIGN(ColumnParts parts, column_parts(frame, name));
  for (const Column* c : parts.parts)
    if (c->dtype.tag != TypeTag::Utf8)
      return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}, expected Utf8", name, type_name(c->dtype)));
  SV_ASSIGN(const Column* flat, flat_column(parts, out.store));
  out.n = parts.total;
  out.data = reinterpret_cast<const char*>(flat->data.data());
  out.off = flat->offsets->data();
  out.valid = flat->validity ? flat->validity->data() : nullptr;
  // Offsets must rise and stay inside the data.
  const uint64_t size = flat->data.size();
  const uint32_t* o = out.off;
  if (o[out.n] > size) return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has offsets beyond its data", name));
  const int rising = parallel_reduce<int>(
      out.n, 1 << 18, 1,
      [&](std::size_t b, std::size_t e) {
        int ok = 1;
        for (std::size_t i = b; i < e; ++i) ok &= o[i] <= o[i + 1];
        return ok;
      },
      [](int x, int y) { return x & y; });
  if (!rising) return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has falling offsets", name));
  const std::size_t bytes = o[out.n] - o[0];
  const std::size_t grain = 1 << 20;
  out.ascii = parallel_reduce<int>(
                  bytes, grain, 1,
                  [&](std::size_t b, std::size_t e) { return int{ascii_bytes(out.data + o[0] + b, e - b)}; },
                  [](int x, int y) { return x & y; }) != 0;
  return out;
}

// A row's text as the functions see it: invalid UTF-8 counts as empty.
inline std::string_view usable(const TextValues& t, uint64_t i) {
  std::string_view s = t.row(i);
  if (t.ascii || ascii_bytes(s.data(), s.size())) return s;
  return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ? s : std::string_view{};
}

// Average bytes of a row.
std::size_t row_bytes(const TextValues& t) { return t.n ? (t.off[t.n] - t.off[0]) / t.n + 1 : 0; }

std::optional<ByteBuffer> copy_validity(const TextValues& t) {
  if (!t.valid) return std::nullopt;
  return ByteBuffer(t.valid, t.n);
}

inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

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

Result<Column> case_column(const Frame& frame, std::string_view column, bool upper) {
  SV_ASSIGN(TextValues t, text_values(frame, column));
  if (t.ascii) {
    // Same lengths: map the bytes, rebase the offsets.
    Column out(ColumnType::utf8());
    out.len = t.n;
    const uint32_t base = t.off[0];
    const std::size_t bytes = t.off[t.n] - base;
    out.data.resize(bytes);
    out.offsets.emplace(t.n + 1);
    char* dst = reinterpret_cast<char*>(out.data.data());
    const char* src = t.data + base;
    parallel_for(bytes, 1 << 20, [&](std::size_t b, std::size_t e) {
      if (upper)
        for (std::size_t i = b; i < e; ++i) dst[i] = ascii_upper(src[i]);
      else
        for (std::size_t i = b; i < e; ++i) dst[i] = ascii_lower(src[i]);
    });
    uint32_t* o = out.offsets->data();
    parallel_for(t.n + 1, 1 << 18, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) o[i] = t.off[i] - base;
    });
    out.validity = copy_validity(t);
    return out;
  }
  SV_ASSIGN(Column out, build_text_column(t.n, [&](uint64_t i, std::string& text) {
    if (t.valid && !t.valid[i]) return;
    append_cased(text, usable(t, i), upper);
  }, row_bytes(t)));
  out.validity = copy_validity(t);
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

std::string_view utf8_trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t b = 0, e = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  while (b < e) {
    if (s[b] < 0x80) {
      if (!ascii_space(s[b])) break;
      ++b;
      continue;
    }
    int32_t next = b;
    UChar32 c;
    U8_NEXT(s, next, e, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    b = next;
  }
  while (e > b) {
    if (s[e - 1] < 0x80) {
      if (!ascii_space(s[e - 1])) break;
      --e;
      continue;
    }
    int32_t prev = e;
    UChar32 c;
    U8_PREV(s, b, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    e = prev;
  }
  return text.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
}

Result<Column> str_len(const Frame& frame, std::string_view column) {
  SV_ASSIGN(TextValues t, text_values(frame, column));
  Column out(ColumnType::int64());
  out.len = t.n;
  out.data.resize(t.n * 8);
  int64_t* dst = out.values<int64_t>();
  parallel_for(t.n, kGrain, [&](std::size_t b, std::size_t e) {
    if (t.ascii) {
      for (std::size_t i = b; i < e; ++i) dst[i] = t.off[i + 1] - t.off[i];
      return;
    }
    for (std::size_t i = b; i < e; ++i) {
      const std::string_view s = usable(t, i);
      int64_t cont = 0;
      for (unsigned char c : s) cont += (c & 0xC0) == 0x80;
      dst[i] = static_cast<int64_t>(s.size()) - cont;
    }
  });
  out.validity = copy_validity(t);
  return out;
}

Result<Column> str_lower(const Frame& frame, std::string_view column) { return case_column(frame, column, false); }
Result<Column> str_upper(const Frame& frame, std::string_view column) { return case_column(frame, column, true); }

Result<Column> str_trim(const Frame& frame, std::string_view column) {
  SV_ASSIGN(TextValues t, text_values(frame, column));
  SV_ASSIGN(Column out, build_text_column(t.n, [&](uint64_t i, std::string& text) {
    if (t.valid && !t.valid[i]) return;
    if (t.ascii) {
      const std::string_view s = t.row(i);
      std::size_t b = 0, e = s.size();
      while (b < e && ascii_space(static_cast<unsigned char>(s[b]))) ++b;
      while (e > b && ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
      text.append(s.data() + b, e - b);
      return;
    }
    text += utf8_trim(usable(t, i));
  }, row_bytes(t)));
  out.validity = copy_validity(t);
  return out;
}

Result<Column> str_contains(const Frame& frame, std::string_view column, std::string_view pattern) {
  SV_ASSIGN(TextValues t, text_values(frame, column));
  Column out(ColumnType::boolean());
  out.len = t.n;
  out.data.resize(t.n);
  uint8_t* dst = out.data.data();
  if (pattern.empty()) {
    if (t.n) std::memset(dst, 1, t.n);
  } else {
    // Search each range of rows as one run of bytes; a hit counts for the row
    // it starts in when it also ends there.
    parallel_for(t.n, kGrain, [&](std::size_t b, std::size_t e) {
      std::memset(dst + b, 0, e - b);
      const char* base = t.data;
      std::size_t pos = t.off[b];
      const std::size_t end = t.off[e];
      std::size_t row = b;
      while (pos < end) {
        const void* hit = memmem(base + pos, end - pos, pattern.data(), pattern.size());
        if (!hit) break;
        const std::size_t at = static_cast<const char*>(hit) - base;
        while (t.off[row + 1] <= at) ++row;  // the row holding byte `at`
        if (at + pattern.size() <= t.off[row + 1]) {
          dst[row] = t.ascii || !usable(t, row).empty();
          pos = t.off[row + 1];
          ++row;
          while (row < e && t.off[row + 1] <= pos) ++row;
        } else {
          pos = at + 1;
        }
      }
    });
  }
  out.validity = copy_validity(t);
  return out;
}

namespace {

// First occurrence of needle (m >= 1 bytes) in [p, p + n): short needles scan
// for their first byte and compare the rest, long ones go to memmem.
inline const char* find_bytes(const char* p, std::size_t n, const char* needle, std::size_t m) {
  if (m > 16) return static_cast<const char*>(memmem(p, n, needle, m));
  const char* end = p + n;
  while (static_cast<std::size_t>(end - p) >= m) {
    const char* c = static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(end - p) - m + 1));
    if (!c) return nullptr;
    if (std::memcmp(c + 1, needle + 1, m - 1) == 0) return c;
    p = c + 1;
  }
  return nullptr;
}

// One row of str_replace, the general way.
void replace_row(const TextValues& t, uint64_t i, std::string_view from, std::string_view to, std::string& text) {
  if (t.valid && !t.valid[i]) return;
  const std::string_view s = usable(t, i);
  if (from.empty()) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t k = 0;
    while (k < s.size() && text.size() <= UINT32_MAX) {
      std::size_t bad = 0;
      const std::size_t w = utf8_sequence(u, s.size(), k, bad);
      text += to;
      text.append(s.data() + k, w ? w : 1);
      k += w ? w : 1;
    }
    text += to;
    return;
  }
  std::size_t pos = 0;
  while (pos < s.size() && text.size() <= UINT32_MAX) {
    const char* hit = find_bytes(s.data() + pos, s.size() - pos, from.data(), from.size());
    if (!hit) break;
    const std::size_t at = hit - s.data();
    text.append(s.data() + pos, at - pos);
    text += to;
    pos = at + from.size();
  }
  text.append(s.data() + pos, s.size() - pos);
}

// True when every row of [b, e) is valid UTF-8 on its own: the bytes are
// valid together and no row starts inside a sequence.
bool rows_valid(const TextValues& t, uint64_t b, uint64_t e) {
  const uint32_t* o = t.off;
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(t.data + o[b]), o[e] - o[b])) return false;
  for (uint64_t r = b; r < e; ++r)
    if (o[r] < o[e] && (static_cast<unsigned char>(t.data[o[r]]) & 0xC0) == 0x80) return false;
  return true;
}

// Rows [b, e) of a column without NULLs whose rows are all valid: the byte
// run is searched once and copied between the hits.
bool replace_run(const TextValues& t, uint64_t b, uint64_t e, std::string_view from, std::string_view to,
                 text_detail::Chunk& ch) {
  const uint32_t* o = t.off;
  const char* base = t.data;
  std::string& out = ch.bytes;
  const std::size_t end = o[e];
  std::size_t pos = o[b], copied = o[b];
  uint64_t row = b;
  out.reserve(end - o[b]);
  auto close_rows = [&](std::size_t upto) {
    while (row < e && o[row + 1] <= upto) {
      out.append(base + copied, o[row + 1] - copied);
      copied = o[row + 1];
      ch.ends[row - b] = static_cast<uint32_t>(out.size());
      ++row;
    }
  };
  while (pos < end) {
    const char* hit = find_bytes(base + pos, end - pos, from.data(), from.size());
    if (!hit) break;
    const std::size_t at = hit - base;
    close_rows(at);
    if (at + from.size() <= o[row + 1]) {
      out.append(base + copied, at - copied);
      out += to;
      copied = pos = at + from.size();
      if (out.size() > UINT32_MAX) return false;
    } else {
      pos = at + 1;  // the hit runs into the next row
    }
  }
  close_rows(end);
  return out.size() <= UINT32_MAX;
}

}  // namespace

// Rows [b, e) like replace_run, written at dst (room for the rows' own
// bytes: the replacement is not longer than what it replaces); row ends
// relative to dst go to ends[0 .. e - b). Returns the bytes written.
std::size_t shrink_run(const TextValues& t, uint64_t b, uint64_t e, std::string_view from, std::string_view to,
                       char* dst, uint32_t* ends) {
  const uint32_t* o = t.off;
  const char* base = t.data;
  const std::size_t end = o[e];
  std::size_t pos = o[b], copied = o[b];
  char* w = dst;
  uint64_t row = b;
  auto copy = [&](std::size_t upto) {
    std::memcpy(w, base + copied, upto - copied);
    w += upto - copied;
    copied = upto;
  };
  auto close_rows = [&](std::size_t upto) {
    while (row < e && o[row + 1] <= upto) {
      copy(o[row + 1]);
      ends[row - b] = static_cast<uint32_t>(w - dst);
      ++row;
    }
  };
  if (t.ascii || rows_valid(t, b, e)) {
    while (pos < end) {
      const char* hit = find_bytes(base + pos, end - pos, from.data(), from.size());
      if (!hit) break;
      const std::size_t at = hit - base;
      close_rows(at);
      if (at + from.size() <= o[row + 1]) {
        copy(at);
        std::memcpy(w, to.data(), to.size());
        w += to.size();
        copied = pos = at + from.size();
      } else {
        pos = at + 1;
      }
    }
    close_rows(end);
    return static_cast<std::size_t>(w - dst);
  }
  std::string text;
  for (uint64_t r = b; r < e; ++r) {
    text.clear();
    replace_row(t, r, from, to, text);
    std::memcpy(w, text.data(), text.size());
    w += text.size();
    ends[r - b] = static_cast<uint32_t>(w - dst);
  }
  return static_cast<std::size_t>(w - dst);
}

// str_replace of a column without NULLs by a text no longer than the one it
// replaces: each range of rows is written over its own bytes' slot of the
// result, then the gaps are closed.
Column replace_shrinking(const TextValues& t, std::string_view from, std::string_view to) {
  constexpr uint64_t kRows = 1 << 14;
  const uint64_t n = t.n;
  const uint32_t first = t.off[0];
  const std::size_t ranges = static_cast<std::size_t>((n + kRows - 1) / kRows);
  Column out(ColumnType::utf8());
  out.len = n;
  out.data.resize(t.off[n] - first);
  out.offsets.emplace(n + 1);
  char* data = reinterpret_cast<char*>(out.data.data());
  uint32_t* off = out.offsets->data();
  off[0] = 0;
  std::vector<uint64_t> used(ranges);
  parallel_each(ranges, [&](std::size_t k) {
    const uint64_t b = k * kRows, e = std::min(n, b + kRows);
    used[k] = shrink_run(t, b, e, from, to, data + (t.off[b] - first), off + b + 1);
  });
  out.data.resize(close_text_gaps(data, off, n, kRows, used, [&](std::size_t k) { return t.off[k * kRows] - first; }));
  return out;
}

Result<Column> str_replace(const Frame& frame, std::string_view column, std::string_view from, std::string_view to) {
  SV_ASSIGN(TextValues t, text_values(frame, column));
  if (!from.empty() && to.size() <= from.size() && !t.valid) return replace_shrinking(t, from, to);
  using text_detail::Chunk;
  using text_detail::kChunkRows;
  const std::size_t count = static_cast<std::size_t>((t.n + kChunkRows - 1) / kChunkRows);
  std::vector<Chunk> chunks(count);
  std::atomic<bool> too_big{false};
  std::atomic<uint64_t> total{0};
  parallel_each(count, [&](std::size_t k) {
    Chunk& ch = chunks[k];
    const uint64_t b = k * kChunkRows, e = std::min<uint64_t>(t.n, b + kChunkRows);
    ch.ends.resize(e - b);
    bool ok;
    if (!from.empty() && !t.valid && (t.ascii || rows_valid(t, b, e))) {
      ok = replace_run(t, b, e, from, to, ch);
    } else {
      ok = true;
      for (uint64_t r = b; r < e && ok; ++r) {
        replace_row(t, r, from, to, ch.bytes);
        ok = ch.bytes.size() <= UINT32_MAX;
        ch.ends[r - b] = static_cast<uint32_t>(ch.bytes.size());
      }
    }
    if (!ok || total.fetch_add(ch.bytes.size()) + ch.bytes.size() > UINT32_MAX) too_big.store(true);
  });
  if (too_big.load()) return make_error(ErrorKind::InvalidInput, "text result reaches 4 GiB");
  SV_ASSIGN(Column out, text_detail::assemble(chunks, t.n));
  out.validity = copy_validity(t);
  return out;
}

}  // namespace sorvan
