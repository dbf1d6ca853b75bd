// Running lazy plans on both roads: the same rows as a plain row-by-row
// reference, in file order; exact integer comparisons; NULL rows never pass;
// errors for unknown columns and text filters; only the needed columns and
// row groups are read, and reading stops at the limit.
#include "engine/plan/execute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include "engine/formats/srvn/reader.h"
#include "plan_fixture.h"
#include "../formats/srvn/srvn_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The shared data: 22 rows; f is NaN at row 7; opt is NULL where id % 5 == 0.
struct Row {
  int64_t id;
  double f;
  int64_t ab;
  std::string name;
  std::optional<int64_t> opt;
};
constexpr int kRows = 22;

std::vector<Row> data_rows() {
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i)
    rows.push_back({i, i == 7 ? kNaN : i * 0.5, i % 4, "n" + std::to_string(i),
                    i % 5 == 0 ? std::nullopt : std::optional<int64_t>(i * 10)});
  return rows;
}

// The rows as blocks of 4 (so the SRVN file has 6 row groups), with the
// native-only columns after the shared ones.
std::vector<Block> data_blocks() {
  const auto rows = data_rows();
  std::vector<Block> blocks;
  for (std::size_t s = 0; s < rows.size(); s += 4) {
    std::vector<int64_t> id, ab, opt, dec, day;
    std::vector<double> f, xy;
    std::vector<std::string> name;
    std::vector<uint8_t> valid, flag;
    for (std::size_t i = s; i < std::min(rows.size(), s + 4); ++i) {
      const Row& r = rows[i];
      id.push_back(r.id);
      f.push_back(r.f);
      ab.push_back(r.ab);
      name.push_back(r.name);
      opt.push_back(r.opt.value_or(-999));
      valid.push_back(r.opt.has_value());
      flag.push_back(r.id % 3 == 0);
      dec.push_back(r.id * 25);
      day.push_back(r.id);
      xy.push_back(double(r.id) - 5.0);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(f));
    cols.push_back(make_i64_column(ab));
    cols.push_back(make_text_column(name));
    Column o = make_i64_column(opt);
    o.validity.emplace(valid.data(), valid.size());
    cols.push_back(std::move(o));
    cols.push_back(make_bool_column(flag));
    cols.push_back(make_i64_column(dec, ColumnType::decimal(2)));
    cols.push_back(make_i64_column(day, ColumnType::date()));
    cols.push_back(make_f64_column(xy));
    blocks.push_back(make_block({"id", "f", "a b", "name", "opt", "flag", "dec", "day", "x\"y"}, std::move(cols)));
  }
  return blocks;
}

std::string data_csv() {
  std::string s = "id,f,a b,name,opt\n";
  for (const Row& r : data_rows())
    s += fmt::format("{},{},{},{},{}\n", r.id, std::isnan(r.f) ? "NaN" : fmt::format("{}", r.f), r.ab, r.name,
                     r.opt ? std::to_string(*r.opt) : "");
  return s;
}

// The reference: a filter on a shared column, row by row.
std::optional<double> ref_value(const Row& r, const std::string& col) {
  if (col == "id") return double(r.id);
  if (col == "f") return r.f;
  if (col == "a b") return double(r.ab);
  if (col == "opt") return r.opt ? std::optional<double>(double(*r.opt)) : std::nullopt;
  ADD_FAILURE() << col;
  return std::nullopt;
}
// Whether `a op b` holds, from where a lies against b (NaN lies nowhere:
// only "not equal" accepts it) and the places each operator accepts.
enum RefOrder : unsigned { kBelow = 1, kSame = 2, kAbove = 4, kUnordered = 8 };
RefOrder ref_order(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kUnordered;
  if (a < b) return kBelow;
  return b < a ? kAbove : kSame;
}
bool ref_pass(CompareOp op, double a, double b) {
  unsigned accepted = 0;
  switch (op) {
    case CompareOp::Eq: accepted = kSame; break;
    case CompareOp::Neq: accepted = kBelow | kAbove | kUnordered; break;
    case CompareOp::Gt: accepted = kAbove; break;
    case CompareOp::Gte: accepted = kAbove | kSame; break;
    case CompareOp::Lt: accepted = kBelow; break;
    case CompareOp::Lte: accepted = kBelow | kSame; break;
  }
  return (accepted & ref_order(a, b)) != 0;
}
std::string ref_cell(const Row& r, const std::string& col) {
  if (col == "id") return std::to_string(r.id);
  if (col == "f") return std::isnan(r.f) ? "NaN" : fmt::format("{}", r.f);
  if (col == "a b") return std::to_string(r.ab);
  if (col == "name") return r.name;
  if (col == "opt") return r.opt ? std::to_string(*r.opt) : "null";
  ADD_FAILURE() << col;
  return "";
}
std::vector<std::string> reference(const LazyFrame& p) {
  std::vector<std::string> cols = p.select ? *p.select : std::vector<std::string>{"id", "f", "a b", "name", "opt"};
  std::vector<std::string> out;
  for (const Row& r : data_rows()) {
    bool pass = true;
    for (const LazyFilter& f : p.filters) {
      auto v = ref_value(r, f.column);
      pass = pass && v && ref_pass(f.op, *v, f.value);
    }
    if (!pass) continue;
    if (p.limit && out.size() >= *p.limit) break;
    std::string row;
    for (std::size_t k = 0; k < cols.size(); ++k) row += (k ? "|" : "") + ref_cell(r, cols[k]);
    out.push_back(row);
  }
  return out;
}

