// The MySQL exports against a real MariaDB server: return codes, stderr
// lines, the values read and written, NULLs both ways, all-or-nothing
// writes, quoting of hostile names, LOAD DATA LOCAL only where it is meant.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "capi/helper.h"
#include "connectors/mysql/mysql_test_util.h"
#include "engine/connectors/mysql/scan.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// A URL to a port nothing listens on.
const char* kClosedUrl = "mysql://sorvan:hunter2-secret@127.0.0.1:1/sorvan?connect_timeout=5";

// Reads a query into a frame; fails the test (and returns an empty frame)
// when the export returns NULL or prints other than `printed`.
Frame read_frame(const std::string& sql, const std::string& printed = "") {
  sorvan_frame* h = nullptr;
  std::string err = stderr_of([&] { h = sorvan_read_mysql(mysql_test_url().c_str(), sql.c_str()); });
  if (!h) {
    ADD_FAILURE() << sql << ": " << err;
    return Frame();
  }
  EXPECT_EQ(err, printed) << sql;
  Frame f = *h;
  sorvan_free_manager(h);
  return f;
}

}  // namespace

TEST(MysqlArguments, UnusableArgumentsAreSilentCodes) {
  const char* bad = "\xC3";
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"read, NULL url", [] { return sorvan_read_mysql(nullptr, "SELECT 1") == nullptr; }},
      {"read, NULL query", [] { return sorvan_read_mysql("mysql://h", nullptr) == nullptr; }},
      {"read, non-UTF-8 url", [&] { return sorvan_read_mysql(bad, "SELECT 1") == nullptr; }},
      {"execute, NULL url", [] { return sorvan_execute_mysql(nullptr, "SELECT 1") == -1; }},
      {"execute, non-UTF-8 url", [&] { return sorvan_execute_mysql(bad, "SELECT 1") == -1; }},
      {"execute, NULL sql", [] { return sorvan_execute_mysql("mysql://h", nullptr) == -2; }},
      {"execute, non-UTF-8 sql", [&] { return sorvan_execute_mysql("mysql://h", bad) == -2; }},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(stderr_of([&] { ok = c.call(); }), "") << c.what;
    EXPECT_TRUE(ok) << c.what;
  }
}

TEST(MysqlConnection, FailuresNameTheStepAndHideThePassword) {
  struct Case {
    std::function<void()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {[] { EXPECT_EQ(sorvan_read_mysql(kClosedUrl, "SELECT 1"), nullptr); },
       "[SorvaN Error] MySQL Scan Failed: MySQL Connection Failed: "},
      {[] { EXPECT_EQ(sorvan_execute_mysql(kClosedUrl, "SELECT 1"), -100); },
       "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: "},
      {[] { EXPECT_EQ(sorvan_read_mysql("mysql://u:hunter2-secret@h:99999/d", "SELECT 1"), nullptr); },
       "[SorvaN Error] MySQL Scan Failed: MySQL URL Error: invalid port '99999' in 'mysql://u:***@h:99999/d'"},
      {[] { EXPECT_EQ(sorvan_execute_mysql("pg://u:hunter2-secret@h/d", "SELECT 1"), -100); },
       "[SorvaN] sorvan_execute_mysql error: MySQL URL Error: unsupported scheme 'pg'"},
  };
  for (const Case& c : cases) {
    const std::string err = stderr_of(c.call);
    EXPECT_TRUE(starts_with(err, c.prefix)) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

TEST(MysqlConnection, WrongPasswordFailsWithoutShowingIt) {
  SV_REQUIRE_MYSQL();
  std::string url = mysql_test_url();
  const std::string good = "sorvan-test-pw";
  url.replace(url.find(good), good.size(), "wrong-pw-12345");
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(url.c_str(), "SELECT 1"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: Access denied")) << err;
  EXPECT_EQ(err.find("wrong-pw-12345"), std::string::npos) << err;
}

TEST(MysqlConnection, UnixSocketAndTimeZone) {
  SV_REQUIRE_MYSQL();
  const char* sock = mysql_env("SORVAN_TEST_MYSQL_SOCKET_URL");
  ASSERT_NE(sock, nullptr);
  sorvan_frame* h = sorvan_read_mysql(sock, "SELECT @@time_zone AS tz, @@character_set_client AS cs");
  ASSERT_NE(h, nullptr);
  Frame f = *h;
  sorvan_free_manager(h);
  EXPECT_EQ(first_block_column(f, 0).text(0), "+00:00");
  EXPECT_EQ(first_block_column(f, 1).text(0), "utf8mb4");
}

TEST(MysqlConnection, TlsRequiredFailsWithoutTls) {
  // The test server has no TLS: every mode that requires it fails with the
  // connection line, before any statement of ours (the URL's start-up
  // statement included) goes over the plain session.
  SV_REQUIRE_MYSQL();
  const std::string base = mysql_test_url();
  const std::string marker = "tls_marker_" + std::to_string(::getpid());
  for (const char* mode : {"REQUIRED", "required", "VERIFY_CA"}) {
    const std::string url = base + "?ssl-mode=" + mode + "&init_command=SET%20%40" + marker + "%3D1";
    const std::size_t log_from = mysql_log_size();
    std::string err = stderr_of([&] { EXPECT_EQ(sorvan_read_mysql(url.c_str(), "SELECT 1"), nullptr); });
    EXPECT_TRUE(starts_with(err, "[SorvaN Error] MySQL Scan Failed: MySQL Connection Failed: ")) << mode << ": " << err;
    err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(url.c_str(), "SELECT 1"), -100); });
    EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: ")) << mode << ": " << err;
    EXPECT_EQ(mysql_log_since(log_from).find(marker), std::string::npos) << mode;
  }
  const std::string required = base + "?ssl-mode=REQUIRED";
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(required.c_str(), "SELECT 1"), -100); });
  EXPECT_EQ(err,
            "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: the session is not encrypted (the server "
            "offers no TLS), and ssl-mode requires TLS\n");
  // PREFERRED takes the plain session.
  EXPECT_EQ(sorvan_execute_mysql((base + "?ssl-mode=PREFERRED").c_str(), "SELECT 1"), 0);
}

