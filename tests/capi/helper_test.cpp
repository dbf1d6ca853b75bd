#include "capi/helper.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "engine/frame/schema.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

TEST(CString, NullAndUtf8Faults) {
  struct Case {
    std::string bytes;
    std::string error;  // empty = valid
  };
  const std::vector<Case> cases = {
      {"plain", ""},
      {"caf\xC3\xA9", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"ab\xFF", "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3(", "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82(", "Invalid UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98(", "Invalid UTF-8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"ok\xE2\x82", "Invalid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {"\xC3", "Invalid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = c_str_to_string(c.bytes.c_str());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.bytes;
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto n = c_str_to_string(nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "Null pointer");
}

TEST(ResultSlot, PerThreadAndReplacedByNextCall) {
  const char* a = set_result_string("first");
  std::string other;
  std::thread t([&] { other = set_result_string("other thread"); });
  t.join();
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(other, "other thread");
  const char* b = set_result_string(std::string("with\0nul", 8));
  EXPECT_STREQ(b, "");
  const char* c = set_result_string("next");
  EXPECT_STREQ(c, "next");
}

TEST(OwnedStrings, ReleasedByEitherName) {
  char* s = make_owned_string("abc");
  EXPECT_STREQ(s, "abc");
  sorvan_free_string(s);
  sorvan_lazy_free_str(make_owned_string(""));
}

TEST(Handles, RowCountSchemaSliceTail) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "b", "c"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({4, 5}, {"d", "e"})).ok());
  sorvan_frame* h = into_handle(std::move(f));
  EXPECT_EQ(sorvan_get_row_count(h), 5);
  EXPECT_STREQ(sorvan_get_schema_json(h), R"({"columns":[{"name":"id","type":"Int64"},{"name":"name","type":"Utf8"}]})");

  sorvan_frame* tail = sorvan_tail_manager(h, 3);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(sorvan_get_row_count(tail), 3);
  EXPECT_EQ(i64_values(tail->blocks[0].columns[0]), (std::vector<int64_t>{3}));
  EXPECT_EQ(i64_values(tail->blocks[1].columns[0]), (std::vector<int64_t>{4, 5}));
  sorvan_free_manager(tail);

  sorvan_frame* all = sorvan_tail_manager(h, 99);
  EXPECT_EQ(sorvan_get_row_count(all), 5);
  sorvan_free_manager(all);
  sorvan_frame* none = sorvan_tail_manager(h, 0);
  EXPECT_EQ(sorvan_get_row_count(none), 0);
  EXPECT_TRUE(none->blocks.empty());
  sorvan_free_manager(none);

  sorvan_frame* past = sorvan_slice_manager(h, 5, 2);
  ASSERT_NE(past, nullptr);
  EXPECT_TRUE(past->blocks.empty());
  EXPECT_EQ(past->schema->column_names.size(), 2u);
  sorvan_free_manager(past);
  sorvan_frame* mid = sorvan_slice_manager(h, 1, 3);
  EXPECT_EQ(sorvan_get_row_count(mid), 3);
  sorvan_free_manager(mid);
  sorvan_free_manager(h);

  sorvan_frame* empty = into_handle(empty_frame());
  EXPECT_EQ(sorvan_get_row_count(empty), 0);
  EXPECT_STREQ(sorvan_get_schema_json(empty), R"({"columns":[]})");
  sorvan_free_manager(empty);
}

TEST(Handles, F64BufferRules) {
  double v[] = {1.5, 2.5};
  Frame f;
  {
    std::vector<Column> c;
    c.push_back(make_f64_column(v));
    c.push_back(make_i64_column(std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(add_block(f, make_block({"x", "n"}, std::move(c))).ok());
  }
  sorvan_frame* h = into_handle(std::move(f));
  uint64_t len = 0;
  const double* p = sorvan_get_f64_buffer(h, "x", &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(p[1], 2.5);
  EXPECT_EQ(p, h->blocks[0].columns[0].values<double>());  // zero copy

  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_get_f64_buffer(h, "n", &len), nullptr);
  EXPECT_EQ(sorvan_get_f64_buffer(h, "zz", &len), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Buffer] Column 'n' is not Float64\n[SorvaN Buffer] Column 'zz' not found\n");
  EXPECT_EQ(sorvan_get_f64_buffer(h, nullptr, &len), nullptr);
  EXPECT_EQ(sorvan_get_f64_buffer(h, "x", nullptr), nullptr);

  {
    std::vector<Column> c;
    c.push_back(make_f64_column(v));
    c.push_back(make_i64_column(std::vector<int64_t>{3, 4}));
    ASSERT_TRUE(add_block(*h, make_block({"x", "n"}, std::move(c))).ok());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorvan_get_f64_buffer(h, "x", &len), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[SorvaN Buffer] Zero-copy requires a single-block manager (2 blocks found)\n");
  sorvan_free_manager(h);
}

TEST(Handles, SingleColumnResult) {
  double v[] = {1, 2, 3};
  sorvan_frame* h = single_column_result(make_f64_column(v), "result_add");
  EXPECT_EQ(sorvan_get_row_count(h), 3);
  EXPECT_STREQ(sorvan_get_schema_json(h), R"({"columns":[{"name":"result_add","type":"Float64"}]})");
  sorvan_free_manager(h);
}

// Progress lines go through the report writer as one line each: a newline or
// a terminal command inside an argument reaches the console escaped.
TEST(ProgressLines, OneLineEachThroughTheReportWriter) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  report_progress(ReportChannel::Info, "[NATIVE CORE] Source: {}", "a\nb\x1b[2J.dat");
  report_progress(ReportChannel::Error, "[SorvaN GPU Sort] GPU Bitonic sort succeeded ({} elements).", 3);
  EXPECT_EQ(sorvan_legacy_ping("evil\n[NATIVE CORE] fake"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "[SorvaN GPU Sort] GPU Bitonic sort succeeded (3 elements).\n");
  EXPECT_EQ(out,
            "[NATIVE CORE] Source: a\\x0ab\\x1b[2J.dat\n"
            "\n[NATIVE CORE] --- DIRECT CONNECTION ESTABLISHED ---\n"
            "[NATIVE CORE] Received Handshake from: evil\\x0a[NATIVE CORE] fake\n"
            "[NATIVE CORE] Memory reserved for Zero-Copy Ingestion.\n"
            "[NATIVE CORE] sorvaN Engine v3.7 ready to receive pointers.\n"
            "[NATIVE CORE] ----------------------------------------\n\n");
}
