// Pivot and melt: key order and texts, NULL keys, cells and values, every
// aggregation, a large pivot against a plain map, the melt's row order and
// value types, and the missing-column errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "compute/budget_scope.h"
#include "compute/functions/fixtures.h"
#include "engine/base/utf8.h"
#include "engine/compute/groupby.h"
#include "engine/compute/reshape/reshape.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {


// Builds a one-block frame with the columns index, col and val, the names every pivot call here
// uses.
Frame three(Column idx, Column key, Column val) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(std::move(idx));
  b[0].push_back(std::move(key));
  b[0].push_back(std::move(val));
  return blocks_frame({"index", "col", "val"}, std::move(b));
}

// A Sum pivot fills (a, x) with 1 + 3 = 4 and (b, y) with 5, and leaves (a, y) and (b, x) without
// rows.
Frame abx() {
  return three(make_text_column({"a", "a", "b"}), make_text_column({"x", "x", "y"}),
               make_f64_column(std::vector<double>{1, 3, 5}));
}

Column col(const Frame& f, std::size_t i) { return merged_column_at(f, i).value(); }

}  // namespace

TEST(Pivot, CellsWithoutRowsAreNull) {
  auto r = pivot_table(abx(), "index", "col", "val", AggKind::Sum);
  ASSERT_TRUE(r.ok()) << r.error();
  // The result holds the index column, then one column per distinct key, named by the key's text
  // in first-appearance order.
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"index", "x", "y"}));
  EXPECT_EQ(r->schema->column_types[1], ColumnType::float64());
  EXPECT_EQ(text_values(col(*r, 0)), (std::vector<std::string>{"a", "b"}));
  Column x = col(*r, 1), y = col(*r, 2);
  EXPECT_EQ(f64_values(x)[0], 4.0);
  // Row b has no x row, so its x cell is NULL.
  EXPECT_EQ(validity_of(x), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(f64_values(y)[1], 5.0);
  EXPECT_EQ(validity_of(y), (std::vector<uint8_t>{0, 1}));
}

TEST(Pivot, EveryAggregation) {
  // One cell (a, x) holding NaN, 3, 5 and a cell (b, x) holding 2 alone.
  Frame f = three(make_text_column({"a", "a", "b", "a"}), make_text_column({"x", "x", "x", "x"}),
                  make_f64_column(std::vector<double>{kNaN, 3, 2, 5}));
  struct Case { AggKind k; double a, b; };
  // The NaN carries into Sum, Mean and Std, but Min and Max pass over it and Count counts it as a
  // value (3); the lone value 2 of (b, x) gives a Std of 0.
  const Case cases[] = {
      {AggKind::Sum, kNaN, 2}, {AggKind::Mean, kNaN, 2}, {AggKind::Min, 3, 2},
      {AggKind::Max, 5, 2},    {AggKind::Count, 3, 1},   {AggKind::Std, kNaN, 0},
  };
  for (const Case& c : cases) {
    auto r = pivot_table(f, "index", "col", "val", c.k);
    ASSERT_TRUE(r.ok());
    // Every aggregation, Count included, is read as Float64 cells.
    auto v = f64_values(col(*r, 1));
    // NaN never equals itself, so a NaN expectation is checked with isnan.
    EXPECT_TRUE(std::isnan(c.a) ? std::isnan(v[0]) : v[0] == c.a) << static_cast<int>(c.k) << " " << v[0];
    EXPECT_EQ(v[1], c.b) << static_cast<int>(c.k);
  }
  Frame g = three(make_text_column({"a", "a"}), make_text_column({"x", "x"}),
                  make_f64_column(std::vector<double>{1, 4}));
  auto s = pivot_table(g, "index", "col", "val", AggKind::Std);
  ASSERT_TRUE(s.ok());
  // Values 1 and 4 have mean 2.5 and squared deviations 2.25 + 2.25 = 4.5. Divided by n - 1 = 1,
  // the variance is 4.5, so Std is the sample deviation.
  EXPECT_DOUBLE_EQ(f64_values(col(*s, 1))[0], std::sqrt(4.5));
}

TEST(Pivot, KeysFollowFirstAppearanceAndGroupByValue) {
  // Index b, a, b; -0.0 and 0.0 are one column key, NaNs one key, NULL its own.
  Column key = make_f64_column(std::vector<double>{-0.0, 0.0, kNaN, kNaN, 2.5, 7});
  // Only the last row is NULL; its slot holds 7, which must not name a column.
  key.validity.emplace(std::vector<uint8_t>{1, 1, 1, 1, 1, 0}.data(), 6);
  Frame f = three(make_text_column({"b", "a", "b", "a", "b", "a"}), std::move(key),
                  make_f64_column(std::vector<double>{1, 2, 3, 4, 5, 6}));
  auto r = pivot_table(f, "index", "col", "val", AggKind::Sum);
  ASSERT_TRUE(r.ok());
  // The -0.0 row names the merged zero column because it appears first; both NaNs share "NaN", and
  // the NULL key takes the name "null".
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"index", "-0.0", "NaN", "2.5", "null"}));
  EXPECT_EQ(text_values(col(*r, 0)), (std::vector<std::string>{"b", "a"}));
  // Index b collects rows 0, 2, 4 and a collects rows 1, 3, 5, so the zero column gets b = 1 and a
  // = 2 from the 0.0 row.
  EXPECT_EQ(f64_values(col(*r, 1)), (std::vector<double>{1, 2}));
  EXPECT_EQ(f64_values(col(*r, 2)), (std::vector<double>{3, 4}));
  // Only row a (value 6) has the NULL key, so b's cell there is NULL.
  EXPECT_EQ(validity_of(col(*r, 4)), (std::vector<uint8_t>{0, 1}));
}