TEST(MysqlConnection, StartUpStatementsRunAfterConnecting) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url() + "?init_command=SET%20%40x%20%3D%2042&init_command=SET%20%40y%20%3D%20%40x%20%2B%201";
  sorvan_frame* h = sorvan_read_mysql(url.c_str(), "SELECT @x AS x, @y AS y, @@time_zone AS tz");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first_block_column(*h, 0).value_at<int64_t>(0), 42);
  EXPECT_EQ(first_block_column(*h, 1).value_at<int64_t>(0), 43);
  EXPECT_EQ(first_block_column(*h, 2).text(0), "+00:00");
  sorvan_free_manager(h);
  const std::string bad = mysql_test_url() + "?init_command=SELEC%201";
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(bad.c_str(), "SELECT 1"), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mysql error: MySQL Connection Failed: You have an error in your SQL syntax"))
      << err;
}

TEST(MysqlExecute, CountsAndFailures) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  const std::string t = mysql_table("exec");
  mysql_run("DROP TABLE IF EXISTS " + t);
  struct Case {
    std::string sql;
    int64_t want;
    std::string line_prefix;  // empty: silent
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE " + t + " (a int)", 0, ""},
      {"INSERT INTO " + t + " VALUES (1), (2), (3), (4)", 4, ""},
      {"UPDATE " + t + " SET a = a + 10 WHERE a > 1", 3, ""},
      {"SELECT * FROM " + t, 0, ""},
      // Several statements: the last reply's count.
      {"UPDATE " + t + " SET a = a + 1; DELETE FROM " + t + " WHERE a = 2", 1, ""},
      {"SELEC 1", -100,
       "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: You have an error in your SQL syntax"},
      // A failure in a later statement is a failure of the call.
      {"SELECT 1; SELEC 2", -100,
       "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: You have an error in your SQL syntax"},
      {"INSERT INTO " + t + " VALUES (100); INSERT INTO no_such_table_x VALUES (1)", -100,
       "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: Table 'sorvan.no_such_table_x' doesn't exist"},
      {"DROP TABLE " + t, 0, ""},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    std::string err = stderr_of([&] { got = sorvan_execute_mysql(url.c_str(), c.sql.c_str()); });
    EXPECT_EQ(got, c.want) << c.sql;
    if (c.line_prefix.empty()) EXPECT_EQ(err, "") << c.sql;
    else EXPECT_TRUE(starts_with(err, c.line_prefix)) << c.sql << ": " << err;
  }
}

