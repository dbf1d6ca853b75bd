// SQL tokenizer: words, delimited identifiers ("x" and `x`), 'strings' with ''
// escapes, numbers, operators and punctuation. Comments (-- to end of line and
// /* ... */) and white space are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"

namespace sorvan::sql {

enum class TokenKind : uint8_t {
  Word,         // bare identifier or keyword; text as written
  QuotedIdent,  // "x" or `x`; text without quotes, escapes resolved; quote in `quote`
  String,       // 'x'; text without quotes, '' resolved
  Number,       // digits with optional fraction and exponent, as written
  Symbol,       // operator or punctuation: = <> != <= >= <=> == || :: << >> ( ) , . ; + - * / % & | ^ ~ ? [ ] :
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  char quote = 0;
  uint32_t pos = 0;  // byte offset in the text
  std::string text;
};

// Line and column (both from 1) of a byte offset, for messages.
std::string describe_position(std::string_view sql, uint32_t pos);

// Splits the text into tokens, ending with one End token. Fails on an
// unterminated string, identifier or comment and on a character that starts
// no token. Texts longer than 4 GiB are refused.
Result<std::vector<Token>> tokenize(std::string_view sql);

// ASCII upper case of a word.
std::string upper_ascii(std::string_view s);

}  // namespace sorvan::sql
