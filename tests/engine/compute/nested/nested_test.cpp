// JSON columns: explode, unnest and json_extract (element texts, NULLs, the
// other columns carried along, chunk boundaries), and the distinct values of
// columns of every type.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "compute/functions/fixtures.h"
#include "engine/base/json.h"
#include "engine/base/utf8.h"
#include "engine/compute/distinct.h"
#include "engine/compute/nested/nested.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

using Cell = std::optional<std::string>;  // nullopt: NULL
// The NULL cell, used both to build inputs and in the expected cells.
const Cell N = std::nullopt;

// Builds a one-column frame of text cells of type `t`. A NULL cell is stored as placeholder text
// with flag 0. The validity vector is passed only when some cell is NULL, so a column without
// NULLs carries no flags at all.
Frame json_frame(const std::vector<Cell>& cells, ColumnType t = ColumnType::utf8(), const std::string& name = "j") {
  std::vector<std::string> texts;
  std::vector<uint8_t> valid;
  bool any_null = false;
  for (const Cell& c : cells) {
    // The placeholder under a NULL flag is text the functions would answer differently if they
    // read it, so any test expecting N also checks that the flag is honoured.
    texts.push_back(c.value_or("garbage in a NULL slot"));
    valid.push_back(c ? 1 : 0);
    any_null = any_null || !c;
  }
  return one_column_frame(name, text_column(texts, any_null ? valid : std::vector<uint8_t>{}, t));
}

// The cells of column j of a one-block result.
std::vector<Cell> cells(const Frame& f, std::size_t j) {
  // Every function under test here is expected to return its result in a single block, even when
  // its input spans several blocks.
  EXPECT_EQ(f.blocks.size(), 1u);
  const Column& c = f.blocks[0].columns[j];
  EXPECT_EQ(c.dtype, ColumnType::utf8());
  // The result column must be Utf8 and pass its own consistency check before its cells are read;
  // NULL cells come back as N whatever text lies under them.
  EXPECT_TRUE(c.check().ok());
  std::vector<Cell> out;
  for (uint64_t i = 0; i < c.len; ++i) {
    if (c.is_valid(i)) out.emplace_back(std::string(c.text(i)));
    else out.push_back(N);
  }
  return out;
}

// Expected behaviour, traced from the input: an array gives one row per element, and its null
// elements become N; "[]" and "null" give a single N row; a scalar gives one row, with a string
// unquoted; text that does not parse passes through as itself; numbers and nested values are
// written back compact (1.50 as "1.5", 1e2 as "100.0", -0 as "0"). That makes 14 rows from 8
// cells.
TEST(Explode, ElementTextsAndOneRowPerScalar) {
  Frame f = json_frame({R"([1, "a", null, {"k": 2}])", "[]", R"("x")", "null", "not json", N, R"([1.50, 1e2, -0, [true]])",
                        "7"});
  auto r = nested::explode(f, "j");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(cells(*r, 0), (std::vector<Cell>{"1", "a", N, R"({"k":2})", N, "x", N, "not json", N, "1.5", "100.0", "0",
                                             "[true]", "7"}));
}

// Across two blocks, each other column is repeated once per element, with its NULL flag repeated
// too. The exploded column moves to the end and is typed Utf8 although its input was Json.
TEST(Explode, OtherColumnsRepeatWithTheirNulls) {
  // Two blocks; the exploded Json column is first and moves to the end.
  std::vector<std::vector<Column>> blocks(2);
  blocks[0].push_back(text_column({"[1,2]", "[3]"}, {}, ColumnType::json()));
  blocks[0].push_back(fixed_column(ColumnType::int64(), {10, 20}, {1, 0}));
  blocks[1].push_back(text_column({R"(["p","q","r"])"}, {}, ColumnType::json()));
  blocks[1].push_back(fixed_column(ColumnType::int64(), {30}));
  Frame f = blocks_frame({"j", "id"}, std::move(blocks));
  auto r = nested::explode(f, "j");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"id", "j"}));
  EXPECT_EQ(r->schema->column_types[1], ColumnType::utf8());
  const Column& id = r->blocks[0].columns[0];
  EXPECT_EQ(i64_values(id), (std::vector<int64_t>{10, 10, 20, 30, 30, 30}));
  EXPECT_EQ(validity_of(id), (std::vector<uint8_t>{1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(cells(*r, 1), (std::vector<Cell>{"1", "2", "3", "p", "q", "r"}));
}

// Each key becomes a column named "<column>_<key>", in order of first appearance. Rows that are
// not objects, and NULL rows, give N in every column. A null member gives N, and a nested value is
// written compact (`[1, 2]` becomes "[1,2]").
TEST(Unnest, KeysInFirstAppearanceOrder) {
  Frame f = json_frame({R"({"a":1,"b":"x"})", R"({"b":null,"c":[1, 2]})", "[1]", N, R"({"a":{"z": 1.0},"a":2})"},
                       ColumnType::json(), "col");
  auto r = nested::unnest(f, "col");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"col_a", "col_b", "col_c"}));
  EXPECT_EQ(cells(*r, 0), (std::vector<Cell>{"1", N, N, N, "2"}));  // a repeated key takes its last value
  EXPECT_EQ(cells(*r, 1), (std::vector<Cell>{"x", N, N, N, N}));
  EXPECT_EQ(cells(*r, 2), (std::vector<Cell>{N, "[1,2]", N, N, N}));
}