TEST(Pivot, NullIndexKeysFormOneRowAndNullValuesAreSkipped) {
  Column idx = make_text_column({"a", "", "", "a"});
  // Rows 1 and 2 are NULL index keys and must land in one row, second after a.
  idx.validity.emplace(std::vector<uint8_t>{1, 0, 0, 1}.data(), 4);
  Column val = make_f64_column(std::vector<double>{1, 2, 3, 100});
  // Row a's values are both NULL, with slots holding 1 and 100; the NULL row's values are 2 and 3.
  val.validity.emplace(std::vector<uint8_t>{0, 1, 1, 0}.data(), 4);
  Frame f = three(std::move(idx), make_text_column({"x", "x", "x", "x"}), std::move(val));
  for (AggKind k : {AggKind::Sum, AggKind::Count}) {
    auto r = pivot_table(f, "index", "col", "val", k);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->total_rows, 2u);
    EXPECT_EQ(validity_of(col(*r, 0)), (std::vector<uint8_t>{1, 0}));
    Column x = col(*r, 1);
    // Sum gives a NULL cell for a, whose values are all NULL, and 2 + 3 = 5 for the NULL row.
    if (k == AggKind::Sum) {
      EXPECT_EQ(validity_of(x), (std::vector<uint8_t>{0, 1}));  // a: only NULL values
      EXPECT_EQ(f64_values(x)[1], 5.0);
    } else {
      // Count never yields NULL: a cell without valid values counts 0, so the result has no NULL
      // flags at all.
      EXPECT_FALSE(x.validity);
      EXPECT_EQ(f64_values(x), (std::vector<double>{0, 2}));
    }
  }
}

