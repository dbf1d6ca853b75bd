// The contract and quarantine exports: return values, stderr lines and
// thread-local texts, through the C interface only.
#include <gtest/gtest.h>

#include <functional>

#include "capi/helper.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Checks sorvan_validate_contract and the quarantine exports through the C interface.
// contract_handle turns a test Frame into a C handle. The first test runs each failing call
// through expect_lines, which pairs it with the stderr text expected. The second test validates a
// passing contract and reads the quarantine back as JSON text and as a count, then clears it. The
// quarantine is shared state that this code reads and clears around the validation, so the order
// of calls inside that test matters.
sorvan_frame* contract_handle(Frame f) { return into_handle(std::move(f)); }

}  // namespace

TEST(ContractExports, FailuresAndTheirLines) {
  sorvan_frame* h = contract_handle(frame_of_column("x", make_i64_column(std::vector<int64_t>{1})));
  // Each entry is a name, a call that must return NULL, and the stderr text expected. The three
  // cases with NULL or non-UTF-8 input expect an empty text; the rest expect the exact validation
  // line.
  expect_lines({
      {"NULL frame", [&] { return sorvan_validate_contract(nullptr, "{\"columns\": {}}") == nullptr; }, ""},
      {"NULL contract", [&] { return sorvan_validate_contract(h, nullptr) == nullptr; }, ""},
      {"contract not UTF-8", [&] { return sorvan_validate_contract(h, "{\"\xC3\"}") == nullptr; }, ""},
      {"not JSON", [&] { return sorvan_validate_contract(h, "{\"columns\": ") == nullptr; },
       "[SorvaN Contract] validation error: Contract JSON parse error: EOF while parsing a value at line 1 column 12"},
      {"no columns", [&] { return sorvan_validate_contract(h, "{\"source\": \"s\"}") == nullptr; },
       "[SorvaN Contract] validation error: Contract missing 'columns' key"},
      {"columns not an object", [&] { return sorvan_validate_contract(h, "{\"columns\": [1]}") == nullptr; },
       "[SorvaN Contract] validation error: 'columns' must be an object"},
      {"a rule of the wrong type",
       [&] { return sorvan_validate_contract(h, R"({"columns": {"x": {"min": "5"}}})") == nullptr; },
       "[SorvaN Contract] validation error: Column 'x': rule 'min' must be a number, got string \"5\""},
  });
  // Only the input handle exists here, because every case returned NULL.
  sorvan_free_manager(h);
}

TEST(ContractExports, ValidateAndReadTheQuarantine) {
  // Clearing first makes the expected "[]" and zero count hold whatever earlier code left in the
  // quarantine.
  sorvan_clear_quarantine();
  EXPECT_STREQ(sorvan_get_quarantine_logs(), "[]");
  EXPECT_EQ(sorvan_contract_violation_count(), 0);
  sorvan_frame* h = contract_handle(frame_of_column("x", make_i64_column(std::vector<int64_t>{1, 2})));
  // With min 1.5, x=1 fails and x=2 passes, so one row is kept and one entry is quarantined with
  // row_index 0 and source_id taken from "source".
  sorvan_frame* out = sorvan_validate_contract(h, R"({"source": "crm", "columns": {"x": {"min": 1.5}}})");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(sorvan_get_row_count(out), 1);
  EXPECT_STREQ(sorvan_get_quarantine_logs(),
               "[\n  {\n    \"source_id\": \"crm\",\n    \"row_index\": 0,\n    \"raw_content\": \"1\",\n"
               "    \"reason\": \"Column 'x': 1 < min(1)\",\n    \"severity\": \"Warning\"\n  }\n]");
  EXPECT_EQ(sorvan_contract_violation_count(), 1);
  // Validation returns a new handle and leaves h alive, so both are freed separately.
  sorvan_free_manager(out);
  // One clear resets both the log text and the violation count, as the next two checks show.
  sorvan_clear_quarantine();
  EXPECT_STREQ(sorvan_get_quarantine_logs(), "[]");
  EXPECT_EQ(sorvan_contract_violation_count(), 0);
  sorvan_free_manager(h);
}
