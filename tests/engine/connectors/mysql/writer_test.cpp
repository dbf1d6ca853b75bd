// The batched MySQL writer against the test MariaDB server, which announces
// bulk operations: every case runs on each road (bulk executions, multi-row
// statements as into a table without transactions, and row by row) into
// tables of its own, and all must leave the same rows and fail with the same
// line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/mysql/mysql_test_util.h"
#include "engine/base/calendar.h"
#include "engine/connectors/mysql/writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

using BwRows = std::vector<std::vector<std::string>>;

struct BwRoad {
  std::string error;  // "" when the write succeeded
  uint64_t written = 0;
  mysql::InsertStats stats;
  BwRows rows;  // the table afterwards
};

// Creates `table` from `ddl` (and `seed` rows), writes the frame and reads
// the table back through `select` (with {t} standing for the table).
BwRoad bw_run_road(const std::string& table, const std::string& ddl, const std::string& seed, const Frame& frame,
                    const std::string& mode, const std::vector<std::string>& keys, const mysql::InsertOptions& opts,
                    const std::string& select, const std::string& url = mysql_test_url()) {
  mysql_run("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " " + ddl +
            (seed.empty() ? "" : "; INSERT INTO " + table + " " + seed));
  BwRoad r;
  auto n = mysql::write_mysql_frame(url, table, frame, mode, keys, opts, &r.stats);
  if (n) r.written = *n;
  else r.error = n.error();
  std::string q = select;
  q.replace(q.find("{t}"), 3, table);
  r.rows = mysql_rows(q);
  mysql_run("DROP TABLE " + table);
  return r;
}

mysql::InsertOptions bw_row_by_row() {
  mysql::InsertOptions o;
  o.bulk = false;
  o.multi_row = false;
  return o;
}

// Multi-row statements of at most `rows` rows, whatever the table.
mysql::InsertOptions bw_statements(uint64_t rows = mysql::kBulkBatchRows) {
  mysql::InsertOptions o;
  o.bulk = false;
  o.max_batch_rows = rows;
  return o;
}

// Every type with NULLs in every column, texts that need care on the wire.
Frame bw_mixed_frame(int64_t rows) {
  const std::vector<std::string> texts = {"plain",  "it's", "say \"hi\"", "back\\slash", "\\N",
                                          "NULL",   "",     "héllo 日本 😀", std::string("nul\0byte", 8),
                                          "two\nlines", std::string("bad \xC3\x28 utf8", 11)};
  std::vector<int64_t> ids, dec, days, micros;
  std::vector<double> fl;
  std::vector<uint8_t> flags;
  std::vector<std::string> txt;
  std::vector<std::vector<uint8_t>> valid(7);
  for (int64_t i = 0; i < rows; ++i) {
    ids.push_back(i);
    dec.push_back(i % 3 == 0 ? -i * 1001 : i * 7);
    days.push_back(19000 + i % 500);
    micros.push_back(1700000000000000 + i * 1000003 - (i % 2 ? 2000000000000000 : 0));
    fl.push_back(i % 5 == 0 ? 0.1 * static_cast<double>(i) : -1.5e300 / static_cast<double>(i + 1));
    flags.push_back(i % 2);
    txt.push_back(texts[static_cast<std::size_t>(i) % texts.size()]);
    // Column c is NULL in rows where (i + c) % 6 == 0: each column has
    // NULLs, rows mix NULL and non-NULL cells, row 0 is NULL in column 0 only.
    for (std::size_t c = 0; c < valid.size(); ++c) valid[c].push_back((i + static_cast<int64_t>(c)) % 6 == 0 ? 0 : 1);
  }
  return frame_of({"k", "dec", "d", "ts", "fl", "flag", "txt"},
                  {with_validity(make_i64_column(ids), valid[0]),
                   with_validity(make_i64_column(dec, ColumnType::decimal(3)), valid[1]),
                   with_validity(make_i64_column(days, ColumnType::date()), valid[2]),
                   with_validity(make_i64_column(micros, ColumnType::timestamp()), valid[3]),
                   with_validity(make_f64_column(fl), valid[4]), with_validity(make_bool_column(flags), valid[5]),
                   with_validity(make_text_column(txt), valid[6])});
}

