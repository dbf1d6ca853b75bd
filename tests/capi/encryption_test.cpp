// sorvan_write_srvn_encrypted / sorvan_read_srvn_encrypted: return values and
// stderr lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sorvan.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Three rows over Int64, Utf8 and Float64 columns a, b and c. The empty string in b checks that
// zero-length text survives sealing.
Frame abc() {
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
  cols.push_back(make_text_column({"x", "yy", ""}));
  cols.push_back(make_f64_column(std::vector<double>{1.5, 2.5, 3.5}));
  return frame_of({"a", "b", "c"}, std::move(cols));
}

}  // namespace

TEST(CapiEncryption, ArgumentsAndColumnLists) {
  TempDir dir;
  const Frame f = abc();
  const std::string path = dir.file("f.enc");
  std::string err;
  struct Case {
    const char* name;
    const sorvan_frame* h;
    const char* path;
    const char* columns;
    const char* password;
    const char* line;  // empty: silent
  };
  // Every case must return -1 and leave no file behind. Null pointers and non-UTF-8 strings (a
  // lone 0xFF, or 0xC3 with no continuation byte) are refused without output, so their line is
  // empty.
  const Case cases[] = {
      {"null frame", nullptr, path.c_str(), nullptr, "pw", ""},
      {"null path", &f, nullptr, nullptr, "pw", ""},
      {"null password", &f, path.c_str(), nullptr, nullptr, ""},
      {"path not UTF-8", &f, "\xFF.enc", nullptr, "pw", ""},
      {"password not UTF-8", &f, path.c_str(), nullptr, "\xC3", ""},
      {"unknown column", &f, path.c_str(), "[\"zz\"]", "pw",
       "[SorvaN Encryption] write error: Column 'zz' to encrypt not found\n"},
      {"not JSON", &f, path.c_str(), "not json", "pw",
       "[SorvaN Encryption] write error: Columns to encrypt must be a JSON array of column names: "},
      {"not an array", &f, path.c_str(), "{\"a\":1}", "pw",
       "[SorvaN Encryption] write error: Columns to encrypt must be a JSON array of column names, got map\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // captured stores the call's stderr in err and passes its return value through.
    const int32_t r = captured(err, [&] { return sorvan_write_srvn_encrypted(c.h, c.path, c.columns, c.password); });
    EXPECT_EQ(r, -1);
    // rfind(line, 0) == 0 holds when err starts with line. The "not JSON" case can therefore end
    // at the colon before the parser's own text. An empty line matches any err, hence the exact
    // check below.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    if (!*c.line) {
      EXPECT_EQ(err, "");
    }
    // A refused write must not create the file. This also keeps path absent for the reads after
    // the loop.
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  // A null path or password returns NULL silently. The third read hits the never-created file and
  // carries the OS error text in its line.
  EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(nullptr, "pw"); }), nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), nullptr); }), nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "pw"); }), nullptr);
  EXPECT_EQ(err, "[SorvaN Encryption] read error: Cannot open '" + path +
                     "': No such file or directory (os error 2)\n");
}

TEST(CapiEncryption, SealedColumnRoundTripAndWrongPassword) {
  TempDir dir;
  const Frame f = abc();
  const std::string path = dir.file("f.enc");
  std::string err;
  // Only column b is sealed with the password; 1 means the write succeeded.
  EXPECT_EQ(captured(err, [&] { return sorvan_write_srvn_encrypted(&f, path.c_str(), "[\"b\"]", "pw"); }), 1);
  EXPECT_EQ(err, "");

  sorvan_frame* back = captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "pw"); });
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(back->total_rows, 3u);
  auto b = merged_column(*back, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(text_values(*b), (std::vector<std::string>{"x", "yy", ""}));
  sorvan_free_manager(back);

  // "PW" differs from "pw" byte for byte. The wrong password gets the same line as corrupted data.
  EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "PW"); }), nullptr);
  EXPECT_EQ(err, "[SorvaN Encryption] read error: Decryption failed \xE2\x80\x94 wrong password or corrupted data\n");

  // NULL columns: nothing sealed, any password reads it.
  EXPECT_EQ(captured(err, [&] { return sorvan_write_srvn_encrypted(&f, path.c_str(), nullptr, "pw"); }), 1);
  // With no column sealed, the password is not checked and "other" reads the file.
  back = captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "other"); });
  ASSERT_NE(back, nullptr);
  sorvan_free_manager(back);

  // A file that is not one.
  write_file(path, "SRVNENC3 and more bytes than the header needs....");
  // The magic is neither of the two the reader accepts, so the read stops at the magic check.
  EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "pw"); }), nullptr);
  EXPECT_EQ(err, "[SorvaN Encryption] read error: Not a SRVNENC1 or SRVNENC2 file (magic mismatch)\n");
}

