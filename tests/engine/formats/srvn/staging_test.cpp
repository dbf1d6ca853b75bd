// Reading an SRVN file through its descriptor instead of its mapping: the
// group index read that way equals the one read from the mapping (the same
// chunks, or the same error) for damaged files too; staged chunks decode to
// the columns the mapped chunks decode to, whether they sit in a shared slot
// or in a buffer of their own; bytes a caller lent are never staged; and a
// file that shrinks after it was opened reads as an error, not a crash.
#include "engine/formats/srvn/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../plan/plan_fixture.h"
#include "engine/plan/execute.h"
#include "srvn_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Three groups of 3000 rows: an Int64, a Float64 with NULLs, a text with
// NULLs and a Boolean.
std::vector<Block> sample_blocks() {
  std::vector<Block> blocks;
  for (int64_t s = 0; s < 9000; s += 3000) {
    std::vector<int64_t> id;
    std::vector<double> x;
    std::vector<std::string> t;
    std::vector<uint8_t> b, x_ok, t_ok;
    for (int64_t i = s; i < s + 3000; ++i) {
      id.push_back(i);
      x.push_back(static_cast<double>(i % 100));
      x_ok.push_back(i % 7 != 0);
      t.push_back("t" + std::to_string(i % 37));
      t_ok.push_back(i % 11 != 0);
      b.push_back(i % 3 == 0);
    }
    std::vector<Column> cols;
    cols.push_back(make_i64_column(id));
    cols.push_back(make_f64_column(x));
    cols.back().validity.emplace(x_ok.data(), x_ok.size());
    cols.push_back(make_text_column(t));
    cols.back().validity.emplace(t_ok.data(), t_ok.size());
    cols.push_back(make_bool_column(b));
    blocks.push_back(make_block({"id", "x", "t", "b"}, std::move(cols)));
  }
  return blocks;
}

// The chunks of an index as text (offsets from the file's start), or its error.
std::string index_text(const SrvnFile& f) {
  auto groups = index_srvn_groups(f);
  if (!groups.ok()) return "error: " + groups.error();
  std::string out;
  auto at = [&](const uint8_t* p) { return p ? std::to_string(p - f.mapping) : std::string("-"); };
  for (const GroupRef& g : *groups) {
    out += fmt::format("[{} {}", g.position, g.rows);
    for (const ChunkRef& c : g.chunks)
      out += fmt::format(" {}:{}+{}/{}+{}/{}+{}", c.type_code, at(c.validity), c.validity_len, at(c.offsets),
                         c.offsets_len, at(c.data), c.data_len);
    out += "]";
  }
  return out;
}

std::vector<std::string> cells(const Column& c) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < c.len; ++i) out.push_back(cell_text(c, i));
  return out;
}

}  // namespace

// The index read through the descriptor equals the mapping's, for the file,
// every prefix of it with the footer kept, and bytes flipped in its
// structure.
TEST(SrvnStaging, IndexThroughTheFileEqualsTheMapping) {
  TempDir dir;
  const std::string path = dir.file("s.srvn");
  write_srvn(path, sample_blocks(), 3000);
  const std::string good = read_file(path);
  const std::size_t footer = good.rfind("SNR0");
  std::vector<std::pair<std::string, std::string>> cases = {{"whole file", good}};
  for (std::size_t cut : {std::size_t{1}, std::size_t{9}, std::size_t{100}, footer / 2, footer - 1})
    cases.push_back({fmt::format("row groups cut by {}", cut), good.substr(0, footer - cut) + good.substr(footer)});
  auto first = open_srvn_bytes(reinterpret_cast<const uint8_t*>(good.data()), good.size());
  ASSERT_TRUE(first.ok());
  auto groups = index_srvn_groups(*first);
  ASSERT_TRUE(groups.ok());
  // Bytes of the structure itself: a tag, a row count, a type code, a length.
  const std::size_t g1 = (*groups)[1].position;
  const std::size_t len_at = static_cast<std::size_t>((*groups)[1].chunks[2].data - first->mapping) - 8;
  for (std::size_t at : {g1, g1 + 3, g1 + 11, g1 + 17, len_at, len_at + 7}) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x41);
    cases.push_back({fmt::format("byte {} flipped", at), s});
  }
  for (const auto& [what, bytes] : cases) {
    const std::string p = dir.file("case.srvn");
    write_file(p, bytes);
    auto lent = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto opened = open_srvn_file(p);
    ASSERT_EQ(lent.ok(), opened.ok()) << what;
    if (!lent.ok()) continue;
    EXPECT_TRUE(srvn_stages_chunks(*opened)) << what;
    EXPECT_FALSE(srvn_stages_chunks(*lent)) << what;
    std::string want = index_text(*lent), got = index_text(*opened);
    // Offsets are the same whichever bytes the index read.
    EXPECT_EQ(got, want) << what;
  }
}

