// The INSERT path of the PostgreSQL writer against the test server: values
// of every frame type stored exactly as the COPY path stores them, columns of
// other types cast by the server as they always were, and failures named by
// the first failing row across pipeline batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/base/calendar.h"
#include "engine/connectors/postgres/writer.h"
#include "pg_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::pg;
using namespace sorvan::test;

namespace {

// Copies the 64 raw bits into a double, so a NaN whose bits differ from std::nan("") can be made;
// the first test expects such a NaN to read back with the same bits as the plain NaN.
double insert_test_nan_with_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Blocks of `sizes` rows built by `make(first, n)`.
template <class Make>
Frame insert_test_blocks(std::initializer_list<int64_t> sizes, Make&& make) {
  // Each call to make gets the index of its first row, so row numbers run on across parts: sizes
  // {1000, 1500} give parts starting at rows 0 and 1000. Every block is moved into one frame, and
  // each add_block must succeed.
  Frame f;
  int64_t first = 0;
  for (int64_t n : sizes) {
    Frame part = make(first, n);
    for (Block& b : part.blocks) EXPECT_TRUE(add_block(f, std::move(b)).ok());
    first += n;
  }
  return f;
}

}  // namespace

// Writes one frame twice, by append into one table and by upsert into another, and requires the
// two tables to hold identical rows, compared down to the bits of the doubles.
TEST(PgInsertWriter, EveryTypeStoresWhatTheCopyPathStores) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string ddl =
      " (k bigint PRIMARY KEY, i bigint, f double precision, dec double precision, b boolean, d date, "
      "ts timestamp, s text, v varchar(40), j text)";
  const double inf = std::numeric_limits<double>::infinity();
  // Row r takes floats[r % 9], so row 1 holds -0.0, row 2 the plain NaN and row 3 the NaN with
  // other bits, the rows checked further down.
  const std::vector<double> floats = {0.1,  -0.0, std::nan(""), insert_test_nan_with_bits(0xfff8000000000123ULL),
                                      inf,  -inf, 5e-324,       1e300,
                                      -2.5};
  const std::vector<int64_t> ints = {INT64_MIN, INT64_MAX, 0, -1, 42};
  // Decimal column values with scale 3; they land in a double precision column and are only
  // compared between the two tables.
  const std::vector<int64_t> decimals = {0, -1, 123456789012345678, INT64_MIN, INT64_MAX, 100};  // scale 3
  // 0001-01-01 and the day before it (1 BC), 1969-12-31, 1970-01-01,
  // 1999-12-31, 2000-01-01, 9999-12-31, 10000-01-01, 768 BC.
  const std::vector<int64_t> days = {-719162, -719163, -1, 0, 10956, 10957, 2932896, 2932897, -1000000};
  const int64_t day_us = 86400000000;
  // Microseconds since 1970-01-01. Row 6 takes 2932897 * day_us - 1, the last microsecond of
  // 9999-12-31. Row 14 (14 % 9 = 5) takes -719162 * day_us - 1, the microsecond just before
  // 0001-01-01, which reads back as 1 BC.
  const std::vector<int64_t> micros = {-1,
                                       0,
                                       10957 * day_us - 1,
                                       10957 * day_us,
                                       -719162 * day_us,
                                       -719162 * day_us - 1,
                                       2932897 * day_us - 1,
                                       2932897 * day_us,
                                       -62167219200000000 - 7 * day_us + 1234567};
  const std::vector<std::string> texts = {"", "é ü 日本", "\xff\xfe", "a,b", "line\nbreak", "\\.", "plain"};
  const std::vector<std::string> jsons = {"{\"a\":1}", "[]", "\"é\"", "null"};
  // Past the COPY threshold; blocks of uneven sizes, so batches end inside
  // blocks and at their ends.
  Frame f = insert_test_blocks({7001, 513, 4000}, [&](int64_t first, int64_t n) {
    std::vector<int64_t> k, iv, cv, dv, tv;
    std::vector<double> fv;
    std::vector<uint8_t> bv, valid;
    std::vector<std::string> sv, jv;
    for (int64_t r = first; r < first + n; ++r) {
      k.push_back(r);
      iv.push_back(ints[r % ints.size()]);
      fv.push_back(floats[r % floats.size()]);
      cv.push_back(decimals[r % decimals.size()]);
      // Row r's boolean is true when r is a multiple of 3.
      bv.push_back(r % 3 == 0);
      dv.push_back(days[r % days.size()]);
      tv.push_back(micros[r % micros.size()]);
      sv.push_back(texts[r % texts.size()]);
      jv.push_back(jsons[r % jsons.size()]);
      // Rows where r % 13 == 5 (5, 18, 31, ...) are NULL in every column but k and v.
      valid.push_back(r % 13 != 5);
    }
    // k stays non-null because it is the primary key. v takes the same texts without validity, so
    // one text column is never NULL, even on rows where s is.
    return frame_of({"k", "i", "f", "dec", "b", "d", "ts", "s", "v", "j"},
                    {make_i64_column(k), with_validity(make_i64_column(iv), valid),
                     with_validity(make_f64_column(fv), valid),
                     with_validity(make_i64_column(cv, ColumnType::decimal(3)), valid),
                     with_validity(make_bool_column(bv), valid),
                     with_validity(make_i64_column(dv, ColumnType::date()), valid),
                     with_validity(make_i64_column(tv, ColumnType::timestamp()), valid),
                     with_validity(make_text_column(sv), valid), make_text_column(sv),
                     with_validity(make_text_column(jv, ColumnType::json()), valid)});
  });
  const std::string tc = pg_table("ins_copy"), tu = pg_table("ins_upsert");
  // Both tables are dropped and recreated, so a run never sees rows left by an earlier one.
  for (const std::string& t : {tc, tu}) pg_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + ddl);
  auto wc = write_frame_to_postgres(conn, f, tc, "append", {});
  ASSERT_TRUE(wc.ok()) << wc.error();
  auto wu = write_frame_to_postgres(conn, f, tu, "upsert", {"k"});
  ASSERT_TRUE(wu.ok()) << wu.error();
  // The upsert returns the number of rows it wrote: 7001 + 513 + 4000 = 11514.
  EXPECT_EQ(*wu, f.total_rows);
  // The bits of the doubles, so -0 and the NaNs are compared too.
  const std::string cols = "k, i, float8send(f), float8send(dec), b, d, ts, s, v, j, s IS NULL, f::text";
  auto a = pg_rows("SELECT " + cols + " FROM " + tc + " ORDER BY k");
  auto c = pg_rows("SELECT " + cols + " FROM " + tu + " ORDER BY k");
  ASSERT_EQ(a.size(), f.total_rows);
  ASSERT_EQ(c.size(), a.size());
  // Stops at the first differing row, so one mismatch does not flood the output.
  for (std::size_t r = 0; r < a.size(); ++r)
    if (a[r] != c[r]) {
      ADD_FAILURE() << "row " << r << " differs: " << ::testing::PrintToString(a[r]) << " vs "
                    << ::testing::PrintToString(c[r]);
      break;
    }
  // A few values spelled out (rows 1 to 3: -0, NaN, the NaN with other bits).
  EXPECT_EQ(c[1][2], "\\x8000000000000000");
  EXPECT_EQ(c[2][2], "\\x7ff8000000000000");
  EXPECT_EQ(c[3][2], "\\x7ff8000000000000");
  // Column 5 is d. Row 1 holds day -719163, the day before 0001-01-01; row 0 holds -719162; row 7
  // holds 2932897, the first day past 9999-12-31.
  EXPECT_EQ(c[1][5], "0001-12-31 BC");
  EXPECT_EQ(c[0][5], "0001-01-01");
  EXPECT_EQ(c[7][5], "10000-01-01");
  EXPECT_EQ(c[6][6], "9999-12-31 23:59:59.999999");
  EXPECT_EQ(c[14][6], "0001-12-31 23:59:59.999999 BC");
  EXPECT_EQ(c[1][7], "é ü 日本");
  EXPECT_EQ(c[2][7], "\xef\xbf\xbd\xef\xbf\xbd");  // repaired
  // Row 0's empty string must stay distinct from row 5's NULL (5 % 13 == 5).
  EXPECT_EQ(c[0][7], "");
  EXPECT_EQ(c[5][7], "<NULL>");
  // An upsert of the same frame again leaves the same rows.
  auto again = write_frame_to_postgres(conn, f, tu, "upsert", {"k"});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(pg_rows("SELECT " + cols + " FROM " + tu + " ORDER BY k") == a);
  pg_run("DROP TABLE " + tc + "; DROP TABLE " + tu);
}

