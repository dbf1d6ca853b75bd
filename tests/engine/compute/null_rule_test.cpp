// The NULL rule across the compute kernels: aggregates and the group-by skip
// NULL rows, NULL keys group together and join nothing, comparisons with a
// NULL operand give 0, element-wise results are NULL where an input is,
// failed conversions give NULL, and every sort puts NULL rows last.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/compute/arith.h"
#include "engine/compute/compare.h"
#include "engine/compute/external_sort.h"
#include "engine/compute/groupby.h"
#include "engine/compute/join.h"
#include "engine/compute/math.h"
#include "engine/frame/column_view.h"
#include "engine/frame/column_cast.h"
#include "engine/gpu/loader.h"
#include "engine/sql/execute.h"
#include "capi/helper.h"
#include "sorvan.h"
#include "compute/null_columns.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

// ---- group-by -------------------------------------------------------------------

TEST(NullRuleGroupBy, NullKeysFormOneGroupByFirstAppearance) {
  // Text keys NULL, "", "a", NULL: three groups (NULL first), the NULL group
  // a NULL key cell.
  std::vector<Column> cols;
  cols.push_back(nullable_text({std::nullopt, "", "a", std::nullopt}));
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3, 4}));
  Frame f = frame_of({"k", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}, {"v", AggKind::Count}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->total_rows, 3u);
  const Block& b = out->blocks[0];
  EXPECT_EQ(flags_of(b.columns[0]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(text_values(b.columns[0])[1], "");
  EXPECT_EQ(text_values(b.columns[0])[2], "a");
  EXPECT_EQ(f64_values(b.columns[1]), (std::vector<double>{5, 2, 3}));
  EXPECT_EQ(i64_values(b.columns[2]), (std::vector<int64_t>{2, 1, 1}));
}

TEST(NullRuleGroupBy, KeyTable) {
  struct Case {
    const char* what;
    Column key;
    std::vector<uint8_t> key_valid;  // per group
    std::vector<double> sums;        // per group, of v = 1, 2, 3, ...
  };
  Case cases[] = {
      {"Int64 NULL slot 0 next to 0", nullable_i64({0, std::nullopt, 0, std::nullopt}, 0), {1, 0}, {4, 6}},
      {"Float64 -0.0 and 0.0 one group", make_f64_column(std::vector<double>{-0.0, 0.0, 1.0}), {1, 1}, {3, 3}},
      {"Float64 NULL, -0.0, 0.0", nullable_f64({std::nullopt, -0.0, 0.0}, 0.0), {0, 1}, {1, 5}},
      {"Float64 NaN apart from NULL", nullable_f64({kNaN, std::nullopt, -kNaN}, kNaN), {1, 0}, {4, 2}},
      {"no NULL flags present", make_i64_column(std::vector<int64_t>{5, 5, 6}), {1, 1}, {3, 3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t n = c.key.len;
    std::vector<int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(i + 1);
    std::vector<Column> cols;
    cols.push_back(std::move(c.key));
    cols.push_back(make_i64_column(v));
    Frame f = frame_of({"k", "v"}, std::move(cols));
    auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Sum}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(flags_of(out->blocks[0].columns[0]), c.key_valid);
    EXPECT_EQ(f64_values(out->blocks[0].columns[1]), c.sums);
  }
}

TEST(NullRuleGroupBy, NullKeyInATupleAndNullValues) {
  // Keys (a, NULL), (a, NULL), (a, 0), (NULL, 0); values NULL, 2, 3, NULL.
  std::vector<Column> cols;
  cols.push_back(nullable_text({"a", "a", "a", std::nullopt}));
  cols.push_back(nullable_i64({std::nullopt, std::nullopt, 0, 0}));
  cols.push_back(nullable_f64({std::nullopt, 2.0, 3.0, std::nullopt}, 100.0));
  Frame f = frame_of({"a", "b", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"a", "b"},
                                {{"v", AggKind::Mean}, {"v", AggKind::Count}, {"v", AggKind::Min}});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->total_rows, 3u);
  const Block& b = out->blocks[0];
  EXPECT_EQ(flags_of(b.columns[0]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(flags_of(b.columns[1]), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(i64_values(b.columns[3]), (std::vector<int64_t>{1, 1, 0}));
  // The last group has no valid value: a NULL mean and min, a count of 0.
  EXPECT_EQ(flags_of(b.columns[2]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(flags_of(b.columns[4]), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(f64_values(b.columns[2])[0], 2.0);
  EXPECT_EQ(f64_values(b.columns[4])[1], 3.0);
}

TEST(NullRuleGroupBy, ManyRangesKeepOneNullGroup) {
  // Enough rows for several ranges: the NULLs of every range merge into one
  // group placed where the first NULL appears.
  const std::size_t n = 600000;
  std::vector<std::optional<int64_t>> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = i % 7 == 3 ? std::nullopt : std::optional<int64_t>(i % 5);
  std::vector<Column> cols;
  cols.push_back(nullable_i64(keys, 0));
  cols.push_back(make_i64_column(std::vector<int64_t>(n, 1)));
  Frame f = frame_of({"k", "v"}, std::move(cols));
  auto out = group_by_aggregate(f, {"k"}, {{"v", AggKind::Count}});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->total_rows, 6u);  // 0, 1, 2, NULL, 4, 3
  EXPECT_EQ(flags_of(out->blocks[0].columns[0]), (std::vector<uint8_t>{1, 1, 1, 0, 1, 1}));
  int64_t total = 0, nulls = 0;
  for (int64_t c : i64_values(out->blocks[0].columns[1])) total += c;
  nulls = i64_values(out->blocks[0].columns[1])[3];
  EXPECT_EQ(total, static_cast<int64_t>(n));
  EXPECT_EQ(nulls, static_cast<int64_t>((n + 3) / 7));
}

// ---- join -------------------------------------------------------------------------

TEST(NullRuleJoin, NullKeysMatchNothing) {
  struct Case {
    const char* what;
    Column key;
    uint64_t rows;
  };
  Case cases[] = {
      {"Int64 self-join NULL, 0, 5", nullable_i64({std::nullopt, 0, 5}, 0), 2},
      {"Float64 self-join NULL, -0.0, 0.0", nullable_f64({std::nullopt, -0.0, 0.0}, 0.0), 4},
      {"Utf8 self-join NULL, \"\", \"a\"", nullable_text({std::nullopt, "", "a"}), 2},
      {"Utf8 all NULL", nullable_text({std::nullopt, std::nullopt}), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = frame_of_column("k", std::move(c.key));
    auto out = hash_join_frames(f, f, "k", "k");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->total_rows, c.rows);
  }
}

TEST(NullRuleJoin, NullOnOneSideOnly) {
  Frame left = frame_of_column("k", nullable_i64({std::nullopt, 1, std::nullopt}, 1));
  Frame right = frame_of_column("k", make_i64_column(std::vector<int64_t>{1, 1}));
  auto a = hash_join_frames(left, right, "k", "k");
  auto b = hash_join_frames(right, left, "k", "k");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->total_rows, 2u);
  EXPECT_EQ(b->total_rows, 2u);
}

// ---- conversions ------------------------------------------------------------------------------

TEST(NullRuleConversions, FailedConversionGivesNull) {
  struct Case {
    const char* what;
    Column in;
    ColumnType to;
    std::vector<uint8_t> valid;
  };
  Case cases[] = {
      {"Utf8 to Int64", nullable_text({"12", "abc", std::nullopt, " 7 ", "3.5"}), ColumnType::int64(), {1, 0, 0, 1, 0}},
      {"Utf8 to Float64", nullable_text({"1.5", "x", std::nullopt}), ColumnType::float64(), {1, 0, 0}},
      {"Float64 NaN to Int64", make_f64_column(std::vector<double>{1.9, kNaN}), ColumnType::int64(), {1, 0}},
      {"all convert: no flags", make_text_column({"1", "2"}), ColumnType::int64(), {1, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = cast_column_values(c.in, c.to);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(flags_of(*out), c.valid);
  }
  EXPECT_FALSE(cast_column_values(make_text_column({"1", "2"}), ColumnType::int64())->validity.has_value());
  // Through the export: "abc" cast to Int64 is NULL, not 0.
  Frame f = frame_of_column("s", make_text_column({"5", "abc"}));
  EXPECT_EQ(sorvan_cast_column(&f, "s", "Int64"), 1);
  EXPECT_EQ(flags_of(f.blocks[0].columns[0]), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(sorvan_agg_count(&f, "s"), 1.0);
  EXPECT_EQ(sorvan_agg_sum(&f, "s"), 5.0);
}

// ---- sorting ---------------------------------------------------------------------------------

namespace {

// The sort fixture: 16 rows in blocks of 6, 5 and 5, an "id" column (the row
// number) and one key column per case. A key is given by ranks on its
// ladder of four values (ascending); kNullRank rows are NULL, their slots
// holding the case's slot values, extremes on purpose, which no sort may read.
constexpr int kNullRank = -1;
constexpr std::size_t kSortBlocks[] = {6, 5, 5};

// NULLs alone and in a run across the first block edge, in every block.
const std::vector<int> kRanksSpread = {2, kNullRank, 0, 3, kNullRank, kNullRank,  // block 0
                                       kNullRank, 1, 3, 0, 2,                     // block 1
                                       kNullRank, 1, kNullRank, 2, 0};            // block 2
// NULLs in the first row and the last row of the middle block; the last block
// has none, so its column carries no flags at all.
const std::vector<int> kRanksLastBlockFull = {kNullRank, 3, 1, kNullRank, 0, 2,  // block 0
                                              2, 1, 0, 3, kNullRank,             // block 1
                                              1, 2, 0, 3, 1};                    // block 2
const std::vector<int> kRanksAllNull(16, kNullRank);
const std::vector<int> kRanksNoNull = {2, 1, 0, 3, 3, 0, 1, 1, 3, 0, 2, 2, 1, 0, 2, 0};

struct SortKeyCase {
  const char* column;
  const std::vector<int>* ranks;
  // Builds rows [first, first + n) of the key column.
  Column (*make)(const std::vector<int>& ranks, std::size_t first, std::size_t n);
  int rank_width;      // ranks that share one value (Boolean: 0 and 1 are false, 2 and 3 true)
  bool external, gpu;  // whether the external sort / sorvan_gpu_sort take the key type
};

template <class T, class Make>
Column ladder_column(const std::vector<int>& ranks, std::size_t first, std::size_t n, const std::vector<T>& ladder,
                     const std::vector<T>& slots, Make make) {
  std::vector<T> values;
  std::vector<uint8_t> valid;
  for (std::size_t r = first; r < first + n; ++r) {
    const bool null = ranks[r] == kNullRank;
    values.push_back(null ? slots[r % slots.size()] : ladder[static_cast<std::size_t>(ranks[r])]);
    valid.push_back(!null);
  }
  Column c = make(values);
  if (std::count(valid.begin(), valid.end(), 0) > 0) c.validity.emplace(valid.data(), valid.size());
  return c;
}

constexpr int64_t kNullOrderI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kNullOrderI64Max = std::numeric_limits<int64_t>::max();
constexpr double kNullOrderInf = std::numeric_limits<double>::infinity();

Column null_order_int_key(const std::vector<int>& ranks, std::size_t first, std::size_t n, ColumnType t,
                          std::vector<int64_t> ladder) {
  return ladder_column<int64_t>(ranks, first, n, ladder, {kNullOrderI64Min, kNullOrderI64Max, 0},
                                [&](const std::vector<int64_t>& v) { return make_i64_column(v, t); });
}
Column null_order_text_key(const std::vector<int>& ranks, std::size_t first, std::size_t n, ColumnType t,
                           std::vector<std::string> ladder) {
  // The slots hold an empty text (equal to a value) and texts above every value.
  return ladder_column<std::string>(ranks, first, n, ladder, {"", "\xF4\x8F\xBF\xBF", "zzz"},
                                    [&](const std::vector<std::string>& v) { return make_text_column(v, t); });
}

const SortKeyCase kSortKeyCases[] = {
    {"k_int", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::int64(), {kNullOrderI64Min, -1, 0, kNullOrderI64Max});
     },
     1, true, true},
    {"k_float", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       // NaN is a value: last ascending, first descending, before every NULL.
       return ladder_column<double>(r, b, n, {-kNullOrderInf, -3.0, 1.5, kNaN},
                                    {99.0, -kNullOrderInf, 0.0, kNaN},
                                    [](const std::vector<double>& v) { return make_f64_column(v); });
     },
     1, true, true},
    {"k_bool", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return ladder_column<uint8_t>(r, b, n, {0, 0, 1, 1}, {1, 0},
                                     [](const std::vector<uint8_t>& v) { return make_bool_column(v); });
     },
     2, false, false},
    {"k_text", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_text_key(r, b, n, ColumnType::utf8(), {"", "a", "b", "\xC3\xA9"});
     },
     1, false, false},
    {"k_json", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_text_key(r, b, n, ColumnType::json(), {"\"a\"", "1", "[1]", "{}"});
     },
     1, false, false},
    {"k_date", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::date(), {-100000, -1, 0, 19000});
     },
     1, false, false},
    {"k_ts", &kRanksSpread,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::timestamp(),
                                 {kNullOrderI64Min + 1, -1, 0, 1'700'000'000'000'000});
     },
     1, false, false},
    {"k_dec", &kRanksLastBlockFull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::decimal(2), {-999999, -1, 0, 12345});
     },
     1, false, false},
    {"k_all_null", &kRanksAllNull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return ladder_column<double>(r, b, n, {0, 1, 2, 3}, {99.0, -kNullOrderInf, kNaN, 0.0},
                                    [](const std::vector<double>& v) { return make_f64_column(v); });
     },
     1, true, true},
    {"k_no_null", &kRanksNoNull,
     [](const std::vector<int>& r, std::size_t b, std::size_t n) {
       return null_order_int_key(r, b, n, ColumnType::int64(), {kNullOrderI64Min, -1, 0, kNullOrderI64Max});
     },
     1, true, true},
};