// A block of columns id (Int64), x (Float64 with NULL flags) and t (text
// with NULL flags).
Block id_x_t_block(const std::vector<int64_t>& id, const std::vector<double>& x, const std::vector<uint8_t>& x_ok,
                   const std::vector<std::string>& t, const std::vector<uint8_t>& t_ok) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(id));
  cols.push_back(make_f64_column(x));
  cols.back().validity.emplace(x_ok.data(), x_ok.size());
  cols.push_back(make_text_column(t));
  cols.back().validity.emplace(t_ok.data(), t_ok.size());
  return make_block({"id", "x", "t"}, std::move(cols));
}

class LazyCollect : public ::testing::Test {
 protected:
  void SetUp() override {
    srvn_ = dir_.file("data.srvn");
    csv_ = dir_.file("data.csv");
    write_srvn(srvn_, data_blocks(), 4);
    write_file(csv_, data_csv());
  }
  Frame run(LazyFrame p) {
    auto r = lazy_collect(p);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : Frame();
  }
  std::string error_of(const LazyFrame& p, ErrorKind* kind = nullptr) {
    auto r = lazy_collect(p);
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    if (kind) *kind = r.error_kind();
    return r.error();
  }
  TempDir dir_;
  std::string srvn_, csv_;
};

struct PlanCase {
  const char* what;
  std::vector<LazyFilter> filters;
  std::optional<std::vector<std::string>> select;
  std::optional<uint64_t> limit;
};

// The value of row i of a numeric column as the filters read it (a Decimal
// by its value), nullopt for a NULL row.
std::optional<double> ref_number(const Column& c, uint64_t i) {
  if (!c.is_valid(i)) return std::nullopt;
  switch (c.dtype.tag) {
    case TypeTag::Float64: return c.value_at<double>(i);
    case TypeTag::Boolean: return c.data[i] ? 1.0 : 0.0;
    case TypeTag::Decimal: return static_cast<double>(c.value_at<int64_t>(i)) / std::pow(10.0, c.dtype.scale);
    default: return static_cast<double>(c.value_at<int64_t>(i));
  }
}

// The reference rows of a plan over blocks of the columns `all`: every row
// of every block tested value by value against each filter, the kept rows'
// cells ("a|b|...") up to the limit.
std::vector<std::string> filtered_rows(const std::vector<Block>& blocks, const std::vector<std::string>& all,
                                       const PlanCase& c) {
  auto at = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), name) - all.begin());
  };
  const std::vector<std::string> cols = c.select ? *c.select : all;
  std::vector<std::string> out;
  for (const Block& b : blocks) {
    for (uint64_t i = 0; i < b.rows; ++i) {
      bool pass = true;
      for (const LazyFilter& f : c.filters) {
        const auto v = ref_number(b.columns[at(f.column)], i);
        pass = pass && v && ref_pass(f.op, *v, f.value);
      }
      if (!pass) continue;
      if (c.limit && out.size() >= *c.limit) return out;
      std::string row;
      for (std::size_t k = 0; k < cols.size(); ++k) row += (k ? "|" : "") + cell_text(b.columns[at(cols[k])], i);
      out.push_back(row);
    }
  }
  return out;
}

// Every plan gives the reference's rows, the same on both roads.
TEST_F(LazyCollect, BothRoadsMatchTheReference) {
  using enum CompareOp;
  const PlanCase cases[] = {
      {"no steps", {}, {}, {}},
      {"limit alone", {}, {}, 3},
      {"limit past the rows", {}, {}, 100},
      {"fraction on integers", {{"id", Gte, 2.5}}, {}, {}},
      {"negative fraction", {{"id", Gt, -0.5}, {"id", Lt, 0.5}}, {}, {}},
      {"integer equal to a fraction", {{"id", Eq, 2.5}}, std::vector<std::string>{"name"}, {}},
      {"later groups fill the limit", {{"id", Gt, 5}}, {}, 2},
      {"filter and limit", {{"id", Neq, 3}}, {}, 10},
      {"name with a blank", {{"a b", Eq, 2}}, std::vector<std::string>{"name", "id"}, {}},
      {"NaN cells and NULL cells", {{"f", Lt, 3}, {"opt", Neq, 40}}, {}, {}},
      {"neq NaN keeps NaN cells, not NULL", {{"f", Neq, kNaN}, {"opt", Neq, kNaN}}, {}, {}},
      {"eq NaN keeps nothing", {{"id", Eq, kNaN}}, {}, {}},
      {"gt NaN keeps nothing", {{"f", Gt, kNaN}}, {}, {}},
      {"beyond the integer range", {{"opt", Gt, -1e30}, {"id", Lt, 1e300}}, {}, {}},
      {"infinite bounds", {{"f", Lt, kInf}, {"id", Gt, -kInf}}, {}, {}},
      {"repeated and reordered columns", {{"id", Lte, 4}}, std::vector<std::string>{"opt", "opt", "id"}, {}},
      {"filter on an unselected column", {{"a b", Gte, 3}}, std::vector<std::string>{"name"}, 4},
      {"case-insensitive name", {{"ID", Lt, 2}}, std::vector<std::string>{"Name"}, {}},
  };
  for (const PlanCase& c : cases) {
    for (LazySource road : {LazySource::Native, LazySource::Csv}) {
      LazyFrame p = road == LazySource::Native ? lazy_scan_srvn(srvn_) : lazy_scan_csv(csv_, 44, true);
      p.filters = c.filters;
      p.select = c.select;
      p.limit = c.limit;
      Frame f = run(p);
      LazyFrame lower = p;
      if (lower.select)
        for (auto& s : *lower.select) s = s == "Name" ? "name" : s;
      for (auto& fl : lower.filters) fl.column = fl.column == "ID" ? "id" : fl.column;
      auto got = rows_of(f);
      // Without a selection the native file adds its own columns after the shared five.
      if (!c.select && road == LazySource::Native) {
        EXPECT_EQ(f.schema->column_names.size(), 9u);
        for (auto& row : got) {
          std::size_t cut = 0;
          for (int k = 0; k < 5 && cut != std::string::npos; ++k) cut = row.find('|', cut + (k ? 1 : 0));
          row = row.substr(0, cut);
        }
      }
      EXPECT_EQ(got, reference(lower)) << c.what << (road == LazySource::Csv ? " (CSV)" : " (SRVN)");
    }
  }
}

