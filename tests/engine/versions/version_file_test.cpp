// Version files and the index text: file names and their check, the store's
// name, VERSIONS.json written and read (strictly), version files written and
// read back with every type, NULLs and several blocks, files of the first
// form still read, and damaged bytes of every kind refused or read as what
// was written.
#include "engine/versions/version_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/base/crc32c.h"
#include "engine/io/file_util.h"
#include "engine/versions/version_index.h"
#include "formats/payload/mutation_kit.h"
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

uint32_t le32_at(const std::string& s, std::size_t at) { return load_le32(reinterpret_cast<const uint8_t*>(s.data()) + at); }
uint64_t le64_at(const std::string& s, std::size_t at) { return load_le64(reinterpret_cast<const uint8_t*>(s.data()) + at); }
void put32_at(std::string& s, std::size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = char(uint8_t(v >> (8 * k)));
}

// Where the head check of a second-form file lies (after the headers).
std::size_t head_end(const std::string& s) {
  std::size_t pos = 20;
  for (uint32_t i = 0; i < le32_at(s, 8); ++i) pos += 4 + le32_at(s, pos) + 1;
  return pos;
}

// Writes the checks of a second-form file anew after an edit, so a test
// reaches the checks behind them.
void reseal_version(std::string& s) {
  std::size_t pos = head_end(s);
  const uint32_t head = crc32c(s.data(), pos);
  put32_at(s, pos, head);
  pos += 4;
  for (uint32_t i = 0; i < le32_at(s, 8); ++i) {
    const std::size_t len = 8 + le64_at(s, pos);
    put32_at(s, pos + len, crc32c_extend(crc32c_extend_u32(crc32c_extend_u32(0, head), i), s.data() + pos, len));
    pos += len + 4;
  }
}

