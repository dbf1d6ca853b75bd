// Arrow C data import: conversion of each accepted type with its NULLs,
// struct offsets, the refusals of malformed or unsupported input, and the
// ownership rule (the array released exactly once after the schema was read,
// untouched before).
#include "engine/formats/arrow/c_import.h"

#include <gtest/gtest.h>

#include <functional>

#include "arrow_fixture.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// a: Int64 [1, NULL, 3], b: Utf8 ["x", "yy", ""] as one struct array.
struct RecordBatch {
  ArrowArena arena;
  ArrowArray* array;
  ArrowSchema* schema;
  RecordBatch() {
    ArrowArray* a = arena.array(3, {arena.bits({1, 0, 1}), arena.buffer(std::vector<int64_t>{1, 99, 3})}, {}, 1);
    auto text = arena.text({"x", "yy", ""});
    ArrowArray* b = arena.array(3, {nullptr, text[0], text[1]});
    array = arena.array(3, {nullptr}, {a, b}, 0, 0, true);
    schema = arena.schema("+s", "", {arena.schema("l", "a"), arena.schema("u", "b")});
  }
};

}  // namespace

TEST(ArrowImport, StructBecomesColumnsKeepingNullsAndReleasesOnce) {
  RecordBatch rb;
  auto f = arrow::ingest_c_data(*rb.array, *rb.schema);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(rb.array->release, nullptr);
  EXPECT_EQ(rb.arena.releases, 1);
  ASSERT_EQ(f->blocks.size(), 1u);
  EXPECT_EQ(f->total_rows, 3u);
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"a", "b"}));
  const Block& b = f->blocks[0];
  EXPECT_EQ(b.columns[0].dtype, ColumnType::int64());
  EXPECT_EQ(validity_of(b.columns[0]), (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(i64_values(b.columns[0])[2], 3);
  EXPECT_EQ(b.columns[1].dtype, ColumnType::utf8());
  EXPECT_EQ(offsets_of(b.columns[1]), (std::vector<uint32_t>{0, 1, 3, 3}));
  EXPECT_FALSE(b.columns[1].validity);  // no NULL, no buffer
  EXPECT_TRUE(b.columns[1].check().ok());
}

TEST(ArrowImport, PlainArrayIsOneColumnNamedData) {
  ArrowArena arena;
  ArrowArray* a = arena.array(4, {nullptr, arena.buffer(std::vector<double>{1.5, 2, -0.0, 4})}, {}, 0, 0, true);
  auto f = arrow::ingest_c_data(*a, *arena.schema("g", "ignored"));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->schema->column_names, std::vector<std::string>{"data"});
  EXPECT_EQ(f64_values(f->blocks[0].columns[0]), (std::vector<double>{1.5, 2, -0.0, 4}));
  EXPECT_EQ(arena.releases, 1);
}

// Each accepted type, read at an array offset so that bit positions and
// value positions both move.
TEST(ArrowImport, AcceptedTypesAtAnOffset) {
  ArrowArena arena;
  struct Case {
    const char* format;
    ArrowArray* array;
    ColumnType type;
    std::function<void(const Column&)> check;
  };
  auto text = arena.text({"skip", "héllo", "", "z"});
  std::vector<int64_t> large_off{0, 4, 10, 10, 11};
  const Case cases[] = {
      {"b", arena.array(3, {arena.bits({1, 1, 0, 1}), arena.bits({0, 1, 0, 1})}, {}, 1, 1, true),
       ColumnType::boolean(),
       [](const Column& c) {
         EXPECT_EQ(std::vector<uint8_t>(c.data.begin(), c.data.end()), (std::vector<uint8_t>{1, 0, 1}));
         EXPECT_EQ(validity_of(c), (std::vector<uint8_t>{1, 0, 1}));
       }},
      {"tdD", arena.array(2, {nullptr, arena.buffer(std::vector<int32_t>{7, -1, 19000})}, {}, 0, 1, true),
       ColumnType::date(), [](const Column& c) { EXPECT_EQ(i64_values(c), (std::vector<int64_t>{-1, 19000})); }},
      {"tsu:Europe/Paris", arena.array(1, {nullptr, arena.buffer(std::vector<int64_t>{5, 1700000000000000})}, {}, 0, 1, true),
       ColumnType::timestamp(), [](const Column& c) { EXPECT_EQ(i64_values(c), (std::vector<int64_t>{1700000000000000})); }},
      {"tsu:", arena.array(1, {nullptr, arena.buffer(std::vector<int64_t>{-3})}, {}, 0, 0, true),
       ColumnType::timestamp(), [](const Column& c) { EXPECT_EQ(i64_values(c), (std::vector<int64_t>{-3})); }},
      {"u", arena.array(3, {nullptr, text[0], text[1]}, {}, 0, 1, true), ColumnType::utf8(),
       [](const Column& c) {
         EXPECT_EQ(text_values(c), (std::vector<std::string>{"héllo", "", "z"}));
         EXPECT_EQ(offsets_of(c).front(), 0u);
       }},
      {"U", arena.array(3, {nullptr, arena.buffer(large_off), text[1]}, {}, 0, 1, true), ColumnType::utf8(),
       [](const Column& c) { EXPECT_EQ(text_values(c), (std::vector<std::string>{"héllo", "", "z"})); }},
      {"l", arena.array(0, {nullptr, nullptr}, {}, 0, 0, true), ColumnType::int64(),
       [](const Column& c) { EXPECT_EQ(c.len, 0u); }},
  };
  for (const Case& c : cases) {
    auto f = arrow::ingest_c_data(*c.array, *arena.schema(c.format, ""));
    ASSERT_TRUE(f.ok()) << c.format << ": " << f.error();
    const Column& col = f->blocks[0].columns[0];
    EXPECT_EQ(col.dtype, c.type) << c.format;
    EXPECT_TRUE(col.check().ok()) << c.format;
    c.check(col);
  }
  EXPECT_EQ(arena.releases, static_cast<int>(std::size(cases)));
}

