// Hand-made Parquet files of several row groups and pages, read at several
// block sizes: row groups that do not line up with blocks, NULLs in some
// pages only, dictionary pages falling back to PLAIN in the middle of a
// chunk, empty groups. Every block must hold exactly its rows, with NULL
// marks only where a NULL lies, and the values must match row for row.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/parquet/codec.h"
#include "engine/formats/parquet/encoding.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/reader.h"
#include "engine/formats/parquet/thrift.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"
#include "test_util.h"

namespace sorvan::test {
namespace {

using namespace sorvan::parquet;

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

template <class T>
std::string raw(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string rle(uint64_t count, uint32_t value, int bw) {
  ByteBuffer b;
  encode_rle_run(b, value, count, bw);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Definition levels as RLE runs of equal marks.
std::string def_levels(const std::vector<bool>& present) {
  std::string s;
  for (std::size_t i = 0; i < present.size();) {
    std::size_t j = i;
    while (j < present.size() && present[j] == present[i]) ++j;
    s += rle(j - i, present[i] ? 1 : 0, 1);
    i = j;
  }
  return s;
}

// How the pages of a file are stored.
enum class Store {
  Plain,         // uncompressed
  Snappy,        // SNAPPY as the compressor writes it
  SnappyBadCopy  // SNAPPY streams that copy from before their start
};

// A SNAPPY stream that holds `body` as literals cut after `cut` bytes and
// declares `declared` bytes.
std::string snappy_literals(const std::string& body, std::size_t cut, std::size_t declared) {
  std::string s;
  for (uint64_t v = declared;; v >>= 7) {
    if (v < 0x80) { s.push_back(static_cast<char>(v)); break; }
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  auto literal = [&](const std::string& part) {
    if (part.empty()) return;
    const uint32_t m = static_cast<uint32_t>(part.size() - 1);
    if (m < 60) {
      s.push_back(static_cast<char>(m << 2));
    } else {
      const int bytes = m < (1u << 8) ? 1 : m < (1u << 16) ? 2 : m < (1u << 24) ? 3 : 4;
      s.push_back(static_cast<char>((59 + bytes) << 2));
      for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(m >> (8 * i)));
    }
    s += part;
  };
  literal(body.substr(0, std::min(cut, body.size())));
  if (cut < body.size()) literal(body.substr(cut));
  return s;
}

std::string page(PageType type, const std::string& body, int32_t n, Encoding enc, Store store = Store::Plain) {
  std::string stored = body;
  if (store == Store::Snappy) {
    stored.clear();
    snappy_compress(reinterpret_cast<const uint8_t*>(body.data()), body.size(), stored);
  } else if (store == Store::SnappyBadCopy) {
    // Half the body as a literal, then a copy of 4 bytes from further back
    // than anything written.
    const std::size_t cut = body.size() / 2;
    stored = snappy_literals(body.substr(0, cut), cut, body.size());
    stored += std::string{static_cast<char>((3 << 2) | 2), static_cast<char>((cut + 1) & 0xff),
                          static_cast<char>((cut + 1) >> 8)};
  }
  PageHeader h;
  h.type = type;
  h.uncompressed_size = static_cast<int32_t>(body.size());
  h.compressed_size = static_cast<int32_t>(stored.size());
  if (type == PageType::DictionaryPage) h.dict = DictionaryPageHeader{n, enc};
  else h.v1 = DataPageHeader{n, enc, Encoding::Rle, Encoding::Rle};
  return write_page_header(h) + stored;
}

// The rows of the test table. Row r (counted over the whole file):
//   i  INT64, optional: r * 3 - 7, NULL where r % 11 == 5 in odd row groups
//   s  text, optional: "k{r % 5}" in dictionary pages (or, with dictionary
//      lengths, entry r % 5 of that many letters), "p{r}" in PLAIN ones,
//      NULL where r % 7 == 3 unless text NULLs are off; with varied text, PLAIN values are also empty
//      (r % 13 == 0) or a few KiB long (r % 97 == 1, not ASCII), and rows
//      600..1199 of every 2400 are NULL (runs across block ends, whole
//      blocks of NULLs); with long text, PLAIN values are 80 letters and r
//   d  DOUBLE, required: (r % 4) * 0.5, dictionary pages then PLAIN
//   b  BOOLEAN, required: r % 3 == 0
struct Layout {
  std::vector<uint64_t> groups;  // rows per row group
  uint64_t page_rows;            // rows per data page
  std::size_t dict_pages;        // leading dictionary-encoded pages per chunk
  int bad_group = -1;            // this group's text chunk holds an index past its dictionary
  Store store = Store::Plain;
  bool varied = false;           // the varied PLAIN text above
  bool long_text = false;        // PLAIN values of some 80 bytes instead of "p{r}"
  bool text_nulls = true;        // s has NULLs (else its dictionary pages have none)
  std::vector<std::size_t> dict_len = {};  // the bytes of the 5 dictionary entries (empty: "k0".."k4")
};

std::string dict_word(uint64_t k, const Layout& l) {
  return l.dict_len.empty() ? "k" + std::to_string(k) : std::string(l.dict_len[k], static_cast<char>('a' + k));
}

bool i_null(uint64_t r, std::size_t g) { return g % 2 == 1 && r % 11 == 5; }
bool s_null(uint64_t r, const Layout& l) { return (l.text_nulls && r % 7 == 3) || (l.varied && r % 2400 >= 600 && r % 2400 < 1200); }

std::string plain_text(uint64_t r, const Layout& l) {
  if (l.varied && r % 13 == 0) return "";
  if (l.varied && r % 97 == 1) return std::string(3000 + r % 1500, static_cast<char>('a' + r % 26)) + "\xc3\xa9" + std::to_string(r);
  if (l.long_text) return std::string(80, static_cast<char>('a' + r % 26)) + std::to_string(r);
  return "p" + std::to_string(r);
}

// Which rows of the file lie in a dictionary page of their chunk.
std::vector<bool> dictionary_rows(const Layout& l) {
  std::vector<bool> v;
  for (uint64_t n : l.groups)
    for (uint64_t k = 0; k < n; ++k) v.push_back(k / l.page_rows < l.dict_pages);
  return v;
}

std::string chunk_i(uint64_t r0, uint64_t n, std::size_t g, const Layout& l) {
  std::string out;
  for (uint64_t p = 0; p < n; p += l.page_rows) {
    const uint64_t m = std::min(l.page_rows, n - p);
    std::vector<bool> present;
    std::string values;
    for (uint64_t k = 0; k < m; ++k) {
      const uint64_t r = r0 + p + k;
      present.push_back(!i_null(r, g));
      if (!i_null(r, g)) values += raw<int64_t>(static_cast<int64_t>(r) * 3 - 7);
    }
    const std::string defs = def_levels(present);
    out += page(PageType::DataPage, le32(static_cast<uint32_t>(defs.size())) + defs + values, static_cast<int32_t>(m),
                Encoding::Plain, l.store);
  }
  return out;
}

std::string chunk_s(uint64_t r0, uint64_t n, std::size_t g, const Layout& l) {
  std::string words;
  for (uint64_t k = 0; k < 5; ++k) words += le32(static_cast<uint32_t>(dict_word(k, l).size())) + dict_word(k, l);
  std::string out = page(PageType::DictionaryPage, words, 5, Encoding::Plain, l.store);
  for (uint64_t p = 0, k0 = 0; p < n; p += l.page_rows, ++k0) {
    const uint64_t m = std::min(l.page_rows, n - p);
    const bool dict = k0 < l.dict_pages;
    std::vector<bool> present;
    std::string values = dict ? std::string("\x03", 1) : std::string();
    for (uint64_t k = 0; k < m; ++k) {
      const uint64_t r = r0 + p + k;
      present.push_back(!s_null(r, l));
      if (s_null(r, l)) continue;
      if (dict) {
        const bool bad = static_cast<int>(g) == l.bad_group && p == 0 && k == 0;
        values += rle(1, bad ? 7 : static_cast<uint32_t>(r % 5), 3);
      } else {
        const std::string t = plain_text(r, l);
        values += le32(static_cast<uint32_t>(t.size())) + t;
      }
    }
    const std::string defs = def_levels(present);
    out += page(PageType::DataPage, le32(static_cast<uint32_t>(defs.size())) + defs + values, static_cast<int32_t>(m),
                dict ? Encoding::RleDictionary : Encoding::Plain, l.store);
  }
  return out;
}

std::string chunk_d(uint64_t r0, uint64_t n, const Layout& l) {
  std::string out = page(PageType::DictionaryPage, raw(0.0) + raw(0.5) + raw(1.0) + raw(1.5), 4, Encoding::Plain,
                         l.store);
  for (uint64_t p = 0, k0 = 0; p < n; p += l.page_rows, ++k0) {
    const uint64_t m = std::min(l.page_rows, n - p);
    const bool dict = k0 < l.dict_pages;
    std::string values = dict ? std::string("\x02", 1) : std::string();
    for (uint64_t k = 0; k < m; ++k) {
      const uint64_t r = r0 + p + k;
      values += dict ? rle(1, static_cast<uint32_t>(r % 4), 2) : raw((r % 4) * 0.5);
    }
    out += page(PageType::DataPage, values, static_cast<int32_t>(m), dict ? Encoding::RleDictionary : Encoding::Plain,
                l.store);
  }
  return out;
}

std::string chunk_b(uint64_t r0, uint64_t n, const Layout& l) {
  std::string out;
  for (uint64_t p = 0; p < n; p += l.page_rows) {
    const uint64_t m = std::min(l.page_rows, n - p);
    std::string bits((m + 7) / 8, '\0');
    for (uint64_t k = 0; k < m; ++k)
      if ((r0 + p + k) % 3 == 0) bits[k / 8] = static_cast<char>(bits[k / 8] | (1 << (k % 8)));
    out += page(PageType::DataPage, bits, static_cast<int32_t>(m), Encoding::Plain, l.store);
  }
  return out;
}

std::string craft_file(const Layout& l) {
  FileMetaData m;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 4;
  m.schema.push_back(root);
  const struct {
    const char* name;
    PhysicalType type;
    bool optional;
  } cols[] = {{"i", PhysicalType::Int64, true},
              {"s", PhysicalType::ByteArray, true},
              {"d", PhysicalType::Double, false},
              {"b", PhysicalType::Boolean, false}};
  for (const auto& c : cols) {
    SchemaElement e;
    e.name = c.name;
    e.type = c.type;
    e.repetition = c.optional ? 1 : 0;
    if (c.type == PhysicalType::ByteArray) { e.converted_type = kUtf8; e.logical.kind = LogicalKind::String; }
    m.schema.push_back(e);
  }
  std::string file = "PAR1";
  uint64_t r0 = 0;
  for (std::size_t g = 0; g < l.groups.size(); ++g) {
    const uint64_t n = l.groups[g];
    RowGroup rg;
    rg.num_rows = static_cast<int64_t>(n);
    const std::string chunks[] = {chunk_i(r0, n, g, l), chunk_s(r0, n, g, l), chunk_d(r0, n, l), chunk_b(r0, n, l)};
    for (std::size_t c = 0; c < 4; ++c) {
      ColumnChunk cc;
      cc.file_offset = static_cast<int64_t>(file.size());
      ColumnMetaData cm;
      cm.type = cols[c].type;
      cm.path = {cols[c].name};
      cm.codec = l.store == Store::Plain ? Codec::Uncompressed : Codec::Snappy;
      cm.num_values = static_cast<int64_t>(n);
      cm.total_compressed_size = static_cast<int64_t>(chunks[c].size());
      cm.total_uncompressed_size = cm.total_compressed_size;  // not read
      cm.data_page_offset = cc.file_offset;
      cc.meta = cm;
      rg.columns.push_back(cc);
      file += chunks[c];
    }
    m.row_groups.push_back(rg);
    r0 += n;
  }
  m.num_rows = static_cast<int64_t>(r0);
  const std::string footer = write_file_metadata(m);
  return file + footer + le32(static_cast<uint32_t>(footer.size())) + "PAR1";
}

// The crafted file of `l`, read from memory in blocks of `block_rows`.
Result<Frame> read_crafted(const Layout& l, uint64_t block_rows) {
  const std::string bytes = craft_file(l);
  ReadOptions opt;
  opt.block_rows = block_rows;
  return read_parquet_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opt);
}

// Reads every block of the source, checking each against the table.
void check_blocks(BlockSource& src, const Layout& l, uint64_t block_rows) {
  const std::vector<bool> dict_row = dictionary_rows(l);
  std::vector<std::size_t> group_of;
  for (std::size_t g = 0; g < l.groups.size(); ++g) group_of.insert(group_of.end(), l.groups[g], g);
  const uint64_t total = group_of.size();
  uint64_t r = 0;
  int bad = 0;
  for (;;) {
    auto next = src.next();
    ASSERT_TRUE(next.ok()) << next.error();
    if (!*next) break;
    const Block& b = **next;
    SCOPED_TRACE("block at row " + std::to_string(r));
    ASSERT_EQ(b.rows, std::min(block_rows, total - r));
    ASSERT_EQ(b.columns.size(), 4u);
    for (const Column& c : b.columns) {
      ASSERT_TRUE(c.check().ok()) << c.check().error();
      ASSERT_EQ(c.len, b.rows);
    }
    const Column &i = b.columns[0], &s = b.columns[1], &d = b.columns[2], &bo = b.columns[3];
    bool i_has_null = false, s_has_null = false;
    for (uint64_t k = 0; k < b.rows && bad < 5; ++k, ++r) {
      const bool in = i_null(r, group_of[r]), sn = s_null(r, l);
      i_has_null |= in;
      s_has_null |= sn;
      const std::string want_s = sn ? "" : dict_row[r] ? dict_word(r % 5, l) : plain_text(r, l);
      const bool ok = i.is_valid(k) == !in && (in || i.values<int64_t>()[k] == static_cast<int64_t>(r) * 3 - 7) &&
                      s.is_valid(k) == !sn && s.text(k) == want_s && d.values<double>()[k] == (r % 4) * 0.5 &&
                      bo.data[k] == (r % 3 == 0);
      if (!ok) { ADD_FAILURE() << "row " << r; ++bad; }
    }
    // NULL marks only on a column with a NULL in this block.
    EXPECT_EQ(i.validity.has_value(), i_has_null);
    EXPECT_EQ(s.validity.has_value(), s_has_null);
    EXPECT_FALSE(d.validity.has_value());
    EXPECT_FALSE(bo.validity.has_value());
  }
  EXPECT_EQ(r, total);
}

TEST(ParquetBlocks, RowGroupsAndPagesMapOntoBlocksAtEveryBlockSize) {
  const Layout layouts[] = {
      {{5, 1030, 3, 2000}, 300, 2},    // groups across block ends, dictionary then PLAIN
      {{1024, 1024, 1024}, 1024, 1},   // groups that are whole blocks, one page each
      {{2500}, 97, 100},               // one group, dictionary pages only
      {{700, 0, 900, 0}, 250, 0},      // empty groups, PLAIN pages only
      {{1}, 1, 1},                     // one row
      {{3000, 17}, 1000, 1},           // a short last group
      {{0}, 10, 0},                    // no rows at all
      {{2048, 2048}, 5, 0},            // small pages: some in odd groups without NULLs
      // Varied PLAIN text: empty values, values longer than a block's
      // usual text, NULL runs across block ends and pages.
      {{5000, 1030}, 700, 0, -1, Store::Plain, true},
      {{3000}, 3000, 1, -1, Store::Plain, true},   // one page after a dictionary page
      {{2500, 2500}, 3, 0, -1, Store::Plain, true},  // pages of 3 rows
      // PLAIN pages of long values, which keep their values as the blocks'
      // store: blocks inside a page, across pages and across groups.
      {{5, 1030, 3, 2000}, 300, 2, -1, Store::Plain, false, true},
      {{5000, 1030}, 700, 0, -1, Store::Plain, false, true},
      // Dictionary text pages without NULLs, whose entries are copied a
      // fixed width at a time while none is longer than that width: entries
      // up to exactly that width, then one just past it and a long one.
      {{5, 3000, 1100}, 1000, 2, -1, Store::Plain, false, false, false, {0, 1, 9, 15, 16}},
      {{5, 3000, 1100}, 1000, 2, -1, Store::Plain, false, false, false, {16, 0, 17, 3, 40}},
      // Groups that begin at a block's start (cut into blocks by the thread
      // that decodes their last chunk) between groups that complete a block
      // left open: one ending short, one completing it, whole ones, one row.
      {{1000, 24, 1024, 2048, 1, 1023, 1}, 200, 2},
  };
  for (Layout l : layouts)
    for (Store store : {Store::Plain, Store::Snappy}) {
    l.store = store;
    const std::string bytes = craft_file(l);
    for (uint64_t block_rows : {uint64_t{1}, uint64_t{7}, uint64_t{1024}, uint64_t{5000}}) {
      SCOPED_TRACE("groups " + std::to_string(l.groups.size()) + ", first " + std::to_string(l.groups[0]) + (l.varied ? ", varied text" : "") + (l.long_text ? ", long text" : "") +
                   ", store " + std::to_string(static_cast<int>(store)) + ", blocks of " + std::to_string(block_rows));
      ReadOptions opt;
      opt.block_rows = block_rows;
      auto src = open_parquet_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opt);
      ASSERT_TRUE(src.ok()) << src.error();
      check_blocks(**src, l, block_rows);
    }
  }
}

// However many threads decode a file (fewer than its chunks, one, or as
// many as the machine has), its blocks are the same, in the same order.
TEST(ParquetBlocks, BlocksDoNotDependOnTheThreadsThatDecode) {
  Layout l{{1000, 24, 1024, 3000, 17, 2048}, 300, 2};
  l.store = Store::Snappy;
  const std::string bytes = craft_file(l);
  for (int threads : {1, 2, 3, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
    arena.execute([&] {
      auto src = open_parquet_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ReadOptions{});
      ASSERT_TRUE(src.ok()) << src.error();
      check_blocks(**src, l, 1024);
    });
  }
}

// A source that owns the file's mapping reads the chunks through it (giving
// decoded pages back as it goes) or with pread through the map's descriptor
// into reused buffers; what it reads must not change, also when it reads a
// file twice over.
TEST(ParquetBlocks, MappedFileLoadsTheSameOnEveryRoad) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  auto open = [&](ChunkReads road) {
    auto map = MappedFile::open(path);
    EXPECT_TRUE(map.ok()) << map.error();
    const uint8_t* p = map->data();
    const std::size_t n = map->size();
    return open_parquet_source(p, n, ReadOptions{}, std::move(map).value(), road);
  };
  for (Store store : {Store::Plain, Store::Snappy}) {
    Layout l{{4000, 5000, 1500, 3000}, 1200, 2};
    l.store = store;
    write_file(path, craft_file(l));
    for (ChunkReads road : {ChunkReads::Mapping, ChunkReads::Pread})
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("store " + std::to_string(static_cast<int>(store)) + ", road " +
                     std::to_string(static_cast<int>(road)) + ", round " + std::to_string(round));
        auto src = open(road);
        ASSERT_TRUE(src.ok()) << src.error();
        check_blocks(**src, l, 1024);
      }
    // A broken chunk fails with the same text on every road.
    l.bad_group = 2;
    const std::string bytes = craft_file(l);
    write_file(path, bytes);
    auto in_memory = read_parquet_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ReadOptions{});
    ASSERT_FALSE(in_memory.ok());
    for (ChunkReads road : {ChunkReads::Mapping, ChunkReads::Pread}) {
      auto src = open(road);
      ASSERT_TRUE(src.ok()) << src.error();
      auto frame = collect_frame(**src);
      ASSERT_FALSE(frame.ok());
      EXPECT_EQ(frame.error(), in_memory.error());
      EXPECT_EQ((*src)->stage(), ReadStage::Data);
    }
  }
}

