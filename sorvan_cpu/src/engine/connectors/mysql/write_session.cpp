#include "engine/connectors/mysql/write_session.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "engine/connectors/mysql/text_query.h"
#include "engine/connectors/number_cells.h"
#include "engine/connectors/sql_names.h"

namespace sorvan::mysql {

namespace {

// "Some non-transactional changed tables couldn't be rolled back".
constexpr unsigned kIncompleteRollback = 1196;

// Conditions that say nothing of a row's values: deprecated syntax (1287,
// 1681), statements unsafe for statement-based logging (1592), and what an
// engine without transactions says of a failed statement's rollback (1196,
// 4173).
bool speaks_of_values(unsigned code) {
  return code != 1287 && code != 1681 && code != 1592 && code != kIncompleteRollback && code != 4173;
}

unsigned session_code(const std::optional<std::string>& cell) {
  return static_cast<unsigned>(std::min<uint64_t>(unsigned_cell(cell).value_or(0), 0xFFFFFFFFu));
}

// Whether the last statement left the incomplete-rollback warning.
bool left_changes(const Connection& conn) {
  if (mysql_warning_count(conn.get()) == 0) return false;
  auto rows = text_query_rows(conn, "SHOW WARNINGS");
  if (!rows) return false;
  for (const auto& row : *rows)
    if (row.size() >= 2 && session_code(row[1]) == kIncompleteRollback) return true;
  return false;
}

}  // namespace

Status make_session_strict(const Connection& conn) {
  return run_simple(conn, "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')");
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
  const auto n = read_int_cell(std::string_view(text).substr(bare.size() + 8));
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

std::optional<ServerCondition> changed_value_condition(const Connection& conn, unsigned warning_count) {
  if (warning_count == 0) return std::nullopt;
  auto rows = text_query_rows(conn, "SHOW WARNINGS");
  if (!rows) {
    // The server said there were some but would not list them: the first
    // one, unread, counts.
    return ServerCondition{1, 0,
                           fmt::format("the server reported {} warnings it would not list: {}", warning_count,
                                       rows.error())};
  }
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    if (row.size() < 3) continue;
    const unsigned code = session_code(row[1]);
    if (!speaks_of_values(code)) continue;
    // The message up to a NUL byte it may hold, as the client library's C
    // string reads.
    return ServerCondition{i + 1, code, one_line(row[2] ? row[2]->c_str() : "")};
  }
  // A warning the list leaves out (max_error_count below the count, 0
  // included) may be about a value: it counts as one.
  if (rows->size() < warning_count)
    return ServerCondition{0, 0, fmt::format("the server reported {} warnings but listed {}", warning_count,
                                             rows->size())};
  return std::nullopt;
}

std::optional<uint64_t> condition_row(const Connection& conn, uint64_t index, unsigned code) {
  // SHOW WARNINGS and GET DIAGNOSTICS leave the failed statement's
  // conditions in place; the SELECT that reads the variables comes last.
  if (index == 0) {
    // The error is not always the last condition (an engine without
    // transactions adds notes about its rollback after it).
    auto rows = text_query_rows(conn, "SHOW WARNINGS");
    if (!rows) return std::nullopt;
    for (std::size_t i = 0; i < rows->size() && index == 0; ++i)
      if ((*rows)[i].size() >= 2 && session_code((*rows)[i][1]) == code) index = i + 1;
    if (index == 0) return std::nullopt;
  }
  const std::string get =
      fmt::format("GET DIAGNOSTICS CONDITION {} @sorvan_row = ROW_NUMBER, @sorvan_code = MYSQL_ERRNO", index);
  if (!run_simple(conn, get.c_str()).ok()) return std::nullopt;
  auto rows = text_query_rows(conn, "SELECT @sorvan_row, @sorvan_code");
  if (!rows || rows->size() != 1 || (*rows)[0].size() != 2) return std::nullopt;
  if (session_code((*rows)[0][1]) != code) return std::nullopt;
  const uint64_t row = unsigned_cell((*rows)[0][0]).value_or(0);  // 0: NULL, the server does not say
  if (row == 0) return std::nullopt;
  return row;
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
  return left_changes(conn_);
}

Status Transaction::savepoint() { return run_simple(conn_, "SAVEPOINT sorvan_batch"); }

bool Transaction::back_to_savepoint() {
  if (mysql_query(conn_.get(), "ROLLBACK TO SAVEPOINT sorvan_batch") != 0) return false;
  return !left_changes(conn_);
}

}  // namespace sorvan::mysql
