#include "engine/base/json_scan.h"

#include <fast_float/fast_float.h>

#include <charconv>
#include <cmath>
#include <cstring>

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

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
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
    const char e = i + 1 < n ? in[i + 1] : '\\';
    i += 2;
    uint32_t cp;
    switch (e) {
      case 'b': cp = '\b'; break;
      case 'f': cp = '\f'; break;
      case 'n': cp = '\n'; break;
      case 'r': cp = '\r'; break;
      case 't': cp = '\t'; break;
      case 'u':
        cp = hex4_at(in, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // a checked high surrogate has its low half next
          const uint32_t lo = hex4_at(in, i + 2);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        break;
      default: cp = static_cast<unsigned char>(e); break;  // '"', '\\', '/'
    }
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
// (n when there is none). Eight bytes at a time: each test marks the high bit
// of the bytes it matches, and the lowest marked byte is exact.
inline std::size_t plain_run(const unsigned char* p, std::size_t i, std::size_t n) {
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
  const unsigned char* p = p_;
  const std::size_t n = n_, start = i_;
  std::size_t i = i_;
  const bool negative = p[i] == '-';
  if (negative) ++i;
  if (i >= n) return fail();
  if (p[i] == '0') {
    ++i;
  } else if (p[i] >= '1' && p[i] <= '9') {
    while (i < n && is_digit(p[i])) ++i;
  } else {
    return fail();
  }
  integral = true;
  if (i < n && p[i] == '.') {
    integral = false;
    const std::size_t d = ++i;
    while (i < n && is_digit(p[i])) ++i;
    if (i == d) return fail();
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    integral = false;
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    const std::size_t d = i;
    while (i < n && is_digit(p[i])) ++i;
    if (i == d) return fail();
  }
  i_ = i;
  // Integers of up to 18 digits fit 64 bits; only longer ones and
  // fractions need reading to judge their range.
  if (integral && i - start - (negative ? 1 : 0) <= 18) return true;
  const char* b = reinterpret_cast<const char*>(p) + start;
  if (!number_in_range(b, b + (i - start), integral)) return fail();
  return true;
}

bool Scanner::scan_string(bool& escaped) {
  ++i_;  // opening quote
  while (true) {
    i_ = plain_run(p_, i_, n_);
    if (i_ >= n_) return fail();
    const unsigned char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t w = utf8_sequence(p_, n_, i_, bad);
      if (w == 0) return fail();
      i_ += w;
      continue;
    }
    if (c < 0x20) return fail();
    // A backslash escape.
    escaped = true;
    ++i_;
    if (i_ >= n_) return fail();
    switch (p_[i_++]) {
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
          if (n_ - i_ < 4) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(p_[i_ + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          i_ += 4;
          return true;
        };
        uint32_t cp;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') return fail();
          i_ += 2;
          uint32_t lo;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail();
        }
        break;
      }
      default: return fail();
    }
  }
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
