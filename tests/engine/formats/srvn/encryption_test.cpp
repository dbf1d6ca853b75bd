// Encrypted frame files: the byte layout of both forms, round trips (NULLs
// over several blocks, every type), the columns-to-seal list, wrong keys,
// files of the first form still read, and hostile files (cut at every
// length, huge counts, damage to every part, seeded mutants) that fail or
// read exactly what was written.
//
// Most tests seal under a fixed key through encode/decode_encrypted_frame; the
// ones that go through a password pay the Argon2id cost once per call.
#include "engine/formats/srvn/encryption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/crc32c.h"
#include "engine/formats/payload/column_payload.h"
#include "engine/frame/schema.h"
#include "engine/io/file_util.h"
#include "formats/payload/mutation_kit.h"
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

// Where the parts of a file lie: each column's header, the head check (the
// head ends after it) and each body's u64 length.
struct Layout {
  std::vector<std::size_t> header;
  std::size_t check = 0;
  std::size_t head = 0;
  std::vector<std::size_t> body;
};
Layout layout_of(std::span<const uint8_t> f, bool second_form = true) {
  Layout l;
  std::size_t p = kEncryptedHeaderBytes;
  for (uint32_t i = 0; i < load_le32(f.data() + 24); ++i) {
    l.header.push_back(p);
    p += 4 + load_le32(f.data() + p) + 14;
  }
  l.check = p;
  if (second_form) p += kHeadCheckBytes;
  l.head = p;
  for (uint32_t i = 0; i < load_le32(f.data() + 24); ++i) {
    l.body.push_back(p);
    p += 8 + load_le64(f.data() + p);
  }
  EXPECT_EQ(p, f.size());
  return l;
}

// The associated data of column i: the head and the column's index.
std::vector<uint8_t> associated(std::span<const uint8_t> f, uint32_t i) {
  const Layout l = layout_of(f);
  std::vector<uint8_t> a(f.data(), f.data() + l.head);
  for (int k = 0; k < 4; ++k) a.push_back(uint8_t(i >> (8 * k)));
  return a;
}

// Writes the head check of a second-form file anew after an edit of the
// head (the bodies stay as they were).
void reseal_head(ByteBuffer& f) {
  const Layout l = layout_of(f.span());
  const uint32_t crc = crc32c(f.data(), l.check);
  for (int k = 0; k < 4; ++k) f[l.check + k] = uint8_t(crc >> (8 * k));
}

// A file in the first form ("SRVNENC1"), as that form was written: plain
// bodies are the bare record, sealed ones are tagged with no associated
// data, the nonce of column i is i + 1 in every byte.
ByteBuffer first_form_file(const Frame& f, const std::vector<bool>& sealed, uint8_t key_fill = 0x11) {
  const FileKey key = fixed_key(key_fill);
  ByteBuffer out;
  append_bytes(out, kEncryptedMagicV1);
  out.append(kSalt.data(), kSalt.size());
  const std::size_t n = f.schema->column_names.size();
  put_le<4>(out, uint32_t(n));
  put_le<8>(out, f.total_rows);
  for (std::size_t i = 0; i < n; ++i) {
    put_le<4>(out, uint32_t(f.schema->column_names[i].size()));
    append_bytes(out, f.schema->column_names[i]);
    put_le<1>(out, type_code(f.schema->column_types[i]));
    const bool seal = i < sealed.size() && sealed[i];
    put_le<1>(out, seal ? 1 : 0);
    for (std::size_t k = 0; k < kNonceBytes; ++k) put_le<1>(out, seal ? uint8_t(i + 1) : 0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    ByteBuffer body = encode_column_payload(f.blocks.at(0).columns[i]);
    if (i < sealed.size() && sealed[i]) {
      Nonce nonce;
      nonce.fill(uint8_t(i + 1));
      EXPECT_TRUE(seal_in_place(key, nonce, body, 0).ok());
    }
    put_le<8>(out, uint64_t(body.size()));
    out.append(body.data(), body.size());
  }
  return out;
}

// salary and bonus: two Int64 columns of one shape, whose bodies could
// trade places; a text column with a NULL.
Frame salary_frame() {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1000, 2000}));
  cols.push_back(make_i64_column(std::vector<int64_t>{999999, 7}));
  cols.push_back(with_validity(make_text_column({"ab", "\xC3\xA9"}), {0, 1}));
  return frame_of({"salary", "bonus", "note"}, std::move(cols));
}

}  // namespace