TEST_F(LazyCollect, OutputSchemaFollowsTheSelection) {
  LazyFrame p = lazy_scan_srvn(srvn_);
  p.select = std::vector<std::string>{"x\"y", "dec", "flag", "x\"y"};
  p.filters = {{"x\"y", CompareOp::Gte, 15}};
  Frame f = run(p);
  EXPECT_EQ(f.schema->column_names, (std::vector<std::string>{"x\"y", "dec", "flag", "x\"y"}));
  EXPECT_EQ(f.schema->column_types, (std::vector<ColumnType>{ColumnType::float64(), ColumnType::decimal(2),
                                                             ColumnType::boolean(), ColumnType::float64()}));
  EXPECT_EQ(rows_of(f), (std::vector<std::string>{"15|500|false|15", "16|525|true|16"}));
  // An empty result keeps the columns.
  p.filters = {{"x\"y", CompareOp::Gt, 1000}};
  Frame none = run(p);
  EXPECT_EQ(none.total_rows, 0u);
  EXPECT_EQ(none.schema->column_names.size(), 4u);
}

// Types that only the native file carries: booleans as 0/1, decimals by
// value, dates as day numbers, all exactly.
TEST_F(LazyCollect, NativeTypedFilters) {
  struct Case {
    LazyFilter filter;
    std::vector<int64_t> ids;
  };
  using enum CompareOp;
  const Case cases[] = {
      {{"flag", Eq, 1}, {0, 3, 6, 9, 12, 15, 18, 21}},
      {{"flag", Eq, 0.5}, {}},
      {{"flag", Gt, 0.5}, {0, 3, 6, 9, 12, 15, 18, 21}},
      {{"flag", Neq, kNaN}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {{"dec", Gt, 4.75}, {20, 21}},
      {{"dec", Eq, 0.25}, {1}},
      {{"dec", Lte, 0.3}, {0, 1}},
      {{"day", Lt, 2.5}, {0, 1, 2}},
      {{"day", Eq, 4}, {4}},
  };
  for (const Case& c : cases) {
    LazyFrame p = lazy_scan_srvn(srvn_);
    p.filters = {c.filter};
    p.select = std::vector<std::string>{"id"};
    Frame f = run(p);
    std::vector<std::string> want;
    for (int64_t i : c.ids) want.push_back(std::to_string(i));
    EXPECT_EQ(rows_of(f), want) << c.filter.column << " " << c.filter.value;
  }
}

TEST_F(LazyCollect, UnknownColumnsAndTextFiltersFail) {
  struct Case {
    std::vector<LazyFilter> filters;
    std::optional<std::vector<std::string>> select;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{}, std::vector<std::string>{"id", "nope"}, "lazy_select: column 'nope' not found in schema", ErrorKind::NotFound},
      {{{"nope", CompareOp::Gt, 1}}, {}, "lazy_filter: column 'nope' not found in schema", ErrorKind::NotFound},
      {{{"name", CompareOp::Eq, 1}}, {}, "lazy_filter: column 'name' is Utf8; a numeric column is required",
       ErrorKind::Type},
  };
  for (const Case& c : cases)
    for (bool native : {true, false}) {
      LazyFrame p = native ? lazy_scan_srvn(srvn_) : lazy_scan_csv(csv_, 44, true);
      p.filters = c.filters;
      p.select = c.select;
      ErrorKind kind{};
      EXPECT_EQ(error_of(p, &kind), c.error);
      EXPECT_EQ(kind, c.kind) << c.error;
    }
  EXPECT_EQ(error_of(lazy_scan_csv(dir_.file("missing.csv"), 44, true)), "File not found: " + dir_.file("missing.csv"));
  EXPECT_EQ(error_of(lazy_scan_csv("", 44, true)), "File not found: ");
  EXPECT_EQ(error_of(lazy_scan_srvn(dir_.file("missing.srvn"))).rfind("SRVN open '" + dir_.file("missing.srvn") + "': ", 0),
            0u);
  write_file(dir_.file("bad.srvn"), "0123456789abcdefghij");
  EXPECT_EQ(error_of(lazy_scan_srvn(dir_.file("bad.srvn"))).rfind("SRVN open '", 0), 0u);
}