// Columns follow the row where a key first appears, not the order in which parallel chunks happen
// to find keys: "mid" at row 9000 precedes "late" at row 19999, and both come after "early" from
// row 0.
TEST(Unnest, KeysMetInLaterChunksKeepRowOrder) {
  // 20,000 rows: key "late" appears only after the first chunk, "early" at
  // row 0; "mid" first in the second chunk, before "late" in row order.
  std::vector<Cell> rows(20000, Cell(R"({"early":0})"));
  rows[9000] = R"({"mid":"m"})";
  rows[19999] = R"({"late":true,"mid":"n"})";
  auto r = nested::unnest(json_frame(rows), "j");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"j_early", "j_mid", "j_late"}));
  const auto mid = cells(*r, 1);
  EXPECT_EQ(mid[9000], Cell("m"));
  EXPECT_EQ(mid[19999], Cell("n"));
  EXPECT_EQ(mid[0], N);
  EXPECT_EQ(cells(*r, 2)[19999], Cell("true"));
}

// A generated column name that equals an existing column fails with the add-column error.
// Otherwise the other columns stay in place with their NULL flags, and the unnested source column
// is dropped, so the names are "s" and "j_x".
TEST(Unnest, OtherColumnsAndFailures) {
  std::vector<std::vector<Column>> blocks(1);
  blocks[0].push_back(text_column({"u", "v"}, {1, 0}));
  blocks[0].push_back(text_column({R"({"k":1})", R"({"x":2})"}));
  Frame f = blocks_frame({"j_k", "j"}, std::move(blocks));
  auto clash = nested::unnest(f, "j");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "Failed to add column 'j_k': Column 'j_k' already exists.");

  std::vector<std::vector<Column>> b2(1);
  b2[0].push_back(text_column({"u", "v"}, {1, 0}));
  b2[0].push_back(text_column({R"({"x":1})", "{}"}));
  auto ok = nested::unnest(blocks_frame({"s", "j"}, std::move(b2)), "j");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->schema->column_names, (std::vector<std::string>{"s", "j_x"}));
  EXPECT_EQ(cells(*ok, 0), (std::vector<Cell>{"u", N}));

  // A column whose rows yield no keys is refused with the same message. That covers non-objects,
  // an empty object, a NULL and broken text together, and a column with no rows at all.
  for (const auto& rows : {std::vector<Cell>{"[1]", "2", "{}", N, "bad"}, std::vector<Cell>{}}) {
    auto none = nested::unnest(json_frame(rows), "j");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Column 'j' contains no JSON objects to unnest");
  }
}

// The path is split on dots and walked through objects only. Arrays are not indexed, a step into a
// non-object or a missing key gives N, strings come back unquoted and null gives N. "a..b" has an
// empty middle segment that matches the key "", and the empty path is a single empty segment.
TEST(JsonExtract, PathsAndMisses) {
  struct Case {
    Cell text;
    std::string path;
    Cell want;
  };
  const std::vector<Case> cases = {
      {R"({"a":{"b":true}})", "a.b", "true"},
      {R"({"a":[{"b":1}]})", "a.b", N},  // arrays are not indexed
      {R"({"a":{"b":"s"}})", "a.b", "s"},
      {R"({"a":{"b":null}})", "a.b", N},
      {R"({"a":{"b":{"c":[1, 2.50]}}})", "a.b", R"({"c":[1,2.5]})"},
      {R"({"a":{"":{"b":3}}})", "a..b", "3"},  // empty segments count
      {R"({"a":1})", "a.b", N},
      {"not json", "a", N},
      {N, "a", N},
      {R"({"":5})", "", "5"},
  };
  for (const Case& c : cases) {
    auto r = nested::json_extract(json_frame({c.text}), "j", c.path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(cells(*r, 0), std::vector<Cell>{c.want}) << c.text.value_or("NULL") << " @ " << c.path;
  }
  // The result column is named after the source column and the path, with dots turned into
  // underscores: "data" and "user.id" give "data_user_id".
  auto named = nested::json_extract(json_frame({R"({"user":{"id":7}})"}, ColumnType::utf8(), "data"), "data", "user.id");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->schema->column_names, (std::vector<std::string>{"data_user_id"}));
}

