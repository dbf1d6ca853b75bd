/*
 * Builds and checks quoted SQL names for the dialects that SqlQuoting describes.
 * quote_sql_identifier is the single check-and-quote step. split_sql_table_name walks a dotted
 * table argument and runs each part through that step as a check. quote_sql_table_name then quotes
 * the resulting parts and joins them with dots. The remaining helpers read a JSON list of names
 * and fold a client message onto one line.
 */
#include "engine/connectors/sql_names.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "engine/base/json.h"
#include "engine/base/utf8.h"

namespace sorvan {

Result<std::string> quote_sql_identifier(const SqlQuoting& q, std::string_view name) {
  // An empty name passes only with allow_empty, and it then quotes to two bare marks.
  if (name.empty() && !q.allow_empty) return make_error(ErrorKind::InvalidInput, "An identifier cannot be empty");
  if (!name.empty() && std::memchr(name.data(), '\0', name.size()))
    return make_error(ErrorKind::InvalidInput, "An identifier cannot hold a NUL byte");
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
    return make_error(ErrorKind::InvalidInput, "An identifier must be UTF-8");
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(q.mark);
  for (char c : name) {
    out.push_back(c);
    // Only the closing mark is doubled: with kBracketQuoted, a]b becomes [a]]b], while an inner
    // '[' stays single.
    if (c == q.closing()) out.push_back(c);
  }
  out.push_back(q.closing());
  return out;
}

Result<std::vector<std::string>> split_sql_table_name(const SqlQuoting& q, std::string_view table) {
  auto bad = [&](std::string_view why) {
    return make_error(ErrorKind::InvalidInput, fmt::format("Invalid table name '{}': {}", table, why));
  };
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::string part;
    // A part opens a quoted run only when the mark is its very first character; a mark later in an
    // unquoted part is kept as plain text.
    if (i < table.size() && table[i] == q.mark) {
      ++i;
      bool closed = false;
      while (i < table.size()) {
        if (table[i] == q.closing()) {
          // A doubled closing mark stands for one literal mark, so "a""b" yields a"b, and dots
          // inside the marks stay in the part.
          if (i + 1 < table.size() && table[i + 1] == q.closing()) {
            part.push_back(q.closing());
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        part.push_back(table[i++]);
      }
      if (!closed) return bad(q.unterminated);
      // After a closing mark only a dot or the end may follow, so "a"b is rejected rather than
      // joined.
      if (i < table.size() && table[i] != '.') return bad("text after a quoted part");
    } else {
      const std::size_t dot = table.find('.', i);
      const std::size_t stop = dot == std::string_view::npos ? table.size() : dot;
      part.assign(table.substr(i, stop - i));
      i = stop;
    }
    // Empty parts are rejected even for dialects with allow_empty, so "", a..b, .a and an empty
    // argument all fail here.
    if (part.empty()) return bad("empty part");
    // Called only to validate the part (NUL bytes, UTF-8); its quoted text is discarded.
    SV_TRY(quote_sql_identifier(q, part));
    parts.push_back(std::move(part));
    if (i >= table.size()) break;
    ++i;  // the dot
    // A trailing dot, as in a., leaves nothing after it and fails as an empty part.
    if (i >= table.size()) return bad("empty part");
  }
  // The count is checked after the whole argument is parsed, so a malformed part is reported
  // before a count that is too high; kCount covers max_parts up to four, the largest of the shown
  // dialects.
  if (parts.size() > q.max_parts) {
    static constexpr std::string_view kCount[] = {"", "one", "two", "three", "four"};
    return bad(fmt::format("more than {} parts", kCount[q.max_parts]));
  }
  return parts;
}

Result<std::string> quote_sql_table_name(const SqlQuoting& q, std::string_view table) {
  SV_ASSIGN(std::vector<std::string> parts, split_sql_table_name(q, table));
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('.');
    SV_ASSIGN(std::string quoted, quote_sql_identifier(q, parts[k]));
    out += quoted;
  }
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
      space = true;
      continue;
    }
    // A space is emitted only between two non-space characters: leading runs meet an empty out,
    // and trailing runs are never followed by a character, so " a \n b " becomes "a b".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(ch);
  }
  return out;
}

std::vector<std::string> parse_sql_name_list(const std::string& json_text) {
  std::vector<std::string> out;
  auto v = json::parse(json_text);
  if (!v || !v->is_array()) return out;
  for (const json::Value& item : v->items) {
    // One non-string item empties the whole list rather than skipping that item.
    if (!item.is_string()) return {};
    out.push_back(item.text);
  }
  return out;
}

Result<std::string> quote_sql_identifier_list(const SqlQuoting& q, std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    SV_ASSIGN(std::string quoted, quote_sql_identifier(q, names[i]));
    out += quoted;
  }
  return out;
}

}  // namespace sorvan
