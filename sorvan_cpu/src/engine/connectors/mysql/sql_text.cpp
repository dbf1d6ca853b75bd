/*
 * Builds the SQL text the MySQL connector sends and the text of the values it writes. Identifiers
 * are quoted by the shared quoting helpers in backtick style, and insert_statement and
 * load_data_statement build on that quoting. append_value_text renders one cell, and
 * append_load_rows feeds it to the shared delimited-row writer. That writer quotes only
 * variable-width columns, so the bare word NULL stays distinct from any text.
 */
#include "engine/connectors/mysql/sql_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/sql_names.h"
#include "engine/connectors/sql_write.h"

namespace sorvan::mysql {

// Each of the three wrappers passes kBacktickQuoted to a shared helper, so every check and error
// comes from there.
Result<std::string> quote_identifier(std::string_view name) { return quote_sql_identifier(kBacktickQuoted, name); }

Result<std::string> quote_table_name(std::string_view table) { return quote_sql_table_name(kBacktickQuoted, table); }

Result<std::string> quote_identifier_list(std::span<const std::string> names) {
  return quote_sql_identifier_list(kBacktickQuoted, names);
}

Result<std::string> insert_statement(const std::string& table, const std::vector<std::string>& columns,
                                     const std::string& mode, const std::vector<std::string>& keys,
                                     uint64_t rows) {
  SV_ASSIGN(std::string table_sql, quote_table_name(table));
  SV_ASSIGN(std::string columns_sql, quote_identifier_list(columns));
  std::string row;
  for (std::size_t i = 0; i < columns.size(); ++i) row += i ? ", ?" : "?";
  std::string marks;
  // Each row adds its placeholders plus the four bytes of the "), (" separator, so the string is
  // sized once.
  marks.reserve((row.size() + 4) * rows);
  // The format supplies the outer parentheses, so two rows of two columns give VALUES (?, ?), (?,
  // ?).
  for (uint64_t r = 0; r < rows; ++r) {
    if (r) marks += "), (";
    marks += row;
  }
  // Any mode but "upsert", or an upsert with no keys, gives a plain INSERT.
  if (mode != "upsert" || keys.empty())
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table_sql, columns_sql, marks);
  // ON DUPLICATE KEY names no key, so a key the frame does not have would
  // pass unnoticed: the statement would update on whatever key clashes.
  for (const std::string& k : keys)
    if (std::find(columns.begin(), columns.end(), k) == columns.end())
      return make_error(ErrorKind::InvalidInput, fmt::format("the upsert key '{}' is not a column of the frame", k));
  std::string sets;
  for (const std::string& c : columns) {
    // Key columns stay out of the update list: with columns a, b and key a, the list is `b` =
    // VALUES(`b`).
    if (std::find(keys.begin(), keys.end(), c) != keys.end()) continue;
    SV_ASSIGN(std::string q, quote_identifier(c));
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = VALUES({})", q, q);
  }
  // Every column a key: an existing row stays as it is. (Not INSERT IGNORE,
  // which turns every fault of a row, a value too long or out of range
  // included, into a warning and stores the value changed.)
  if (sets.empty()) {
    // Only the first key is named; assigning it to itself turns the duplicate into an update that
    // changes nothing.
    SV_ASSIGN(std::string k, quote_identifier(keys.front()));
    return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {} = {}", table_sql, columns_sql,
                       marks, k, k);
  }
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {}", table_sql, columns_sql, marks,
                     sets);
}

Result<std::string> load_data_statement(const std::string& table, const std::vector<std::string>& columns,
                                        std::string_view file_name) {
  SV_ASSIGN(std::string table_sql, quote_table_name(table));
  SV_ASSIGN(std::string columns_sql, quote_identifier_list(columns));
  // ESCAPED BY '' turns off backslash escapes, which matches append_load_rows: it quotes texts by
  // doubling inner double quotes and ends each line with a bare newline.
  return fmt::format(
      "LOAD DATA LOCAL INFILE '{}' INTO TABLE {} CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' "
      "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' ({})",
      file_name, table_sql, columns_sql);
}

bool append_value_text(std::string& out, const Column& c, uint64_t row) {
  switch (c.dtype.tag) {
    case TypeTag::Int64: {
      // 24 bytes hold any int64: at most 19 digits and a sign.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, c.value_at<int64_t>(row));
      out.append(buf, r.ptr);
      return true;
    }
    case TypeTag::Float64: append_float_text(out, c.value_at<double>(row)); return true;
    // A boolean is read one byte per row straight from the data buffer, and any nonzero byte gives
    // 1.
    case TypeTag::Boolean: out.push_back(c.data[row] ? '1' : '0'); return true;
    case TypeTag::Date:
    case TypeTag::Timestamp: {
      const int64_t v = c.value_at<int64_t>(row);
      const auto t = c.dtype.tag == TypeTag::Date ? format_date(v) : format_timestamp(v, true);
      // An empty result from the formatter means the value lies outside the calendar's years; the
      // caller reports it.
      if (!t) return false;
      out += *t;
      return true;
    }
    case TypeTag::Decimal: out += format_decimal(c.value_at<int64_t>(row), c.dtype.scale); return true;
    case TypeTag::Utf8:
    case TypeTag::Json: {
      const std::string_view t = c.text(row);
      if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) out.append(t);
      else append_utf8_lossy(out, t);
      return true;
    }
  }
  // Reached only for a tag none of the cases names; such a cell appends nothing.
  return true;
}

Status append_load_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                        uint64_t begin, uint64_t end) {
  return append_delimited_rows(out, columns, names, begin, end, "NULL",
                               [](std::string& o, const Column& c, uint64_t row) {
                                 // Fixed-width types, Date and Timestamp included, go unquoted,
                                 // and their false result is handed back to append_delimited_rows.
                                 if (!c.dtype.is_variable()) return append_value_text(o, c, row);
                                 // Variable-width text is always double-quoted, so an empty text
                                 // or the text NULL is never read back as the unquoted NULL word.
                                 const std::string_view t = c.text(row);
                                 if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size()))
                                   append_double_quoted(o, t);
                                 else
                                   append_double_quoted(o, utf8_lossy(t));
                                 return true;
                               });
}

}  // namespace sorvan::mysql
