// The exported nested JSON and distinct-value functions: NULL arguments, the
// stderr lines and the owned strings.
#include <gtest/gtest.h>

#include <functional>

#include "capi/helper.h"
#include "engine/base/json.h"
#include "compute/functions/fixtures.h"
#include "sorvan.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Puts the given texts in a one-column text frame named "j" by default, so the JSON functions read
// raw text cells.
Frame nested_texts(const std::vector<std::string>& v, const std::string& name = "j") {
  return one_column_frame(name, text_column(v));
}

// Copies a string returned by the exports and releases it with sorvan_free_string, so each call
// site compares a plain std::string; a NULL return fails the expectation and yields "<null>"
// instead.
std::string nested_owned(char* s) {
  EXPECT_NE(s, nullptr);
  if (!s) return "<null>";
  std::string out(s);
  sorvan_free_string(s);
  return out;
}

TEST(NestedExports, LinesAndNullArguments) {
  Frame f = nested_texts({R"({"a":1})"});
  struct Case {
    const char* want;
    std::function<sorvan_frame*()> call;
  };
  // Each case pairs the exact stderr text with a call that must return NULL; the last case, a NULL
  // frame, must print nothing at all.
  const std::vector<Case> cases = {
      {"[SorvaN explode] Null pointer\n", [&] { return sorvan_explode(&f, nullptr); }},
      {"[SorvaN unnest] Column 'zz' not found\n", [&] { return sorvan_unnest(&f, "zz"); }},
      {"[SorvaN json_extract] Null pointer\n", [&] { return sorvan_json_extract(&f, "j", nullptr); }},
      {"[SorvaN unnest] Column 'j' contains no JSON objects to unnest\n",
       [&] {
         // Static, so the frame is built once and still exists when unnest uses it. The cell holds
         // an array, not an object, so there is nothing to unnest.
         static Frame arrays = nested_texts({"[1]"});
         return sorvan_unnest(&arrays, "j");
       }},
      {"", [&] { return sorvan_explode(nullptr, "j"); }},
  };
  for (const Case& c : cases) {
    // The non-null starting value proves that the call really assigned NULL, rather than h keeping
    // an unset null.
    sorvan_frame* h = reinterpret_cast<sorvan_frame*>(1);
    EXPECT_EQ(stderr_of([&] { h = c.call(); }), c.want);
    EXPECT_EQ(h, nullptr);
  }
  // A good extract of key "a" from column "j" names the new column "j_a", and the caller frees the
  // result with sorvan_free_manager.
  sorvan_frame* x = sorvan_json_extract(&f, "j", "a");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->schema->column_names, (std::vector<std::string>{"j_a"}));
  sorvan_free_manager(x);
}

TEST(DistinctExports, OwnedTextsAndMissingColumns) {
  Frame f = nested_texts({"b", "a", "b", "c", "b"}, "s");
  // Counts list the values in the same order as unique lists them, not sorted by name.
  EXPECT_EQ(nested_owned(sorvan_value_counts(&f, "s")), R"({"b":3,"a":1,"c":1})");
  EXPECT_EQ(nested_owned(sorvan_unique(&f, "s")), R"(["b","a","c"])");
  // A missing column gives "[]" from unique, but value_counts gives an error object instead
  // (checked below).
  EXPECT_EQ(nested_owned(sorvan_unique(&f, "nope")), "[]");
  // The error object is valid JSON whatever the name holds.
  for (const char* name : {"x\"y", "back\\slash", "tab\there", "nope"}) {
    const std::string text = nested_owned(sorvan_value_counts(&f, name));
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const json::Value* e = parsed->get("error");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, std::string("Column '") + name + "' not found");
  }
  // Pins the exact text of the error object, including the space after the colon.
  EXPECT_EQ(nested_owned(sorvan_value_counts(&f, "nope")), R"({"error": "Column 'nope' not found"})");
  // NULL arguments and a name that is not valid UTF-8 return NULL and print nothing.
  EXPECT_EQ(stderr_of([&] {
              EXPECT_EQ(sorvan_unique(nullptr, "s"), nullptr);
              EXPECT_EQ(sorvan_unique(&f, nullptr), nullptr);
              EXPECT_EQ(sorvan_value_counts(nullptr, "s"), nullptr);
              EXPECT_EQ(sorvan_value_counts(&f, "\xFF"), nullptr);
            }),
            "");
}

}  // namespace