// Staged chunks decode as the mapped ones: through one shared slot, through
// buffers of their own (no slot free, a chunk larger than the slots, no
// slots at all), every column of every group.
TEST(SrvnStaging, StagedChunksDecodeAsTheMappedOnes) {
  TempDir dir;
  const std::string path = dir.file("s.srvn");
  write_srvn(path, sample_blocks(), 3000);
  auto file = open_srvn_file(path);
  ASSERT_TRUE(file.ok()) << file.error();
  auto groups = index_srvn_groups(*file);
  ASSERT_TRUE(groups.ok());
  const std::string bytes = read_file(path);
  auto lent = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(lent.ok());
  auto lent_groups = index_srvn_groups(*lent);
  ASSERT_TRUE(lent_groups.ok());
  uint64_t largest = 0, smallest = UINT64_MAX;
  for (const GroupRef& g : *groups)
    for (const ChunkRef& c : g.chunks) {
      largest = std::max(largest, srvn_chunk_bytes(c));
      smallest = std::min(smallest, srvn_chunk_bytes(c));
    }
  const std::vector<ColumnType> types = {ColumnType::int64(), ColumnType::float64(), ColumnType::utf8(),
                                         ColumnType::boolean()};
  struct Case {
    const char* what;
    std::size_t slots;
    uint64_t stride;
    uint64_t cap;
    bool hold_one;  // keep one slot taken throughout
  };
  const Case cases[] = {
      {"one shared slot", 1, largest, UINT64_MAX, false},
      {"no slot free", 1, largest, UINT64_MAX, true},
      {"chunks larger than the slots", 2, smallest, UINT64_MAX, false},
      {"slots over the cap", 4, largest, largest, false},
  };
  for (const Case& c : cases) {
    SrvnStaging staging(*file, c.slots, c.stride, c.cap);
    std::optional<SrvnStaging::Chunk> held;
    if (c.hold_one) {
      auto h = staging.stage((*groups)[0].chunks[0]);
      ASSERT_TRUE(h.ok());
      held.emplace(std::move(h).value());
    }
    for (std::size_t g = 0; g < groups->size(); ++g)
      for (std::size_t k = 0; k < types.size(); ++k) {
        const ChunkRef& mapped = (*lent_groups)[g].chunks[k];
        auto want = decode_srvn_chunk(mapped, types[k], (*groups)[g].rows, "c");
        ASSERT_TRUE(want.ok()) << want.error();
        auto staged = staging.stage((*groups)[g].chunks[k]);
        ASSERT_TRUE(staged.ok()) << staged.error();
        const ChunkRef& ref = staged->ref();
        // The copy lies outside the mapping.
        EXPECT_TRUE(ref.data < file->mapping || ref.data >= file->mapping + file->length) << c.what;
        auto got = decode_srvn_chunk(ref, types[k], (*groups)[g].rows, "c");
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(cells(*got), cells(*want)) << c.what << " group " << g << " column " << k;
      }
  }
  // Lent bytes are read where they lie.
  SrvnStaging none(*lent, 2, largest);
  auto same = none.stage((*lent_groups)[1].chunks[2]);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->ref().data, (*lent_groups)[1].chunks[2].data);
  EXPECT_EQ(same->ref().offsets, (*lent_groups)[1].chunks[2].offsets);
  EXPECT_EQ(same->ref().validity, (*lent_groups)[1].chunks[2].validity);
}

// A file cut short after it was opened: every road that reads through the
// descriptor reports it as an error.
TEST(SrvnStaging, FileCutAfterOpeningIsAnError) {
  TempDir dir;
  const std::string path = dir.file("s.srvn");
  write_srvn(path, sample_blocks(), 3000);
  const std::string bytes = read_file(path);
  auto file = open_srvn_file(path);
  ASSERT_TRUE(file.ok());
  auto groups = index_srvn_groups(*file);
  ASSERT_TRUE(groups.ok());
  // Cut inside the second group's data: its header still reads, its chunks
  // do not.
  const uint64_t cut = static_cast<uint64_t>((*groups)[1].chunks[1].data - file->mapping) + 4;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);

  SrvnStaging staging(*file, 2, 1 << 20);
  auto chunk = staging.stage((*groups)[1].chunks[1]);
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error_kind(), ErrorKind::Io);
  EXPECT_NE(chunk.error().find("the file ends early"), std::string::npos) << chunk.error();
  EXPECT_FALSE(index_srvn_groups(*file).ok());

  LazyFrame plan = lazy_scan_srvn(path);
  plan.filters = {{"x", CompareOp::Gt, 50}};
  plan.select = std::vector<std::string>{"id", "t"};
  auto scanned = lazy_collect_srvn(plan, *file);
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().rfind("SRVN read '" + path + "': ", 0), 0u) << scanned.error();

  auto source = open_srvn_source(std::move(file).value(), UINT64_MAX);
  if (source.ok()) {
    EXPECT_FALSE(collect_frame(**source).ok());
  }
}

