/*
 * Checks the C-interface helpers directly, without going through a full export. It covers C
 * strings turned into checked UTF-8 text, the per-thread result string slot, owned strings
 * released by either free export, one column wrapped into a frame handle, and progress lines
 * routed to stdout or stderr. Each test compares the exact returned text or the captured console
 * output.
 */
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
  // Each invalid case gives the length of the bad sequence and where it starts. For example,
  // "ab\xFF" fails with 1 byte from index 2. A sequence cut short by the end of the text gets the
  // separate "incomplete" wording instead.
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
      // Valid input must come back byte for byte unchanged, multi-byte sequences included.
      ASSERT_TRUE(r.ok()) << c.bytes;
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A null pointer has its own error text rather than a UTF-8 message.
  auto n = c_str_to_string(nullptr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "Null pointer");
}

TEST(ResultSlot, PerThreadAndReplacedByNextCall) {
  // The pointer from the first call is read after another thread has set its own result. It still
  // holds "first", so one thread's call does not overwrite another thread's result.
  const char* a = set_result_string("first");
  std::string other;
  std::thread t([&] { other = set_result_string("other thread"); });
  t.join();
  EXPECT_STREQ(a, "first");
  EXPECT_EQ(other, "other thread");
  // Text with an embedded NUL comes back as an empty C string, not as the part before the NUL.
  const char* b = set_result_string(std::string("with\0nul", 8));
  EXPECT_STREQ(b, "");
  // After the NUL case, ordinary text is returned intact again on the same thread.
  const char* c = set_result_string("next");
  EXPECT_STREQ(c, "next");
}

TEST(OwnedStrings, ReleasedByEitherName) {
  char* s = make_owned_string("abc");
  EXPECT_STREQ(s, "abc");
  // Memory from make_owned_string can be released with sorvan_free_string or with
  // sorvan_lazy_free_str.
  sorvan_free_string(s);
  sorvan_lazy_free_str(make_owned_string(""));
}

TEST(Handles, SingleColumnResult) {
  double v[] = {1, 2, 3};
  // The new handle holds the one column under the given name. The schema JSON shows that name with
  // type Float64, and the handle is released with sorvan_free_manager.
  sorvan_frame* h = single_column_result(make_f64_column(v), "result_add");
  EXPECT_EQ(sorvan_get_row_count(h), 3);
  EXPECT_STREQ(sorvan_get_schema_json(h), R"({"columns":[{"name":"result_add","type":"Float64"}]})");
  sorvan_free_manager(h);
}

// Progress lines go through the report writer as one line each: a newline or
// a terminal command inside an argument reaches the console escaped.
TEST(ProgressLines, OneLineEachThroughTheReportWriter) {
  // Both streams are captured so the Info and Error channels can be told apart.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The argument's newline and escape byte are written as \x0a and \x1b, so the whole line stays
  // one stdout line.
  report_progress(ReportChannel::Info, "[NATIVE CORE] Source: {}", "a\nb\x1b[2J.dat");
  // The Error channel goes to stderr, with the number formatted into the line.
  report_progress(ReportChannel::Error, "[SorvaN GPU Sort] GPU Bitonic sort succeeded ({} elements).", 3);
  // The ping export returns 1 and prints its banner block on stdout. The newline in the handshake
  // name is escaped, so the text after it stays on the "Received Handshake" line.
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
