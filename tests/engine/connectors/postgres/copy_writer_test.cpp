// The COPY writer: rendered pieces handed out in order by several threads,
// and (against the test server) COPY in pieces leaving the same rows as the
// INSERT path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/base/calendar.h"
#include "engine/connectors/piece_queue.h"
#include "engine/connectors/postgres/sql_text.h"
#include "engine/connectors/postgres/writer.h"
#include "pg_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::pg;
using namespace sorvan::test;

// Pieces are rendered by index on several threads, but next() must return them strictly in index
// order. Each render raises ahead to how far its index runs past the last piece taken. The test
// then checks that this never exceeds the window passed to start.
TEST(PgOrderedPieces, HandsOutInOrderWithinTheWindow) {
  constexpr std::size_t kCount = 200, kWindow = 4;
  std::atomic<std::size_t> taken{0}, ahead{0};
  OrderedPieces pieces(kCount, [&](std::size_t i, std::string& out) {
    // Rendering never runs more than the window ahead of the consumer.
    const std::size_t t = taken.load();
    std::size_t seen = ahead.load();
    // compare_exchange_weak reloads seen when it fails, so the loop keeps ahead at the running
    // maximum of i - t. For example, with t = 10 and i = 13, ahead rises to 3 unless it is already
    // higher.
    while (i - t > seen && !ahead.compare_exchange_weak(seen, i - t)) {}
    // Every seventh piece sleeps, so threads finish out of order and next() has to put them back
    // in order.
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
    // Publishing progress after each piece lets renderers measure their lead from it. Without it,
    // every lead would be measured from 0.
    taken = i + 1;
  }
  // After the last piece, next returns ok with false rather than an error.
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
  // A window of 8 lets piece 9 fail before piece 5 ends its 30 ms sleep. The earlier-indexed error
  // must still be the one reported.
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

TEST(PgCopyWriter, CopyPiecesAndInsertsLeaveTheSameRows) {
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
  // The texts include a backslash sequence, a comma, quotes, a newline, raw bytes and a non-ASCII
  // letter, which COPY's text rendering has to carry through unchanged.
  const std::vector<std::string> texts = {"", "\\.", "a,b", "say \"hi\"", "line\nbreak", "\xff\xfe", "é"};
  // Past the COPY threshold, blocks of uneven sizes, so pieces cut across them.
  const int64_t rows = 12345;
  Frame f;
  for (int64_t first = 0; first < rows;) {
    // Blocks come out as 7001, 2000, 2000 and 1344 rows, so piece boundaries fall inside blocks.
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
      // Rows 4, 15, 26 and so on are NULL in the masked columns. k, tz and v have no mask, so they
      // never are.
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
  // COPY (rendered in ordered pieces on several threads) against the
  // prepared INSERT path, which any mode but "append" takes.
  const std::string tb = pg_table("copy_pieces"), tt = pg_table("copy_inserts");
  for (const std::string& t : {tb, tt}) pg_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + ddl);
  auto wb = write_frame_to_postgres(conn, f, tb, "append", {});
  ASSERT_TRUE(wb.ok()) << wb.error();
  // Only the exact lowercase "append" takes COPY, so "Append" forces the prepared INSERT path on
  // the same frame.
  auto wt = write_frame_to_postgres(conn, f, tt, "Append", {});
  ASSERT_TRUE(wt.ok()) << wt.error();
  EXPECT_EQ(*wb, uint64_t(rows));
  EXPECT_EQ(*wt, uint64_t(rows));
  // float8send compares the doubles' raw bytes, so -0.0 against 0.0 or different NaNs would show.
  // s IS NULL separates an empty text from NULL.
  const std::string cols = "k, i, f, float8send(f), b, d, ts, tz, s, v, s IS NULL";
  // Fixing the session zone to UTC makes timestamptz render the same text for both tables.
  auto a = pg_rows("SET TimeZone = 'UTC'; SELECT " + cols + " FROM " + tb + " ORDER BY k");
  auto c = pg_rows("SET TimeZone = 'UTC'; SELECT " + cols + " FROM " + tt + " ORDER BY k");
  ASSERT_EQ(a.size(), size_t(rows));
  EXPECT_TRUE(a == c);
  // Names the first differing row, which the whole-table comparison above does not.
  for (std::size_t r = 0; r < a.size() && r < c.size(); ++r)
    if (a[r] != c[r]) {
      ADD_FAILURE() << "row " << r << " differs";
      break;
    }
  // Row 4 is the first with r % 11 == 4, so its i cell is NULL.
  EXPECT_EQ(a[4][1], "<NULL>");
  // Row 0 takes texts[0], the empty string, and column 8 is s.
  EXPECT_EQ(a[0][8], "");  // an empty text, not NULL
  pg_run("DROP TABLE " + tb + "; DROP TABLE " + tt);
}
