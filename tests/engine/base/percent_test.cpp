// Percent-encoding: which bytes each URL part keeps, and decoding that
// refuses a '%' without two hex digits.
#include "engine/base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace sorvan;

namespace {

// Unreserved keeps only letters, digits and - _ . ~. Every other byte, including each of é's two
// UTF-8 bytes, becomes %XX in upper-case hex.
TEST(Percent, EncodingKeepsWhatThePartAllows) {
  EXPECT_EQ(percent_encode("a-b_c.d~e", PercentKeep::Unreserved), "a-b_c.d~e");
  EXPECT_EQ(percent_encode("a b/c+d=é*", PercentKeep::Unreserved), "a%20b%2Fc%2Bd%3D%C3%A9%2A");
  EXPECT_EQ(percent_encode("dir/a b", PercentKeep::UnreservedAndSlash), "dir/a%20b");
  // UrlText also keeps / ? = & and an existing %41. Space and non-ASCII bytes are still escaped.
  EXPECT_EQ(percent_encode("/a b?q=%41&é", PercentKeep::UrlText), "/a%20b?q=%41&%C3%A9");
  EXPECT_EQ(percent_encode(std::string("\x7f\x01", 2), PercentKeep::UrlText), "%7F%01");
}

TEST(Percent, DecodingTakesEitherCaseAndRefusesCutEscapes) {
  // A '%' without two hex digits after it, even at the end of the text, makes the whole result
  // nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%20b", "a b"}, {"%c3%A9", "é"}, {"plain", "plain"}, {"", ""},
      {"%4", std::nullopt}, {"%", std::nullopt}, {"%zz", std::nullopt}, {"a%2", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(percent_decode(text), want) << text;
}

}  // namespace
