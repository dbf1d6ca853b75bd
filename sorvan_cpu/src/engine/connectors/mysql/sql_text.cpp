#include "engine/connectors/mysql/sql_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
// The value texts the two SQL connectors share (shortest plain doubles,
// ISO dates and timestamps).
#include "engine/connectors/postgres/sql_text.h"

namespace sorvan::mysql {

Result<std::string> quote_identifier(std::string_view name) {
  if (name.empty()) return make_error(ErrorKind::InvalidInput, "An identifier cannot be empty");
  if (std::memchr(name.data(), '\0', name.size()))
    return make_error(ErrorKind::InvalidInput, "An identifier cannot hold a NUL byte");
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
    return make_error(ErrorKind::InvalidInput, "An identifier must be UTF-8");
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  out.push_back('`');
  return out;
}

Result<std::string> quote_table_name(std::string_view table) {
  auto bad = [&](std::string_view why) {
    return make_error(ErrorKind::InvalidInput, fmt::format("Invalid table name '{}': {}", table, why));
  };
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::string part;
    if (i < table.size() && table[i] == '`') {
      ++i;
      bool closed = false;
      while (i < table.size()) {
        if (table[i] == '`') {
          if (i + 1 < table.size() && table[i + 1] == '`') {
            part.push_back('`');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        part.push_back(table[i++]);
      }
      if (!closed) return bad("unterminated backtick");
      if (i < table.size() && table[i] != '.') return bad("text after a quoted part");
    } else {
      const std::size_t dot = table.find('.', i);
      const std::size_t stop = dot == std::string_view::npos ? table.size() : dot;
      part.assign(table.substr(i, stop - i));
      i = stop;
    }
    if (part.empty()) return bad("empty part");
    SV_ASSIGN(std::string q, quote_identifier(part));
    parts.push_back(std::move(q));
    if (i >= table.size()) break;
    ++i;  // the dot
    if (i >= table.size()) return bad("empty part");
  }
  if (parts.size() > 2) return bad("more than two parts");
  return parts.size() == 1 ? parts[0] : parts[0] + "." + parts[1];
}

Result<std::string> quote_identifier_list(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    SV_ASSIGN(std::string q, quote_identifier(names[i]));
    out += q;
  }
  return out;
}

Result<std::string> insert_statement(const std::string& table, const std::vector<std::string>& columns,
                                     const std::string& mode, const std::vector<std::string>& keys) {
  SV_ASSIGN(std::string table_sql, quote_table_name(table));
  SV_ASSIGN(std::string columns_sql, quote_identifier_list(columns));
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) marks += i ? ", ?" : "?";
  if (mode != "upsert" || keys.empty())
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", table_sql, columns_sql, marks);
  std::string sets;
  for (const std::string& c : columns) {
    if (std::find(keys.begin(), keys.end(), c) != keys.end()) continue;
    SV_ASSIGN(std::string q, quote_identifier(c));
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = VALUES({})", q, q);
  }
  if (sets.empty()) return fmt::format("INSERT IGNORE INTO {} ({}) VALUES ({})", table_sql, columns_sql, marks);
  return fmt::format("INSERT INTO {} ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {}", table_sql, columns_sql, marks,
                     sets);
}

Result<std::string> load_data_statement(const std::string& table, const std::vector<std::string>& columns,
                                        std::string_view file_name) {
  SV_ASSIGN(std::string table_sql, quote_table_name(table));
  SV_ASSIGN(std::string columns_sql, quote_identifier_list(columns));
  return fmt::format(
      "LOAD DATA LOCAL INFILE '{}' INTO TABLE {} CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' "
      "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' ({})",
      file_name, table_sql, columns_sql);
}

namespace {

void append_quoted_text(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '"') {
      out.append(text.substr(from, i + 1 - from));
      out.push_back('"');
      from = i + 1;
    }
  out.append(text.substr(from));
  out.push_back('"');
}

}  // namespace

Status append_load_rows(std::string& out, std::span<const Column> columns, std::span<const std::string> names,
                        uint64_t begin, uint64_t end) {
  const std::size_t n = columns.size();
  for (uint64_t row = begin; row < end; ++row) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      const Column& c = columns[i];
      if (c.validity && (*c.validity)[row] == 0) {
        out += "NULL";
        continue;
      }
      switch (c.dtype.tag) {
        case TypeTag::Int64: {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, c.value_at<int64_t>(row));
          out.append(buf, r.ptr);
          break;
        }
        case TypeTag::Float64: pg::append_plain_double(out, c.value_at<double>(row)); break;
        case TypeTag::Boolean: out.push_back(c.data[row] ? '1' : '0'); break;
        case TypeTag::Decimal: out += format_decimal(c.value_at<int64_t>(row), c.dtype.scale); break;
        case TypeTag::Date:
        case TypeTag::Timestamp: {
          const int64_t v = c.value_at<int64_t>(row);
          const bool ok = c.dtype.tag == TypeTag::Date ? pg::append_pg_date(out, v) : pg::append_pg_timestamp(out, v);
          if (!ok)
            return make_error(ErrorKind::InvalidInput,
                              fmt::format("column '{}': {} value {} is outside the calendar's years",
                                          i < names.size() ? names[i] : std::string("?"), type_name(c.dtype), v));
          break;
        }
        case TypeTag::Utf8:
        case TypeTag::Json: {
          const std::string_view t = c.text(row);
          if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) append_quoted_text(out, t);
          else append_quoted_text(out, utf8_lossy(t));
          break;
        }
      }
    }
    out.push_back('\n');
  }
  return ok_status();
}

}  // namespace sorvan::mysql