TEST(Pivot, ColumnKeyTextsAndTextValues) {
  struct Case { Column key; std::vector<std::string> names; };
  std::vector<Case> cases;
  // Float keys take float_text (1 gives "1.0"); dates and decimals take the text of their stored
  // integer, so decimal 150 at scale 2 stays "150"; booleans give "true" and "false".
  cases.push_back({make_f64_column(std::vector<double>{1, 2.5}), {"1.0", "2.5"}});
  cases.push_back({fixed_column(ColumnType::date(), {19723, -1}), {"19723", "-1"}});
  cases.push_back({fixed_column(ColumnType::decimal(2), {150, 5}), {"150", "5"}});
  cases.push_back({make_bool_column(std::vector<uint8_t>{1, 0}), {"true", "false"}});
  for (auto& c : cases) {
    // Both rows share index r, so each key gets one cell holding one text value.
    Frame f = three(make_text_column({"r", "r"}), std::move(c.key), make_text_column({" 2.5 ", ""}));
    auto r = pivot_table(f, "index", "col", "val", AggKind::Sum);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> want{"index"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(r->schema->column_names, want);
    // Text values are parsed for the sum: " 2.5 " with its spaces gives 2.5, and the empty text
    // gives 0.0.
    EXPECT_EQ(f64_values(col(*r, 1)), std::vector<double>{2.5});
    EXPECT_EQ(f64_values(col(*r, 2)), std::vector<double>{0.0});
  }
}

TEST(Pivot, FloatTexts) {
  struct Case { double v; const char* text; };
  // The cases bracket the switch to exponent form. 0.0001 and 9999999999999998 stay plain, while
  // 1e-5 and 1e16 take an exponent, written without a plus sign or leading zeros. Whole numbers in
  // plain form end in ".0".
  const Case cases[] = {
      {1, "1.0"},           {0.5, "0.5"},       {-0.0, "-0.0"},      {1234.5, "1234.5"},   {1e16, "1e16"},
      {1.5e20, "1.5e20"},   {1e-5, "1e-5"},     {2.5e-7, "2.5e-7"},  {0.0001, "0.0001"},   {-3e100, "-3e100"},
      {9999999999999998, "9999999999999998.0"}, {kNaN, "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.v;
}

TEST(Pivot, LargePivotMatchesAMap) {
  std::mt19937_64 rng(5);
  const std::size_t n = 300000;
  std::vector<int64_t> idx(n), key(n);
  std::vector<double> val(n);
  // Holds the reference sum per (index, column) pair. Every value is a whole number below 1000, so
  // the 300000-row sums stay exact in double whatever order they are added in.
  std::map<std::pair<int64_t, int64_t>, double> want;
  std::vector<int64_t> idx_order, key_order;
  for (std::size_t i = 0; i < n; ++i) {
    idx[i] = static_cast<int64_t>(rng() % 300);
    key[i] = static_cast<int64_t>(rng() % 40);
    val[i] = static_cast<double>(rng() % 1000);
    // idx_order and key_order record first appearances, the order expected for the pivot's rows
    // and columns.
    if (std::find(idx_order.begin(), idx_order.end(), idx[i]) == idx_order.end()) idx_order.push_back(idx[i]);
    if (std::find(key_order.begin(), key_order.end(), key[i]) == key_order.end()) key_order.push_back(key[i]);
    want[{idx[i], key[i]}] += val[i];
  }
  std::vector<std::vector<Column>> blocks;
  // Three blocks of 100000 rows, so keys first seen in later blocks must still join the order.
  for (std::size_t b = 0; b < n; b += 100000) {
    // Slices rows b up to b + 100000, clipped at n.
    auto sub = [&](const auto& v) { return std::vector(v.begin() + b, v.begin() + std::min(n, b + 100000)); };
    blocks.push_back({});
    blocks.back().push_back(make_i64_column(sub(idx)));
    blocks.back().push_back(make_i64_column(sub(key)));
    blocks.back().push_back(make_f64_column(sub(val)));
  }
  Frame f = blocks_frame({"i", "k", "v"}, std::move(blocks));
  auto r = pivot_table(f, "i", "k", "v", AggKind::Sum);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(i64_values(col(*r, 0)), idx_order);
  ASSERT_EQ(r->schema->column_names.size(), key_order.size() + 1);
  for (std::size_t u = 0; u < key_order.size(); ++u) {
    // Int64 keys are named by their plain decimal text.
    EXPECT_EQ(r->schema->column_names[u + 1], std::to_string(key_order[u]));
    Column c = col(*r, u + 1);
    for (std::size_t t = 0; t < idx_order.size(); ++t) {
      auto it = want.find({idx_order[t], key_order[u]});
      // A cell is valid exactly when its pair occurred in the input.
      ASSERT_EQ(c.is_valid(t), it != want.end());
      if (it != want.end()) { ASSERT_EQ(c.values<double>()[t], it->second); }
    }
  }
}

TEST(Pivot, MissingColumnsAndEmptyFrames) {
  for (const char* name : {"index", "col", "val"}) {
    // Each pass replaces one of the three names with the absent "zz", and the error must name it.
    std::string i = name == std::string("index") ? "zz" : "index";
    std::string c = name == std::string("col") ? "zz" : "col";
    std::string v = name == std::string("val") ? "zz" : "val";
    auto r = pivot_table(abx(), i, c, v, AggKind::Sum);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pivot_table: column 'zz' not found");
  }
  Frame empty = one_column_frame("x", make_f64_column(std::vector<double>{}));
  // On a frame with no rows even absent column names succeed, giving a result of no columns, so
  // the empty case is settled before any name lookup.
  auto r = pivot_table(empty, "a", "b", "c", AggKind::Sum);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->schema->column_names.empty());
}

// A result whose names would repeat is refused, on both roads (Std takes the
// general one), naming the repeated column; distinct texts that only look
// alike pass.
TEST(Pivot, RepeatedResultNamesAreRefused) {
  struct Case {
    const char* what;
    std::function<Frame()> frame;
    const char* index;
    const char* repeated;  // nullptr: accepted
  };
  // Builds index rows r and s over the given key column, so each key becomes its own result column
  // beside the index column named index_name.
  auto keyed = [](const char* index_name, Column key) {
    std::vector<std::vector<Column>> b(1);
    b[0].push_back(make_text_column({"r", "s"}));
    b[0].push_back(std::move(key));
    b[0].push_back(make_f64_column(std::vector<double>{1, 2}));
    return blocks_frame({index_name, "col", "val"}, std::move(b));
  };
  // The NULL key column is named "null", which clashes with a text key "null" but not with "NULL",
  // since names are compared as they stand; a numeric key 7 names its column "7", clashing with an
  // index column of that name.
  const Case cases[] = {
      {"a key named like the index column", [&] { return keyed("i", make_text_column({"i", "x"})); }, "i", "i"},
      {"a numeric key named like the index column", [&] { return keyed("7", make_i64_column(std::vector<int64_t>{7, 8})); },
       "7", "7"},
      {"the NULL key next to the text null", [&] { return keyed("i", text_column({"null", ""}, {1, 0})); }, "i", "null"},
      {"the NULL key next to the text NULL", [&] { return keyed("i", text_column({"NULL", ""}, {1, 0})); }, "i", nullptr},
      {"the NULL key alone", [&] { return keyed("i", text_column({"", ""}, {0, 0})); }, "i", nullptr},
  };
  for (const Case& c : cases) {
    // Each case runs through Sum and Std, which must refuse the same names with the same message.
    for (AggKind k : {AggKind::Sum, AggKind::Std}) {
      SCOPED_TRACE(std::string(c.what) + (k == AggKind::Sum ? ", sum" : ", std"));
      // frame() builds a fresh frame for every call.
      auto r = pivot_table(c.frame(), c.index, "col", "val", k);
      if (!c.repeated) {
        EXPECT_TRUE(r.ok()) << r.error();
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error(), fmt::format("pivot_table: Failed to add column '{}': Column '{}' already exists.",
                                       c.repeated, c.repeated));
    }
  }
}

namespace {

// Random frames of several blocks for the agreement test below.
struct Shape {
  const char* what;
  // The last block takes whatever rows remain after the full blocks.
  std::size_t rows, block_rows;
  // The number of distinct key values drawn for the index and for the column keys.
  int index_keys, column_keys;
  // random_frame limits index NULLs to even blocks and value NULLs to odd ones; column NULLs may
  // appear in every block.
  bool index_nulls, column_nulls, value_nulls;
  TypeTag index_type, column_type, value_type;
  bool sum_only = false;  // a large case: Sum alone
};

// Text values hold numbers (a text that is no number fails the aggregates);
// text keys are words.
Column random_column(TypeTag type, std::size_t n, int keys, bool nulls, std::mt19937_64& rng, bool values = false) {
  std::vector<uint8_t> valid;
  if (nulls) {
    valid.resize(n);
    // Each row is valid unless its draw is divisible by 7, so about one row in seven is NULL.
    for (auto& v : valid) v = rng() % 7 != 0;
  }
  Column c;
  switch (type) {
    case TypeTag::Utf8: {
      std::vector<std::string> t(n);
      // Value texts look like " 12.5", with a leading space the parse must accept; key texts look
      // like "k12".
      for (auto& s : t) s = values ? " " + std::to_string(rng() % keys) + ".5" : "k" + std::to_string(rng() % keys);
      c = make_text_column(t);
      break;
    }
    case TypeTag::Float64: {
      // -0.0 next to 0.0 and NaN among the keys; values spread over magnitudes.
      std::vector<double> v(n);
      for (auto& x : v) {
        const uint64_t k = rng() % keys;
        // k = 0 gives -0.0 and k = 1 a quiet NaN; the rest land on k × 0.37 - 2, so k = 10 gives
        // 1.7.
        x = k == 0 ? -0.0 : k == 1 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(k) * 0.37 - 2;
      }
      c = make_f64_column(v);
      break;
    }
    case TypeTag::Boolean: {
      std::vector<uint8_t> v(n);
      // Booleans ignore keys and take 0 or 1.
      for (auto& x : v) x = rng() % 2;
      c = make_bool_column(v);
      break;
    }
    default: {
      std::vector<int64_t> v(n);
      // The other types take integers centred on zero: keys = 40 gives -20..19.
      for (auto& x : v) x = static_cast<int64_t>(rng() % keys) - keys / 2;
      // Decimal columns get scale 2, every other type scale 0.
      c = fixed_column(ColumnType{type, type == TypeTag::Decimal ? uint8_t{2} : uint8_t{0}}, v);
      break;
    }
  }
  // The flags drawn first are attached whatever the type.
  if (nulls) c.validity.emplace(valid.data(), valid.size());
  return c;
}

Frame random_frame(const Shape& s, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<Column>> blocks;
  for (std::size_t b = 0; b < s.rows; b += s.block_rows) {
    // The last block may be shorter; m is what remains.
    const std::size_t m = std::min(s.block_rows, s.rows - b);
    // Every other block without NULL flags, so both kinds of block meet.
    const bool odd = (b / s.block_rows) % 2 == 1;
    blocks.push_back({});
    // Index NULLs fall only in even blocks and value NULLs only in odd ones, so each block has
    // flags in at most one of these two columns.
    blocks.back().push_back(random_column(s.index_type, m, s.index_keys, s.index_nulls && !odd, rng));
    blocks.back().push_back(random_column(s.column_type, m, s.column_keys, s.column_nulls, rng));
    blocks.back().push_back(random_column(s.value_type, m, 1000, s.value_nulls && odd, rng, /*values=*/true));
  }
  return blocks_frame({"index", "col", "val"}, std::move(blocks));
}

// A NULL key is written "null", the same name the pivot gives the NULL key column. Random text
// keys all start with "k", so no real key clashes with it.
std::string key_text(const FlatColumn& c, uint64_t r) { return c.valid(r) ? cell_text(c, r) : "null"; }

bool same_double(double a, double b) {
  // The bitwise comparison keeps -0.0 apart from 0.0, while any two NaNs count as equal whatever
  // their bits.
  return std::memcmp(&a, &b, 8) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

// Every pivot cell against the hash group-by of the (index, column) pairs:
// the same value (bit for bit: the sums run in the same order), NULL exactly
// where the pair has no rows (or, Count aside, no valid value).
TEST(Pivot, CellsAgreeWithTheGroupByOfThePairs) {
  // In the last shape, 1200 index keys by 1000 column keys give up to 1.2 million cells, and only
  // Sum runs there.
  const Shape shapes[] = {
      {"one row", 1, 1, 3, 3, false, false, false, TypeTag::Int64, TypeTag::Utf8, TypeTag::Float64},
      {"small keys, NULLs everywhere", 5000, 700, 30, 7, true, true, true, TypeTag::Int64, TypeTag::Utf8, TypeTag::Float64},
      {"float keys, integer values", 40000, 9000, 12, 9, true, false, true, TypeTag::Float64, TypeTag::Float64, TypeTag::Int64},
      {"boolean and date keys, decimal values", 3000, 1000, 2, 40, false, true, true, TypeTag::Boolean, TypeTag::Date, TypeTag::Decimal},
      {"text index, text values", 2000, 500, 50, 4, true, true, false, TypeTag::Utf8, TypeTag::Int64, TypeTag::Utf8},
      {"many ranges", 700000, 65536, 300, 25, true, true, true, TypeTag::Timestamp, TypeTag::Utf8, TypeTag::Float64},
      {"too many cells for the dense tables", 300000, 100000, 1200, 1000, false, false, false, TypeTag::Int64, TypeTag::Int64, TypeTag::Float64, true},
  };
  const AggKind kinds[] = {AggKind::Sum, AggKind::Mean, AggKind::Min, AggKind::Max, AggKind::Count, AggKind::Std};
  for (const Shape& s : shapes) {
    // The row count doubles as the seed, so each shape draws its own frame.
    Frame f = random_frame(s, s.rows);
    for (AggKind k : kinds) {
      if (s.sum_only && k != AggKind::Sum) continue;
      SCOPED_TRACE(std::string(s.what) + ", aggregation " + std::to_string(static_cast<int>(k)));
      auto p = pivot_table(f, "index", "col", "val", k);
      // The group-by over the (index, col) pairs gives one row per pair that has rows, and each
      // row is checked against one pivot cell.
      auto g = group_by_aggregate(f, {"index", "col"}, {AggSpec{"val", k}});
      ASSERT_TRUE(p.ok()) << p.error();
      ASSERT_TRUE(g.ok()) << g.error();
      // Pivot rows and columns by key text.
      const FlatColumn index_col = FlatColumn::of(*p, 0);
      std::unordered_map<std::string, uint64_t> row_of, col_of;
      // Each index key text must map to one pivot row; a repeated text would fail emplace.
      for (uint64_t t = 0; t < p->total_rows; ++t) ASSERT_TRUE(row_of.emplace(key_text(index_col, t), t).second);
      for (std::size_t u = 1; u < p->schema->column_names.size(); ++u)
        ASSERT_TRUE(col_of.emplace(p->schema->column_names[u], u).second);
      std::vector<Column> cells;
      for (std::size_t u = 0; u < p->schema->column_names.size(); ++u) cells.push_back(col(*p, u));
      const FlatColumn gi = FlatColumn::of(*g, 0), gc = FlatColumn::of(*g, 1), gv = FlatColumn::of(*g, 2);
      // seen marks the cells the group-by reached; column 0 holds the index and is not checked.
      std::vector<std::vector<uint8_t>> seen(cells.size(), std::vector<uint8_t>(p->total_rows, 0));
      for (uint64_t r = 0; r < g->total_rows; ++r) {
        const uint64_t t = row_of.at(key_text(gi, r));
        const std::size_t u = col_of.at(key_text(gc, r));
        seen[u][t] = 1;
        const Column& c = cells[u];
        // The cell is NULL exactly when the pair's group-by value is NULL.
        ASSERT_EQ(c.is_valid(t), gv.valid(r) != 0) << "cell " << t << ", " << u;
        if (!gv.valid(r)) continue;
        // The group-by's Count is Int64 while the pivot cell is Float64, so the count is converted
        // before comparing.
        const double want = k == AggKind::Count ? static_cast<double>(gv.i64(r)) : gv.f64(r);
        ASSERT_TRUE(same_double(c.values<double>()[t], want)) << c.values<double>()[t] << " vs " << want;
      }
      // Cells without rows are NULL, and hold 0.
      for (std::size_t u = 1; u < cells.size(); ++u)
        for (uint64_t t = 0; t < p->total_rows; ++t)
          if (!seen[u][t]) {
            ASSERT_FALSE(cells[u].is_valid(t));
            // A cell without rows holds 0.0 beneath its NULL flag.
            ASSERT_EQ(cells[u].values<double>()[t], 0.0);
          }
    }
  }
}

TEST(Melt, RowMajorOrderAndIdColumns) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(make_text_column({"r0", "r1"}));
  b[0].push_back(make_i64_column(std::vector<int64_t>{1, 2}));
  b[0].push_back(make_f64_column(std::vector<double>{0.5, 2}));
  Frame f = blocks_frame({"id", "p", "q"}, std::move(b));
  // Each input row gives one output row per value column in row-major order: (r0, p, 1), (r0, q,
  // 0.5), (r1, p, 2), (r1, q, 2).
  auto r = melt(f, {"id"}, {"p", "q"}, "variable", "value");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"id", "variable", "value"}));
  // Int64 p and Float64 q mix into a Float64 value column.
  EXPECT_EQ(r->schema->column_types[2], ColumnType::float64());
  EXPECT_EQ(text_values(col(*r, 0)), (std::vector<std::string>{"r0", "r0", "r1", "r1"}));
  EXPECT_EQ(text_values(col(*r, 1)), (std::vector<std::string>{"p", "q", "p", "q"}));
  EXPECT_EQ(f64_values(col(*r, 2)), (std::vector<double>{1, 0.5, 2, 2}));

  // Without ids the result holds only the variable and value columns.
  auto no_ids = melt(f, {}, {"q"}, "v", "w");
  ASSERT_TRUE(no_ids.ok());
  EXPECT_EQ(no_ids->schema->column_names, (std::vector<std::string>{"v", "w"}));
  auto no_values = melt(f, {"id"}, {}, "v", "w");
  ASSERT_TRUE(no_values.ok());
  // An empty value list yields a result with no columns, the id column included.
  EXPECT_TRUE(no_values->schema->column_names.empty());
}