Frame null_order_fixture() {
  Frame f;
  std::size_t first = 0;
  for (std::size_t n : kSortBlocks) {
    std::vector<std::string> names = {"id"};
    std::vector<Column> cols;
    std::vector<int64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(first + i);
    cols.push_back(make_i64_column(ids));
    for (const SortKeyCase& c : kSortKeyCases) {
      names.push_back(c.column);
      cols.push_back(c.make(*c.ranks, first, n));
    }
    EXPECT_TRUE(add_block(f, make_block(std::move(names), std::move(cols))).ok());
    first += n;
  }
  return f;
}

// The ids in the order every sort must give: the values stably by rank, then
// the NULL rows in row order.
std::vector<int64_t> null_order_expected(const SortKeyCase& c, bool descending) {
  const std::vector<int>& ranks = *c.ranks;
  std::vector<int64_t> values, nulls;
  for (std::size_t r = 0; r < ranks.size(); ++r)
    (ranks[r] == kNullRank ? nulls : values).push_back(static_cast<int64_t>(r));
  std::stable_sort(values.begin(), values.end(), [&](int64_t a, int64_t b) {
    const int x = ranks[a] / c.rank_width, y = ranks[b] / c.rank_width;
    return descending ? x > y : x < y;
  });
  values.insert(values.end(), nulls.begin(), nulls.end());
  return values;
}

