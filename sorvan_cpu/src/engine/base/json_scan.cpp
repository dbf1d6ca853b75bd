#include "engine/base/json_scan.h"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/base/utf8.h"

namespace sorvan::json {

namespace {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number literal (already matching the grammar) lies in the double range
// the way the tree reader judges it: an integer that fits 64 bits always
// does; anything else must read as a finite double.
bool number_in_range(const char* b, const char* e, bool integral) {
  bool fits = false;
  if (integral) {
    int64_t iv;
    auto r = std::from_chars(b, e, iv);
    if (r.ec == std::errc() && r.ptr == e) {
      fits = true;
    } else if (*b != '-') {
      uint64_t uv;
      auto r2 = std::from_chars(b, e, uv);
      fits = r2.ec == std::errc() && r2.ptr == e;
    }
  }
  double d = 0;
  auto fr = fast_float::from_chars(b, e, d);
  return !((fr.ec != std::errc() && !fits) || std::isinf(d));
}

// The UTF-8 bytes of a code point (at most 4) into u; their count.
std::size_t utf8_bytes(uint32_t cp, char* u) {
  if (cp < 0x80) {
    u[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    u[0] = static_cast<char>(0xC0 | (cp >> 6));
    u[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    u[0] = static_cast<char>(0xE0 | (cp >> 12));
    u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  u[0] = static_cast<char>(0xF0 | (cp >> 18));
  u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  u[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void put_utf8(std::string& out, uint32_t cp) {
  char u[4];
  out.append(u, utf8_bytes(cp, u));
}

// A code point as write_string spells it.
void put_escaped(std::string& out, uint32_t cp) {
  static const char* hex = "0123456789abcdef";
  switch (cp) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    default: break;
  }
  if (cp < 0x20) {
    const char u[6] = {'\\', 'u', '0', '0', hex[cp >> 4], hex[cp & 15]};
    out.append(u, 6);
    return;
  }
  put_utf8(out, cp);
}

uint32_t hex4_at(std::string_view s, std::size_t i) {
  uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = i + k < s.size() ? hex_value(static_cast<unsigned char>(s[i + k])) : -1;
    v = v * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  return v;
}

// The code point of the escape at in[i] (a backslash) of a checked string
// literal; i moves past it (past the end when the text is cut short).
uint32_t read_escape(std::string_view in, std::size_t& i) {
  const char e = i + 1 < in.size() ? in[i + 1] : '\\';
  i += 2;
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      uint32_t cp = hex4_at(in, i);
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {  // a checked high surrogate has its low half next
        const uint32_t lo = hex4_at(in, i + 2);
        i += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      return cp;
    }
    default: return static_cast<unsigned char>(e);  // '"', '\\', '/'
  }
}

// Appends the inside of a checked string literal: decoded, or (`quoted`)
// re-escaped the way write_string spells the decoded text. Bytes outside
// escapes are copied as they stand: a checked string holds no quote,
// backslash or control byte outside an escape, so write_string keeps them.
void put_inner(std::string& out, std::string_view in, bool quoted) {
  std::size_t run = 0, i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    if (in[i] != '\\') {
      ++i;
      continue;
    }
    out.append(in.data() + run, i - run);
    const uint32_t cp = read_escape(in, i);
    if (quoted) put_escaped(out, cp);
    else put_utf8(out, cp);
    run = i = std::min(i, n);
  }
  out.append(in.data() + run, n - run);
}

void put_number(std::string& out, std::string_view lit) {
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    // An integer literal is already in its shortest form, but for the sign
    // of zero.
    if (lit == "-0") out.push_back('0');
    else out.append(lit);
    return;
  }
  double d = 0;
  fast_float::from_chars(lit.data(), lit.data() + lit.size(), d);
  write_double(out, d);
}

// The first position at or after i holding a byte a string cannot hold
// as it stands: a quote, a backslash, a control byte or a byte >= 0x80
// (n when there is none). Sixteen bytes at a time where SSE2 is there (a
// signed compare below 0x20 catches control bytes and bytes >= 0x80 at
// once), then eight: each test marks the high bit of the bytes it matches,
// and the lowest marked byte is exact.
inline std::size_t plain_run(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
      i += 16;
    }
  }
#endif
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    const uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & high;
    if (hit) return i + static_cast<std::size_t>(__builtin_ctzll(hit) >> 3);
    i += 8;
  }
  while (i < n) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Reads the string literal whose opening quote is p[i], leaving i past its
// closing quote; `escaped` is set when it holds a backslash escape. False at
// a fault (i then points anywhere).
[[gnu::always_inline]] inline bool string_at(const unsigned char* p, std::size_t n, std::size_t& i, bool& escaped) {
  ++i;  // opening quote
  while (true) {
    i = plain_run(p, i, n);
    if (i >= n) return false;
    const unsigned char c = p[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t w = utf8_sequence(p, n, i, bad);
      if (w == 0) return false;
      i += w;
      continue;
    }
    if (c < 0x20) return false;
    // A backslash escape.
    escaped = true;
    ++i;
    if (i >= n) return false;
    switch (p[i++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) {
          if (n - i < 4) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(p[i + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          i += 4;
          return true;
        };
        uint32_t cp;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (n - i < 2 || p[i] != '\\' || p[i + 1] != 'u') return false;
          i += 2;
          uint32_t lo;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        }
        break;
      }
      default: return false;
    }
  }
}

// Reads the number literal that starts at p[i] ('-' or a digit), leaving i
// past it; `integral` when it has neither fraction nor exponent. False when
// it breaks the grammar or lies outside the double range.
[[gnu::always_inline]] inline bool number_at(const unsigned char* p, std::size_t n, std::size_t& i, bool& integral) {
  const std::size_t start = i;
  const bool negative = p[i] == '-';
  if (negative) ++i;
  if (i >= n) return false;
  if (p[i] == '0') {
    ++i;
  } else if (p[i] >= '1' && p[i] <= '9') {
    while (i < n && is_digit(p[i])) ++i;
  } else {
    return false;
  }
  integral = true;
  if (i < n && p[i] == '.') {
    integral = false;
    const std::size_t d = ++i;
    while (i < n && is_digit(p[i])) ++i;
    if (i == d) return false;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    const std::size_t d = i;
    while (i < n && is_digit(p[i])) ++i;
    if (i == d) return false;
  }
  // Integers of up to 18 digits fit 64 bits; only longer ones and
  // fractions need reading to judge their range.
  if (integral && i - start - (negative ? 1 : 0) <= 18) return true;
  const char* b = reinterpret_cast<const char*>(p) + start;
  return number_in_range(b, b + (i - start), integral);
}

// The escaped string content `in` (checked) decodes to exactly `want`;
// compares code point by code point without building the decoded text.
bool escaped_equals(std::string_view in, std::string_view want) {
  std::size_t i = 0, w = 0;
  const std::size_t n = in.size();
  while (i < n) {
    if (in[i] != '\\') {
      if (w >= want.size() || want[w] != in[i]) return false;
      ++i;
      ++w;
      continue;
    }
    char u[4];
    const std::size_t len = utf8_bytes(read_escape(in, i), u);
    if (want.size() - w < len || std::memcmp(want.data() + w, u, len) != 0) return false;
    w += len;
  }
  return w == want.size();
}

}  // namespace