// All three functions share the same type check and missing-column check, with identical messages.
TEST(JsonColumns, CommonChecks) {
  Frame f = one_column_frame("n", make_i64_column(std::vector<int64_t>{1}));
  // The results are collected first and then checked one by one. Each is a failed result, so there
  // are no values to compare.
  for (auto r : {nested::explode(f, "n"), nested::unnest(f, "n"), nested::json_extract(f, "n", "a")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), ErrorKind::Type);
    EXPECT_EQ(r.error(), "Column 'n' is Int64, expected Utf8 or Json");
  }
  for (auto r : {nested::explode(f, "m"), nested::unnest(f, "m"), nested::json_extract(f, "m", "a")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Column 'm' not found");
  }
}

// ---- the column functions against the tree reader ---------------------------
// Reference readings of one cell through json::parse, as the functions
// behaved before they read cells with the scanner.

std::string element_of(const json::Value& v) {
  // Strings are unquoted; every other value is written back by json::write_value, giving the same
  // text the functions are expected to produce.
  if (v.is_string()) return v.text;
  std::string out;
  json::write_value(out, v, true);
  return out;
}

// Reference for one cell of explode, based on the full parse tree. NULL gives one N row.
// Unparsable text gives one row of that text after lossy UTF-8 repair. null or an empty array
// gives one N row, any other non-array one row, and an array one row per item.
std::vector<Cell> explode_reference(const Cell& cell) {
  if (!cell) return {N};
  auto v = json::parse(*cell);
  if (!v.ok()) {
    std::string repaired;
    append_utf8_lossy(repaired, *cell);
    return {repaired};
  }
  if (v->is_null() || (v->is_array() && v->items.empty())) return {N};
  if (!v->is_array()) return {element_of(*v)};
  std::vector<Cell> out;
  for (const auto& item : v->items) out.push_back(item.is_null() ? N : Cell(element_of(item)));
  return out;
}

// Reference for json_extract. Because the inner loop never breaks, a key repeated in an object
// resolves to its last occurrence. Any step through a non-object, or to a missing key, ends in N,
// as does a final null.
Cell extract_reference(const Cell& cell, const std::vector<std::string>& path) {
  if (!cell) return N;
  auto v = json::parse(*cell);
  if (!v.ok()) return N;
  const json::Value* at = &*v;
  for (const std::string& seg : path) {
    const json::Value* next = nullptr;
    if (at->is_object())
      for (std::size_t i = 0; i < at->keys.size(); ++i)
        if (at->keys[i] == seg) next = &at->items[i];  // the last one named so
    if (!next) return N;
    at = next;
  }
  return at->is_null() ? N : Cell(element_of(*at));
}

// Cells that tell the readers apart if they differ: escapes, surrogates,
// numbers in every form, whitespace, repeated keys, depth, broken text.
std::vector<Cell> tricky_cells() {
  // Each scalar is placed four ways below (alone, in a two-element array, under "a" and "b.a", and
  // under "a.b"), so each tested path reaches it.
  const std::vector<std::string> scalars = {
      R"("plain")", R"("q\"b\\s\/")", R"("\u00e9\ud83d\ude00\u001f\u007f")", R"("\b\f\n\r\t")", "\"\xC3\xA9\"",
      R"("")", "0", "-0", "1.50", "1e2", "-2.5E-3", "1e21", "1e-400", "18446744073709551616", "-9223372036854775808",
      "true", "false", "null", R"({"k" : [1 , 2.0]})", "[]", "{}", R"({"a":1,"a":{"b":"x"}})"};
  // Standalone cells: NULL, empty and blank text, invalid bytes, trailing commas and trailing
  // content, a lone surrogate, bad escapes, out-of-range and leading-zero numbers, a raw tab in a
  // string, repeated keys with different nested shapes, escaped and non-ASCII keys.
  std::vector<Cell> cells = {N, "", "   ", "not json", "\xFF\xFE", "[1,2,]", R"({"a":1,)", R"({"a":1} x)", "[1] [2]",
                             R"("\ud83d")", R"("\x")", "1e400", "01", "\"tab\there\"", R"({"a":{"b":tru}})",
                             R"( [ 1 , "two" , null , [ ] ] )", R"({"a":{"b":{"c":1}},"a":{"b":2}})",
                             R"({"a":{"b":2},"a":{"c":3}})", R"({"\u0061":{"b":"esc"}})", R"({"é":{"":7}})",
                             R"({"a":null,"b":{"a":1}})"};
  for (const std::string& v : scalars) {
    cells.push_back(v);
    cells.push_back("[" + v + ", " + v + "]");
    cells.push_back(R"({"a": )" + v + R"(, "b" : {"a":)" + v + "}}");
    cells.push_back(R"({"a":{"b":)" + v + "}}");
  }
  // Arrays nested 128 and then 129 levels deep, side by side, so the readers disagree visibly if
  // they treat those depths differently.
  cells.push_back(std::string(128, '[') + std::string(128, ']'));
  cells.push_back(std::string(129, '[') + std::string(129, ']'));
  std::string deep = "";
  // 127 nested objects, each under key "a", ending in a number or an array. Path a.a.a stops
  // partway and must be written back as a deep object.
  for (int i = 0; i < 127; ++i) deep += R"({"a":)";
  cells.push_back(deep + "1" + std::string(127, '}'));
  cells.push_back(deep + "[1]" + std::string(127, '}'));
  return cells;
}

