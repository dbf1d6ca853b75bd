// The MySQL writers against the test MariaDB server on tables of each
// engine: a value the column would store changed fails the call on every
// path (prepared inserts for small frames, the bulk load for large appends)
// and every engine, naming the frame's row and leaving no changed value; a
// change only the server reports fails its row too; a view is written as the
// table under it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "connectors/mysql/mysql_test_util.h"
#include "engine/connectors/mysql/execute.h"
#include "engine/connectors/mysql/scan.h"
#include "engine/connectors/mysql/writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr int64_t kEwDay = int64_t{86400} * 1000000;


// Runs SQL through the connector (quicker than the command-line client
// when the machine is busy).
void ew_run(const std::string& sql) {
  auto n = mysql::mysql_execute(mysql_test_url(), sql);
  ASSERT_TRUE(n.ok()) << sql << ": " << n.error();
}

// The integers of the first row of a query's result, read through the
// connector's reader.
std::vector<int64_t> ew_numbers(const std::string& sql) {
  auto f = mysql::mysql_query_to_frame(mysql_test_url(), sql);
  std::vector<int64_t> out;
  if (!f.ok()) {
    ADD_FAILURE() << sql << ": " << f.error();
    return out;
  }
  if (f->blocks.empty() || f->blocks[0].rows == 0) return out;
  for (const Column& c : f->blocks[0].columns) {
    if (!c.is_valid(0)) out.push_back(-999);
    else if (c.dtype.tag == TypeTag::Int64) out.push_back(c.value_at<int64_t>(0));
    else if (c.dtype.tag == TypeTag::Float64) out.push_back(static_cast<int64_t>(c.value_at<double>(0)));
    else ADD_FAILURE() << sql << ": a column of type " << type_name(c.dtype);
  }
  return out;
}

// Runs `write` and counts the load's fallback notes.
struct EwResult {
  std::string error;
  int notes = 0;
};
EwResult ew_write(const std::string& table, const Frame& f, const std::string& mode = "append") {
  EwResult r;
  auto n = mysql::write_frame_to_mysql(mysql_test_url(), table, f, mode, {"id"}, [&](const std::string&) { ++r.notes; });
  if (!n) r.error = n.error();
  else if (*n != f.total_rows) r.error = "wrote " + std::to_string(*n);
  return r;
}

}  // namespace