const char* kBwMixedDdl =
    "(k BIGINT, `dec` DECIMAL(20,3), d DATE, ts DATETIME(6), fl DOUBLE, flag TINYINT, txt TEXT) "
    "CHARACTER SET utf8mb4";
const char* kBwMixedSelect =
    "SELECT COALESCE(k, 'N'), COALESCE(`dec`, 'N'), COALESCE(d, 'N'), COALESCE(ts, 'N'), COALESCE(fl, 'N'), "
    "COALESCE(flag, 'N'), COALESCE(HEX(txt), 'N') FROM {t} ORDER BY k IS NULL, k, `dec`";

std::string bw_hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

TEST(MysqlBatchedWriter, EveryRoadLeavesTheSameRows) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("bw_same");
  struct Case {
    const char* what;
    Frame frame;
    std::string ddl, seed, mode;
    std::vector<std::string> keys;
    std::string select;
    mysql::InsertOptions bulk;  // options of the bulk road
    uint64_t min_bulk;          // bulk executions at least
  };
  std::vector<Case> cases;
  cases.push_back({"every type with NULLs, awkward texts", bw_mixed_frame(2500), kBwMixedDdl, "", "append", {},
                   kBwMixedSelect, {}, 1});
  {
    // Upsert: keys 0..9 exist; the frame updates 5..9, adds 10..14, and
    // names key 12 twice (the later row wins, as row by row).
    std::vector<int64_t> ids = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 12};
    std::vector<std::string> names = {"u5", "u6", "u7", "u8", "u9", "n10", "n11", "first12", "n13", "n14", "last12"};
    std::vector<double> score = {5.5, 6.5, 7.5, 8.5, 9.5, 10, 11, 12, 13, 14, 120};
    std::vector<uint8_t> valid = {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0};
    std::string seed = "VALUES ";
    for (int i = 0; i < 10; ++i) seed += (i ? ", (" : "(") + std::to_string(i) + ", 'old', " + std::to_string(i) + ")";
    // Batches of 4 rows put the repeated key in another batch than its
    // first row; batches of 1,000 in the same.
    for (uint64_t rows : {uint64_t{4}, uint64_t{1000}}) {
      mysql::InsertOptions small;
      small.max_batch_rows = rows;
      const char* what = rows == 4 ? "upsert over existing keys, batches of 4" : "upsert over existing keys, one batch";
      cases.push_back({what,
                       frame_of({"id", "name", "score"}, {make_i64_column(ids), make_text_column(names),
                                                          with_validity(make_f64_column(score), valid)}),
                       "(id BIGINT PRIMARY KEY, name VARCHAR(20), score DOUBLE)", seed, "upsert", {"id"},
                       "SELECT id, name, COALESCE(score, 'N') FROM {t} ORDER BY id", small, rows == 4 ? 3u : 1u});
    }
    // Every column a key: INSERT IGNORE keeps the existing rows.
    cases.push_back({"upsert with every column a key", frame_of({"id"}, {make_i64_column(ids)}),
                     "(id BIGINT PRIMARY KEY, name VARCHAR(20) DEFAULT 'new', score DOUBLE)", seed, "upsert", {"id"},
                     "SELECT id, name, COALESCE(score, 'N') FROM {t} ORDER BY id", {}, 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BwRoad bulk = bw_run_road(t, c.ddl, c.seed, c.frame, c.mode, c.keys, c.bulk, c.select);
    BwRoad statements = bw_run_road(t, c.ddl, c.seed, c.frame, c.mode, c.keys, bw_statements(c.bulk.max_batch_rows),
                                    c.select);
    BwRoad single = bw_run_road(t, c.ddl, c.seed, c.frame, c.mode, c.keys, bw_row_by_row(), c.select);
    EXPECT_EQ(bulk.error, "");
    EXPECT_EQ(statements.error, "");
    EXPECT_EQ(single.error, "");
    EXPECT_EQ(bulk.written, c.frame.total_rows);
    EXPECT_EQ(statements.written, c.frame.total_rows);
    EXPECT_EQ(single.written, c.frame.total_rows);
    EXPECT_GE(bulk.stats.bulk_executions, c.min_bulk);
    EXPECT_EQ(bulk.stats.executions, bulk.stats.bulk_executions);
    EXPECT_GE(statements.stats.multi_row_executions, c.min_bulk);
    EXPECT_EQ(statements.stats.executions, statements.stats.multi_row_executions);
    EXPECT_EQ(single.stats.bulk_executions + single.stats.multi_row_executions, 0u);
    EXPECT_EQ(single.stats.executions, c.frame.total_rows);
    EXPECT_EQ(bulk.rows, single.rows);
    EXPECT_EQ(statements.rows, single.rows);
  }
  // Spot checks of what landed (both roads agree, so one is enough). In
  // key order the rows are i = 1..5, 7..11, then the NULL keys 6 and 0.
  BwRoad mixed = bw_run_road(t, kBwMixedDdl, "", bw_mixed_frame(12), "append", {}, {}, kBwMixedSelect);
  ASSERT_EQ(mixed.rows.size(), 12u);
  EXPECT_EQ(mixed.rows[11], (std::vector<std::string>{"N", "0.000", "2022-01-08", "2023-11-14 22:13:20.000000", "0",
                                                       "0", "N"}));
  EXPECT_EQ(mixed.rows[2], (std::vector<std::string>{"3", "-3.003", "2022-01-11", "N", "-3.75e299", "1",
                                                      bw_hex("back\\slash")}));
  const std::vector<std::string> texts = {bw_hex("it's"), bw_hex("say \"hi\""), bw_hex("back\\slash"),
                                          bw_hex("\\N"), bw_hex("NULL"), bw_hex("héllo 日本 😀"),
                                          bw_hex(std::string("nul\0byte", 8)), bw_hex("two\nlines"),
                                          bw_hex("bad \xEF\xBF\xBD( utf8"), bw_hex("plain"), "N", "N"};
  for (std::size_t p = 0; p < texts.size(); ++p) EXPECT_EQ(mixed.rows[p][6], texts[p]) << p;
}

