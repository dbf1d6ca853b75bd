// Text value columns in every aggregate road (hash group-by, its in-place
// selection, chunked and streamed group-by, pivot): numbers held as text
// aggregate, the empty text reads as 0, NULL cells are left out, Count reads
// no value, and a text that is no number fails the call with its column, its
// row and the text shown safely.
#include "engine/compute/groupby_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "engine/compute/groupby.h"
#include "engine/compute/groupby_chunked.h"
#include "engine/compute/groupby_stream.h"
#include "engine/compute/reshape/reshape.h"
#include "engine/formats/srvn/writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TextNumber, FormsTrimmingAndRefusals) {
  struct Case {
    std::string text;
    std::optional<double> want;  // nullopt: not a number
  } cases[] = {
      {"3.5", 3.5},
      {" 2 ", 2.0},
      {"\t-1e3\n", -1000.0},
      {"+4", 4.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"1e400", kInf},  // beyond the range: infinity, as any decimal reader rounds
      {"", 0.0},
      {"   ", 0.0},
      {"\xc2\xa0" "7\xe3\x80\x80", 7.0},          // U+00A0 and U+3000 are white space
      {"\xe2\x80\x82" "8\xe2\x80\xa9", 8.0},      // U+2002, U+2029
      {"x", std::nullopt},
      {"apple", std::nullopt},
      {"+-4", std::nullopt},
      {"++4", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1 2", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"\xff", std::nullopt},
      {"1\xc2", std::nullopt},                    // a cut sequence is no blank
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = text_number(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.want) << "'" << c.text << "'";
    }
  }
  for (const char* nan : {"nan", "NaN", "-nan", " +NAN "}) {
    const std::optional<double> got = text_number(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(TextNumber, RefusedTextsAreShownSafeAndShort) {
  EXPECT_EQ(shown_text_value("apple"), "apple");
  EXPECT_EQ(shown_text_value("\x1b[2J\n"), "\\x1b[2J\\x0a");
  EXPECT_EQ(shown_text_value("a\xc2\x9b" "b"), "a\\u009bb");
  EXPECT_EQ(shown_text_value("\xff"), "\xef\xbf\xbd");
  EXPECT_EQ(shown_text_value(std::string(65, 'a')), std::string(64, 'a') + "...");
  EXPECT_EQ(shown_text_value(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(shown_text_value("ab", /*cut=*/true), "ab...");
  // A fault keeps the lowest row whatever the order of the notes.
  TextFault fault;
  EXPECT_FALSE(fault.any());
  fault.note(9, "late");
  fault.note(4, std::string(1000, 'z'));
  fault.note(7, "later");
  ASSERT_TRUE(fault.any());
  EXPECT_EQ(fault.row(), 4u);
  EXPECT_EQ(fault.error("X: column 'c'").message,
            "X: column 'c' holds text that is not a number at row 4: '" + std::string(64, 'z') + "...'");
}

// ---- every road over one table of value columns -----------------------------

// Rows of key g = 1, columns key c = "x" and text values s.
Frame text_frame(const std::vector<std::string>& texts, const std::vector<uint8_t>& valid) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>(texts.size(), 1)));
  cols.push_back(make_text_column(std::vector<std::string>(texts.size(), "x")));
  Column s = make_text_column(texts);
  if (!valid.empty()) s = with_validity(std::move(s), valid);
  cols.push_back(std::move(s));
  return frame_of({"g", "c", "s"}, std::move(cols));
}

void write_srvn(const Frame& frame, const std::string& path) {
  auto w = create_srvn_writer(path, frame.schema->column_names, frame.schema->column_types);
  ASSERT_TRUE(w.ok()) << w.error();
  (*w)->row_group_rows = 1;
  for (const auto& b : frame.blocks) ASSERT_TRUE(write_srvn_block(**w, b).ok());
  ASSERT_TRUE(finish_srvn_writer(**w).ok());
}

// One road: its result for one aggregation of s (the value at result column
// `at`, row 0) and the head of its refusal message.
struct Road {
  const char* name;
  std::string head;
  std::size_t at;
  std::function<std::optional<Result<Frame>>(const Frame&, const std::string& srvn, AggKind)> run;
};

std::vector<Road> roads(const std::string& scratch) {
  const std::string gb = "GroupBy: agg column 's'";
  const std::string st = "Streaming GroupBy: column 's'";
  const std::string pv = "pivot_table: values column 's'";
  return {
      {"group-by", gb, 1,
       [](const Frame& f, const std::string&, AggKind k) { return group_by_aggregate(f, {"g"}, {{"s", k}}); }},
      {"group-by by text key", gb, 1,
       [](const Frame& f, const std::string&, AggKind k) { return group_by_aggregate(f, {"c"}, {{"s", k}}); }},
      {"selected rows", gb, 1,
       [](const Frame& f, const std::string&, AggKind k) {
         const std::vector<uint8_t> all(f.total_rows, 1);
         return group_by_selected(f, all, {"g"}, {{"s", k}});
       }},
      {"chunked, one row a chunk", gb, 1,
       [scratch](const Frame& f, const std::string&, AggKind k) {
         return chunked_group_by(f, {"g"}, {{"s", k}}, {1, scratch});
       }},
      {"chunked, one chunk", gb, 1,
       [scratch](const Frame& f, const std::string&, AggKind k) {
         return chunked_group_by(f, {"g"}, {{"s", k}}, {100, scratch});
       }},
      {"streamed, fixed key", st, 1,
       [](const Frame&, const std::string& srvn, AggKind k) { return streaming_group_by(srvn, {"g"}, {{"s", k}}); }},
      {"streamed, text key", st, 1,
       [](const Frame&, const std::string& srvn, AggKind k) { return streaming_group_by(srvn, {"c"}, {{"s", k}}); }},
      {"pivot", pv, 1, [](const Frame& f, const std::string&, AggKind k) { return pivot_table(f, "g", "c", "s", k); }},
  };
}

struct TextCase {
  const char* name;
  std::vector<std::string> texts;
  std::vector<uint8_t> valid;  // empty: no NULL cell
  std::optional<double> sum;   // nullopt: refused
  int64_t count;               // valid cells
  std::string refused;         // the message after the road's head
};

const std::string kNotANumber = " holds text that is not a number ";

std::vector<TextCase> text_cases() {
  return {
      {"words", {"apple", "kiwi"}, {}, std::nullopt, 2, "at row 0: 'apple'"},
      {"numeric text", {"3.5", "10"}, {}, 13.5, 2, ""},
      {"a word after numbers", {"1", " 2 ", "kiwi", "apple"}, {}, std::nullopt, 4, "at row 2: 'kiwi'"},
      {"empty text reads as 0", {"", "2", "  "}, {}, 2.0, 3, ""},
      {"NULL cells are left out", {"apple", "10", "kiwi"}, {0, 1, 0}, 10.0, 1, ""},
      {"a NULL before the word", {"apple", "kiwi"}, {0, 1}, std::nullopt, 1, "at row 1: 'kiwi'"},
      {"white space and infinities", {"\xc2\xa0" "3.5\xe3\x80\x80", "-inf", "1e3"}, {}, -kInf, 3, ""},
      {"invalid UTF-8", {"1", "\xff"}, {}, std::nullopt, 2, "at row 1: '\xef\xbf\xbd'"},
      {"control characters", {"\x1b[2J"}, {}, std::nullopt, 1, "at row 0: '\\x1b[2J'"},
      {"a long text", {std::string(300, 'q')}, {}, std::nullopt, 1, "at row 0: '" + std::string(64, 'q') + "...'"},
  };
}

double cell(const Frame& f, std::size_t at) {
  const Column& c = f.blocks.at(0).columns.at(at);
  return c.dtype.tag == TypeTag::Int64 ? static_cast<double>(c.value_at<int64_t>(0)) : c.value_at<double>(0);
}

}  // namespace