// The struct's offset and length pick rows of every child (each child adding
// its own offset); a NULL struct row is NULL in every column.
TEST(ArrowImport, StructOffsetSelectsChildRowsAndStructNullsReachColumns) {
  ArrowArena arena;
  ArrowArray* a = arena.array(4, {nullptr, arena.buffer(std::vector<int64_t>{0, 10, 20, 30, 40})}, {}, 0, 1);
  auto text = arena.text({"p", "q", "r", "s"});
  ArrowArray* b = arena.array(4, {nullptr, text[0], text[1]});
  ArrowArray* s = arena.array(2, {arena.bits({1, 1, 0, 1})}, {a, b}, 1, 1, true);
  auto f = arrow::ingest_c_data(*s, *arena.schema("+s", "", {arena.schema("l", "a"), arena.schema("u", "b")}));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->total_rows, 2u);
  const Block& blk = f->blocks[0];
  EXPECT_EQ(i64_values(blk.columns[0]), (std::vector<int64_t>{20, 30}));
  EXPECT_EQ(text_values(blk.columns[1]), (std::vector<std::string>{"q", "r"}));
  EXPECT_EQ(validity_of(blk.columns[0]), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(validity_of(blk.columns[1]), (std::vector<uint8_t>{1, 0}));
}

TEST(ArrowImport, UnsupportedTypesAreNamedAndTheArrayStillReleased) {
  const std::pair<const char*, const char*> cases[] = {
      {"i", "Int32"},
      {"tsm:", "Timestamp(Millisecond, None)"},
      {"tsn:UTC", "Timestamp(Nanosecond, Some(\"UTC\"))"},
      {"f", "Float32"},
      {"d:10,2", "Decimal128(10, 2)"},
  };
  for (const auto& [format, name] : cases) {
    ArrowArena arena;
    ArrowArray* child = arena.array(1, {nullptr, arena.buffer(std::vector<int64_t>{1, 2})});
    ArrowArray* s = arena.array(1, {nullptr}, {child}, 0, 0, true);
    auto f = arrow::ingest_c_data(*s, *arena.schema("+s", "", {arena.schema(format, "x")}));
    ASSERT_FALSE(f.ok()) << format;
    EXPECT_EQ(f.error(), std::string("Unsupported Arrow Type for ingestion: ") + name);
    EXPECT_EQ(arena.releases, 1) << format;
    EXPECT_EQ(s->release, nullptr);
  }
}

TEST(ArrowImport, BadSchemaLeavesTheArrayWithTheCaller) {
  const char* formats[] = {"q", "ts", "tsu", "d:1", "+l", "w:x", ""};
  for (const char* format : formats) {
    ArrowArena arena;
    ArrowArray* a = arena.array(1, {nullptr, arena.buffer(std::vector<int64_t>{1})}, {}, 0, 0, true);
    auto f = arrow::ingest_c_data(*a, *arena.schema(format, ""));
    ASSERT_FALSE(f.ok()) << format;
    EXPECT_EQ(f.error().rfind("Arrow Schema Import Failed: Invalid Arrow Schema: ", 0), 0u) << f.error();
    EXPECT_NE(a->release, nullptr) << format;
    EXPECT_EQ(arena.releases, 0) << format;
  }
}