// The same frame in the first form: the checks taken out, the mark set back.
std::string first_form(const std::string& s) {
  std::size_t pos = head_end(s);
  std::string out = "SRVNVER1" + s.substr(8, pos - 8);
  pos += 4;
  for (uint32_t i = 0; i < le32_at(s, 8); ++i) {
    const std::size_t len = 8 + le64_at(s, pos);
    out += s.substr(pos, len);
    pos += len + 4;
  }
  return out;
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
  EXPECT_EQ(bytes.substr(0, 8), "SRVNVER2");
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
  // The head check, then each record's length, the record and its checksum
  // (from the head check and the column's index).
  const uint32_t head = crc32c(bytes.data(), pos);
  EXPECT_EQ(le32_at(bytes, pos), head);
  pos += 4;
  for (uint32_t i = 0; i < 8; ++i) {
    const std::size_t len = 8 + le64_at(bytes, pos);
    EXPECT_EQ(le32_at(bytes, pos + len),
              crc32c_extend(crc32c_extend_u32(crc32c_extend_u32(0, head), i), bytes.data() + pos, len))
        << i;
    pos += len + 4;
  }
  EXPECT_EQ(pos, bytes.size());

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
  const std::string head = std::string("SRVNVER2") + std::string(12, '\0');
  std::string with_check = head + "....";
  put32_at(with_check, 20, crc32c(head.data(), head.size()));
  EXPECT_EQ(bytes_of(*enc), with_check);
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
  // Bytes after the last record are refused (the first form ignores them).
  EXPECT_EQ(decode_text(good + "trailing").error(), "SRVNVER2: 8 bytes follow the last column");
  EXPECT_TRUE(decode_text(first_form(good) + "trailing").ok());

  // `resealed`: the checks written anew after the edit; `first`: the edit
  // made to the file in the first form.
  const auto patched = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const auto resealed = [&](std::size_t at, std::string bytes) {
    std::string s = patched(at, bytes);
    reseal_version(s);
    return s;
  };
  const auto first = [&](std::size_t at, std::string bytes) {
    std::string s = first_form(good);
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::size_t name0 = 24;  // first name byte
  const struct {
    const char* what;
    std::string bytes;
    std::string error;  // exact text, or the start of it when it ends in "..."
  } cases[] = {
      {"magic", patched(0, "SRVNVER3"), "Not a SRVNVER1 or SRVNVER2 file (magic mismatch)"},
      {"short and foreign", "PAR1", "SRVNVER1: unexpected EOF"},
      {"foreign of 8 bytes", "PAR1PAR1", "Not a SRVNVER1 or SRVNVER2 file (magic mismatch)"},
      {"huge column count", patched(8, "\xFF\xFF\xFF\x7F"), "SRVNVER1: unexpected EOF"},
      {"huge name length", patched(20, "\xFF\xFF\xFF\xFF"), "SRVNVER1: unexpected EOF"},
      {"name not UTF-8", patched(name0, "\xC3"), "SRVNVER2: header checksum mismatch"},
      {"name not UTF-8, resealed", resealed(name0, "\xC3"), "incomplete utf-8 byte sequence from index 0"},
      {"name not UTF-8, first form", first(name0, "\xC3"), "incomplete utf-8 byte sequence from index 0"},
      {"name with a stray byte, resealed", resealed(name0, "\xFF"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"row count beyond the data", patched(12, std::string("\x03\0\0\0\0\0\0\0", 8)),
       "SRVNVER2: header checksum mismatch"},
      {"row count beyond the data, resealed", resealed(12, std::string("\x03\0\0\0\0\0\0\0", 8)),
       "SRVNVER1: corrupt column payload: ..."},
      {"huge row count, first form", first(12, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"),
       "SRVNVER1: corrupt column payload: ..."},
      {"huge record length", patched(head_end(good) + 4, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"),
       "SRVNVER1: unexpected EOF"},
      {"a value", patched(head_end(good) + 4 + 8 + 8, "\x02"), "SRVNVER2: column 'n' checksum mismatch"},
      {"a record's checksum", patched(good.size() - 1, std::string(1, char(good.back() ^ 1))),
       "SRVNVER2: column 's' checksum mismatch"},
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
  // scale = byte & 0x7F; 7..127 read as Int64 in the first form and are
  // refused in the second (whose checks are written anew here: a changed
  // type byte alone fails the head check).
  const struct {
    uint8_t byte;
    ColumnType type;
    bool second_form_reads;
  } cases[] = {
      {0, ColumnType::int64(), true},       {1, ColumnType::float64(), true},
      {4, ColumnType::date(), true},        {5, ColumnType::timestamp(), true},
      {7, ColumnType::int64(), false},      {127, ColumnType::int64(), false},
      {0x80, ColumnType::decimal(0), true}, {0x92, ColumnType::decimal(18), true},
      {0xFF, ColumnType::decimal(127), true},
  };
  const std::string good = bytes_of(*encode_version_file(frame_of_column("x", make_i64_column(std::vector<int64_t>{42}))));
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    std::string old = first_form(good);
    old[20 + 4 + 1] = static_cast<char>(c.byte);
    auto r = decode_text(old);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->schema->column_types[0] == c.type) << type_name(r->schema->column_types[0]);

    std::string now = good;
    now[20 + 4 + 1] = static_cast<char>(c.byte);
    if (c.byte != 0) {
      EXPECT_EQ(decode_text(now).error(), "SRVNVER2: header checksum mismatch");
    }
    reseal_version(now);
    auto n = decode_text(now);
    ASSERT_EQ(n.ok(), c.second_form_reads) << (n.ok() ? "" : n.error());
    if (n.ok()) {
      EXPECT_TRUE(n->schema->column_types[0] == c.type);
    } else {
      EXPECT_EQ(n.error(), fmt::format("SRVNVER2: column 'x' has the unknown type byte {}", c.byte));
    }
  }
}

// A file written by the first form (a seed of the fuzz corpus) still reads,
// and written again in the second form reads back the same.
TEST(VersionFile, FirstFormFilesRead) {
  const std::string old = read_file(std::string(SORVAN_SOURCE_DIR) + "/fuzz/corpus/version_file/every_type.bin");
  ASSERT_EQ(old.substr(0, 8), "SRVNVER1");
  auto f = decode_text(old);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->schema->column_names, (std::vector<std::string>{"i", "f", "b", "s", "d", "t", "j", "dec"}));
  EXPECT_EQ(f->total_rows, 3u);
  EXPECT_TRUE(f->schema->column_types[7] == ColumnType::decimal(2));
  EXPECT_EQ(i64_values(f->blocks[0].columns[7]), (std::vector<int64_t>{1234, -5, 0}));
  EXPECT_EQ(text_values(f->blocks[0].columns[6]), (std::vector<std::string>{"{}", "[1]", "null"}));
  auto again = encode_version_file(*f);
  ASSERT_TRUE(again.ok());
  const std::string now = bytes_of(*again);
  EXPECT_EQ(now.substr(0, 8), "SRVNVER2");
  auto back = decode_text(now);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(same_content(*back, *f));
  // The first form of the same frame is exactly the old file.
  EXPECT_EQ(first_form(now), old);
}

// A small frame for the damage tests: two Int64 columns of one shape (whose
// records could trade places), text with NULLs, Decimal.
Frame salary_frame() {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1000, 2000}));
  cols.push_back(make_i64_column(std::vector<int64_t>{999999, 7}));
  cols.push_back(with_validity(make_text_column({"ab", "\xC3\xA9"}), {0, 1}));
  cols.push_back(make_i64_column(std::vector<int64_t>{12345, -7}, ColumnType::decimal(2)));
  return frame_of({"salary", "bonus", "note", "dec"}, std::move(cols));
}