// The expected rows are the reference rows of each cell, concatenated in input order, so both the
// count and the position of every row are compared.
TEST(JsonColumns, ExplodeAgreesWithTheTreeReader) {
  const std::vector<Cell> input = tricky_cells();
  std::vector<Cell> want;
  for (const Cell& c : input) {
    const auto rows = explode_reference(c);
    want.insert(want.end(), rows.begin(), rows.end());
  }
  auto r = nested::explode(json_frame(input), "j");
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<Cell> got = cells(*r, 0);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "row " << i;
}

// Paths include a non-ASCII key followed by an empty segment, a path through "b" then "a", and a
// repeated "a".
TEST(JsonColumns, ExtractAgreesWithTheTreeReader) {
  const std::vector<Cell> input = tricky_cells();
  const Frame f = json_frame(input);
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
           {"a"}, {"a", "b"}, {"a", "b", "c"}, {"b", "a"}, {"\xC3\xA9", ""}, {"a", "a", "a"}, {""}}) {
    std::string dotted;
    // Joins segments with dots: {"a","b"} gives "a.b", and {""} gives the empty path.
    for (std::size_t i = 0; i < path.size(); ++i) dotted += (i ? "." : "") + path[i];
    auto r = nested::json_extract(f, "j", dotted);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<Cell> got = cells(*r, 0);
    ASSERT_EQ(got.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
      EXPECT_EQ(got[i], extract_reference(input[i], path)) << dotted << " @ " << input[i].value_or("NULL");
  }
}

// The block sizes add up to 20,000 rows, with one single-row block placed between the cuts.
TEST(JsonExtract, RowsAcrossBlocksAndChunks) {
  // Three blocks (one of a single row) of the tricky cells over and over,
  // with NULL rows, together longer than several chunks of parallel work:
  // each row keeps its own answer wherever the cuts fall.
  const std::vector<Cell> tricky = tricky_cells();
  const std::vector<std::size_t> sizes = {9000, 1, 11000};
  std::vector<std::vector<Column>> blocks;
  std::vector<Cell> all;
  std::size_t k = 0;
  for (const std::size_t size : sizes) {
    std::vector<std::string> texts;
    std::vector<uint8_t> valid;
    for (std::size_t i = 0; i < size; ++i, ++k) {
      // Every 97th row (k % 97 == 5) is NULL; the rest cycle through the tricky cells, continuing
      // across blocks because k is never reset.
      Cell c = k % 97 == 5 ? N : tricky[k % tricky.size()];
      // The placeholder under a NULL would give "slot" for path a.b if its flag were ignored.
      texts.push_back(c.value_or(R"({"a":{"b":"slot"}})"));
      valid.push_back(c ? 1 : 0);
      all.push_back(c);
    }
    blocks.emplace_back();
    blocks.back().push_back(text_column(texts, valid, ColumnType::json()));
  }
  const Frame f = blocks_frame({"j"}, std::move(blocks));
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{{"a", "b"}, {"a"}}) {
    auto r = nested::json_extract(f, "j", path.size() == 1 ? "a" : "a.b");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<Cell> got = cells(*r, 0);
    ASSERT_EQ(got.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      ASSERT_EQ(got[i], extract_reference(all[i], path)) << "row " << i << ": " << all[i].value_or("NULL");
  }
}

