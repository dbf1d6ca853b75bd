// The PostgreSQL exports against a real server: return codes, stderr lines,
// the values read and written, NULLs both ways, all-or-nothing writes,
// quoting of hostile names, and TLS by sslmode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "connectors/postgres/pg_test_util.h"
#include "engine/connectors/postgres/scan.h"
#include "engine/formats/srvn/frame_writer.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

}  // namespace

// Each malformed argument is rejected with its own negative code and prints nothing. The write
// exports number their codes by argument position: -1 for the frame or path, then -2 connection,
// -3 table, -4 mode and -5 conflict keys. A byte string that is not valid UTF-8 is rejected just
// like NULL.
TEST(PostgresArguments, UnusableArgumentsAreSilentCodes) {
  // None of these connects: no server needed.
  const char* bad = "\xC3";
  // A real frame handle lets the write cases get past the first check and fail on the argument
  // each case names; it is freed at the end of the test.
  Frame f = id_name_frame(0, 1);
  sorvan_frame* h = into_handle(std::move(f));
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  // The last case expects -10 for a missing path even though the connection string is empty, so a
  // missing file is reported ahead of an unusable connection string.
  const std::vector<Case> cases = {
      {"scan, NULL conn", [] { return sorvan_scan_sql(nullptr, "SELECT 1") == nullptr; }},
      {"scan, NULL query", [] { return sorvan_scan_sql("host=x", nullptr) == nullptr; }},
      {"scan, non-UTF-8 query", [&] { return sorvan_scan_sql("host=x", bad) == nullptr; }},
      {"execute, NULL conn", [] { return sorvan_execute_sql(nullptr, nullptr) == -1; }},
      {"execute, NULL statement", [] { return sorvan_execute_sql("host=x", nullptr) == -2; }},
      {"write, NULL frame", [] { return sorvan_write_sql(nullptr, nullptr, nullptr, nullptr, nullptr) == -1; }},
      {"write, NULL conn", [&] { return sorvan_write_sql(h, nullptr, "t", "append", "[]") == -2; }},
      {"write, NULL table", [&] { return sorvan_write_sql(h, "host=x", nullptr, "append", "[]") == -3; }},
      {"write, bad mode", [&] { return sorvan_write_sql(h, "host=x", "t", bad, "[]") == -4; }},
      {"write, NULL conflict", [&] { return sorvan_write_sql(h, "host=x", "t", "append", nullptr) == -5; }},
      {"srvn, NULL path", [] { return sorvan_write_sql_srvn(nullptr, "", "t", "append", "[]") == -1; }},
      {"srvn, NULL conn", [] { return sorvan_write_sql_srvn("/x", nullptr, "t", "append", "[]") == -2; }},
      {"srvn, NULL table", [] { return sorvan_write_sql_srvn("/x", "", nullptr, "append", "[]") == -3; }},
      {"srvn, NULL mode", [] { return sorvan_write_sql_srvn("/x", "", "t", nullptr, "[]") == -4; }},
      {"srvn, bad keys", [&] { return sorvan_write_sql_srvn("/x", "", "t", "append", bad) == -5; }},
      {"srvn, missing path, empty conn", [] { return sorvan_write_sql_srvn("/no/such.srvn", "", "t", "append", "[]") == -10; }},
  };
  // Every case is checked twice, for silence on stderr and for its code, and each failure message
  // carries the case name.
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(stderr_of([&] { ok = c.call(); }), "") << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
  // An existing path with an empty connection string.
  TempDir dir;
  write_file(dir.file("a.srvn"), "x");
  // Once the path exists, the empty connection string is what gets reported: -20, not the -10 of a
  // missing file.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(sorvan_write_sql_srvn(dir.file("a.srvn").c_str(), "", "t", "append", "[]"), -20); }), "");
  sorvan_free_manager(h);
}

