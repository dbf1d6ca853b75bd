// Encrypted frame files: the byte layout, round trips (NULLs over several
// blocks, every type), the columns-to-seal list, wrong keys, and hostile
// files (cut at every length, flipped bytes, huge counts).
//
// Most tests seal under a fixed key through encode/decode_encrypted_frame; the
// ones that go through a password pay the Argon2id cost once per call.
#include "engine/formats/srvn/encryption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/formats/payload/column_payload.h"
#include "engine/frame/schema.h"
#include "engine/io/file_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

const char* const kWrongKeyText = "Decryption failed \xE2\x80\x94 wrong password or corrupted data";

FileKey fixed_key(uint8_t fill = 0x11) {
  std::array<uint8_t, kFileKeyBytes> b;
  b.fill(fill);
  return FileKey(b);
}
const Salt kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A key source that hands out the fixed key and counts its calls.
struct FixedKeys {
  int calls = 0;
  uint8_t fill = 0x11;
  Salt salt{};
  FileKeySource source() {
    return [this](const Salt& s) -> Result<FileKey> {
      ++calls;
      salt = s;
      return fixed_key(fill);
    };
  }
};

// a: Int64 with a NULL, b: Utf8, c: Float64.
Frame abc_frame() {
  std::vector<Column> cols;
  cols.push_back(with_validity(make_i64_column(std::vector<int64_t>{1, 2, 3}), {1, 0, 1}));
  cols.push_back(make_text_column({"x", "yy", ""}));
  cols.push_back(make_f64_column(std::vector<double>{0.5, -0.0, 1e300}));
  return frame_of({"a", "b", "c"}, std::move(cols));
}

std::vector<uint8_t> bytes_of(const ByteBuffer& b) { return {b.begin(), b.end()}; }

// Same schema, rows, and per column the same data, offsets and NULL marks.
void expect_same_frame(const Frame& got, const Frame& want) {
  ASSERT_EQ(got.schema->column_names, want.schema->column_names);
  ASSERT_EQ(got.schema->column_types.size(), want.schema->column_types.size());
  ASSERT_EQ(got.total_rows, want.total_rows);
  for (std::size_t i = 0; i < want.schema->column_names.size(); ++i) {
    SCOPED_TRACE(want.schema->column_names[i]);
    EXPECT_EQ(got.schema->column_types[i], want.schema->column_types[i]);
    auto g = merged_column_at(got, i);
    auto w = merged_column_at(want, i);
    ASSERT_TRUE(g.ok() && w.ok());
    EXPECT_EQ(g->len, w->len);
    if (w->dtype.is_variable()) {
      EXPECT_EQ(text_values(*g), text_values(*w));
    } else {
      EXPECT_EQ(bytes_of(g->data), bytes_of(w->data));
    }
    ASSERT_EQ(g->validity.has_value(), w->validity.has_value());
    if (w->validity) {
      EXPECT_EQ(bytes_of(*g->validity), bytes_of(*w->validity));
    }
  }
}

ByteBuffer encode(const Frame& f, std::vector<bool> sealed, uint8_t key_fill = 0x11) {
  FileKey key = fixed_key(key_fill);
  auto parts = encode_encrypted_frame(f, sealed, &key, kSalt);
  EXPECT_TRUE(parts.ok()) << parts.error();
  return parts.ok() ? parts->concatenated() : ByteBuffer();
}

Result<Frame> decode(std::span<const uint8_t> file, uint8_t key_fill = 0x11) {
  FixedKeys keys;
  keys.fill = key_fill;
  return decode_encrypted_frame(file, keys.source());
}

// Offsets into a file of the abc frame: header i starts at 36 + ...
struct Layout {
  std::size_t header[3];
  std::size_t body[3];  // the u64 body length
};
Layout abc_layout(const ByteBuffer& f) {
  Layout l{};
  std::size_t p = kEncryptedHeaderBytes;
  for (int i = 0; i < 3; ++i) {
    l.header[i] = p;
    p += 4 + load_le32(f.data() + p) + 14;
  }
  for (int i = 0; i < 3; ++i) {
    l.body[i] = p;
    p += 8 + load_le64(f.data() + p);
  }
  EXPECT_EQ(p, f.size());
  return l;
}

}  // namespace