TEST(Melt, ValueColumnTypeAndTexts) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(make_i64_column(std::vector<int64_t>{7}));
  b[0].push_back(make_f64_column(std::vector<double>{2}));
  b[0].push_back(make_text_column({"t"}));
  b[0].push_back(fixed_column(ColumnType::decimal(2), {150}));
  b[0].push_back(make_bool_column(std::vector<uint8_t>{1}));
  b[0].push_back(fixed_column(ColumnType::date(), {19723}));
  Frame f = blocks_frame({"i", "f", "s", "d", "b", "dt"}, std::move(b));
  struct Case { std::vector<std::string> vars; ColumnType t; std::vector<std::string> texts; std::vector<double> nums; };
  // Numeric sources give Float64, where decimal 150 at scale 2 becomes 1.5 and true becomes 1. One
  // text source turns the column to text, with 2.0 written by float_text. Dates and decimals alone
  // also give text, written as their stored integers 19723 and 150.
  const Case cases[] = {
      {{"i", "f", "d", "b"}, ColumnType::float64(), {}, {7, 2, 1.5, 1}},
      {{"i", "f", "s"}, ColumnType::utf8(), {"7", "2.0", "t"}, {}},
      {{"dt", "d"}, ColumnType::utf8(), {"19723", "150"}, {}},
  };
  for (const Case& c : cases) {
    // With no ids, the value column is column 1.
    auto r = melt(f, {}, c.vars, "variable", "value");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->schema->column_types[1], c.t);
    if (c.t == ColumnType::utf8()) EXPECT_EQ(text_values(col(*r, 1)), c.texts);
    else EXPECT_EQ(f64_values(col(*r, 1)), c.nums);
  }
}

