// The text exports: characters, full Unicode case mapping, White_Space
// trimming, substring tests and replacement, on ASCII and non-ASCII columns,
// with NULL rows and several blocks.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/base/number_text.h"
#include "engine/base/utf8.h"
#include "engine/compute/functions/string.h"
#include "compute/functions/fixtures.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Every test's input column is named "s", so each export call below passes "s" as the column name.
Frame text_frame(std::vector<std::string> v, std::vector<uint8_t> valid = {}) {
  return one_column_frame("s", text_column(v, valid));
}

// Takes ownership of the returned handle through take_column, checks that the result is a Utf8
// column, and returns its texts. A null handle records a failure and yields an empty vector, so
// the caller's comparison fails instead of crashing.
std::vector<std::string> str_texts(sorvan_frame* h) {
  auto c = take_column(h);
  EXPECT_TRUE(c);
  // The early return is needed because EXPECT_TRUE does not stop the test, and text_values would
  // otherwise dereference an empty result.
  if (!c) return {};
  EXPECT_EQ(c->dtype, ColumnType::utf8());
  return text_values(*c);
}

}  // namespace

TEST(StrLen, CountsCharactersNotBytes) {
  // Rows that are not UTF-8 count as 0, including "a\xe6\x97", whose leading "a" is valid. The
  // other counts are characters, not bytes: "日本" is 6 bytes but 2 characters, "héllo" is 6 bytes
  // but 5, and "😀x" is 5 bytes but 2.
  Frame f = text_frame({"", "abc", "日本", "héllo", "\xff", "a\xe6\x97", "😀x"});
  auto col = take_column(sorvan_str_len(&f, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->dtype, ColumnType::int64());
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{0, 3, 2, 5, 0, 0, 2}));
  // No input row is NULL here, so the int64 result carries no validity mask at all.
  EXPECT_FALSE(col->validity);
  // An all-ASCII column, where byte and character counts agree, for example 17 bytes and 17
  // characters in the second row.
  Frame ascii = text_frame({"", "abcdefghijklmnopq", "x"});
  col = take_column(sorvan_str_len(&ascii, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{0, 17, 1}));
}

TEST(StrCase, FullUnicodeMappings) {
  struct Case { const char* in; const char* lower; const char* upper; };
  // Each row checks one rule of full mapping. Uppercase "ß" becomes "SS". A word-final Σ
  // lowercases to ς, while other Σ become σ. The title-case ǅ maps to ǆ and Ǆ. The ﬁ ligature
  // uppercases to "FI". İ lowercases to i plus a combining dot. A row that is not UTF-8 becomes
  // the empty text in both directions. Several outputs differ in byte length from their inputs.
  const Case cases[] = {
      {"straße", "straße", "STRASSE"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},            // final sigma at the end of the word
      {"ΣΑΣ ΟΣ", "σας ος", "ΣΑΣ ΟΣ"},
      {"ÀB", "àb", "ÀB"},
      {"ǅungla", "ǆungla", "ǄUNGLA"},     // title-case letter
      {"ﬁx", "ﬁx", "FIX"},                // ligature expands
      {"İ", "i̇", "İ"},                    // language-independent dotted capital I
      {"MiXeD 123", "mixed 123", "MIXED 123"},
      {"", "", ""},
      {"\xff" "A", "", ""},                 // not UTF-8: the empty text
  };
  // The cases are split into three parallel vectors so that one input frame serves both exports.
  std::vector<std::string> in, lower, upper;
  for (const Case& c : cases) {
    in.push_back(c.in);
    lower.push_back(c.lower);
    upper.push_back(c.upper);
  }
  Frame f = text_frame(in);
  // Both calls read the same frame f, so the upper results are checked against the original input,
  // not against the lowered text.
  EXPECT_EQ(str_texts(sorvan_str_lower(&f, "s")), lower);
  EXPECT_EQ(str_texts(sorvan_str_upper(&f, "s")), upper);
}