// Each case makes a one-column table of the given SQL type and upserts a single row with no key
// columns. It then reads the value back as text, or checks the error's start and that no row was
// stored.
TEST(PgInsertWriter, ColumnsOfOtherTypesAreCastByTheServer) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const int64_t day_us = 86400000000;
  struct Case {
    const char* sql_type;
    Column column;
    const char* stored;  // the value read back as text, or nullptr on failure
    const char* error;   // the failure's start
  };
  auto i64 = [](int64_t v) { return make_i64_column(std::vector<int64_t>{v}); };
  auto f64 = [](double v) { return make_f64_column(std::vector<double>{v}); };
  auto txt = [](const char* v, ColumnType t = ColumnType::utf8()) {
    return make_text_column(std::vector<std::string>{v}, t);
  };
  // double precision cannot hold 2^53 + 1, so 9007199254740993 reads back as
  // 9.007199254740992e+15. A timestamp of 1500000 µs is 1.5 s past 1970. day_us + 5 stored as a
  // date keeps only the day, 1970-01-02. Date 10957 is 2000-01-01.
  const Case cases[] = {
      {"integer", i64(5), "5", nullptr},
      {"integer", i64(3000000000), nullptr, "Insert failed at row 0: value \"3000000000\" is out of range for type integer"},
      {"smallint", i64(-7), "-7", nullptr},
      {"numeric", i64(INT64_MIN), "-9223372036854775808", nullptr},
      {"text", i64(12), "12", nullptr},
      {"varchar(3)", i64(12345), nullptr, "Insert failed at row 0: value too long for type character varying(3)"},
      {"double precision", i64(9007199254740993), "9.007199254740992e+15", nullptr},
      {"numeric", f64(0.1), "0.1", nullptr},
      {"numeric", f64(std::nan("")), "NaN", nullptr},
      {"numeric", f64(-std::numeric_limits<double>::infinity()), "-Infinity", nullptr},
      {"real", f64(0.1), "0.1", nullptr},
      {"integer", f64(1.5), nullptr, "Insert failed at row 0: invalid input syntax for type integer: \"1.5\""},
      {"timestamptz", make_i64_column(std::vector<int64_t>{1500000}, ColumnType::timestamp()),
       "1970-01-01 00:00:01.5+00", nullptr},
      {"date", make_i64_column(std::vector<int64_t>{day_us + 5}, ColumnType::timestamp()), "1970-01-02", nullptr},
      {"timestamp", make_i64_column(std::vector<int64_t>{-1}, ColumnType::date()), "1969-12-31 00:00:00", nullptr},
      {"text", make_i64_column(std::vector<int64_t>{10957}, ColumnType::date()), "2000-01-01", nullptr},
      {"text", make_bool_column(std::vector<uint8_t>{1}), "t", nullptr},
      {"json", txt("{\"a\": [1, 2]}"), "{\"a\": [1, 2]}", nullptr},
      {"json", txt("not json"), nullptr, "Insert failed at row 0: invalid input syntax for type json"},
      {"jsonb", txt("{\"b\":1,\"a\":2}", ColumnType::json()), "{\"a\": 2, \"b\": 1}", nullptr},
      {"uuid", txt("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", nullptr},
      {"uuid", txt("nope"), nullptr, "Insert failed at row 0: invalid input syntax for type uuid: \"nope\""},
      {"bigint", txt("77"), "77", nullptr},
      {"char(4)", txt("ab"), "ab", nullptr},
      {"varchar(3)", txt("abcd"), nullptr, "Insert failed at row 0: value too long for type character varying(3)"},
      {"varchar(3)", txt("abc  "), "abc", nullptr},
  };
  const std::string t = pg_table("ins_cast");
  for (const Case& c : cases) {
    // Names the case by its expected value or error, since the array holds several cases of the
    // same SQL type.
    SCOPED_TRACE(std::string(c.sql_type) + " " + (c.stored ? c.stored : c.error));
    pg_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (x " + c.sql_type + ")");
    Frame f = frame_of({"x"}, {c.column});
    auto w = write_frame_to_postgres(conn, f, t, "upsert", {});
    if (c.stored) {
      ASSERT_TRUE(w.ok()) << w.error();
      // UTC is set so the timestamptz case reads back with the +00 offset written in its case.
      EXPECT_EQ(pg_value("SET TimeZone = 'UTC'; SELECT x::text FROM " + t), c.stored);
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_TRUE(starts_with(w.error(), c.error)) << w.error();
      // A failed write must leave the table empty.
      EXPECT_EQ(pg_value("SELECT count(*) FROM " + t), "0");
    }
  }
  pg_run("DROP TABLE " + t);
}