TEST(MysqlBatchedWriter, FailuresAreTheSameOnEveryRoad) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("bw_fail");
  // 3000 rows in batches of 1,000: the failing rows sit in the last batch.
  auto frame_with = [](int64_t dup_at, int64_t bad_year_at) {
    std::vector<int64_t> ids, ts;
    for (int64_t i = 0; i < 3000; ++i) {
      ids.push_back(i == dup_at ? 5 : i);
      // Year 10000 at bad_year_at.
      ts.push_back(i == bad_year_at ? 253402300800000000 : 1600000000000000 + i);
    }
    return frame_of({"id", "ts"}, {make_i64_column(ids), make_i64_column(ts, ColumnType::timestamp())});
  };
  struct Case {
    const char* what;
    Frame frame;
    std::string mode;
    const char* error;  // the start of the line
  };
  std::vector<Case> cases;
  // The line names the frame's row, counted from 1.
  cases.push_back({"duplicate key", frame_with(2100, -1), "append",
                   "MySQL batch insert failed: row 2101 of 3000: Duplicate entry '5' for key 'PRIMARY'"});
  cases.push_back({"a year MySQL cannot hold", frame_with(-1, 2200), "append",
                   "MySQL batch insert failed: row 2201 of 3000: column 'ts': year 10000 is outside MySQL's years 0 to "
                   "9999"});
  cases.push_back({"the duplicate comes first", frame_with(2100, 2200), "append",
                   "MySQL batch insert failed: row 2101 of 3000: Duplicate entry '5' for key 'PRIMARY'"});
  cases.push_back({"the year comes first", frame_with(2200, 2100), "append",
                   "MySQL batch insert failed: row 2101 of 3000: column 'ts': year 10000 is outside MySQL's years 0 to "
                   "9999"});
  cases.push_back({"the year in the first row", frame_with(-1, 0), "append",
                   "MySQL batch insert failed: row 1 of 3000: column 'ts': year 10000 is outside MySQL's years 0 to "
                   "9999"});
  const std::string ddl = "(id BIGINT PRIMARY KEY, ts DATETIME(6))";
  const std::string seed = "VALUES (-1, '2000-01-01 00:00:00')";
  const std::string select = "SELECT id, ts FROM {t} ORDER BY id";
  mysql::InsertOptions batches_of_1000;
  batches_of_1000.max_batch_rows = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const mysql::InsertOptions& opts : {batches_of_1000, bw_statements(1000), bw_row_by_row()}) {
      BwRoad r = bw_run_road(t, ddl, seed, c.frame, c.mode, {}, opts, select);
      EXPECT_EQ(r.error, c.error);
      // Rolled back: only the seed row.
      EXPECT_EQ(r.rows, (BwRows{{"-1", "2000-01-01 00:00:00.000000"}}));
    }
  }
  // A value too long for its column: the server names the row inside the
  // execution (always 1 row by row); the line names the frame's row.
  Frame long_text = frame_of({"id", "name"}, {make_i64_column(std::vector<int64_t>{1, 2, 3}),
                                              make_text_column({"ok", "much too long", "ok"})});
  const std::string vddl = "(id BIGINT, name VARCHAR(4))";
  for (const mysql::InsertOptions& opts : {mysql::InsertOptions{}, bw_statements(), bw_row_by_row()}) {
    BwRoad r = bw_run_road(t, vddl, "", long_text, "append", {}, opts, "SELECT COUNT(*) FROM {t}");
    EXPECT_EQ(r.error, "MySQL batch insert failed: row 2 of 3: Data too long for column 'name'");
    EXPECT_EQ(r.rows, (BwRows{{"0"}}));
  }
}