// The "id" column of a frame, of a returned handle (then released) or of a
// result.
std::vector<int64_t> ordered_ids(const Frame& f) {
  auto c = merged_column(f, "id");
  EXPECT_TRUE(c.ok());
  return c.ok() ? i64_values(*c) : std::vector<int64_t>{};
}
std::vector<int64_t> ordered_ids(sorvan_frame* h) {
  EXPECT_NE(h, nullptr);
  if (!h) return {};
  std::vector<int64_t> ids = ordered_ids(*h);
  sorvan_free_manager(h);
  return ids;
}
std::vector<int64_t> ordered_ids(Result<Frame> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? ordered_ids(*r) : std::vector<int64_t>{};
}

// A function of the GPU stub library the engine has loaded.
template <class Fn>
Fn gpu_stub_function(const char* name) {
  void* h = ::dlopen(SORVAN_GPU_STUB, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  auto fn = reinterpret_cast<Fn>(::dlsym(h, name));
  ::dlclose(h);
  return fn;
}

// Loads the GPU stub for the scope; the processor path comes back at its end.
struct GpuStubLoaded {
  GpuStubLoaded() {
    testing::internal::CaptureStdout();
    init_engine_with({SORVAN_GPU_STUB});
    (void)testing::internal::GetCapturedStdout();
    if (auto reset = gpu_stub_function<void (*)()>("gpu_stub_reset")) reset();
  }
  ~GpuStubLoaded() { reset_gpu_library(); }
  GpuStubLoaded(const GpuStubLoaded&) = delete;
  GpuStubLoaded& operator=(const GpuStubLoaded&) = delete;
};

}  // namespace