TEST_F(LazyCollect, EmptyFiles) {
  // CSV: no bytes gives no columns; a header alone gives its columns, no rows.
  write_file(dir_.file("empty.csv"), "");
  Frame e = run(lazy_scan_csv(dir_.file("empty.csv"), 44, true));
  EXPECT_EQ(e.total_rows, 0u);
  EXPECT_TRUE(e.schema->column_names.empty());
  write_file(dir_.file("head.csv"), "a,b,c\n");
  LazyFrame h = lazy_scan_csv(dir_.file("head.csv"), 44, true);
  h.select = std::vector<std::string>{"c", "a"};
  h.filters = {{"b", CompareOp::Gt, 0}};
  Frame hf = run(h);
  EXPECT_EQ(hf.total_rows, 0u);
  EXPECT_EQ(hf.schema->column_names, (std::vector<std::string>{"c", "a"}));

  // SRVN: columns and no rows.
  Block b = data_blocks()[0];
  auto empty = slice_block(b, 0, 0);
  ASSERT_TRUE(empty.ok());
  {
    std::vector<ColumnType> types;
    for (const auto& c : b.columns) types.push_back(c.dtype);
    auto w = create_srvn_writer(dir_.file("none.srvn"), b.column_names, types);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  LazyFrame n = lazy_scan_srvn(dir_.file("none.srvn"));
  n.filters = {{"id", CompareOp::Gt, 0}};
  n.limit = 5;
  Frame nf = run(n);
  EXPECT_EQ(nf.total_rows, 0u);
  EXPECT_EQ(nf.schema->column_names.size(), 9u);
  n.select = std::vector<std::string>{"zz"};
  EXPECT_EQ(error_of(n), "lazy_select: column 'zz' not found in schema");
}

// A damaged stream is met only when its column and row group are read.
TEST_F(LazyCollect, NativeReadsOnlyNeededColumnsAndGroups) {
  // Break the "name" chunk of the last row group and the "f" chunk of the first.
  {
    auto file = open_srvn_file(srvn_);
    ASSERT_TRUE(file.ok());
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), 6u);
    const uint64_t name_at = groups->back().chunks[3].data - file->mapping;
    const uint64_t f_at = groups->front().chunks[1].data - file->mapping;
    std::string bytes = read_file(srvn_);
    file = make_error("closed");
    bytes.replace(name_at, 4, "XXXX");
    bytes.replace(f_at, 4, "XXXX");
    write_file(srvn_, bytes);
  }
  auto rows = [&](std::optional<std::vector<std::string>> select, std::vector<LazyFilter> filters,
                  std::optional<uint64_t> limit) {
    LazyFrame p = lazy_scan_srvn(srvn_);
    p.select = std::move(select);
    p.filters = std::move(filters);
    p.limit = limit;
    return rows_of(run(p));
  };
  EXPECT_EQ(rows({std::vector<std::string>{"name"}}, {}, 3), (std::vector<std::string>{"n0", "n1", "n2"}));
  EXPECT_EQ(rows({std::vector<std::string>{"name"}}, {{"id", CompareOp::Lt, 2}}, {}),
            (std::vector<std::string>{"n0", "n1"}));
  // The last group passes no row, so its names are never read.
  EXPECT_EQ(rows({std::vector<std::string>{"name"}}, {{"id", CompareOp::Eq, 9}}, {}),
            (std::vector<std::string>{"n9"}));
  EXPECT_EQ(rows({std::vector<std::string>{"id"}}, {{"opt", CompareOp::Gt, 150}}, {}).size(), 5u);
  LazyFrame all = lazy_scan_srvn(srvn_);
  EXPECT_EQ(error_of(all).rfind("SRVN read '" + srvn_ + "': ", 0), 0u);
}

