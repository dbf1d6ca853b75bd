// Text functions through the exported C functions: characters, full Unicode
// case mapping, White_Space trimming, substring tests and replacement, on
// ASCII and non-ASCII columns, with NULL rows, several blocks and bad bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/base/utf8.h"
#include "engine/compute/functions/string.h"
#include "fixtures.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

Frame text_frame(std::vector<std::string> v, std::vector<uint8_t> valid = {}) {
  return one_column_frame("s", text_column(v, valid));
}

std::vector<std::string> texts(sorvan_frame* h) {
  auto c = take_column(h);
  EXPECT_TRUE(c);
  if (!c) return {};
  EXPECT_EQ(c->dtype, ColumnType::utf8());
  return text_values(*c);
}

TEST(StrLen, CountsCharactersNotBytes) {
  Frame f = text_frame({"", "abc", "日本", "héllo", "\xff", "a\xe6\x97", "😀x"});
  auto col = take_column(sorvan_str_len(&f, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->dtype, ColumnType::int64());
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{0, 3, 2, 5, 0, 0, 2}));
  EXPECT_FALSE(col->validity);
  Frame ascii = text_frame({"", "abcdefghijklmnopq", "x"});
  col = take_column(sorvan_str_len(&ascii, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(i64_values(*col), (std::vector<int64_t>{0, 17, 1}));
}

TEST(StrCase, FullUnicodeMappings) {
  struct Case { const char* in; const char* lower; const char* upper; };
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
  std::vector<std::string> in, lower, upper;
  for (const Case& c : cases) {
    in.push_back(c.in);
    lower.push_back(c.lower);
    upper.push_back(c.upper);
  }
  Frame f = text_frame(in);
  EXPECT_EQ(texts(sorvan_str_lower(&f, "s")), lower);
  EXPECT_EQ(texts(sorvan_str_upper(&f, "s")), upper);
}

TEST(StrCase, AsciiColumnsKeepOffsetsAndNulls) {
  Frame f = text_frame({"Hello", "WORLD", "", "x-Y_z"}, {1, 0, 1, 1});
  auto col = take_column(sorvan_str_upper(&f, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->text(0), "HELLO");
  EXPECT_EQ(col->text(3), "X-Y_Z");
  EXPECT_EQ(validity_of(*col), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(texts(sorvan_str_lower(&f, "s"))[0], "hello");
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
  EXPECT_EQ(texts(sorvan_str_trim(&f, "s")), want);
  Frame ascii = text_frame({"  a b  ", "\tx", "y\n", "   "});
  EXPECT_EQ(texts(sorvan_str_trim(&ascii, "s")), (std::vector<std::string>{"a b", "x", "y", ""}));
}

TEST(StrContains, ByteExactCaseSensitive) {
  struct Case { const char* pattern; std::vector<uint8_t> want; };
  Frame f = text_frame({"abc", "xbcx", "ab", "cd", "", "日本語", "\xff" "bc"});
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
    EXPECT_EQ(std::vector<uint8_t>(col->data.begin(), col->data.end()), c.want) << c.pattern;
  }
}

TEST(StrReplace, NonOverlappingLeftToRight) {
  struct Case { const char* from; const char* to; std::vector<std::string> want; };
  Frame f = text_frame({"aaa", "abc", "", "日本", "xax"});
  const Case cases[] = {
      {"aa", "b", {"ba", "abc", "", "日本", "xax"}},
      {"", "-", {"-a-a-a-", "-a-b-c-", "-", "-日-本-", "-x-a-x-"}},
      {"a", "", {"", "bc", "", "日本", "xx"}},
      {"本", "X", {"aaa", "abc", "", "日X", "xax"}},
      {"x", "xx", {"aaa", "abc", "", "日本", "xxaxx"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(sorvan_str_replace(&f, "s", c.from, c.to)), c.want) << c.from;
}

TEST(StrFunctions, NullRowsStayNull) {
  Frame f = text_frame({"Ab ", "zz", " C"}, {1, 0, 1});
  const std::vector<uint8_t> want{1, 0, 1};
  for (sorvan_frame* h : {sorvan_str_len(&f, "s"), sorvan_str_lower(&f, "s"), sorvan_str_upper(&f, "s"),
                          sorvan_str_trim(&f, "s"), sorvan_str_contains(&f, "s", "z"),
                          sorvan_str_replace(&f, "s", "b", "x")}) {
    auto col = take_column(h);
    ASSERT_TRUE(col);
    EXPECT_EQ(validity_of(*col), want);
  }
}

TEST(StrFunctions, ColumnErrors) {
  Frame json = one_column_frame("j", text_column({"{}"}, {}, ColumnType::json()));
  Frame ints = one_column_frame("s", make_i64_column(std::vector<int64_t>{1}));
  Frame texts_ = text_frame({"a"});
  struct Case { const Frame* f; const char* col; std::string line; };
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
  std::string err = stderr_of([&] {
    EXPECT_EQ(sorvan_str_upper(nullptr, "s"), nullptr);
    EXPECT_EQ(sorvan_str_replace(&texts_, "s", "a", nullptr), nullptr);
    EXPECT_EQ(sorvan_str_contains(&texts_, "s", "\xc3"), nullptr);
  });
  EXPECT_EQ(err, "");
  // Without blocks: an empty result.
  Frame empty;
  auto col = take_column(sorvan_str_trim(&empty, "s"));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->len, 0u);
}

TEST(StrFunctions, SeveralBlocksAndManyRows) {
  // Rows across text chunks and parallel ranges; the second block mixes in
  // non-ASCII text, so both paths run on one column.
  std::vector<std::string> a, b;
  for (int i = 0; i < 40'000; ++i) a.push_back(" Row" + std::to_string(i) + " ");
  for (int i = 0; i < 30'000; ++i) b.push_back(i % 7 ? "ÄÖ" + std::to_string(i) : "x" + std::to_string(i));
  std::vector<std::vector<Column>> blocks(2);
  blocks[0].push_back(text_column(a));
  blocks[1].push_back(text_column(b));
  Frame f = blocks_frame({"s"}, std::move(blocks));
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  auto upper = texts(sorvan_str_upper(&f, "s"));
  auto trimmed = texts(sorvan_str_trim(&f, "s"));
  auto replaced = texts(sorvan_str_replace(&f, "s", "1", "one"));
  auto shrunk = texts(sorvan_str_replace(&f, "s", "Row", "R"));
  auto has = take_column(sorvan_str_contains(&f, "s", "99"));
  auto len = take_column(sorvan_str_len(&f, "s"));
  ASSERT_EQ(upper.size(), all.size());
  ASSERT_TRUE(has && len);
  for (std::size_t i = 0; i < all.size(); i += 101) {
    EXPECT_EQ(upper[i], utf8_upper(all[i]));
    EXPECT_EQ(trimmed[i], std::string(utf8_trim(all[i])));
    std::string r = all[i];
    for (std::size_t p = r.find('1'); p != std::string::npos; p = r.find('1', p + 3)) r.replace(p, 1, "one");
    EXPECT_EQ(replaced[i], r);
    std::string k = all[i];
    if (k.find("Row") != std::string::npos) k.replace(k.find("Row"), 3, "R");
    EXPECT_EQ(shrunk[i], k);
    EXPECT_EQ(has->data[i], all[i].find("99") != std::string::npos) << all[i];
    EXPECT_EQ(len->values<int64_t>()[i], static_cast<int64_t>(all[i].size() - (all[i].rfind("ÄÖ", 0) == 0 ? 2 : 0)));
  }
}

}  // namespace

namespace {

TEST(StrReplace, RunsOfRowsMatchRowByRow) {
  // Hits that touch row ends, empty rows, rows that are not UTF-8 on their
  // own (a sequence cut across two rows) and NULL rows: the run-wide search
  // must give what the row-by-row rule gives.
  const std::vector<std::string> rows{"aXa", "", "a", "Xa", "aaXX", "\xc3", "\xa9X", "日X本", "X", "", "XX"};
  auto by_row = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (const std::string& r : rows) {
      std::string s = utf8_valid(reinterpret_cast<const uint8_t*>(r.data()), r.size()) ? r : "";
      for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
      out.push_back(s);
    }
    return out;
  };
  Frame f = text_frame(rows);
  for (auto [from, to] : {std::pair<std::string, std::string>{"X", "--"}, {"aX", ""}, {"Xa", "Y"}, {"XX", "X"}, {"本", "b"},
                          {"a", "b"}, {"日X", "本"}}) {
    EXPECT_EQ(texts(sorvan_str_replace(&f, "s", from.c_str(), to.c_str())), by_row(from, to)) << from;
  }
  std::vector<std::string> valid_rows;
  for (const std::string& r : rows)
    if (utf8_valid(reinterpret_cast<const uint8_t*>(r.data()), r.size())) valid_rows.push_back(r);
  Frame nulls = text_frame(valid_rows, std::vector<uint8_t>(valid_rows.size(), 1));
  Frame plain = text_frame(valid_rows);
  EXPECT_EQ(texts(sorvan_str_replace(&nulls, "s", "X", "--")), texts(sorvan_str_replace(&plain, "s", "X", "--")));
}

}  // namespace

namespace {

// The rule each function follows, row by row, for a non-NULL cell.
std::string usable_text(const std::string& s) {
  return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ? s : std::string();
}
int64_t chars_of(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : usable_text(s)) n += (c & 0xC0) != 0x80;
  return n;
}
std::string replaced(const std::string& cell, const std::string& from, const std::string& to) {
  const std::string s = usable_text(cell);
  std::string out;
  if (from.empty()) {
    for (std::size_t k = 0; k < s.size();) {
      std::size_t bad = 0;
      const std::size_t w = utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()), s.size(), k, bad);
      out += to;
      out.append(s, k, w);
      k += w;
    }
    return out + to;
  }
  std::size_t pos = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  return out + s.substr(pos);
}

// A column of many rows of every kind (ASCII, mixed, cut sequences, NULLs,
// empty), cut into blocks of uneven sizes: tiny blocks, blocks larger than a
// task, an all-ASCII block, a block with NULLs only in part of it.
struct Mixed {
  std::vector<std::string> cells;
  std::vector<uint8_t> valid;
  Frame frame;
};
Mixed mixed_frame() {
  const std::vector<std::string> kinds{
      "", "abc", "  Pad me \t", "MiXeD ÄÖü", "Ünïcödé_Ωμέγα_7_日本", "ΟΔΟΣ ΣΑΣ", "İstanbul", "\xc3", "\xa9xy",
      "a\xff" "b", " \u3000wide\u3000 ", "cust_77", "7", "77", "x77x", "ǅ ﬁ ß", "ẞ K Ⱥ", "😀 ok",
      // overlong, surrogate, beyond U+10FFFF, cut three- and four-byte sequences
      "é\xc0\xaf", "Ω\xe0\x80\xaf", "Ω\xed\xa0\x80", "Ω\xf4\x90\x80\x80", "Ω\xf5\x80", "Ä\xe6\x97", "Ä\xf0\x9f\x98"};
  const std::vector<std::size_t> sizes{1, 3, 40'000, 2, 7, 33'000, 1'100, 5};
  Mixed m;
  std::vector<std::vector<Column>> blocks;
  std::size_t at = 0;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    std::vector<std::string> cells;
    std::vector<uint8_t> valid;
    for (std::size_t i = 0; i < sizes[b]; ++i, ++at) {
      // block 2 is ASCII only; blocks 1 and 5 have NULLs
      std::string s = b == 2 ? "Row " + std::to_string(at) + (at % 3 ? " cust_" : "77 ") : kinds[(at * 7 + b) % kinds.size()];
      if (at % 11 == 0 && b != 2) s += std::to_string(at);
      cells.push_back(s);
      valid.push_back((b == 1 || b == 5) && at % 5 == 0 ? 0 : 1);
    }
    m.cells.insert(m.cells.end(), cells.begin(), cells.end());
    m.valid.insert(m.valid.end(), valid.begin(), valid.end());
    blocks.emplace_back();
    blocks.back().push_back(text_column(cells, b == 1 || b == 5 ? valid : std::vector<uint8_t>{}));
  }
  m.frame = blocks_frame({"s"}, std::move(blocks));
  return m;
}

TEST(StrFunctions, EveryPathAgreesWithTheRowRule) {
  const Mixed m = mixed_frame();
  const std::size_t n = m.cells.size();
  auto check_texts = [&](const char* what, const Result<Column>& r, auto&& want) {
    ASSERT_TRUE(r.ok()) << what;
    ASSERT_EQ(r->len, n) << what;
    EXPECT_EQ(validity_of(*r), m.valid) << what;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n && bad < 5; ++i) {
      const std::string expect = m.valid[i] ? want(m.cells[i]) : std::string();
      if (r->text(i) != expect) {
        ++bad;
        ADD_FAILURE() << what << " row " << i << " of '" << m.cells[i] << "': '" << r->text(i) << "' want '" << expect << "'";
      }
    }
  };
  check_texts("lower", str_lower(m.frame, "s"), [](const std::string& s) { return utf8_lower(usable_text(s)); });
  check_texts("upper", str_upper(m.frame, "s"), [](const std::string& s) { return utf8_upper(usable_text(s)); });
  check_texts("trim", str_trim(m.frame, "s"), [](const std::string& s) { return std::string(utf8_trim(usable_text(s))); });
  struct Swap { const char* from; const char* to; };
  for (const Swap& c : {Swap{"cust_", "c-"}, Swap{"7", "seven"}, Swap{"77", "7"}, Swap{"", "|"}, Swap{"Σ", ""},
                        Swap{"xy", "xy"}, Swap{" ", ""}}) {
    check_texts(c.from, str_replace(m.frame, "s", c.from, c.to),
                [&](const std::string& s) { return replaced(s, c.from, c.to); });
  }
  auto len = str_len(m.frame, "s");
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(validity_of(*len), m.valid);
  for (std::size_t i = 0; i < n; ++i) {
    if (m.valid[i]) {
      ASSERT_EQ(len->values<int64_t>()[i], chars_of(m.cells[i])) << i << " " << m.cells[i];
    }
  }
  for (const char* pattern : {"77", "7", "cust_", "Ω", "Row 4", "\u3000w", "zzz", "ab"}) {
    auto has = str_contains(m.frame, "s", pattern);
    ASSERT_TRUE(has.ok());
    EXPECT_EQ(validity_of(*has), m.valid);
    for (std::size_t i = 0; i < n; ++i) {
      if (m.valid[i]) {
        ASSERT_EQ(has->data[i], usable_text(m.cells[i]).find(pattern) != std::string::npos) << pattern << " row " << i;
      }
    }
  }
}