TEST(NullRuleSort, NullRowsLastOnEveryRoadForEveryKeyType) {
  const Frame f = null_order_fixture();
  TempDir scratch;
  for (const SortKeyCase& c : kSortKeyCases)
    for (bool desc : {false, true}) {
      SCOPED_TRACE(std::string(c.column) + (desc ? " descending" : " ascending"));
      const std::vector<int64_t> want = null_order_expected(c, desc);
      const std::string order = std::string("SELECT id FROM t ORDER BY ") + c.column + (desc ? " DESC" : "");
      EXPECT_EQ(ordered_ids(sorvan_sort_values(&f, c.column, desc ? 1 : 0)), want) << "sorvan_sort_values";
      EXPECT_EQ(ordered_ids(execute_sql(f, order)), want) << order;
      // LIMIT through the bounded heap: k inside the values, at their end,
      // into the NULL rows, and past every row.
      const auto valued = static_cast<std::size_t>(std::count_if(
          c.ranks->begin(), c.ranks->end(), [](int r) { return r != kNullRank; }));
      for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{3}, valued, valued + 1, want.size(),
                            want.size() + 4}) {
        const std::string limited = order + " LIMIT " + std::to_string(k);
        const auto kept = static_cast<std::ptrdiff_t>(std::min(k, want.size()));
        EXPECT_EQ(ordered_ids(execute_sql(f, limited)), std::vector<int64_t>(want.begin(), want.begin() + kept))
            << limited;
      }
      // External: runs of one row (an all-NULL run per NULL row), of rows
      // crossing block edges, and one run holding everything.
      if (c.external)
        for (int64_t chunk : {1, 3, 5, 16}) {
          auto r = external_sort(f, c.column, !desc, {chunk, scratch.path().string()});
          EXPECT_EQ(ordered_ids(std::move(r)), want) << "external_sort, chunk " << chunk;
        }
      // The GPU road sorts ascending; the library is given only the values.
      if (c.gpu && !desc) {
        std::string err;
        EXPECT_EQ(ordered_ids(captured(err, [&] { return sorvan_gpu_sort(&f, c.column); })), want) << "processor";
        GpuStubLoaded stub;
        EXPECT_EQ(ordered_ids(captured(err, [&] { return sorvan_gpu_sort(&f, c.column); })), want) << "GPU stub";
        auto given = gpu_stub_function<uint64_t (*)()>("gpu_stub_last_sort_rows");
        ASSERT_NE(given, nullptr);
        EXPECT_EQ(given(), valued);
        EXPECT_EQ(err, fmt::format("[SorvaN GPU Sort] GPU Bitonic sort succeeded ({} elements).\n", valued));
      }
    }
}

