/*
 * Turns SQL text into a flat vector of tokens in one forward pass, dropping white space and both
 * comment styles, and ends each successful result with an End token positioned at the text length.
 * Each token records the byte offset where it starts, and describe_position converts such an
 * offset into a one-based line and column for messages. The scan stops at the first problem and
 * returns an error naming that position.
 */
#include "engine/sql/parser/lexer.h"

#include <fmt/format.h>

namespace sorvan::sql {

// Only the 26 ASCII letters change, and bytes of multibyte UTF-8 characters are copied unchanged,
// so "café" becomes "CAFé".
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string describe_position(std::string_view sql, uint32_t pos) {
  uint64_t line = 1, col = 1;
  for (std::size_t i = 0; i < pos && i < sql.size(); ++i) {
    if (sql[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(sql[i]) & 0xC0) != 0x80) {
      ++col;  // count characters, not UTF-8 continuation bytes
    }
  }
  return fmt::format("line {}, column {}", line, col);
}

namespace {

// Any byte at or above 0x80 starts a word, so non-ASCII letters in identifiers stay inside one
// Word token.
bool is_word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// Digits and '$' may continue a word but not start one; a leading digit makes a Number instead.
bool is_word_char(unsigned char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view sql) {
  // Positions are stored as uint32_t, so every offset, including the End token's offset n, must be
  // representable.
  if (sql.size() >= UINT32_MAX) return make_error("SQL text too long");
  std::vector<Token> out;
  const std::size_t n = sql.size();
  std::size_t i = 0;
  // at returns 0 past the end, so lookahead such as at(i + 1) needs no bounds test; 0 is in none
  // of the character classes tested below.
  auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(sql[k]) : 0; };
  auto fail = [&](std::string what, std::size_t p) {
    return make_error(fmt::format("{} at {}", what, describe_position(sql, static_cast<uint32_t>(p))));
  };
  while (i < n) {
    unsigned char c = at(i);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // The newline is not consumed here; the next turn skips it as white space. A comment on the
    // last line simply runs to the end of the text.
    if (c == '-' && at(i + 1) == '-') {
      while (i < n && sql[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      std::size_t start = i;
      i += 2;
      bool closed = false;
      while (i < n) {
        if (sql[i] == '*' && at(i + 1) == '/') {
          i += 2;
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) return fail("Unterminated comment", start);
      continue;
    }
    Token t;
    // For quoted tokens the position is that of the opening quote.
    t.pos = static_cast<uint32_t>(i);
    if (is_word_start(c)) {
      std::size_t s = i;
      while (i < n && is_word_char(at(i))) ++i;
      t.kind = TokenKind::Word;
      t.text.assign(sql.substr(s, i - s));
    } else if (c == '"' || c == '`' || c == '\'') {
      const char q = static_cast<char>(c);
      // text collects the content without the quotes, and a doubled quote adds one quote
      // character, so 'it''s' yields it's. An unterminated token reports the position of its
      // opening quote.
      std::size_t start = i++;
      bool closed = false;
      while (i < n) {
        if (sql[i] == q) {
          if (at(i + 1) == static_cast<unsigned char>(q)) {  // doubled quote: one literal quote
            t.text.push_back(q);
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        t.text.push_back(sql[i++]);
      }
      if (!closed)
        return fail(q == '\'' ? "Unterminated string literal" : "Unterminated quoted identifier", start);
      if (q == '\'') {
        t.kind = TokenKind::String;
      } else {
        t.kind = TokenKind::QuotedIdent;
        t.quote = q;
      }
    } else if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) {
      std::size_t s = i;
      while (is_digit(at(i))) ++i;
      if (at(i) == '.') {
        ++i;
        while (is_digit(at(i))) ++i;
      }
      if ((at(i) == 'e' || at(i) == 'E') &&
          (is_digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && is_digit(at(i + 2))))) {
        i += 2;
        while (is_digit(at(i))) ++i;
      }
      t.kind = TokenKind::Number;
      t.text.assign(sql.substr(s, i - s));
    } else {
      // Longest match first, so "<=>" is not split into "<=" and ">", and "<>" is not split into
      // "<" and ">".
      static constexpr std::string_view three[] = {"<=>"};
      static constexpr std::string_view two[] = {"<=", ">=", "<>", "!=", "==", "||", "::", "<<", ">>"};
      static constexpr std::string_view one = "=<>+-*/%(),.;&|^~?[]:";
      std::string_view rest = sql.substr(i);
      std::size_t len = 0;
      for (auto s : three)
        if (rest.starts_with(s)) len = 3;
      if (!len)
        for (auto s : two)
          if (rest.starts_with(s)) len = 2;
      if (!len && one.find(static_cast<char>(c)) != std::string_view::npos) len = 1;
      if (!len) {
        // A printable ASCII character is shown quoted, as in "Unexpected character '@'"; any other
        // byte is shown in hex, such as "byte 0x01".
        std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                                  : fmt::format("byte 0x{:02X}", c);
        return fail(fmt::format("Unexpected character {}", shown), i);
      }
      t.kind = TokenKind::Symbol;
      t.text.assign(rest.substr(0, len));
      i += len;
    }
    out.push_back(std::move(t));
  }
  // The End token lets the parser look ahead without running off the vector.
  Token end;
  end.kind = TokenKind::End;
  end.pos = static_cast<uint32_t>(n);
  out.push_back(std::move(end));
  return out;
}

}  // namespace sorvan::sql