// Many row groups (several windows of parallel group tasks): the kept rows
// come back in file order, groups without a passing row are skipped, and a
// limit that ends in a later window cuts there.
TEST_F(LazyCollect, NativeManyRowGroupsKeepFileOrder) {
  const std::string path = dir_.file("many.srvn");
  const int64_t n = 2000;
  std::vector<int64_t> k(n);
  std::vector<double> v(n);
  for (int64_t i = 0; i < n; ++i) {
    k[i] = i;
    v[i] = static_cast<double>(i % 97) * 0.5;
  }
  std::vector<Column> cols;
  cols.push_back(make_i64_column(k));
  cols.push_back(make_f64_column(v));
  std::vector<Block> blocks;
  blocks.push_back(make_block({"k", "v"}, std::move(cols)));
  write_srvn(path, blocks, 7);  // 286 row groups
  struct Case {
    std::vector<LazyFilter> filters;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {{{"v", CompareOp::Gte, 40}}, {}},
      {{{"k", CompareOp::Gte, 300}, {"k", CompareOp::Lt, 1650}, {"v", CompareOp::Lt, 3}}, {}},
      {{{"v", CompareOp::Eq, 10}}, 15},
      {{{"k", CompareOp::Gt, 1990}}, {}},
      {{{"k", CompareOp::Lt, 0}}, {}},
  };
  for (const Case& c : cases) {
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = c.filters;
    p.limit = c.limit;
    p.select = std::vector<std::string>{"v", "k"};
    std::vector<std::string> want;
    for (int64_t i = 0; i < n && (!c.limit || want.size() < *c.limit); ++i) {
      bool pass = true;
      for (const LazyFilter& f : c.filters)
        pass = pass && ref_pass(f.op, f.column == "k" ? static_cast<double>(k[i]) : v[i], f.value);
      if (pass) want.push_back(fmt::format("{}|{}", v[i], k[i]));
    }
    EXPECT_EQ(rows_of(run(p)), want) << c.filters.size() << " filters";
  }
}

// CSV: file order with many chunks, and a read that ends at the limit never
// reaches a damaged record further on.
TEST_F(LazyCollect, CsvReadsInFileOrderAndStopsAtTheLimit) {
  std::string text = "id,v\n";
  for (int i = 0; i < 100000; ++i) text += fmt::format("{},{}\n", i, i % 7);
  write_file(dir_.file("big.csv"), text);
  LazyReadOptions small{4096};
  LazyFrame p = lazy_scan_csv(dir_.file("big.csv"), 44, true);
  p.filters = {{"v", CompareOp::Eq, 3}};
  auto all = lazy_collect(p, small);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_GT(all->blocks.size(), 10u);
  auto got = rows_of(*all);
  ASSERT_EQ(got.size(), 14286u);
  for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], fmt::format("{}|3", 3 + 7 * k)) << k;

  p.limit = 100;
  auto first = lazy_collect(p, small);
  ASSERT_TRUE(first.ok());
  got = rows_of(*first);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), fmt::format("{}|3", 3 + 7 * 99));

  write_file(dir_.file("tail.csv"), text + "1,2,3,4\n");
  LazyFrame t = lazy_scan_csv(dir_.file("tail.csv"), 44, true);
  t.filters = {{"v", CompareOp::Eq, 3}};
  t.limit = 100;
  auto early = lazy_collect(t, small);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(early->total_rows, 100u);
  t.limit.reset();
  ErrorKind kind{};
  EXPECT_NE(error_of(t, &kind).find("Line 100002 has 4 fields"), std::string::npos);
  EXPECT_EQ(kind, ErrorKind::Corrupt);
}

// Delimiter and header options reach the reader.
TEST_F(LazyCollect, CsvOptions) {
  write_file(dir_.file("semi.csv"), "1;x;2.5\n2;y;3.5\n3;z;-1\n");
  LazyFrame p = lazy_scan_csv(dir_.file("semi.csv"), 59, false);
  p.filters = {{"col_2", CompareOp::Gt, 0}};
  p.select = std::vector<std::string>{"col_1", "col_0"};
  EXPECT_EQ(rows_of(run(p)), (std::vector<std::string>{"x|1", "y|2"}));
}