// --- scanning -----------------------------------------------------------------

bool Scanner::peek(Kind& kind) {
  if (failed_) return false;
  skip_ws();
  if (i_ >= n_) return fail();
  switch (p_[i_]) {
    case '{': kind = Kind::Object; return true;
    case '[': kind = Kind::Array; return true;
    case '"': kind = Kind::String; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case 'n': kind = Kind::Null; return true;
    default:
      if (p_[i_] == '-' || is_digit(p_[i_])) {
        kind = Kind::Number;
        return true;
      }
      return fail();
  }
}

bool Scanner::value(Slice& out) {
  if (failed_) return false;
  skip_ws();
  return scan(out, depth_);
}

bool Scanner::open(char bracket) {
  if (failed_) return false;
  skip_ws();
  if (i_ >= n_ || p_[i_] != static_cast<unsigned char>(bracket) || depth_ + 1 > max_depth_) return fail();
  ++i_;
  ++depth_;
  first_ = true;
  return true;
}

bool Scanner::close(char bracket) {
  // At the closing bracket, or at the comma before the next entry.
  if (p_[i_] == static_cast<unsigned char>(bracket)) {
    ++i_;
    --depth_;
    first_ = false;  // the enclosing container has just read an entry
    return true;
  }
  return false;
}

bool Scanner::next_key(Slice& key) {
  if (failed_ || depth_ == 0) return failed_ ? false : fail();
  skip_ws();
  if (i_ >= n_) return fail();
  if (close('}')) return false;
  if (!first_) {
    if (p_[i_] != ',') return fail();
    ++i_;
    skip_ws();
  }
  first_ = false;
  if (i_ >= n_ || p_[i_] != '"') return fail();
  const std::size_t start = i_;
  bool escaped = false;
  if (!scan_string(escaped)) return false;
  key.kind = Kind::String;
  key.escaped = escaped;
  key.plain = !escaped;
  key.text = std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start);
  skip_ws();
  if (i_ >= n_ || p_[i_] != ':') return fail();
  ++i_;
  return true;
}

