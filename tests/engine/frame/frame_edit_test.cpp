// Frame edits (cast, add column) and block staging.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/frame/frame_edit.h"
#include "engine/runtime/staging.h"
#include "sorvan.h"
#include "test_util.h"

namespace sorvan {
namespace {

// Wraps one column in a one-block frame via frame_from_block, failing the test if that errors.
Frame one_column(Column c, const std::string& name = "v") {
  std::vector<Column> cols;
  cols.push_back(std::move(c));
  auto f = frame_from_block(make_block({name}, std::move(cols)));
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

// Calls the C entry point while capturing stderr, returns the text and stores the return code
// through rc, which must point somewhere valid.
std::string cast_err(Frame& f, const char* col, const char* type, int32_t* rc) {
  testing::internal::CaptureStderr();
  *rc = sorvan_cast_column(&f, col, type);
  return testing::internal::GetCapturedStderr();
}

TEST(CastColumn, TextToNumbers) {
  // The cells mix padded, signed, fractional, empty, exponent and malformed text; the expected
  // vectors show which convert for each target.
  const std::vector<std::string> cells = {" 42 ", "-7", "3.5", "", "abc", "+8", "1e2", "\xe2\x80\x83" "9", "bad\xff"};
  Frame a = one_column(make_text_column(cells));
  ASSERT_EQ(sorvan_cast_column(&a, "v", "Int64"), 1);
  EXPECT_EQ(a.schema->column_types[0], ColumnType::int64());
  // For Int64, " 42 " trims to 42 and "+8" gives 8, while "3.5", "", "abc", "1e2" and the last
  // cell give 0 in the data.
  EXPECT_EQ(test::i64_values(a.blocks[0].columns[0]), (std::vector<int64_t>{42, -7, 0, 0, 0, 8, 0, 9, 0}));
  Frame b = one_column(make_text_column(cells));
  ASSERT_EQ(sorvan_cast_column(&b, "v", "Float64"), 1);
  // Float64 also accepts "3.5" and "1e2", which give 3.5 and 100.0 here but 0 under Int64.
  EXPECT_EQ(test::f64_values(b.blocks[0].columns[0]),
            (std::vector<double>{42.0, -7.0, 3.5, 0.0, 0.0, 8.0, 100.0, 9.0, 0.0}));
  // These infinity and NaN spellings are all accepted as Float64 text.
  Frame c = one_column(make_text_column({"inf", "-Infinity", "NaN"}));
  ASSERT_EQ(sorvan_cast_column(&c, "v", "Float64"), 1);
  auto v = test::f64_values(c.blocks[0].columns[0]);
  EXPECT_EQ(v[0], INFINITY);
  EXPECT_EQ(v[1], -INFINITY);
  EXPECT_TRUE(std::isnan(v[2]));
}

TEST(CastColumn, FloatToIntTruncatesAndClamps) {
  // 2.9 and -2.9 truncate toward zero to 2 and -2; 1e300 and -1e300 are stored clamped to
  // INT64_MAX and INT64_MIN.
  Column col = make_f64_column(std::vector<double>{2.9, -2.9, NAN, 1e300, -1e300});
  col.validity.emplace(ByteBuffer{1, 1, 0, 1, 1});
  Frame f = one_column(std::move(col));
  ASSERT_EQ(sorvan_cast_column(&f, "v", "Int64"), 1);
  const Column& out = f.blocks[0].columns[0];
  EXPECT_EQ(test::i64_values(out), (std::vector<int64_t>{2, -2, 0, INT64_MAX, INT64_MIN}));
  ASSERT_TRUE(out.validity.has_value());
  // The NaN cell was already NULL on input and stays NULL; its stored value is 0.
  EXPECT_EQ((*out.validity)[2], 0);
  ASSERT_EQ(sorvan_cast_column(&f, "v", "Float64"), 1);
  // Casting back gives 2.0, so the truncation is not undone.
  EXPECT_EQ(test::f64_values(f.blocks[0].columns[0])[0], 2.0);
}

TEST(CastColumn, TableOfRefusals) {
  // Every case must return -1, print exactly err and leave both the schema type and the data bytes
  // unchanged.
  struct Case {
    Column col;
    const char* target;
    std::string err;  // empty: silent -1
  };
  std::vector<Case> cases;
  // Two forms appear: "Cannot safely cast" for the type pair, and "Cast failed in block" when the
  // error comes from converting a block.
  cases.push_back({make_i64_column(std::vector<int64_t>{1}), "Utf8",
                   "[SorvaN Cast Error] Cannot safely cast Int64 to Utf8\n"});
  cases.push_back({make_bool_column(std::vector<uint8_t>{1}), "Int64",
                   "[SorvaN Cast Error] Cast failed in block for column 'v': Unimplemented cast path: Boolean -> Int64\n"});
  cases.push_back({make_i64_column(std::vector<int64_t>{1}), "Boolean",
                   "[SorvaN Cast Error] Cast failed in block for column 'v': Unimplemented cast path: Int64 -> Boolean\n"});
  cases.push_back({make_i64_column(std::vector<int64_t>{1}, ColumnType::date()), "Timestamp",
                   "[SorvaN Cast Error] Cast failed in block for column 'v': Unimplemented cast path: Date -> Timestamp\n"});
  cases.push_back({make_i64_column(std::vector<int64_t>{1}, ColumnType::date()), "Int64",
                   "[SorvaN Cast Error] Cannot safely cast Date to Int64\n"});
  cases.push_back({make_i64_column(std::vector<int64_t>{1}, ColumnType::decimal(2)), "Float64",
                   "[SorvaN Cast Error] Cast failed in block for column 'v': Unimplemented cast path: Decimal(2) -> Float64\n"});
  cases.push_back({make_i64_column(std::vector<int64_t>{1}, ColumnType::decimal(2)), "Utf8",
                   "[SorvaN Cast Error] Cannot safely cast Decimal(2) to Utf8\n"});
  cases.push_back({make_text_column({"1"}, ColumnType::json()), "Int64",
                   "[SorvaN Cast Error] Cast failed in block for column 'v': Unimplemented cast path: Json -> Int64\n"});
  // "int64" in lower case and "Decimal" without a scale are not accepted type names; both fail
  // without output.
  cases.push_back({make_i64_column(std::vector<int64_t>{1}), "int64", ""});
  cases.push_back({make_i64_column(std::vector<int64_t>{1}), "Decimal", ""});
  for (auto& k : cases) {
    SCOPED_TRACE(type_name(k.col.dtype) + " -> " + k.target);
    Frame f = one_column(std::move(k.col));
    const ColumnType before = f.schema->column_types[0];
    // A byte copy of the data, kept to show that a refused cast writes nothing.
    const std::vector<uint8_t> bytes(f.blocks[0].columns[0].data.begin(), f.blocks[0].columns[0].data.end());
    int32_t rc;
    EXPECT_EQ(cast_err(f, "v", k.target, &rc), k.err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(f.schema->column_types[0], before);
    EXPECT_EQ(std::vector<uint8_t>(f.blocks[0].columns[0].data.begin(), f.blocks[0].columns[0].data.end()), bytes);
  }
  Frame f = one_column(make_i64_column(std::vector<int64_t>{1}));
  int32_t rc;
  // An unknown column prints a line and returns -1; null frame or column pointers also return -1.
  EXPECT_EQ(cast_err(f, "nope", "Float64", &rc), "[SorvaN Cast Error] Column 'nope' not found\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(sorvan_cast_column(nullptr, "v", "Int64"), -1);
  EXPECT_EQ(sorvan_cast_column(&f, nullptr, "Int64"), -1);
}

TEST(CastColumn, SameTypeAndFramesWithoutBlocks) {
  Frame f = one_column(make_i64_column(std::vector<int64_t>{5, 6}));
  const uint8_t* before = f.blocks[0].columns[0].data.data();
  // Casting to the type the column already has returns 1 and keeps the same data buffer.
  EXPECT_EQ(sorvan_cast_column(&f, "v", "Int64"), 1);
  EXPECT_EQ(f.blocks[0].columns[0].data.data(), before);

  // With no blocks there is nothing to convert, so only the schema is retyped, even Boolean to
  // Int64, which is refused above when a block exists.
  Frame empty;
  VastaSchema s;
  s.column_names = {"b"};
  s.column_types = {ColumnType::boolean()};
  empty.schema = std::make_shared<const VastaSchema>(s);
  EXPECT_EQ(sorvan_cast_column(&empty, "b", "Int64"), 1);
  EXPECT_EQ(empty.schema->column_types[0], ColumnType::int64());
}

TEST(CastColumn, FailureInLaterBlockLeavesEveryBlockUnchanged) {
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"s"}, [] {
                std::vector<Column> c;
                c.push_back(make_text_column({"1", "2"}));
                return c;
              }())).ok());
  VastaBlock broken = make_block({"s"}, [] {
    std::vector<Column> c;
    c.push_back(make_text_column({"3"}));
    return c;
  }());
  broken.columns[0].offsets.reset();
  // add_block still accepts the block without offsets, so the damage shows only during the cast.
  ASSERT_TRUE(add_block(f, std::move(broken)).ok());
  int32_t rc;
  EXPECT_EQ(cast_err(f, "s", "Int64", &rc),
            "[SorvaN Cast Error] Cast failed in block for column 's': Utf8 column missing offsets\n");
  EXPECT_EQ(rc, -1);
  // The first block, which alone would convert, keeps Utf8 too, as does the schema.
  EXPECT_EQ(f.schema->column_types[0], ColumnType::utf8());
  EXPECT_EQ(f.blocks[0].columns[0].dtype, ColumnType::utf8());
}

TEST(AddColumn, AddsOrReports) {
  Frame target;
  ASSERT_TRUE(add_block(target, test::id_name_block({1, 2}, {"a", "b"})).ok());
  Frame source = [] {
    std::vector<Column> c;
    c.push_back(make_f64_column(std::vector<double>{0.5, 1.5}));
    return frame_from_block(make_block({"x"}, std::move(c))).value();
  }();
  // The source's column x is added under the given name "score"; 1 means success.
  EXPECT_EQ(sorvan_add_column(&target, &source, "score"), 1);
  EXPECT_EQ(target.schema->column_names.back(), "score");
  testing::internal::CaptureStderr();
  // A duplicate name returns -3 and prints the underlying error after a prefix.
  EXPECT_EQ(sorvan_add_column(&target, &source, "score"), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Core] Failed to add column 'score': Column 'score' already exists.\n");
  // A null target gives -1 and a null name gives -2, so the codes tell the bad argument apart.
  EXPECT_EQ(sorvan_add_column(nullptr, &source, "x"), -1);
  EXPECT_EQ(sorvan_add_column(&target, &source, nullptr), -2);
  EXPECT_EQ(source.total_rows, 2u);  // not consumed
}

TEST(Staging, CreateAppendReset) {
  // Clears the process-wide staged frame so earlier tests cannot affect this one.
  sorvan_reset();
  // Names and types must be arrays of strings of equal length.
  testing::internal::CaptureStderr();
  // Unequal lengths, "Decimal" without a scale, invalid JSON and non-string names each return
  // nullptr and print nothing.
  EXPECT_EQ(sorvan_create_block(R"(["a","b"])", R"(["Int64"])"), nullptr);
  EXPECT_EQ(sorvan_create_block(R"(["a"])", R"(["Decimal"])"), nullptr);
  EXPECT_EQ(sorvan_create_block("not json", R"(["Int64"])"), nullptr);
  EXPECT_EQ(sorvan_create_block(R"([1])", R"(["Int64"])"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // NULL only, no line
  EXPECT_EQ(sorvan_create_block(nullptr, "[]"), nullptr);

  // A new block has zero rows and one column per type; check() passes on the empty Utf8 column.
  sorvan_block* b = sorvan_create_block(R"(["id","name"])", R"(["Int64","Utf8"])");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->rows, 0u);
  ASSERT_EQ(b->columns.size(), 2u);
  EXPECT_TRUE(b->columns[1].check().ok());
  EXPECT_EQ(sorvan_append_block(b), 0);  // fixes the staged schema
  EXPECT_EQ(sorvan_append_block(nullptr), -1);

  // Blocks are handed over as heap pointers; the test never touches or frees them after the call.
  auto* rows = new VastaBlock(test::id_name_block({1, 2, 3}, {"a", "b", "c"}));
  EXPECT_EQ(sorvan_append_block(rows), 3);
  // Names other than the staged schema's return -2, and the staged frame stays at 3 rows.
  EXPECT_EQ(sorvan_append_block(sorvan_create_block(R"(["other"])", R"(["Int64"])")), -2);
  {
    // staged_frame_locked is called only while staged_frame_mutex is held.
    std::lock_guard<std::mutex> lock(staged_frame_mutex());
    EXPECT_EQ(staged_frame_locked().total_rows, 3u);
    EXPECT_EQ(staged_frame_locked().schema->column_names, (std::vector<std::string>{"id", "name"}));
  }
  sorvan_reset();
  // After a reset, the next block defines the schema anew, so "other" is now accepted.
  EXPECT_EQ(sorvan_append_block(sorvan_create_block(R"(["other"])", R"(["Int64"])")), 0);
  auto* more = new VastaBlock(make_block({"other"}, [] {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{9, 9}));
    return c;
  }()));
  EXPECT_EQ(sorvan_append_block(more), 2);
  sorvan_reset();
  std::lock_guard<std::mutex> lock(staged_frame_mutex());
  // After the final reset the staged frame has no schema columns and no rows.
  EXPECT_TRUE(staged_frame_locked().schema->schemaless());
  EXPECT_EQ(staged_frame_locked().total_rows, 0u);
}

}  // namespace
}  // namespace sorvan