TEST(MysqlExecute, LocalInfileIsRefusedOutsideTheBulkLoader) {
  SV_REQUIRE_MYSQL();
  // A server (or statement) asking for a client file gets nothing: the
  // ordinary connection does not allow local files.
  const std::string t = mysql_table("noinfile");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (line TEXT)");
  const std::string sql = "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE " + t;
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_execute_mysql(mysql_test_url().c_str(), sql.c_str()), -100); });
  EXPECT_TRUE(starts_with(err, "[SorvaN] sorvan_execute_mysql error: MySQL Execute Failed: ")) << err;
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "0");
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlRead, ValuesByType) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("read");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
            " (i INT, b BIGINT, d DATE, dt DATETIME(6), ts TIMESTAMP(6) NULL, dec1 DECIMAL(10,2), f FLOAT, "
            "v VARCHAR(20), tm TIME, y YEAR, bl BLOB, j JSON, bit1 BIT(8), zd DATE)");
  mysql_run("SET SESSION sql_mode = ''; INSERT INTO " + t +
            " VALUES (-7, 9223372036854775807, '2024-02-29', '1970-01-01 00:00:01.500000', "
            "'2001-02-03 04:05:06.000007', 12.50, 1.5, 'h\xC3\xA9llo', '12:34:56', 2024, X'61FF62', '{\"a\": 1}', "
            "b'01000001', '0000-00-00'), "
            "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // The zero date denotes no day: a NULL cell, counted in a line; the BLOB's
  // invalid byte is repaired, counted in a line of its own.
  Frame f = read_frame("SELECT * FROM " + t + " ORDER BY i IS NULL",
                       "[SorvaN MySQL] column 'zd': 1 values did not fit type Date and were read as NULL\n"
                       "[SorvaN MySQL] column 'bl': 1 values were not valid UTF-8 and were repaired (U+FFFD)\n");
  ASSERT_EQ(f.total_rows, 2u);
  const std::vector<std::string> names = {"i", "b", "d", "dt", "ts", "dec1", "f", "v", "tm", "y", "bl", "j", "bit1", "zd"};
  ASSERT_EQ(f.schema->column_names, names);
  const std::vector<TypeTag> tags = {TypeTag::Int64,   TypeTag::Int64, TypeTag::Date, TypeTag::Timestamp,
                                     TypeTag::Timestamp, TypeTag::Float64, TypeTag::Float64, TypeTag::Utf8,
                                     TypeTag::Utf8, TypeTag::Int64, TypeTag::Utf8, TypeTag::Utf8,
                                     TypeTag::Utf8, TypeTag::Date};
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(f.schema->column_types[i].tag, tags[i]) << names[i];
  EXPECT_EQ(first_block_column(f, 0).value_at<int64_t>(0), -7);
  EXPECT_EQ(first_block_column(f, 1).value_at<int64_t>(0), INT64_MAX);
  EXPECT_EQ(first_block_column(f, 2).value_at<int64_t>(0), 19782);
  EXPECT_EQ(first_block_column(f, 3).value_at<int64_t>(0), 1500000);
  EXPECT_EQ(first_block_column(f, 4).value_at<int64_t>(0), 981173106000007);  // UTC session
  EXPECT_EQ(first_block_column(f, 5).value_at<double>(0), 12.5);
  EXPECT_EQ(first_block_column(f, 6).value_at<double>(0), 1.5);
  EXPECT_EQ(first_block_column(f, 7).text(0), "h\xC3\xA9llo");
  EXPECT_EQ(first_block_column(f, 8).text(0), "12:34:56");
  EXPECT_EQ(first_block_column(f, 9).value_at<int64_t>(0), 2024);
  EXPECT_EQ(first_block_column(f, 10).text(0), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(first_block_column(f, 11).text(0), "{\"a\": 1}");
  EXPECT_EQ(first_block_column(f, 12).text(0), "A");
  EXPECT_FALSE(first_block_column(f, 13).is_valid(0));
  // Row 1: SQL NULL everywhere reads as NULL cells.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(first_block_column(f, i).is_valid(1)) << names[i];
    EXPECT_TRUE(first_block_column(f, i).check().ok()) << names[i];
  }
  EXPECT_TRUE(first_block_column(f, 0).is_valid(0));
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlRead, ShapesOfResults) {
  SV_REQUIRE_MYSQL();
  // SELECT NULL AS x: one column x with one NULL cell.
  Frame n = read_frame("SELECT NULL AS x");
  ASSERT_EQ(n.total_rows, 1u);
  ASSERT_EQ(n.schema->column_names, std::vector<std::string>{"x"});
  EXPECT_EQ(n.schema->column_types[0].tag, TypeTag::Utf8);
  EXPECT_FALSE(first_block_column(n, 0).is_valid(0));
  // No rows, or no result set at all: a frame without columns.
  for (const char* sql : {"SELECT 1 AS a FROM DUAL WHERE 1 = 0", "SET @x = 1", "DO 1"}) {
    Frame e = read_frame(sql);
    EXPECT_EQ(e.total_rows, 0u) << sql;
    EXPECT_TRUE(e.schema->column_names.empty()) << sql;
    EXPECT_TRUE(e.blocks.empty()) << sql;
  }
  // Several statements: the first result set is the frame.
  Frame two = read_frame("SELECT 1 AS a UNION ALL SELECT 2; SELECT 'x' AS b");
  ASSERT_EQ(two.total_rows, 2u);
  EXPECT_EQ(two.schema->column_names, std::vector<std::string>{"a"});
  EXPECT_EQ(first_block_column(two, 0).value_at<int64_t>(1), 2);
  // Aliases and non-ASCII names.
  Frame al = read_frame("SELECT 1 AS `h\xC3\xA9 llo`");
  EXPECT_EQ(al.schema->column_names, std::vector<std::string>{"h\xC3\xA9 llo"});
}