// Filtered scans of row groups larger than the pieces the reader decodes at
// a time: the same rows, cells and NULL marks as filtering the whole decoded
// groups with the filter kernels, whichever columns filter and which are
// kept (a filter column kept or not, several filter columns, texts, repeats,
// a limit); a column without NULLs gets no NULL marks.
TEST_F(LazyCollect, NativeFilteredScanMatchesWholeGroups) {
  const std::string path = dir_.file("wide.srvn");
  const int64_t n = 100003;
  const uint64_t group = 45000;  // three groups, each several pieces
  std::vector<Block> blocks;
  for (int64_t s = 0; s < n; s += static_cast<int64_t>(group)) {
    std::vector<int64_t> id, dec;
    std::vector<double> f;
    std::vector<std::string> t;
    std::vector<uint8_t> flag, f_ok, t_ok, flag_ok;
    for (int64_t i = s; i < std::min<int64_t>(n, s + group); ++i) {
      id.push_back(i);
      f.push_back(i % 101 == 3 ? kNaN : static_cast<double>(i % 1000) / 10.0);
      f_ok.push_back(i % 11 != 0);
      t.push_back(i % 7 == 0 ? "" : "t" + std::to_string(i % 1234));
      t_ok.push_back(i % 13 != 0);
      flag.push_back(i % 3 == 0);
      flag_ok.push_back(i % 17 != 0);
      dec.push_back(i * 3);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(f));
    cols.back().validity.emplace(f_ok.data(), f_ok.size());
    cols.push_back(make_text_column(t));
    cols.back().validity.emplace(t_ok.data(), t_ok.size());
    cols.push_back(make_bool_column(flag));
    cols.back().validity.emplace(flag_ok.data(), flag_ok.size());
    cols.push_back(make_i64_column(dec, ColumnType::decimal(2)));
    blocks.push_back(make_block({"id", "f", "t", "flag", "dec"}, std::move(cols)));
  }
  write_srvn(path, blocks, group);
  const std::vector<std::string> all = {"id", "f", "t", "flag", "dec"};

  using enum CompareOp;
  using Names = std::vector<std::string>;
  const PlanCase cases[] = {
      {"filter column not kept", {{"id", Gte, 50000}}, Names{"f", "t"}, {}},
      {"filter column kept", {{"f", Lt, 10}}, Names{"f", "id"}, {}},
      {"two filters on one kept column", {{"f", Gt, 5}, {"f", Lte, 5.5}}, Names{"f"}, {}},
      {"two filter columns, both kept", {{"f", Gt, 5}, {"id", Lt, 90000}}, Names{"id", "f", "t", "flag"}, {}},
      {"filters on NULL columns", {{"flag", Eq, 1}, {"f", Neq, kNaN}}, {}, {}},
      {"decimal by value, repeats", {{"dec", Gte, 500.5}, {"dec", Lt, 600}}, Names{"dec", "t", "dec"}, {}},
      {"no row passes", {{"id", Gt, 1e9}}, Names{"t"}, {}},
      {"every row passes, limit across groups", {{"id", Gte, 0}}, Names{"t", "id"}, 50001},
      {"last row of a group", {{"id", Eq, 44999}}, Names{"t", "flag"}, {}},
      {"first row of a group", {{"id", Eq, 45000}}, {}, {}},
      {"last row of the file", {{"id", Eq, n - 1}}, {}, {}},
      {"earlier filter column rejects groups", {{"id", Lt, 100}, {"flag", Eq, 0}}, Names{"flag", "id"}, {}},
  };
  for (const PlanCase& c : cases) {
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = c.filters;
    p.select = c.select;
    p.limit = c.limit;
    Frame f = run(p);
    EXPECT_EQ(rows_of(f), filtered_rows(blocks, all, c)) << c.what;
    for (const Block& b : f.blocks)
      for (std::size_t k = 0; k < b.columns.size(); ++k) {
        EXPECT_TRUE(b.columns[k].check().ok()) << c.what;
        const std::string& name = b.column_names[k];
        if (name == "id" || name == "dec") {
          EXPECT_FALSE(b.columns[k].validity.has_value()) << c.what << " " << name;
        }
      }
  }
}

// A damaged chunk met by a filtered scan reports what the whole-chunk
// decoder reports for it.
TEST_F(LazyCollect, NativeFilteredScanDamageReadsAsTheChunkDecoderSays) {
  std::string expected;
  {
    auto file = open_srvn_file(srvn_);
    ASSERT_TRUE(file.ok());
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok());
    const uint64_t at = (*groups)[2].chunks[0].data - file->mapping;
    std::string bytes = read_file(srvn_);
    file = make_error("closed");
    bytes.replace(at + 3, 6, "XXXXXX");
    write_file(srvn_, bytes);
    auto broken = open_srvn_file(srvn_);
    ASSERT_TRUE(broken.ok());
    auto g2 = index_srvn_groups(*broken);
    ASSERT_TRUE(g2.ok());
    auto col = decode_srvn_column(*broken, (*g2)[2], 0, (*g2)[2].rows);
    ASSERT_FALSE(col.ok());
    expected = "SRVN read '" + srvn_ + "': " + col.error();
  }
  for (const char* filter_on : {"id", "f"}) {
    LazyFrame p = lazy_scan_srvn(srvn_);
    p.filters = {{filter_on, CompareOp::Gte, 0}};
    p.select = std::vector<std::string>{"id"};
    EXPECT_EQ(error_of(p), expected) << filter_on;
  }
}

