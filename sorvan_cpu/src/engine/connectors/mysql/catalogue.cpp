#include "engine/connectors/mysql/catalogue.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/text_query.h"
#include "engine/connectors/sql_names.h"

namespace sorvan::mysql {

namespace {

// Levels of views under views followed, and tables looked up on each.
constexpr int kViewDepth = 8;
constexpr std::size_t kNamesPerLevel = 64;

// The schema and name of the writer's table argument as SQL expressions.
std::optional<std::pair<std::string, std::string>> catalogue_key(const std::string& table) {
  auto split = split_sql_table_name(kBacktickQuoted, table);
  if (!split) return std::nullopt;
  const std::vector<std::string>& parts = *split;
  return std::pair{parts.size() == 2 ? catalogue_literal(parts[0]) : std::string("DATABASE()"),
                   catalogue_literal(parts.back())};
}

}  // namespace

std::string catalogue_literal(std::string_view s) {
  std::string hex;
  for (unsigned char c : s) hex += fmt::format("{:02X}", c);
  return hex.empty() ? "''" : fmt::format("CONVERT(X'{}' USING utf8mb4)", hex);
}

std::vector<std::pair<std::string, std::string>> view_table_names(std::string_view d, std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> chain;
  auto end_chain = [&] {
    if (chain.size() >= 2 && out.size() < limit) {
      std::pair<std::string, std::string> p{chain[0], chain[1]};
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
    chain.clear();
  };
  std::size_t i = 0;
  bool after_dot = false;  // the last thing read was a dot right after an identifier
  while (i < d.size()) {
    const char c = d[i];
    if (c == '`') {
      std::string id;
      ++i;
      while (i < d.size()) {
        if (d[i] == '`') {
          if (i + 1 < d.size() && d[i + 1] == '`') {
            id.push_back('`');
            i += 2;
            continue;
          }
          break;
        }
        id.push_back(d[i++]);
      }
      ++i;  // the closing backtick
      if (!after_dot) end_chain();
      chain.push_back(std::move(id));
      after_dot = false;
      if (i < d.size() && d[i] == '.') {
        after_dot = true;
        ++i;
      }
      continue;
    }
    after_dot = false;
    end_chain();
    if (c == '\'' || c == '"') {
      // A quoted string: its doubled quotes and backslash escapes stay inside.
      ++i;
      while (i < d.size()) {
        if (d[i] == '\\' && i + 1 < d.size()) {
          i += 2;
          continue;
        }
        if (d[i] == c) {
          if (i + 1 < d.size() && d[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
    }
    ++i;
  }
  end_chain();
  return out;
}

TableEngine table_engine(const Connection& conn, const std::string& table) {
  const auto key = catalogue_key(table);
  if (!key) return {};
  // Each level looks up a set of names; views found give the next level.
  std::vector<std::pair<std::string, std::string>> level = {*key};
  std::set<std::pair<std::string, std::string>> seen(level.begin(), level.end());
  uint64_t tables = 0, with_transactions = 0;
  std::string first_engine, first_without;
  bool unresolved = false;
  for (int depth = 0; depth < kViewDepth && !level.empty(); ++depth) {
    std::string where;
    for (const auto& [schema, name] : level) {
      if (!where.empty()) where += " OR ";
      where += fmt::format("(t.TABLE_SCHEMA = {} AND t.TABLE_NAME = {})", schema, name);
    }
    const std::string sql = fmt::format(
        "SELECT t.TABLE_TYPE, t.ENGINE, COALESCE(e.TRANSACTIONS = 'YES', 0), v.VIEW_DEFINITION "
        "FROM information_schema.TABLES t LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
        "LEFT JOIN information_schema.VIEWS v ON v.TABLE_SCHEMA = t.TABLE_SCHEMA AND v.TABLE_NAME = t.TABLE_NAME "
        "WHERE {}",
        where);
    auto rows = text_query_rows(conn, sql);
    if (!rows) return {};
    if (depth == 0 && rows->empty()) return {};
    std::vector<std::pair<std::string, std::string>> next;
    for (const auto& row : *rows) {
      if (row.size() != 4) return {};
      if (row[0] && *row[0] == "VIEW") {
        // A definition the server does not show (no SHOW VIEW privilege)
        // names nothing: the view's tables stay unknown.
        const std::vector<std::pair<std::string, std::string>> names =
            row[3] ? view_table_names(*row[3], kNamesPerLevel) : std::vector<std::pair<std::string, std::string>>{};
        if (names.empty()) unresolved = true;
        for (const auto& [schema, name] : names) {
          auto k = std::pair{catalogue_literal(schema), catalogue_literal(name)};
          if (seen.insert(k).second && next.size() < kNamesPerLevel) next.push_back(std::move(k));
        }
        continue;
      }
      ++tables;
      const bool tx = unsigned_cell(row[2]).value_or(0) != 0;
      if (tx) ++with_transactions;
      const std::string engine = row[1] ? *row[1] : std::string();
      if (first_engine.empty()) first_engine = engine;
      if (!tx && first_without.empty()) first_without = engine;
    }
    level = std::move(next);
  }
  // Views still to look into after the last level count as unknown tables.
  if (!level.empty()) unresolved = true;
  if (tables == 0) return {};
  TableEngine out;
  out.rolls_back = !unresolved && with_transactions == tables;
  out.engine = with_transactions == tables ? (unresolved ? std::string() : first_engine) : first_without;
  return out;
}

std::vector<CatalogueColumn> table_columns(const Connection& conn, const std::string& table) {
  const auto key = catalogue_key(table);
  if (!key) return {};
  const std::string sql = fmt::format(
      "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, NUMERIC_SCALE, DATETIME_PRECISION "
      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = {} AND TABLE_NAME = {} ORDER BY ORDINAL_POSITION",
      key->first, key->second);
  auto rows = text_query_rows(conn, sql);
  if (!rows) return {};
  std::vector<CatalogueColumn> out;
  std::optional<std::string> table_name;
  for (const auto& row : *rows) {
    if (row.size() != 6 || !row[0] || !row[1] || !row[2] || !row[3]) return {};
    // The catalogue compares names without letter case: two tables whose
    // names differ only so cannot be told apart.
    if (table_name && *table_name != *row[0]) return {};
    table_name = *row[0];
    out.push_back({*row[1], ascii_lower(*row[2]), ascii_lower(*row[3]),
                   static_cast<unsigned>(std::min<uint64_t>(unsigned_cell(row[4]).value_or(0), 100)),
                   static_cast<unsigned>(std::min<uint64_t>(unsigned_cell(row[5]).value_or(0), 100))});
  }
  return out;
}

}  // namespace sorvan::mysql
