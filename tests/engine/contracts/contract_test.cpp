// Data contracts: reading the contract text, the cell tests of every column
// type with their messages and raw cells, which rows pass (NULLs kept), the
// order and row numbers of the quarantine records, and large frames whose
// rows are scanned in parallel ranges.
#include "engine/contracts/contract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "engine/base/json.h"
#include "engine/contracts/quarantine.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {


// One quarantine record with the fields of the logs text. The defaulted == lets whole vectors of
// records be compared.
struct Rec {
  std::string source;
  uint64_t row;
  std::string raw;
  std::string reason;
  bool operator==(const Rec& o) const = default;
};
// Lets gtest print records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.source << ", " << r.row << ", " << r.raw << ", " << r.reason << "}";
}

// The kept quarantine records, read back from the logs text.
std::vector<Rec> logged() {
  // Each logged object must carry all four keys, because their values are read without a presence
  // check.
  auto v = json::parse(quarantine_logs_json());
  EXPECT_TRUE(v.ok());
  std::vector<Rec> out;
  // The failed parse is already reported by the EXPECT above, so no records are returned.
  if (!v) return out;
  for (const json::Value& o : v->items)
    out.push_back({o.get("source_id")->text, o.get("row_index")->uint_value, o.get("raw_content")->text,
                   o.get("reason")->text});
  return out;
}

DataContract contract_of(const std::string& text) {
  // On a refused text the failure is reported and an empty contract is returned, so the calling
  // test can go on.
  auto c = parse_data_contract(text);
  EXPECT_TRUE(c.ok()) << text << ": " << (c ? "" : c.error());
  return c ? std::move(c).value() : DataContract{};
}

// Validates with a fresh quarantine; the result frame must be produced.
Frame validate(const Frame& f, const std::string& contract) {
  // The quarantine is shared by every validation in the process. Clearing it first makes logged()
  // and the violation count show only this call.
  clear_quarantine();
  auto r = validate_contract(f, contract_of(contract));
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
  return r ? std::move(r).value() : Frame{};
}

template <class T>
Column with_nulls(Column c, const std::vector<std::optional<T>>& v) {
  // One validity byte per row: 1 where a value is present, 0 for a NULL.
  ByteBuffer valid(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) valid[i] = v[i].has_value();
  c.validity.emplace(std::move(valid));
  return c;
}
Column opt_i64(const std::vector<std::optional<int64_t>>& v, ColumnType t = ColumnType::int64()) {
  std::vector<int64_t> x;
  // NULL slots get 0 as their stored value. Cases such as "its slot is not compared" rely on that
  // value never being tested.
  for (auto& e : v) x.push_back(e.value_or(0));
  return with_nulls(make_i64_column(x, t), v);
}
Column opt_text(const std::vector<std::optional<std::string>>& v, ColumnType t = ColumnType::utf8()) {
  std::vector<std::string> x;
  for (auto& e : v) x.push_back(e.value_or(""));
  return with_nulls(make_text_column(x, t), v);
}
Column opt_bool(const std::vector<std::optional<uint8_t>>& v) {
  std::vector<uint8_t> x;
  for (auto& e : v) x.push_back(e.value_or(0));
  return with_nulls(make_bool_column(x), v);
}

// Row i of the frame's only column, rendered for comparison ("null" for NULL).
std::vector<std::string> cells(const Frame& f, std::size_t col = 0) {
  std::vector<std::string> out;
  for (const Block& b : f.blocks) {
    const Column& c = b.columns[col];
    // check() confirms that each output column's buffers are consistent before they are read.
    EXPECT_TRUE(c.check().ok()) << c.check().error();
    for (uint64_t i = 0; i < c.len; ++i) {
      // The NULL test comes first. Dates, timestamps and decimals fall through to the last branch
      // and show their raw integers. Floats go through fmt, so NaN shows as "nan".
      if (!c.is_valid(i)) out.push_back("null");
      else if (c.dtype.is_variable()) out.emplace_back(c.text(i));
      else if (c.dtype.is_boolean()) out.push_back(c.data[i] ? "true" : "false");
      else if (c.dtype.tag == TypeTag::Float64) out.push_back(fmt::format("{}", c.value_at<double>(i)));
      else out.push_back(std::to_string(c.value_at<int64_t>(i)));
    }
  }
  return out;
}