TEST(EncryptedFile, LayoutSealsOnlyTheChosenColumns) {
  const Frame f = abc_frame();
  const ByteBuffer file = encode(f, {false, true, false});
  ASSERT_GT(file.size(), kEncryptedHeaderBytes);
  EXPECT_EQ(as_text(file, 0, 8), "SRVNENC2");
  EXPECT_TRUE(std::equal(kSalt.begin(), kSalt.end(), file.data() + 8));
  EXPECT_EQ(load_le32(file.data() + 24), 3u);
  EXPECT_EQ(load_le64(file.data() + 28), 3u);
  const Layout l = layout_of(file.span());
  EXPECT_EQ(load_le32(file.data() + l.check), crc32c(file.data(), l.check));
  const uint8_t want_codes[] = {0, 3, 1};
  const char* names[] = {"a", "b", "c"};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const uint8_t* h = file.data() + l.header[i];
    ASSERT_EQ(load_le32(h), 1u);
    EXPECT_EQ(char(h[4]), names[i][0]);
    EXPECT_EQ(h[5], want_codes[i]);
    const bool sealed = i == 1;
    EXPECT_EQ(h[6], sealed ? 1 : 0);
    // A keyed file gives every column a nonce, the plain ones too.
    Nonce nonce;
    std::memcpy(nonce.data(), h + 7, kNonceBytes);
    EXPECT_FALSE(std::all_of(nonce.begin(), nonce.end(), [](uint8_t b) { return b == 0; }));
    // A plain body is the payload record and the tag of nothing enciphered
    // over the head, the index and the record; a sealed one is the record
    // enciphered, tagged with the head and the index.
    const ByteBuffer payload = encode_column_payload(f.blocks[0].columns[i]);
    const uint64_t body_len = load_le64(file.data() + l.body[i]);
    ASSERT_EQ(body_len, payload.size() + kTagBytes);
    const std::span<const uint8_t> body(file.data() + l.body[i] + 8, body_len);
    std::vector<uint8_t> aad = associated(file.span(), i);
    if (sealed) {
      EXPECT_NE(std::vector<uint8_t>(body.begin(), body.begin() + payload.size()), bytes_of(payload));
      auto opened = decrypt_column_blob(fixed_key(), nonce, body, aad);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(bytes_of(*opened), bytes_of(payload));
      EXPECT_FALSE(decrypt_column_blob(fixed_key(), nonce, body).ok()) << "no associated data";
    } else {
      EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + payload.size()), bytes_of(payload));
      aad.insert(aad.end(), payload.data(), payload.data() + payload.size());
      EXPECT_TRUE(decrypt_column_blob(fixed_key(), nonce, body.subspan(payload.size()), aad).ok());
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

// With nothing sealed no key is needed: any password reads the file. Each
// plain body ends in the CRC-32C of the head check, its index and its record;
// the nonces are zeros.
TEST(EncryptedFile, PlainFileNeedsNoKey) {
  const Frame f = abc_frame();
  auto parts = encode_encrypted_frame(f, {}, nullptr, kSalt);
  ASSERT_TRUE(parts.ok()) << parts.error();
  const ByteBuffer file = parts->concatenated();
  const Layout l = layout_of(file.span());
  const uint32_t head_check = load_le32(file.data() + l.check);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* h = file.data() + l.header[i] + 4 + 1 + 1 + 1;
    EXPECT_TRUE(std::all_of(h, h + kNonceBytes, [](uint8_t b) { return b == 0; }));
    const ByteBuffer payload = encode_column_payload(f.blocks[0].columns[i]);
    ASSERT_EQ(load_le64(file.data() + l.body[i]), payload.size() + kPlainCheckBytes);
    const uint8_t* record = file.data() + l.body[i] + 8;
    EXPECT_EQ(std::memcmp(record, payload.data(), payload.size()), 0);
    EXPECT_EQ(load_le32(record + payload.size()),
              crc32c_extend(crc32c_extend_u32(crc32c_extend_u32(0, head_check), i), payload.data(), payload.size()));
  }
  FixedKeys keys;
  auto back = decode_encrypted_frame(file.span(), keys.source());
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
  EXPECT_EQ(file[layout_of(file.span()).header[7] + 4 + 1], 0x82);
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
    Block b = make_block({"n", "s"}, std::move(cols));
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