TEST(StrLower, EveryCodePointMatchesTheCaseMapper) {
  // Each character alone and between letters (capital sigma changes form
  // with its neighbours), against the full case mapping.
  std::vector<std::string> cells;
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    if (c < 0x80) s = static_cast<char>(c);
    else if (c < 0x800) s = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      s = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    else
      s = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    cells.push_back(c % 3 ? s : "Aé" + s + "Xyz");
  }
  Frame f = text_frame(cells);
  auto lower = str_lower(f, "s");
  ASSERT_TRUE(lower.ok());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < cells.size() && bad < 5; ++i)
    if (lower->text(i) != utf8_lower(cells[i])) {
      ++bad;
      ADD_FAILURE() << "row " << i << " '" << cells[i] << "': '" << lower->text(i) << "' want '" << utf8_lower(cells[i]) << "'";
    }
}

TEST(StrFunctions, BrokenOffsetsAreRefused) {
  struct Case { std::vector<uint32_t> off; std::string error; };
  const Case cases[] = {
      {{0, 2, 1, 3}, "Column 's' has falling offsets"},
      {{0, 1, 9}, "Column 's' has offsets beyond its data"},
      {{1, 1, 3}, ""},  // offsets may start above 0
  };
  for (const Case& c : cases) {
    Column col(ColumnType::utf8());
    col.len = c.off.size() - 1;
    col.offsets.emplace(c.off.data(), c.off.size());
    col.data.append(reinterpret_cast<const uint8_t*>("xAbc"), 4);
    Frame f = one_column_frame("s", std::move(col));
    for (auto r : {str_len(f, "s"), str_upper(f, "s"), str_trim(f, "s"), str_contains(f, "s", "b"), str_replace(f, "s", "b", "c")}) {
      if (c.error.empty()) {
        EXPECT_TRUE(r.ok());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_value().message, c.error);
      }
    }
  }
  Column col(ColumnType::utf8());
  col.len = 2;
  col.offsets.emplace(std::initializer_list<uint32_t>{1, 1, 3});
  col.data.append(reinterpret_cast<const uint8_t*>("xAb"), 3);
  Frame f = one_column_frame("s", std::move(col));
  auto up = str_upper(f, "s");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(text_values(*up), (std::vector<std::string>{"", "AB"}));
}

}  // namespace