// Connection failures come back as nullptr from scan and -100 from execute and write. Each prints
// a single stderr line whose prefix names the export and the failed step.
TEST(PostgresConnection, FailuresNameTheStepAndNeverHang) {
  // Each call below tries to connect through this string and fails.
  const std::string closed = pg_closed_port_conn();
  std::string err = stderr_of([&] { EXPECT_EQ(sorvan_scan_sql(closed.c_str(), "SELECT 1"), nullptr); });
  EXPECT_TRUE(starts_with(err, "[SorvaN Error] SQL Scan Failed: Postgres Connection Failed: ")) << err;
  EXPECT_EQ(err.back(), '\n');
  // The only newline sits at the last index, so the message is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
  err = stderr_of([&] { EXPECT_EQ(sorvan_execute_sql(closed.c_str(), "SELECT 1"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] execute_sql (postgres) error: Postgres Connection Failed: ")) << err;
  // A malformed connection string fails in the client library's parser.
  err = stderr_of([&] { EXPECT_EQ(sorvan_execute_sql("host", "SELECT 1"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] execute_sql (postgres) error: Postgres Connection Failed: ")) << err;
  // An empty frame still connects first.
  Frame empty = frame_of({"id"}, {make_i64_column(std::vector<int64_t>{})});
  sorvan_frame* h = into_handle(std::move(empty));
  err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql(h, closed.c_str(), "t", "append", "[]"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] write_sql (postgres) error: Postgres Connection Failed: ")) << err;
  sorvan_free_manager(h);
}

// sorvan_execute_sql returns the number of rows a statement affected or returned, -100 when it
// fails, and prints a line only on failure.
TEST(PostgresExecute, CountsAndFailures) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("exec");
  // Clearing any leftover table makes the CREATE case return 0 instead of failing.
  pg_run("DROP TABLE IF EXISTS " + t);
  struct Case {
    std::string sql;
    int64_t want;
    std::string line_prefix;  // empty: silent
  };
  // Worked counts: the INSERT adds 3 rows, and the UPDATE touches only a=2 and a=3, giving 2.
  // generate_series(1, 5) returns 5 rows. The failed 'x' insert adds nothing, so the DELETE still
  // removes 3.
  const std::vector<Case> cases = {
      {"CREATE TABLE " + t + " (a int)", 0, ""},
      {"INSERT INTO " + t + " VALUES (1), (2), (3)", 3, ""},
      {"UPDATE " + t + " SET a = a + 1 WHERE a > 1", 2, ""},
      {"SELECT * FROM generate_series(1, 5)", 5, ""},
      {"SELECT 1; SELECT 2", -100,
       "[SorvaN] execute_sql (postgres) error: Execute failed: cannot insert multiple commands into a prepared statement"},
      {"SELECT $1", -100, "[SorvaN] execute_sql (postgres) error: Execute failed: "},
      {"INSERT INTO " + t + " VALUES ('x')", -100, "[SorvaN] execute_sql (postgres) error: Execute failed: invalid input syntax"},
      {"DELETE FROM " + t, 3, ""},
      {"DROP TABLE " + t, 0, ""},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    // The case order matters: each statement depends on the table state the cases before it left.
    std::string err = stderr_of([&] { got = sorvan_execute_sql(conn.c_str(), c.sql.c_str()); });
    EXPECT_EQ(got, c.want) << c.sql;
    if (c.line_prefix.empty()) EXPECT_EQ(err, "") << c.sql;
    else EXPECT_TRUE(starts_with(err, c.line_prefix)) << c.sql << ": " << err;
  }
}

// Maps the server's types onto engine columns, reading them through COPY's binary form and then
// its text form. The checks cover integer limits, epoch-relative dates and times, floats, NaN and
// infinities, NULLs, and empty text.
TEST(PostgresScan, TypesValuesAndNulls) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  // Read twice: through COPY's binary form (every column decodable from
  // it) and its text form (a time, uuid and money column force it).
  const std::string binary_q =
      "SELECT (-32768)::smallint AS s, 2147483647::int AS i, '-9223372036854775808'::bigint AS b, "
      "1.5::real AS r, 0.1::real AS r01, 0.1::float8 AS d, 12345678901234567.25::numeric AS n, "
      "'NaN'::float8 AS nan, '-Infinity'::float8 AS ninf, '$1,234.56'::money AS m, "
      "true AS t, '1969-12-31'::date AS dt, '1970-01-01 00:00:01.5'::timestamp AS ts, "
      "'1970-01-01 00:00:01.5+00'::timestamptz AS tz, '1970-01-01 02:00:01.5+02'::timestamptz AS tz2, "
      "'{\"a\": 1}'::jsonb AS j, 'x\ty\nz\\\\w'::text AS tx, 'infinity'::date AS dinf, "
      "'0044-03-15 BC'::date AS bc, "
      "NULL::int AS ni, NULL::text AS nt, NULL::bool AS nb, NULL::date AS nd, '' AS empty, "
      "'-infinity'::timestamptz AS tsinf, 123.456::numeric(10, 3) AS n3, (-0.5)::numeric AS nneg, 0::numeric AS nzero, "
      "'NaN'::numeric AS nnan";
  // The extra columns force the text form. The check for "m" at the end applies only on this pass.
  const std::string text_q = binary_q + ", '12:30'::time AS tm, '6a7b8c9d-0000-4000-8000-000000000001'::uuid AS u, "
                                        "'$1,234.56'::money AS m";
  // The loop body is not indented. SCOPED_TRACE tags each failure with the form under test.
  for (const std::string& q : {binary_q, text_q}) {
  SCOPED_TRACE(q == binary_q ? "binary" : "text");
  const bool text_form = q == text_q;
  sorvan_frame* h = sorvan_scan_sql(conn.c_str(), q.c_str());
  ASSERT_NE(h, nullptr);
  const Frame& f = *h;
  ASSERT_EQ(f.blocks.size(), 1u);
  ASSERT_EQ(f.total_rows, 1u);
  const auto& names = f.schema->column_names;
  // Column lookup by name returns the first match. On a miss it records a failure and falls back
  // to column 0 so that it still returns a valid reference.
  auto at = [&](const std::string& name) -> const Column& {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return first_block_column(f, i);
    ADD_FAILURE() << "no column " << name;
    return first_block_column(f, 0);
  };
  // Dates are days and timestamps are microseconds from 1970-01-01. 1969-12-31 is -1. 00:00:01.5
  // is 1500000. tz2, 02:00:01.5 at +02, is the same instant as 00:00:01.5 UTC, so it is also
  // 1500000. smallint, int and bigint all widen to Int64.
  struct IntCase { const char* name; TypeTag tag; int64_t want; };
  for (const IntCase& c : std::vector<IntCase>{
           {"s", TypeTag::Int64, -32768}, {"i", TypeTag::Int64, 2147483647}, {"b", TypeTag::Int64, INT64_MIN},
           {"dt", TypeTag::Date, -1}, {"ts", TypeTag::Timestamp, 1500000}, {"tz", TypeTag::Timestamp, 1500000},
           {"tz2", TypeTag::Timestamp, 1500000}, {"bc", TypeTag::Date, -735160}}) {
    const Column& c0 = at(c.name);
    EXPECT_EQ(c0.dtype.tag, c.tag) << c.name;
    EXPECT_EQ(c0.value_at<int64_t>(0), c.want) << c.name;
    EXPECT_TRUE(c0.is_valid(0)) << c.name;
  }
  struct FloatCase { const char* name; double want; };
  // A real is compared with 0.1f widened to double, not with the double 0.1, so the value must not
  // be re-rounded on the way. Numerics, including numeric(10, 3), become Float64.
  for (const FloatCase& c : std::vector<FloatCase>{{"r", 1.5},
                                                   {"r01", static_cast<double>(0.1f)},
                                                   {"d", 0.1},
                                                   {"n", 12345678901234567.25},
                                                   {"ninf", -HUGE_VAL},
                                                   {"n3", 123.456},
                                                   {"nneg", -0.5},
                                                   {"nzero", 0.0}}) {
    EXPECT_EQ(at(c.name).dtype.tag, TypeTag::Float64) << c.name;
    EXPECT_EQ(at(c.name).value_at<double>(0), c.want) << c.name;
  }
  // NaN never compares equal, so isnan checks the float8 and numeric NaN.
  EXPECT_TRUE(std::isnan(at("nan").value_at<double>(0)));
  EXPECT_TRUE(std::isnan(at("nnan").value_at<double>(0)));
  EXPECT_EQ(at("t").dtype.tag, TypeTag::Boolean);
  // A boolean is stored as one byte, 1 for true.
  EXPECT_EQ(at("t").data[0], 1);
  EXPECT_EQ(at("j").dtype.tag, TypeTag::Json);
  EXPECT_EQ(at("j").text(0), "{\"a\": 1}");
  // The query literal holds a real tab, a real newline and two backslashes. COPY's text form
  // escapes all of these, so the read must undo that escaping exactly.
  EXPECT_EQ(at("tx").text(0), "x\ty\nz\\\\w");  // two backslashes
  if (text_form) {
    // On the text pass a time column stays Utf8, in the server's HH:MM:SS output.
    EXPECT_EQ(at("tm").dtype.tag, TypeTag::Utf8);
    EXPECT_EQ(at("tm").text(0), "12:30:00");
    EXPECT_EQ(at("u").text(0), "6a7b8c9d-0000-4000-8000-000000000001");
    // '$1,234.56' as money reads back as the double 1234.56.
    EXPECT_EQ(at("m").value_at<double>(0), 1234.56);
  }
  // An empty text is a value, not NULL.
  EXPECT_EQ(at("empty").text(0), "");
  EXPECT_TRUE(at("empty").is_valid(0));
  // SQL NULL and values the column cannot hold are NULL cells; the slot
  // holds the zero value.
  for (const char* name : {"ni", "nt", "nb", "nd", "dinf", "tsinf"}) {
    EXPECT_FALSE(at(name).is_valid(0)) << name;
    // A column with NULL cells still passes its own consistency check.
    EXPECT_TRUE(at(name).check().ok()) << name;
  }
  EXPECT_EQ(at("ni").dtype.tag, TypeTag::Int64);
  EXPECT_EQ(at("nb").dtype.tag, TypeTag::Boolean);
  // The NULL slot of a date holds 0, and that of a text holds the empty string.
  EXPECT_EQ(at("nd").value_at<int64_t>(0), 0);
  EXPECT_EQ(at("nt").text(0), "");
  // Columns without NULLs carry no validity buffer.
  EXPECT_FALSE(at("s").validity.has_value());
  sorvan_free_manager(h);
  }
}

// Checks the frame's shape for a result with no rows, duplicate names, many rows, statements COPY
// cannot wrap, and a statement with no result columns.
TEST(PostgresScan, ShapesOfResults) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  // No rows: one block of 0 rows with the mapped types.
  sorvan_frame* h = sorvan_scan_sql(conn.c_str(), "SELECT 1::int AS a, 'x'::text AS b, '{}'::json AS c WHERE false");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->blocks.size(), 1u);
  EXPECT_EQ(h->blocks[0].rows, 0u);
  ASSERT_EQ(h->schema->column_types.size(), 3u);
  EXPECT_EQ(h->schema->column_types[0].tag, TypeTag::Int64);
  EXPECT_EQ(h->schema->column_types[1].tag, TypeTag::Utf8);
  EXPECT_EQ(h->schema->column_types[2].tag, TypeTag::Json);
  for (const Column& c : h->blocks[0].columns) EXPECT_TRUE(c.check().ok());
  sorvan_free_manager(h);

  // Duplicate names are kept; many rows come back in order.
  h = sorvan_scan_sql(conn.c_str(), "SELECT g AS x, g * 2 AS x, 'r' || g AS t FROM generate_series(1, 50000) g");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->schema->column_names, (std::vector<std::string>{"x", "x", "t"}));
  ASSERT_EQ(h->total_rows, 50000u);
  // Row 49999 has g = 50000, so column 1 holds 2 * 50000 = 100000. Row 12344 has g = 12345, giving
  // "r12345".
  EXPECT_EQ(first_block_column(*h, 1).value_at<int64_t>(49999), 100000);
  EXPECT_EQ(first_block_column(*h, 2).text(12344), "r12345");
  sorvan_free_manager(h);

  // Statements COPY cannot wrap still read: a trailing semicolon, SHOW.
  for (const char* sql : {"SELECT 7 AS v;", "SHOW TimeZone"}) {
    h = sorvan_scan_sql(conn.c_str(), sql);
    ASSERT_NE(h, nullptr) << sql;
    EXPECT_EQ(h->total_rows, 1u) << sql;
    sorvan_free_manager(h);
  }
  // A statement without result columns runs: no columns, no rows.
  const std::string t = pg_table("scan_ddl");
  pg_run("DROP TABLE IF EXISTS " + t);
  // A DDL statement given to scan still runs. The count of 0 afterwards works only because the
  // table now exists.
  h = sorvan_scan_sql(conn.c_str(), ("CREATE TABLE " + t + " (a int)").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->schema->column_names.empty());
  EXPECT_EQ(h->total_rows, 0u);
  sorvan_free_manager(h);
  EXPECT_EQ(pg_value("SELECT count(*) FROM " + t), "0");
  pg_run("DROP TABLE " + t);
}

// Failures from preparation and from execution print different step names. Division by zero fails
// only when g reaches 3, after rows have already been produced.
TEST(PostgresScan, FailureLines) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  struct Case {
    const char* sql;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT $1::int", "[SorvaN Error] SQL Scan Failed: Query Execution Failed: "},
           {"SELEC 1", "[SorvaN Error] SQL Scan Failed: SQL Preparation Failed: syntax error"},
           {"SELECT 1; SELECT 2", "[SorvaN Error] SQL Scan Failed: SQL Preparation Failed: "},
           {"SELECT 1 / (g - 3) FROM generate_series(1, 5) g",
            "[SorvaN Error] SQL Scan Failed: Query Execution Failed: division by zero"},
       }) {
    std::string err = stderr_of([&] { EXPECT_EQ(sorvan_scan_sql(conn.c_str(), c.sql), nullptr); });
    EXPECT_TRUE(starts_with(err, c.prefix)) << c.sql << ": " << err;
  }
}

