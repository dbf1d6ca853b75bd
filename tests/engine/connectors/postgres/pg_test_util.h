// Helpers of the tests that talk to the PostgreSQL server that
// tests/servers/postgres.sh starts (scripts/test.sh always starts one). Tests
// that need it skip with a message when SORVAN_TEST_PG_CONN is not set.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/server_test_util.h"

namespace sorvan::test {

inline const char* pg_env(const char* name) { return server_env(name); }

#define SV_REQUIRE_PG()                                                                                 \
  do {                                                                                                  \
    if (!::sorvan::test::pg_env("SORVAN_TEST_PG_CONN"))                                                 \
      GTEST_SKIP() << "SORVAN_TEST_PG_CONN is not set (run under tests/servers/postgres.sh run ...)";   \
  } while (0)

inline std::string pg_test_conn() { return pg_env("SORVAN_TEST_PG_CONN"); }

// A table name unique to this test and process.
inline std::string pg_table(const std::string& stem) { return unique_table(stem); }

// Runs SQL through libpq directly (no engine code) and returns the rows of
// its last result as texts ("<NULL>" for NULL); fails the test on error.
inline std::vector<std::vector<std::string>> pg_rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  PGconn* c = PQconnectdb(pg_test_conn().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
    PQfinish(c);
    return out;
  }
  // The server's notices ("... does not exist, skipping") are not the test's output.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? "<NULL>" : std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
      out.push_back(std::move(row));
    }
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

inline void pg_run(const std::string& sql) { (void)pg_rows(sql); }

// The first value of the first row, or "" when there is none.
inline std::string pg_value(const std::string& sql) {
  auto rows = pg_rows(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// The server log (log_statement = all) from byte `from` on.
inline std::string pg_log_since(std::size_t from) { return server_log_since("SORVAN_TEST_PG_LOG", from); }
inline std::size_t pg_log_size() { return server_log_size("SORVAN_TEST_PG_LOG"); }

// A connection string to a port nothing listens on.
inline std::string pg_closed_port_conn() {
  return "host=127.0.0.1 port=1 user=sorvan dbname=sorvan connect_timeout=5";
}

}  // namespace sorvan::test