bool Scanner::next_item() {
  if (failed_ || depth_ == 0) return failed_ ? false : fail();
  skip_ws();
  if (i_ >= n_) return fail();
  if (close(']')) return false;
  if (!first_) {
    if (p_[i_] != ',') return fail();
    ++i_;
  }
  first_ = false;
  return true;
}

bool Scanner::finish() {
  if (failed_ || depth_ != 0) return false;
  skip_ws();
  return i_ == n_;
}

bool Scanner::scan(Slice& out, int depth) {
  if (i_ >= n_) return fail();
  const std::size_t start = i_;
  const uint32_t changes = changes_;
  out.escaped = false;
  switch (p_[i_]) {
    case '{':
      out.kind = Kind::Object;
      if (!scan_container('}', depth)) return false;
      break;
    case '[':
      out.kind = Kind::Array;
      if (!scan_container(']', depth)) return false;
      break;
    case '"':
      out.kind = Kind::String;
      if (!scan_string(out.escaped)) return false;
      break;
    case 't':
      out.kind = Kind::Bool;
      if (!scan_literal("true")) return false;
      break;
    case 'f':
      out.kind = Kind::Bool;
      if (!scan_literal("false")) return false;
      break;
    case 'n':
      out.kind = Kind::Null;
      if (!scan_literal("null")) return false;
      break;
    default: {
      if (p_[i_] != '-' && !is_digit(p_[i_])) return fail();
      out.kind = Kind::Number;
      bool integral = false;
      if (!scan_number(integral)) return false;
      changes_ += !integral || (i_ - start == 2 && p_[start] == '-' && p_[start + 1] == '0');
      break;
    }
  }
  changes_ += out.escaped;
  out.plain = changes_ == changes;
  out.text = std::string_view(reinterpret_cast<const char*>(p_) + start, i_ - start);
  return true;
}

bool Scanner::scan_literal(std::string_view word) {
  if (n_ - i_ < word.size()) return fail();
  for (std::size_t k = 0; k < word.size(); ++k)
    if (p_[i_ + k] != static_cast<unsigned char>(word[k])) return fail();
  i_ += word.size();
  return true;
}

bool Scanner::scan_number(bool& integral) {
  std::size_t i = i_;
  if (!number_at(p_, n_, i, integral)) return fail();
  i_ = i;
  return true;
}