TEST(TextValues, EveryRoadReadsNumbersAndRefusesOtherText) {
  TempDir dir;
  const std::vector<Road> all = roads(dir.path().string());
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    const Frame f = text_frame(c.texts, c.valid);
    const std::string srvn = dir.file("t.srvn");
    write_srvn(f, srvn);
    for (const Road& road : all) {
      SCOPED_TRACE(road.name);
      // Count reads no value: never refused.
      auto counted = road.run(f, srvn, AggKind::Count);
      if (counted) {
        ASSERT_TRUE(counted->ok()) << counted->error();
        EXPECT_EQ(cell(**counted, road.at), static_cast<double>(c.count));
      }
      for (AggKind k : {AggKind::Sum, AggKind::Mean, AggKind::Min, AggKind::Max, AggKind::Std}) {
        SCOPED_TRACE(static_cast<int>(k));
        auto got = road.run(f, srvn, k);
        if (!got) continue;  // the road does not take this request
        if (!c.sum) {
          ASSERT_FALSE(got->ok());
          EXPECT_EQ(got->error(), road.head + kNotANumber + c.refused);
          EXPECT_EQ(got->error_kind(), ErrorKind::InvalidInput);
          continue;
        }
        ASSERT_TRUE(got->ok()) << got->error();
        if (k == AggKind::Sum) {
          EXPECT_EQ(cell(**got, road.at), *c.sum);
        } else if (k == AggKind::Mean) {
          EXPECT_DOUBLE_EQ(cell(**got, road.at), *c.sum / static_cast<double>(c.count));
        }
      }
    }
  }
}

