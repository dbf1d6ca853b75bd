// The COPY writer: rendered pieces handed out in order by several threads,
// the binary form and when it is taken, and (against the test server) the
// binary and CSV roads leaving the same rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/base/calendar.h"
#include "engine/connectors/postgres/piece_queue.h"
#include "engine/connectors/postgres/sql_text.h"
#include "engine/connectors/postgres/writer.h"
#include "pg_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::pg;
using namespace sorvan::test;

TEST(PgOrderedPieces, HandsOutInOrderWithinTheWindow) {
  constexpr std::size_t kCount = 200, kWindow = 4;
  std::atomic<std::size_t> taken{0}, ahead{0};
  OrderedPieces pieces(kCount, [&](std::size_t i, std::string& out) {
    // Rendering never runs more than the window ahead of the consumer.
    const std::size_t t = taken.load();
    std::size_t seen = ahead.load();
    while (i - t > seen && !ahead.compare_exchange_weak(seen, i - t)) {}
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    out = std::to_string(i);
    return ok_status();
  });
  ASSERT_TRUE(pieces.start(3, kWindow).ok());
  std::string piece;
  for (std::size_t i = 0; i < kCount; ++i) {
    auto more = pieces.next(piece);
    ASSERT_TRUE(more.ok() && *more) << i;
    EXPECT_EQ(piece, std::to_string(i));
    taken = i + 1;
  }
  auto end = pieces.next(piece);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
  EXPECT_LE(ahead.load(), kWindow);
}

TEST(PgOrderedPieces, TheFirstFailureInOrderIsReported) {
  // Piece 9 fails at once, piece 5 late: the consumer gets pieces 0..4 and
  // then piece 5's error, as one thread rendering in order would give.
  OrderedPieces pieces(20, [](std::size_t i, std::string& out) -> Status {
    if (i == 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return make_error(ErrorKind::InvalidInput, "five");
    }
    if (i == 9) return make_error(ErrorKind::InvalidInput, "nine");
    out = "ok";
    return ok_status();
  });
  ASSERT_TRUE(pieces.start(3, 8).ok());
  std::string piece;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pieces.next(piece).ok()) << i;
  auto r = pieces.next(piece);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "five");
}

TEST(PgOrderedPieces, StoppingEarlyJoinsTheThreads) {
  OrderedPieces pieces(1000, [](std::size_t, std::string& out) {
    out.assign(1000, 'x');
    return ok_status();
  });
  ASSERT_TRUE(pieces.start(2, 3).ok());
  std::string piece;
  ASSERT_TRUE(pieces.next(piece).ok());
  pieces.stop();  // the destructor would do the same
}

TEST(PgCopyBinary, TakenOnlyForExactTypes) {
  Frame f = frame_of({"i", "f", "b", "d", "ts", "s"},
                     {make_i64_column(std::vector<int64_t>{1}), make_f64_column(std::vector<double>{1}),
                      make_bool_column(std::vector<uint8_t>{1}),
                      make_i64_column(std::vector<int64_t>{1}, ColumnType::date()),
                      make_i64_column(std::vector<int64_t>{1}, ColumnType::timestamp()), make_text_column({"a"})});
  struct Case {
    std::vector<unsigned> types;
    bool binary;
  };
  const std::vector<Case> cases = {
      {{20, 701, 16, 1082, 1114, 25}, true},
      {{20, 701, 16, 1082, 1184, 1043}, true},   // timestamptz (the session is UTC), varchar
      {{23, 701, 16, 1082, 1114, 25}, false},    // int4: the server would narrow the text
      {{20, 700, 16, 1082, 1114, 25}, false},    // float4
      {{20, 1700, 16, 1082, 1114, 25}, false},   // numeric
      {{20, 701, 16, 1114, 1114, 25}, false},    // a date into a timestamp
      {{20, 701, 16, 1082, 1114, 3802}, false},  // text into jsonb
      {{20, 701, 16, 1082, 1114}, false},        // a column short
  };
  for (const Case& c : cases) EXPECT_EQ(copy_binary_fields(f, c.types).has_value(), c.binary) << c.types[0];
  Frame dec = frame_of({"x"}, {make_i64_column(std::vector<int64_t>{1}, ColumnType::decimal(2))});
  EXPECT_FALSE(copy_binary_fields(dec, {1700}).has_value());
}

TEST(PgCopyBinary, TupleBytesAndCalendarFaults) {
  Frame f = frame_of({"i", "d", "ts", "s"},
                     {make_i64_column(std::vector<int64_t>{-2}),
                      with_validity(make_i64_column(std::vector<int64_t>{10957}, ColumnType::date()), {0}),
                      make_i64_column(std::vector<int64_t>{946684800000001}, ColumnType::timestamp()),
                      make_text_column({"\xff"})});
  auto fields = copy_binary_fields(f, {20, 1082, 1114, 25});
  ASSERT_TRUE(fields);
  const Block& b = f.blocks[0];
  std::string out;
  ASSERT_TRUE(append_copy_binary_rows(out, b.columns, f.schema->column_names, *fields, 0, 1).ok());
  const std::string want = std::string("\0\4", 2) +                                             // four fields
                           std::string("\0\0\0\x08\xff\xff\xff\xff\xff\xff\xff\xfe", 12) +      // -2
                           std::string("\xff\xff\xff\xff", 4) +                                 // NULL
                           std::string("\0\0\0\x08\0\0\0\0\0\0\0\x01", 12) +                    // 2000-01-01 + 1 us
                           std::string("\0\0\0\x03\xef\xbf\xbd", 7);                            // U+FFFD
  EXPECT_EQ(out, want);

  // Outside the calendar's years: the CSV road's error, word for word.
  const int64_t far = (calendar_max_days() + 1) * 86400 * int64_t{1000000};
  Frame bad = frame_of({"ts"}, {make_i64_column(std::vector<int64_t>{0, far}, ColumnType::timestamp())});
  auto bad_fields = copy_binary_fields(bad, {1114});
  ASSERT_TRUE(bad_fields);
  std::string a, c;
  Status binary = append_copy_binary_rows(a, bad.blocks[0].columns, bad.schema->column_names, *bad_fields, 0, 2);
  Status csv = append_csv_rows(c, bad.blocks[0].columns, bad.schema->column_names, 0, 2);
  ASSERT_FALSE(binary.ok());
  ASSERT_FALSE(csv.ok());
  EXPECT_EQ(binary.error(), csv.error());
}