bool Scanner::scan_string(bool& escaped) {
  std::size_t i = i_;
  if (!string_at(p_, n_, i, escaped)) return fail();
  i_ = i;
  return true;
}

bool Scanner::scan_container(char close, int depth) {
  if (depth + 1 > max_depth_) return fail();
  ++i_;
  skip_ws();
  if (i_ < n_ && p_[i_] == static_cast<unsigned char>(close)) {
    ++i_;
    return true;
  }
  Slice item;
  while (true) {
    if (close == '}') {
      if (i_ >= n_ || p_[i_] != '"') return fail();
      bool escaped = false;
      if (!scan_string(escaped)) return false;
      changes_ += escaped;
      skip_ws();
      if (i_ >= n_ || p_[i_] != ':') return fail();
      ++i_;
      skip_ws();
    }
    if (!scan(item, depth + 1)) return false;
    skip_ws();
    if (i_ >= n_) return fail();
    const unsigned char c = p_[i_++];
    if (c == static_cast<unsigned char>(close)) return true;
    if (c != ',') return fail();
    skip_ws();
  }
}

bool valid(std::string_view text, int max_depth) {
  Scanner s(text, max_depth);
  return s.skip() && s.finish();
}

// One pass of a small state machine: containers are tracked on a stack of
// their kinds rather than by recursion, and the path is followed as a count
// of the open objects that lie on it, so members off the path cost no more
// than checking them.
bool find_path(std::string_view text, std::span<const std::string_view> path, Slice& found, bool& have) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t want = path.size();
  have = false;
  unsigned char closer[kMaxDepth + 1];  // closer[d]: the bracket that closes the container open at depth d
  int depth = 0;
  std::size_t on = 0;     // open objects on the path: those at depths 1..on
  bool enter = want > 0;  // the next value, if an object, lies on the path
  bool mark = want == 0;  // the next value is the one sought
  int target_depth = -1;  // while the sought value is read, the depth it began at
  std::size_t target = 0, i = 0;
  bool escaped = false;  // the last string value read holds an escape
  // Blanks are rare between tokens: each step first tests for the byte it
  // expects and skips blanks only when that fails.
  auto blanks = [&] {
    while (i < n && is_blank(p[i])) ++i;
  };

value:
  if (i >= n) return false;
  if (is_blank(p[i])) {
    blanks();
    if (i >= n) return false;
  }
  if (mark) {
    mark = false;
    target = i;
    target_depth = depth;
  }
  switch (p[i]) {
    case '{':
    case '[': {
      const bool is_object = p[i] == '{';
      if (depth >= kMaxDepth) return false;
      closer[++depth] = is_object ? '}' : ']';
      ++i;
      if (is_object && enter) on = static_cast<std::size_t>(depth);
      enter = false;
      if (i < n && is_blank(p[i])) blanks();
      if (i < n && p[i] == closer[depth]) {
        ++i;
        goto closed;
      }
      if (is_object) goto key;
      goto value;
    }
    case '"':
      escaped = false;
      if (!string_at(p, n, i, escaped)) return false;
      break;
    case 't':
      if (n - i < 4 || std::memcmp(p + i, "true", 4) != 0) return false;
      i += 4;
      break;
    case 'f':
      if (n - i < 5 || std::memcmp(p + i, "false", 5) != 0) return false;
      i += 5;
      break;
    case 'n':
      if (n - i < 4 || std::memcmp(p + i, "null", 4) != 0) return false;
      i += 4;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      bool integral;
      if (!number_at(p, n, i, integral)) return false;
      break;
    }
    default: return false;
  }
  enter = false;

ended:  // a value ends at i, inside the containers open at `depth`
  if (target_depth == depth) {
    found.text = text.substr(target, i - target);
    found.escaped = escaped;  // read just now when the value is a string
    have = true;
    target_depth = -1;
  }
  if (depth == 0) {
    blanks();
    if (i != n) return false;
    goto done;
  }
  if (i < n && is_blank(p[i])) blanks();
  if (i >= n) return false;
  if (p[i] == ',') {
    ++i;
    if (closer[depth] == '}') goto key;
    goto value;
  }
  if (p[i] != closer[depth]) return false;
  ++i;