TEST(Melt, NullCellsStayNullAndNamesAreChecked) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(fixed_column(ColumnType::int64(), {1, 2}, {0, 1}));
  b[0].push_back(text_column({"a", ""}, {1, 0}));
  Frame f = blocks_frame({"n", "s"}, std::move(b));
  // s is both an id and a value column. The rows run (a, n: NULL), (a, s: "a"), (NULL, n: 2),
  // (NULL, s: NULL).
  auto r = melt(f, {"s"}, {"n", "s"}, "var", "val");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(validity_of(col(*r, 0)), (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(validity_of(col(*r, 2)), (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(text_values(col(*r, 2))[1], "a");
  // Int64 mixed with text gives a text value column, so 2 is written "2".
  EXPECT_EQ(text_values(col(*r, 2))[2], "2");
  for (auto [ids, vals] : {std::pair<std::vector<std::string>, std::vector<std::string>>{{"zz"}, {"n"}},
                           {{"n"}, {"s", "zz"}}}) {
    auto m = melt(f, ids, vals, "v", "w");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "melt: column 'zz' not found");
  }
}

TEST(Melt, RowsComeFromEveryBlockInOrder) {
  std::vector<std::vector<Column>> blocks(2);
  blocks[0].push_back(make_text_column({"r0", "r1"}));
  blocks[0].push_back(make_f64_column(std::vector<double>{0, 1}));
  blocks[1].push_back(make_text_column({"r2"}));
  blocks[1].push_back(make_f64_column(std::vector<double>{2}));
  Frame f = blocks_frame({"id", "p"}, std::move(blocks));
  // Listing p twice repeats each input row's p cell twice.
  auto r = melt(f, {"id"}, {"p", "p"}, "var", "val");
  ASSERT_TRUE(r.ok());
  // The two input blocks come out as one block.
  ASSERT_EQ(r->blocks.size(), 1u);
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"id", "var", "val"}));
  EXPECT_EQ(text_values(col(*r, 0)), (std::vector<std::string>{"r0", "r0", "r1", "r1", "r2", "r2"}));
  EXPECT_EQ(text_values(col(*r, 1)), (std::vector<std::string>{"p", "p", "p", "p", "p", "p"}));
  EXPECT_EQ(f64_values(col(*r, 2)), (std::vector<double>{0, 0, 1, 1, 2, 2}));
}