TEST(PgCopyBinary, BinaryAndCsvLeaveTheSameRows) {
  SV_REQUIRE_PG();
  const std::string conn = pg_test_conn();
  const std::string ddl =
      " (k bigint, i bigint, f double precision, b boolean, d date, ts timestamp, tz timestamptz, s text, "
      "v varchar(20))";
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> floats = {0.1, -0.0, std::nan(""), inf, -inf, 1e300, 5e-324, -123.456};
  const std::vector<int64_t> ints = {INT64_MIN, INT64_MAX, 0, -1, 42};
  const std::vector<int64_t> days = {-719528, -1, 0, 2932896, -1000000};  // 1 BC, 1969, 1970, 9999, 768 BC
  const std::vector<int64_t> micros = {-1, 0, 1500000, 253402300799999999, -62135596800000001};
  const std::vector<std::string> texts = {"", "\\.", "a,b", "say \"hi\"", "line\nbreak", "\xff\xfe", "é"};
  // Past the COPY threshold, blocks of uneven sizes, so pieces cut across them.
  const int64_t rows = 12345;
  Frame f;
  for (int64_t first = 0; first < rows;) {
    const int64_t n = std::min<int64_t>(rows - first, first == 0 ? 7001 : 2000);
    std::vector<int64_t> k, iv, dv, tv;
    std::vector<double> fv;
    std::vector<uint8_t> bv, valid;
    std::vector<std::string> sv;
    for (int64_t r = first; r < first + n; ++r) {
      k.push_back(r);
      iv.push_back(ints[r % ints.size()]);
      fv.push_back(floats[r % floats.size()]);
      bv.push_back(r % 3 == 0);
      dv.push_back(days[r % days.size()]);
      tv.push_back(micros[r % micros.size()]);
      sv.push_back(texts[r % texts.size()]);
      valid.push_back(r % 11 != 4);
    }
    Frame part = frame_of({"k", "i", "f", "b", "d", "ts", "tz", "s", "v"},
                          {make_i64_column(k), with_validity(make_i64_column(iv), valid),
                           with_validity(make_f64_column(fv), valid), with_validity(make_bool_column(bv), valid),
                           with_validity(make_i64_column(dv, ColumnType::date()), valid),
                           with_validity(make_i64_column(tv, ColumnType::timestamp()), valid),
                           make_i64_column(tv, ColumnType::timestamp()), with_validity(make_text_column(sv), valid),
                           make_text_column(sv)});
    for (Block& b : part.blocks) ASSERT_TRUE(add_block(f, std::move(b)).ok());
    first += n;
  }
  const std::string tb = pg_table("copy_bin"), tt = pg_table("copy_csv");
  for (const std::string& t : {tb, tt}) pg_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + ddl);
  auto wb = write_frame_to_postgres(conn, f, tb, "append", {}, CopyFormat::Binary);
  ASSERT_TRUE(wb.ok()) << wb.error();
  auto wt = write_frame_to_postgres(conn, f, tt, "append", {}, CopyFormat::Text);
  ASSERT_TRUE(wt.ok()) << wt.error();
  EXPECT_EQ(*wb, uint64_t(rows));
  EXPECT_EQ(*wt, uint64_t(rows));
  const std::string cols = "k, i, f, float8send(f), b, d, ts, tz, s, v, s IS NULL";
  auto a = pg_rows("SET TimeZone = 'UTC'; SELECT " + cols + " FROM " + tb + " ORDER BY k");
  auto c = pg_rows("SET TimeZone = 'UTC'; SELECT " + cols + " FROM " + tt + " ORDER BY k");
  ASSERT_EQ(a.size(), size_t(rows));
  EXPECT_TRUE(a == c);
  for (std::size_t r = 0; r < a.size() && r < c.size(); ++r)
    if (a[r] != c[r]) {
      ADD_FAILURE() << "row " << r << " differs";
      break;
    }
  EXPECT_EQ(a[4][1], "<NULL>");
  EXPECT_EQ(a[0][8], "");  // an empty text, not NULL

  // A target whose types differ: the automatic choice goes as CSV, a forced
  // binary COPY refuses before sending anything.
  pg_run("DROP TABLE " + tb + "; CREATE TABLE " + tb + " (k integer, i bigint, f real, b boolean, d date, "
         "ts timestamp, tz timestamptz, s text, v text)");
  auto forced = write_frame_to_postgres(conn, f, tb, "append", {}, CopyFormat::Binary);
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(pg_value("SELECT count(*) FROM " + tb), "0");
  Frame small = frame_of({"k"}, {make_i64_column(std::vector<int64_t>(10001, 7))});
  auto automatic = write_frame_to_postgres(conn, small, tb, "append", {});
  ASSERT_TRUE(automatic.ok()) << automatic.error();
  EXPECT_EQ(pg_value("SELECT count(*) FROM " + tb + " WHERE k = 7"), "10001");
  pg_run("DROP TABLE " + tb + "; DROP TABLE " + tt);
}