TEST(MysqlRead, BigintUnsignedAboveInt64Fails) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  const std::string t = mysql_table("unsigned");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id INT, u BIGINT UNSIGNED); INSERT INTO " + t +
            " VALUES (1, 5), (2, 9223372036854775807), (3, NULL)");
  Frame f = read_frame("SELECT u FROM " + t + " ORDER BY id");
  ASSERT_EQ(f.total_rows, 3u);
  EXPECT_EQ(first_block_column(f, 0).value_at<int64_t>(1), INT64_MAX);
  EXPECT_FALSE(first_block_column(f, 0).is_valid(2));
  // Above the Int64 range: a line, never a NULL cell.
  mysql_run("INSERT INTO " + t + " VALUES (4, 18446744073709551615)");
  const std::string sql = "SELECT u FROM " + t + " ORDER BY id";
  const std::string err = stderr_of([&] { EXPECT_EQ(sorvan_read_mysql(url.c_str(), sql.c_str()), nullptr); });
  EXPECT_EQ(err,
            "[SorvaN Error] MySQL Scan Failed: MySQL Query Failed: row 3: column 'u': BIGINT UNSIGNED value "
            "18446744073709551615 does not fit Int64\n");
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlRead, AnEndlessResultStopsAtTheBudget) {
  SV_REQUIRE_MYSQL();
  auto f = mysql::mysql_query_to_frame(mysql_test_url(), "SELECT seq FROM seq_1_to_1000000000", ResultBudget(1 << 20));
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(starts_with(f.error(), "MySQL Query Failed: the result outgrew the memory budget of 1048576 bytes after "))
      << f.error();
}

TEST(MysqlRead, FailuresAreOneLine) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  for (const char* sql : {"SELEC 1", "SELECT 1; SELEC 2", "SELECT * FROM no_such_table_y"}) {
    sorvan_frame* h = reinterpret_cast<sorvan_frame*>(1);
    const std::string err = stderr_of([&] { h = sorvan_read_mysql(url.c_str(), sql); });
    EXPECT_EQ(h, nullptr) << sql;
    EXPECT_TRUE(starts_with(err, "[SorvaN Error] MySQL Scan Failed: MySQL Query Failed: ")) << sql << ": " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

namespace {

// Writes a frame; returns the result and the captured stderr.
std::pair<int64_t, std::string> write(const Frame& f, const std::string& url, const std::string& table,
                                      const char* mode, const char* keys = "[]") {
  Frame copy = f;
  sorvan_frame* h = into_handle(std::move(copy));
  int64_t n = 0;
  std::string err = stderr_of([&] { n = sorvan_write_mysql(h, url.c_str(), table.c_str(), mode, keys); });
  sorvan_free_manager(h);
  return {n, err};
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A frame of `rows` rows of every writable type, NULL in every column of
// rows 1, 12, 23 ..., with texts that need quoting (the text "NULL" in rows
// 8, 15 ...).
Frame typed_frame(int64_t rows) {
  std::vector<int64_t> ids, dec, days, micros;
  std::vector<double> fl;
  std::vector<uint8_t> flags, valid;
  std::vector<std::string> texts;
  const std::vector<std::string> samples = {"plain", "NULL", "", "a,b", "say \"hi\"", "two\nlines", "\\N"};
  for (int64_t i = 0; i < rows; ++i) {
    ids.push_back(i);
    dec.push_back(i == 0 ? 12345 : -i * 7);
    days.push_back(i == 0 ? 19782 : i);
    micros.push_back(i == 0 ? 1500000 : -i);
    fl.push_back(i == 0 ? 0.1 : i * 0.5);
    flags.push_back(i % 2 == 0 ? 1 : 0);
    texts.push_back(samples[static_cast<std::size_t>(i) % samples.size()]);
    valid.push_back(i % 11 == 1 ? 0 : 1);
  }
  return frame_of({"id", "dec", "d", "ts", "fl", "flag", "txt"},
                  {make_i64_column(ids), with_validity(make_i64_column(dec, ColumnType::decimal(2)), valid),
                   with_validity(make_i64_column(days, ColumnType::date()), valid),
                   with_validity(make_i64_column(micros, ColumnType::timestamp()), valid),
                   with_validity(make_f64_column(fl), valid), with_validity(make_bool_column(flags), valid),
                   with_validity(make_text_column(texts), valid)});
}

void create_typed_table(const std::string& t) {
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
            " (id BIGINT PRIMARY KEY, `dec` DECIMAL(20,2), d DATE, ts DATETIME(6), fl DOUBLE, flag TINYINT, txt TEXT)");
}

// Checks the rows of typed_frame(rows) in the table.
void expect_typed_rows(const std::string& t, int64_t rows) {
  const std::string q = "SELECT id, `dec`, d, ts, fl, flag, COALESCE(CONCAT('[', txt, ']'), 'NULL') FROM " + t +
                        " WHERE id IN (0, 1, 2, 3, 4, 5, 6, 8, 12) ORDER BY id";
  std::vector<std::vector<std::string>> want = {
      {"0", "123.45", "2024-02-29", "1970-01-01 00:00:01.500000", "0.1", "1", "[plain]"},
      {"1", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
      {"2", "-0.14", "1970-01-03", "1969-12-31 23:59:59.999998", "1", "1", "[]"},
      {"3", "-0.21", "1970-01-04", "1969-12-31 23:59:59.999997", "1.5", "0", "[a,b]"},
      {"4", "-0.28", "1970-01-05", "1969-12-31 23:59:59.999996", "2", "1", "[say \"hi\"]"},
      {"5", "-0.35", "1970-01-06", "1969-12-31 23:59:59.999995", "2.5", "0", "[two"},  // the line feed splits
      {"6", "-0.42", "1970-01-07", "1969-12-31 23:59:59.999994", "3", "1", "[\\N]"},
      {"8", "-0.56", "1970-01-09", "1969-12-31 23:59:59.999992", "4", "1", "[NULL]"},
      {"12", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
  };
  if (rows < 13) want.resize(rows > 8 ? 8 : 7);
  auto got = mysql_rows(q);
  // Row 5's text holds a line feed: the client prints it raw, as two lines.
  ASSERT_EQ(got.size(), want.size() + 1) << t;
  EXPECT_EQ(got[6], std::vector<std::string>{"lines]"});
  got.erase(got.begin() + 6);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << t << " row " << i;
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), std::to_string(rows));
  int64_t null_texts = 0, feeds = 0, nulls = 0;
  for (int64_t i = 0; i < rows; ++i) {
    if (i % 11 == 1) ++nulls;
    else if (i % 7 == 1) ++null_texts;
    else if (i % 7 == 5) ++feeds;
  }
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t + " WHERE txt = 'NULL'"), std::to_string(null_texts));
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t + " WHERE txt = 'two\\nlines'"), std::to_string(feeds));
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t + " WHERE txt IS NULL AND `dec` IS NULL AND flag IS NULL"),
            std::to_string(nulls));
}

}  // namespace