TEST(EncryptedFile, LayoutSealsOnlyTheChosenColumns) {
  const Frame f = abc_frame();
  const ByteBuffer file = encode(f, {false, true, false});
  ASSERT_GT(file.size(), kEncryptedHeaderBytes);
  EXPECT_EQ(as_text(file, 0, 8), "SRVNENC1");
  EXPECT_TRUE(std::equal(kSalt.begin(), kSalt.end(), file.data() + 8));
  EXPECT_EQ(load_le32(file.data() + 24), 3u);
  EXPECT_EQ(load_le64(file.data() + 28), 3u);
  const Layout l = abc_layout(file);
  const uint8_t want_codes[] = {0, 3, 1};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const uint8_t* h = file.data() + l.header[i];
    ASSERT_EQ(load_le32(h), 1u);
    EXPECT_EQ(char(h[4]), names[i][0]);
    EXPECT_EQ(h[5], want_codes[i]);
    const bool sealed = i == 1;
    EXPECT_EQ(h[6], sealed ? 1 : 0);
    const bool zero_nonce = std::all_of(h + 7, h + 19, [](uint8_t b) { return b == 0; });
    EXPECT_EQ(zero_nonce, !sealed);
    // A plain body is the payload record itself; a sealed one is as long
    // as the payload plus the tag and does not show it.
    const ByteBuffer payload = encode_column_payload(f.blocks[0].columns[i]);
    const uint64_t body_len = load_le64(file.data() + l.body[i]);
    const auto body = std::vector<uint8_t>(file.data() + l.body[i] + 8, file.data() + l.body[i] + 8 + body_len);
    if (sealed) {
      EXPECT_EQ(body_len, payload.size() + kTagBytes);
      EXPECT_NE(std::vector<uint8_t>(body.begin(), body.begin() + payload.size()), bytes_of(payload));
    } else {
      EXPECT_EQ(body, bytes_of(payload));
    }
  }

  FixedKeys keys;
  auto back = decode_encrypted_frame(file.span(), keys.source());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(keys.calls, 1);
  EXPECT_EQ(keys.salt, kSalt);
  EXPECT_EQ(back->blocks.size(), 1u);
  expect_same_frame(*back, f);

  auto wrong = decode(file.span(), 0x22);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), kWrongKeyText);
}

// With nothing sealed no key is needed: any password reads the file.
TEST(EncryptedFile, PlainFileNeedsNoKey) {
  const Frame f = abc_frame();
  auto parts = encode_encrypted_frame(f, {}, nullptr, kSalt);
  ASSERT_TRUE(parts.ok()) << parts.error();
  FixedKeys keys;
  auto back = decode_encrypted_frame(parts->concatenated().span(), keys.source());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(keys.calls, 0);
  expect_same_frame(*back, f);
  // Sealing without a key is refused rather than written in clear.
  EXPECT_FALSE(encode_encrypted_frame(f, {true}, nullptr, kSalt).ok());
}