// Notices and warnings raised during execute or scan never reach stderr. A failure prints only its
// own one line.
TEST(PostgresScan, NoticesAndWarningsAreNotPrinted) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string fn = pg_table("noisy");
  // The function raises one notice and one warning and then returns 1, so every call to it
  // produces both kinds of message.
  pg_run("CREATE OR REPLACE FUNCTION " + fn +
         "() RETURNS int LANGUAGE plpgsql AS $$BEGIN RAISE NOTICE 'a notice'; RAISE WARNING 'a warning'; "
         "RETURN 1; END$$");
  struct Case {
    std::string what;
    std::function<bool()> call;  // true when it answered as expected
    std::string line;            // "" or the start of the one failure line
  };
  const std::vector<Case> cases = {
      {"a notice on success", [&] { return sorvan_execute_sql(conn.c_str(), "DROP TABLE IF EXISTS nosuch_xyz") == 0; },
       ""},
      {"a warning before the failure",
       [&] {
         return sorvan_execute_sql(conn.c_str(), "DO $$BEGIN RAISE WARNING 'careful'; RAISE EXCEPTION 'boom'; END$$") ==
                -100;
       },
       "[SorvaN] execute_sql (postgres) error: Execute failed: boom"},
      {"notices in a COPY read",
       [&] {
         // OwnedFrame frees the handle when the lambda returns.
         OwnedFrame f{sorvan_scan_sql(conn.c_str(), ("SELECT " + fn + "() AS v").c_str())};
         return f.h && f.h->total_rows == 1;
       },
       ""},
      {"notices in a read of the statement's own result",
       [&] {
         // The trailing semicolon sends this read through the statement's own result instead of
         // COPY.
         OwnedFrame f{sorvan_scan_sql(conn.c_str(), ("SELECT " + fn + "() AS v;").c_str())};
         return f.h && f.h->total_rows == 1;
       },
       ""},
      {"notices before a failed read",
       [&] { return sorvan_scan_sql(conn.c_str(), ("SELECT " + fn + "() / 0 AS v").c_str()) == nullptr; },
       "[SorvaN Error] SQL Scan Failed: Query Execution Failed: division by zero"},
  };
  for (const Case& c : cases) {
    bool answered = false;
    const std::string err = stderr_of([&] { answered = c.call(); });
    EXPECT_TRUE(answered) << c.what;
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_TRUE(starts_with(err, c.line)) << c.what << ": " << err;
      // The warning raised before the exception adds no line, so there is still one newline, at
      // the end.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what << ": one line";
    }
  }
  pg_run("DROP FUNCTION " + fn);
}