TEST(MysqlWrite, ArgumentsAndEmptyFrames) {
  Frame f = id_name_frame(0, 1);
  sorvan_frame* h = into_handle(std::move(f));
  const char* bad = "\xC3";
  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"NULL frame", [] { return sorvan_write_mysql(nullptr, "mysql://h", "t", "append", "[]"); }, -1},
      {"NULL url", [&] { return sorvan_write_mysql(h, nullptr, "t", "append", "[]"); }, -2},
      {"bad table", [&] { return sorvan_write_mysql(h, "mysql://h", bad, "append", "[]"); }, -3},
      {"NULL mode", [&] { return sorvan_write_mysql(h, "mysql://h", "t", nullptr, "[]"); }, -4},
      {"bad keys", [&] { return sorvan_write_mysql(h, "mysql://h", "t", "append", bad); }, -5},
  };
  for (const Case& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(stderr_of([&] { got = c.call(); }), "") << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
  sorvan_free_manager(h);
  // Columns but no rows, and rows without columns: 0 without connecting,
  // even with a malformed URL.
  Frame no_rows = frame_of({"id"}, {make_i64_column(std::vector<int64_t>{})});
  auto [n, err] = write(no_rows, "not a url", "t", "append");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err, "");
  // A failure before any row: the line names the step, not the password.
  auto [n2, err2] = write(id_name_frame(0, 3), kClosedUrl, "t", "append");
  EXPECT_EQ(n2, -100);
  EXPECT_TRUE(starts_with(err2, "[SorvaN] sorvan_write_mysql error: MySQL Connection Failed: ")) << err2;
  EXPECT_EQ(err2.find("hunter2"), std::string::npos);
}

