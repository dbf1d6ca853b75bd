/*
 * Parses JSON text into a tree of Value nodes, reads nodes into typed results, and writes values
 * back as text. Parser makes one recursive-descent pass. It keeps the byte index i_ and a
 * line/column cursor that advances only when a position is needed: at the end of each value and on
 * failure. A failure stores its message and position and returns false up the call chain, and run
 * turns that into an error. Each Value keeps its end position, which the readers put into their
 * "invalid type" and "invalid value" messages.
 */
#include "engine/base/json.h"

#include "engine/base/utf8.h"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace sorvan::json {

// Linear search over the parallel keys and items vectors. With duplicate keys the first one wins,
// and any value that is not an object gives nullptr.
const Value* Value::get(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::string at(std::string_view message, Pos p) {
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

namespace {

class Parser {
 public:
  Parser(std::string_view s, int max_depth) : s_(s), max_depth_(max_depth) {}

  // The whole text must be one value with only whitespace around it; trailing bytes are reported
  // at the first of them.
  Result<Value> run() {
    skip_ws();
    Value v;
    if (!parse_value(v, 0)) return make_error(at(err_, err_pos_));
    skip_ws();
    if (i_ < s_.size()) {
      advance_to(i_ + 1);
      return make_error(at("trailing characters", pos_));
    }
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int max_depth_;
  Pos pos_{1, 0};           // position of the last consumed character
  std::size_t pos_at_ = 0;  // bytes accounted for in pos_
  std::string err_;
  Pos err_pos_;

  // Moves the line/column cursor to cover bytes [pos_at_, upto).
  void advance_to(std::size_t upto) {
    // The cursor only moves forward, so an upto below pos_at_ leaves it unchanged. Columns count
    // bytes, not characters.
    upto = std::min(upto, s_.size());
    for (; pos_at_ < upto; ++pos_at_) {
      if (s_[pos_at_] == '\n') { pos_.line++; pos_.column = 0; }
      else pos_.column++;
    }
  }
  // Called at the end of each value so that its position is recorded on the node.
  Pos here() { advance_to(i_); return pos_; }

  // Only the first failure is stored, because every caller returns false at once and nothing runs
  // afterwards to overwrite it.
  bool fail(std::string msg, std::size_t upto) {
    advance_to(upto);
    err_ = std::move(msg);
    err_pos_ = pos_;
    return false;
  }
  // End-of-input errors point past the last byte.
  bool fail_eof(const char* what) { return fail(fmt::format("EOF while parsing {}", what), s_.size()); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
      else break;
    }
  }

  // The first byte chooses the form; depth counts the enclosing arrays and objects.
  bool parse_value(Value& v, int depth) {
    if (i_ >= s_.size()) return fail_eof("a value");
    char c = s_[i_];
    switch (c) {
      case '{': return parse_object(v, depth);
      case '[': return parse_array(v, depth);
      case '"':
        v.kind = Kind::String;
        if (!parse_string(v.text)) return false;
        v.end = here();
        return true;
      case 't': return parse_literal(v, "true", Kind::Bool, true);
      case 'f': return parse_literal(v, "false", Kind::Bool, false);
      case 'n': return parse_literal(v, "null", Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        return fail("expected value", i_ + 1);
    }
  }

  // Matches the word byte by byte without checking what follows it, so in "truex" the literal ends
  // before 'x' and the caller reports what is left.
  bool parse_literal(Value& v, std::string_view word, Kind k, bool b) {
    for (std::size_t j = 0; j < word.size(); ++j) {
      if (i_ + j >= s_.size()) return fail_eof("a value");
      if (s_[i_ + j] != word[j]) return fail("expected ident", i_ + j + 1);
    }
    i_ += word.size();
    v.kind = k;
    v.boolean = b;
    v.end = here();
    return true;
  }

  // Follows the JSON number grammar: an optional '-', then a single 0 or digits not starting with
  // 0, then an optional fraction and exponent that each need a digit. "01" stops after the "0".
  bool parse_number(Value& v) {
    std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return fail_eof("a value");
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail("invalid number", i_ + 1);
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return i_ >= s_.size() ? fail_eof("a value") : fail("invalid number", i_ + 1);
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == d) return i_ >= s_.size() ? fail_eof("a value") : fail("invalid number", i_ + 1);
    }
    v.kind = Kind::Number;
    // The literal's own text is kept so that write_value can repeat it unchanged.
    v.text.assign(s_.substr(start, i_ - start));
    v.is_integer = integral;
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    // An integer tries int64 first, then uint64 for non-negative text. "18446744073709551615" fits
    // only u64, and "-9223372036854775809" fits neither and keeps only its double.
    if (integral) {
      int64_t iv;
      auto r = std::from_chars(b, e, iv);
      if (r.ec == std::errc() && r.ptr == e) {
        v.fits_i64 = true;
        v.int_value = iv;
        if (iv >= 0) { v.fits_u64 = true; v.uint_value = static_cast<uint64_t>(iv); }
      } else if (*b != '-') {
        uint64_t uv;
        auto r2 = std::from_chars(b, e, uv);
        if (r2.ec == std::errc() && r2.ptr == e) { v.fits_u64 = true; v.uint_value = uv; }
      }
    }
    // A literal beyond the double range is refused whatever its form: an
    // integer of 400 digits is as far out of range as 1e400.
    double d = 0;
    auto fr = fast_float::from_chars(b, e, d);
    // Fails when the double is infinite, or when fast_float reports an error for a value that no
    // 64-bit integer holds; the error points at the end of the number.
    if ((fr.ec != std::errc() && !v.fits_i64 && !v.fits_u64) || std::isinf(d)) return fail("number out of range", i_);
    v.number = d;
    v.end = here();
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits, advancing i_ past each one.
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail_eof("a string");
      int h = hexval(s_[i_]);
      if (h < 0) return fail("invalid escape", i_ + 1);
      out = out * 16 + h;
      ++i_;
    }
    return true;
  }

  // Encodes one code point as one to four UTF-8 bytes; for example, U+00E9 gives 0xC3 0xA9.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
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

  // Reads a string literal starting at the opening quote. A string holding
  // bytes that are not UTF-8 is refused.
  bool parse_string(std::string& out) {
    ++i_;  // opening quote
    out.clear();
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    while (true) {
      // Unescaped bytes are copied in runs. Non-ASCII bytes must form a sequence that
      // utf8_sequence accepts, and a width of 0 is refused.
      std::size_t run = i_;
      while (i_ < s_.size()) {
        unsigned char c = u[i_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) { ++i_; continue; }
        std::size_t bad = 0;
        const std::size_t w = utf8_sequence(u, s_.size(), i_, bad);
        if (w == 0) return fail("invalid unicode code point", i_ + 1);
        i_ += w;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail_eof("a string");
      char c = s_[i_];
      if (c == '"') { ++i_; return true; }
      // Raw bytes below 0x20 are refused inside strings; they must be escaped.
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      // escape
      ++i_;
      if (i_ >= s_.size()) return fail_eof("a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(cp)) return false;
          // A trailing surrogate on its own is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return fail_eof("a string");
              return fail("unexpected end of hex escape", i_ + 1);
            }
            i_ += 2;
            uint32_t lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        // Unknown escape letters are refused, with the position of that letter.
        default: return fail("invalid escape", i_);
      }
    }
  }

  bool parse_array(Value& v, int depth) {
    // The top value is at depth 0, so max_depth 1 allows "[1]" but refuses "[[1]]" at the inner
    // bracket.
    if (depth + 1 > max_depth_) return fail("recursion limit exceeded", i_ + 1);
    v.kind = Kind::Array;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') { ++i_; v.end = here(); return true; }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("a list");
      v.items.emplace_back();
      if (!parse_value(v.items.back(), depth + 1)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // A comma must be followed by another element.
        if (i_ < s_.size() && s_[i_] == ']') return fail("trailing comma", i_ + 1);
        continue;
      }
      if (s_[i_] == ']') { ++i_; v.end = here(); return true; }
      return fail("expected `,` or `]`", i_ + 1);
    }
  }

  bool parse_object(Value& v, int depth) {
    if (depth + 1 > max_depth_) return fail("recursion limit exceeded", i_ + 1);
    v.kind = Kind::Object;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') { ++i_; v.end = here(); return true; }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("an object");
      if (s_[i_] != '"') return fail("key must be a string", i_ + 1);
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("an object");
      if (s_[i_] != ':') return fail("expected `:`", i_ + 1);
      ++i_;
      skip_ws();
      // Keys and items grow in step, so keys[i] names items[i]; duplicate keys are all kept.
      v.keys.push_back(std::move(key));
      v.items.emplace_back();
      if (!parse_value(v.items.back(), depth + 1)) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail("trailing comma", i_ + 1);
        continue;
      }
      if (s_[i_] == '}') { ++i_; v.end = here(); return true; }
      return fail("expected `,` or `}`", i_ + 1);
    }
  }
};

}  // namespace

