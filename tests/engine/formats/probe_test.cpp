// File inspection: kinds by extension, CSV names and type inference, and
// native footers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/formats/probe.h"
#include "test_util.h"

namespace sorvan {
namespace {

using test::TempDir;

// Returns each schema type's printed name, such as "Int64", so a case can compare types as plain
// strings. It reads r.schema without checking r, so pass it only a successful inspection.
std::vector<std::string> type_names(const FileInspection& r) {
  std::vector<std::string> out;
  for (auto t : r.schema->column_types) out.push_back(type_name(t));
  return out;
}

// The cases show three things about the extension check. Letter case does not matter ("data.CSV",
// "t.PARQUET"). Only the part after the last dot counts ("archive.tar.csv"). A name with no
// extension, or one that is only ".csv", is refused with an empty extension in the message, while
// ".dat" and ".txt" read as CSV.
TEST(InspectFile, ExtensionsAndMissingFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string error;  // empty: CSV success
  };
  const std::vector<Case> cases = {
      {"data.CSV", ""},
      {"data.Txt", ""},
      {"archive.tar.csv", ""},
      {"x.dat", ""},
      {".csv", "Unsupported file extension: ."},
      {"noext", "Unsupported file extension: ."},
      {"t.PARQUET", "Parquet lazy scan not yet implemented in this module (use srvn_export logic)"},
      {"t.json", "Unsupported file extension: .json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case writes the same two-line CSV, so only the file name decides the outcome.
    test::write_file(dir.file(k.name), "a,b\n1,2\n");
    // The second argument says whether the first record is a header, and the last is the
    // delimiter. The third argument turns sampling on; the late.csv check below shows its effect.
    auto r = inspect_file(dir.file(k.name), true, true, ',');
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), k.error);
    }
  }
  // t.PARQUET above reaches the "not yet implemented" message, while a missing .parquet file
  // reports "File not found". So existence is checked before the Parquet branch.
  auto r = inspect_file(dir.file("gone.parquet"), true, true, ',');
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File not found: " + dir.file("gone.parquet"));
}

// Each case gives the text, the header flag and the delimiter, and expects names and type names. A
// case without a header gets generated col_N names, and its first record is sampled too.
TEST(InspectFile, CsvNamesAndInference) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    bool header;
    uint8_t delim;
    std::vector<std::string> names, types;
  };
  const std::vector<Case> cases = {
      {"quoted and trimmed names", "a,\"b\", c \r\n1,2,3\n", true, ',', {"a", "b", "c"}, {"Int64", "Int64", "Int64"}},
      // Without a header the first record is sampled too.
      {"no header", "1;2;3\n4;5.5;x\n", false, ';', {"col_0", "col_1", "col_2"}, {"Int64", "Float64", "Utf8"}},
      {"no header, text first", "a;1\n", false, ';', {"col_0", "col_1"}, {"Utf8", "Int64"}},
      // A quote inside an unquoted header name is stray and dropped; in a
      // quoted name it is the name's own (doubled, or after the closing quote).
      {"quote inside a header field", "a,b\"c,d\n1,2,3\n", true, ',', {"a", "bc", "d"}, {"Int64", "Int64", "Int64"}},
      {"quotes after a space and at the end", "a, \"b,c\"\"\n1,2,3\n", true, ',', {"a", "b", "c"},
       {"Int64", "Int64", "Int64"}},
      {"quotes of a quoted header field", "\"a\"\"b\",\"c\"d\"e\n1,2\n", true, ',', {"a\"b", "cd\"e"},
       {"Int64", "Int64"}},
      {"quote inside a sampled field", "k,v\nc\"d,1\ne,2\n", true, ',', {"k", "v"}, {"Utf8", "Int64"}},
      {"byte-order mark, quoted blanks kept", "\xEF\xBB\xBF" "id,\" x \"\n1,2\n", true, ',', {"id", " x "},
       {"Int64", "Int64"}},
      {"numbers the reader reads", "a,b\n 1 , 2.5 \n+1,-3\n", true, ',', {"a", "b"}, {"Int64", "Float64"}},
      {"invalid UTF-8 is text", "a,b\n\xff,1\n", true, ',', {"a", "b"}, {"Utf8", "Int64"}},
      {"cr line ends", "a,b\r1,x\r", true, ',', {"a", "b"}, {"Int64", "Utf8"}},
      {"widening", "v\n1\n2.5\nabc\n", true, ',', {"v"}, {"Utf8"}},
      {"int then float", "v\n7\n1e3\n", true, ',', {"v"}, {"Float64"}},
      {"int stays", "v\n+7\n-8\n", true, ',', {"v"}, {"Int64"}},
      {"overflow is float", "v\n123456789012345678901\n", true, ',', {"v"}, {"Float64"}},
      // Quoted fields read as the CSV reader reads them: the content is the value.
      {"quoted number is a number", "v\n\"5\"\n", true, ',', {"v"}, {"Int64"}},
      {"quoted delimiter stays in its field", "id,name,score\n1,\"b, c\",2.5\n", true, ',', {"id", "name", "score"},
       {"Int64", "Utf8", "Float64"}},
      {"quoted newline and quotes", "\"a,\nb\",v\n\"x\"\"\ny\",1.5\n2,3\n", true, ',', {"a,\nb", "v"}, {"Utf8", "Float64"}},
      {"empty cells change nothing", "a,b\n,\n , \n", true, ',', {"a", "b"}, {"Int64", "Int64"}},
      {"header only", "a,b\n", true, ',', {"a", "b"}, {"Int64", "Int64"}},
      {"id name score", "id,name,score\n1,ann,2.5\n2,bob,3\n", true, ',', {"id", "name", "score"},
       {"Int64", "Utf8", "Float64"}},
      {"surplus and missing fields", "a,b\n1\n2,3,x\n", true, ',', {"a", "b"}, {"Int64", "Int64"}},
  };
  // The cases reuse one file name, so each write replaces the previous text before it is
  // inspected.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::write_file(dir.file("f.csv"), k.text);
    auto r = inspect_file(dir.file("f.csv"), k.header, true, k.delim);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->schema->column_names, k.names);
    EXPECT_EQ(type_names(*r), k.types);
  }
  // Only 50 lines after the header are sampled.
  std::string text = "v\n";
  for (int i = 0; i < 50; ++i) text += "1\n";
  test::write_file(dir.file("late.csv"), text + "x\n");
  EXPECT_EQ(type_names(*inspect_file(dir.file("late.csv"), true, true, ',')), std::vector<std::string>{"Int64"});
  EXPECT_EQ(type_names(*inspect_file(dir.file("late.csv"), true, false, ',')), std::vector<std::string>{"Utf8"});

  // An empty file is no error. It reads as zero estimated rows and no columns.
  test::write_file(dir.file("empty.csv"), "");
  auto e = inspect_file(dir.file("empty.csv"), true, true, ',');
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->rows_estimated, 0u);
  EXPECT_TRUE(e->schema->column_names.empty());
}