// Malformed arrays are refused before a byte is read, and released once.
TEST(ArrowImport, MalformedArraysAreRefused) {
  struct Case {
    const char* what;
    std::function<ArrowArray*(ArrowArena&)> make;  // a struct {x: Int64 or Utf8} array
    const char* child_format;
    const char* fault;
  };
  auto i64 = [](ArrowArena& a, int64_t n) { return a.buffer(std::vector<int64_t>(static_cast<std::size_t>(n), 1)); };
  const Case cases[] = {
      {"child shorter than the struct",
       [&](ArrowArena& a) { return a.array(3, {nullptr}, {a.array(2, {nullptr, i64(a, 2)})}, 0, 0, true); }, "l",
       "shorter than the 3 rows"},
      {"child shorter than struct offset + length",
       [&](ArrowArena& a) { return a.array(2, {nullptr}, {a.array(2, {nullptr, i64(a, 2)})}, 0, 1, true); }, "l",
       "shorter than the 3 rows"},
      {"negative length", [&](ArrowArena& a) { return a.array(-1, {nullptr}, {a.array(2, {nullptr, i64(a, 2)})}, 0, 0, true); },
       "l", "negative length -1"},
      {"negative child offset",
       [&](ArrowArena& a) { return a.array(1, {nullptr}, {a.array(2, {nullptr, i64(a, 2)}, {}, 0, -4)}, 0, 0, true); }, "l",
       "negative offset -4"},
      {"missing value buffer",
       [&](ArrowArena& a) { return a.array(1, {nullptr}, {a.array(1, {nullptr, nullptr})}, 0, 0, true); }, "l",
       "without its value buffer"},
      {"nulls without a validity buffer",
       [&](ArrowArena& a) { return a.array(1, {nullptr}, {a.array(1, {nullptr, i64(a, 1)}, {}, 1)}, 0, 0, true); }, "l",
       "null count 1 without a validity buffer"},
      {"wrong buffer count",
       [&](ArrowArena& a) { return a.array(1, {nullptr}, {a.array(1, {i64(a, 1)})}, 0, 0, true); }, "l",
       "has 1 buffers, its layout has 2"},
      {"decreasing text offsets",
       [&](ArrowArena& a) {
         return a.array(2, {nullptr}, {a.array(2, {nullptr, a.buffer(std::vector<int32_t>{0, 5, 2}), a.buffer(std::vector<char>{'a', 'b', 'c', 'd', 'e', 'f'})})}, 0, 0, true);
       },
       "u", "text offsets decrease at row 1"},
      {"negative text offset",
       [&](ArrowArena& a) {
         return a.array(1, {nullptr}, {a.array(1, {nullptr, a.buffer(std::vector<int32_t>{-2, 0}), a.buffer(std::vector<char>{'a'})})}, 0, 0, true);
       },
       "u", "negative text offset -2"},
      {"missing text data",
       [&](ArrowArena& a) {
         return a.array(1, {nullptr}, {a.array(1, {nullptr, a.buffer(std::vector<int32_t>{0, 3}), nullptr})}, 0, 0, true);
       },
       "u", "text data buffer is missing"},
      {"child count differs from the schema",
       [&](ArrowArena& a) { return a.array(1, {nullptr}, {}, 0, 0, true); }, "l", "has 0 children, the schema gives 1"},
      {"null count above the length",
       [&](ArrowArena& a) { return a.array(1, {nullptr}, {a.array(1, {a.bits({0}), i64(a, 1)}, {}, 5)}, 0, 0, true); }, "l",
       "null count 5 above the length 1"},
  };
  for (const Case& c : cases) {
    ArrowArena arena;
    ArrowArray* s = c.make(arena);
    auto f = arrow::ingest_c_data(*s, *arena.schema("+s", "", {arena.schema(c.child_format, "x")}));
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error().rfind("Arrow Array Import Failed: ", 0), 0u) << c.what << ": " << f.error();
    EXPECT_NE(f.error().find(c.fault), std::string::npos) << c.what << ": " << f.error();
    EXPECT_EQ(arena.releases, 1) << c.what;
  }
}

TEST(ArrowImport, AReleasedArrayIsRefusedWithoutCallingAnything) {
  ArrowArena arena;
  ArrowArray* a = arena.array(1, {nullptr, arena.buffer(std::vector<int64_t>{1})}, {}, 0, 0, true);
  a->release = nullptr;
  auto f = arrow::ingest_c_data(*a, *arena.schema("l", ""));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "Arrow Array Import Failed: the array has been released");
  EXPECT_EQ(arena.releases, 0);
}

TEST(ArrowImport, DeeplyNestedSchemaIsRefusedNotRecursedWithoutEnd) {
  ArrowArena arena;
  ArrowSchema* s = arena.schema("l", "leaf");
  for (int i = 0; i < 200; ++i) s = arena.schema("+l", "", {s});
  ArrowArray* a = arena.array(0, {nullptr}, {}, 0, 0, true);
  auto f = arrow::ingest_c_data(*a, *s);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().find("nested deeper than"), std::string::npos) << f.error();
}
