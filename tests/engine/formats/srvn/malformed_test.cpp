// Hostile SRVN files: every case must end in an error (or, where the format
// allows it, a clean result), never a crash or a read outside the file.
#include "engine/formats/srvn/reader.h"
#include "engine/pipeline/block_stream.h"
#include "engine/formats/srvn/writer.h"
#include "sorvan.h"
#include "srvn_test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Runs every reading path over the bytes; returns the first error, or "" when
// all succeeded.
std::string read_everything(const std::string& bytes) {
  auto f = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!f.ok()) return f.error();
  auto rows = read_srvn_rows(*f, UINT64_MAX);
  auto head = read_srvn_rows(*f, 1);
  std::string err = rows.ok() ? (head.ok() ? "" : head.error()) : rows.error();
  for (const auto& c : f->columns) {
    auto a = srvn_column_min(*f, c.name);
    auto s = srvn_column_sum(*f, c.name);
    // A column that is not numeric has no extremes and no sum; that is no
    // fault of the file.
    if (err.empty() && !a.ok() && a.error_kind() != ErrorKind::Type) err = a.error();
    if (err.empty() && !s.ok() && s.error_kind() != ErrorKind::Type) err = s.error();
  }
  // The block source agrees with read_srvn_rows on what is readable.
  auto again = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(again.ok());
  auto src = open_srvn_source(std::move(again).value(), UINT64_MAX);
  Result<Frame> frame = src.ok() ? collect_frame(**src) : Result<Frame>(src.take_error());
  EXPECT_EQ(frame.ok(), rows.ok()) << (frame.ok() ? std::string() : frame.error());
  if (err.empty() && !frame.ok()) err = frame.error();
  if (frame.ok()) {
    for (const auto& b : frame->blocks)
      for (const auto& c : b.columns) EXPECT_TRUE(c.check().ok());
  }
  return err;
}

// A small valid file: three groups of an Int64, a Utf8 and a Boolean column.
std::string valid_file() {
  TempDir dir;
  std::string path = dir.file("v.srvn");
  auto w = create_srvn_writer(path, {"n", "s", "b"}, {ColumnType::int64(), ColumnType::utf8(), ColumnType::boolean()});
  EXPECT_TRUE(w.ok());
  (*w)->row_group_rows = 2;
  for (int g = 0; g < 3; ++g) {
    int64_t n[] = {g, g + 10};
    uint8_t b[] = {1, 0};
    std::vector<Column> cols;
    cols.push_back(make_i64_column(n));
    cols.push_back(make_text_column({"ab", "c"}));
    cols.push_back(make_bool_column(b));
    EXPECT_TRUE(write_srvn_block(**w, make_block({"n", "s", "b"}, std::move(cols))).ok());
  }
  EXPECT_TRUE(finish_srvn_writer(**w).ok());
  return read_file(path);
}

std::string one_i64_group(uint64_t rows, const std::string& data_stream, uint64_t footer_rows) {
  FileBuilder b;
  b.group(rows, 1);
  b.chunk(0, 0, std::nullopt, data_stream);
  b.footer(footer_rows, {{"n", 0}});
  return b.bytes;
}

}  // namespace

TEST(SrvnMalformed, EveryTruncationIsAnError) {
  const std::string file = valid_file();
  ASSERT_EQ(read_everything(file), "");
  for (std::size_t len = 0; len < file.size(); ++len)
    EXPECT_NE(read_everything(file.substr(0, len)), "") << "prefix of " << len << " bytes";
  // The row groups cut short in front of an intact footer.
  const std::size_t footer = file.rfind("SNR0");
  for (std::size_t cut = 1; cut < footer; cut += 3) {
    std::string s = file.substr(0, footer - cut) + file.substr(footer);
    EXPECT_NE(read_everything(s), "") << "row groups shortened by " << cut;
  }
}

TEST(SrvnMalformed, CorruptedBytesNeverCrash) {
  const std::string file = valid_file();
  for (std::size_t i = 0; i < file.size(); ++i)
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      std::string s = file;
      s[i] = static_cast<char>(s[i] ^ x);
      (void)read_everything(s);
    }
}