TEST(StrCase, AsciiColumnsKeepOffsetsAndNulls) {
  // Row 1 is NULL; only its mask bit is checked, never its text.
  Frame f = text_frame({"Hello", "WORLD", "", "x-Y_z"}, {1, 0, 1, 1});
  auto col = take_column(sorvan_str_upper(&f, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->text(0), "HELLO");
  // Row 3 comes after a NULL row and an empty row, so a correct "X-Y_Z" shows that the output
  // offsets still line up.
  EXPECT_EQ(col->text(3), "X-Y_Z");
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(str_texts(sorvan_str_lower(&f, "s"))[0], "hello");
}

TEST(StrTrim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\u3000x\u3000", "x"},
      {"\u0085\u00a0x y\u2029\u202f", "x y"},
      {"a\u3000b", "a\u3000b"},
      {" \v\f\r", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
      {"\x1c" "x", "\x1c" "x"},
      {"", ""},
      {" \xff ", ""},
  };
  std::vector<std::string> in, want;
  for (const Case& c : cases) {
    in.push_back(c.in);
    want.push_back(c.want);
  }
  Frame f = text_frame(in);
  EXPECT_EQ(str_texts(sorvan_str_trim(&f, "s")), want);
  // The all-ASCII column runs the other path; a row made only of spaces trims to the empty text.
  Frame ascii = text_frame({"  a b  ", "\tx", "y\n", "   "});
  EXPECT_EQ(str_texts(sorvan_str_trim(&ascii, "s")), (std::vector<std::string>{"a b", "x", "y", ""}));
}

TEST(StrContains, ByteExactCaseSensitive) {
  struct Case { const char* pattern; std::vector<uint8_t> want; };
  // The last row is not UTF-8, so it matches no pattern except the empty one, even though its
  // bytes end in "bc".
  Frame f = text_frame({"abc", "xbcx", "ab", "cd", "", "日本語", "\xff" "bc"});
  // Matching is byte-exact and case-sensitive, so "B" finds nothing. The empty pattern matches
  // every row, including the empty one. "本" matches only inside "日本語".
  const Case cases[] = {
      {"bc", {1, 1, 0, 0, 0, 0, 0}},
      {"B", {0, 0, 0, 0, 0, 0, 0}},
      {"", {1, 1, 1, 1, 1, 1, 1}},
      {"bcd", {0, 0, 0, 0, 0, 0, 0}},  // "ab" + "cd" touch but no row holds it
      {"本", {0, 0, 0, 0, 0, 1, 0}},
      {"abc", {1, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto col = take_column(sorvan_str_contains(&f, "s", c.pattern));
    ASSERT_TRUE(col);
    EXPECT_EQ(col->dtype, ColumnType::boolean());
    // The boolean column is compared as its raw data bytes, with one 1 or 0 per row.
    EXPECT_EQ(std::vector<uint8_t>(col->data.begin(), col->data.end()), c.want) << c.pattern;
  }
}

TEST(StrReplace, NonOverlappingLeftToRight) {
  struct Case { const char* from; const char* to; std::vector<std::string> want; };
  Frame f = text_frame({"aaa", "abc", "", "日本", "xax"});
  // Matches are found left to right and do not overlap, so "aaa" with "aa"→"b" gives "ba". The
  // empty pattern inserts the replacement at each character boundary, including both ends; "-日-本-"
  // shows that boundaries fall between characters, not bytes. With "x"→"xx", the inserted text is
  // not searched again, so "xax" becomes "xxaxx".
  const Case cases[] = {
      {"aa", "b", {"ba", "abc", "", "日本", "xax"}},
      {"", "-", {"-a-a-a-", "-a-b-c-", "-", "-日-本-", "-x-a-x-"}},
      {"a", "", {"", "bc", "", "日本", "xx"}},
      {"本", "X", {"aaa", "abc", "", "日X", "xax"}},
      {"x", "xx", {"aaa", "abc", "", "日本", "xxaxx"}},
  };
  for (const Case& c : cases) EXPECT_EQ(str_texts(sorvan_str_replace(&f, "s", c.from, c.to)), c.want) << c.from;
}

TEST(StrFunctions, NullRowsStayNull) {
  Frame f = text_frame({"Ab ", "zz", " C"}, {1, 0, 1});
  const std::vector<uint8_t> want{1, 0, 1};
  // The loop covers every export, including len and contains, whose outputs are not text; each one
  // must keep row 1 NULL.
  for (sorvan_frame* h : {sorvan_str_len(&f, "s"), sorvan_str_lower(&f, "s"), sorvan_str_upper(&f, "s"),
                          sorvan_str_trim(&f, "s"), sorvan_str_contains(&f, "s", "z"),
                          sorvan_str_replace(&f, "s", "b", "x")}) {
    auto col = take_column(h);
    ASSERT_TRUE(col);
    EXPECT_EQ(validity_of(*col), want);
  }
}

TEST(StrFunctions, ColumnErrors) {
  // Json is rejected even though its column is built from text, as the expected line for "j"
  // shows.
  Frame json = one_column_frame("j", text_column({"{}"}, {}, ColumnType::json()));
  Frame ints = one_column_frame("s", make_i64_column(std::vector<int64_t>{1}));
  Frame texts_ = text_frame({"a"});
  struct Case { const Frame* f; const char* col; std::string line; };
  // Each failure returns null and prints exactly one stderr line that names the export, the
  // column, and either the actual and expected type or that the column was not found.
  const Case cases[] = {
      {&json, "j", "[SorvaN str_len] Column 'j' is Json, expected Utf8\n"},
      {&ints, "s", "[SorvaN str_len] Column 's' is Int64, expected Utf8\n"},
      {&texts_, "t", "[SorvaN str_len] Column 't' not found in block\n"},
  };
  for (const Case& c : cases) {
    sorvan_frame* h = nullptr;
    std::string err = stderr_of([&] { h = sorvan_str_len(c.f, c.col); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(err, c.line);
  }
  // A null frame, a null replacement, or a pattern that is not UTF-8 also returns null, but prints
  // nothing.
  std::string err = stderr_of([&] {
    EXPECT_EQ(sorvan_str_upper(nullptr, "s"), nullptr);
    EXPECT_EQ(sorvan_str_replace(&texts_, "s", "a", nullptr), nullptr);
    EXPECT_EQ(sorvan_str_contains(&texts_, "s", "\xc3"), nullptr);
  });
  EXPECT_EQ(err, "");
  // Without blocks: an empty result.
  Frame empty;
  // Even though no column "s" was ever added, trim on a frame without blocks returns a valid
  // zero-length column rather than null.
  auto col = take_column(sorvan_str_trim(&empty, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->len, 0u);
}

TEST(StrFunctions, SeveralBlocksAndManyRows) {
  // Rows across text chunks and parallel ranges; the second block mixes in
  // non-ASCII text, so both paths run on one column.
  std::vector<std::string> a, b;
  for (int i = 0; i < 40'000; ++i) a.push_back(" Row" + std::to_string(i) + " ");
  // Rows where i % 7 is nonzero start with the non-ASCII "ÄÖ"; every seventh row starts with an
  // ASCII "x".
  for (int i = 0; i < 30'000; ++i) b.push_back(i % 7 ? "ÄÖ" + std::to_string(i) : "x" + std::to_string(i));
  std::vector<std::vector<Column>> blocks(2);
  blocks[0].push_back(text_column(a));
  blocks[1].push_back(text_column(b));
  Frame f = blocks_frame({"s"}, std::move(blocks));
  // The expected rows are the rows of block 0 followed by the rows of block 1, in the same order
  // as the export output.
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  auto upper = str_texts(sorvan_str_upper(&f, "s"));
  auto trimmed = str_texts(sorvan_str_trim(&f, "s"));
  auto replaced = str_texts(sorvan_str_replace(&f, "s", "1", "one"));
  auto shrunk = str_texts(sorvan_str_replace(&f, "s", "Row", "R"));
  auto has = take_column(sorvan_str_contains(&f, "s", "99"));
  auto len = take_column(sorvan_str_len(&f, "s"));
  ASSERT_EQ(upper.size(), all.size());
  ASSERT_TRUE(has && len);
  // A step of 101 samples about 694 rows spread over both blocks.
  for (std::size_t i = 0; i < all.size(); i += 101) {
    EXPECT_EQ(upper[i], utf8_upper(all[i]));
    EXPECT_EQ(trimmed[i], std::string(trim_unicode(all[i])));
    std::string r = all[i];
    // Each search resumes at p + 3, just past the inserted "one", which mirrors non-overlapping
    // replacement; for example, "11" becomes "oneone".
    for (std::size_t p = r.find('1'); p != std::string::npos; p = r.find('1', p + 3)) r.replace(p, 1, "one");
    EXPECT_EQ(replaced[i], r);
    std::string k = all[i];
    // Only block 0 rows contain "Row", and each contains it once, so a single replacement is
    // enough.
    if (k.find("Row") != std::string::npos) k.replace(k.find("Row"), 3, "R");
    EXPECT_EQ(shrunk[i], k);
    EXPECT_EQ(has->data[i], all[i].find("99") != std::string::npos) << all[i];
    // Each of Ä and Ö takes two bytes but is one character, so rows starting with "ÄÖ" have 2
    // fewer characters than bytes; for example, "ÄÖ15" is 6 bytes and 4 characters. The rfind(…,
    // 0) == 0 test is a starts-with check.
    EXPECT_EQ(len->values<int64_t>()[i], static_cast<int64_t>(all[i].size() - (all[i].rfind("ÄÖ", 0) == 0 ? 2 : 0)));
  }
}

TEST(StrReplace, RunsOfRowsMatchRowByRow) {
  // Hits that touch row ends, empty rows, rows that are not UTF-8 on their
  // own (a sequence cut across two rows) and NULL rows: the run-wide search
  // must give what the row-by-row rule gives.
  const std::vector<std::string> rows{"aXa", "", "a", "Xa", "aaXX", "\xc3", "\xa9X", "日X本", "X", "", "XX"};
  // The reference rule: a row that is not UTF-8 becomes empty, then matches are replaced within
  // that row alone.
  auto by_row = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (const std::string& r : rows) {
      std::string s = utf8_valid(reinterpret_cast<const uint8_t*>(r.data()), r.size()) ? r : "";
      // Searching again from p + to.size() skips the inserted text, so "X"→"--" never re-matches
      // its own output, and "XX"→"X" turns "aaXX" into "aaX".
      for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
      out.push_back(s);
    }
    return out;
  };
  Frame f = text_frame(rows);
  for (auto [from, to] : {std::pair<std::string, std::string>{"X", "--"}, {"aX", ""}, {"Xa", "Y"}, {"XX", "X"}, {"本", "b"},
                          {"a", "b"}, {"日X", "本"}}) {
    EXPECT_EQ(str_texts(sorvan_str_replace(&f, "s", from.c_str(), to.c_str())), by_row(from, to)) << from;
  }
  // Drops the two rows that are not UTF-8, so that the NULL-mask comparison below runs on valid
  // texts only.
  std::vector<std::string> valid_rows;
  for (const std::string& r : rows)
    if (utf8_valid(reinterpret_cast<const uint8_t*>(r.data()), r.size())) valid_rows.push_back(r);
  // An all-ones validity mask and no mask at all must give the same replaced texts.
  Frame nulls = text_frame(valid_rows, std::vector<uint8_t>(valid_rows.size(), 1));
  Frame plain = text_frame(valid_rows);
  EXPECT_EQ(str_texts(sorvan_str_replace(&nulls, "s", "X", "--")), str_texts(sorvan_str_replace(&plain, "s", "X", "--")));
}