// A SNAPPY page that copies from before its start fails the read with the
// codec's text, on pages with and without NULLs and dictionary pages.
TEST(ParquetBlocks, CorruptSnappyPagesFailTheRead) {
  const Layout layouts[] = {
      {{1500}, 500, 0},        // the INT64 pages have no NULLs
      {{8, 1500}, 500, 0},     // the second group's INT64 pages have NULLs
      {{1500}, 500, 3},        // dictionary pages first
  };
  for (Layout l : layouts) {
    l.store = Store::SnappyBadCopy;
    const std::string bytes = craft_file(l);
    auto frame = read_parquet_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ReadOptions{});
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), "SNAPPY decompression failed: corrupt data");
  }
}

// A failure in one chunk of a later row group fails the whole read with
// that chunk's error, whatever the blocks before it.
TEST(ParquetBlocks, ABrokenChunkInALaterGroupFailsTheRead) {
  Layout l{{1500, 1500, 1500}, 500, 1};
  l.bad_group = 1;
  const std::string bytes = craft_file(l);
  auto frame = read_parquet_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ReadOptions{});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), "Column 's': Dictionary index: Value 7 out of range (limit 5)");
  // The blocks before the broken group come out first; then the source fails.
  auto src = open_parquet_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ReadOptions{});
  ASSERT_TRUE(src.ok());
  Status st = ok_status();
  for (;;) {
    auto b = (*src)->next();
    if (!b.ok()) { st = b.take_error(); break; }
    if (!*b) break;
  }
  EXPECT_FALSE(st.ok());
  EXPECT_EQ((*src)->stage(), ReadStage::Data);
}

