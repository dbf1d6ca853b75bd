// The CSV-to-SRVN copy: file order and row order kept whatever the readers'
// timing, NULLs carried, failures leaving neither a target nor a temporary
// file, and the options and sizing rules of the copy.
#include "engine/formats/copy/csv_to_srvn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/formats/dat/import.h"
#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Parses a two-column schema, Int64 id and Utf8 name, from its JSON form. EXPECT_TRUE is used
// because gtest's ASSERT macros only work in functions returning void, so a parse failure is
// recorded as a test failure rather than returning early.
SchemaPtr id_name_schema() {
  auto s = parse_schema_json(R"({"column_names":["id","name"],"column_types":["Int64","Utf8"]})");
  EXPECT_TRUE(s.ok());
  return std::make_shared<const Schema>(std::move(s).value());
}

// Opens a written SRVN file and collects all of its blocks into one Frame, so a test can check the
// copy's output block by block and row by row. Each failed step is recorded as a test failure.
Frame read_srvn(const std::string& path) {
  auto file = open_srvn_file(path);
  EXPECT_TRUE(file.ok()) << file.error();
  auto source = open_srvn_source(std::move(file).value(), UINT64_MAX);
  EXPECT_TRUE(source.ok());
  auto frame = collect_frame(**source);
  EXPECT_TRUE(frame.ok());
  return std::move(frame).value();
}

// Lines "{first + i},{tag}{i}" for i in [0, n).
std::string numbered_csv(int first, int n, const std::string& tag) {
  std::string out = "id,name\n";
  for (int i = 0; i < n; ++i) out += std::to_string(first + i) + "," + tag + std::to_string(i) + "\n";
  return out;
}

// Holds file names only, sorted, so two listings compare equal whatever order the directory
// iterator yields them in.
std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The common plan for these tests. Each test takes it by value and may change fields such as
// chunk_size before running it.
CsvCopyPlan plan_for(std::vector<std::string> files, std::string target) {
  CsvCopyPlan plan;
  plan.files = std::move(files);
  plan.target = std::move(target);
  plan.schema = id_name_schema();
  plan.csv.chunk_size = 4096;  // many blocks per file
  // Three readers, so several files or chunks are parsed at the same time and can finish out of
  // list order.
  plan.readers = 3;
  plan.queue_blocks = 1;  // readers wait on the writer all the time
  return plan;
}

// Every id of the copied file, in order, counts 0, 1, 2, ... up to `rows`.
void expect_ids_counted(const Frame& f, int rows) {
  ASSERT_EQ(f.total_rows, static_cast<uint64_t>(rows));
  // One counter runs across all blocks, so a block written out of place, or a row out of order
  // inside a block, fails at the first id that breaks the count. The ASSERTs leave only this
  // helper, so the calling test goes on after a failure.
  int64_t want = 0;
  for (const Block& b : f.blocks)
    for (uint64_t r = 0; r < b.rows; ++r) ASSERT_EQ(b.columns[0].value_at<int64_t>(r), want++);
}

}  // namespace

TEST(CsvToSrvnCopy, KeepsFileOrderAndRowOrderWithManyReaders) {
  TempDir dir;
  std::vector<std::string> files;
  int expected = 0;
  for (int k = 0; k < 6; ++k) {
    // File sizes differ so that small files finish parsing first.
    const int n = k % 2 ? 300 : 5000;
    files.push_back(dir.file("f" + std::to_string(k) + ".csv"));
    // Each file's ids start at the running total, so the whole output counts 0 to 15899 only if
    // files and rows came out in list order. That total is 5000 plus 300, three times over.
    write_file(files.back(), numbered_csv(expected, n, "f" + std::to_string(k) + "-"));
    expected += n;
  }
  CsvToSrvnCopy copy;
  auto rows = copy.run(plan_for(files, dir.file("out.srvn")));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // The returned row count is the sum over all files.
  EXPECT_EQ(*rows, static_cast<uint64_t>(expected));
  Frame f = read_srvn(dir.file("out.srvn"));
  expect_ids_counted(f, expected);
  // The first text of the first block must come from the first file's first row.
  EXPECT_EQ(f.blocks.front().columns[1].text(0), "f0-0");
  // Nothing but the inputs and the target is left in the directory.
  EXPECT_EQ(dir_entries(dir.path()).size(), files.size() + 1);
}