TEST(MysqlBatchedWriter, NoTableKeepsAChangedValueAndTheLineSaysWhatStays) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("bw_engines");
  // 2,000 rows in two blocks (1,200 and 800), batches of 500 on the bulk
  // road: frame row 1,400 is row 200 of the second block's first batch.
  // `long_at` holds a text too long for VARCHAR(10), `dup_at` repeats id 5
  // (0-based rows; -1: none).
  auto frame_with = [](int64_t long_at, int64_t dup_at) {
    std::vector<int64_t> ids;
    std::vector<std::string> texts;
    for (int64_t i = 0; i < 2000; ++i) {
      ids.push_back(i == dup_at ? 5 : i);
      texts.push_back(i == long_at ? "this-text-is-too-long" : "ok");
    }
    const Frame whole = frame_of({"id", "c"}, {make_i64_column(ids), make_text_column(texts)});
    const Block all = merge_blocks(whole).value();
    Frame two;
    EXPECT_TRUE(add_block(two, slice_block(all, 0, 1200).value()).ok());
    EXPECT_TRUE(add_block(two, slice_block(all, 1200, 800).value()).ok());
    return two;
  };
  const std::string too_long = "MySQL batch insert failed: row 1400 of 2000: Data too long for column 'c'";
  const std::string duplicate = "MySQL batch insert failed: row 1400 of 2000: Duplicate entry '5' for key 'PRIMARY'";
  const std::string kept = "; the table cannot roll back, so the 1399 rows before it stay written";
  // A URL whose start-up statement leaves the session without any strict mode.
  const std::string lax = "?init_command=SET%20SESSION%20sql_mode%20%3D%20%27%27";
  struct Case {
    const char* what;
    std::string engine;
    std::string url_options;
    Frame frame;
    std::string mode;
    std::string error;
    std::string stored;  // rows in the table afterwards
  };
  std::vector<Case> cases = {
      {"InnoDB, a text too long", "InnoDB", "", frame_with(1399, -1), "append", too_long, "0"},
      {"InnoDB, a duplicate key", "InnoDB", "", frame_with(-1, 1399), "append", duplicate, "0"},
      {"InnoDB, a session without strict mode", "InnoDB", lax, frame_with(1399, -1), "append", too_long, "0"},
      {"MyISAM, a text too long", "MyISAM", "", frame_with(1399, -1), "append", too_long + kept, "1399"},
      {"MyISAM, a duplicate key", "MyISAM", "", frame_with(-1, 1399), "append", duplicate + kept, "1399"},
      {"MyISAM, a session without strict mode", "MyISAM", lax, frame_with(1399, -1), "append", too_long + kept,
       "1399"},
      {"MyISAM, upsert", "MyISAM", "", frame_with(1399, -1), "upsert", too_long + kept, "1399"},
      {"MyISAM, the first row", "MyISAM", "", frame_with(0, -1), "append",
       "MySQL batch insert failed: row 1 of 2000: Data too long for column 'c'", "0"},
      {"Aria, a text too long", "Aria", "", frame_with(1399, -1), "append", too_long + kept, "1399"},
      {"Aria, a duplicate key", "Aria", "", frame_with(-1, 1399), "append", duplicate + kept, "1399"},
      {"MEMORY, a duplicate key", "MEMORY", "", frame_with(-1, 1399), "append", duplicate + kept, "1399"},
  };
  const std::string select = "SELECT COUNT(*), COUNT(DISTINCT id), COALESCE(SUM(c <> 'ok'), 0) FROM {t}";
  mysql::InsertOptions batches_of_500;
  batches_of_500.max_batch_rows = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ddl = "(id BIGINT PRIMARY KEY, c VARCHAR(10)) ENGINE=" + c.engine;
    const std::vector<std::string> keys = {"id"};
    // Into a table that cannot roll back every road is multi-row statements
    // (one row at a time is only how a failed batch is searched in a table
    // that rolls back).
    std::vector<mysql::InsertOptions> roads = {batches_of_500};
    if (c.engine == "InnoDB") roads = {batches_of_500, bw_statements(500), bw_row_by_row()};
    for (const mysql::InsertOptions& opts : roads) {
      BwRoad r = bw_run_road(t, ddl, "", c.frame, c.mode, keys, opts, select, mysql_test_url() + c.url_options);
      EXPECT_EQ(r.error, c.error);
      // Nothing changed is stored: what stays are the rows before the
      // failure, each once and unchanged.
      EXPECT_EQ(r.rows, (BwRows{{c.stored, c.stored, "0"}}));
      // Into a table that rolls back, in bulk executions up to the failing
      // one; otherwise in statements of 500 rows (the first block's 1,200
      // rows in three); row by row only when asked.
      const bool innodb = c.engine == "InnoDB";
      const uint64_t batches = starts_with(c.error, "MySQL batch insert failed: row 1 of") ? 0 : 3;
      EXPECT_EQ(r.stats.bulk_executions, opts.bulk && innodb ? batches : 0u);
      EXPECT_EQ(r.stats.multi_row_executions, opts.multi_row && !(opts.bulk && innodb) ? batches : 0u);
    }
  }
}