// Compact documents (the common text, read on a quick path) and the same
// texts broken by a few edits: every row gives what the tree reader gives,
// whether the quick path answers or hands the row on.
TEST(JsonExtract, CompactAndBrokenTextsAgreeWithTheTreeReader) {
  // A fixed seed makes every run build the same 6,000 documents.
  std::mt19937_64 rng(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> keys = {"a", "b", "", "ab", "user", "name"};
  const std::vector<std::string> strings = {"", "x", "u12", "seven ch", "a longer text of words", "q\\\"b",
                                            "\\u0041", "\xC3\xA9", "tab\there", "\x01"};
  const std::vector<std::string> numbers = {"0", "-0", "7", "-12", "123456789012345678", "1234567890123456789",
                                            "-123456789012345678", "99999999999999999999", "1.5", "2e3", "01", "-"};
  // Builds one random value. Past depth 3 only scalar kinds 0 to 3 are drawn, which bounds the
  // nesting. Kind 3 is a string spelled like a key. Kinds 4 and 5 are arrays and objects with 0 to
  // 3 members. Some numbers are malformed ("01", "-"), and some strings hold escapes or raw
  // control bytes.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const std::size_t kind = depth > 3 ? pick(4) : pick(6);
    if (kind == 0) return "\"" + strings[pick(strings.size())] + "\"";
    if (kind == 1) return numbers[pick(numbers.size())];
    if (kind == 2) return std::vector<std::string>{"true", "false", "null"}[pick(3)];
    if (kind == 3) return "\"" + keys[pick(keys.size())] + "\"";
    const std::size_t n = pick(4);
    std::string out = kind == 4 ? "[" : "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ",";
      if (kind == 5) out += "\"" + keys[pick(keys.size())] + "\":";
      out += value(depth + 1);
    }
    return out + (kind == 4 ? "]" : "}");
  };
  std::vector<Cell> input;
  // Each document is a compact object of 1 to 4 members, with keys drawn from a small set so that
  // paths often hit.
  for (int i = 0; i < 6000; ++i) {
    std::string t = "{";
    const std::size_t members = 1 + pick(4);
    for (std::size_t m = 0; m < members; ++m) t += (m ? ",\"" : "\"") + keys[pick(keys.size())] + "\":" + value(1);
    t += "}";
    // Every third document gets one or two random edits (delete, insert or overwrite, with a
    // character from `edits`). This turns some of them into broken or differently shaped JSON.
    if (i % 3 == 0) {
      const std::string edits = "{}[]\",: \\0-9e.tnx";
      for (std::size_t k = 0, n = 1 + pick(2); k < n && !t.empty(); ++k) {
        // `at` is always below the length, so an insert goes before an existing character, and an
        // overwrite stays in range.
        const std::size_t at = pick(t.size());
        const char c = edits[pick(edits.size())];
        switch (pick(3)) {
          case 0: t.erase(at, 1); break;
          case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: t[at] = c;
        }
      }
    }
    input.push_back(t);
  }
  // 40-deep arrays at the top level and under "a" add nested documents that are well formed.
  input.push_back(std::string(40, '[') + std::string(40, ']'));
  input.push_back(R"({"a":)" + std::string(40, '[') + std::string(40, ']') + "}");
  const Frame f = json_frame(input);
  for (const std::vector<std::string>& path :
       std::vector<std::vector<std::string>>{{"a"}, {"a", "b"}, {"user", "name"}, {"", "a"}, {"a", "a", "a"}}) {
    std::string dotted;
    for (std::size_t i = 0; i < path.size(); ++i) dotted += (i ? "." : "") + path[i];
    auto r = nested::json_extract(f, "j", dotted);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<Cell> got = cells(*r, 0);
    ASSERT_EQ(got.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i)
      ASSERT_EQ(got[i], extract_reference(input[i], path)) << dotted << " @ " << input[i].value_or("NULL");
  }
}

// Reference for unnest: keys are collected from every parsed object in first-appearance order. Per
// row, a map keeps the last value of a repeated key, because assignment overwrites. Rows that are
// absent, unparsable or not objects keep an empty map and expect N in every column.
TEST(JsonColumns, UnnestAgreesWithTheTreeReader) {
  const std::vector<Cell> input = tricky_cells();
  std::vector<std::string> keys;
  std::vector<std::map<std::string, Cell>> rows(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!input[i]) continue;
    auto v = json::parse(*input[i]);
    if (!v.ok() || !v->is_object()) continue;
    for (std::size_t m = 0; m < v->keys.size(); ++m) {
      if (std::find(keys.begin(), keys.end(), v->keys[m]) == keys.end()) keys.push_back(v->keys[m]);
      rows[i][v->keys[m]] = v->items[m].is_null() ? N : Cell(element_of(v->items[m]));
    }
  }
  auto r = nested::unnest(json_frame(input), "j");
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> names;
  for (const std::string& k : keys) names.push_back("j_" + k);
  ASSERT_EQ(r->schema->column_names, names);
  for (std::size_t g = 0; g < keys.size(); ++g) {
    const std::vector<Cell> got = cells(*r, g);
    for (std::size_t i = 0; i < input.size(); ++i) {
      const auto at = rows[i].find(keys[g]);
      EXPECT_EQ(got[i], at == rows[i].end() ? N : at->second) << keys[g] << " @ " << input[i].value_or("NULL");
    }
  }
}