// A file of many row groups decodes several windows of them at once: the
// blocks still come out in order and whole, a broken chunk in a late group
// fails the read after the blocks before it, and a source dropped while
// windows are still decoding ends cleanly.
TEST(ParquetBlocks, ManyRowGroupsDecodeAcrossWindows) {
  Layout l{{}, 40, 1};
  for (uint64_t g = 0; g < 150; ++g) l.groups.push_back(g % 10 == 3 ? 0 : (g * 37) % 300 + 1);
  for (Store store : {Store::Plain, Store::Snappy}) {
    l.store = store;
    l.bad_group = -1;
    const std::string bytes = craft_file(l);
    for (uint64_t block_rows : {uint64_t{7}, uint64_t{1024}}) {
      SCOPED_TRACE("store " + std::to_string(static_cast<int>(store)) + ", blocks of " + std::to_string(block_rows));
      ReadOptions opt;
      opt.block_rows = block_rows;
      auto src = open_parquet_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opt);
      ASSERT_TRUE(src.ok()) << src.error();
      check_blocks(**src, l, block_rows);
      auto early = open_parquet_source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opt);
      ASSERT_TRUE(early.ok()) << early.error();
      auto first = (*early)->next();
      ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "no block" : first.error());
    }
    l.bad_group = 140;
    const std::string broken = craft_file(l);
    auto src = open_parquet_source(reinterpret_cast<const uint8_t*>(broken.data()), broken.size(), ReadOptions{});
    ASSERT_TRUE(src.ok()) << src.error();
    uint64_t rows = 0;
    Status st = ok_status();
    for (;;) {
      auto b = (*src)->next();
      if (!b.ok()) { st = b.take_error(); break; }
      if (!*b) break;
      rows += (*b)->rows;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Column 's': Dictionary index: Value 7 out of range (limit 5)");
    EXPECT_EQ((*src)->stage(), ReadStage::Data);
    // Only whole blocks of the groups before the broken one came out.
    uint64_t before = 0;
    for (int g = 0; g < l.bad_group; ++g) before += l.groups[static_cast<std::size_t>(g)];
    EXPECT_LE(rows, before);
    EXPECT_EQ(rows % 1024, 0u);
    // Asked again, the source gives the same error.
    auto again = (*src)->next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), st.error());
  }
}

