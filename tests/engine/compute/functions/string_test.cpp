// The text function routines against the row-by-row rule: every path over
// mixed columns, every code point, broken offsets and results longer or
// shorter than their input.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/base/number_text.h"
#include "engine/base/utf8.h"
#include "engine/compute/functions/string.h"
#include "fixtures.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Builds a one-column frame named "s" from the given cells, passing the validity vector to
// text_column as given (empty by default).
Frame text_frame(std::vector<std::string> v, std::vector<uint8_t> valid = {}) {
  return one_column_frame("s", text_column(v, valid));
}

}  // namespace

namespace {

// The rule each function follows, row by row, for a non-NULL cell.
std::string usable_text(const std::string& s) {
  // A cell that fails UTF-8 validation counts as empty text, so every reference below maps broken
  // input to "". For example, the lone "\xc3" yields "" and so has length 0.
  return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size()) ? s : std::string();
}
// Counts code points by counting the bytes that are not continuation bytes (10xxxxxx) of the
// usable text. "ß" (0xC3 0x9F) gives 1, and an invalid cell gives 0.
int64_t chars_of(const std::string& s) {
  int64_t n = 0;
  for (unsigned char c : usable_text(s)) n += (c & 0xC0) != 0x80;
  return n;
}
// The row rule for str_replace. An empty `from` puts `to` before every character and once at the
// end, so ("ab", "", "|") gives "|a|b|" and an empty or invalid cell gives "|".
std::string replaced(const std::string& cell, const std::string& from, const std::string& to) {
  const std::string s = usable_text(cell);
  std::string out;
  if (from.empty()) {
    for (std::size_t k = 0; k < s.size();) {
      std::size_t bad = 0;
      // Steps by whole UTF-8 sequences so that `to` is never put inside a multi-byte character.
      const std::size_t w = utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()), s.size(), k, bad);
      out += to;
      out.append(s, k, w);
      k += w;
    }
    return out + to;
  }
  // Non-empty `from` is replaced at left-to-right matches that do not overlap, and the search
  // resumes after each match. ("777", "77", "7") finds "77" at 0, sets pos to 2, finds nothing
  // more, and returns "7" + "7".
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
  // The whole column flattened in row order: cells and their 0/1 validity, matching what `frame`
  // holds block by block.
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
  // Block sizes total 74118 rows. The 40000- and 33000-row blocks are the large ones.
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
      // Every eleventh row outside block 2 gets its row number appended, so the same kind appears
      // with different tails.
      if (at % 11 == 0 && b != 2) s += std::to_string(at);
      cells.push_back(s);
      // Only blocks 1 and 5 get NULLs, at rows where at % 5 == 0. Every other row is recorded as
      // valid, because those blocks are built without a validity vector.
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
  // Checks length, validity and each valid row against want(cell). NULL rows are expected to read
  // as "". It stops reporting after five mismatches.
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
  // The references run on usable_text, so invalid cells must come out as "" from each function.
  check_texts("lower", str_lower(m.frame, "s"), [](const std::string& s) { return utf8_lower(usable_text(s)); });
  check_texts("upper", str_upper(m.frame, "s"), [](const std::string& s) { return utf8_upper(usable_text(s)); });
  check_texts("trim", str_trim(m.frame, "s"), [](const std::string& s) { return std::string(trim_unicode(usable_text(s))); });
  struct Swap { const char* from; const char* to; };
  // The swaps cover longer output, shorter output, an empty `from` (insert around each character),
  // deleting a multi-byte character, and a `to` equal to its `from`.
  for (const Swap& c : {Swap{"cust_", "c-"}, Swap{"7", "seven"}, Swap{"77", "7"}, Swap{"", "|"}, Swap{"Σ", ""},
                        Swap{"xy", "xy"}, Swap{" ", ""}}) {
    check_texts(c.from, str_replace(m.frame, "s", c.from, c.to),
                [&](const std::string& s) { return replaced(s, c.from, c.to); });
  }
  // str_len must give the code-point count of chars_of for every valid row, with the same NULLs.
  auto len = str_len(m.frame, "s");
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(validity_of(*len), m.valid);
  for (std::size_t i = 0; i < n; ++i) {
    if (m.valid[i]) {
      ASSERT_EQ(len->values<int64_t>()[i], chars_of(m.cells[i])) << i << " " << m.cells[i];
    }
  }
  // Contains is a byte-substring test on the usable text, so an invalid cell contains no non-empty
  // pattern. "ab" matches "abc", and "Row 4" only matches block 2 rows.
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

// One row for each scalar value from 0 to 0x10FFFF, skipping surrogates, which gives 1112064 rows.
TEST(StrLower, EveryCodePointMatchesTheCaseMapper) {
  // Each character alone and between letters (capital sigma changes form
  // with its neighbours), against the full case mapping.
  std::vector<std::string> cells;
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    // Hand-written UTF-8 encoding: one byte below 0x80, two below 0x800, three below 0x10000,
    // otherwise four. For example, U+00E9 becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    if (c < 0x80) s = static_cast<char>(c);
    else if (c < 0x800) s = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      s = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    else
      s = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
           static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    // Code points divisible by 3 are wrapped as "Aé" + s + "Xyz", so context-dependent mappings
    // are exercised. The others stand alone.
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
    // The row count is one less than the number of offsets. The data is the four bytes "xAbc".
    col.len = c.off.size() - 1;
    col.offsets.emplace(c.off.data(), c.off.size());
    col.data.append(reinterpret_cast<const uint8_t*>("xAbc"), 4);
    Frame f = one_column_frame("s", std::move(col));
    // Each of the five functions must either refuse with the same message or succeed.
    for (auto r : {str_len(f, "s"), str_upper(f, "s"), str_trim(f, "s"), str_contains(f, "s", "b"), str_replace(f, "s", "b", "c")}) {
      if (c.error.empty()) {
        EXPECT_TRUE(r.ok());
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_value().message, c.error);
      }
    }
  }
  // Offsets 1, 1, 3 over "xAb": row 0 is empty and row 1 is "Ab". The leading "x" lies before the
  // first offset and belongs to no row.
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
      // Every ninth row (i % 9 == 0) is "Q<i>" rather than the cell. Two blocks of 40000 give
      // 80000 rows.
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
      // Checks every seventh row plus the last row.
      for (std::size_t i = 0; i < cells.size(); i += 7)
        ASSERT_EQ(got[i], upper ? utf8_upper(cells[i]) : utf8_lower(cells[i])) << cell << " row " << i;
      EXPECT_EQ(got.back(), upper ? utf8_upper(cells.back()) : utf8_lower(cells.back()));
    }
  }
}

}  // namespace