TEST(MysqlBatchedWriter, BatchesSplitAtThePacketAndRowBounds) {
  SV_REQUIRE_MYSQL();
  const std::string t = mysql_table("bw_split");
  // 300 rows of 1,000 bytes of text, one of 60,000 bytes in the middle.
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  for (int64_t i = 0; i < 300; ++i) {
    ids.push_back(i);
    texts.push_back(std::string(i == 150 ? 60000 : 1000, static_cast<char>('a' + i % 26)));
  }
  const Frame f = frame_of({"id", "body"}, {make_i64_column(ids), make_text_column(texts)});
  const std::string ddl = "(id BIGINT PRIMARY KEY, body MEDIUMTEXT)";
  const std::string select = "SELECT COUNT(*), SUM(LENGTH(body)), SUM(CRC32(body)) FROM {t}";
  const BwRoad single = bw_run_road(t, ddl, "", f, "append", {}, bw_row_by_row(), select);
  ASSERT_EQ(single.error, "");
  ASSERT_EQ(single.rows.size(), 1u);
  EXPECT_EQ(single.rows[0][1], "359000");
  struct Case {
    const char* what;
    std::string url_options;
    mysql::InsertOptions opts;
    uint64_t min_bulk, max_bulk;
  };
  mysql::InsertOptions by_rows;
  by_rows.max_batch_rows = 7;
  mysql::InsertOptions by_bytes;
  by_bytes.max_batch_bytes = 10000;  // 9 short rows a batch; the long row alone
  const std::vector<Case> cases = {
      // 360 kB under a 64 KiB packet.
      {"the URL's max-allowed-packet", "?max-allowed-packet=65536", {}, 6, 12},
      {"a byte bound", "", by_bytes, 34, 40},
      {"a row bound", "", by_rows, 43, 43},
      {"the server's packet", "", {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BwRoad r = bw_run_road(t, ddl, "", f, "append", {}, c.opts, select, mysql_test_url() + c.url_options);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.rows, single.rows);
    EXPECT_GE(r.stats.bulk_executions, c.min_bulk);
    EXPECT_LE(r.stats.bulk_executions, c.max_bulk);
  }
}

TEST(MysqlBulkLoad, PiecesRenderedAsideLeaveTheRowsOfTheBatchedWriter) {
  SV_REQUIRE_MYSQL();
  // Many blocks, so the load's text goes out as many pieces rendered on
  // several threads; the rows must be those the row-by-row road leaves.
  Frame whole = bw_mixed_frame(12000);
  Block all = merge_blocks(whole).value();
  Frame split;
  for (uint64_t first = 0; first < all.rows;) {
    const uint64_t n = std::min<uint64_t>(all.rows - first, first % 3 == 0 ? 997 : 1500);
    ASSERT_TRUE(add_block(split, slice_block(all, first, n).value()).ok());
    first += n;
  }
  const std::string t = mysql_table("bulk_pieces");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " " + kBwMixedDdl);
  auto loaded = mysql::bulk_load_mysql_frame(mysql_test_url(), t, split);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->kind, mysql::LoadOutcome::Kind::Loaded);
  EXPECT_EQ(loaded->rows, 12000u);
  std::string q = kBwMixedSelect;
  q.replace(q.find("{t}"), 3, t);
  const BwRows rows = mysql_rows(q);
  mysql_run("DROP TABLE " + t);
  const BwRoad reference = bw_run_road(mysql_table("bulk_ref"), kBwMixedDdl, "", whole, "append", {}, bw_row_by_row(),
                                       kBwMixedSelect);
  ASSERT_EQ(reference.error, "");
  EXPECT_TRUE(rows == reference.rows);
}