// A new parser is built for each call, so nothing is shared between calls.
Result<Value> parse(std::string_view text, int max_depth) { return Parser(text, max_depth).run(); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Number:
      // Only integers that fit in 64 bits get the integer wording; larger integers are described
      // as floating point.
      if (v.is_integer && (v.fits_i64 || v.fits_u64)) return fmt::format("integer `{}`", v.text);
      return fmt::format("floating point `{}`", v.text);
    case Kind::String: return fmt::format("string {}", quote(v.text));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

static Error type_error(const Value& v, std::string_view expected) {
  return make_error(at(fmt::format("invalid type: {}, expected {}", describe(v), expected), v.end));
}
static Error value_error(const Value& v, std::string_view expected) {
  return make_error(at(fmt::format("invalid value: {}, expected {}", describe(v), expected), v.end));
}

// What a byte-valued field takes, in words: a character is given by its
// code, shown for the character the text gave when it is one.
static std::string byte_value_text(const Value& v) {
  // The example defaults to ';', becomes a tab for a tab string, or shows the given character when
  // the string is one printable ASCII byte other than space, apostrophe or a digit. For example,
  // "|" gives "124 for '|'".
  std::string example = "59 for ';'";
  if (v.is_string() && v.text == "\t") {
    example = "9 for a tab";
  } else if (v.is_string() && v.text.size() == 1) {
    const char c = v.text[0];
    if (c > ' ' && c < 0x7F && c != '\'' && (c < '0' || c > '9')) example = fmt::format("{} for '{}'", int{c}, c);
  }
  return fmt::format("a byte value (a whole number from 0 to 255), such as {}", example);
}

Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected) {
  // An expected name of "u8" switches both error messages to the byte wording.
  const bool byte = expected == "u8";
  // Non-numbers, and numbers with a fraction or exponent such as 3.0, are type errors; negative or
  // too-large integers are value errors.
  if (v.kind != Kind::Number || !v.is_integer) return type_error(v, byte ? byte_value_text(v) : std::string(expected));
  if (!v.fits_u64 || v.uint_value > max) return value_error(v, byte ? byte_value_text(v) : std::string(expected));
  return v.uint_value;
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return type_error(v, "a boolean");
  return v.boolean;
}