// Files of one chunk each are parsed several at once: the output keeps the
// list order all the same, and a bad file among them is the one reported,
// whichever reader met it first.
TEST(CsvToSrvnCopy, SmallFilesParsedTogetherKeepTheirOrder) {
  TempDir dir;
  std::vector<std::string> files;
  int expected = 0;
  for (int k = 0; k < 24; ++k) {
    // Row counts range from 50 to 249. For example, k = 0 gives 50, k = 1 gives 87, and k = 6
    // gives 50 + 222 % 200 = 72.
    const int n = 50 + (k * 37) % 200;
    files.push_back(dir.file("s" + std::to_string(100 + k) + ".csv"));
    write_file(files.back(), numbered_csv(expected, n, "s" + std::to_string(k) + "-"));
    expected += n;
  }
  CsvCopyPlan plan = plan_for(files, dir.file("out.srvn"));
  plan.csv.chunk_size = 1 << 20;  // every file a single chunk
  CsvToSrvnCopy copy;
  auto rows = copy.run(plan);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, static_cast<uint64_t>(expected));
  Frame f = read_srvn(dir.file("out.srvn"));
  expect_ids_counted(f, expected);

  // The bad file comes late, after files that are slow to take: the readers
  // of the later files have long met their errors too.
  write_file(dir.file("bad1.csv"), "id,name\n1,a\n2,b,extra\n");
  // bad2.csv breaks on its second line and bad1.csv only on its third, yet bad1.csv comes first in
  // the list. The expected report therefore follows list order, not which error sits earlier in
  // its file.
  write_file(dir.file("bad2.csv"), "id,name\n1,a,extra\n");
  std::vector<std::string> with_bad(files.begin(), files.begin() + 20);
  with_bad.push_back(dir.file("bad1.csv"));
  with_bad.push_back(dir.file("bad2.csv"));
  // A good file follows the two bad ones; the failure must still name bad1.csv.
  with_bad.push_back(files[20]);
  plan = plan_for(with_bad, dir.file("bad.srvn"));
  plan.csv.chunk_size = 1 << 20;
  CsvToSrvnCopy failing;
  auto failed = failing.run(plan);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failing.step(), CopyStep::Read) << failed.error();
  // failed_file() gives the path exactly as it was listed in the plan.
  EXPECT_EQ(failing.failed_file(), dir.file("bad1.csv")) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.srvn")));
}

TEST(CsvToSrvnCopy, CarriesNulls) {
  TempDir dir;
  // Row 0 has an empty name, row 1 an empty id, and row 2 both fields. Unquoted empty fields must
  // reach the copy as NULLs.
  write_file(dir.file("a.csv"), "id,name\n1,\n,b\n3,c\n");
  CsvToSrvnCopy copy;
  auto rows = copy.run(plan_for({dir.file("a.csv")}, dir.file("out.srvn")));
  ASSERT_TRUE(rows.ok()) << rows.error();
  Frame f = read_srvn(dir.file("out.srvn"));
  // Three short rows fit in one block, so the row indexes below are local to that block.
  ASSERT_EQ(f.blocks.size(), 1u);
  const Block& b = f.blocks[0];
  EXPECT_TRUE(b.columns[0].is_valid(0));
  EXPECT_FALSE(b.columns[0].is_valid(1));
  EXPECT_FALSE(b.columns[1].is_valid(0));
  EXPECT_TRUE(b.columns[1].is_valid(2));
}