// Each case calls nextval once per run, so the sequence's last value counts the runs. The values
// go 1, 2, 3, 4 across the four cases, failed runs included.
TEST(PostgresScan, AQueryRunsOnce) {
  // A sequence counts the runs: the COPY path never runs a failed query
  // again, and a statement COPY cannot wrap runs once through its own
  // result.
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string seq = pg_table("runs");
  pg_run("DROP SEQUENCE IF EXISTS " + seq);
  pg_run("CREATE SEQUENCE " + seq);
  struct Case {
    std::string sql;
    bool ok;
    const char* runs;  // the sequence's value afterwards
  };
  for (const Case& c : std::vector<Case>{{"SELECT nextval('" + seq + "') AS v", true, "1"},
                                         {"SELECT nextval('" + seq + "') / 0 AS v", false, "2"},
                                         {"SELECT nextval('" + seq + "') AS v;", true, "3"},
                                         {"SELECT nextval('" + seq + "') / 0 AS v;", false, "4"}}) {
    std::string err;
    // captured stores the call's stderr in err and returns the handle for OwnedFrame to free.
    OwnedFrame f{captured(err, [&] { return sorvan_scan_sql(conn.c_str(), c.sql.c_str()); })};
    EXPECT_EQ(f.h != nullptr, c.ok) << c.sql << ": " << err;
    EXPECT_EQ(pg_value("SELECT last_value FROM " + seq), c.runs) << c.sql;
  }
  pg_run("DROP SEQUENCE " + seq);
}

// Reads through the engine function directly so that a small memory budget can be passed. Both
// read paths must stop once the rows held pass the budget.
TEST(PostgresScan, AnEndlessResultStopsAtTheBudget) {
  // Through COPY and through the statement's own result (a trailing
  // semicolon): the call fails at the cap instead of holding every row.
  // (In the select list the series streams; in FROM the server would
  // gather all of it first.)
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  for (const char* sql : {"SELECT generate_series(1, 1000000000) AS g", "SELECT generate_series(1, 1000000000) AS g;"}) {
    // 1 << 20 is 1048576 bytes, the figure the expected message quotes.
    auto f = pg::postgres_query_to_frame(conn, sql, ResultBudget(1 << 20));
    ASSERT_FALSE(f.ok()) << sql;
    EXPECT_TRUE(starts_with(f.error(), "Query Execution Failed: the result outgrew the memory budget of 1048576 "
                                       "bytes after "))
        << f.error();
  }
}

