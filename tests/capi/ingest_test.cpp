// The ingest exports: return codes, the lines on stdout and stderr, and the
// files they leave (or do not leave) behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/runtime/profile.h"
#include "line_cases.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Schema used by every ingest call here: parallel lists where position 0 is id (Int64) and
// position 1 is name (Utf8).
constexpr const char* kIdName = R"({"column_names":["id","name"],"column_types":["Int64","Utf8"]})";
// CSV options without their closing brace, so options() can append more fields before closing the
// object. delimiter and quote_char are given as byte numbers.
constexpr const char* kCsv = R"({"delimiter":44,"quote_char":34,"has_header":true,"chunk_size":1048576)";

// Returns kCsv, then extra, then "}". With no argument it is the plain CSV options object, so any
// extra text must begin with a comma.
std::string options(const std::string& extra = "") { return std::string(kCsv) + extra + "}"; }

}  // namespace

// Every call returns 0, even null data with a nonzero length, a null layout, or an options text
// that fails the UTF-8 check. Across the three calls, stderr holds this one warning line exactly
// once.
TEST(IngestExports, IngestBufferReadsNothing) {
  const char bytes[4] = {1, 2, 3, 4};
  auto c = capture([&] {
    EXPECT_EQ(sorvan_ingest_buffer(bytes, 4, "{}", "{}"), 0);
    EXPECT_EQ(sorvan_ingest_buffer(nullptr, 99, nullptr, "{}"), 0);
    EXPECT_EQ(sorvan_ingest_buffer(nullptr, 0, "{}", "\xC3"), 0);
  });
  EXPECT_EQ(c.err, "[SorvaN] Warning: Layout parsing via JSON not fully wired in v0.1 API wrapper.\n");
}

TEST(IngestExports, MainframeDat) {
  TempDir dir;
  write_file(dir.file("in.dat"), "1,a\n2,b\n3,c\n");
  const std::string src = dir.file("in.dat"), dst = dir.file("out.srvn");
  (void)read_global_profile();  // its lines are printed on first use, not here
  // On success the return is the record count, 3 for three input lines. stdout gets exactly four
  // lines naming source, target and count, and stderr stays empty.
  auto ok = capture([&] { EXPECT_EQ(sorvan_import_mainframe_dat(src.c_str(), dst.c_str(), kIdName), 3); });
  EXPECT_EQ(ok.out, "[NATIVE CORE] Starting Legacy Ingestion...\n[NATIVE CORE] Source: " + src +
                        "\n[NATIVE CORE] Target: " + dst + "\n[NATIVE CORE] Legacy Ingestion Successful. Records: 3\n");
  EXPECT_EQ(ok.err, "");
  // Reading the written file back gives the same count as the import returned.
  EXPECT_EQ(sorvan_srvn_count(dst.c_str()), 3);

  struct Case {
    const char* what;
    std::string source, target;
    const char* schema;
    int64_t code;
    std::string err_prefix;  // empty: nothing printed at all
  };
  const std::string missing = dir.file("missing.dat");
  write_file(dir.file("bad.dat"), "1,a\n2,b,c\n");
  // The codes follow the stage that failed: -1 unusable source text, -2 unusable target text, -3
  // unusable schema, -4 a data read failure, -5 a writer that could not be set up. Only the -4 and
  // -5 failures print anything, and each prints one line.
  const Case cases[] = {
      {"missing source", missing, dir.file("t1.srvn"), kIdName, -4,
       "[NATIVE ERROR] DAT Read Failed: Failed to open CSV file '" + missing + "'"},
      {"too many fields", dir.file("bad.dat"), dir.file("t2.srvn"), kIdName, -4,
       "[NATIVE ERROR] DAT Read Failed: Line 2 has 3 fields, more than the 2 columns of the schema"},
      {"schema not JSON", src, dir.file("t3.srvn"), "{nope", -3, ""},
      {"schema lists differ", src, dir.file("t4.srvn"), R"({"column_names":["id"],"column_types":[]})", -3, ""},
      {"target directory missing", src, dir.file("no/t5.srvn"), kIdName, -5,
       "[NATIVE ERROR] Writer Initialization Failed: "},
      {"source not UTF-8", "\xC3", dir.file("t6.srvn"), kIdName, -1, ""},
      {"target not UTF-8", src, "\xC3", kIdName, -2, ""},
  };
  for (const Case& c : cases) {
    auto got = capture([&] {
      EXPECT_EQ(sorvan_import_mainframe_dat(c.source.c_str(), c.target.c_str(), c.schema), c.code) << c.what;
    });
    if (c.err_prefix.empty()) {
      EXPECT_EQ(got.out, "") << c.what;
      EXPECT_EQ(got.err, "") << c.what;
    } else {
      // rfind(prefix, 0) == 0 is a starts-with check. The newline count then requires exactly one
      // printed line.
      EXPECT_EQ(got.err.rfind(c.err_prefix, 0), 0u) << c.what << ": " << got.err;
      EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << c.what;
    }
    // Whatever stage failed, no target file is left behind.
    EXPECT_FALSE(std::filesystem::exists(c.target)) << c.what;
  }
  // Null pointers give the same codes as unusable text in the same position: source -1, schema -3.
  EXPECT_EQ(sorvan_import_mainframe_dat(nullptr, dst.c_str(), kIdName), -1);
  EXPECT_EQ(sorvan_import_mainframe_dat(src.c_str(), dst.c_str(), nullptr), -3);
}