// A file of one row group whose few streams all fit on the pool's threads:
// its later columns are read beside the filter column rather than after it.
// The kept rows are those the reference gives, and a damaged later column
// fails the scan as the whole-chunk decoder words it once some row passes,
// and goes unread when no row does.
TEST_F(LazyCollect, NativeFilteredScanOfOneGroupReadsLaterColumnsAhead) {
  const int64_t n = 30000;
  std::vector<int64_t> id;
  std::vector<double> x;
  std::vector<std::string> t;
  std::vector<uint8_t> x_ok, t_ok;
  for (int64_t i = 0; i < n; ++i) {
    id.push_back(i);
    x.push_back(static_cast<double>(i * 7919 % 10007) / 100.0);
    x_ok.push_back(i % 9 != 4);
    t.push_back("t" + std::to_string(i % 777));
    t_ok.push_back(i % 5 != 1);
  }
  std::vector<Block> blocks;
  blocks.push_back(id_x_t_block(id, x, x_ok, t, t_ok));
  const std::string path = dir_.file("one.srvn");
  write_srvn(path, blocks, static_cast<uint64_t>(n));
  const std::vector<std::string> all = {"id", "x", "t"};
  using enum CompareOp;
  using Names = std::vector<std::string>;
  const PlanCase plans[] = {
      {"later columns of both kinds", {{"x", Gt, 99}}, Names{"t", "id"}, {}},
      {"filter column kept among them", {{"x", Lte, 0.5}}, Names{"x", "t", "id", "x"}, {}},
      {"no row passes", {{"x", Gt, 1000}}, Names{"id", "t"}, {}},
      {"a limit", {{"id", Gte, 100}}, Names{"t"}, 5},
  };
  for (const PlanCase& c : plans) {
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = c.filters;
    p.select = c.select;
    p.limit = c.limit;
    EXPECT_EQ(rows_of(run(p)), filtered_rows(blocks, all, c)) << c.what;
  }
  // Damage the id chunk.
  std::string expected;
  {
    auto file = open_srvn_file(path);
    ASSERT_TRUE(file.ok());
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), 1u);
    const uint64_t at = (*groups)[0].chunks[0].data - file->mapping;
    std::string bytes = read_file(path);
    file = make_error("closed");
    bytes.replace(at + 3, 6, "XXXXXX");
    write_file(path, bytes);
    auto broken = open_srvn_file(path);
    ASSERT_TRUE(broken.ok());
    auto g = index_srvn_groups(*broken);
    ASSERT_TRUE(g.ok());
    auto col = decode_srvn_column(*broken, (*g)[0], 0, (*g)[0].rows);
    ASSERT_FALSE(col.ok());
    expected = "SRVN read '" + path + "': " + col.error();
  }
  LazyFrame p = lazy_scan_srvn(path);
  p.select = Names{"t", "id"};
  p.filters = {{"x", Gt, 99}};
  EXPECT_EQ(error_of(p), expected);
  p.filters = {{"x", Gt, 1000}};
  EXPECT_EQ(rows_of(run(p)), std::vector<std::string>{});
}

// A chunk the piece reader refuses but the whole-chunk decoder reads (a
// frame announcing a window larger than a streaming decoder allows) still
// scans: its pieces are cut from the whole decoded column.
TEST_F(LazyCollect, NativeFilteredScanReadsWhatOnlyTheWholeDecoderReads) {
  const int64_t n = 100;
  std::string ids, xs;
  for (int64_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    ids.append(reinterpret_cast<const char*>(&i), 8);
    xs.append(reinterpret_cast<const char*>(&x), 8);
  }
  // One raw block in a frame of a 2^28-byte window, no content size.
  std::string wide("\x28\xB5\x2F\xFD", 4);
  wide.push_back('\x00');                        // no content size, no checksum
  wide.push_back(static_cast<char>(18 << 3));    // window 2^(10 + 18)
  const uint32_t block = 1u | (static_cast<uint32_t>(xs.size()) << 3);  // last, raw
  wide.append({static_cast<char>(block & 0xFF), static_cast<char>((block >> 8) & 0xFF),
               static_cast<char>((block >> 16) & 0xFF)});
  wide += xs;
  FileBuilder fb;
  fb.group(n, 2);
  fb.chunk(0, 0, std::nullopt, zstd(ids));
  fb.chunk(1, 1, std::nullopt, wide);
  fb.footer(n, {{"id", 0}, {"x", 1}});
  const std::string path = dir_.file("window.srvn");
  write_file(path, fb.bytes);
  {
    auto file = open_srvn_file(path);
    ASSERT_TRUE(file.ok()) << file.error();
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok()) << groups.error();
    const ChunkRef& x = (*groups)[0].chunks[1];
    ASSERT_TRUE(decode_srvn_chunk(x, ColumnType::float64(), n, "x").ok());
    SrvnChunkReader reader;
    Column piece;
    Status st = reader.open(x, ColumnType::float64(), n, "x");
    if (st.ok()) {
      auto got = reader.next(n, piece);
      if (!got.ok()) st = got.take_error();
    }
    ASSERT_FALSE(st.ok()) << "the piece reader reads the wide window: this test no longer tests the fallback";
  }
  for (const char* filter_on : {"x", "id"}) {
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = {{filter_on, CompareOp::Gte, 97}};
    p.select = std::vector<std::string>{"x", "id"};
    EXPECT_EQ(rows_of(run(p)), (std::vector<std::string>{"97|97", "98|98", "99|99"})) << filter_on;
  }
}