TEST(TextValues, TheLowestRowIsReportedAcrossThreadsBlocksAndChunks) {
  // Six blocks of 50000 rows, many groups; words at rows 250001, 200001 and
  // 299999 among numbers: every road names row 200001 (its second block
  // runs in parallel with the later ones).
  TempDir dir;
  Frame f;
  const uint64_t block = 50000;
  for (uint64_t b0 = 0; b0 < 6 * block; b0 += block) {
    std::vector<int64_t> g;
    std::vector<std::string> c, s;
    for (uint64_t r = b0; r < b0 + block; ++r) {
      g.push_back(static_cast<int64_t>(r % 1000));
      c.push_back("x" + std::to_string(r % 3));
      s.push_back(r == 200001 ? "pear" : r == 250001 ? "fig" : r == 299999 ? "plum" : std::to_string(r % 10));
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(g));
    cols.push_back(make_text_column(c));
    cols.push_back(make_text_column(s));
    ASSERT_TRUE(add_block(f, make_block({"g", "c", "s"}, std::move(cols))).ok());
  }
  const std::string srvn = dir.file("big.srvn");
  {
    auto w = create_srvn_writer(srvn, f.schema->column_names, f.schema->column_types);
    ASSERT_TRUE(w.ok()) << w.error();
    for (const auto& b : f.blocks) ASSERT_TRUE(write_srvn_block(**w, b).ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  const std::string tail = " holds text that is not a number at row 200001: 'pear'";
  for (AggKind k : {AggKind::Sum, AggKind::Max, AggKind::Std}) {
    SCOPED_TRACE(static_cast<int>(k));
    auto gb = group_by_aggregate(f, {"g"}, {{"s", k}});
    ASSERT_FALSE(gb.ok());
    EXPECT_EQ(gb.error(), "GroupBy: agg column 's'" + tail);
    auto gb2 = group_by_aggregate(f, {"g", "c"}, {{"s", k}});
    ASSERT_FALSE(gb2.ok());
    EXPECT_EQ(gb2.error(), "GroupBy: agg column 's'" + tail);
    auto ch = chunked_group_by(f, {"g"}, {{"s", k}}, {70000, dir.path().string()});
    ASSERT_FALSE(ch.ok());
    EXPECT_EQ(ch.error(), "GroupBy: agg column 's'" + tail);
    for (const char* key : {"g", "c"}) {
      auto st = streaming_group_by(srvn, {key}, {{"s", k}}, 60000);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "Streaming GroupBy: column 's'" + tail);
    }
    auto pv = pivot_table(f, "g", "c", "s", k);
    ASSERT_FALSE(pv.ok());
    EXPECT_EQ(pv.error(), "pivot_table: values column 's'" + tail);
  }
  // Count reads no value.
  auto counted = group_by_aggregate(f, {"g"}, {{"s", AggKind::Count}});
  ASSERT_TRUE(counted.ok()) << counted.error();
  EXPECT_EQ(counted->total_rows, 1000u);
  auto pc = pivot_table(f, "g", "c", "s", AggKind::Count);
  ASSERT_TRUE(pc.ok()) << pc.error();
  auto sc = streaming_group_by(srvn, {"c"}, {{"s", AggKind::Count}});
  ASSERT_TRUE(sc.ok()) << sc.error();
  auto cc = chunked_group_by(f, {"c"}, {{"s", AggKind::Count}}, {70000, dir.path().string()});
  ASSERT_TRUE(cc.ok()) << cc.error();
}