// An allowed list of 20 entries "v0".."v19", as rule text and as the message shows it.
std::string long_allowed_rule() {
  std::string r = "{\"allowed_values\": [";
  // The first entry gets no separator, giving ["v0", "v1", …].
  for (int i = 0; i < 20; ++i) r += fmt::format("{}\"v{}\"", i ? ", " : "", i);
  return r + "]}";
}
// The message is expected to show all 20 entries in this exact form.
std::string long_allowed_list() {
  std::string r = "[";
  for (int i = 0; i < 20; ++i) r += fmt::format("{}\"v{}\"", i ? ", " : "", i);
  return r + "]";
}

}  // namespace

TEST(ContractText, ErrorsAndKeyReading) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Errors are matched by prefix, because the parse error's detail follows the JSON reader. A
  // top-level array is reported as lacking the columns key.
  const Case cases[] = {
      {"{\"columns\": {}}", nullptr},
      {"{\"columns\": ", "Contract JSON parse error: "},
      {"{}", "Contract missing 'columns' key"},
      {"[1]", "Contract missing 'columns' key"},
      {"{\"columns\": []}", "'columns' must be an object"},
      {"{\"columns\": null}", "'columns' must be an object"},
  };
  for (const Case& c : cases) {
    auto r = parse_data_contract(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind at position 0 is a starts-with test.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << " -> " << r.error();
    EXPECT_EQ(r.error_kind(), ErrorKind::InvalidInput);
  }

  // This text tests several rules. A source that is not a string becomes "unknown". The unknown
  // key "typo" is ignored. 3.0 counts as length 3, and 1e2 gives max 100.
  DataContract c = contract_of(R"({"source": 7, "columns": {
      "a": {"min_length": 0, "max_length": 2, "nullable": false, "min": -1.5, "max": 1e2, "typo": "x"},
      "b": {"min_length": 3.0, "max_length": 4, "allowed_values": ["A", "B"]},
      "d": {"allowed_values": []},
      "e": {"min": 1}, "e": {"max": 2}}})");
  EXPECT_EQ(c.source, "unknown");
  const ColumnRule& a = c.rules.at("a");
  EXPECT_EQ(a.min_length, 0u);
  EXPECT_EQ(a.max_length, 2u);
  EXPECT_FALSE(a.nullable);
  EXPECT_EQ(a.min, -1.5);
  EXPECT_EQ(a.max, 100.0);
  // A rule never given stays empty. Column d shows that an empty list is present, not absent.
  EXPECT_FALSE(a.allowed_values);
  const ColumnRule& b = c.rules.at("b");
  EXPECT_EQ(b.min_length, 3u);
  EXPECT_EQ(b.max_length, 4u);
  EXPECT_EQ(*b.allowed_values, (std::vector<std::string>{"A", "B"}));
  // nullable defaults to true when not given.
  EXPECT_TRUE(b.nullable);
  EXPECT_TRUE(c.rules.at("d").allowed_values && c.rules.at("d").allowed_values->empty());
  // A name given twice keeps its last rule.
  EXPECT_FALSE(c.rules.at("e").min);
  EXPECT_EQ(c.rules.at("e").max, 2.0);
  EXPECT_EQ(contract_of(R"({"source": "crm", "columns": {}})").source, "crm");
}