TEST(EncryptedFile, EmptyFrameIsFortyBytes) {
  const ByteBuffer file = encode(empty_frame(), {});
  ASSERT_EQ(file.size(), kEncryptedHeaderBytes + kHeadCheckBytes);
  EXPECT_EQ(load_le32(file.data() + 24), 0u);
  EXPECT_EQ(load_le64(file.data() + 28), 0u);
  auto back = decode(file.span());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->blocks.size(), 1u);
  EXPECT_EQ(back->total_rows, 0u);
  EXPECT_TRUE(back->schema->column_names.empty());

  // A frame with a schema and no blocks keeps its columns, with no rows.
  Frame schema_only;
  schema_only.schema = std::make_shared<const Schema>(
      schema_from_fields({{"n", ColumnType::int64()}, {"s", ColumnType::utf8()}}));
  const ByteBuffer cols_file = encode(schema_only, {false, true});
  back = decode(cols_file.span());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->schema->column_names, (std::vector<std::string>{"n", "s"}));
  EXPECT_EQ(back->schema->column_types[1], ColumnType::utf8());
  EXPECT_EQ(back->total_rows, 0u);
}

// Type codes as the first form reads them (codes that name no type read as
// Int64). The second form refuses those codes and sealed flags it never
// writes, rows without columns and bytes after the last body, once the head
// check matches (written anew here).
TEST(EncryptedFile, TypeCodesAndStrictHeads) {
  const Frame f = frame_of_column("x", make_i64_column(std::vector<int64_t>{7}));
  const ByteBuffer old = first_form_file(f, {});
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
    ByteBuffer patched = old;
    patched[code_at] = c.code;
    auto back = decode(patched.span());
    ASSERT_EQ(back.ok(), c.ok) << (back.ok() ? "" : back.error());
    if (c.ok) {
      EXPECT_EQ(back->schema->column_types[0], c.type);
    }
  }

  const ByteBuffer now = encode(f, {});
  struct Strict {
    const char* what;
    std::function<void(ByteBuffer&)> edit;
    const char* error;
  };
  const Strict strict[] = {
      {"code 9", [&](ByteBuffer& b) { b[code_at] = 9; }, "Column 'x' has the unknown type code 9"},
      {"code 0x7F", [&](ByteBuffer& b) { b[code_at] = 0x7F; }, "Column 'x' has the unknown type code 127"},
      {"Decimal scale 19", [&](ByteBuffer& b) { b[code_at] = 0x93; },
       "Column 'x' has Decimal scale 19; scales up to 18 are supported"},
      {"sealed flag 2", [&](ByteBuffer& b) { b[code_at + 1] = 2; }, "Column 'x' has the sealed flag 2"},
      {"Int64 read as Date", [&](ByteBuffer& b) { b[code_at] = 4; }, "Column 'x' checksum mismatch"},
  };
  for (const Strict& c : strict) {
    SCOPED_TRACE(c.what);
    ByteBuffer b = now;
    c.edit(b);
    EXPECT_EQ(decode(b.span()).error(), "Header checksum mismatch");
    reseal_head(b);
    EXPECT_EQ(decode(b.span()).error(), c.error);
  }
  ByteBuffer rows_only = encode(empty_frame(), {});
  rows_only[28] = 5;
  reseal_head(rows_only);
  EXPECT_EQ(decode(rows_only.span()).error(), "The file declares 5 rows but no columns");
  ByteBuffer trailing = now;
  trailing.push_back(0);
  EXPECT_EQ(decode(trailing.span()).error(), "1 bytes follow the last column");
  ByteBuffer old_trailing = old;
  old_trailing.push_back(0);
  EXPECT_TRUE(decode(old_trailing.span()).ok()) << "the first form ignores them";
}