// The expected cells show that an escaped key lands in the column of the key it spells (5 goes to
// j_b). The broken row adds no "z" column and is N everywhere. In the last row the final null for
// "b" overrides 10 and 11.
TEST(Unnest, KeyOrderVariesBetweenRows) {
  // Members met in another order than the row before, an escaped key naming
  // a known column, a broken object whose keys must not become columns.
  Frame f = json_frame({R"({"a":1,"b":2})", R"({"b":3,"a":4})", R"({"\u0062":5,"c":6,"a":7})", R"({"a":8})",
                        R"({"z":9,"a":)", R"({"b":10,"b":11,"a":12,"b":null})"});
  auto r = nested::unnest(f, "j");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"j_a", "j_b", "j_c"}));
  EXPECT_EQ(cells(*r, 0), (std::vector<Cell>{"1", "4", "7", "8", N, "12"}));
  EXPECT_EQ(cells(*r, 1), (std::vector<Cell>{"2", "3", "5", N, N, N}));
  EXPECT_EQ(cells(*r, 2), (std::vector<Cell>{N, N, "6", N, N, N}));
}

// unique lists values in first-appearance order. value_counts orders by count descending and
// breaks ties by key. Traced: ints {3,1,3,2} give unique [3,1,2] and counts 3:2, then 1 and 2.
// Decimal(2) 150 is "1.50". NaN and both infinities share the form null, the two zeros share 0.0,
// and Bool 2 counts as true.
TEST(Distinct, FormsOfEveryType) {
  struct Case {
    Frame frame;
    std::string unique, counts;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases;
  cases.push_back({one_column_frame("c", make_i64_column(std::vector<int64_t>{3, 1, 3, 2})), "[3,1,2]",
                   R"({"3":2,"1":1,"2":1})"});
  cases.push_back({json_frame({"b", "a", "b", "c", "b"}, ColumnType::utf8(), "c"), R"(["b","a","c"])",
                   R"({"b":3,"a":1,"c":1})"});
  cases.push_back({one_column_frame("c", fixed_column(ColumnType::decimal(2), {150, -5, 150})), "[1.50,-0.05]",
                   R"({"1.50":2,"-0.05":1})"});
  cases.push_back({one_column_frame("c", make_f64_column(std::vector<double>{std::nan(""), 1.5, inf, -inf, -0.0, 0.0})),
                   "[null,1.5,0.0]", R"({"null":3,"0.0":2,"1.5":1})"});
  cases.push_back({one_column_frame("c", make_bool_column(std::vector<uint8_t>{0, 1, 2})), "[false,true]",
                   R"({"true":2,"false":1})"});
  cases.push_back({one_column_frame("c", fixed_column(ColumnType::date(), {0, 19723, 0})),
                   R"(["1970-01-01","2024-01-01"])", R"({"1970-01-01":2,"2024-01-01":1})"});
  // NULL is one value in unique (apart from the text "null"), and is not counted.
  cases.push_back({json_frame({"null", N, "x", N}, ColumnType::utf8(), "c"), R"(["null",null,"x"])",
                   R"({"null":1,"x":1})"});
  // Ties by key in byte order, a prefix first.
  cases.push_back({json_frame({"ab", "a", "b", "\xC3\xA9"}, ColumnType::utf8(), "c"), R"(["ab","a","b","é"])",
                   R"({"a":1,"ab":1,"b":1,"é":1})"});
  // Ties past a shared 16-byte start, and a key that is another's prefix
  // followed by a zero byte.
  cases.push_back({one_column_frame("c", make_text_column({"0123456789abcdefZ", "a", "0123456789abcdef",
                                                           std::string("a\0", 2), "0123456789abcdefA"})),
                   R"(["0123456789abcdefZ","a","0123456789abcdef","a\u0000","0123456789abcdefA"])",
                   R"({"0123456789abcdef":1,"0123456789abcdefA":1,"0123456789abcdefZ":1,"a":1,"a\u0000":1})"});
  // Invalid UTF-8 repaired to the same text is one value.
  cases.push_back({json_frame({"\xFF", "\xFE"}, ColumnType::utf8(), "c"), R"(["�"])", R"({"�":2})"});
  // An empty column gives an empty array and an empty object.
  cases.push_back({json_frame({}, ColumnType::utf8(), "c"), "[]", "{}"});
  // Texts that are all empty: the column holds no text bytes at all.
  cases.push_back({one_column_frame("c", make_text_column({"", ""})), R"([""])", R"({"":2})"});
  // unique and value_counts are run on the same frame and compared as exact JSON text, so order
  // and formatting both matter.
  for (const Case& c : cases) {
    auto u = unique_json(c.frame, "c");
    auto v = value_counts_json(c.frame, "c");
    ASSERT_TRUE(u.ok() && v.ok());
    EXPECT_EQ(*u, c.unique);
    EXPECT_EQ(*v, c.counts);
  }
  Frame f = json_frame({"a"});
  // A missing column, even one whose name needs quoting, reports NotFound.
  EXPECT_EQ(unique_json(f, "x\"y").error_kind(), ErrorKind::NotFound);
}

// The column is read in place block by block: however the rows are cut into
// blocks (those without a NULL carry no NULL flags), the answers are those of
// the same rows in one block, and the counts those of a plain map.
TEST(Distinct, BlocksOfEverySizeGiveTheSameAnswers) {
  // 300,000 rows drawn from 3,000 texts and 3,000 integers, with about one row in nine NULL.
  // `want` counts only valid texts.
  std::mt19937_64 rng(11);
  const std::size_t n = 300000;
  std::vector<std::string> text(n);
  std::vector<int64_t> num(n);
  std::vector<uint8_t> valid(n);
  std::map<std::string, uint64_t> want;
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = "v" + std::to_string(rng() % 3000);
    num[i] = static_cast<int64_t>(rng() % 3000) - 1500;
    valid[i] = rng() % 9 != 0;
    if (valid[i]) want[text[i]]++;
  }
  // Cuts the rows into blocks of `block` rows. A block gets NULL flags only when it holds a NULL,
  // so blocks with flags and blocks without them are mixed.
  auto cut = [&](std::size_t block, bool as_text) {
    std::vector<std::vector<Column>> blocks;
    for (std::size_t b = 0; b < n; b += block) {
      const std::size_t e = std::min(n, b + block);
      Column c = as_text ? make_text_column(std::vector<std::string>(text.begin() + b, text.begin() + e))
                         : make_i64_column(std::vector<int64_t>(num.begin() + b, num.begin() + e));
      if (std::find(valid.begin() + b, valid.begin() + e, 0) != valid.begin() + e) c.validity.emplace(valid.data() + b, e - b);
      blocks.push_back({});
      blocks.back().push_back(std::move(c));
    }
    return blocks_frame({"c"}, std::move(blocks));
  };
  for (bool as_text : {true, false}) {
    Frame whole = cut(n, as_text);
    auto u1 = unique_json(whole, "c");
    auto v1 = value_counts_json(whole, "c");
    ASSERT_TRUE(u1.ok() && v1.ok());
    // The text counts are checked against the plain map: the same number of keys, and every
    // "key":count member present.
    if (as_text) {
      auto parsed = json::parse(*v1);
      ASSERT_TRUE(parsed.ok());
      ASSERT_EQ(parsed->keys.size(), want.size());
      for (auto& [k, c] : want) EXPECT_NE(v1->find("\"" + k + "\":" + std::to_string(c)), std::string::npos) << k;
    }
    // Each cutting must reproduce the one-block JSON exactly, which also fixes the order of unique
    // values and of tied counts.
    for (std::size_t block : {1u, 7u, 4096u, 100000u}) {
      SCOPED_TRACE(std::to_string(block) + (as_text ? " text" : " integers"));
      Frame f = cut(block, as_text);
      auto u = unique_json(f, "c");
      auto v = value_counts_json(f, "c");
      ASSERT_TRUE(u.ok() && v.ok());
      EXPECT_EQ(*u, *u1);
      EXPECT_EQ(*v, *v1);
    }
  }
}