// Each case builds rows with ids 0 to 2499. A CHECK constraint makes the server refuse id
// check_row; -1 matches no id. Row date_row gets a date one day past the calendar, which the
// writer itself rejects, as the 'd' column error shows. The expected messages number rows within
// their block: id 2300 is row 1300 of the second block.
TEST(PgInsertWriter, TheFirstFailingRowIsReportedAcrossBatches) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string t = pg_table("ins_fail");
  // One day past the last day the calendar accepts.
  const int64_t outside = calendar_max_days() + 1;
  struct Case {
    const char* what;
    int64_t check_row;  // the row the server refuses (-1: none)
    int64_t date_row;   // the row with a date outside the calendar (-1: none)
    const char* error;
  };
  // Blocks of 1000 and 1500 rows; batches of 512 rows inside each block.
  const Case cases[] = {
      {"server, second batch", 700, -1, "Insert failed at row 700: new row for relation"},
      {"server, second block", 1000 + 1300, -1, "Insert failed at row 1300: new row for relation"},
      {"server before a later batch's date", 100, 900,
       "Insert failed at row 100: new row for relation"},
      {"a date in the batch of a server failure", 100, 300,
       "Insert failed at row 300: column 'd': Date value "},
      {"a date in a later block", -1, 1000 + 1024,
       "Insert failed at row 1024: column 'd': Date value "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pg_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id bigint PRIMARY KEY CHECK (id <> " +
           std::to_string(c.check_row) + "), d date)");
    Frame f = insert_test_blocks({1000, 1500}, [&](int64_t first, int64_t n) {
      std::vector<int64_t> ids, ds;
      for (int64_t r = first; r < first + n; ++r) {
        ids.push_back(r);
        // Every other row stores day r, which lies inside the calendar.
        ds.push_back(r == c.date_row ? outside : r);
      }
      return frame_of({"id", "d"}, {make_i64_column(ids), make_i64_column(ds, ColumnType::date())});
    });
    auto w = write_frame_to_postgres(conn, f, t, "upsert", {"id"});
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(starts_with(w.error(), c.error)) << w.error();
    // Nothing is kept, not even the batches the server had already accepted before the failure.
    EXPECT_EQ(pg_value("SELECT count(*) FROM " + t), "0");
  }
  pg_run("DROP TABLE " + t);
}