TEST(SrvnMalformed, Table) {
  const std::string eight_rows = zstd(raw_of(std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  const std::string bomb = zstd(std::string(64 << 20, '\0'));
  const std::string bomb_unsized = zstd(std::string(64 << 20, '\0'), false);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // a fragment of the expected text
  };
  std::vector<Case> cases;
  {
    FileBuilder b;  // data length runs past the row groups
    b.group(8, 1);
    b.chunk(0, 0, std::nullopt, eight_rows);
    std::string s = b.bytes;
    s.replace(s.size() - eight_rows.size() - 8, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8));
    FileBuilder f;
    f.bytes = s;
    f.footer(8, {{"n", 0}});
    cases.push_back({"length past the end", f.bytes, "runs past the row groups"});
  }
  {
    FileBuilder b;  // offsets stream length past the end
    b.group(1, 1);
    b.bytes += std::string("\0\0\x03", 3);
    put_le(b.bytes, 1000, 8);
    b.bytes += "xx";
    b.footer(1, {{"s", 3}});
    cases.push_back({"offsets length past the end", b.bytes, "runs past the row groups"});
  }
  cases.push_back({"rows disagree with footer", one_i64_group(8, eight_rows, 9), "footer says 9"});
  cases.push_back({"stream shorter than rows", one_i64_group(9, eight_rows, 9), "expected 72"});
  cases.push_back({"stream longer than rows", one_i64_group(7, eight_rows, 7), "allows 56"});
  // Nothing is sized from the claimed count before a stream can hold it.
  cases.push_back({"group claiming 2^50 rows", one_i64_group(uint64_t{1} << 50, eight_rows, uint64_t{1} << 50),
                   "expected 9007199254740992"});
  cases.push_back({"decompression bomb", one_i64_group(2, bomb, 2), "the row group allows 16"});
  cases.push_back({"unsized decompression bomb", one_i64_group(2, bomb_unsized, 2), "more than the 16 bytes the row group allows"});
  cases.push_back({"huge row count", one_i64_group(uint64_t(1) << 40, bomb, uint64_t(1) << 40), "expected"});
  cases.push_back({"two frames in a stream", one_i64_group(8, eight_rows + eight_rows, 8), "more than one"});
  cases.push_back({"not zstd", one_i64_group(1, "garbage!", 1), "Error decompressing data (ZSTD)"});
  {
    std::string s = one_i64_group(8, eight_rows, 8);
    s[0] = 'X';
    cases.push_back({"group tag", s, "Unexpected row group tag at byte 0"});
  }
  {
    std::string s = one_i64_group(8, eight_rows, 8);
    s[11] = 2;
    cases.push_back({"group column count", s, "has 2 columns, the footer names 1"});
  }
  {
    std::string s = one_i64_group(8, eight_rows, 8);
    s[15 + 2] = 1;
    cases.push_back({"chunk type differs from footer", s, "type code 1, the footer 0"});
  }
  {
    FileBuilder b;  // offsets stream too short for the rows
    b.group(3, 1);
    b.chunk(0, 3, zstd(raw_of(std::vector<uint32_t>{0, 1})), zstd("a"));
    b.footer(3, {{"s", 3}});
    cases.push_back({"short offsets", b.bytes, "Error decompressing offsets (ZSTD)"});
  }
  {
    FileBuilder b;  // the last offset promises 2 bytes, the stream holds 64 MiB
    b.group(1, 1);
    b.chunk(0, 3, zstd(raw_of(std::vector<uint32_t>{0, 2})), bomb);
    b.footer(1, {{"s", 3}});
    cases.push_back({"text bomb", b.bytes, "allows 2"});
  }
  {
    FileBuilder b;  // offsets point far past the data: the texts read empty
    b.group(2, 1);
    b.chunk(0, 3, zstd(raw_of(std::vector<uint32_t>{0, 4000000000u, 4000000001u})), zstd("ab"));
    b.footer(2, {{"s", 3}});
    cases.push_back({"text offsets past the data", b.bytes, ""});
  }
  {
    FileBuilder b;
    b.group(1, 1);
    b.chunk(0, 9, std::nullopt, zstd(std::string(8, '\0')));
    b.footer(1, {{"u", 9}});
    cases.push_back({"unknown type code", b.bytes, "Unknown type code 9"});
  }
  {
    FileBuilder b;  // footer entry count larger than the footer
    b.footer(0, {{"a", 0}});
    b.bytes[12] = 2;
    cases.push_back({"footer entries past the end", b.bytes, "Footer corrupted"});
  }
  {
    FileBuilder b;  // garbage before the first group
    b.bytes = "zz";
    b.footer(0, {{"a", 0}});
    cases.push_back({"bytes before the footer", b.bytes, "Truncated row group at byte 0"});
  }
  {
    FileBuilder b;  // a column named like the magic, and the real footer after it
    b.group(8, 1);
    b.chunk(0, 0, std::nullopt, eight_rows);
    b.footer(8, {{"SNR0\x01\0\0\0\0\0\0\0\0\0\0\0", 0}});
    cases.push_back({"footer name holding the magic", b.bytes, ""});
  }
  {
    FileBuilder b;  // an empty stream
    b.group(0, 1);
    b.chunk(0, 0, std::nullopt, "");
    b.footer(0, {{"n", 0}});
    cases.push_back({"empty stream", b.bytes, "empty stream"});
  }
  for (const auto& c : cases) {
    std::string err = read_everything(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
  }
}