// Any failure leaves the target as it was (absent, or the old file) and no
// temporary file.
TEST(CsvToSrvnCopy, FailuresLeaveNoOutputBehind) {
  TempDir dir;
  // Four good files of 3000 rows each. Their ids all repeat from 0, which does not matter since
  // every case here fails.
  for (int k = 0; k < 4; ++k) write_file(dir.file("g" + std::to_string(k) + ".csv"), numbered_csv(0, 3000, "g"));
  write_file(dir.file("bad.csv"), "id,name\n1,a\n2,b,extra\n");
  const std::string old_target = dir.file("old.srvn");
  // The old target holds plain text, not an SRVN file, and must read back unchanged after each
  // failed copy over it.
  write_file(old_target, "previous contents");
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string target;
    CopyStep step;
    std::string failed_file;
  };
  // The last case fails while creating the target, before any input is named, so failed_file() is
  // empty. The other cases fail at Read and name the first bad or missing file in list order.
  const std::vector<Case> cases = {
      {"a bad file among good ones", {dir.file("g0.csv"), dir.file("g1.csv"), dir.file("bad.csv"), dir.file("g2.csv")},
       dir.file("t1.srvn"), CopyStep::Read, dir.file("bad.csv")},
      {"a missing first file", {dir.file("missing.csv"), dir.file("g0.csv")}, dir.file("t2.srvn"), CopyStep::Read,
       dir.file("missing.csv")},
      {"a bad file over an existing target", {dir.file("g3.csv"), dir.file("bad.csv")}, old_target, CopyStep::Read,
       dir.file("bad.csv")},
      {"a target in a missing directory", {dir.file("g0.csv")}, dir.file("nowhere/t.srvn"), CopyStep::Create, ""},
  };
  // Taken after every input and the old target exist, so any temporary file or new target left by
  // a case changes the listing.
  const auto before = dir_entries(dir.path());
  for (const Case& c : cases) {
    CsvToSrvnCopy copy;
    auto rows = copy.run(plan_for(c.files, c.target));
    ASSERT_FALSE(rows.ok()) << c.what;
    EXPECT_EQ(copy.step(), c.step) << c.what << ": " << rows.error();
    EXPECT_EQ(copy.failed_file(), c.failed_file) << c.what;
    EXPECT_EQ(dir_entries(dir.path()), before) << c.what;
  }
  EXPECT_EQ(read_file(old_target), "previous contents");
}

TEST(CsvToSrvnCopy, EmptyInputsGiveAFileWithoutRows) {
  TempDir dir;
  // A zero-byte file and a header-only file both add no rows, yet the output still carries the
  // schema's two columns.
  write_file(dir.file("empty.csv"), "");
  write_file(dir.file("header.csv"), "id,name\n");
  CsvToSrvnCopy copy;
  auto rows = copy.run(plan_for({dir.file("empty.csv"), dir.file("header.csv")}, dir.file("out.srvn")));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, 0u);
  // The file is opened directly rather than through read_srvn, so its row and column counts are
  // checked without collecting any block.
  auto file = open_srvn_file(dir.file("out.srvn"));
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->total_rows, 0u);
  EXPECT_EQ(file->columns.size(), 2u);
}

TEST(CsvToSrvnCopy, ReaderThreadsAreTheCoresTheCompressionPoolLeaves) {
  // Each pair is (threads, expected readers), listed on both sides of each step. For example, 9
  // gives 3 and 10 gives 4, while 20 gives 5 and 21 gives 8. Even 0, 1 and 2 threads still give
  // one reader.
  const std::pair<uint64_t, std::size_t> cases[] = {{0, 1},  {1, 1},  {2, 1},   {3, 2},   {5, 2},  {6, 3},
                                                    {8, 3},  {9, 3},  {10, 4},  {14, 4},  {15, 5}, {20, 5},
                                                    {21, 8}, {30, 8}, {31, 10}, {45, 10}, {46, 20}, {70, 20},
                                                    {71, 23}, {100, 33}};
  for (auto [threads, readers] : cases) EXPECT_EQ(copy_reader_threads(threads), readers) << "T = " << threads;
}