TEST(EncryptedFile, EveryTypeAndShapeRoundTrips) {
  std::vector<Column> cols = plain_type_columns({1, INT64_MIN}, {0.5, -1.0}, {1, 0}, {"\xC3\xA9t\xC3\xA9", ""},
                                                {19000, -1}, {1700000000123456, 0}, {"{\"k\":1}", "[]"});
  cols.push_back(with_validity(make_i64_column(std::vector<int64_t>{12345, 0}, ColumnType::decimal(2)), {1, 0}));
  cols[3] = with_validity(std::move(cols[3]), {0, 1});
  const Frame f = frame_of({"i", "f", "b", "s", "d", "t", "j", "m"}, std::move(cols));
  for (bool seal : {false, true}) {
    SCOPED_TRACE(seal);
    const ByteBuffer file = encode(f, std::vector<bool>(8, seal));
    auto back = decode(file.span());
    ASSERT_TRUE(back.ok()) << back.error();
    expect_same_frame(*back, f);
    EXPECT_EQ(back->schema->column_types[7], ColumnType::decimal(2));
  }
  // The Decimal(2) header carries 0x80 | 2.
  const ByteBuffer file = encode(f, {});
  std::size_t p = kEncryptedHeaderBytes;
  for (int i = 0; i < 7; ++i) p += 4 + load_le32(file.data() + p) + 14;
  EXPECT_EQ(file[p + 4 + 1], 0x82);
}

// NULL marks, text offsets and each block's exact rows survive gathering
// several blocks into one.
TEST(EncryptedFile, SeveralBlocksKeepNullsAndText) {
  Frame f = empty_frame();
  {
    std::vector<Column> cols;
    cols.push_back(with_validity(make_i64_column(std::vector<int64_t>{1, 2}), {1, 0}));
    cols.push_back(make_text_column({"ab", "c"}));
    ASSERT_TRUE(add_block(f, make_block({"n", "s"}, std::move(cols))).ok());
  }
  {
    std::vector<Column> cols;
    // No NULLs in this block's n; a NULL in s. The Int64 data holds a stale
    // value past its rows, which must not reach the file.
    Column n = make_i64_column(std::vector<int64_t>{3, 99});
    n.len = 1;
    cols.push_back(std::move(n));
    cols.push_back(with_validity(make_text_column({"def"}), {0}));
    VastaBlock b = make_block({"n", "s"}, std::move(cols));
    b.rows = 1;
    ASSERT_TRUE(add_block(f, std::move(b)).ok());
  }
  ASSERT_EQ(f.total_rows, 3u);
  const ByteBuffer file = encode(f, {true, false});
  auto back = decode(file.span());
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->blocks.size(), 1u);
  const Column& n = back->blocks[0].columns[0];
  EXPECT_EQ(i64_values(n), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(n.validity.has_value());
  EXPECT_EQ(bytes_of(*n.validity), (std::vector<uint8_t>{1, 0, 1}));
  const Column& s = back->blocks[0].columns[1];
  EXPECT_EQ(text_values(s), (std::vector<std::string>{"ab", "c", "def"}));
  EXPECT_EQ(offsets_of(s), (std::vector<uint32_t>{0, 2, 3, 6}));
  ASSERT_TRUE(s.validity.has_value());
  EXPECT_EQ(bytes_of(*s.validity), (std::vector<uint8_t>{1, 1, 0}));
}

TEST(EncryptedFile, EmptyFrameIsThirtySixBytes) {
  const ByteBuffer file = encode(empty_frame(), {});
  ASSERT_EQ(file.size(), kEncryptedHeaderBytes);
  EXPECT_EQ(load_le32(file.data() + 24), 0u);
  EXPECT_EQ(load_le64(file.data() + 28), 0u);
  auto back = decode(file.span());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->blocks.size(), 1u);
  EXPECT_EQ(back->total_rows, 0u);
  EXPECT_TRUE(back->schema->column_names.empty());

  // A frame with a schema and no blocks keeps its columns, with no rows.
  Frame schema_only;
  schema_only.schema = std::make_shared<const VastaSchema>(
      schema_from_fields({{"n", ColumnType::int64()}, {"s", ColumnType::utf8()}}));
  const ByteBuffer cols_file = encode(schema_only, {false, true});
  back = decode(cols_file.span());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->schema->column_names, (std::vector<std::string>{"n", "s"}));
  EXPECT_EQ(back->schema->column_types[1], ColumnType::utf8());
  EXPECT_EQ(back->total_rows, 0u);
}