// A text value column is written a chunk of 16,384 input rows per task:
// over several chunks and blocks, with NULL cells in one value column only
// (and a chunk where every cell of it is NULL), empty texts, texts repaired
// to UTF-8 and numbers as text, the cells equal a row loop over cell_text.
TEST(Melt, TextValuesAcrossChunksAndBlocksMatchARowLoop) {
  // Three full chunks of 16384 rows plus 77 more, 49229 rows in all.
  const std::size_t n = 3 * 16384 + 77;
  std::mt19937_64 rng(3);
  std::vector<std::string> s(n);
  std::vector<uint8_t> ok(n, 1);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const uint64_t r = rng();
    // About one row in four is NULL in the s column.
    if (r % 4 == 0) ok[i] = 0;
    // One draw in six leaves the text empty; the others repeat one letter up to 8 times.
    if (r % 6 != 1) s[i] = std::string(r % 9, static_cast<char>('k' + (r >> 30) % 10));
    // One draw in 89 appends a byte that calls for the UTF-8 repair, as the expected texts through
    // utf8_lossy show.
    if (r % 89 == 5) s[i] += "\xc3";
    // Values are multiples of 1/64, so float_text gives one definite text for each.
    x[i] = static_cast<double>((r >> 8) % 100000) / 64.0;
  }
  // The second chunk, rows 16384 to 32767, is NULL throughout in s.
  std::fill(ok.begin() + 16384, ok.begin() + 2 * 16384, uint8_t{0});
  // The block boundaries at 20000 and 20001 fall inside the second chunk and make a one-row block.
  const std::size_t cuts[] = {0, 20000, 20001, n};
  std::vector<std::vector<Column>> blocks;
  for (std::size_t c = 0; c + 1 < std::size(cuts); ++c) {
    const std::size_t b = cuts[c], e = cuts[c + 1];
    blocks.push_back({});
    blocks.back().push_back(
        text_column(std::vector<std::string>(s.begin() + b, s.begin() + e), std::vector<uint8_t>(ok.begin() + b, ok.begin() + e)));
    blocks.back().push_back(make_f64_column(std::vector<double>(x.begin() + b, x.begin() + e)));
    // Column u repeats s's texts without NULL flags, for the second melt.
    blocks.back().push_back(make_text_column(std::vector<std::string>(s.begin() + b, s.begin() + e)));
  }
  Frame f = blocks_frame({"s", "x", "u"}, std::move(blocks));
  // x comes first, so row i gives its x at 2i and its s at 2i + 1.
  auto r = melt(f, {}, {"x", "s"}, "var", "val");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->schema->column_types[1], ColumnType::utf8());
  const Column got = col(*r, 1);
  ASSERT_TRUE(got.check().ok());
  std::vector<std::string> want;
  std::vector<uint8_t> want_ok;
  for (std::size_t i = 0; i < n; ++i) {
    want.push_back(float_text(x[i]));
    want_ok.push_back(1);
    // A NULL s cell is expected to hold the empty text.
    want.push_back(ok[i] ? utf8_lossy(s[i]) : "");
    want_ok.push_back(ok[i]);
  }
  EXPECT_EQ(text_values(got), want);
  EXPECT_EQ(validity_of(got), want_ok);
  // Without a NULL cell the result has no NULL flags.
  auto all = melt(f, {}, {"u", "x"}, "var", "val");
  ASSERT_TRUE(all.ok());
  const Column texts = col(*all, 1);
  EXPECT_FALSE(texts.validity);
  ASSERT_EQ(texts.len, 2 * n);
  // With u first, u's text for row 20000, the one-row block, sits at 2 × 20000, and the last row's
  // x sits at the very end.
  EXPECT_EQ(texts.text(2 * 20000), utf8_lossy(s[20000]));
  EXPECT_EQ(texts.text(2 * n - 1), float_text(x[n - 1]));
}