// The text of whole blocks that lie inside one row group shares stores: the
// offsets always, in exactly sized stores; the bytes in those too, or, for a
// block inside one PLAIN page of long values (decompressed into a store of
// its own), in that page's store. A block made of two groups' rows, or a
// short last one, holds its own. Blocks stay independent: one grown, one
// written in place and others dropped leave the rest as they were.
// Drops every third block (the second of each three) except `grown` and
// `written`, emptying `blocks`: the indices kept and, in order, their blocks.
std::pair<std::vector<std::size_t>, std::vector<Block>> drop_every_third_block(std::vector<Block>& blocks,
                                                                                std::size_t grown,
                                                                                std::size_t written) {
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < blocks.size(); ++j)
    if (j % 3 != 1 || j == grown || j == written) kept.push_back(j);
  std::vector<Block> rest;
  for (std::size_t j : kept) rest.push_back(std::move(blocks[j]));
  blocks.clear();
  return {std::move(kept), std::move(rest)};
}

TEST(ParquetBlocks, TextOfWholeBlocksSharesStores) {
  const Layout layouts[] = {
      {{5, 1030, 3, 2000, 4096}, 300, 2},
      {{5000, 1030}, 700, 0, -1, Store::Plain, true},   // values of a few KiB
      {{40000}, 4000, 0, -1, Store::Plain, true},       // text of a chunk in several stores
      {{5000, 1030}, 700, 1, -1, Store::Plain, false, true},   // pages of long values
      {{5000, 1030}, 700, 1, -1, Store::Snappy, false, true},  // the same from SNAPPY pages
      {{40000}, 4000, 0, -1, Store::Snappy, false, true},
  };
  for (const Layout& l : layouts)
    for (uint64_t block_rows : {uint64_t{7}, uint64_t{1024}}) {
      SCOPED_TRACE("first group " + std::to_string(l.groups[0]) + ", blocks of " + std::to_string(block_rows));
      auto frame = read_crafted(l, block_rows);
      ASSERT_TRUE(frame.ok()) << frame.error();
      std::vector<Block>& blocks = frame->blocks;

      std::vector<uint64_t> group_end;
      for (uint64_t n : l.groups) group_end.push_back((group_end.empty() ? 0 : group_end.back()) + n);
      // store -> its slices' bytes (each 8-byte aligned) and count; page stores apart
      std::map<const SharedStore*, std::pair<std::size_t, std::size_t>> slices;
      std::set<const SharedStore*> page_stores;
      std::vector<std::vector<std::string>> text;
      uint64_t r = 0;
      for (const Block& b : blocks) {
        const Column& s = b.columns[1];
        uint64_t begin = 0, end = 0;
        for (uint64_t e : group_end) {
          if (e > r) { end = e; break; }
          begin = e;
        }
        const bool whole = b.rows == block_rows && r + b.rows <= end;
        // One PLAIN page of its group holds every row of the block.
        const uint64_t page = (r - begin) / l.page_rows;
        const bool one_page = l.long_text && whole && (r + b.rows - 1 - begin) / l.page_rows == page &&
                              page >= l.dict_pages;
        EXPECT_EQ(s.offsets->store() != nullptr, whole) << "block at row " << r;
        if (const SharedStore* st = s.offsets->store()) {
          slices[st].first += (s.offsets->size_bytes() + 7) / 8 * 8;
          slices[st].second += 1;
        }
        if (one_page) {
          ASSERT_NE(s.data.store(), nullptr) << "block at row " << r;
          EXPECT_NE(s.data.store(), s.offsets->store()) << "block at row " << r;
          page_stores.insert(s.data.store());
          slices[s.data.store()].second += 1;
        } else {
          EXPECT_EQ(s.data.store(), s.offsets->store()) << "block at row " << r;
          if (const SharedStore* st = s.data.store()) {
            slices[st].first += (s.data.size() + 7) / 8 * 8;
            slices[st].second += 1;
          }
        }
        text.emplace_back();
        for (uint64_t k = 0; k < b.rows; ++k) text.back().emplace_back(s.text(k));
        r += b.rows;
      }
      ASSERT_FALSE(slices.empty());
      EXPECT_EQ(page_stores.empty(), !l.long_text || l.page_rows < block_rows);
      if (l.groups[0] == 40000) {
        EXPECT_GT(slices.size(), 1u);
      }
      for (const auto& [st, use] : slices) {
        if (!page_stores.count(st)) {
          EXPECT_EQ(st->size(), use.first);
        }
        EXPECT_EQ(st->holders(), use.second);
      }

      // Grow one whole block, write into another, drop every third one.
      std::size_t grown = SIZE_MAX, written = SIZE_MAX;
      for (std::size_t j = 0; j < blocks.size(); ++j) {
        const Column& s = blocks[j].columns[1];
        if (!s.offsets->store() || s.data.empty()) continue;  // written: a block with some text
        if (grown == SIZE_MAX) grown = j;
        else if (written == SIZE_MAX) written = j;
      }
      ASSERT_NE(written, SIZE_MAX);
      ASSERT_TRUE(append_column(blocks[grown].columns[1], make_text_column({"tail"})).ok());
      text[grown].push_back("tail");
      EXPECT_EQ(blocks[grown].columns[1].data.store(), nullptr);
      Column& w = blocks[written].columns[1];
      std::size_t row = 0;
      while (w.text(row).empty()) ++row;
      w.data.data()[(*w.offsets)[row]] = '#';
      text[written][row][0] = '#';
      const auto [kept, rest] = drop_every_third_block(blocks, grown, written);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        const Column& s = rest[i].columns[1];
        ASSERT_EQ(s.offsets->size(), text[kept[i]].size() + 1);
        for (std::size_t k = 0; k < text[kept[i]].size(); ++k)
          ASSERT_EQ(s.text(k), text[kept[i]][k]) << "block " << kept[i] << " row " << k;
      }
    }
}

