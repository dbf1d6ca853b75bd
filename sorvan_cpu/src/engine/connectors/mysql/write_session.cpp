#include "engine/connectors/mysql/write_session.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/connectors/sql_names.h"

namespace sorvan::mysql {

namespace {

// "Some non-transactional changed tables couldn't be rolled back".
constexpr unsigned kIncompleteRollback = 1196;

// A text literal that needs no escaping whatever the session's mode.
std::string text_literal(std::string_view s) {
  std::string hex;
  for (unsigned char c : s) hex += fmt::format("{:02X}", c);
  return hex.empty() ? "''" : fmt::format("CONVERT(X'{}' USING utf8mb4)", hex);
}

}  // namespace

std::optional<std::vector<std::vector<std::optional<std::string>>>> query_rows(const Connection& conn,
                                                                               const std::string& sql) {
  if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) return std::nullopt;
  MYSQL_RES* r = mysql_store_result(conn.get());
  if (!r) return std::nullopt;
  std::vector<std::vector<std::optional<std::string>>> rows;
  const unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    const unsigned long* lens = mysql_fetch_lengths(r);
    auto& out = rows.emplace_back();
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] && lens) out.emplace_back(std::string(row[i], lens[i]));
      else out.emplace_back(std::nullopt);
    }
  }
  mysql_free_result(r);
  return rows;
}

Status make_session_strict(const Connection& conn) {
  return run_simple(conn, "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')");
}

TableEngine table_engine(const Connection& conn, const std::string& table) {
  auto split = split_sql_table_name(kBacktickQuoted, table);
  if (!split) return {};
  const std::vector<std::string>& parts = *split;
  const std::string schema = parts.size() == 2 ? text_literal(parts[0]) : "DATABASE()";
  const std::string sql = fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(e.TRANSACTIONS = 'YES'), 0), MIN(t.ENGINE) FROM information_schema.TABLES t "
      "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = {} AND t.TABLE_NAME = {}",
      schema, text_literal(parts.back()));
  auto rows = query_rows(conn, sql);
  if (!rows || rows->size() != 1 || (*rows)[0].size() != 3) return {};
  const auto& row = (*rows)[0];
  const uint64_t tables = row[0] ? std::strtoull(row[0]->c_str(), nullptr, 10) : 0;
  const uint64_t with_transactions = row[1] ? std::strtoull(row[1]->c_str(), nullptr, 10) : 0;
  TableEngine out;
  out.rolls_back = tables > 0 && with_transactions == tables;
  if (row[2]) out.engine = *row[2];
  return out;
}

std::string without_execution_row(std::string text) {
  static constexpr std::string_view kAtRow = " at row ";
  const std::size_t at = text.rfind(kAtRow);
  if (at == std::string::npos) return text;
  const std::size_t digits = at + kAtRow.size();
  if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) return text;
  text.erase(at);
  return text;
}

uint64_t execution_row_of(const std::string& text) {
  const std::string bare = without_execution_row(text);
  if (bare.size() == text.size()) return 0;
  return std::strtoull(text.c_str() + bare.size() + 8, nullptr, 10);
}

Status Transaction::begin() {
  auto st = run_simple(conn_, "START TRANSACTION");
  if (!st) return make_error(ErrorKind::Io, "MySQL transaction start failed: " + st.error());
  open_ = true;
  return ok_status();
}

Status Transaction::commit() {
  auto st = run_simple(conn_, "COMMIT");
  if (!st) return make_error(ErrorKind::Io, "MySQL commit failed: " + st.error());
  open_ = false;
  return ok_status();
}

bool Transaction::rollback() {
  if (!open_) return false;
  open_ = false;
  if (mysql_query(conn_.get(), "ROLLBACK") != 0) return false;
  if (mysql_warning_count(conn_.get()) == 0) return false;
  auto rows = query_rows(conn_, "SHOW WARNINGS");
  if (!rows) return false;
  for (const auto& row : *rows)
    if (row.size() >= 2 && row[1] && std::strtoul(row[1]->c_str(), nullptr, 10) == kIncompleteRollback) return true;
  return false;
}

}  // namespace sorvan::mysql