// Needs a TLS-enabled server named by SORVAN_TEST_PG_TLS_CONN and is skipped without one. The
// verifying cases that use the server certificate also need SORVAN_TEST_PG_DIR.
TEST(PostgresTls, SslModeIsHonoured) {
  SV_REQUIRE_PG();
  const char* tls = pg_env("SORVAN_TEST_PG_TLS_CONN");
  if (!tls) GTEST_SKIP() << "SORVAN_TEST_PG_TLS_CONN is not set";
  // require: encrypted, certificate not verified.
  sorvan_frame* h = sorvan_scan_sql(tls, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first_block_column(*h, 0).data[0], 1);
  sorvan_free_manager(h);
  // Verification is never skipped when asked for: without the issuing
  // certificate both verifying modes fail; with it, verify-ca passes and
  // verify-full still fails on the host name (the certificate names
  // sorvan-test-server, the connection 127.0.0.1).
  const char* dir = pg_env("SORVAN_TEST_PG_DIR");
  // With no directory set, root stays empty and only the two nonexistent-root cases run.
  const std::string root = dir ? std::string(dir) + "/data/server.crt" : "";
  struct Case { std::string extra; bool ok; };
  std::vector<Case> cases = {{" sslmode=verify-full sslrootcert=/nonexistent/root.crt", false},
                             {" sslmode=verify-ca sslrootcert=/nonexistent/root.crt", false}};
  if (dir) {
    // The server certificate, used as the root, is what lets verify-ca pass.
    cases.push_back({" sslmode=verify-ca sslrootcert=" + root, true});
    cases.push_back({" sslmode=verify-full sslrootcert=" + root, false});
  }
  for (const Case& c : cases) {
    const std::string conn = std::string(tls) + c.extra;
    int64_t got = 0;
    std::string err = stderr_of([&] { got = sorvan_execute_sql(conn.c_str(), "SELECT 1"); });
    // A successful SELECT 1 returns one row, so execute gives 1.
    EXPECT_EQ(got, c.ok ? 1 : -100) << c.extra;
    if (!c.ok) {
      EXPECT_TRUE(starts_with(err, "[SorvaN] execute_sql (postgres) error: Postgres Connection Failed: ")) << err;
    }
  }
}

// Writes an 11-column frame through INSERT and then through COPY and compares the server's text
// output of the first five rows. SORVAN_TEST_PG_LOG, when set, also confirms which path was taken.
TEST(PostgresWrite, ValuesRoundTripOnBothPaths) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("write_rt");
  // One frame written through INSERT (mode "insert") and COPY (append of more
  // than 10000 rows), then read back.
  for (bool copy : {false, true}) {
    pg_run("DROP TABLE IF EXISTS " + t);
    pg_run("CREATE TABLE " + t +
           " (i bigint, i4 integer, f double precision, n numeric, b boolean, s text, d date, ts timestamp, "
           "tz timestamptz, dec numeric(20, 2), j jsonb)");
    // 5 rows take the INSERT path, and 10001 rows in append mode cross the COPY threshold.
    const int64_t rows = copy ? 10001 : 5;
    std::vector<int64_t> iv, days, micros, dec;
    std::vector<double> fv;
    std::vector<uint8_t> bv, valid;
    std::vector<std::string> sv, jv;
    const std::vector<std::string> texts = {"a,b", "say \"hi\"", "line\nbreak", "", "  spaces  "};
    // Row 0 uses INT64_MIN so that ORDER BY i puts it first. Row 3 is the NULL row, because valid
    // is 0 only for r = 3.
    for (int64_t r = 0; r < rows; ++r) {
      iv.push_back(r == 0 ? INT64_MIN : r);
      fv.push_back(r == 0 ? 0.1 : r == 1 ? 3.0 : r == 2 ? -0.0 : r + 0.5);
      bv.push_back(r % 2);
      sv.push_back(texts[r % texts.size()]);
      // -1 day is 1969-12-31, and -719528 days is 0001-01-01 BC in the server's output.
      days.push_back(r == 0 ? -1 : r == 1 ? -719528 : r);
      // -1 µs is 23:59:59.999999 on the day before the epoch. For r = 2, 2 * 1000001 = 2000002 µs,
      // which is 00:00:02.000002.
      micros.push_back(r == 0 ? -1 : r == 1 ? 1500000 : r * 1000001);
      // These are decimal(2) units: 12345 is 123.45, and -2 is -0.02.
      dec.push_back(r == 0 ? 12345 : r == 1 ? 12345678901234567 : -r);
      jv.push_back("{\"k\": " + std::to_string(r) + "}");
      valid.push_back(r != 3);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(iv));
    // The same frame feeds f and n from fv, and both ts and tz from micros. -0.0 prints as "-0" in
    // double precision but as "0" in numeric.
    cols.push_back(with_validity(make_i64_column(iv), valid));
    cols.push_back(make_f64_column(fv));
    cols.push_back(make_f64_column(fv));
    cols.push_back(with_validity(make_bool_column(bv), valid));
    cols.push_back(make_text_column(sv));
    cols.push_back(with_validity(make_i64_column(days, ColumnType::date()), valid));
    cols.push_back(make_i64_column(micros, ColumnType::timestamp()));
    cols.push_back(make_i64_column(micros, ColumnType::timestamp()));
    cols.push_back(make_i64_column(dec, ColumnType::decimal(2)));
    cols.push_back(with_validity(make_text_column(jv, ColumnType::json()), valid));
    // Int64 into integer needs a value that fits: use small ids there.
    std::vector<int64_t> small(iv);
    small[0] = -2147483648;
    cols[1] = with_validity(make_i64_column(small), valid);
    Frame f = frame_of({"i", "i4", "f", "n", "b", "s", "d", "ts", "tz", "dec", "j"}, std::move(cols));
    sorvan_frame* h = into_handle(std::move(f));
    // Remembers the server log's size so that only this write's statements are searched
    // afterwards.
    const std::size_t log_from = pg_log_size();
    std::string err;
    int64_t n = 0;
    err = stderr_of([&] { n = sorvan_write_sql(h, conn.c_str(), t.c_str(), copy ? "append" : "insert", "[]"); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(n, rows);
    sorvan_free_manager(h);
    const std::string log = pg_log_since(log_from);
    if (pg_env("SORVAN_TEST_PG_LOG")) {
      EXPECT_EQ(log.find("COPY \"" + t + "\"") != std::string::npos, copy) << "path taken";
    }

    // "s IS NULL" is always false: the text column has no validity buffer, so row 3's empty string
    // arrives as an empty text.
    auto r = pg_rows("SELECT i, i4, f, n, b, s, d, ts, tz, dec, j::text, s IS NULL FROM " + t + " ORDER BY i LIMIT 5");
    ASSERT_EQ(r.size(), 5u);
    const std::vector<std::vector<std::string>> want = {
        {"-9223372036854775808", "-2147483648", "0.1", "0.1", "f", "a,b", "1969-12-31", "1969-12-31 23:59:59.999999",
         "1969-12-31 23:59:59.999999+00", "123.45", "{\"k\": 0}", "f"},
        {"1", "1", "3", "3", "t", "say \"hi\"", "0001-01-01 BC", "1970-01-01 00:00:01.5", "1970-01-01 00:00:01.5+00",
         "123456789012345.67", "{\"k\": 1}", "f"},
        {"2", "2", "-0", "0", "f", "line\nbreak", "1970-01-03", "1970-01-01 00:00:02.000002",
         "1970-01-01 00:00:02.000002+00", "-0.02", "{\"k\": 2}", "f"},
        // Row 3: NULL cells are SQL NULL; its empty text stays an empty text.
        {"3", "<NULL>", "3.5", "3.5", "<NULL>", "", "<NULL>", "1970-01-01 00:00:03.000003",
         "1970-01-01 00:00:03.000003+00", "-0.03", "<NULL>", "f"},
        {"4", "4", "4.5", "4.5", "f", "  spaces  ", "1970-01-05", "1970-01-01 00:00:04.000004",
         "1970-01-01 00:00:04.000004+00", "-0.04", "{\"k\": 4}", "f"},
    };
    // The server prints with its own session settings; compare after
    // setting them as the engine does.
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::vector<std::string> got = r[i];
      // The timestamptz is re-read with TimeZone set to UTC, so the expected +00 output does not
      // depend on the session default.
      got[8] = pg_value("SET TimeZone = 'UTC'; SELECT tz FROM " + t + " WHERE i = " + (i == 0 ? "-9223372036854775808" : std::to_string(i)));
      EXPECT_EQ(got, want[i]) << (copy ? "COPY" : "INSERT") << " row " << i;
    }
    EXPECT_EQ(pg_value("SELECT count(*) FROM " + t), std::to_string(rows));
  }
  pg_run("DROP TABLE " + t);
}