// The result's names (ids, then var_name and value_name) must all differ; a
// value column may still be an id column too, and value names may repeat.
TEST(Melt, RepeatedResultNamesAreRefused) {
  std::vector<std::vector<Column>> b(1);
  b[0].push_back(make_text_column({"r0"}));
  b[0].push_back(make_f64_column(std::vector<double>{1}));
  Frame f = blocks_frame({"id", "p"}, std::move(b));
  struct Case {
    std::vector<std::string> ids;
    const char* var;
    const char* value;
    const char* repeated;  // nullptr: accepted
  };
  // Var and value names may clash with an id or with each other, and a repeated id clashes with
  // itself. An id that is also a value column passes, and so does a var name equal to a value
  // column's name, since value columns give no result column of their own.
  const Case cases[] = {
      {{"id"}, "id", "id", "id"},
      {{"id"}, "variable", "id", "id"},
      {{"id"}, "id", "value", "id"},
      {{}, "v", "v", "v"},
      {{"id", "id"}, "variable", "value", "id"},
      {{"id", "p"}, "variable", "value", nullptr},
      {{"id"}, "p", "value", nullptr},
  };
  for (const Case& c : cases) {
    // The value list repeats p, and repeated value names are allowed.
    auto r = melt(f, c.ids, {"p", "p"}, c.var, c.value);
    if (!c.repeated) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.var << " " << c.value;
    EXPECT_EQ(r.error_kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error(), fmt::format("melt: Failed to add column '{}': Column '{}' already exists.", c.repeated,
                                     c.repeated));
  }
  // Checked before the names are looked up.
  EXPECT_EQ(melt(f, {"zz", "zz"}, {"p"}, "v", "w").error(),
            "melt: Failed to add column 'zz': Column 'zz' already exists.");
}