// Targeted damage: records swapped between columns, a renamed or retyped
// column, a changed row count, a record of another file, the form mark.
TEST(VersionFile, DamageToAnyPartIsRefused) {
  const std::string good = bytes_of(*encode_version_file(salary_frame()));
  const std::size_t rec = head_end(good) + 4;
  const std::size_t rec_len = 8 + le64_at(good, rec) + 4;  // either Int64 column, its checksum included
  ASSERT_EQ(le64_at(good, rec + rec_len), le64_at(good, rec));
  const std::size_t name0 = 24;
  const struct {
    const char* what;
    std::function<void(std::string&)> edit;
    const char* error;
  } cases[] = {
      {"the two Int64 records swapped",
       [&](std::string& s) {
         const std::string a = s.substr(rec, rec_len);
         s.replace(rec, rec_len, s.substr(rec + rec_len, rec_len));
         s.replace(rec + rec_len, rec_len, a);
       },
       "SRVNVER2: column 'salary' checksum mismatch"},
      {"renamed", [&](std::string& s) { s[name0] = 'S'; }, "SRVNVER2: header checksum mismatch"},
      {"renamed, head check written anew",
       [&](std::string& s) {
         s[name0] = 'S';
         put32_at(s, head_end(s), crc32c(s.data(), head_end(s)));
       },
       "SRVNVER2: column 'Salary' checksum mismatch"},
      {"Int64 made Float64", [&](std::string& s) { s[name0 + 6] = 1; }, "SRVNVER2: header checksum mismatch"},
      {"row count", [&](std::string& s) { s[12] = 1; }, "SRVNVER2: header checksum mismatch"},
      {"a record of another file",
       [&](std::string& s) {
         std::string other = s;
         other[head_end(other) - 4] ^= 0x20;  // "dec" named "Dec": another head check
         reseal_version(other);
         s = s.substr(0, rec) + other.substr(rec, rec_len) + s.substr(rec + rec_len);
       },
       "SRVNVER2: column 'salary' checksum mismatch"},
      // The first form reads the head check as part of the first record's length.
      {"mark set back to the first form", [&](std::string& s) { s[7] = '1'; }, "SRVNVER1: unexpected EOF"},
      {"head check", [&](std::string& s) { s[rec - 1] ^= 0x40; }, "SRVNVER2: header checksum mismatch"},
      // The last column ("dec") takes 38 bytes; "note" ends in its two NULL
      // marks and its checksum.
      {"a NULL mark", [&](std::string& s) { s[s.size() - 38 - 4 - 2] ^= 1; },
       "SRVNVER2: column 'note' checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string s = good;
    c.edit(s);
    ASSERT_NE(s, good);
    auto r = decode_text(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
    const std::string want = c.error;
    if (want.ends_with("..."))
      EXPECT_EQ(r.error().rfind(want.substr(0, want.size() - 3), 0), 0u) << r.error();
    else
      EXPECT_EQ(r.error(), want);
  }
}

// No damaged file reads as other content: every byte flipped, and a few
// thousand seeded random mutants of a second-form file.
TEST(VersionFile, MutantsFailOrReadTheSameFrame) {
  const Frame original = salary_frame();
  const std::string good = bytes_of(*encode_version_file(original));
  MutantTally tally;
  for_each_mutant({reinterpret_cast<const uint8_t*>(good.data()), good.size()}, 0x7E45, 3000,
                  [&](const std::string& what, std::span<const uint8_t> bytes) {
                    auto r = decode_version_file(bytes);
                    if (!r.ok()) {
                      EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt) << what << ": " << r.error();
                      tally.fail();
                    } else {
                      tally.read(what, same_content(original, *r));
                    }
                  });
  EXPECT_EQ(tally.different, 0) << tally.summary();
  EXPECT_GT(tally.failed, 3000) << tally.summary();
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