namespace {

TEST(StrCase, ResultsLongerOrShorterThanTheirInput) {
  // Whole columns whose case mapping grows (İ, ŉ, Ⱥ) or shrinks (ẞ, K), over
  // blocks larger than one task: the bytes leave their input's place.
  for (const char* cell : {"İ", "ŉx", "Ⱥ", "ẞ", "\u212a", "aİ\u212a"}) {
    std::vector<std::vector<Column>> blocks(2);
    std::vector<std::string> cells;
    for (int b = 0; b < 2; ++b) {
      std::vector<std::string> part;
      for (int i = 0; i < 40'000; ++i) part.push_back(i % 9 ? std::string(cell) : "Q" + std::to_string(i));
      cells.insert(cells.end(), part.begin(), part.end());
      blocks[b].push_back(text_column(part));
    }
    Frame f = blocks_frame({"s"}, std::move(blocks));
    for (bool upper : {false, true}) {
      auto r = upper ? str_upper(f, "s") : str_lower(f, "s");
      ASSERT_TRUE(r.ok());
      const std::vector<std::string> got = text_values(*r);
      ASSERT_EQ(got.size(), cells.size());
      for (std::size_t i = 0; i < cells.size(); i += 7)
        ASSERT_EQ(got[i], upper ? utf8_upper(cells[i]) : utf8_lower(cells[i])) << cell << " row " << i;
      EXPECT_EQ(got.back(), upper ? utf8_upper(cells.back()) : utf8_lower(cells.back()));
    }
  }
}

}  // namespace