// A rule whose value has the wrong type would test nothing: the contract is
// refused, naming the column and the rule.
TEST(ContractText, RuleValuesOfTheWrongTypeAreRefused) {
  struct Case {
    const char* rules;  // the rules of column "i"
    const char* error;
  };
  // 18446744073709551616 is 2^64, one past the largest uint64. It is read as floating point and
  // refused like 1e30.
  const Case cases[] = {
      {R"({"min": "5"})", "Column 'i': rule 'min' must be a number, got string \"5\""},
      {R"({"max": null})", "Column 'i': rule 'max' must be a number, got null"},
      {R"({"max": [1]})", "Column 'i': rule 'max' must be a number, got sequence"},
      {R"({"nullable": "no"})", "Column 'i': rule 'nullable' must be a boolean, got string \"no\""},
      {R"({"nullable": 0})", "Column 'i': rule 'nullable' must be a boolean, got integer `0`"},
      {R"({"min_length": -1})", "Column 'i': rule 'min_length' must be a whole number of 0 or more, got integer `-1`"},
      {R"({"min_length": 2.5})",
       "Column 'i': rule 'min_length' must be a whole number of 0 or more, got floating point `2.5`"},
      {R"({"max_length": -0.5})",
       "Column 'i': rule 'max_length' must be a whole number of 0 or more, got floating point `-0.5`"},
      {R"({"max_length": 1e30})",
       "Column 'i': rule 'max_length' must be a whole number of 0 or more, got floating point `1e30`"},
      {R"({"max_length": 18446744073709551616})",
       "Column 'i': rule 'max_length' must be a whole number of 0 or more, got floating point `18446744073709551616`"},
      {R"({"max_length": "3"})", "Column 'i': rule 'max_length' must be a whole number of 0 or more, got string \"3\""},
      {R"({"allowed_values": "A"})", "Column 'i': rule 'allowed_values' must be an array of strings, got string \"A\""},
      {R"({"allowed_values": ["A", 1]})",
       "Column 'i': rule 'allowed_values' must be an array of strings, got integer `1`"},
      {R"({"allowed_values": [null]})", "Column 'i': rule 'allowed_values' must be an array of strings, got null"},
      {R"(5)", "Column 'i': the rules must be an object, got integer `5`"},
      {R"(null)", "Column 'i': the rules must be an object, got null"},
  };
  for (const Case& c : cases) {
    // A valid column "ok" comes first, so the error shows that a later bad column is still found.
    // Doubled braces are fmt's escaped literal braces.
    auto r = parse_data_contract(fmt::format(R"({{"columns": {{"ok": {{"min": 1}}, "i": {}}}}})", c.rules));
    ASSERT_FALSE(r.ok()) << c.rules;
    EXPECT_EQ(r.error_kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(r.error(), c.error);
  }
  // Whole numbers written with a point or an exponent are lengths.
  EXPECT_EQ(contract_of(R"({"columns": {"i": {"max_length": 1e1}}})").rules.at("i").max_length, 10u);
  // Every rule of a repeated name is checked, not only the one kept.
  EXPECT_FALSE(parse_data_contract(R"({"columns": {"i": {"min": "x"}, "i": {"min": 1}}})").ok());
}

// One column "x", one rule: the rows that pass and the records of those
// that fail.
TEST(ContractCells, EveryTypeAndRule) {
  struct Case {
    const char* what;
    std::function<Column()> column;
    std::string rule;
    std::vector<std::string> kept;
    std::vector<std::pair<std::string, std::string>> records;  // raw cell, reason
  };
  // Worked bounds: against an int column, fractional bounds truncate toward zero (1.5 is shown as
  // min(1), 6.9 as max(6), -0.5 as 0), yet 1 still fails min 1.5. A decimal compares at its scale,
  // so 1260 at scale 2 is 12.60 > 12.5. "héllo" is 6 bytes. A text that is not UTF-8 counts as
  // missing: it passes length rules and is logged as "" under nullable false.
  const std::vector<Case> cases = {
      {"int below a fractional min: the bound shows truncated", [] { return make_i64_column(std::vector<int64_t>{1, 2}); },
       R"({"min": 1.5})", {"2"}, {{"1", "Column 'x': 1 < min(1)"}}},
      {"int above max", [] { return make_i64_column(std::vector<int64_t>{-3, 7}); }, R"({"max": 6.9, "min": -3})",
       {"-3"}, {{"7", "Column 'x': 7 > max(6)"}}},
      {"negative fraction truncates toward zero", [] { return make_i64_column(std::vector<int64_t>{0, -1}); },
       R"({"max": -0.5})", {"-1"}, {{"0", "Column 'x': 0 > max(0)"}}},
      {"int bounds beyond int64", [] { return make_i64_column(std::vector<int64_t>{INT64_MAX, INT64_MIN}); },
       R"({"min": -1e19, "max": 1e19})", {"9223372036854775807", "-9223372036854775808"}, {}},
      {"int above a bound beyond int64 below", [] { return make_i64_column(std::vector<int64_t>{INT64_MAX}); },
       R"({"min": 1e19})", {}, {{"9223372036854775807", "Column 'x': 9223372036854775807 < min(10000000000000000000)"}}},
      {"int NULL with nullable false", [] { return opt_i64({5, std::nullopt}); }, R"({"nullable": false})", {"5"},
       {{"null", "Column 'x': null value violates nullable=false"}}},
      {"int NULL may be NULL: its slot is not compared", [] { return opt_i64({std::nullopt, 9}); }, R"({"min": 5})",
       {"null", "9"}, {}},
      {"date as day count", [] { return make_i64_column(std::vector<int64_t>{19000, 19500}, ColumnType::date()); },
       R"({"min": 19100})", {"19500"}, {{"19000", "Column 'x': 19000 < min(19100)"}}},
      {"timestamp above max", [] { return make_i64_column(std::vector<int64_t>{5, 1000001}, ColumnType::timestamp()); },
       R"({"max": 1000000})", {"5"}, {{"1000001", "Column 'x': 1000001 > max(1000000)"}}},
      {"float bounds in plain notation", [] { return make_f64_column(std::vector<double>{0.05, 1e21, 3.0}); },
       R"({"min": 0.1, "max": 100})", {"3"},
       {{"0.05", "Column 'x': 0.05 < min(0.1)"}, {"1000000000000000000000", "Column 'x': 1000000000000000000000 > max(100)"}}},
      {"float NaN is NULL", [] { return make_f64_column(std::vector<double>{kNaN, 1.5}); }, R"({"nullable": false, "max": 1.5})",
       {"1.5"}, {{"null", "Column 'x': null value violates nullable=false"}}},
      {"float NaN passes when nullable", [] { return make_f64_column(std::vector<double>{kNaN}); }, R"({"min": 0})",
       {"nan"}, {}},
      {"decimal compared at its scale", [] { return make_i64_column(std::vector<int64_t>{1234, 1260, -5}, ColumnType::decimal(2)); },
       R"({"max": 12.5, "min": 0})", {"1234"},
       {{"12.60", "Column 'x': 12.60 > max(12.5)"}, {"-0.05", "Column 'x': -0.05 < min(0)"}}},
      {"decimal NULL", [] { return opt_i64({std::nullopt}, ColumnType::decimal(3)); }, R"({"nullable": false})", {},
       {{"null", "Column 'x': null value violates nullable=false"}}},
      {"boolean NULL with nullable false", [] { return opt_bool({1, std::nullopt, 0}); }, R"({"nullable": false, "min": 5})",
       {"true", "false"}, {{"null", "Column 'x': null value violates nullable=false"}}},
      {"boolean NULL may be NULL", [] { return opt_bool({std::nullopt}); }, R"({"nullable": true})", {"null"}, {}},
      {"empty text passes min_length when nullable", [] { return make_text_column({"", "abc"}); }, R"({"min_length": 3})",
       {"", "abc"}, {}},
      {"empty text with nullable false", [] { return make_text_column({"", "abc"}); },
       R"({"min_length": 3, "nullable": false})", {"abc"},
       {{"\"\"", "Column 'x': empty/null string violates nullable=false"}}},
      {"NULL text with nullable false", [] { return opt_text({std::nullopt, "a"}); }, R"({"nullable": false})", {"a"},
       {{"null", "Column 'x': empty/null string violates nullable=false"}}},
      {"NULL text may be NULL", [] { return opt_text({std::nullopt, "a"}); }, R"({"allowed_values": ["a"]})",
       {"null", "a"}, {}},
      {"lengths count bytes", [] { return make_text_column({"ab", "h\xC3\xA9llo", "abc"}); },
       R"({"min_length": 3, "max_length": 5})", {"abc"},
       {{"\"ab\"", "Column 'x': length 2 < min_length(3)"}, {"\"h\xC3\xA9llo\"", "Column 'x': length 6 > max_length(5)"}}},
      {"allowed values, escaped in the message", [] { return make_text_column({"A", "C", "a"}); },
       R"({"allowed_values": ["A", "B\"q\\"]})", {"A"},
       {{"\"C\"", "Column 'x': 'C' not in allowed_values [\"A\", \"B\\\"q\\\\\"]"},
        {"\"a\"", "Column 'x': 'a' not in allowed_values [\"A\", \"B\\\"q\\\\\"]"}}},
      {"an empty allowed list rejects every non-empty text", [] { return make_text_column({"A", ""}); },
       R"({"allowed_values": []})", {""}, {{"\"A\"", "Column 'x': 'A' not in allowed_values []"}}},
      {"json columns follow the text rules", [] { return make_text_column({"{}", "[1,2]"}, ColumnType::json()); },
       R"({"max_length": 2})", {"{}"}, {{"\"[1,2]\"", "Column 'x': length 5 > max_length(2)"}}},
      {"text that is not UTF-8 counts as missing", [] { return make_text_column({"\xC3", "ok"}); },
       R"({"min_length": 5})", {"\xC3"}, {{"\"ok\"", "Column 'x': length 2 < min_length(5)"}}},
      {"text that is not UTF-8 with nullable false", [] { return make_text_column({"\xC3", "ok"}); },
       R"({"nullable": false})", {"ok"}, {{"\"\"", "Column 'x': empty/null string violates nullable=false"}}},
      {"a long allowed list", [] { return make_text_column({"v7", "zz", "v19"}); }, long_allowed_rule(), {"v7", "v19"},
       {{"\"zz\"", "Column 'x': 'zz' not in allowed_values " + long_allowed_list()}}},
  };
  for (const Case& c : cases) {
    Frame f = frame_of_column("x", c.column());
    // Source "s" is checked on every record, and the rule text is inserted as column x's rules.
    Frame out = validate(f, std::string("{\"source\": \"s\", \"columns\": {\"x\": ") + c.rule + "}}");
    EXPECT_EQ(cells(out), c.kept) << c.what;
    std::vector<Rec> got = logged();
    ASSERT_EQ(got.size(), c.records.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].raw, c.records[i].first) << c.what;
      EXPECT_EQ(got[i].reason, c.records[i].second) << c.what;
      EXPECT_EQ(got[i].source, "s") << c.what;
    }
    EXPECT_EQ(quarantine_violation_count(), c.records.size()) << c.what;
    // When every row fails, the result has no blocks and its schema lists no columns.
    if (out.blocks.empty()) {
      EXPECT_TRUE(out.schema->column_names.empty()) << c.what;
    }
  }
}