// Damage to a written file gives the read error line: the decryption
// failure in a keyed file, the column's checksum in an unkeyed one, the head
// check for either.
TEST(CapiEncryption, DamagedFilesGiveTheReadErrorLine) {
  TempDir dir;
  const Frame f = abc();
  const std::string keyed = dir.file("k.enc"), unkeyed = dir.file("u.enc");
  std::string err;
  // The same frame is written twice: once with b sealed, once with nothing sealed. The last byte
  // then falls in sealed data in one file and in the plain column c in the other.
  ASSERT_EQ(sorvan_write_srvn_encrypted(&f, keyed.c_str(), "[\"b\"]", "pw"), 1);
  ASSERT_EQ(sorvan_write_srvn_encrypted(&f, unkeyed.c_str(), nullptr, "pw"), 1);
  const std::string k = read_file(keyed), u = read_file(unkeyed);
  struct Case {
    const char* what;
    const std::string& path;
    std::string bytes;
    const char* line;
  };
  // Copies s and flips the lowest bit of the byte at index at, so exactly one byte differs.
  auto flipped = [](std::string s, std::size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  // In the layout file_of builds below, 8 magic bytes, 16 bytes, a 4-byte N and an 8-byte R end at
  // offset 36, followed by a 4-byte name length. Byte 36 + 4 is thus the first byte of a column
  // name, and the header checksum reports it.
  const Case cases[] = {
      {"keyed, last byte", keyed, flipped(k, k.size() - 1),
       "[SorvaN Encryption] read error: Decryption failed \xE2\x80\x94 wrong password or corrupted data\n"},
      {"keyed, a column name", keyed, flipped(k, 36 + 4),
       "[SorvaN Encryption] read error: Header checksum mismatch\n"},
      {"unkeyed, last byte", unkeyed, flipped(u, u.size() - 1),
       "[SorvaN Encryption] read error: Column 'c' checksum mismatch\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites its file with the damaged copy; the read must give NULL and exactly
    // that case's line.
    write_file(c.path, c.bytes);
    EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(c.path.c_str(), "pw"); }), nullptr);
    EXPECT_EQ(err, c.line);
  }
}

TEST(CapiEncryption, EmptyFrameAndBrokenPayloadLine) {
  TempDir dir;
  const std::string path = dir.file("e.enc");
  std::string err;
  const Frame empty = empty_frame();
  // An empty frame with an empty column list still writes a 40-byte file. Any password reads it
  // back as one empty block rather than none.
  EXPECT_EQ(captured(err, [&] { return sorvan_write_srvn_encrypted(&empty, path.c_str(), "[]", "pw"); }), 1);
  EXPECT_EQ(std::filesystem::file_size(path), 40u);
  sorvan_frame* back = captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "any"); });
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->total_rows, 0u);
  EXPECT_EQ(back->blocks.size(), 1u);
  sorvan_free_manager(back);

  // One plain Utf8 column of one row: ["ab"].
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto file_of = [&](const std::string& payload) {
    // Hand-built file with one plain column named s: the magic, 16 bytes of 0x01, the counts, the
    // name length 1, the name, its type byte, 13 zero bytes, then the payload length and the
    // payload.
    std::string f = "SRVNENC1" + std::string(16, '\x01');
    le(f, 1, 4);  // N
    le(f, 1, 8);  // R
    le(f, 1, 4);
    f += "s";
    f += '\x03';                    // Utf8
    f += std::string(13, '\0');     // plain, zero nonce
    // The length is measured from the payload, so both files below are consistent on their own
    // terms. Only the missing trailing byte makes the first read fail.
    le(f, payload.size(), 8);
    return f + payload;
  };
  std::string payload;
  // Payload bytes: an 8-byte 2, the text ab, a byte 1, and three 4-byte values 2, 0 and 2.
  le(payload, 2, 8);
  payload += "ab";
  payload += '\x01';
  le(payload, 2, 4);
  le(payload, 0, 4);
  le(payload, 2, 4);
  // Ends right after the offsets: the validity flag is missing.
  write_file(path, file_of(payload));
  EXPECT_EQ(captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "pw"); }), nullptr);
  EXPECT_EQ(err, "[SorvaN Encryption] read error: Unexpected EOF (u8)\n");
  // With the flag the same column reads.
  write_file(path, file_of(payload + '\0'));
  back = captured(err, [&] { return sorvan_read_srvn_encrypted(path.c_str(), "pw"); });
  ASSERT_NE(back, nullptr) << err;
  EXPECT_EQ(text_values(back->blocks[0].columns[0]), std::vector<std::string>{"ab"});
  sorvan_free_manager(back);
}