TEST(MysqlWrite, UpsertFormsInTheLog) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  const std::string t = mysql_table("upsert");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
            " (id BIGINT PRIMARY KEY, name VARCHAR(20), score DOUBLE); INSERT INTO " + t +
            " VALUES (1, 'old', 1.0), (3, 'keep', 3.0)");
  Frame f = frame_of({"id", "name", "score"}, {make_i64_column(std::vector<int64_t>{1, 2}),
                                               make_text_column({"new", "two"}),
                                               make_f64_column(std::vector<double>{10.5, 2.5})});
  std::size_t log_from = mysql_log_size();
  auto [n, err] = write(f, url, t, "upsert", "[\"id\"]");
  EXPECT_EQ(n, 2) << err;
  EXPECT_EQ(err, "");
  std::string log = mysql_log_since(log_from);
  EXPECT_NE(log.find("INSERT INTO `" + t + "` (`id`, `name`, `score`) VALUES (?, ?, ?) ON DUPLICATE KEY UPDATE "
                     "`name` = VALUES(`name`), `score` = VALUES(`score`)"),
            std::string::npos)
      << log;
  EXPECT_EQ(mysql_rows("SELECT id, name, score FROM " + t + " ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "new", "10.5"}, {"2", "two", "2.5"}, {"3", "keep", "3"}}));

  // Keys naming every column: the existing row stays (its first key set to
  // itself; not INSERT IGNORE, which would store a value cut short).
  Frame g = frame_of({"id"}, {make_i64_column(std::vector<int64_t>{3, 4})});
  log_from = mysql_log_size();
  auto [n2, err2] = write(g, url, t, "upsert", "[\"id\"]");
  EXPECT_EQ(n2, 2) << err2;
  log = mysql_log_since(log_from);
  EXPECT_NE(log.find("INSERT INTO `" + t + "` (`id`) VALUES (?) ON DUPLICATE KEY UPDATE `id` = `id`"), std::string::npos)
      << log;
  EXPECT_EQ(mysql_value("SELECT name FROM " + t + " WHERE id = 3"), "keep");
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "4");

  // Other letter case, or no keys: the plain form, which fails on the
  // existing id and changes nothing.
  for (const auto& [mode, keys] : {std::pair{"UPSERT", "[\"id\"]"}, std::pair{"upsert", "[]"}}) {
    log_from = mysql_log_size();
    auto [n3, err3] = write(f, url, t, mode, keys);
    EXPECT_EQ(n3, -100) << mode;
    EXPECT_TRUE(starts_with(err3, "[SorvaN] sorvan_write_mysql error: MySQL batch insert failed: row 1 of 2: Duplicate "
                                  "entry '1'"))
        << err3;
    EXPECT_NE(mysql_log_since(log_from).find("INSERT INTO `" + t + "` (`id`, `name`, `score`) VALUES (?, ?, ?)\n"),
              std::string::npos);
  }
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "4");
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlWrite, UpsertKeyMustBeAFrameColumn) {
  // The statement names no key (ON DUPLICATE KEY UPDATE), so a key the
  // frame lacks would update on whatever key clashes: it fails instead.
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("upsertkey");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
            " (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) UNIQUE, score DOUBLE); INSERT INTO " + t +
            " (name, score) VALUES ('a', 1)");
  Frame f = frame_of({"name", "score"}, {make_text_column({"a"}), make_f64_column(std::vector<double>{2.0})});
  auto [n, err] = write(f, mysql_test_url(), t, "upsert", "[\"id\"]");
  EXPECT_EQ(n, -100);
  EXPECT_EQ(err, "[SorvaN] sorvan_write_mysql error: MySQL batch insert failed: the upsert key 'id' is not a column of "
                 "the frame\n");
  EXPECT_EQ(mysql_rows("SELECT id, name, score FROM " + t), (std::vector<std::vector<std::string>>{{"1", "a", "1"}}));
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlWrite, FailureInALaterBatchChangesNothing) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("rollback");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT PRIMARY KEY, name TEXT)");
  // Row 2100 (third batch) repeats id 5.
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 2500; ++i) ids.push_back(i == 2100 ? 5 : i);
  std::vector<std::string> names(ids.size(), "x");
  Frame f = frame_of({"id", "name"}, {make_i64_column(ids), make_text_column(names)});
  auto [n, err] = write(f, mysql_test_url(), t, "append");
  EXPECT_EQ(n, -100);
  EXPECT_EQ(err, "[SorvaN] sorvan_write_mysql error: MySQL batch insert failed: row 2101 of 2500: Duplicate entry '5' "
                 "for key 'PRIMARY'\n");
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "0");
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlWrite, BlocksAreBatchedEach) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("blocks");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT PRIMARY KEY, name TEXT)");
  Frame f;
  for (auto [first, rows] : {std::pair<int64_t, int64_t>{0, 1500}, {1500, 0}, {1500, 999}}) {
    Frame part = id_name_frame(first, rows);
    ASSERT_TRUE(add_block(f, part.blocks.empty() ? Block{{make_i64_column(std::vector<int64_t>{}),
                                                               make_text_column({})},
                                                              {"id", "name"},
                                                              0}
                                                 : part.blocks[0])
                    .ok());
  }
  ASSERT_EQ(f.total_rows, 2499u);
  auto [n, err] = write(f, mysql_test_url(), t, "append");
  EXPECT_EQ(n, 2499) << err;
  EXPECT_EQ(mysql_value("SELECT COUNT(DISTINCT id) FROM " + t), "2499");
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlWrite, HostileNamesAreIdentifiers) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("hostile");
  const std::string victim = mysql_table("victim");
  const std::string evil = "a`) VALUES (1); DROP TABLE " + victim + "; --x";
  std::string quoted = evil;
  for (std::size_t p = quoted.find('`'); p != std::string::npos; p = quoted.find('`', p + 2)) quoted.insert(p, "`");
  mysql_run("DROP TABLE IF EXISTS " + t + ", " + victim + "; CREATE TABLE " + victim + " (x INT)");
  // (The command-line client would read the "-- " inside the name as a
  // comment: the table is made through the engine.)
  const std::string create = "CREATE TABLE " + t + " (`" + quoted + "` INT, `select` INT)";
  ASSERT_EQ(sorvan_execute_mysql(mysql_test_url().c_str(), create.c_str()), 0);
  Frame f = frame_of({evil, "select"}, {make_i64_column(std::vector<int64_t>{7}), make_i64_column(std::vector<int64_t>{8})});
  auto [n, err] = write(f, mysql_test_url(), t, "append");
  EXPECT_EQ(n, 1) << err;
  EXPECT_EQ(mysql_value("SELECT `select` FROM " + t), "8");
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + victim), "0");  // still there
  // The same for the bulk statement.
  std::vector<int64_t> many(10001, 1);
  Frame g = frame_of({evil, "select"}, {make_i64_column(many), make_i64_column(many)});
  auto [n2, err2] = write(g, mysql_test_url(), t, "append");
  EXPECT_EQ(n2, 10001) << err2;
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "10002");
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + victim), "0");
  mysql_run("DROP TABLE " + t + ", " + victim);
}