// A row is reported once, for the first column it fails; records come
// column by column and, within a column, in row order.
TEST(ContractRows, FirstFailingColumnAndRecordOrder) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, -1, -2, 4}));
  cols.push_back(make_text_column({"", "ok", "", "fine"}));
  cols.push_back(make_f64_column(std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  Frame f = frame_of({"a", "b", "c"}, std::move(cols));
  // Column zz is not in the frame, and its rule adds no records. Although the text lists b before
  // a, records come in frame column order. Row 2 fails both a and b but is logged once, under a.
  // Row 0 fails only b.
  Frame out = validate(f, R"({"columns": {"zz": {"nullable": false}, "b": {"nullable": false}, "a": {"min": 0}}})");
  EXPECT_EQ(logged(), (std::vector<Rec>{{"unknown", 1, "-1", "Column 'a': -1 < min(0)"},
                                        {"unknown", 2, "-2", "Column 'a': -2 < min(0)"},
                                        {"unknown", 0, "\"\"", "Column 'b': empty/null string violates nullable=false"}}));
  EXPECT_EQ(quarantine_violation_count(), 3u);
  // Column c has no rule and is kept as it is.
  EXPECT_EQ(out.schema->column_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cells(out, 0), (std::vector<std::string>{"4"}));
  EXPECT_EQ(cells(out, 1), (std::vector<std::string>{"fine"}));
  EXPECT_EQ(out.total_rows, 1u);
}

TEST(ContractRows, RowIndexCountsAcrossBlocks) {
  Frame f;
  ASSERT_TRUE(add_block(f, id_name_block({1, 2, 3}, {"a", "b", "c"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({4, -5, 6}, {"d", "e", "f"})).ok());
  ASSERT_TRUE(add_block(f, id_name_block({-7, -8}, {"g", "h"})).ok());
  Frame out = validate(f, R"({"source": "crm", "columns": {"id": {"min": 0}}})");
  // Row indexes run on across blocks. The second block starts at row 3, so -5 is row 4, and the
  // third starts at row 6.
  EXPECT_EQ(logged(), (std::vector<Rec>{{"crm", 4, "-5", "Column 'id': -5 < min(0)"},
                                        {"crm", 6, "-7", "Column 'id': -7 < min(0)"},
                                        {"crm", 7, "-8", "Column 'id': -8 < min(0)"}}));
  // The block without passing rows adds nothing.
  ASSERT_EQ(out.blocks.size(), 2u);
  // Column 1 is the name column. Only c's rows fail.
  EXPECT_EQ(cells(out, 1), (std::vector<std::string>{"a", "b", "c", "d", "f"}));
  EXPECT_EQ(out.total_rows, 5u);
}

TEST(ContractRows, EdgeFrames) {
  Frame two = frame_of_column("x", make_i64_column(std::vector<int64_t>{1, 2}));
  // Nothing to test: every row passes, no record.
  EXPECT_EQ(cells(validate(two, R"({"columns": {}})")), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(quarantine_violation_count(), 0u);
  // Every row fails: no blocks, no columns.
  Frame none = validate(two, R"({"columns": {"x": {"max": 0}}})");
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_TRUE(none.schema->column_names.empty());
  EXPECT_EQ(quarantine_violation_count(), 2u);
  // A frame without blocks.
  Frame empty;
  // A rule on a column that an empty frame lacks is neither an error nor a record.
  Frame out = validate(empty, R"({"columns": {"x": {"nullable": false}}})");
  EXPECT_TRUE(out.blocks.empty());
  EXPECT_EQ(logged().size(), 0u);
}

// Passing rows keep their NULLs, in every column type, while other rows go.
TEST(ContractRows, PassingRowsKeepNulls) {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{0, 1, 0, 1}));
  cols.push_back(opt_i64({std::nullopt, std::nullopt, 3, 4}));
  cols.push_back(opt_text({"a", std::nullopt, std::nullopt, "d"}));
  cols.push_back(opt_bool({std::nullopt, 1, 0, std::nullopt}));
  cols.push_back(make_f64_column(std::vector<double>{1, 2, 3, 4}));
  Frame f = frame_of({"keep", "i", "s", "b", "f"}, std::move(cols));
  // Only rows 1 and 3 have keep >= 1. In them, i is NULL then 4, s is NULL then "d", and b is 1
  // then NULL.
  Frame out = validate(f, R"({"columns": {"keep": {"min": 1}}})");
  EXPECT_EQ(cells(out, 1), (std::vector<std::string>{"null", "4"}));
  EXPECT_EQ(cells(out, 2), (std::vector<std::string>{"null", "d"}));
  EXPECT_EQ(cells(out, 3), (std::vector<std::string>{"true", "null"}));
  // A kept column without NULLs among the kept rows carries no validity.
  Frame out2 = validate(f, R"({"columns": {"i": {"nullable": false}}})");
  for (std::size_t c : {0, 1, 4}) EXPECT_FALSE(out2.blocks[0].columns[c].validity) << c;
  EXPECT_FALSE(out.blocks[0].columns[4].validity);
}

// A column whose buffers do not hold its rows is read cell by cell: missing
// cells are NULL, nothing is read out of bounds.
TEST(ContractRows, ColumnsShorterThanTheirRows) {
  Column i = make_i64_column(std::vector<int64_t>{1, 2, 3});
  // 16 bytes hold two int64 slots, so row 2 has no storage and reads as NULL. Under the default
  // nullable it is kept.
  i.data.resize(16);  // two slots for three rows
  Column s = make_text_column({"aa", "bb", "cc"});
  (*s.offsets)[2] = 90;  // row 1 ends past the data, row 2 runs backwards
  Block b;
  b.column_names = {"i", "s"};
  b.columns.push_back(std::move(i));
  b.columns.push_back(std::move(s));
  // A hand-built block needs its row count set explicitly.
  b.rows = 3;
  Frame f;
  ASSERT_TRUE(add_block(f, std::move(b)).ok());
  Frame out = validate(f, R"({"columns": {"i": {"min": 0}, "s": {"max_length": 5}}})");
  EXPECT_EQ(cells(out, 0), (std::vector<std::string>{"1", "2", "null"}));
  EXPECT_EQ(cells(out, 1), (std::vector<std::string>{"aa", "null", "null"}));
  // Row 2 fails i, and row 1 fails s. The records list i's failures before s's, and only row 0
  // stays.
  Frame strict = validate(f, R"({"columns": {"i": {"nullable": false}, "s": {"nullable": false}}})");
  EXPECT_EQ(logged(), (std::vector<Rec>{{"unknown", 2, "null", "Column 'i': null value violates nullable=false"},
                                        {"unknown", 1, "\"\"", "Column 's': empty/null string violates nullable=false"}}));
  EXPECT_EQ(cells(strict, 1), (std::vector<std::string>{"aa"}));
}

// Frames larger than one scan range: the kept rows and the record order
// match a plain row-by-row reading of the same rules.
TEST(ContractRows, LargeFramesMatchRowByRow) {
  // Worked values: r*7919 % 1000 sometimes exceeds 995. Every 977th float is NaN, which counts as
  // NULL. Text lengths cycle 0..12, so rows with r % 13 == 12 exceed 11.
  const uint64_t n = 300'000;
  std::vector<int64_t> iv(n);
  std::vector<double> fv(n);
  std::vector<std::string> sv(n);
  for (uint64_t r = 0; r < n; ++r) {
    iv[r] = static_cast<int64_t>((r * 7919) % 1000);
    fv[r] = (r % 977 == 0) ? kNaN : static_cast<double>(r % 50);
    sv[r] = std::string(r % 13, static_cast<char>('a' + r % 26));
  }
  Frame f;
  const uint64_t cut = 170'000;  // two blocks of uneven size
  for (auto [b, e] : {std::pair<uint64_t, uint64_t>{0, cut}, {cut, n}}) {
    std::vector<Column> cols;
    cols.push_back(make_i64_column(std::span<const int64_t>(iv.data() + b, e - b)));
    cols.push_back(make_f64_column(std::span<const double>(fv.data() + b, e - b)));
    cols.push_back(make_text_column(std::vector<std::string>(sv.begin() + b, sv.begin() + e)));
    ASSERT_TRUE(add_block(f, make_block({"i", "f", "s"}, std::move(cols))).ok());
  }
  Frame out = validate(f, R"({"columns": {"i": {"max": 995}, "f": {"nullable": false}, "s": {"max_length": 11}}})");

  std::vector<std::string> want_s;
  uint64_t rejected = 0;
  std::vector<uint64_t> first_rows;  // the rows of the first records, block by block, column by column
  // The expected result is built in the order the validator must match. Within each block, a row
  // is tied to its first failing column in frame order i, f, s. Records are then listed block by
  // block, column by column, in row order. Only the first kQuarantineMaxRecords rows are kept.
  for (auto [b, e] : {std::pair<uint64_t, uint64_t>{0, cut}, {cut, n}}) {
    std::vector<uint8_t> pass(e - b, 1);
    std::vector<std::vector<uint64_t>> by_col(3);
    for (uint64_t r = b; r < e; ++r) {
      // The nested conditional picks the first failing column, or -1 for a passing row.
      int col = iv[r] > 995 ? 0 : std::isnan(fv[r]) ? 1 : sv[r].size() > 11 ? 2 : -1;
      if (col >= 0) {
        pass[r - b] = 0;
        by_col[col].push_back(r);
      } else {
        want_s.push_back(sv[r]);
      }
    }
    for (auto& v : by_col)
      for (uint64_t r : v) {
        ++rejected;
        if (first_rows.size() < kQuarantineMaxRecords) first_rows.push_back(r);
      }
  }
  EXPECT_EQ(cells(out, 2), want_s);
  EXPECT_EQ(out.total_rows, want_s.size());
  EXPECT_EQ(quarantine_violation_count(), rejected);
  std::vector<Rec> got = logged();
  ASSERT_EQ(got.size(), std::min<std::size_t>(rejected, kQuarantineMaxRecords));
  // ASSERT stops at the first misplaced record instead of flooding the output.
  for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k].row, first_rows[k]) << k;
}