Result<std::string> read_string(const Value& v, std::string_view expected) {
  if (v.kind != Kind::String) return type_error(v, expected);
  return v.text;
}

// Only the non-array error takes the caller's kind; the first element that is not a string returns
// read_string's error.
Result<std::vector<std::string>> read_strings(const Value& v, ErrorKind kind) {
  if (!v.is_array())
    return make_error(kind, at(fmt::format("invalid type: {}, expected a sequence", describe(v)), v.end));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    SV_ASSIGN(std::string s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

void write_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default: break;
    }
    // Bytes from 0x20 up, including non-ASCII bytes, stay in the current run and are copied
    // unchanged.
    if (!esc && c >= 0x20) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) out.append(esc);
    else {
      char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
      out.append(u, 6);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

void write_double(std::string& out, double d) {
  // Infinities and NaN have no JSON form and are written as null.
  if (!std::isfinite(d)) { out.append("null"); return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, r.ptr - buf);
  out.append(t);
  // to_chars gives the shortest round-trip text. A double that prints as a whole number gets ".0"
  // appended, so 3.0 is written "3.0" and reads back as a non-integer, while "1e+300" is left as
  // it is.
  if (t.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

void write_value(std::string& out, const Value& v, bool canonical_numbers) {
  switch (v.kind) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.boolean ? "true" : "false"); return;
    case Kind::Number:
      // Canonical mode rebuilds the text from the parsed values. Otherwise the original literal is
      // copied, falling back to the values when a Value has no text.
      if (canonical_numbers && v.is_integer && v.fits_i64) fmt::format_to(std::back_inserter(out), "{}", v.int_value);
      else if (canonical_numbers && v.is_integer && v.fits_u64) fmt::format_to(std::back_inserter(out), "{}", v.uint_value);
      else if (canonical_numbers && !v.is_integer) write_double(out, v.number);
      else if (!v.text.empty()) out.append(v.text);
      else if (v.is_integer && v.fits_i64) fmt::format_to(std::back_inserter(out), "{}", v.int_value);
      else write_double(out, v.number);
      return;
    case Kind::String: write_string(out, v.text); return;
    case Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        write_value(out, v.items[i], canonical_numbers);
      }
      out.push_back(']');
      return;
    case Kind::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        // When keys is shorter than items, a missing key is written as an empty string.
        write_string(out, i < v.keys.size() ? std::string_view(v.keys[i]) : std::string_view());
        out.push_back(':');
        write_value(out, v.items[i], canonical_numbers);
      }
      out.push_back('}');
      return;
  }
}

}  // namespace sorvan::json