// Needs the server log, so it skips without SORVAN_TEST_PG_LOG. Each case finds exactly one of
// COPY or INSERT in the log lines the write produced.
TEST(PostgresWrite, InsertUpToTenThousandRowsCopyAbove) {
  SV_REQUIRE_PG();
  if (!pg_env("SORVAN_TEST_PG_LOG")) GTEST_SKIP() << "SORVAN_TEST_PG_LOG is not set";
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("threshold");
  pg_run("DROP TABLE IF EXISTS " + t);
  pg_run("CREATE TABLE " + t + " (id bigint, name text)");
  struct Case { int64_t rows; const char* mode; bool copy; };
  // 10000 rows still use INSERT, and 10001 switch to COPY. "Append" with a capital A writes all
  // 10001 rows but takes the INSERT path.
  for (const Case& c : std::vector<Case>{{10000, "append", false}, {10001, "append", true}, {10001, "Append", false}}) {
    pg_run("TRUNCATE " + t);
    sorvan_frame* h = into_handle(id_name_frame(0, c.rows));
    const std::size_t from = pg_log_size();
    EXPECT_EQ(sorvan_write_sql(h, conn.c_str(), t.c_str(), c.mode, "[]"), c.rows);
    sorvan_free_manager(h);
    const std::string log = pg_log_since(from);
    EXPECT_EQ(log.find("COPY \"" + t + "\"") != std::string::npos, c.copy) << c.rows << " " << c.mode;
    EXPECT_EQ(log.find("INSERT INTO \"" + t + "\"") != std::string::npos, !c.copy) << c.rows << " " << c.mode;
    EXPECT_EQ(pg_value("SELECT count(*) FROM " + t), std::to_string(c.rows));
  }
  pg_run("DROP TABLE " + t);
}