TEST(Quarantine, KeepsTenThousandAndCountsAll) {
  clear_quarantine();
  EXPECT_EQ(quarantine_logs_json(), "[]");
  EXPECT_EQ(quarantine_violation_count(), 0u);
  // 10,001 failing rows: all are counted, but records stop at 10,000, so the last kept row index
  // is 9,999.
  Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>(10'001, -1)));
  auto r = validate_contract(f, contract_of(R"({"columns": {"x": {"min": 0}}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(quarantine_violation_count(), 10'001u);
  std::vector<Rec> got = logged();
  ASSERT_EQ(got.size(), 10'000u);
  EXPECT_EQ(got.back().row, 9'999u);
  clear_quarantine();
  EXPECT_EQ(quarantine_logs_json(), "[]");
  EXPECT_EQ(quarantine_violation_count(), 0u);
  // Kept again after the clear.
  record_violation({"s", 3, "\"a\\b\"", "Column 'x': \"q\"\n", true});
  record_violation({"t", 4, "null", "r", false});
  EXPECT_EQ(quarantine_logs_json(),
            "[\n"
            "  {\n"
            "    \"source_id\": \"s\",\n"
            "    \"row_index\": 3,\n"
            "    \"raw_content\": \"\\\"a\\\\b\\\"\",\n"
            "    \"reason\": \"Column 'x': \\\"q\\\"\\n\",\n"
            "    \"severity\": \"Critical\"\n"
            "  },\n"
            "  {\n"
            "    \"source_id\": \"t\",\n"
            "    \"row_index\": 4,\n"
            "    \"raw_content\": \"null\",\n"
            "    \"reason\": \"r\",\n"
            "    \"severity\": \"Warning\"\n"
            "  }\n"
            "]");
  // Cleared again so later tests start from an empty quarantine.
  clear_quarantine();
}

TEST(Quarantine, ValidationsOneAfterAnotherAccumulate) {
  clear_quarantine();
  Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>{-1, -2, -3}));
  // No clear runs between the two calls, so the second call's records follow the first call's.
  for (const char* src : {"first", "second"}) {
    auto r = validate_contract(f, contract_of(fmt::format(R"({{"source": "{}", "columns": {{"x": {{"min": 0}}}}}})", src)));
    ASSERT_TRUE(r.ok());
  }
  std::vector<Rec> got = logged();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(quarantine_violation_count(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].source, i < 3 ? "first" : "second");
  clear_quarantine();
}

// Threads validating at once: every violation counted, at most 10,000 kept,
// and each call's records in its own order.
TEST(Quarantine, ConcurrentValidations) {
  // 6 threads each run 3 validations of 3,000 failing rows, which is 54,000 violations, of which
  // only 10,000 are kept.
  clear_quarantine();
  Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>(3'000, -1)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&f, t] {
      auto c = parse_data_contract(fmt::format(R"({{"source": "t{}", "columns": {{"x": {{"min": 0}}}}}})", t));
      for (int k = 0; k < 3; ++k) {
        auto r = validate_contract(f, *c);
        EXPECT_TRUE(r.ok());
      }
      (void)quarantine_logs_json();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(quarantine_violation_count(), 6u * 3u * 3'000u);
  std::vector<Rec> got = logged();
  EXPECT_EQ(got.size(), kQuarantineMaxRecords);
  // next counts the records seen so far for each source. A call logs rows 0..2999 in order, and
  // one thread's calls follow one another, so its kept records run 0..2999 and then start again at
  // 0.
  std::map<std::string, uint64_t> next;
  for (const Rec& r : got) {
    uint64_t& want = next[r.source];
    EXPECT_EQ(r.row, want % 3'000) << r.source;
    ++want;
  }
  clear_quarantine();
}