// Each file is exactly 1000 bytes: a first line of `header` bytes (newline included), then digits
// with no newline. A 40-byte first line expects 25 rows (1000 / 40). A 9-byte one expects 100, not
// 1000 / 9 = 111, so the estimate does not simply divide by so short a line.
TEST(InspectFile, RowEstimate) {
  TempDir dir;
  for (auto [header, expect] : {std::pair{9, 100}, std::pair{40, 25}}) {
    // header - 1 letters plus the newline make the first line exactly `header` bytes long.
    std::string text(static_cast<std::size_t>(header - 1), 'h');
    text += "\n";
    text += std::string(1000 - text.size(), '1');
    test::write_file(dir.file("r.csv"), text);
    auto r = inspect_file(dir.file("r.csv"), true, true, ',');
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rows_estimated, static_cast<uint64_t>(expect));
  }
}

// Builds a native footer: "SNR0", an 8-byte row count, a 4-byte column count, then for each column
// a 2-byte name length, the name and one type-code byte, all in host byte order. `count` is
// written as given, so a footer can declare more columns than it holds.
std::string footer(uint64_t rows, uint32_t count, const std::vector<std::pair<std::string, uint8_t>>& cols) {
  std::string f = "SNR0";
  f.append(reinterpret_cast<const char*>(&rows), 8);
  f.append(reinterpret_cast<const char*>(&count), 4);
  for (const auto& [name, code] : cols) {
    uint16_t n = static_cast<uint16_t>(name.size());
    f.append(reinterpret_cast<const char*>(&n), 2);
    f += name;
    f.push_back(static_cast<char>(code));
  }
  return f;
}

// GCC 12 sees an out-of-bounds copy in the inlined concatenation of a short
// literal to a string (a false positive, with this file compiled on its own).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
TEST(InspectFile, NativeFooter) {
  TempDir dir;
  auto inspect = [&](const std::string& bytes) {
    test::write_file(dir.file("t.srvn"), bytes);
    return inspect_file(dir.file("t.srvn"), true, true, ',');
  };
  // The 100 filler bytes sit ahead of the footer, so the reader must find the footer at the end of
  // the file. Codes 0, 0x82 and 5 are expected to read as Int64, Utf8 and Timestamp.
  auto r = inspect(std::string(100, 'x') + footer(42, 3, {{"a", 0}, {"d", 0x82}, {"t", 5}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->rows_estimated, 42u);
  EXPECT_EQ(r->schema->column_names, (std::vector<std::string>{"a", "d", "t"}));
  EXPECT_EQ(type_names(*r), (std::vector<std::string>{"Int64", "Utf8", "Timestamp"}));

  // Three columns declared, bytes for two and a half.
  std::string partial = footer(1, 3, {{"a", 1}, {"b", 2}});
  // The third column's name length says 5, but only two bytes follow. The reader keeps the two
  // whole columns and still succeeds.
  partial += std::string("\x05\x00xy", 4);
  r = inspect(std::string(20, 'x') + partial);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->schema->column_names.size(), 2u);

  // 15 bytes is below the size a footer needs.
  EXPECT_EQ(inspect(std::string(15, 'x')).error(), "SRVN file too small/corrupted");
  // A valid footer placed 5000 bytes before the end is not found, so the magic is searched for
  // only near the end.
  EXPECT_EQ(inspect(footer(1, 0, {}) + std::string(5000, 'x')).error(),
            "Invalid SRVN file: Footer Magic SNR0 not found");
  // The magic is present but only three bytes follow it, too few for the row count.
  EXPECT_EQ(inspect(std::string(20, 'x') + "SNR0abc").error(), "Truncated footer");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace sorvan