// The filtered scan reads a file it opened through its descriptor (streams
// read from it a piece at a time, text chunks staged) and bytes a caller lent
// through their mapping: both give the rows of filtering the written blocks,
// for NULLs, several row groups of several pieces, no match, every row, one
// row, and a filter column also selected. So does a file whose map could
// keep no descriptor (read through the mapping it owns).
TEST_F(LazyCollect, NativeFilteredScanSameThroughTheFileAndLentBytes) {
  auto blocks_of = [](int64_t n, int64_t group) {
    std::vector<Block> blocks;
    for (int64_t s = 0; s < n; s += group) {
      std::vector<int64_t> id;
      std::vector<double> x;
      std::vector<std::string> t;
      std::vector<uint8_t> x_ok, t_ok;
      for (int64_t i = s; i < std::min(n, s + group); ++i) {
        id.push_back(i);
        x.push_back(static_cast<double>(i * 7919 % 1000) / 10.0);
        x_ok.push_back(i % 13 != 5);
        t.push_back("v" + std::to_string(i % 101));
        t_ok.push_back(i % 17 != 3);
      }
      blocks.push_back(id_x_t_block(id, x, x_ok, t, t_ok));
    }
    return blocks;
  };
  const std::vector<std::string> all = {"id", "x", "t"};
  using enum CompareOp;
  using Names = std::vector<std::string>;
  struct FileCase {
    const char* what;
    int64_t rows, group;
  };
  const FileCase files[] = {{"three groups of several pieces", 60001, 20000}, {"one row", 1, 1}};
  const PlanCase plans[] = {
      {"about 1% kept, filter column not selected", {{"x", Gt, 99}}, Names{"id", "t"}, {}},
      {"filter column also selected", {{"x", Lte, 0.5}}, Names{"x", "id"}, {}},
      {"no match", {{"x", Gt, 1000}}, Names{"t"}, {}},
      {"every row with a value", {{"id", Gte, 0}}, {}, {}},
      {"two filter columns, a limit", {{"id", Gte, 19990}, {"x", Lt, 50}}, Names{"t", "x"}, 9},
  };
  for (const FileCase& fc : files) {
    const std::string path = dir_.file("lent.srvn");
    const auto blocks = blocks_of(fc.rows, fc.group);
    write_srvn(path, blocks, static_cast<uint64_t>(fc.group));
    const std::string bytes = read_file(path);
    auto lent = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(lent.ok());
    // The file opened while other maps hold every kept-descriptor place: it
    // owns its mapping but has no descriptor, and is read through the mapping.
    std::optional<Result<SrvnFile>> unstaged;
    {
      std::vector<MappedFile> holders;
      while (MappedFile::kept_descriptors() < MappedFile::kept_descriptor_cap()) {
        auto m = MappedFile::open(path);
        ASSERT_TRUE(m.ok());
        holders.push_back(std::move(m).value());
      }
      unstaged.emplace(open_srvn_file(path));
    }
    ASSERT_TRUE(unstaged->ok()) << unstaged->error();
    ASSERT_FALSE(srvn_stages_chunks(**unstaged));
    for (const PlanCase& c : plans) {
      LazyFrame p = lazy_scan_srvn(path);
      p.filters = c.filters;
      p.select = c.select;
      p.limit = c.limit;
      const auto want = filtered_rows(blocks, all, c);
      EXPECT_EQ(rows_of(run(p)), want) << fc.what << ": " << c.what;
      auto mapped = lazy_collect_srvn(p, *lent);
      ASSERT_TRUE(mapped.ok()) << mapped.error();
      EXPECT_EQ(rows_of(*mapped), want) << fc.what << ": " << c.what << " (lent bytes)";
      auto through_map = lazy_collect_srvn(p, **unstaged);
      ASSERT_TRUE(through_map.ok()) << through_map.error();
      EXPECT_EQ(rows_of(*through_map), want) << fc.what << ": " << c.what << " (no descriptor)";
    }
  }
}

// Groups longer than the scan's slice of a stream: their streams are read a
// slice at a time, paused and taken up again, possibly by another thread,
// and the rows still come out as filtering the written blocks gives them,
// in file order, for one and two filter columns, NULLs and a kept filter
// column. (The many-groups test above queues more streams than the scan
// keeps open at once.)
TEST_F(LazyCollect, NativeFilteredScanLongGroupsReadInSlices) {
  const int64_t n = 900001;
  const int64_t group = 300000;
  std::vector<Block> blocks;
  for (int64_t s = 0; s < n; s += group) {
    std::vector<int64_t> id;
    std::vector<double> x;
    std::vector<uint8_t> flag, x_ok, flag_ok;
    for (int64_t i = s; i < std::min(n, s + group); ++i) {
      id.push_back(i);
      x.push_back(static_cast<double>(static_cast<uint64_t>(i) * 2654435761u % 100000) / 1000.0);
      x_ok.push_back(i % 19 != 7);
      flag.push_back(i % 3 == 1);
      flag_ok.push_back(i % 23 != 4);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(x));
    cols.back().validity.emplace(x_ok.data(), x_ok.size());
    cols.push_back(make_bool_column(flag));
    cols.back().validity.emplace(flag_ok.data(), flag_ok.size());
    blocks.push_back(make_block({"id", "x", "flag"}, std::move(cols)));
  }
  const std::string path = dir_.file("long.srvn");
  write_srvn(path, blocks, static_cast<uint64_t>(group));
  const std::vector<std::string> all = {"id", "x", "flag"};
  using enum CompareOp;
  using Names = std::vector<std::string>;
  const PlanCase plans[] = {
      {"about 1% kept, filter column not selected", {{"x", Gt, 99}}, Names{"id", "flag"}, {}},
      {"filter column kept", {{"x", Lt, 0.5}}, Names{"x", "id"}, {}},
      {"two filter columns", {{"flag", Eq, 1}, {"x", Gte, 98.5}}, Names{"flag", "x", "id"}, {}},
      {"rows near the groups' edges", {{"id", Gte, 299990}, {"id", Lt, 300010}}, Names{"x", "flag"}, {}},
  };
  for (const PlanCase& c : plans) {
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = c.filters;
    p.select = c.select;
    EXPECT_EQ(rows_of(run(p)), filtered_rows(blocks, all, c)) << c.what;
  }
}

}  // namespace