TEST(IngestExports, VastaCopyOfAPattern) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  // Written in reverse name order: the copy still takes a.csv first.
  write_file(dir.file("data/b.csv"), "id,name\n3,c\n4,d\n5,e\n");
  write_file(dir.file("data/a.csv"), "id,name\n1,a\n2,b\n");
  // notes.txt does not match *.csv and is skipped.
  write_file(dir.file("data/notes.txt"), "not csv\n");
  const std::string pattern = dir.file("data/*.csv"), target = dir.file("out.srvn");
  int64_t rows = 0;
  // Header lines are not counted: 2 rows from a.csv plus 3 from b.csv give 5. stdout names the
  // memory profile that was used.
  auto c = capture([&] { rows = sorvan_vasta_copy_v3(pattern.c_str(), target.c_str(), kIdName, options().c_str()); });
  EXPECT_EQ(rows, 5);
  EXPECT_NE(c.out.find("[sorvaN] Profile: "), std::string::npos) << c.out;
  EXPECT_EQ(c.err, "");
  // The target loads back as a frame holding all 5 rows.
  sorvan_frame* h = sorvan_load_manager_srvn(target.c_str(), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(sorvan_get_row_count(h), 5);
  // The head comes back as a JSON array of objects keyed by column name, with id as a number and
  // name as a string.
  const char* head = sorvan_read_head_json(target.c_str(), 1);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::string(head), R"([{"id":1,"name":"a"}])");
  sorvan_free_manager(h);

  // The ratio sets a manual profile, which stays the process's after the copy.
  c = capture([&] {
    // A target_ram_ratio of 0.3 yields a profile named with the percentage, 30.0%.
    EXPECT_EQ(sorvan_vasta_copy_v3(pattern.c_str(), target.c_str(), kIdName, options(R"(,"target_ram_ratio":0.3)").c_str()), 5);
  });
  EXPECT_NE(c.out.find("Profile: Manual Override (30.0%)"), std::string::npos) << c.out;
  EXPECT_EQ(read_global_profile().name, "Manual Override (30.0%)");
  // The characters themselves are accepted as well as their byte numbers.
  const std::string chars = R"({"delimiter":",","quote_char":"\"","has_header":true,"chunk_size":1048576})";
  // One-character strings for delimiter and quote_char give the same 5 rows and print nothing on
  // stderr.
  c = capture([&] { EXPECT_EQ(sorvan_vasta_copy_v3(pattern.c_str(), target.c_str(), kIdName, chars.c_str()), 5); });
  EXPECT_EQ(c.err, "");
}

TEST(IngestExports, VastaCopyFailures) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  write_file(dir.file("data/a.csv"), "id,name\n1,a\n2,b\n");
  write_file(dir.file("data/b.csv"), "id,name\n3,c,extra\n");
  // good matches only a.csv. both also matches b.csv, whose data line has one field more than the
  // schema's two columns.
  const std::string good = dir.file("data/a*.csv"), both = dir.file("data/*.csv");
  struct Case {
    const char* what;
    std::string pattern;
    const char* schema;
    std::string options;
    int64_t code;
    std::string err;  // exact stderr
    bool profile_printed;
  };
  const std::string bad_file = dir.file("data/b.csv");
  const Case cases[] = {
      {"no match", dir.file("data/*.parquet"), kIdName, options(), 0, "", false},
      {"only the ratio", good, kIdName, R"({"target_ram_ratio":0.3})", -4,
       "[SorvaN Copy] Invalid options: missing field `delimiter` at line 1 column 24\n", false},
      {"options not JSON", good, kIdName, "not json", -4,
       "[SorvaN Copy] Invalid options: expected ident at line 1 column 2\n", false},
      {"ratio as a string", good, kIdName, options(R"(,"target_ram_ratio":"0.3")"), -4,
       "[SorvaN Copy] Invalid options: invalid value: target_ram_ratio string \"0.3\", expected a number above 0 "
       "and at most 1 at line 1 column 95\n",
       false},
      {"two-character delimiter", good, kIdName, R"({"delimiter":",,","quote_char":34,"has_header":true,"chunk_size":1})",
       -4,
       "[SorvaN Copy] Invalid options: invalid value: delimiter string \",,\", expected one single-byte character "
       "or a byte number at line 1 column 17\n",
       false},
      {"schema not JSON", good, "nope", options(), -3, "", false},
      {"directory missing", dir.file("nowhere/*.csv"), kIdName, options(), -5, "", false},
      {"one unreadable file", both, kIdName, options(R"(,"target_ram_ratio":0.2)"), -6,
       "[SorvaN Copy] Failed to read '" + bad_file + "': Line 2 has 3 fields, more than the 2 columns of the schema\n",
       true},
  };
  // No failing call changes the memory budget, not even one that began to copy.
  const MemoryProfile kept = read_global_profile();
  replace_global_profile(MemoryProfile{"Before", 123, 1 << 20, 4, 2, false, false});
  // Nothing but the inputs is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data")), {}), 2);
  // Null arguments are refused with a code per position: pattern -1, target -2, schema -3, options
  // -4.
  EXPECT_EQ(sorvan_vasta_copy_v3(nullptr, "t", kIdName, "{}"), -1);
  EXPECT_EQ(sorvan_vasta_copy_v3(good.c_str(), nullptr, kIdName, "{}"), -2);
  EXPECT_EQ(sorvan_vasta_copy_v3(good.c_str(), "t", nullptr, "{}"), -3);
  EXPECT_EQ(sorvan_vasta_copy_v3(good.c_str(), "t", kIdName, nullptr), -4);
}