TEST(MysqlWriters, AValueTheColumnWouldChangeFailsOnEveryPathAndEngine) {
  SV_REQUIRE_MYSQL();
  // One table per engine with a column of each checked kind.
  const std::vector<std::string> engines = {"InnoDB", "MyISAM", "Aria"};
  auto table_of = [](const std::string& engine) { return mysql_table("ew_changed_" + engine); };
  for (const std::string& e : engines)
    ew_run("DROP TABLE IF EXISTS " + table_of(e) + "; CREATE TABLE " + table_of(e) +
           " (id BIGINT PRIMARY KEY, i INT, d DECIMAL(5,1), day DATE, dt DATETIME) ENGINE=" + e);
  // Each kind: its column, a frame whose row bad_row (or none, -1) the
  // column would change, the SQL text of the good value, and why the bad one
  // fails.
  struct Kind {
    const char* column;
    std::function<Frame(uint64_t rows, int64_t bad_row)> frame;
    const char* good;
    const char* why;
  };
  const int64_t day = 19000 * kEwDay, second = 1700000000 * int64_t{1000000};
  const std::vector<Kind> kinds = {
      {"i", [](uint64_t n, int64_t bad) { return id_and_values<double>("i", n, 2.0, bad, 2.5, ColumnType::float64()); },
       "2", "int(11) cannot hold the value 2.5 unchanged"},
      {"d", [](uint64_t n, int64_t bad) { return id_and_values<double>("d", n, 1.2, bad, 1.25, ColumnType::float64()); },
       "1.2", "decimal(5,1) cannot hold the value 1.25 unchanged"},
      {"day",
       [=](uint64_t n, int64_t bad) {
         return id_and_values<int64_t>("day", n, day, bad, day + 11045000000, ColumnType::timestamp());
       },
       "'2022-01-08'", "date cannot hold the value 2022-01-08 03:04:05 unchanged"},
      {"dt",
       [=](uint64_t n, int64_t bad) {
         return id_and_values<int64_t>("dt", n, second, bad, second + 700000, ColumnType::timestamp());
       },
       "'2023-11-14 22:13:20'", "datetime cannot hold the value 2023-11-14 22:13:20.700000 unchanged"},
  };
  struct Size {
    uint64_t rows;
    int64_t bad_row;  // 0-based
  };
  // 3 rows go as prepared inserts; 12,000 take the bulk load's path.
  const std::vector<Size> sizes = {{3, 1}, {12000, 2500}};
  for (const Size& s : sizes) {
    for (const std::string& engine : engines) {
      const std::string t = table_of(engine);
      const bool keeps = engine != "InnoDB";
      for (const Kind& k : kinds) {
        SCOPED_TRACE(std::string(k.column) + ", " + std::to_string(s.rows) + " rows, " + engine);
        ew_run("DELETE FROM " + t);
        const EwResult r = ew_write(t, k.frame(s.rows, s.bad_row));
        std::string want = "MySQL batch insert failed: row " + std::to_string(s.bad_row + 1) + " of " +
                           std::to_string(s.rows) + ": column '" + k.column + "': " + k.why;
        if (keeps)
          want += "; the table cannot roll back, so the " + std::to_string(s.bad_row) + " rows before it stay written";
        EXPECT_EQ(r.error, want);
        EXPECT_EQ(r.notes, 0);
        // What stays: nothing, or the rows before the bad one, unchanged.
        const int64_t stored = keeps ? s.bad_row : 0;
        EXPECT_EQ(ew_numbers("SELECT COUNT(*), COUNT(DISTINCT id), CAST(COALESCE(SUM(" + std::string(k.column) +
                             " <> " + k.good + "), 0) AS SIGNED), COALESCE(MAX(id) + 1, 0) FROM " + t),
                  (std::vector<int64_t>{stored, stored, 0, stored}));
      }
      if (engine == "Aria") continue;
      // Values every column holds unchanged still write.
      SCOPED_TRACE(std::to_string(s.rows) + " rows that fit, " + engine);
      ew_run("DELETE FROM " + t);
      Frame fits = kinds[0].frame(s.rows, -1);
      for (std::size_t i = 1; i < kinds.size(); ++i) {
        const Frame more = kinds[i].frame(s.rows, -1);
        fits = frame_of({"id", "i", "d", "day", "dt"}, [&] {
          std::vector<Column> cols = fits.blocks[0].columns;
          cols.push_back(more.blocks[0].columns[1]);
          return cols;
        }());
      }
      const EwResult r = ew_write(t, fits);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.notes, 0);
      const int64_t n = static_cast<int64_t>(s.rows);
      std::string all = "SELECT COUNT(*)";
      for (const Kind& k : kinds) all += std::string(", CAST(SUM(") + k.column + " = " + k.good + ") AS SIGNED)";
      EXPECT_EQ(ew_numbers(all + " FROM " + t), (std::vector<int64_t>{n, n, n, n, n}));
    }
  }
  for (const std::string& e : engines) ew_run("DROP TABLE " + table_of(e));
}