TEST(Reshape, ResultsPastTheMemoryBudgetAreRefused) {
  // A pivot of 10 index keys by 10 column keys: an Int64 index column (80
  // bytes) and 100 cells of a value and a NULL flag (900), 980 bytes. A melt
  // of 10 rows by two value columns: 20 rows of an Int64 id (8), a name's
  // offset (4) and a value (8), and each input row names both value columns
  // ("a" and "b": 2 bytes), 420 bytes; a NULL flag a row more where a value
  // column has them, 440; a text value its offset and its bytes ("xyz": 3)
  // instead of a number, 20 rows of 8 + 4 + 4 and 10 of 2 + 2 * 3: 400.
  std::vector<int64_t> t, u;
  for (int64_t i = 0; i < 100; ++i) {
    // t and u give each of the 10 × 10 (index, col) pairs exactly one row.
    t.push_back(i / 10);
    u.push_back(i % 10);
  }
  const Frame wide = three(make_i64_column(t), make_i64_column(u), make_f64_column(std::vector<double>(100, 1.0)));
  const Frame long_frame = frame_of({"id", "a", "b"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    c.push_back(make_f64_column(std::vector<double>(10, 1.0)));
    c.push_back(make_f64_column(std::vector<double>(10, 2.0)));
    return c;
  }());
  Frame with_nulls = long_frame;
  // Column b gets flags with only row 3 NULL; that one NULL cell is enough to bring in the flag
  // bytes.
  with_nulls.blocks[0].columns[2].validity.emplace(std::size_t{10}, uint8_t{1});
  (*with_nulls.blocks[0].columns[2].validity)[3] = 0;
  const Frame texts = frame_of({"id", "a", "b"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    c.push_back(make_text_column(std::vector<std::string>(10, "xyz")));
    c.push_back(make_text_column(std::vector<std::string>(10, "xyz")));
    return c;
  }());
  struct Case {
    const char* what;
    std::function<Result<Frame>()> run;
    uint64_t bytes;
    std::string error;
  } cases[] = {
      {"pivot, direct road", [&] { return pivot_table(wide, "index", "col", "val", AggKind::Sum); }, 980,
       "pivot_table: the result of 10 rows would take 980 bytes, more than the memory budget of 979 bytes"},
      {"pivot, through the group-by", [&] { return pivot_table(wide, "index", "col", "val", AggKind::Std); }, 980,
       "pivot_table: the result of 10 rows would take 980 bytes, more than the memory budget of 979 bytes"},
      {"melt", [&] { return melt(long_frame, {"id"}, {"a", "b"}, "variable", "value"); }, 420,
       "melt: the result of 20 rows would take 420 bytes, more than the memory budget of 419 bytes"},
      {"melt, a value column with NULLs", [&] { return melt(with_nulls, {"id"}, {"a", "b"}, "variable", "value"); },
       440, "melt: the result of 20 rows would take 440 bytes, more than the memory budget of 439 bytes"},
      {"melt of text values", [&] { return melt(texts, {"id"}, {"a", "b"}, "variable", "value"); }, 400,
       "melt: the result of 20 rows would take 400 bytes, more than the memory budget of 399 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // One byte under the estimate must fail; the inner braces end this scope before the next one
      // opens.
      BudgetScope budget(c.bytes - 1);
      auto r = c.run();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
    // A budget exactly equal to the estimate passes, so the limit is inclusive.
    BudgetScope budget(c.bytes);
    auto r = c.run();
    EXPECT_TRUE(r.ok()) << r.error();
  }
}