TEST(EncryptedFile, TypeCodes) {
  const Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>{7}));
  const ByteBuffer file = encode(f, {});
  const std::size_t code_at = kEncryptedHeaderBytes + 4 + 1;
  struct Case {
    uint8_t code;
    bool ok;
    ColumnType type;
  };
  const Case cases[] = {
      {4, true, ColumnType::date()},      {9, true, ColumnType::int64()},       {0x7F, true, ColumnType::int64()},
      {0x80, true, ColumnType::decimal(0)}, {0x92, true, ColumnType::decimal(18)}, {0x93, false, {}},
      {3, false, {}},  // Utf8 needs offsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    ByteBuffer patched = file;
    patched[code_at] = c.code;
    auto back = decode(patched.span());
    ASSERT_EQ(back.ok(), c.ok) << (back.ok() ? "" : back.error());
    if (c.ok) {
      EXPECT_EQ(back->schema->column_types[0], c.type);
    }
  }
}

// A file cut at any length fails with the reader's text, never reads past the
// end and never reserves more than the file holds.
TEST(EncryptedFile, EveryTruncationFails) {
  const ByteBuffer file = encode(abc_frame(), {false, true, false});
  for (std::size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    // Copy the prefix so AddressSanitizer sees any read past it.
    const std::vector<uint8_t> cut(file.data(), file.data() + n);
    auto r = decode(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Unexpected EOF");
  }
}

// Damage to any byte either still decodes (a plain value changed) or fails
// cleanly; damage to the sealed body or its nonce always fails the tag.
TEST(EncryptedFile, FlippedBytes) {
  const ByteBuffer file = encode(abc_frame(), {false, true, false});
  const Layout l = abc_layout(file);
  for (std::size_t i = 0; i < file.size(); ++i) {
    ByteBuffer damaged = file;
    damaged[i] ^= 0x5A;
    auto r = decode(damaged.span());
    const bool in_sealed_body = i >= l.body[1] + 8 && i < l.body[2];
    const bool in_sealed_nonce = i >= l.header[1] + 7 && i < l.header[1] + 19;
    if (in_sealed_body || in_sealed_nonce) {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error(), kWrongKeyText) << i;
    }
  }
}

