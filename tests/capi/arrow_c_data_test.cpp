// The Arrow C-data export: a stream's struct array taken over (released once),
// refused types with their line, and NULL arguments left to the caller.
#include <gtest/gtest.h>

#include "../engine/formats/arrow/arrow_fixture.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(ArrowCDataExports, ArrowStream) {
  {
    ArrowArena arena;
    // The Arrow C data format strings give the types: "l" is int64, "u" is utf8, "+s" is a struct.
    // This child has validity bits {1, 0, 1}, so its middle value is null.
    ArrowArray* a = arena.array(3, {arena.bits({1, 0, 1}), arena.buffer(std::vector<int64_t>{1, 0, 3})}, {}, 1);
    auto text = arena.text({"x", "yy", ""});
    // Only the struct array s is handed over. The test expects exactly one release after
    // ingestion, so the engine releases the parent once and does not release each child on its
    // own.
    ArrowArray* s = arena.array(3, {nullptr}, {a, arena.array(3, {nullptr, text[0], text[1]})}, 0, 0, true);
    sorvan_frame* h = nullptr;
    auto c = capture([&] {
      h = sorvan_ingest_arrow_stream(s, arena.schema("+s", "", {arena.schema("l", "a"), arena.schema("u", "b")}));
    });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(sorvan_get_row_count(h), 3);
    // Ownership passes on success: the single release has already run before the frame is freed.
    EXPECT_EQ(arena.releases, 1);
    sorvan_free_manager(h);
  }
  {
    ArrowArena arena;
    // Same layout, but the only child is "i" (int32), a type the bridge does not ingest.
    ArrowArray* s = arena.array(1, {nullptr}, {arena.array(1, {nullptr, arena.buffer(std::vector<int32_t>{4})})}, 0, 0, true);
    sorvan_frame* h = nullptr;
    auto c = capture([&] { h = sorvan_ingest_arrow_stream(s, arena.schema("+s", "", {arena.schema("i", "n")})); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(c.err, "[SorvaN Arrow Bridge Error] Unsupported Arrow Type for ingestion: Int32\n");
    // A refused array is still taken over: it is released once, and its release pointer is
    // cleared, as the C data interface marks a released struct.
    EXPECT_EQ(arena.releases, 1);
    EXPECT_EQ(s->release, nullptr);
  }
  {
    ArrowArena arena;
    ArrowArray* a = arena.array(1, {nullptr, arena.buffer(std::vector<int64_t>{1})}, {}, 0, 0, true);
    auto c = capture([&] {
      // A NULL array or a NULL schema returns nullptr with no error line and no release, so the
      // caller still owns the other argument.
      EXPECT_EQ(sorvan_ingest_arrow_stream(nullptr, arena.schema("l", "")), nullptr);
      EXPECT_EQ(sorvan_ingest_arrow_stream(a, nullptr), nullptr);
    });
    EXPECT_EQ(c.err, "");
    EXPECT_NE(a->release, nullptr);  // still the caller's
    EXPECT_EQ(arena.releases, 0);
  }
}