// Upsert with a conflict list replaces the row whose key matches. When every column is a key the
// write counts the row but changes nothing. A missing key or an unusable list ends in an error and
// leaves the table unchanged.
TEST(PostgresWrite, Upsert) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("upsert");
  pg_run("DROP TABLE IF EXISTS " + t);
  pg_run("CREATE TABLE " + t + " (id integer PRIMARY KEY, name text, score double precision)");
  auto frame = [](int64_t id, const char* name, double score) {
    return into_handle(frame_of({"id", "name", "score"},
                                {make_i64_column(std::vector<int64_t>{id}), make_text_column({name}),
                                 make_f64_column(std::vector<double>{score})}));
  };
  sorvan_frame* a = frame(1, "first", 1.0);
  sorvan_frame* b = frame(1, "second", 2.0);
  EXPECT_EQ(sorvan_write_sql(a, conn.c_str(), t.c_str(), "upsert", "[\"id\"]"), 1);
  // Same id 1, so the second write replaces name and score, and the table still holds one row.
  EXPECT_EQ(sorvan_write_sql(b, conn.c_str(), t.c_str(), "upsert", "[\"id\"]"), 1);
  EXPECT_EQ(pg_rows("SELECT id, name, score FROM " + t), (std::vector<std::vector<std::string>>{{"1", "second", "2"}}));
  // Every column a conflict column: DO NOTHING, still counted.
  sorvan_frame* ids = into_handle(frame_of({"id"}, {make_i64_column(std::vector<int64_t>{1})}));
  EXPECT_EQ(sorvan_write_sql(ids, conn.c_str(), t.c_str(), "upsert", "[\"id\"]"), 1);
  sorvan_free_manager(ids);
  EXPECT_EQ(pg_value("SELECT name FROM " + t), "second");
  // A conflict column the frame does not have fails.
  sorvan_frame* keyless = into_handle(frame_of({"name", "score"}, {make_text_column({"third"}),
                                                                   make_f64_column(std::vector<double>{3.0})}));
  // Without an id column the key goes in as NULL, and the primary key's NOT NULL rule rejects row
  // 0.
  std::string keyless_err =
      stderr_of([&] { EXPECT_EQ(sorvan_write_sql(keyless, conn.c_str(), t.c_str(), "upsert", "[\"id\"]"), -100); });
  EXPECT_TRUE(starts_with(keyless_err, "[SorvaN] write_sql (postgres) error: Insert failed at row 0: null value in column \"id\"")) << keyless_err;
  sorvan_free_manager(keyless);
  // Without a usable conflict list an upsert is a plain INSERT: the key clashes.
  for (const char* keys : {"[]", "not json", "[1]"}) {
    std::string err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql(a, conn.c_str(), t.c_str(), "upsert", keys), -100); });
    EXPECT_TRUE(starts_with(err, "[SorvaN] write_sql (postgres) error: Insert failed at row 0: duplicate key value"))
        << keys << ": " << err;
  }
  sorvan_free_manager(a);
  sorvan_free_manager(b);
  pg_run("DROP TABLE " + t);
}

// A write that fails partway must leave the existing row alone on both paths. A missing table
// fails at the first step: Prepare on the INSERT path, COPY init on the COPY path.
TEST(PostgresWrite, AFailureLeavesTheTableUnchanged) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("atomic");
  pg_run("DROP TABLE IF EXISTS " + t);
  pg_run("CREATE TABLE " + t + " (id bigint CHECK (id <> -1), name text)");
  pg_run("INSERT INTO " + t + " VALUES (100, 'kept')");
  // Two blocks; the third row of the second block breaks the CHECK.
  for (bool copy : {false, true}) {
    // 2 × 10 rows stay on INSERT, and 2 × 6000 = 12000 rows go through COPY.
    const int64_t n = copy ? 6000 : 10;
    Frame f;
    ASSERT_TRUE(add_block(f, merge_blocks(id_name_frame(0, n)).value()).ok());
    Frame second = id_name_frame(n, n);
    Block blk = merge_blocks(second).value();
    // Setting the third id of the second block to -1 breaks CHECK (id <> -1).
    blk.columns[0].values<int64_t>()[2] = -1;
    ASSERT_TRUE(add_block(f, std::move(blk)).ok());
    sorvan_frame* h = into_handle(std::move(f));
    std::string err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql(h, conn.c_str(), t.c_str(), "append", "[]"), -100); });
    // COPY reports the violation when it finishes. The INSERT path's line names row 2.
    if (copy)
      EXPECT_TRUE(starts_with(err, "[SorvaN] write_sql (postgres) error: COPY finish failed: new row for relation")) << err;
    else
      EXPECT_TRUE(starts_with(err, "[SorvaN] write_sql (postgres) error: Insert failed at row 2: new row for relation")) << err;
    // Only the row inserted before the test remains, so none of the rows before the bad one were
    // kept.
    EXPECT_EQ(pg_rows("SELECT id, name FROM " + t), (std::vector<std::vector<std::string>>{{"100", "kept"}}));
    sorvan_free_manager(h);
  }
  // A missing table fails at the start of either path.
  sorvan_frame* h = into_handle(id_name_frame(0, 3));
  std::string err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql(h, conn.c_str(), "no_such_table", "append", "[]"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] write_sql (postgres) error: Prepare failed: relation \"no_such_table\" does not exist")) << err;
  sorvan_free_manager(h);
  h = into_handle(id_name_frame(0, 10001));
  err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql(h, conn.c_str(), "no_such_table", "append", "[]"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] write_sql (postgres) error: COPY init failed: relation \"no_such_table\" does not exist")) << err;
  sorvan_free_manager(h);
  pg_run("DROP TABLE " + t);
}

// A column name that contains a quote, a semicolon and a DROP must be written as an identifier on
// both paths, and the victim table must survive.
TEST(PostgresWrite, HostileNamesAreOnlyNames) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string victim = pg_table("victim");
  const std::string schema = pg_table("sch");
  pg_run("DROP TABLE IF EXISTS " + victim);
  pg_run("CREATE TABLE " + victim + " (a int)");
  // The embedded quote and parenthesis try to close the column list and start a second statement.
  const std::string hostile = "x\"); DROP TABLE " + victim + "; --";
  pg_run("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  pg_run("CREATE SCHEMA " + schema);
  // Inside a quoted identifier a doubled quote stands for one, so the stored column name equals
  // hostile exactly.
  pg_run("CREATE TABLE " + schema + ".\"Mixed.Case\" (\"" + std::string("x\"\"); DROP TABLE ") + victim +
         "; --\" text, id bigint)");
  // The table argument names a schema and a quoted name that contains a dot and mixed case, and
  // the write accepts it as given.
  const std::string table_arg = schema + ".\"Mixed.Case\"";
  // 2 rows go through INSERT and 10001 through COPY.
  for (int64_t rows : {int64_t{2}, int64_t{10001}}) {
    std::vector<std::string> texts(rows, "v");
    std::vector<int64_t> ids(rows, 7);
    sorvan_frame* h = into_handle(frame_of({hostile, "id"}, {make_text_column(texts), make_i64_column(ids)}));
    std::string err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql(h, conn.c_str(), table_arg.c_str(), "append", "[]"), rows); });
    EXPECT_EQ(err, "");
    sorvan_free_manager(h);
  }
  // 2 + 10001 = 10003 rows landed in the hostile-named column.
  EXPECT_EQ(pg_value("SELECT count(*) FROM " + schema + ".\"Mixed.Case\""), "10003");
  // Exactly one row means the victim table still exists after both writes.
  EXPECT_EQ(pg_value("SELECT count(*) FROM pg_tables WHERE tablename = '" + victim + "'"), "1");
  pg_run("DROP SCHEMA " + schema + " CASCADE");
  pg_run("DROP TABLE " + victim);
}