// Whole blocks of 8-byte values inside one PLAIN page without NULLs borrow
// their values, 8-byte aligned, from the store the page was decompressed
// into (also when the page's definition levels leave its values unaligned);
// a block across pages or groups, one from a page with NULLs or from a
// dictionary page holds its own. Blocks stay independent: one grown, one
// written in place and others dropped leave the rest as they were.
TEST(ParquetBlocks, EightByteValuesOfWholeBlocksBorrowTheirPage) {
  const Layout layouts[] = {
      {{5000, 1030, 3000}, 3000, 0},  // the second group's INT64 pages have NULLs
      {{5000, 1030, 3000}, 3000, 1},  // dictionary pages first
      {{40, 2100, 2100}, 2100, 0},    // groups that do not begin at a block
  };
  for (Layout l : layouts)
    for (Store store : {Store::Plain, Store::Snappy})
      for (uint64_t block_rows : {uint64_t{7}, uint64_t{1024}}) {
        l.store = store;
        SCOPED_TRACE("first group " + std::to_string(l.groups[0]) + ", dictionary pages " +
                     std::to_string(l.dict_pages) + ", store " + std::to_string(static_cast<int>(store)) +
                     ", blocks of " + std::to_string(block_rows));
        auto frame = read_crafted(l, block_rows);
        ASSERT_TRUE(frame.ok()) << frame.error();
        std::vector<Block>& blocks = frame->blocks;
        std::vector<std::size_t> group_of;
        for (std::size_t g = 0; g < l.groups.size(); ++g) group_of.insert(group_of.end(), l.groups[g], g);
        std::vector<uint64_t> group_begin;
        for (std::size_t g = 0, at = 0; g < l.groups.size(); at += l.groups[g++]) group_begin.push_back(at);
        // Whether the block of rows [r, r + rows) lies in one page of 8-byte
        // PLAIN values without NULLs, of column i (else d).
        auto in_clean_page = [&](uint64_t r, uint64_t rows, bool i) {
          if (rows != block_rows) return false;
          const std::size_t g = group_of[r];
          const uint64_t begin = group_begin[g], end = begin + l.groups[g];
          const uint64_t page = (r - begin) / l.page_rows, ps = begin + page * l.page_rows;
          const uint64_t pe = std::min(end, ps + l.page_rows);
          if (r + rows > pe) return false;
          if (!i) return page >= l.dict_pages;
          for (uint64_t x = ps; x < pe; ++x)
            if (i_null(x, g)) return false;
          return true;
        };
        std::vector<std::array<std::string, 2>> held;  // each block's bytes of i and d
        std::size_t borrowed = 0;
        uint64_t r = 0;
        for (const Block& b : blocks) {
          for (std::size_t c : {std::size_t{0}, std::size_t{2}}) {
            const Column& col = b.columns[c];
            const bool want = in_clean_page(r, b.rows, c == 0);
            EXPECT_EQ(col.data.store() != nullptr, want) << "column " << c << ", block at row " << r;
            if (col.data.store()) {
              EXPECT_EQ(reinterpret_cast<std::uintptr_t>(col.data.data()) % 8, 0u);
              ++borrowed;
            }
          }
          const Column &i = b.columns[0], &d = b.columns[2];
          held.push_back({std::string(reinterpret_cast<const char*>(i.data.data()), i.data.size()),
                          std::string(reinterpret_cast<const char*>(d.data.data()), d.data.size())});
          for (uint64_t k = 0; k < b.rows; ++k) {
            const uint64_t x = r + k;
            if (!i_null(x, group_of[x])) {
              ASSERT_EQ(i.values<int64_t>()[k], static_cast<int64_t>(x) * 3 - 7) << "row " << x;
            }
            ASSERT_EQ(d.values<double>()[k], (x % 4) * 0.5) << "row " << x;
          }
          r += b.rows;
        }
        ASSERT_GE(borrowed, 2u);

        // Grow one borrowing column, write into another, drop every third block.
        std::vector<std::pair<std::size_t, std::size_t>> borrowing;  // block, column
        for (std::size_t j = 0; j < blocks.size(); ++j)
          for (std::size_t c : {std::size_t{0}, std::size_t{2}})
            if (blocks[j].columns[c].data.store()) borrowing.emplace_back(j, c);
        ASSERT_GE(borrowing.size(), 2u);
        const auto [grown, grown_col] = borrowing[0];
        const auto [written, written_col] = borrowing[1];
        Column& g = blocks[grown].columns[grown_col];
        Column tail(g.dtype);
        tail.data.append(g.data.data(), 8);
        tail.len = 1;
        std::string& gh = held[grown][grown_col / 2];
        gh += gh.substr(0, 8);
        ASSERT_TRUE(append_column(g, tail).ok());
        EXPECT_EQ(g.data.store(), nullptr);
        Column& w = blocks[written].columns[written_col];
        w.data.data()[0] ^= 0x5a;
        held[written][written_col / 2][0] = static_cast<char>(held[written][written_col / 2][0] ^ 0x5a);
        const auto [kept, rest] = drop_every_third_block(blocks, grown, written);
        for (std::size_t n = 0; n < rest.size(); ++n)
          for (std::size_t c : {std::size_t{0}, std::size_t{2}}) {
            const Column& col = rest[n].columns[c];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(col.data.data()), col.data.size()), held[kept[n]][c / 2])
                << "block " << kept[n] << ", column " << c;
          }
      }
}

}  // namespace
}  // namespace sorvan::test