// 700,000 integers in 0..4999, enough to span several hash ranges. The expected unique list is the
// first-appearance order from a plain scan.
TEST(Distinct, ManyRowsOverParallelRanges) {
  // Enough rows for several hash ranges; keys repeat across ranges.
  std::mt19937_64 rng(3);
  std::vector<int64_t> v(700000);
  std::map<int64_t, uint64_t> want;
  std::vector<int64_t> first;
  for (auto& x : v) {
    x = static_cast<int64_t>(rng() % 5000);
    // The count is 0 only the first time a key is seen, which records its first appearance.
    if (want[x]++ == 0) first.push_back(x);
  }
  Frame f = one_column_frame("c", make_i64_column(v));
  auto u = unique_json(f, "c");
  ASSERT_TRUE(u.ok());
  std::string expect = "[";
  for (std::size_t i = 0; i < first.size(); ++i) expect += (i ? "," : "") + std::to_string(first[i]);
  EXPECT_EQ(*u, expect + "]");
  auto c = value_counts_json(f, "c");
  ASSERT_TRUE(c.ok());
  uint64_t total = 0;
  for (auto& [k, n] : want) {
    const std::string member = "\"" + std::to_string(k) + "\":" + std::to_string(n);
    EXPECT_NE(c->find(member), std::string::npos) << member;
    total += n;
  }
  // The counts found add up to every row, since this column has no NULLs.
  EXPECT_EQ(total, v.size());
}