TEST(NullRuleSort, SlotValuesNeverPlaceANullRow) {
  // x: 5, NULL (slot 99.0), -3, 1.5, NULL (slot 0.0), 2.
  Column x = make_f64_column(std::vector<double>{5, 99.0, -3, 1.5, 0.0, 2});
  x.validity.emplace(ByteBuffer{1, 0, 1, 1, 0, 1});
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  cols.push_back(std::move(x));
  const Frame f = frame_of({"id", "x"}, std::move(cols));
  struct Case {
    const char* sql;
    std::vector<int64_t> ids;
  } cases[] = {
      {"SELECT id FROM t ORDER BY x", {2, 3, 5, 0, 1, 4}},
      {"SELECT id FROM t ORDER BY x DESC", {0, 5, 3, 2, 1, 4}},
      {"SELECT id FROM t ORDER BY x LIMIT 4", {2, 3, 5, 0}},  // 1.5 is kept
      {"SELECT id FROM t ORDER BY x DESC LIMIT 1", {0}},      // not the 99.0 slot
      {"SELECT id FROM t ORDER BY x DESC LIMIT 5", {0, 5, 3, 2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(ordered_ids(execute_sql(f, c.sql)), c.ids) << c.sql;
  EXPECT_EQ(ordered_ids(sorvan_sort_values(&f, "x", 0)), (std::vector<int64_t>{2, 3, 5, 0, 1, 4}));
  EXPECT_EQ(ordered_ids(sorvan_sort_values(&f, "x", 1)), (std::vector<int64_t>{0, 5, 3, 2, 1, 4}));
  // The sorted key keeps its NULL flags at the end.
  sorvan_frame* s = sorvan_sort_values(&f, "x", 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(flags_of(s->blocks[0].columns[1]), (std::vector<uint8_t>{1, 1, 1, 1, 0, 0}));
  sorvan_free_manager(s);
}