TEST(MysqlBulkLoad, ADateOutsideTheCalendarIsLeftToTheInserts) {
  SV_REQUIRE_MYSQL();
  // The load sends nothing; the inserts name the first fault in row order,
  // then column order, whichever block and column it is in; nothing reaches
  // the table.
  std::vector<int64_t> ids(10001), days(10001, 19000), micros(10001, 0);
  for (int64_t i = 0; i < 10001; ++i) ids[i] = i;
  const int64_t far_day = calendar_max_days() + 1;
  days[9000] = far_day;
  micros[8000] = far_day * 86400 * int64_t{1000000};
  micros[9000] = -far_day * 86400 * int64_t{1000000};
  Frame f = frame_of({"id", "d", "ts"}, {make_i64_column(ids), make_i64_column(days, ColumnType::date()),
                                         make_i64_column(micros, ColumnType::timestamp())});
  const std::string t = mysql_table("bulk_calendar");
  mysql_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT, d DATE, ts DATETIME(6))");
  auto r = mysql::bulk_load_mysql_frame(mysql_test_url(), t, f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, mysql::LoadOutcome::Kind::NotTried);
  int notes = 0;
  auto w = mysql::write_frame_to_mysql(mysql_test_url(), t, f, "append", {}, [&](const std::string&) { ++notes; });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "MySQL batch insert failed: row 8001 of 10001: column 'ts': Timestamp value " +
                           std::to_string(micros[8000]) + " is outside the calendar's years");
  EXPECT_EQ(notes, 0);
  EXPECT_EQ(mysql_value("SELECT COUNT(*) FROM " + t), "0");
  mysql_run("DROP TABLE " + t);
}