TEST(MysqlWrite, ValuesAndNullsOnBothPaths) {
  SV_REQUIRE_MYSQL();
  const std::string url = mysql_test_url();
  for (int64_t rows : {int64_t{9}, int64_t{10001}}) {
    const std::string t = mysql_table("typed" + std::to_string(rows));
    create_typed_table(t);
    const std::size_t log_from = mysql_log_size();
    auto [n, err] = write(typed_frame(rows), url, t, "append");
    EXPECT_EQ(n, rows) << err;
    EXPECT_EQ(err, "");
    const std::string log = mysql_log_since(log_from);
    // Other tests share the server's log: look for this table's load only.
    EXPECT_EQ(log.find("' INTO TABLE `" + t + "` ") != std::string::npos, rows > 10000) << rows;
    expect_typed_rows(t, rows);
    mysql_run("DROP TABLE " + t);
  }
}

TEST(MysqlWrite, BulkFallsBackOnlyWhenTheServerRefusesLocalFiles) {
  SV_REQUIRE_MYSQL();
  const std::string other = mysql_noinfile_url();
  if (other.empty()) GTEST_SKIP() << "SORVAN_TEST_MYSQL_NOINFILE_URL is not set";
  const std::string t = mysql_table("fallback");
  mysql_rows_at(other, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT PRIMARY KEY, name TEXT)");
  auto [n, err] = write(id_name_frame(0, 10001), other, t, "append");
  EXPECT_EQ(n, 10001);
  EXPECT_EQ(count_of(err, "[SorvaN MySQL] LOAD DATA LOCAL INFILE failed ("), 1u) << err;
  EXPECT_NE(err.find("), falling back to chunked batch insert\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  // Every row exactly once.
  EXPECT_EQ(mysql_rows_at(other, "SELECT COUNT(*), COUNT(DISTINCT id) FROM " + t),
            (std::vector<std::vector<std::string>>{{"10001", "10001"}}));
  mysql_rows_at(other, "DROP TABLE " + t);
}

TEST(MysqlWrite, ATableWithoutTransactionsNeverKeepsAChangedValue) {
  SV_REQUIRE_MYSQL();
  // 10,000 rows (the batched writer), frame row 7,000 too long for
  // VARCHAR(10): the call fails naming that row on every engine; MyISAM
  // keeps the rows before it, and the line says so.
  const std::string t = mysql_table("notx");
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  for (int64_t i = 1; i <= 10000; ++i) {
    ids.push_back(i);
    texts.push_back(i == 7000 ? "this-text-is-too-long" : "short");
  }
  const Frame f = frame_of({"id", "c"}, {make_i64_column(ids), make_text_column(texts)});
  const std::string line =
      "[SorvaN] sorvan_write_mysql error: MySQL batch insert failed: row 7000 of 10000: Data too long for column 'c'";
  struct Case {
    const char* engine;
    std::string err;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"MyISAM", line + "; the table cannot roll back, so the 6999 rows before it stay written\n", "6999"},
      {"InnoDB", line + "\n", "0"},
  };
  for (const Case& c : cases) {
    mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT PRIMARY KEY, c VARCHAR(10)) ENGINE=" +
              c.engine);
    auto [n, err] = write(f, mysql_test_url(), t, "append");
    EXPECT_EQ(n, -100) << c.engine;
    EXPECT_EQ(err, c.err) << c.engine;
    EXPECT_EQ(mysql_rows("SELECT COUNT(*), COALESCE(MAX(id), 0), COUNT(DISTINCT c) FROM " + t + " WHERE id < 7000"),
              (std::vector<std::vector<std::string>>{{c.stored, c.stored, c.stored == std::string("0") ? "0" : "1"}}))
        << c.engine;
    EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t + " WHERE id >= 7000 OR c <> 'short'"), "0") << c.engine;
  }
  mysql_run("DROP TABLE " + t);
}

