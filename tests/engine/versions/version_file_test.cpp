// Version files and the index text: file names and their check, the store's
// name, VERSIONS.json written and read (strictly), and SRVNVER1 files written
// and read back with every type, NULLs and several blocks, against damaged
// bytes of every kind.
#include "engine/versions/version_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/io/file_util.h"
#include "engine/versions/version_index.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Every column of the two frames holds the same buffers (one block each).
void expect_same_columns(const Column& a, const Column& b, const std::string& what) {
  EXPECT_TRUE(a.dtype == b.dtype) << what;
  EXPECT_EQ(a.len, b.len) << what;
  EXPECT_EQ(std::string(as_text(a.data)), std::string(as_text(b.data))) << what;
  EXPECT_EQ(offsets_of(a), offsets_of(b)) << what;
  EXPECT_EQ(a.validity.has_value(), b.validity.has_value()) << what;
  if (a.validity && b.validity) {
    EXPECT_EQ(std::string(as_text(*a.validity)), std::string(as_text(*b.validity))) << what;
  }
}

std::string bytes_of(const EncodedVersion& v) {
  ByteBuffer b = join_pieces(v);
  return std::string(as_text(b));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Result<Frame> decode_text(const std::string& s) {
  return decode_version_file({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace

TEST(VersionNames, FileNamesFromSequenceAndTag) {
  const struct {
    uint64_t seq;
    std::string tag;
    std::string name;
  } cases[] = {
      {7, "q3 close/final", "v0007_q3_close_final.bin"},
      {1, "a b", "v0001_a_b.bin"},
      {2, "a_b", "v0002_a_b.bin"},
      {12345, "x", "v12345_x.bin"},
      {3, "", "v0003_.bin"},
      {4, "../../etc/passwd", "v0004_______etc_passwd.bin"},
      {5, "Gr\xC3\xB6\xC3\x9F" "e\xE2\x80\x94x-1", "v0005_Gr\xC3\xB6\xC3\x9F" "e_x-1.bin"},  // em dash is no letter
      {6, "\xE6\x97\xA5\xE6\x9C\xAC\xC2\xB2\xF0\x9F\x98\x80", "v0006_\xE6\x97\xA5\xE6\x9C\xAC\xC2\xB2_.bin"},
      {8, std::string(60, 'a'), "v0008_" + std::string(40, 'a') + ".bin"},
      // Forty characters, not bytes.
      {9, std::string(30, 'a') + repeat("\xC3\xA9", 12), "v0009_" + std::string(30, 'a') + repeat("\xC3\xA9", 10) + ".bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_file_name(c.seq, c.tag), c.name) << c.tag;
    EXPECT_TRUE(is_version_file_name(c.name)) << c.name;
  }
}

TEST(VersionNames, OnlyTheStoresOwnFormIsAFileName) {
  for (const char* bad : {"../x", "/etc/passwd", "v0001_a/b.bin", "v0001_../a.bin", "v0001_..bin", "v_a.bin",
                          "x0001_a.bin", "v0001a.bin", "v0001_a.txt", "v0001_a.bin.tmp", "v0001_a b.bin",
                          "v0001_a\\b.bin", "", "v0001_\xC3.bin", "data/v0001_a.bin"}) {
    EXPECT_FALSE(is_version_file_name(bad)) << bad;
  }
  EXPECT_FALSE(is_version_file_name(std::string("v0001_a\0b.bin", 13)));
  EXPECT_FALSE(is_version_file_name("v0001_" + std::string(41, 'a') + ".bin"));
  EXPECT_TRUE(is_version_file_name("v1_a-_b.bin"));
}

TEST(VersionNames, StoreName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/stores/sales", "sales"}, {"sales/", "sales"}, {"sales", "sales"},
      {"/", "/"},                     {"a/..", "a/.."},    {".", "."},
  };
  for (auto [dir, name] : cases) EXPECT_EQ(store_name(dir), name) << dir;
}

TEST(VersionIndexText, WrittenPrettyAndReadBack) {
  VersionIndex idx;
  idx.store = "s\"1";
  idx.max_versions = 3;
  idx.next_seq = 9;
  EXPECT_EQ(version_index_json(idx),
            "{\n  \"store\": \"s\\\"1\",\n  \"max_versions\": 3,\n  \"next_seq\": 9,\n  \"versions\": []\n}");
  EXPECT_EQ(version_entries_json(idx.versions), "[]");
  idx.versions.push_back({7, "q3", "2026-01-02T03:04:05", 10, 2, "v0007_q3.bin", 1234});
  idx.versions.push_back({8, "x", "2026-01-02T03:04:06", UINT64_MAX, UINT32_MAX, "v0008_x.bin", 0});
  EXPECT_EQ(version_entries_json({idx.versions[0]}),
            "[\n"
            "  {\n"
            "    \"seq\": 7,\n"
            "    \"tag\": \"q3\",\n"
            "    \"created_at\": \"2026-01-02T03:04:05\",\n"
            "    \"rows\": 10,\n"
            "    \"columns\": 2,\n"
            "    \"file\": \"v0007_q3.bin\",\n"
            "    \"size_bytes\": 1234\n"
            "  }\n"
            "]");
  const std::string text = version_index_json(idx);
  EXPECT_NE(text.find("  \"versions\": [\n    {\n      \"seq\": 7,\n"), std::string::npos) << text;
  auto back = parse_version_index(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(version_index_json(*back), text);
}

TEST(VersionIndexText, StrictReading) {
  const std::string entry =
      R"({"seq": 1, "tag": "a", "created_at": "t", "rows": 2, "columns": 3, "file": "v0001_a.bin", "size_bytes": 4})";
  const auto index = [](const std::string& versions, const std::string& extra = "") {
    return R"({"store": "s", "max_versions": 10, "next_seq": 2, )" + extra + R"("versions": [)" + versions + "]}";
  };
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string e = entry;
    e.replace(e.find(from), from.size(), to);
    return index(e);
  };
  const struct {
    std::string text;
    const char* error;  // start of the error; nullptr: accepted
  } cases[] = {
      {index(entry), nullptr},
      {index(entry, R"("comment": [1, {"x": 2}], )"), nullptr},
      {with(R"("seq": 1)", R"("seq": 1, "other": true)"), nullptr},
      {with(R"("seq": 1)", R"("seq": 1, "seq": 1)"), "duplicate field `seq`"},
      {with(R"("rows": 2, )", ""), "missing field `rows`"},
      {with(R"("columns": 3)", R"("columns": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("rows": 2)", R"("rows": -1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("rows": 2)", R"("rows": 2.0)"), "invalid type: floating point `2.0`, expected u64"},
      {with(R"("tag": "a")", R"("tag": 5)"), "invalid type: integer `5`, expected a string"},
      {with("v0001_a.bin", "../x"), "invalid value: string \"../x\", expected a version file name"},
      {with("v0001_a.bin", "/etc/passwd"), "invalid value: string \"/etc/passwd\", expected a version file name"},
      {R"({"store": "s", "max_versions": 10, "next_seq": 2})", "missing field `versions`"},
      {R"({"store": "s", "max_versions": 10, "next_seq": 2, "versions": {}})", "invalid type: map, expected a sequence"},
      {R"({"store": "s", "max_versions": 10, "next_seq": 2, "versions": [1]})", "invalid type: integer `1`"},
      {R"({"store": "s", "store": "s", "max_versions": 10, "next_seq": 2, "versions": []})", "duplicate field `store`"},
      {"[]", "invalid type: sequence, expected struct VersionIndex"},
      {"{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = parse_version_index(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << " -> " << r.error();
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
  }
}

TEST(VersionFile, EveryTypeWithNullsRoundTrips) {
  std::vector<Column> cols = plain_type_columns({1, -2, 3}, {1.5, -0.0, 2}, {1, 0, 1}, {"a", "", "h\xC3\xA9"},
                                                {0, 19000, -1}, {5, 6, 7}, {"{}", "[1]", "null"});
  cols.push_back(make_i64_column(std::vector<int64_t>{1234, -5, 0}, ColumnType::decimal(2)));
  cols[0] = with_validity(std::move(cols[0]), {1, 0, 1});
  cols[3] = with_validity(std::move(cols[3]), {0, 1, 1});
  cols[2] = with_validity(std::move(cols[2]), {1, 1, 0});
  const std::vector<std::string> names = {"i", "f", "b", "s", "d", "ts", "j", "dec\xC3\xA9"};
  Frame f = frame_of(names, std::move(cols));
  auto enc = encode_version_file(f);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ(enc->rows, 3u);
  EXPECT_EQ(enc->columns, 8u);
  const std::string bytes = bytes_of(*enc);
  EXPECT_EQ(bytes.size(), enc->bytes);
  EXPECT_EQ(bytes.substr(0, 8), "SRVNVER1");
  EXPECT_EQ(load_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + 8), 8u);
  EXPECT_EQ(load_le64(reinterpret_cast<const uint8_t*>(bytes.data()) + 12), 3u);
  // Type bytes: the tags, and 0x80 | scale for Decimal.
  std::size_t pos = 20;
  std::vector<int> type_bytes;
  for (int i = 0; i < 8; ++i) {
    const uint32_t len = load_le32(reinterpret_cast<const uint8_t*>(bytes.data()) + pos);
    pos += 4 + len;
    type_bytes.push_back(static_cast<uint8_t>(bytes[pos++]));
  }
  EXPECT_EQ(type_bytes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0x82}));

  auto back = decode_text(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->blocks.size(), 1u);
  EXPECT_EQ(back->schema->column_names, names);
  for (std::size_t i = 0; i < names.size(); ++i)
    expect_same_columns(back->blocks[0].columns[i], f.blocks[0].columns[i], names[i]);
}

// Several blocks are stored as one, each column merged with its NULLs.
TEST(VersionFile, SeveralBlocksMergeWithTheirNulls) {
  Frame f;
  {
    std::vector<Column> c;
    c.push_back(with_validity(make_i64_column(std::vector<int64_t>{1, 0, 3}), {1, 0, 1}));
    c.push_back(make_text_column({"a", "bb", "c"}));
    ASSERT_TRUE(add_block(f, make_block({"id", "name"}, std::move(c))).ok());
  }
  {
    std::vector<Column> c;
    c.push_back(make_i64_column(std::vector<int64_t>{4, 5, 6, 7}));
    c.push_back(with_validity(make_text_column({"", "e", "", "ggg"}), {0, 1, 1, 0}));
    ASSERT_TRUE(add_block(f, make_block({"id", "name"}, std::move(c))).ok());
  }
  auto enc = encode_version_file(f);
  ASSERT_TRUE(enc.ok()) << enc.error();
  EXPECT_EQ(enc->rows, 7u);
  auto back = decode_text(bytes_of(*enc));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->blocks.size(), 1u);
  EXPECT_EQ(back->total_rows, 7u);
  const Column& id = back->blocks[0].columns[0];
  const Column& name = back->blocks[0].columns[1];
  EXPECT_EQ(i64_values(id), (std::vector<int64_t>{1, 0, 3, 4, 5, 6, 7}));
  EXPECT_EQ(std::string(as_text(*id.validity)), std::string("\1\0\1\1\1\1\1", 7));
  EXPECT_EQ(text_values(name), (std::vector<std::string>{"a", "bb", "c", "", "e", "", "ggg"}));
  EXPECT_EQ(std::string(as_text(*name.validity)), std::string("\1\1\1\0\1\1\0", 7));
}

TEST(VersionFile, ColumnsWithSpareBytesAreStoredExactly) {
  // Text whose offsets do not start at 0 and end before its data, a fixed
  // column with spare data bytes: both stored as exactly their rows.
  Column text = make_text_column({"xx", "ab", "c"});  // data "xxabc"
  text.offsets.emplace(Buffer<uint32_t>{2, 4});
  text.len = 1;
  Column fixed = make_i64_column(std::vector<int64_t>{9, 8});
  fixed.len = 1;
  std::vector<Column> cols;
  cols.push_back(std::move(text));
  cols.push_back(std::move(fixed));
  Frame f;
  ASSERT_TRUE(add_block(f, make_block({"t", "i"}, std::move(cols))).ok());
  auto enc = encode_version_file(f);
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto back = decode_text(bytes_of(*enc));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(text_values(back->blocks[0].columns[0]), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(i64_values(back->blocks[0].columns[1]), (std::vector<int64_t>{9}));

  // A column that does not hold its rows is refused, not written.
  Column short_col = make_i64_column(std::vector<int64_t>{1});
  short_col.len = 2;
  std::vector<Column> bad;
  bad.push_back(std::move(short_col));
  Frame g;
  ASSERT_TRUE(add_block(g, make_block({"x"}, std::move(bad))).ok());
  auto r = encode_version_file(g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Column 'x': Column data shorter than its rows");
}

TEST(VersionFile, EmptyFrames) {
  Frame none;
  auto enc = encode_version_file(none);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(bytes_of(*enc), std::string("SRVNVER1") + std::string(12, '\0'));
  auto back = decode_text(bytes_of(*enc));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->blocks.empty());
  EXPECT_EQ(back->total_rows, 0u);

  // Columns without rows keep their names and types.
  Frame zero = frame_of({"a", "s"}, columns_for_types({ColumnType::float64(), ColumnType::utf8()}));
  auto enc0 = encode_version_file(zero);
  ASSERT_TRUE(enc0.ok()) << enc0.error();
  auto back0 = decode_text(bytes_of(*enc0));
  ASSERT_TRUE(back0.ok()) << back0.error();
  EXPECT_EQ(back0->schema->column_names, (std::vector<std::string>{"a", "s"}));
  EXPECT_TRUE(back0->schema->column_types[1] == ColumnType::utf8());
}

TEST(VersionFile, DamagedBytes) {
  std::vector<Column> cols;
  cols.push_back(with_validity(make_i64_column(std::vector<int64_t>{1, 2}), {1, 0}));
  cols.push_back(make_text_column({"ab", "c"}));
  const std::string good = bytes_of(*encode_version_file(frame_of({"n", "s"}, std::move(cols))));
  // Every cut of a good file is refused with the EOF text (never a crash).
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto r = decode_text(good.substr(0, cut));
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_EQ(r.error(), "SRVNVER1: unexpected EOF") << cut;
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
  }
  // Bytes after the last record are not read.
  EXPECT_TRUE(decode_text(good + "trailing").ok());

  const auto patched = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::size_t name0 = 24;  // first name byte
  const struct {
    const char* what;
    std::string bytes;
    std::string error;  // exact text, or the start of it when it ends in "..."
  } cases[] = {
      {"magic", patched(0, "SRVNVER2"), "Not a SRVNVER1 file (magic mismatch)"},
      {"short and foreign", "PAR1", "SRVNVER1: unexpected EOF"},
      {"foreign of 8 bytes", "PAR1PAR1", "Not a SRVNVER1 file (magic mismatch)"},
      {"huge column count", patched(8, "\xFF\xFF\xFF\x7F"), "SRVNVER1: unexpected EOF"},
      {"huge name length", patched(20, "\xFF\xFF\xFF\xFF"), "SRVNVER1: unexpected EOF"},
      {"name not UTF-8", patched(name0, "\xC3"), "incomplete utf-8 byte sequence from index 0"},
      {"name with a stray byte", patched(name0, "\xFF"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"row count beyond the data", patched(12, std::string("\x03\0\0\0\0\0\0\0", 8)),
       "SRVNVER1: corrupt column payload: ..."},
      {"huge row count", patched(12, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), "SRVNVER1: corrupt column payload: ..."},
  };
  for (const auto& c : cases) {
    auto r = decode_text(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    if (c.error.ends_with("..."))
      EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << c.what << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(VersionFile, TypeBytesRead) {
  // One Int64-sized column under each type byte: high bit is Decimal with
  // scale = byte & 0x7F, 7..127 read as Int64.
  const std::pair<uint8_t, ColumnType> cases[] = {
      {0, ColumnType::int64()},      {1, ColumnType::float64()},   {4, ColumnType::date()},
      {5, ColumnType::timestamp()},  {7, ColumnType::int64()},     {127, ColumnType::int64()},
      {0x80, ColumnType::decimal(0)}, {0x92, ColumnType::decimal(18)}, {0xFF, ColumnType::decimal(127)},
  };
  for (auto [byte, type] : cases) {
    Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>{42}));
    std::string s = bytes_of(*encode_version_file(f));
    s[20 + 4 + 1] = static_cast<char>(byte);
    auto r = decode_text(s);
    ASSERT_TRUE(r.ok()) << int(byte) << ": " << r.error();
    EXPECT_TRUE(r->schema->column_types[0] == type) << int(byte) << " " << type_name(r->schema->column_types[0]);
  }
}

// A frame of several blocks is stored exactly as the same rows in one block:
// big blocks (buffers handed on whole), text offsets rebased across blocks,
// NULL marks on some blocks only.
TEST(VersionFile, SeveralBlocksGiveTheBytesOfOneBlock) {
  Frame blocks;
  std::vector<std::string> all_text;
  std::vector<int64_t> all_ints;
  std::vector<uint8_t> all_valid;
  for (int blk = 0; blk < 3; ++blk) {
    std::vector<std::string> text;
    std::vector<int64_t> ints;
    std::vector<uint8_t> valid(30000, 1);
    for (int i = 0; i < 30000; ++i) {
      text.push_back("r" + std::to_string(blk * 30000 + i));
      ints.push_back(int64_t(blk) * 7919 + i);
    }
    if (blk == 2) valid[5] = valid[29999] = 0;
    std::vector<Column> cols;
    cols.push_back(make_text_column(text));
    cols.push_back(make_i64_column(ints));
    if (blk == 2) cols[1] = with_validity(std::move(cols[1]), valid);
    ASSERT_TRUE(add_block(blocks, make_block({"s", "n"}, std::move(cols))).ok());
    all_text.insert(all_text.end(), text.begin(), text.end());
    all_ints.insert(all_ints.end(), ints.begin(), ints.end());
    all_valid.insert(all_valid.end(), valid.begin(), valid.end());
  }
  std::vector<Column> cols;
  cols.push_back(make_text_column(all_text));
  cols.push_back(with_validity(make_i64_column(all_ints), all_valid));
  const Frame one = frame_of({"s", "n"}, std::move(cols));
  auto a = encode_version_file(blocks);
  auto b = encode_version_file(one);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_TRUE(bytes_of(*a) == bytes_of(*b));
}