// Counts and lengths that the file cannot hold.
TEST(EncryptedFile, HostileCounts) {
  const ByteBuffer file = encode(abc_frame(), {false, true, false});
  const Layout l = abc_layout(file);
  struct Case {
    const char* name;
    std::size_t at;
    int width;
    uint64_t value;
    const char* error;
  };
  const Case cases[] = {
      {"column count", 24, 4, UINT32_MAX, "Unexpected EOF"},
      {"row count", 28, 8, UINT64_MAX, "Corrupt column payload: 24 data bytes for 18446744073709551615 rows of Int64"},
      {"name length", l.header[0], 4, UINT32_MAX, "Unexpected EOF"},
      {"body length", l.body[0], 8, UINT64_MAX, "Unexpected EOF"},
      {"body length past end", l.body[2], 8, file.size() - l.body[2] - 7, "Unexpected EOF"},
      {"payload data length", l.body[0] + 8, 8, UINT64_MAX - 2, "Unexpected EOF (bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer patched = file;
    for (int k = 0; k < c.width; ++k) patched[c.at + k] = uint8_t(c.value >> (8 * k));
    auto r = decode(patched.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Hand-made plain bodies: the payload's own texts reach the reader's error.
TEST(EncryptedFile, BrokenPayloads) {
  auto file_with_body = [](uint8_t code, uint64_t rows, const ByteBuffer& payload) {
    ByteBuffer f;
    append_bytes(f, "SRVNENC1");
    f.append(kSalt.data(), kSalt.size());
    put_le<4>(f, 1u);
    put_le<8>(f, rows);
    put_le<4>(f, 1u);
    append_bytes(f, "s");
    put_le<1>(f, code);
    put_le<1>(f, 0);
    for (int i = 0; i < 12; ++i) put_le<1>(f, 0);
    put_le<8>(f, uint64_t(payload.size()));
    f.append(payload.data(), payload.size());
    return f;
  };
  Column text = make_text_column({"ab", "c"});
  const ByteBuffer good = encode_column_payload(text);
  // Cut inside the offsets: 8 + 3 data + flag + count + 2 of 3 offsets.
  ByteBuffer cut(good.data(), 8 + 3 + 1 + 4 + 8);
  ByteBuffer past = good;
  past[8 + 3 + 1 + 4 + 8] = 9;  // last offset 9 > 3 data bytes
  ByteBuffer no_validity_flag(good.data(), good.size() - 1);
  ByteBuffer huge_count = good;
  huge_count[8 + 3 + 1 + 3] = 0x40;  // 0x40000003 offsets
  struct Case {
    const char* name;
    ByteBuffer file;
    const char* error;
  };
  const Case cases[] = {
      {"cut inside the offsets", file_with_body(3, 2, cut), "Unexpected EOF (u32)"},
      {"huge offsets count", file_with_body(3, 2, huge_count), "Unexpected EOF (u32)"},
      {"ends after the offsets", file_with_body(3, 2, no_validity_flag), "Unexpected EOF (u8)"},
      {"offsets past the data", file_with_body(3, 2, past),
       "Corrupt column payload: offsets end at 9, past the 3 data bytes"},
      {"rows beyond the offsets", file_with_body(3, 5, good), "Corrupt column payload: 3 offsets for 5 rows"},
      {"text read as Int64", file_with_body(0, 2, good), "Corrupt column payload: offsets on a Int64 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.file.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(decode(file_with_body(3, 2, good).span()).ok());
}

TEST(EncryptedFile, HeaderFaults) {
  ByteBuffer base = encode(frame_of_column("x", make_i64_column(std::vector<int64_t>{7})), {});
  struct Case {
    const char* name;
    std::size_t at;
    uint8_t value;
    const char* error;
  };
  const Case cases[] = {
      {"magic's last byte", 7, '2', "Not a SRVNENC1 file (magic mismatch)"},
      {"name not UTF-8", kEncryptedHeaderBytes + 4, 0xFF, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer f = base;
    f[c.at] = c.value;
    auto r = decode(f.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Rows without columns are refused (nothing could hold them).
  ByteBuffer rows_only = encode(empty_frame(), {});
  rows_only[28] = 5;
  auto r = decode(rows_only.span());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The file declares 5 rows but no columns");
}

TEST(EncryptedFile, SealedColumnList) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> names;
    const char* error;
  };
  const Case cases[] = {
      {"[]", true, {}, ""},
      {"[\"b\", \"a\"]", true, {"b", "a"}, ""},
      {"not json", false, {}, "Columns to encrypt must be a JSON array of column names: "},
      {"{\"a\":1}", false, {}, "Columns to encrypt must be a JSON array of column names, got map"},
      {"[\"a\", 1]", false, {}, "Columns to encrypt must be a JSON array of column names; element 1 is integer `1`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_sealed_column_list(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.names);
    } else {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

// The password path: Argon2id keys, fresh salt and nonces per file.
TEST(EncryptedFile, PasswordWriteAndRead) {
  TempDir dir;
  const Frame f = abc_frame();
  const std::string one = dir.file("one.enc"), two = dir.file("two.enc");
  ASSERT_TRUE(write_srvn_encrypted(f, one, std::string_view("[\"b\"]"), "s3cret").ok());
  ASSERT_TRUE(write_srvn_encrypted(f, two, std::string_view("[\"b\"]"), "s3cret").ok());
  const std::string a = read_file(one), b = read_file(two);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a.substr(8, 16), b.substr(8, 16));  // salts differ
  EXPECT_NE(a, b);
  for (const std::string& path : {one, two}) {
    auto back = read_srvn_encrypted(path, "s3cret");
    ASSERT_TRUE(back.ok()) << back.error();
    expect_same_frame(*back, f);
  }
  auto wrong = read_srvn_encrypted(one, "s3cret ");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), kWrongKeyText);

  // The empty password is a password like any other.
  const std::string empty_pw = dir.file("empty.enc");
  ASSERT_TRUE(write_srvn_encrypted(f, empty_pw, std::string_view("[\"a\",\"c\"]"), "").ok());
  EXPECT_TRUE(read_srvn_encrypted(empty_pw, "").ok());
  EXPECT_EQ(read_srvn_encrypted(empty_pw, "x").error(), kWrongKeyText);

  auto missing = read_srvn_encrypted(dir.file("none.enc"), "p");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Cannot open '" + dir.file("none.enc") + "': No such file or directory (os error 2)");
}

// A columns list that is not what it should be is an error and writes
// nothing (an existing file stays as it was); an absent or empty list seals
// nothing and any password reads the file.
TEST(EncryptedFile, WriterRefusesBadColumnLists) {
  TempDir dir;
  const Frame f = abc_frame();
  const std::string path = dir.file("t.enc");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[\"zz\"]", "Column 'zz' to encrypt not found"},
      {"[\"b\", \"B\"]", "Column 'B' to encrypt not found"},
      {"not json", "Columns to encrypt must be a JSON array of column names: "},
      {"\"b\"", "Columns to encrypt must be a JSON array of column names, got "},
      {"[\"\xFF\"]", "Columns to encrypt: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = write_srvn_encrypted(f, path, std::string_view(c.text), "pw");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << st.error();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  write_file(path, "keep");
  EXPECT_FALSE(write_srvn_encrypted(f, path, std::string_view("[\"zz\"]"), "pw").ok());
  EXPECT_EQ(read_file(path), "keep");

  for (std::optional<std::string_view> cols : {std::optional<std::string_view>{}, std::optional<std::string_view>("[]")}) {
    ASSERT_TRUE(write_srvn_encrypted(f, path, cols, "pw").ok());
    auto back = read_srvn_encrypted(path, "another");
    ASSERT_TRUE(back.ok()) << back.error();
    expect_same_frame(*back, f);
  }
  // No temporary file is left beside the target.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  const std::string in_missing_dir = dir.file("no/such/dir.enc");
  auto st = write_srvn_encrypted(f, in_missing_dir, std::nullopt, "pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Cannot create '" + in_missing_dir + "': No such file or directory (os error 2)");
}

// A file written once with the password "sorvan-fuzz" (columns s, f and j
// sealed) still reads: the layout and the key derivation stay as they are.
TEST(EncryptedFile, GoldenFileReads) {
  const std::string path = std::string(SORVAN_TEST_DATA_DIR) + "/srvn_encrypted_mixed.enc";
  auto f = read_srvn_encrypted(path, "sorvan-fuzz");
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f->schema->column_names, (std::vector<std::string>{"i", "f", "b", "s", "d", "t", "j", "m"}));
  const VastaBlock& b = f->blocks.at(0);
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_FALSE(b.columns[0].is_valid(1));
  EXPECT_EQ(f64_values(b.columns[1]), (std::vector<double>{0.5, -1.0, 2.0}));
  EXPECT_EQ(text_values(b.columns[3]), (std::vector<std::string>{"a", "", "\xC3\xA9"}));
  EXPECT_FALSE(b.columns[3].is_valid(0));
  EXPECT_EQ(text_values(b.columns[6]), (std::vector<std::string>{"{\"k\":1}", "[]", "null"}));
  EXPECT_EQ(f->schema->column_types[7], ColumnType::decimal(2));
  EXPECT_EQ(i64_values(b.columns[7]), (std::vector<int64_t>{12345, 0, -7}));
  EXPECT_EQ(read_srvn_encrypted(path, "sorvan-fuzz!").error(), kWrongKeyText);
}

TEST(EncryptedFile, SealAndDecryptColumnBlob) {
  const FileKey key = fixed_key();
  const Nonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  ByteBuffer sealed;
  append_bytes(sealed, "headplaintext");
  ASSERT_TRUE(seal_in_place(key, nonce, sealed, 4).ok());
  ASSERT_EQ(sealed.size(), 13 + kTagBytes);
  EXPECT_EQ(as_text(sealed, 0, 4), "head");
  EXPECT_NE(as_text(sealed, 4, 13), "plaintext");
  const auto body = sealed.span().subspan(4);
  auto plain = decrypt_column_blob(key, nonce, body);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(as_text(*plain), "plaintext");

  Nonce other_nonce = nonce;
  other_nonce[0] ^= 1;
  ByteBuffer empty_sealed;
  ASSERT_TRUE(seal_in_place(key, nonce, empty_sealed, 0).ok());
  EXPECT_EQ(empty_sealed.size(), kTagBytes);
  EXPECT_TRUE(decrypt_column_blob(key, nonce, empty_sealed.span()).ok());
  struct Case {
    const char* name;
    const FileKey& key;
    const Nonce& nonce;
    std::span<const uint8_t> body;
  };
  const FileKey wrong = fixed_key(0x12);
  const Case cases[] = {
      {"wrong key", wrong, nonce, body},
      {"wrong nonce", key, other_nonce, body},
      {"cut tag", key, nonce, body.first(body.size() - 1)},
      {"shorter than a tag", key, nonce, body.first(kTagBytes - 1)},
      {"empty", key, nonce, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt_column_blob(c.key, c.nonce, c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kWrongKeyText);
  }
}

// A sealed body is enciphered straight from the blocks' buffers: opened, it
// is byte for byte the body the same column has in a plain file. Blocks big
// enough that their buffers are handed on whole, rebased offsets, and NULL
// marks on one block only.
TEST(EncryptedFile, SealedBodyOpensToThePlainBody) {
  Frame f;
  for (int blk = 0; blk < 3; ++blk) {
    std::vector<std::string> text;
    std::vector<int64_t> ints;
    for (int i = 0; i < 25000; ++i) {
      text.push_back(std::to_string(blk * 100000 + i));
      ints.push_back(int64_t(blk) * 1000003 + i);
    }
    std::vector<Column> cols;
    cols.push_back(make_text_column(text));
    cols.push_back(make_i64_column(ints));
    if (blk == 1) {
      cols[0].validity.emplace(std::size_t(25000), uint8_t{1});
      (*cols[0].validity)[17] = 0;
    }
    ASSERT_TRUE(add_block(f, make_block({"s", "n"}, std::move(cols))).ok());
  }
  const ByteBuffer plain = encode(f, {false, false});
  const ByteBuffer sealed = encode(f, {true, true});
  // Both files: the same head size (the nonces differ), then the bodies.
  const std::size_t head = kEncryptedHeaderBytes + 2 * (4 + 1 + 1 + 1 + kNonceBytes);
  ASSERT_EQ(sealed.size(), plain.size() + 2 * kTagBytes);
  std::size_t pp = head, sp = head;
  for (int col = 0; col < 2; ++col) {
    SCOPED_TRACE(col);
    const uint64_t plen = load_le64(plain.data() + pp);
    const uint64_t slen = load_le64(sealed.data() + sp);
    ASSERT_EQ(slen, plen + kTagBytes);
    Nonce nonce;
    std::memcpy(nonce.data(), sealed.data() + kEncryptedHeaderBytes + col * 19 + 7, kNonceBytes);
    auto opened = decrypt_column_blob(fixed_key(), nonce, {sealed.data() + sp + 8, std::size_t(slen)});
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_EQ(opened->size(), plen);
    EXPECT_EQ(std::memcmp(opened->data(), plain.data() + pp + 8, plen), 0);
    pp += 8 + plen;
    sp += 8 + slen;
  }
  auto back = decode(sealed.span());
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_frame(*back, f);
}