// Damaged chunks give the same errors whether their streams were staged or
// read where they lie: empty streams (NULL marks included), a stream that is
// not zstd, one of the wrong size.
TEST(SrvnStaging, DamagedChunksFailAlikeThroughTheFileAndLentBytes) {
  const std::string two = zstd(raw_of(std::vector<int64_t>{4, 5}));
  const std::string marks = zstd(std::string("\x01\x00", 2));
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> validity;
    bool alone;  // the damaged column is the file's only one (nothing to stage at all)
  };
  const Case cases[] = {
      {"every stream empty", "", std::string(), false},
      {"every stream of the file empty", "", std::string(), true},
      {"empty NULL marks", two, std::string(), false},
      {"empty data", "", marks, false},
      {"data not zstd", "garbage!", marks, false},
      {"data of the wrong size", zstd(raw_of(std::vector<int64_t>{4})), std::nullopt, false},
      {"marks of the wrong size", two, zstd(std::string("\x01", 1)), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    FileBuilder b;
    b.group(2, c.alone ? 1 : 2);
    if (!c.alone) b.chunk(0, 0, std::nullopt, two);
    b.chunk(c.alone ? 0 : 1, 0, std::nullopt, c.data, c.validity);
    if (c.alone) b.footer(2, {{"n", 0}});
    else b.footer(2, {{"id", 0}, {"n", 0}});
    const std::string path = dir.file("bad.srvn");
    write_file(path, b.bytes);
    auto lent = open_srvn_bytes(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size());
    ASSERT_TRUE(lent.ok()) << c.what;
    auto want_source = open_srvn_source(std::move(lent).value(), UINT64_MAX);
    ASSERT_TRUE(want_source.ok()) << c.what;
    auto want = collect_frame(**want_source);
    ASSERT_FALSE(want.ok()) << c.what;
    auto opened = open_srvn_file(path);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(srvn_stages_chunks(*opened));
    auto got_source = open_srvn_source(std::move(opened).value(), UINT64_MAX);
    ASSERT_TRUE(got_source.ok()) << c.what;
    auto got = collect_frame(**got_source);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), want.error()) << c.what;
    // The filtered scan, which reads the chunk piece by piece, words it as
    // the whole-chunk decoder does on both roads.
    LazyFrame p = lazy_scan_srvn(path);
    p.filters = {{c.alone ? "n" : "id", CompareOp::Gte, 0}};
    p.select = std::vector<std::string>{"n"};
    auto scanned = lazy_collect(p);
    ASSERT_FALSE(scanned.ok()) << c.what;
    EXPECT_EQ(scanned.error(), "SRVN read '" + path + "': " + want.error()) << c.what;
  }
}

// The descriptor is the mapped file's own: a file put in its path after it
// was opened is never read, by the index or by staged chunks.
TEST(SrvnStaging, FileReplacedAfterOpeningIsNotRead) {
  TempDir dir;
  const std::string path = dir.file("s.srvn"), other = dir.file("other.srvn");
  write_srvn(path, sample_blocks(), 3000);
  const std::string bytes = read_file(path);
  auto file = open_srvn_file(path);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(srvn_stages_chunks(*file));
  // Another file of the same size in its place.
  std::string changed = bytes;
  const std::size_t footer = changed.rfind("SNR0");
  for (std::size_t i = 20; i < footer; i += 7) changed[i] = static_cast<char>(changed[i] ^ 0x5a);
  write_file(other, changed);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);

  auto lent = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(lent.ok());
  EXPECT_EQ(index_text(*file), index_text(*lent));
  LazyFrame plan = lazy_scan_srvn(path);
  plan.filters = {{"x", CompareOp::Gt, 50}};
  plan.select = std::vector<std::string>{"id", "t", "x"};
  auto want = lazy_collect_srvn(plan, *lent);
  auto got = lazy_collect_srvn(plan, *file);
  ASSERT_TRUE(want.ok()) << want.error();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(rows_of(*got), rows_of(*want));
  EXPECT_GT(got->total_rows, 0u);
}