TEST(CsvToSrvnCopy, OptionsText) {
  // Gives the delimiter and quote as byte numbers. `chars` gives the same two bytes as
  // one-character texts, and both forms must yield ';' and the single quote, as checked below.
  const std::string csv4 = R"("delimiter":59,"quote_char":39,"has_header":false,"chunk_size":1024)";
  const std::string chars = R"("delimiter":";","quote_char":"'","has_header":false,"chunk_size":1024)";
  struct Case {
    std::string text;
    std::optional<double> ratio;
    std::string error;  // empty: read; else how the error starts ("?": any error)
  };
  // target_ram_ratio is optional and reads as nullopt when absent. 1 is accepted while 0 and 1.5
  // are rejected, so the range is above 0 up to 1 inclusive. A quoted number is rejected as well.
  const Case cases[] = {
      {"{" + csv4 + "}", std::nullopt, ""},
      {"{" + chars + "}", std::nullopt, ""},  // one-character texts stand for their bytes
      {"{" + csv4 + R"(,"target_ram_ratio":0.3})", 0.3, ""},
      {"{" + csv4 + R"(,"target_ram_ratio":1})", 1.0, ""},
      {R"({"target_ram_ratio":0.3})", std::nullopt, "missing field `delimiter`"},
      {"{" + csv4 + R"(,"target_ram_ratio":"0.3"})", std::nullopt,
       "invalid value: target_ram_ratio string \"0.3\", expected a number above 0 and at most 1"},
      {"{" + csv4 + R"(,"target_ram_ratio":0})", std::nullopt,
       "invalid value: target_ram_ratio integer `0`, expected a number above 0 and at most 1"},
      {"{" + csv4 + R"(,"target_ram_ratio":1.5})", std::nullopt,
       "invalid value: target_ram_ratio floating point `1.5`, expected a number above 0 and at most 1"},
      {R"({"delimiter":";;","quote_char":39,"has_header":false,"chunk_size":1024})", std::nullopt,
       "invalid value: delimiter string \";;\", expected one single-byte character or a byte number"},
      {R"({"delimiter":"","quote_char":39,"has_header":false,"chunk_size":1024})", std::nullopt,
       "invalid value: delimiter string \"\", expected one single-byte character or a byte number"},
      {R"({"delimiter":59,"quote_char":"é","has_header":false,"chunk_size":1024})", std::nullopt,
       "invalid value: quote_char string \"é\", expected one single-byte character or a byte number"},
      {"{" + csv4 + R"(,"delimitr":44})", std::nullopt, "?"},  // a misspelt key is not ignored
      {"[44,34,true,1024]", std::nullopt, "?"},
      {"not json", std::nullopt, "?"},
  };
  for (const Case& c : cases) {
    auto o = parse_copy_options(c.text);
    // ok() must be true exactly when the case expects no error.
    ASSERT_EQ(o.ok(), c.error.empty()) << c.text;
    if (!o.ok()) {
      if (c.error != "?") {
        // Only the start of the message is compared, so any text the parser adds after it does not
        // break the case.
        EXPECT_EQ(o.error().substr(0, c.error.size()), c.error) << c.text;
      }
      continue;
    }
    EXPECT_EQ(o->ram_ratio, c.ratio) << c.text;
    // Every accepted case, whether numeric or text form, must give the same CSV settings.
    EXPECT_EQ(o->csv.delimiter, ';');
    EXPECT_EQ(o->csv.quote_char, '\'');
    EXPECT_FALSE(o->csv.has_header);
    EXPECT_EQ(o->csv.chunk_size, 1024u);
  }
  // A line end is no delimiter, as a text or as a number.
  EXPECT_FALSE(parse_copy_options(R"({"delimiter":"\n","quote_char":34,"has_header":true,"chunk_size":1})").ok());
  EXPECT_FALSE(parse_copy_options(R"({"delimiter":13,"quote_char":34,"has_header":true,"chunk_size":1})").ok());
}

TEST(DatImport, HeaderlessLinesUnderTheGivenSchema) {
  TempDir dir;
  write_file(dir.file("in.dat"), "1,a\n2,b\n3,c\n");
  CsvToSrvnCopy copy;
  auto rows = import_dat_file(copy, dir.file("in.dat"), dir.file("out.srvn"), id_name_schema());
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, 3u);
  Frame f = read_srvn(dir.file("out.srvn"));
  ASSERT_EQ(f.blocks.size(), 1u);
  EXPECT_EQ(i64_values(f.blocks[0].columns[0]), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(text_values(f.blocks[0].columns[1]), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CsvToSrvnCopy, TemporaryNamesAreHiddenSiblingsAndUnique) {
  const std::string a = temporary_sibling("/data/out.srvn");
  const std::string b = temporary_sibling("/data/out.srvn");
  // rfind with position 0 returns 0 only for a prefix. Two calls for the same target must give
  // different names, both in the target's directory and starting with a dot and the target's file
  // name.
  EXPECT_EQ(a.rfind("/data/.out.srvn.", 0), 0u) << a;
  EXPECT_NE(a, b);
  // A bare file name gets the same dotted prefix, with no directory part.
  EXPECT_EQ(temporary_sibling("out.srvn").rfind(".out.srvn.", 0), 0u);
}
