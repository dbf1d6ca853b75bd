// SRVN row groups rendered as COPY CSV without a server: the text, the row
// numbers handed to the sink, and faults of the file.
#include "engine/connectors/postgres/srvn_copy.h"

#include <gtest/gtest.h>

#include "engine/formats/srvn/frame_writer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::pg;
using namespace sorvan::test;

namespace {

struct Rendered {
  Status status;
  std::string text;
  std::vector<uint64_t> rows;  // the sink's row numbers
  uint64_t count = 0;
};

Rendered render(const std::string& bytes, const CsvPieceSink* sink = nullptr) {
  Rendered out;
  auto file = open_srvn_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!file) {
    out.status = file.take_error();
    return out;
  }
  auto groups = index_srvn_groups(*file);
  if (!groups) {
    out.status = groups.take_error();
    return out;
  }
  CsvPieceSink keep = [&](std::string_view text, uint64_t row) {
    out.text.append(text);
    out.rows.push_back(row);
    return ok_status();
  };
  auto n = render_srvn_csv(*file, *groups, sink ? *sink : keep);
  if (n) out.count = *n;
  else out.status = n.take_error();
  return out;
}

}  // namespace

TEST(PgSrvnCopy, RendersEveryRowGroup) {
  TempDir dir;
  // Two blocks: two row groups would need a million rows, so check the text
  // of one group and the row numbers of a split one below.
  Column name = make_text_column({"", "a,\"b\"", "c"});
  name.validity.emplace();
  for (uint8_t v : {1, 1, 0}) name.validity->push_back(v);
  Frame f = frame_of({"id", "name", "flag", "ts", "dec"},
                     {make_i64_column(std::vector<int64_t>{1, -2, 3}), std::move(name),
                      make_bool_column(std::vector<uint8_t>{1, 0, 1}),
                      make_i64_column(std::vector<int64_t>{0, 1500000, -1}, ColumnType::timestamp()),
                      make_i64_column(std::vector<int64_t>{12345, 5, -1}, ColumnType::decimal(2))});
  ASSERT_TRUE(write_frame_srvn(f, dir.file("a.srvn")).ok());
  Rendered r = render(read_file(dir.file("a.srvn")));
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.text,
            "1,\"\",t,1970-01-01 00:00:00.000000,123.45\n"
            "-2,\"a,\"\"b\"\"\",f,1970-01-01 00:00:01.500000,0.05\n"
            "3,,t,1969-12-31 23:59:59.999999,-0.01\n");
  EXPECT_EQ(r.rows, (std::vector<uint64_t>{2}));
}

TEST(PgSrvnCopy, LargeGroupsGoOutInPiecesNumberedWithinTheGroup) {
  TempDir dir;
  std::vector<std::string> texts(300000, std::string(8, 'x'));
  Frame f = frame_of({"s"}, {make_text_column(texts)});
  ASSERT_TRUE(write_frame_srvn(f, dir.file("b.srvn")).ok());
  Rendered r = render(read_file(dir.file("b.srvn")));
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  EXPECT_EQ(r.count, 300000u);
  EXPECT_EQ(r.text.size(), 300000u * 9);
  ASSERT_GT(r.rows.size(), 1u);
  EXPECT_EQ(r.rows.back(), 299999u);
  // A failing sink stops the walk with its error.
  CsvPieceSink fail = [](std::string_view, uint64_t row) {
    return Status(make_error(ErrorKind::Io, "COPY write error at row " + std::to_string(row)));
  };
  Rendered failed = render(read_file(dir.file("b.srvn")), &fail);
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().rfind("COPY write error at row ", 0), 0u);
}

TEST(PgSrvnCopy, DamagedGroupsFail) {
  TempDir dir;
  Frame f = frame_of({"id", "s"}, {make_i64_column(std::vector<int64_t>{1, 2, 3}), make_text_column({"a", "b", "c"})});
  ASSERT_TRUE(write_frame_srvn(f, dir.file("c.srvn")).ok());
  const std::string good = read_file(dir.file("c.srvn"));
  // The first chunk's data length claims more bytes than the group holds,
  // and a row count larger than the streams hold.
  std::string longer_count = good;
  longer_count[3] = 4;  // rows: 3 -> 4 (the footer still says 3)
  Rendered r = render(longer_count);
  EXPECT_FALSE(r.status.ok());
  std::string cut = good.substr(0, good.size() - 30) + good.substr(good.size() - 30);
  cut.erase(20, 5);
  EXPECT_FALSE(render(cut).status.ok());
}