// A file cut at any length fails with the reader's text, never reads past the
// end and never reserves more than the file holds.
TEST(EncryptedFile, EveryTruncationFails) {
  const Frame f = abc_frame();
  for (const ByteBuffer& file : {encode(f, {false, true, false}), encode(f, {}), first_form_file(f, {false, true})}) {
    for (std::size_t n = 0; n < file.size(); ++n) {
      SCOPED_TRACE(n);
      // Copy the prefix so AddressSanitizer sees any read past it.
      const std::vector<uint8_t> cut(file.data(), file.data() + n);
      auto r = decode(cut);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Unexpected EOF");
    }
  }
}

// What the tags and checks bind: a column's place, name, type, the row
// count, the sealed flags, the nonces, the form mark, the bodies. Every
// edit below fails, in a keyed file with the decryption failure even when
// the head check is written anew (as someone editing on purpose would).
TEST(EncryptedFile, DamageToAnyPartIsRefused) {
  const Frame f = salary_frame();
  const ByteBuffer sealed = encode(f, {true, true, true});  // salary, bonus, note
  const ByteBuffer mixed = encode(f, {true, false, true});  // bonus plain
  const ByteBuffer unkeyed = encode(f, {});
  ByteBuffer other_file = encode(f, {true, true, true});     // other nonces, the same key
  const std::size_t code0 = layout_of(sealed.span()).header[0] + 4 + 6;
  auto swap_ranges = [](ByteBuffer& b, std::size_t x, std::size_t y, std::size_t n) {
    std::swap_ranges(b.data() + x, b.data() + x + n, b.data() + y);
  };
  struct Case {
    const char* what;
    const ByteBuffer& file;
    std::function<void(ByteBuffer&)> edit;
    bool reseal;  // write the head check anew after the edit
    std::string error;
  };
  const std::string checksum_0 = "Column 'salary' checksum mismatch";
  const Case cases[] = {
      {"nonces and bodies of salary and bonus swapped", sealed,
       [&](ByteBuffer& b) {
         const Layout l = layout_of(b.span());
         swap_ranges(b, l.header[0] + 4 + 6 + 2, l.header[1] + 4 + 5 + 2, kNonceBytes);
         swap_ranges(b, l.body[0], l.body[1], l.body[1] - l.body[0]);
       },
       true, kWrongKeyText},
      {"bodies of salary and bonus swapped", sealed,
       [&](ByteBuffer& b) {
         const Layout l = layout_of(b.span());
         swap_ranges(b, l.body[0], l.body[1], l.body[1] - l.body[0]);
       },
       false, kWrongKeyText},
      {"sealed Int64 made Float64", sealed, [&](ByteBuffer& b) { b[code0] = 1; }, false, "Header checksum mismatch"},
      {"sealed Int64 made Float64, head check anew", sealed, [&](ByteBuffer& b) { b[code0] = 1; }, true, kWrongKeyText},
      {"renamed", sealed, [&](ByteBuffer& b) { b[code0 - 6] = 'S'; }, true, kWrongKeyText},
      {"row count", sealed, [&](ByteBuffer& b) { b[28] = 1; }, true, kWrongKeyText},
      {"salt", sealed, [&](ByteBuffer& b) { b[8] ^= 1; }, false, "Header checksum mismatch"},
      {"a sealed column made plain", mixed, [&](ByteBuffer& b) { b[code0 + 1] = 0; }, true, kWrongKeyText},
      {"a plain column made sealed", mixed,
       [&](ByteBuffer& b) { b[layout_of(b.span()).header[1] + 4 + 5 + 1] = 1; }, true, kWrongKeyText},
      {"a plain value of a keyed file", mixed, [&](ByteBuffer& b) { b[layout_of(b.span()).body[1] + 16] ^= 1; },
       false, kWrongKeyText},
      {"the tag of a plain column", mixed, [&](ByteBuffer& b) { b[layout_of(b.span()).body[2] - 1] ^= 1; }, false,
       kWrongKeyText},
      {"a plain value of an unkeyed file", unkeyed, [&](ByteBuffer& b) { b[layout_of(b.span()).body[0] + 16] ^= 1; },
       false, checksum_0},
      {"two plain bodies swapped", unkeyed,
       [&](ByteBuffer& b) {
         const Layout l = layout_of(b.span());
         swap_ranges(b, l.body[0], l.body[1], l.body[1] - l.body[0]);
       },
       false, checksum_0},
      {"renamed in an unkeyed file, head check anew", unkeyed, [&](ByteBuffer& b) { b[code0 - 6] = 'S'; }, true,
       "Column 'Salary' checksum mismatch"},
      {"a body of another file", sealed,
       [&](ByteBuffer& b) {
         const Layout l = layout_of(b.span());
         std::memcpy(b.data() + l.body[0], other_file.data() + l.body[0], l.body[1] - l.body[0]);
       },
       false, kWrongKeyText},
      {"the head check", sealed, [&](ByteBuffer& b) { b[layout_of(b.span()).check] ^= 1; }, false,
       "Header checksum mismatch"},
      {"a byte after the last body", unkeyed, [&](ByteBuffer& b) { b.push_back(0); }, false,
       "1 bytes follow the last column"},
      // The first form reads the head check as part of the first body's length.
      {"the mark set back", sealed, [&](ByteBuffer& b) { b[7] = '1'; }, false, "Unexpected EOF"},
      {"the mark set back", unkeyed, [&](ByteBuffer& b) { b[7] = '1'; }, false, "Unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteBuffer b = c.file;
    c.edit(b);
    if (c.reseal) reseal_head(b);
    auto r = decode(b.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt);
  }

  // Taken apart into an exact first-form file (the mark set back, the head
  // check and the plain tags taken out), a keyed file still fails: its tags
  // were made with associated data the first form does not supply.
  for (const ByteBuffer* keyed : {&sealed, &mixed}) {
    const Layout l = layout_of(keyed->span());
    ByteBuffer old;
    append_bytes(old, kEncryptedMagicV1);
    old.append(keyed->data() + 8, l.check - 8);
    for (std::size_t i = 0; i < l.body.size(); ++i) {
      const std::size_t end = i + 1 < l.body.size() ? l.body[i + 1] : keyed->size();
      const bool plain = (*keyed)[l.header[i] + 4 + load_le32(keyed->data() + l.header[i]) + 1] == 0;
      const uint64_t len = end - l.body[i] - 8 - (plain ? kTagBytes : 0);
      put_le<8>(old, len);
      old.append(keyed->data() + l.body[i] + 8, len);
    }
    auto r = decode(old.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kWrongKeyText);
  }
}

// No damaged file decodes to other content: every byte flipped, and seeded
// random mutants, of an all-sealed, a mixed and an unkeyed file.
TEST(EncryptedFile, MutantsFailOrDecodeTheSameFrame) {
  const Frame f = salary_frame();
  const struct {
    const char* what;
    ByteBuffer file;
  } fixtures[] = {
      {"all sealed", encode(f, {true, true, true})},
      {"mixed", encode(f, {false, true, false})},
      {"unkeyed", encode(f, {})},
  };
  uint64_t seed = 0xE2C;
  for (const auto& fx : fixtures) {
    SCOPED_TRACE(fx.what);
    MutantTally tally;
    for_each_mutant(fx.file.span(), ++seed, 1500, [&](const std::string& what, std::span<const uint8_t> bytes) {
      auto r = decode(bytes);
      if (!r.ok()) {
        EXPECT_EQ(r.error_kind(), ErrorKind::Corrupt) << what << ": " << r.error();
        tally.fail();
      } else {
        tally.read(what, same_content(f, *r));
      }
    });
    EXPECT_EQ(tally.different, 0) << tally.summary();
    EXPECT_GT(tally.failed, 1500) << tally.summary();
  }
}

// Counts and lengths that the file cannot hold (the first form, whose plain
// bodies reach the record decoder unchecked).
TEST(EncryptedFile, HostileCounts) {
  const ByteBuffer file = first_form_file(abc_frame(), {false, true, false});
  const Layout l = layout_of(file.span(), false);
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
  const Frame x = frame_of_column("x", make_i64_column(std::vector<int64_t>{7}));
  const ByteBuffer now = encode(x, {});
  const ByteBuffer old = first_form_file(x, {});
  struct Case {
    const char* name;
    const ByteBuffer& base;
    std::size_t at;
    uint8_t value;
    bool reseal;
    const char* error;
  };
  const Case cases[] = {
      {"magic's last byte", now, 7, '3', false, "Not a SRVNENC1 or SRVNENC2 file (magic mismatch)"},
      {"name not UTF-8", old, kEncryptedHeaderBytes + 4, 0xFF, false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"name not UTF-8", now, kEncryptedHeaderBytes + 4, 0xFF, false, "Header checksum mismatch"},
      {"name not UTF-8, head check anew", now, kEncryptedHeaderBytes + 4, 0xFF, true,
       "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer f = c.base;
    f[c.at] = c.value;
    if (c.reseal) reseal_head(f);
    auto r = decode(f.span());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Rows without columns are refused (nothing could hold them).
  ByteBuffer rows_only = first_form_file(empty_frame(), {});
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
  EXPECT_EQ(a.substr(0, 8), "SRVNENC2");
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
  const Block& b = f->blocks.at(0);
  EXPECT_EQ(i64_values(b.columns[0]), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_FALSE(b.columns[0].is_valid(1));
  EXPECT_EQ(f64_values(b.columns[1]), (std::vector<double>{0.5, -1.0, 2.0}));
  EXPECT_EQ(text_values(b.columns[3]), (std::vector<std::string>{"a", "", "\xC3\xA9"}));
  EXPECT_FALSE(b.columns[3].is_valid(0));
  EXPECT_EQ(text_values(b.columns[6]), (std::vector<std::string>{"{\"k\":1}", "[]", "null"}));
  EXPECT_EQ(f->schema->column_types[7], ColumnType::decimal(2));
  EXPECT_EQ(i64_values(b.columns[7]), (std::vector<int64_t>{12345, 0, -7}));
  EXPECT_EQ(read_srvn_encrypted(path, "sorvan-fuzz!").error(), kWrongKeyText);
  // Marked as the second form, it fails its (missing) head check.
  TempDir dir;
  std::string marked = read_file(path);
  ASSERT_EQ(marked.substr(0, 8), "SRVNENC1");
  marked[7] = '2';
  write_file(dir.file("marked.enc"), marked);
  EXPECT_EQ(read_srvn_encrypted(dir.file("marked.enc"), "sorvan-fuzz").error(), "Header checksum mismatch");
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

  // Associated data: the same bytes open, any other (or none) fails.
  const std::string aad = "the head";
  const auto aad_bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(aad.data()), aad.size());
  ByteBuffer bound;
  append_bytes(bound, "plaintext");
  ASSERT_TRUE(seal_in_place(key, nonce, bound, 0, aad_bytes).ok());
  auto opened = decrypt_column_blob(key, nonce, bound.span(), aad_bytes);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(as_text(*opened), "plaintext");
  EXPECT_EQ(decrypt_column_blob(key, nonce, bound.span()).error(), kWrongKeyText);
  EXPECT_EQ(decrypt_column_blob(key, nonce, bound.span(), aad_bytes.first(7)).error(), kWrongKeyText);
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
  // Both files: the same head size (the nonces differ), then the bodies: a
  // plain one is the record and its CRC, a sealed one the record enciphered
  // and its tag.
  const Layout pl = layout_of(plain.span()), sl = layout_of(sealed.span());
  ASSERT_EQ(pl.head, sl.head);
  ASSERT_EQ(sealed.size(), plain.size() + 2 * (kTagBytes - kPlainCheckBytes));
  for (uint32_t col = 0; col < 2; ++col) {
    SCOPED_TRACE(col);
    const uint64_t plen = load_le64(plain.data() + pl.body[col]) - kPlainCheckBytes;
    const uint64_t slen = load_le64(sealed.data() + sl.body[col]);
    ASSERT_EQ(slen, plen + kTagBytes);
    Nonce nonce;
    std::memcpy(nonce.data(), sealed.data() + sl.header[col] + 4 + 1 + 1 + 1, kNonceBytes);
    auto opened = decrypt_column_blob(fixed_key(), nonce, {sealed.data() + sl.body[col] + 8, std::size_t(slen)},
                                      associated(sealed.span(), col));
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_EQ(opened->size(), plen);
    EXPECT_EQ(std::memcmp(opened->data(), plain.data() + pl.body[col] + 8, plen), 0);
  }
  auto back = decode(sealed.span());
  ASSERT_TRUE(back.ok()) << back.error();
  expect_same_frame(*back, f);
}