TEST(MysqlWrite, ABulkLoadThatSkipsOrChangesRowsLeavesItToTheStrictInserts) {
  SV_REQUIRE_MYSQL();
  // A local load stores a value cut short and skips a duplicate with
  // warnings only: into a table that rolls back it is undone (one note), into
  // any other it is not tried (no note); then the inserts name the row, or
  // write every row.
  const std::string url = mysql_test_url();
  const std::string t = mysql_table("bulkcheck");
  const std::string note = "[SorvaN MySQL] LOAD DATA LOCAL INFILE failed (";
  const std::string fallback = "), falling back to chunked batch insert\n";
  const std::string failed = "[SorvaN] sorvan_write_mysql error: MySQL batch insert failed: ";
  struct Case {
    const char* what;
    const char* create;  // columns of the table
    Frame frame;
    std::string reason;  // the note's reason; empty: no note
    std::string error;   // the last line; empty: every row written
    const char* stored;  // rows in the table afterwards
  };
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 10001; ++i) ids.push_back(i == 9000 ? 3 : i);
  std::vector<std::string> long_texts(10001, "ab");
  long_texts[5000] = "much too long";
  const Frame dup = frame_of({"id", "name"}, {make_i64_column(ids), make_text_column(std::vector<std::string>(10001, "ab"))});
  std::vector<int64_t> plain_ids(10001);
  for (int64_t i = 0; i < 10001; ++i) plain_ids[i] = i;
  const Frame too_long = frame_of({"id", "name"}, {make_i64_column(plain_ids), make_text_column(long_texts)});
  std::vector<Case> cases;
  cases.push_back({"duplicate key", "(id BIGINT PRIMARY KEY, name TEXT)", dup,
                   "MySQL LOAD DATA loaded 10000 of 10001 rows with 1 warnings (first: Duplicate entry '3' for key "
                   "'PRIMARY'); rolled back",
                   failed + "row 9001 of 10001: Duplicate entry '3' for key 'PRIMARY'\n", "0"});
  cases.push_back({"truncated text", "(id BIGINT, name VARCHAR(4))", too_long,
                   "MySQL LOAD DATA loaded 10001 of 10001 rows with 1 warnings (first: Data truncated for column "
                   "'name' at row 5001); rolled back",
                   failed + "row 5001 of 10001: Data too long for column 'name'\n", "0"});
  cases.push_back({"truncated text, MyISAM", "(id BIGINT, name VARCHAR(4)) ENGINE=MyISAM", too_long, "",
                   failed + "row 5001 of 10001: Data too long for column 'name'; the table cannot roll back, so the "
                            "5000 rows before it stay written\n",
                   "5000"});
  cases.push_back({"every row fits, MyISAM", "(id BIGINT, name VARCHAR(4)) ENGINE=MyISAM", dup, "", "", "10001"});
  cases.push_back({"missing table", nullptr, id_name_frame(0, 10001), "",
                   failed + "Table 'sorvan." + t + "' doesn't exist\n", nullptr});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    mysql_run("DROP TABLE IF EXISTS " + t);
    if (c.create) mysql_run("CREATE TABLE " + t + " " + c.create);
    auto [n, err] = write(c.frame, url, t, "append");
    EXPECT_EQ(n, c.error.empty() ? 10001 : -100);
    EXPECT_EQ(err, (c.reason.empty() ? "" : note + c.reason + fallback) + c.error);
    if (c.create) {
      EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), c.stored);
      EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t + " WHERE name <> 'ab'"), "0");
    }
  }
  mysql_run("DROP TABLE IF EXISTS " + t);
}
