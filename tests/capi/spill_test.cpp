// The spill family's exports: return codes, stderr lines, and the defaults
// and argument shapes of the C interface.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>

#include "capi/helper.h"
#include "engine/compute/groupby.h"
#include "engine/compute/sort.h"
#include "engine/formats/srvn/reader.h"
#include "engine/formats/srvn/writer.h"
#include "formats/spill/frame_compare.h"
#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Owns a frame handle for one scope and passes it to sorvan_free_manager when the scope ends, so
// early ASSERT returns still release it. Copying is deleted so no two owners free the same
// pointer. A null pointer, from a failed call, is passed on as it stands.
struct Handle {
  sorvan_frame* h = nullptr;
  explicit Handle(sorvan_frame* p) : h(p) {}
  Handle(const Handle&) = delete;
  ~Handle() { sorvan_free_manager(h); }
};

// The stderr a call prints.
std::string err_of(const std::function<void()>& call) {
  // Capture starts just before the call and ends just after it, so the returned text is only what
  // this one call printed and each case's line is checked alone.
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

// 25 rows: k (Int64, repeated), v (Float64), s (Utf8 holding numbers).
Frame rows25() {
  std::vector<int64_t> k;
  std::vector<double> v;
  std::vector<std::string> s;
  for (int r = 0; r < 25; ++r) {
    k.push_back((r * 7) % 5);
    v.push_back((r * 13) % 25 - 12.5);
    s.push_back(" " + std::to_string(r % 4) + ".25");
  }
  std::vector<Column> cols;
  cols.push_back(make_i64_column(k));
  cols.push_back(make_f64_column(v));
  cols.push_back(make_text_column(s));
  return frame_of({"k", "v", "s"}, std::move(cols));
}

// Points the system temporary directory at a test directory for its life.
class TmpdirScope {
 public:
  // old_ stays empty when TMPDIR was unset, and the destructor reads empty as "unset".
  explicit TmpdirScope(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A TMPDIR that was set to an empty string also comes back unset, because old_ cannot tell it
  // apart from no variable.
  ~TmpdirScope() {
    if (old_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

}  // namespace

TEST(SpillApi, ToDiskAndFromDisk) {
  TempDir dir;
  Handle frame(into_handle(rows25()));
  int64_t size = 0;
  // On success the call prints nothing and returns the number of bytes it wrote, which must equal
  // the file's size on disk.
  EXPECT_EQ(err_of([&] { size = sorvan_spill_to_disk(frame.h, dir.file("a.sns").c_str()); }), "");
  EXPECT_EQ(size, static_cast<int64_t>(std::filesystem::file_size(dir.file("a.sns"))));
  // The frame read back must match the written one in schema and every value.
  Handle back(sorvan_spill_from_disk(dir.file("a.sns").c_str()));
  ASSERT_NE(back.h, nullptr);
  expect_same_frame(*frame.h, *back.h);

  // Only the first four bytes are replaced and the rest of the file is kept, so the magic check is
  // the only one that can fail.
  write_file(dir.file("magic.sns"), std::string("\x01\x02\x03\x04", 4) + read_file(dir.file("a.sns")).substr(4));
  // Twelve bytes hold the magic but end before the row count, so reading fails at "read nrows".
  write_file(dir.file("cut.sns"), read_file(dir.file("a.sns")).substr(0, 12));
  // "plain" is a regular file, so any path below it fails at create with ENOTDIR (os error 20).
  write_file(dir.file("plain"), "x");
  struct Case {
    std::function<int64_t()> call;
    int64_t code;
    std::string line;
  };
  const std::string nodir = dir.file("plain") + "/x.sns";
  // to_disk returns -1 for a null frame with no line, -2 for a null or non-UTF-8 path, and -3 when
  // the file cannot be created. from_disk returns null on every failure, which the lambdas map to
  // 0. In "bad\xff" the lone byte at index 3 is what the UTF-8 error points to.
  const Case cases[] = {
      {[&] { return sorvan_spill_to_disk(nullptr, dir.file("b.sns").c_str()); }, -1, ""},
      {[&] { return sorvan_spill_to_disk(frame.h, nullptr); }, -2, "[SorvaN spill_to_disk] Null pointer\n"},
      {[&] { return sorvan_spill_to_disk(frame.h, "bad\xff"); }, -2,
       "[SorvaN spill_to_disk] Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 3\n"},
      {[&] { return sorvan_spill_to_disk(frame.h, nodir.c_str()); }, -3,
       "[SorvaN spill_to_disk] spill create: Not a directory (os error 20)\n"},
      {[&] { return sorvan_spill_from_disk(dir.file("magic.sns").c_str()) ? 1 : 0; }, 0,
       "[SorvaN spill_from_disk] Invalid spill file magic: [1, 2, 3, 4]\n"},
      {[&] { return sorvan_spill_from_disk(dir.file("cut.sns").c_str()) ? 1 : 0; }, 0,
       "[SorvaN spill_from_disk] read nrows: failed to fill whole buffer\n"},
      {[&] { return sorvan_spill_from_disk(dir.file("none.sns").c_str()) ? 1 : 0; }, 0,
       "[SorvaN spill_from_disk] spill open: No such file or directory (os error 2)\n"},
      {[&] { return sorvan_spill_from_disk(nullptr) ? 1 : 0; }, 0, "[SorvaN spill_from_disk] Null pointer\n"},
  };
  // Each case is checked for both its stderr line and its return code, and the line is printed
  // when the code differs.
  for (const Case& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(err_of([&] { got = c.call(); }), c.line);
    EXPECT_EQ(got, c.code) << c.line;
  }
  // An unwritable directory (permissions do not bind root).
  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir.file("ro"));
    ::chmod(dir.file("ro").c_str(), 0500);
    int64_t got = 0;
    EXPECT_EQ(err_of([&] { got = sorvan_spill_to_disk(frame.h, dir.file("ro/x.sns").c_str()); }),
              "[SorvaN spill_to_disk] spill create: Permission denied (os error 13)\n");
    EXPECT_EQ(got, -3);
  }
}

TEST(SpillApi, ExternalSortLeavesNothingInTheTemporaryDirectory) {
  TempDir dir;
  // TMPDIR points at the empty test directory, so any spill run file left behind makes is_empty
  // fail.
  TmpdirScope tmp(dir.path().string());
  Handle frame(into_handle(rows25()));
  // sort_frame's third argument asks for descending order, hence asc == 0.
  for (int asc : {1, 0}) {
    // The last argument sets rows per run, so 25 rows in runs of 10 give three runs that are
    // merged.
    Handle got(sorvan_external_sort(frame.h, "v", asc, 10));
    ASSERT_NE(got.h, nullptr);
    auto want = sort_frame(*frame.h, "v", asc == 0);
    ASSERT_TRUE(want.ok());
    expect_same_frame(*want, *got.h);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // NULL keys (their slots holding 99.0, -inf and 0.0) close the result in
  // row order both ways, from runs of two rows.
  {
    std::vector<Column> cols;
    // With validity {1,0,1,0,1,0}, rows 1, 3 and 5 are NULL whatever their slots hold. Ascending
    // sorts the valid keys -1, 2, 3 (ids 2, 0, 4). Descending gives 3, 2, -1 (ids 4, 0, 2). Both
    // then append ids 1, 3, 5 in row order.
    cols.push_back(make_f64_column(std::vector<double>{2, 99.0, -1, -std::numeric_limits<double>::infinity(), 3, 0}));
    cols.back().validity.emplace(ByteBuffer{1, 0, 1, 0, 1, 0});
    cols.push_back(make_i64_column(std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    Handle keyed(into_handle(frame_of({"v", "id"}, std::move(cols))));
    for (int asc : {1, 0}) {
      Handle got(sorvan_external_sort(keyed.h, "v", asc, 2));
      ASSERT_NE(got.h, nullptr);
      EXPECT_EQ(i64_values(*merged_column(*got.h, "id")),
                asc ? (std::vector<int64_t>{2, 0, 4, 1, 3, 5}) : (std::vector<int64_t>{4, 0, 2, 1, 3, 5}));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  // A frame with a schema but no blocks reaches the "Empty manager" check instead of the column
  // lookup.
  Frame empty;
  empty.schema = frame.h->schema;
  Handle none(into_handle(std::move(empty)));
  // A null frame fails with no line. The other cases name their cause: a Utf8 key, no rows, a
  // missing column, or a null column name.
  struct Case {
    const sorvan_frame* frame;
    const char* column;
    std::string line;
  } cases[] = {
      {nullptr, "v", ""},
      {frame.h, "s", "[SorvaN external_sort] external_sort requires Float64 or Int64, got Utf8\n"},
      {none.h, "v", "[SorvaN external_sort] Empty manager\n"},
      {frame.h, "nope", "[SorvaN external_sort] Column 'nope' not found\n"},
      {frame.h, nullptr, "[SorvaN external_sort] Null pointer\n"},
  };
  for (const Case& c : cases) {
    // got starts as a non-null dummy, so the null check proves the call returned null and did not
    // just leave got unset.
    sorvan_frame* got = reinterpret_cast<sorvan_frame*>(1);
    EXPECT_EQ(err_of([&] { got = sorvan_external_sort(c.frame, c.column, 1, 10); }), c.line);
    EXPECT_EQ(got, nullptr);
    // Failing calls must leave no spill files behind either.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(SpillApi, ChunkedGroupByNamesAndShapes) {
  TempDir dir;
  TmpdirScope tmp(dir.path().string());
  Handle frame(into_handle(rows25()));
  // The hash group-by is the reference: sum of v, count of k, mean of the numbers held as text in
  // s.
  auto want = group_by_aggregate(*frame.h, {"k"},
                                 {{"v", AggKind::Sum}, {"k", AggKind::Count}, {"s", AggKind::Mean}});
  ASSERT_TRUE(want.ok());
  // Names in any case; a value that is not a string means sum; the group as
  // one name or as a JSON array; a chunk below 1 means 10000 rows.
  for (const char* group : {"k", "[\"k\"]"})
    for (int64_t chunk : {1, 7, 0}) {
      // Chunks of 1 give one chunk per row, 7 splits 25 rows into 7, 7, 7 and 4, and 0 falls back
      // to the default size, which holds the whole frame in one chunk.
      Handle got(sorvan_chunked_groupby(frame.h, group, R"({"v":3,"k":"COUNT","s":"Average"})", chunk));
      ASSERT_NE(got.h, nullptr) << group << " " << chunk;
      ASSERT_EQ(got.h->total_rows, want->total_rows);
      // Column 2 is the count of k and must be Int64, not Float64.
      EXPECT_EQ(type_name(got.h->schema->column_types[2]), "Int64");
      // Columns 0 and 2 (key, count) are compared exactly as Int64. Columns 1 and 3 (sum, mean)
      // are doubles, and partial sums merged from chunks may differ from a one-pass sum in the
      // last bits, so they get 1e-9 leeway. Values are compared by row position, so the chunked
      // result must keep the hash group-by's group order.
      for (std::size_t c = 0; c < 4; ++c)
        for (uint64_t r = 0; r < want->total_rows; ++r) {
          if (c == 3 || c == 1) {
            EXPECT_NEAR(got.h->blocks[0].columns[c].value_at<double>(r), want->blocks[0].columns[c].value_at<double>(r), 1e-9);
          } else {
            EXPECT_EQ(got.h->blocks[0].columns[c].value_at<int64_t>(r), want->blocks[0].columns[c].value_at<int64_t>(r));
          }
        }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
  // Mixed spellings "StdDev" and "SUM" are accepted; only the result's existence is checked.
  Handle std_sum(sorvan_chunked_groupby(frame.h, "k", R"({"v":"StdDev","k":"SUM"})", 5));
  EXPECT_NE(std_sum.h, nullptr);
  // A frame without rows groups into the result's columns without rows, as
  // the hash group-by does.
  Frame empty;
  empty.schema = frame.h->schema;
  Handle none(into_handle(std::move(empty)));
  Handle grouped(nullptr);
  EXPECT_EQ(err_of([&] { grouped.h = sorvan_chunked_groupby(none.h, "k", R"({"v":"sum"})", 10); }), "");
  ASSERT_NE(grouped.h, nullptr);
  EXPECT_EQ(grouped.h->total_rows, 0u);
  EXPECT_EQ(grouped.h->schema->column_names.size(), 2u);
  // A null frame fails with no line. " sum" shows names are not trimmed. "stdev" shows only listed
  // spellings are accepted, even though "StdDev" is. The other cases cover an empty object, a
  // non-object, truncated JSON, an empty or non-string group array, an unknown group column and a
  // null group pointer.
  struct Case {
    const sorvan_frame* frame;
    const char* group;
    const char* aggs;
    std::string line;
  } cases[] = {
      {nullptr, "k", R"({"v":"sum"})", ""},
      {frame.h, "k", R"({"v":" sum"})", "[SorvaN chunked_groupby] Unknown agg function: ' sum'\n"},
      {frame.h, "k", R"({"v":"stdev"})", "[SorvaN chunked_groupby] Unknown agg function: 'stdev'\n"},
      {frame.h, "k", "{}", "[SorvaN chunked_groupby] GroupBy: at least one aggregation spec must be specified.\n"},
      {frame.h, "k", "[1]", "[SorvaN chunked_groupby] agg_json must be a JSON object\n"},
      {frame.h, "k", "{", "[SorvaN chunked_groupby] agg_json parse: EOF while parsing an object at line 1 column 1\n"},
      {frame.h, "[]", R"({"v":"sum"})", "[SorvaN chunked_groupby] GroupBy: at least one group column must be specified.\n"},
      {frame.h, "[1]", R"({"v":"sum"})", "[SorvaN chunked_groupby] group_cols must be a JSON array of strings\n"},
      {frame.h, "q", R"({"v":"sum"})", "[SorvaN chunked_groupby] GroupBy: group column 'q' not found\n"},
      {frame.h, nullptr, R"({"v":"sum"})", "[SorvaN chunked_groupby] Null pointer\n"},
  };
  for (const Case& c : cases) {
    // The dummy non-null start makes the null check meaningful, as in the sort cases.
    sorvan_frame* got = reinterpret_cast<sorvan_frame*>(1);
    EXPECT_EQ(err_of([&] { got = sorvan_chunked_groupby(c.frame, c.group, c.aggs, 10); }), c.line);
    EXPECT_EQ(got, nullptr) << c.line;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(SpillApi, StreamingGroupByOfAnSrvnFile) {
  TempDir dir;
  const Frame frame = rows25();
  const std::string path = dir.file("r.srvn");
  {
    // With 10 rows per row group and five writes of 5 rows, the file holds groups of 10, 10 and 5
    // rows, which the index check confirms as three.
    auto w = create_srvn_writer(path, frame.schema->column_names, frame.schema->column_types);
    ASSERT_TRUE(w.ok());
    (*w)->row_group_rows = 10;
    for (uint64_t at = 0; at < 25; at += 5) {
      auto piece = slice_frame(frame, at, 5);
      ASSERT_TRUE(piece.ok());
      ASSERT_TRUE(write_srvn_block(**w, piece->blocks[0]).ok());
    }
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  // A fresh file and valid specs, so the streaming call must succeed.
  Handle got(sorvan_groupby_agg_srvn(path.c_str(), R"(["k"])", R"({"v":"STD","s":"count"})"));
  ASSERT_NE(got.h, nullptr);
  EXPECT_EQ(got.h->total_rows, 5u);
  // The keys come back in first-seen order, which is k's cycle 0,2,4,1,3 from rows25.
  EXPECT_EQ(text_values(got.h->blocks[0].columns[0]), (std::vector<std::string>{"0", "2", "4", "1", "3"}));

  std::string bytes = read_file(path);
  {
    // The file is indexed from an in-memory copy, so a chunk's data pointer minus the buffer start
    // gives that chunk's byte offset in the file.
    auto file = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(file.ok());
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok());
    ASSERT_EQ(groups->size(), 3u);
    // XOR changes one data byte of chunk 1 in the last row group (index 2). The file's layout and
    // index stay readable, so the failure is reported for row group 2.
    bytes[static_cast<std::size_t>((*groups)[2].chunks[1].data - reinterpret_cast<const uint8_t*>(bytes.data()))] ^= 0x33;
  }
  write_file(dir.file("bad.srvn"), bytes);
  const std::string bad = dir.file("bad.srvn");
  struct Case {
    const char* path;
    const char* groups;
    const char* aggs;
    std::string line;  // prefix
  } cases[] = {
      {path.c_str(), R"(["k"])", R"({"v":1})", "[SorvaN Gap13] Agg function for 'v' must be a string\n"},
      {path.c_str(), R"(["k"])", R"({"v":"median"})", "[SorvaN Gap13] Unknown agg function 'median' for col 'v'\n"},
      {path.c_str(), R"(["q"])", R"({"v":"sum"})",
       "[SorvaN Gap13] Streaming GroupBy failed: Column 'q' not found in .srvn file '" + path + "'\n"},
      {path.c_str(), R"("k")", R"({"v":"sum"})", "[SorvaN Gap13] Failed to parse group_cols_json: "},
      {path.c_str(), R"(["k"])", "[]", "[SorvaN Gap13] Failed to parse agg_json: "},
      {nullptr, R"(["k"])", R"({"v":"sum"})", "[SorvaN Gap13] Invalid path pointer: Null pointer\n"},
      {path.c_str(), nullptr, R"({"v":"sum"})", "[SorvaN Gap13] Invalid group_cols_json: Null pointer\n"},
      {path.c_str(), R"(["k"])", nullptr, "[SorvaN Gap13] Invalid agg_json: Null pointer\n"},
      {bad.c_str(), R"(["k"])", R"({"v":"sum"})", "[SorvaN Gap13] Streaming GroupBy failed: row group 2: "},
  };
  for (const Case& c : cases) {
    sorvan_frame* got_h = reinterpret_cast<sorvan_frame*>(1);
    const std::string err = err_of([&] { got_h = sorvan_groupby_agg_srvn(c.path, c.groups, c.aggs); });
    // Only the prefix is compared, since parse and corruption errors add text after it. Each
    // failure must still be exactly one newline-terminated line.
    EXPECT_EQ(err.substr(0, c.line.size()), c.line);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(got_h, nullptr) << c.line;
  }
}

TEST(SpillApi, ChunkedAndStreamedGroupByOfTextValues) {
  TempDir dir;
  TmpdirScope tmp(dir.path().string());
  // Group 1 of two rows: words, numbers as text, a NULL word beside a number.
  std::vector<Column> cols;
  // One group (g = 1) of two rows. In z, "apple" is NULL and only "10" is valid.
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 1}));
  cols.push_back(make_text_column({"apple", "kiwi"}));
  cols.push_back(make_text_column({"3.5", "10"}));
  cols.push_back(with_validity(make_text_column({"apple", "10"}), {0, 1}));
  const Frame frame = frame_of({"g", "w", "n", "z"}, std::move(cols));
  Handle h(into_handle(Frame(frame)));
  const std::string path = dir.file("t.srvn");
  {
    auto w = create_srvn_writer(path, frame.schema->column_names, frame.schema->column_types);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(write_srvn_block(**w, frame.blocks[0]).ok());
    ASSERT_TRUE(finish_srvn_writer(**w).ok());
  }
  // The refusal names the first non-number text, "apple" at row 0 of w.
  const std::string words = "column 'w' holds text that is not a number at row 0: 'apple'\n";
  struct Case {
    const char* aggs;
    double value;  // the group's result, when nothing is refused
    bool refused;
  } cases[] = {
      {R"({"w":"sum"})", 0, true}, {R"({"w":"avg"})", 0, true},  {R"({"w":"min"})", 0, true},
      {R"({"w":"max"})", 0, true}, {R"({"w":"std"})", 0, true},  {R"({"w":"count"})", 2, false},
      {R"({"n":"sum"})", 13.5, false}, {R"({"z":"sum"})", 10, false}, {R"({"z":"count"})", 1, false},
  };
  // Counts come back as Int64 and sums as Float64, so both are read from column 1, row 0, as a
  // double for one comparison.
  auto value_of = [](const sorvan_frame* f) {
    const Column& v = f->blocks.at(0).columns.at(1);
    return v.dtype.tag == TypeTag::Int64 ? static_cast<double>(v.value_at<int64_t>(0)) : v.value_at<double>(0);
  };
  for (const Case& c : cases) {
    // Chunk 1 and chunk 10 put the two rows in separate chunks or one chunk; both must give the
    // same value or the same refusal.
    for (int64_t chunk : {1, 10}) {
      sorvan_frame* got = nullptr;
      const std::string err = err_of([&] { got = sorvan_chunked_groupby(h.h, "g", c.aggs, chunk); });
      // keep frees the result at the end of each iteration, including when got is null.
      Handle keep(got);
      EXPECT_EQ(err, c.refused ? "[SorvaN chunked_groupby] GroupBy: agg " + words : "") << c.aggs << " " << chunk;
      EXPECT_EQ(got == nullptr, c.refused) << c.aggs << " " << chunk;
      if (got) {
        EXPECT_EQ(value_of(got), c.value) << c.aggs << " " << chunk;
      }
      // No partial file is left behind: the directory holds the SRVN file alone.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    }
    sorvan_frame* got = nullptr;
    // The same specs go through the streaming SRVN path. It refuses with its own prefix around the
    // same words line.
    const std::string err = err_of([&] { got = sorvan_groupby_agg_srvn(path.c_str(), R"(["g"])", c.aggs); });
    Handle keep(got);
    EXPECT_EQ(err, c.refused ? "[SorvaN Gap13] Streaming GroupBy failed: Streaming GroupBy: " + words : "") << c.aggs;
    EXPECT_EQ(got == nullptr, c.refused) << c.aggs;
    if (got) {
      EXPECT_EQ(value_of(got), c.value) << c.aggs;
    }
  }
}