closed:  // the container at `depth` has just closed
  if (on == static_cast<std::size_t>(depth)) --on;
  --depth;
  goto ended;

key:  // a member's key comes next
  if (i < n && p[i] != '"') blanks();
  if (i >= n || p[i] != '"') return false;
  {
    const std::size_t k = i;
    bool escaped_key = false;
    if (!string_at(p, n, i, escaped_key)) return false;
    const std::size_t end = i;
    if (i < n && p[i] != ':') blanks();
    if (i >= n || p[i] != ':') return false;
    ++i;
    if (on == static_cast<std::size_t>(depth) && on > 0) {
      const std::string_view name(text.data() + k + 1, end - k - 2), seek = path[on - 1];
      const bool same = escaped_key ? escaped_equals(name, seek)
                                : name.size() == seek.size() &&
                                      (name.empty() || (name[0] == seek[0] && std::memcmp(name.data(), seek.data(), name.size()) == 0));
      if (same) {
        // A later member of the same name replaces what an earlier one gave.
        have = false;
        if (on == want) mark = true;
        else enter = true;
      }
    }
    goto value;
  }

done:
  if (have) {
    if (found.text[0] == '"') {
      found.kind = Kind::String;
      found.plain = !found.escaped;
    } else {
      Scanner s(found.text);
      s.value(found);
    }
  }
  return true;
}

// --- writing ------------------------------------------------------------------

void append_decoded(std::string& out, const Slice& s) {
  if (s.escaped) put_inner(out, s.inner(), false);
  else out.append(s.inner());
}

bool decoded_equals(const Slice& s, std::string_view want, std::string& scratch) {
  if (!s.escaped) return s.inner() == want;
  scratch.clear();
  put_inner(scratch, s.inner(), false);
  return scratch == want;
}

void append_compact(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
    } else if (c == '"') {
      std::size_t j = i + 1;
      bool escaped = false;
      while (j < n && text[j] != '"') {
        if (text[j] == '\\') {
          escaped = true;
          ++j;
        }
        ++j;
      }
      j = std::min(j + 1, n);  // past the closing quote
      if (!escaped) {
        out.append(text.data() + i, j - i);
      } else {
        out.push_back('"');
        put_inner(out, text.substr(i + 1, j - i - 2), true);
        out.push_back('"');
      }
      i = j;
    } else if (c == '-' || is_digit(c)) {
      std::size_t j = i + 1;
      while (j < n && (is_digit(static_cast<unsigned char>(text[j])) || text[j] == '.' || text[j] == 'e' ||
                       text[j] == 'E' || text[j] == '+' || text[j] == '-'))
        ++j;
      put_number(out, text.substr(i, j - i));
      i = j;
    } else {
      // Brackets, commas, colons and the letters of true, false and null.
      std::size_t j = i + 1;
      while (j < n && text[j] != '"' && text[j] != '-' && !is_digit(static_cast<unsigned char>(text[j])) &&
             text[j] != ' ' && text[j] != '\n' && text[j] != '\r' && text[j] != '\t')
        ++j;
      out.append(text.data() + i, j - i);
      i = j;
    }
  }
}

void append_element(std::string& out, const Slice& v) {
  if (v.plain) {
    out.append(v.kind == Kind::String ? v.inner() : v.text);
    return;
  }
  switch (v.kind) {
    case Kind::String: append_decoded(out, v); return;
    case Kind::Number: put_number(out, v.text); return;
    case Kind::Object:
    case Kind::Array: append_compact(out, v.text); return;
    case Kind::Bool: out.append(v.text); return;
    case Kind::Null: out.append("null"); return;
  }
}

}  // namespace sorvan::json