TEST(MysqlWriters, AChangeOnlyTheServerReportsFailsItsRow) {
  SV_REQUIRE_MYSQL();
  // A date-time text into a TIME column keeps the time of day, with a note
  // only: row 3 of 5. A table that rolls back keeps nothing on any road;
  // into MyISAM the note arrives after its execution stored the row.
  const std::string t = mysql_table("ew_note");
  const Frame f = id_and_values<std::string>("v", 5, "10:00:00", 2, "2024-01-02 03:04:05", ColumnType::utf8());
  const std::string line = "MySQL batch insert failed: row 3 of 5: Data truncated for column 'v'";
  mysql::InsertOptions statements, single;
  statements.bulk = false;
  single.bulk = false;
  single.multi_row = false;
  struct Case {
    const char* what;
    const char* engine;
    mysql::InsertOptions opts;
    std::string error;
    int64_t stored;
  };
  const std::vector<Case> cases = {
      {"InnoDB, bulk executions", "InnoDB", {}, line, 0},
      {"InnoDB, statements", "InnoDB", statements, line, 0},
      {"InnoDB, row by row", "InnoDB", single, line, 0},
      {"MyISAM, statements", "MyISAM", statements,
       line + "; the table cannot roll back, so the first 5 rows stay written, this one among them as the server "
              "changed it",
       5},
      {"MyISAM, row by row", "MyISAM", single,
       line + "; the table cannot roll back, so the first 3 rows stay written, this one among them as the server "
              "changed it",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ew_run("DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id BIGINT, v TIME) ENGINE=" + c.engine);
    auto n = mysql::write_mysql_frame(mysql_test_url(), t, f, "append", {}, c.opts);
    EXPECT_EQ(n.ok() ? "" : n.error(), c.error);
    EXPECT_EQ(ew_numbers("SELECT COUNT(*) FROM " + t), std::vector<int64_t>{c.stored});
  }
  ew_run("DROP TABLE IF EXISTS " + t);
}

TEST(MysqlWriters, AViewIsWrittenAsTheTableUnderIt) {
  SV_REQUIRE_MYSQL();
  // Views over views down to an InnoDB table take its road (bulk
  // executions, the bulk load) and roll back; over MyISAM, multi-row
  // statements that say what stays.
  const std::string base = mysql_table("ew_base"), view = mysql_table("ew_view"), top = mysql_table("ew_top");
  std::vector<int64_t> ids(2000);
  for (int64_t i = 0; i < 2000; ++i) ids[i] = i == 1500 ? 7 : i;
  const Frame dup = frame_of({"id", "c"}, {make_i64_column(ids), make_text_column(std::vector<std::string>(2000, "x"))});
  const Frame ok = frame_of({"id", "c"}, {make_i64_column(std::vector<int64_t>{5000, 5001}), make_text_column({"a", "b"})});
  const std::string line = "MySQL batch insert failed: row 1501 of 2000: Duplicate entry '7' for key 'PRIMARY'";
  struct Case {
    const char* engine;
    std::string error;
    int64_t stored;
  };
  const std::vector<Case> cases = {
      {"InnoDB", line, 0},
      {"MyISAM", line + "; the table cannot roll back, so the 1500 rows before it stay written", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    ew_run("DROP VIEW IF EXISTS " + top + ", " + view + "; DROP TABLE IF EXISTS " + base + "; CREATE TABLE " +
              base + " (id BIGINT PRIMARY KEY, c VARCHAR(5)) ENGINE=" + c.engine + "; CREATE VIEW " + view +
              " AS SELECT id, c FROM " + base + " WHERE id >= 0; CREATE VIEW " + top + " AS SELECT v.id AS id, v.c AS c FROM " +
              view + " v");
    const bool innodb = std::string(c.engine) == "InnoDB";
    auto n = mysql::write_mysql_frame(mysql_test_url(), top, dup, "append", {});
    EXPECT_EQ(n.ok() ? "" : n.error(), c.error);
    EXPECT_EQ(ew_numbers("SELECT COUNT(*) FROM " + base), std::vector<int64_t>{c.stored});
    mysql::InsertStats stats;
    n = mysql::write_mysql_frame(mysql_test_url(), top, ok, "append", {}, {}, &stats);
    EXPECT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(stats.bulk_executions, innodb ? 1u : 0u);
    EXPECT_EQ(stats.multi_row_executions, innodb ? 0u : 1u);
  }
  // A large append into the view over InnoDB is one local load.
  ew_run("DROP VIEW IF EXISTS " + top + ", " + view + "; DROP TABLE IF EXISTS " + base + "; CREATE TABLE " + base +
            " (id BIGINT PRIMARY KEY, name TEXT) ENGINE=InnoDB; CREATE VIEW " + view + " AS SELECT id, name FROM " +
            base);
  const std::size_t log_from = mysql_log_size();
  const EwResult r = ew_write(view, id_name_frame(0, 10001));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.notes, 0);
  EXPECT_NE(mysql_log_since(log_from).find("LOAD DATA LOCAL INFILE 'sorvan_infile' INTO TABLE `" + view + "`"),
            std::string::npos);
  EXPECT_EQ(ew_numbers("SELECT COUNT(*) FROM " + base), std::vector<int64_t>{10001});
  ew_run("DROP VIEW IF EXISTS " + top + ", " + view + "; DROP TABLE IF EXISTS " + base);
}