// Loads an SRVN file into the table by streaming COPY and checks the stored values. Also covers
// refusing upsert, a file with zero rows, and damaged files.
TEST(PostgresWriteSrvn, StreamsAFileAndRefusesWhatItCannotDo) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("srvn");
  TempDir dir;
  pg_run("DROP TABLE IF EXISTS " + t);
  pg_run("CREATE TABLE " + t + " (id bigint, name text, b boolean, d date, ts timestamp, dec numeric(12, 2))");
  std::vector<int64_t> ids, days, micros, dec;
  std::vector<std::string> names;
  std::vector<uint8_t> bools, valid;
  for (int64_t i = 0; i < 2000; ++i) {
    ids.push_back(i);
    // Row 1 is an empty text and row 2 holds a comma, quotes and a newline. Row 3 is NULL in name
    // and d.
    names.push_back(i == 1 ? "" : i == 2 ? "a,\"b\"\nc" : "n" + std::to_string(i));
    bools.push_back(i % 2);
    days.push_back(i - 1);
    // Worked values: i * 1500000 µs gives row 1 00:00:01.5 and row 3 00:00:04.5. d = i - 1 days
    // gives row 0 1969-12-31. dec 12345 + i in hundredths gives 123.45 for row 0.
    micros.push_back(i == 0 ? 0 : i * 1500000);
    dec.push_back(12345 + i);
    valid.push_back(i != 3);
  }
  Frame f = frame_of({"id", "name", "b", "d", "ts", "dec"},
                     {make_i64_column(ids), with_validity(make_text_column(names), valid), make_bool_column(bools),
                      with_validity(make_i64_column(days, ColumnType::date()), valid),
                      make_i64_column(micros, ColumnType::timestamp()), make_i64_column(dec, ColumnType::decimal(2))});
  const std::string path = dir.file("rows.srvn");
  ASSERT_TRUE(write_frame_srvn(f, path).ok());
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(sorvan_write_sql_srvn(path.c_str(), conn.c_str(), t.c_str(), "append", "[]"), 2000); }), "");
  EXPECT_EQ(pg_rows("SELECT id, name, b, d, ts, dec, name IS NULL FROM " + t + " WHERE id < 4 ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"0", "n0", "f", "1969-12-31", "1970-01-01 00:00:00", "123.45", "f"},
                {"1", "", "t", "1970-01-01", "1970-01-01 00:00:01.5", "123.46", "f"},
                {"2", "a,\"b\"\nc", "f", "1970-01-02", "1970-01-01 00:00:03", "123.47", "f"},
                {"3", "<NULL>", "t", "<NULL>", "1970-01-01 00:00:04.5", "123.48", "t"}}));

  // upsert: refused with the mode line after connecting.
  std::string err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql_srvn(path.c_str(), conn.c_str(), t.c_str(), "upsert", "[\"id\"]"), -100); });
  EXPECT_EQ(err,
            "[SorvaN] sorvan_write_sql_srvn error: write_srvn_to_postgres: mode 'upsert' is not supported in the "
            "streaming COPY path — load the file with sorvan_load_manager_srvn then call write_postgres for upsert "
            "support\n");

  // A footer of 0 rows: 0 without connecting (the connection string is unusable).
  std::string footer_only = std::string("SNR0") + std::string(8, '\0') + std::string("\x01\x00\x00\x00", 4) +
                            std::string("\x02\x00", 2) + "id" + std::string(1, '\0');
  write_file(dir.file("empty.srvn"), footer_only);
  // The connection string cannot connect, so the 0 and the silence show that an empty file is
  // never written to the server.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(sorvan_write_sql_srvn(dir.file("empty.srvn").c_str(), pg_closed_port_conn().c_str(), t.c_str(), "append", "[]"), 0); }), "");

  // Truncated and damaged files: an error, and the table keeps its rows.
  const std::string bytes = read_file(path);
  struct Damage { const char* what; std::string bytes; const char* prefix; };
  std::string flipped = bytes;
  // Changing byte 0 breaks the tag of the first row group, which the error reports at byte 0.
  flipped[0] = 'X';  // the first row group's tag
  for (const Damage& d : std::vector<Damage>{
           {"cut in the middle", bytes.substr(0, bytes.size() / 2), "[SorvaN] sorvan_write_sql_srvn error: "},
           {"too small", bytes.substr(0, 10), "[SorvaN] sorvan_write_sql_srvn error: SRVN file too small"},
           {"no footer", std::string(64, 'x'), "[SorvaN] sorvan_write_sql_srvn error: Footer SNR0 not found — invalid SRVN file"},
           {"a broken row-group tag", flipped, "[SorvaN] sorvan_write_sql_srvn error: Unexpected row group tag at byte 0"}}) {
    write_file(dir.file("bad.srvn"), d.bytes);
    err = stderr_of([&] { EXPECT_EQ(sorvan_write_sql_srvn(dir.file("bad.srvn").c_str(), conn.c_str(), t.c_str(), "append", "[]"), -100) << d.what; });
    EXPECT_TRUE(starts_with(err, d.prefix)) << d.what << ": " << err;
    // The count of 2000 is unchanged, so no damaged file added any rows.
    EXPECT_EQ(pg_value("SELECT count(*) FROM " + t), "2000") << d.what;
  }
  pg_run("DROP TABLE " + t);
}