// Keys of high cardinality over several ranges (most keys met in every
// range, so they are numbered once, partition by partition): the counts and
// their order are those a plain map gives, and the first appearances those of
// a plain scan; NULL rows are not counted.
TEST(Distinct, ManyKeysInEveryRangeCountAsAPlainMap) {
  // Up to 150,000 distinct keys over 400,000 rows, so most keys recur in every range. Row i is
  // NULL when i % 997 == 3.
  std::mt19937_64 rng(17);
  const std::size_t n = 400000;
  std::vector<std::string> text(n);
  std::vector<uint8_t> valid(n);
  std::map<std::string, uint64_t> want;
  std::vector<std::string> first;
  bool null_seen = false;
  for (std::size_t i = 0; i < n; ++i) {
    text[i] = "k" + std::to_string(rng() % 150000);
    valid[i] = i % 997 != 3;
    if (!valid[i]) {
      // NULL takes one place in unique, at its first appearance, and is never added to the counts.
      if (!null_seen) first.push_back("null");
      null_seen = true;
      continue;
    }
    if (want[text[i]]++ == 0) first.push_back("\"" + text[i] + "\"");
  }
  Column c = make_text_column(text);
  c.validity.emplace(valid.data(), valid.size());
  Frame f = one_column_frame("c", std::move(c));
  std::vector<std::pair<std::string, uint64_t>> pairs(want.begin(), want.end());
  // The map holds keys in ascending byte order, so a stable sort by count descending breaks ties
  // by key, which is the order value_counts is expected to use.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string counts = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i)
    counts += (i ? ",\"" : "\"") + pairs[i].first + "\":" + std::to_string(pairs[i].second);
  auto v = value_counts_json(f, "c");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, counts + "}");
  std::string unique = "[";
  for (std::size_t i = 0; i < first.size(); ++i) unique += (i ? "," : "") + first[i];
  auto u = unique_json(f, "c");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, unique + "]");
}


// value_counts over enough rows to count by partition, against a plain map
// of the forms: one key filling most rows (counted through the ranges
// instead), texts repaired to the same characters, floats whose NaN and
// infinities share the form null and whose zeros share 0.0; NULL rows are
// left out, and the column lies in blocks of uneven size.
TEST(Distinct, ValueCountsAgreeWithAPlainMapOfForms) {
  const std::size_t n = 200000;
  // The text that a bad byte is repaired to, as this test expects.
  const std::string repaired = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    Column column;
    std::map<std::string, uint64_t> want;
  };
  std::vector<Case> cases;
  std::mt19937_64 rng(5);
  {
    std::vector<std::string> text(n);
    std::vector<uint8_t> valid(n);
    std::map<std::string, uint64_t> want;
    for (std::size_t i = 0; i < n; ++i) {
      // About seven rows in ten are "hot", enough for one key to fill most rows. Every twentieth
      // row (i % 20 == 7) is NULL.
      text[i] = rng() % 10 < 7 ? "hot" : "k" + std::to_string(rng() % 50000);
      valid[i] = i % 20 != 7;
      if (valid[i]) want[text[i]]++;
    }
    Column c = make_text_column(text);
    c.validity.emplace(valid.data(), valid.size());
    cases.push_back({"one key fills most rows", std::move(c), std::move(want)});
  }
  {
    std::vector<std::string> text(n);
    std::map<std::string, uint64_t> want;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string tail = "a" + std::to_string(rng() % 30000);
      // Alternating \xFF and \xFE prefixes are both expected to be repaired to the same text. Each
      // tail is therefore counted once over both spellings.
      text[i] = (i % 2 ? "\xFF" : "\xFE") + tail;
      want[repaired + tail]++;
    }
    cases.push_back({"repaired texts", make_text_column(text), std::move(want)});
  }
  {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v(n);
    std::map<std::string, uint64_t> want;
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t k = rng() % 40000;
      // k below 300 gives NaN, +inf or -inf (one third each), all counted as "null". 300 to 599
      // gives a zero of either sign, counted as "0.0". Any other k gives k + 0.5, written "<k>.5".
      if (k < 300) {
        v[i] = k % 3 == 0 ? std::nan("") : k % 3 == 1 ? inf : -inf;
        want["null"]++;
      } else if (k < 600) {
        v[i] = k % 2 ? -0.0 : 0.0;
        want["0.0"]++;
      } else {
        v[i] = static_cast<double>(k) + 0.5;
        want[std::to_string(k) + ".5"]++;
      }
    }
    cases.push_back({"floats", make_f64_column(v), std::move(want)});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, uint64_t>> pairs(c.want.begin(), c.want.end());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string expect = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i)
      expect += (i ? ",\"" : "\"") + pairs[i].first + "\":" + std::to_string(pairs[i].second);
    expect += "}";
    // Blocks of 70,000, 3 and the rest.
    std::vector<std::vector<Column>> blocks;
    // Three blocks: 70,000 rows, 3 rows, then the remaining 129,997. The boundaries are shifted by
    // one tiny block.
    for (auto [b, e] : {std::pair<std::size_t, std::size_t>{0, 70000}, {70000, 70003}, {70003, n}}) {
      // slice_column takes a start and a length, so the length here is e - b.
      auto part = slice_column(c.column, b, e - b);
      ASSERT_TRUE(part.ok());
      blocks.push_back({});
      blocks.back().push_back(std::move(*part));
    }
    auto v = value_counts_json(blocks_frame({"c"}, std::move(blocks)), "c");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, expect);
  }
}

}  // namespace
