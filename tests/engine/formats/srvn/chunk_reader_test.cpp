// Reading a fixed-width column chunk piece by piece: the pieces put end to
// end equal the whole-chunk decode (values, booleans as 0/1, NULL marks) for
// every type and piece size, whether the streams are lent whole or read from
// the file a piece at a time, pieces apart or in place in memory of the
// whole chunk; streams that hold more or fewer bytes than their rows, cut or
// foreign bytes are errors, never a short or long column.
#include "engine/formats/srvn/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../plan/plan_fixture.h"
#include "srvn_test_util.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::test;

namespace {

// Column `kind` of `rows` rows; every 5th row NULL when `nulls`.
Column sample_column(TypeTag kind, uint64_t rows, bool nulls) {
  std::vector<int64_t> ints(rows);
  std::vector<double> floats(rows);
  std::vector<uint8_t> bools(rows), valid(rows);
  for (uint64_t i = 0; i < rows; ++i) {
    ints[i] = static_cast<int64_t>(i * 2654435761u % 100003) - 50000;
    floats[i] = i % 9 == 4 ? -0.0 : static_cast<double>(ints[i]) / 7.0;
    bools[i] = static_cast<uint8_t>(i % 3 == 0);
    valid[i] = static_cast<uint8_t>(!nulls || i % 5 != 2);
  }
  Column c;
  switch (kind) {
    case TypeTag::Float64: c = make_f64_column(floats); break;
    case TypeTag::Boolean: c = make_bool_column(bools); break;
    case TypeTag::Date: c = make_i64_column(ints, ColumnType::date()); break;
    case TypeTag::Decimal: c = make_i64_column(ints, ColumnType::decimal(3)); break;
    default: c = make_i64_column(ints); break;
  }
  if (nulls) c.validity.emplace(valid.data(), valid.size());
  return c;
}

bool same_bytes(const ByteBuffer& a, const ByteBuffer& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Reads every row of an opened reader `piece_rows` at a time, piece by piece
// or in place into memory of the whole chunk (`width` bytes a value), into
// `data` and `marks`; the first error, or the row count.
Result<uint64_t> read_all(SrvnChunkReader& reader, uint64_t piece_rows, bool in_place, uint64_t rows, uint64_t width,
                          bool with_marks, ByteBuffer& data, ByteBuffer& marks) {
  data = ByteBuffer();
  marks = ByteBuffer();
  uint64_t got = 0;
  if (in_place) {
    data.resize(rows * width);
    if (with_marks) marks.resize(rows);
    SV_TRY(reader.set_destination(data.data(), with_marks ? marks.data() : nullptr));
    for (;;) {
      SV_ASSIGN(uint64_t n, reader.next_in_place(piece_rows));
      if (n == 0) return got;
      got += n;
      if (got > rows) return make_error("more rows than the chunk holds");
    }
  }
  Column piece;
  for (;;) {
    SV_ASSIGN(uint64_t n, reader.next(piece_rows, piece));
    if (n == 0) return got;
    got += n;
    if (got > rows) return make_error("more rows than the chunk holds");
    if (piece.len != n) return make_error("a piece of another length than its rows");
    data.append(piece.data.data(), piece.data.size());
    if (piece.validity) marks.append(piece.validity->data(), piece.validity->size());
  }
}

}  // namespace

TEST(SrvnChunkReader, PiecesEqualTheWholeChunk) {
  TempDir dir;
  const TypeTag kinds[] = {TypeTag::Int64, TypeTag::Float64, TypeTag::Boolean, TypeTag::Date, TypeTag::Decimal};
  for (uint64_t rows : {uint64_t{1}, uint64_t{1000}, uint64_t{70001}}) {
    for (TypeTag kind : kinds) {
      for (bool nulls : {false, true}) {
        const std::string path = dir.file("c.srvn");
        std::vector<Column> cols;
        cols.push_back(sample_column(kind, rows, nulls));
        write_srvn(path, {make_block({"c"}, std::move(cols))}, rows);
        auto file = open_srvn_file(path);
        ASSERT_TRUE(file.ok()) << file.error();
        auto groups = index_srvn_groups(*file);
        ASSERT_TRUE(groups.ok());
        ASSERT_EQ(groups->size(), 1u);
        const GroupRef& g = groups->front();
        const ColumnType type = *type_from_code(file->columns[0].type_code);
        auto whole = decode_srvn_chunk(g.chunks[0], type, g.rows, "c");
        ASSERT_TRUE(whole.ok()) << whole.error();
        for (uint64_t piece_rows : {uint64_t{1}, uint64_t{7}, uint64_t{32768}, rows + 5}) {
          if (piece_rows == 1 && rows > 1000) continue;  // one call a row: enough at 1,000 rows
          const std::string what = fmt::format("{} rows, type {}, nulls {}, pieces of {}", rows,
                                               type_name(type), nulls, piece_rows);
          SrvnChunkReader reader;
          ASSERT_TRUE(reader.open(g.chunks[0], type, g.rows, "c").ok()) << what;
          ByteBuffer data, marks;
          Column piece;
          uint64_t pieces = 0;
          for (;;) {
            auto n = reader.next(piece_rows, piece);
            ASSERT_TRUE(n.ok()) << what << ": " << n.error();
            if (*n == 0) break;
            ++pieces;
            ASSERT_EQ(piece.len, *n) << what;
            ASSERT_EQ(piece.dtype, type) << what;
            ASSERT_EQ(piece.validity.has_value(), whole->validity.has_value()) << what;
            data.append(piece.data.data(), piece.data.size());
            if (piece.validity) marks.append(piece.validity->data(), piece.validity->size());
          }
          EXPECT_EQ(pieces, (rows + piece_rows - 1) / piece_rows) << what;
          // In place, the same bytes land in memory of the whole chunk.
          SrvnChunkReader in_place;
          ASSERT_TRUE(in_place.open(g.chunks[0], type, g.rows, "c").ok()) << what;
          ByteBuffer placed, placed_marks;
          auto n = read_all(in_place, piece_rows, true, rows, whole->data.size() / rows, whole->validity.has_value(),
                            placed, placed_marks);
          ASSERT_TRUE(n.ok()) << what << ": " << n.error();
          EXPECT_EQ(*n, rows) << what;
          EXPECT_TRUE(same_bytes(placed, data)) << what;
          EXPECT_TRUE(same_bytes(placed_marks, marks)) << what;
          EXPECT_EQ(reader.rows_left(), 0u) << what;
          ASSERT_EQ(data.size(), whole->data.size()) << what;
          EXPECT_EQ(0, std::memcmp(data.data(), whole->data.data(), data.size())) << what;
          // A chunk stores NULL marks only when it holds a NULL.
          EXPECT_EQ(whole->validity.has_value(), nulls && rows > 2) << what;
          if (whole->validity) {
            ASSERT_EQ(marks.size(), rows);
            EXPECT_EQ(0, std::memcmp(marks.data(), whole->validity->data(), rows)) << what;
          }
        }
      }
    }
  }
}

// Hand-made chunks of 100 Int64 rows whose streams do not fit the rows.
TEST(SrvnChunkReader, StreamsThatDoNotFitTheRowsFail) {
  const uint64_t rows = 100;
  const std::string exact(rows * 8, 'a');
  const std::string marks(rows, '\1');
  const std::string long_frame = zstd(std::string(rows * 8 + 8, 'a'));
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> validity;
  };
  std::string cut = zstd(exact);
  cut.resize(cut.size() - 2);
  const Case cases[] = {
      {"fewer bytes, size declared", zstd(std::string(rows * 8 - 8, 'a')), {}},
      {"fewer bytes, size not declared", zstd(std::string(rows * 8 - 8, 'a'), false), {}},
      {"more bytes, size declared", long_frame, {}},
      {"more bytes, size not declared", zstd(std::string(rows * 8 + 8, 'a'), false), {}},
      {"frame cut short", cut, {}},
      {"two frames", zstd(exact) + zstd(""), {}},
      {"not a frame", std::string(40, 'x'), {}},
      {"empty data stream", "", {}},
      {"NULL marks too few", zstd(exact), zstd(std::string(rows - 1, '\1'), false)},
      {"NULL marks too many", zstd(exact), zstd(std::string(rows + 1, '\1'), false)},
      {"NULL marks not a frame", zstd(exact), std::string(12, 'y')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ChunkRef ch;
    ch.type_code = 0;
    ch.data = reinterpret_cast<const uint8_t*>(c.data.data());
    ch.data_len = c.data.size();
    if (c.validity) {
      ch.validity = reinterpret_cast<const uint8_t*>(c.validity->data());
      ch.validity_len = c.validity->size();
    }
    // The whole-chunk decoder refuses these chunks too.
    EXPECT_FALSE(decode_srvn_chunk(ch, ColumnType::int64(), rows, "c").ok()) << c.what;
    // The same chunk in a file, its streams read from it a piece at a time.
    FileBuilder fb;
    fb.group(rows, 1);
    fb.chunk(0, 0, std::nullopt, c.data, c.validity);
    fb.footer(rows, {{"c", 0}});
    const std::string path = dir.file("bad.srvn");
    write_file(path, fb.bytes);
    auto file = open_srvn_file(path);
    ASSERT_TRUE(file.ok()) << c.what << ": " << file.error();
    ASSERT_TRUE(srvn_stages_chunks(*file));
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok()) << c.what << ": " << groups.error();
    for (uint64_t piece_rows : {uint64_t{30}, uint64_t{100}, uint64_t{1000}})
      for (bool in_file : {false, true})
        for (bool in_place : {false, true}) {
          SrvnChunkReader reader;
          Status st = in_file ? reader.open_in_file(*file, (*groups)[0].chunks[0], ColumnType::int64(), rows, "c")
                              : reader.open(ch, ColumnType::int64(), rows, "c");
          ByteBuffer data, marks;
          if (st.ok()) {
            auto n = read_all(reader, piece_rows, in_place, rows, 8, c.validity.has_value(), data, marks);
            if (!n.ok()) st = n.take_error();
          }
          EXPECT_FALSE(st.ok()) << c.what << ", pieces of " << piece_rows << (in_file ? ", from the file" : "")
                                << (in_place ? ", in place" : "");
        }
  }
  // The sound chunk reads, for comparison.
  const std::string good = zstd(exact), good_marks = zstd(marks);
  ChunkRef ch;
  ch.data = reinterpret_cast<const uint8_t*>(good.data());
  ch.data_len = good.size();
  ch.validity = reinterpret_cast<const uint8_t*>(good_marks.data());
  ch.validity_len = good_marks.size();
  SrvnChunkReader reader;
  ASSERT_TRUE(reader.open(ch, ColumnType::int64(), rows, "c").ok());
  Column piece;
  uint64_t got = 0;
  for (;;) {
    auto n = reader.next(30, piece);
    ASSERT_TRUE(n.ok()) << n.error();
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, rows);
  // Text chunks are not read this way.
  EXPECT_FALSE(reader.open(ch, ColumnType::utf8(), rows, "c").ok());
}

// Streams read from the file a piece at a time: longer streams than one read
// of the file (so the decoder's input runs out mid-frame and is refilled),
// with and without NULL marks, give what the whole-chunk decoder gives; a
// long stream cut short or followed by foreign bytes is an error wherever
// the cut falls.
TEST(SrvnChunkReader, StreamsReadFromTheFileInPieces) {
  TempDir dir;
  const uint64_t rows = 200000;
  for (TypeTag kind : {TypeTag::Float64, TypeTag::Int64, TypeTag::Boolean}) {
    for (bool nulls : {false, true}) {
      // Values that compress little, so that the data stream is long.
      Column c = sample_column(kind, rows, nulls);
      if (kind != TypeTag::Boolean)
        for (uint64_t i = 0; i < rows; ++i) {
          const uint64_t v = (i + 1) * 0x9E3779B97F4A7C15ull;
          std::memcpy(c.data.data() + i * 8, &v, 8);
        }
      const std::string path = dir.file("long.srvn");
      std::vector<Column> cols;
      cols.push_back(std::move(c));
      write_srvn(path, {make_block({"c"}, std::move(cols))}, rows);
      auto file = open_srvn_file(path);
      ASSERT_TRUE(file.ok()) << file.error();
      auto groups = index_srvn_groups(*file);
      ASSERT_TRUE(groups.ok());
      const GroupRef& g = groups->front();
      const ColumnType type = *type_from_code(file->columns[0].type_code);
      if (kind != TypeTag::Boolean) {
        ASSERT_GT(g.chunks[0].data_len, uint64_t{3} << 18) << "the stream fits one read: the test reads no refill";
      }
      auto whole = decode_srvn_chunk(g.chunks[0], type, g.rows, "c");
      ASSERT_TRUE(whole.ok()) << whole.error();
      for (uint64_t piece_rows : {uint64_t{8192}, uint64_t{77777}, rows})
        for (bool in_place : {false, true}) {
          const std::string what = fmt::format("type {}, nulls {}, pieces of {}{}", type_name(type), nulls, piece_rows,
                                               in_place ? ", in place" : "");
          SrvnChunkReader reader;
          ASSERT_TRUE(reader.open_in_file(*file, g.chunks[0], type, g.rows, "c").ok()) << what;
          ByteBuffer data, marks;
          auto n = read_all(reader, piece_rows, in_place, rows, whole->data.size() / rows, whole->validity.has_value(),
                            data, marks);
          ASSERT_TRUE(n.ok()) << what << ": " << n.error();
          EXPECT_EQ(*n, rows) << what;
          EXPECT_TRUE(same_bytes(data, whole->data)) << what;
          ASSERT_EQ(marks.size(), whole->validity ? rows : 0) << what;
          if (whole->validity) { EXPECT_EQ(0, std::memcmp(marks.data(), whole->validity->data(), rows)) << what; }
        }
    }
  }
  // One long Float64 stream, damaged: cut at several places, or followed by
  // a byte or a second frame.
  std::string raw(rows * 8, '\0');
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t v = (i + 7) * 0x9E3779B97F4A7C15ull;
    std::memcpy(raw.data() + i * 8, &v, 8);
  }
  const std::string frame = zstd(raw);
  ASSERT_GT(frame.size(), std::size_t{3} << 18);
  const std::string damaged[] = {frame.substr(0, 100), frame.substr(0, (std::size_t{1} << 18) + 5),
                                 frame.substr(0, frame.size() - 1), frame + "x", frame + zstd("")};
  for (const std::string& data : damaged) {
    FileBuilder fb;
    fb.group(rows, 1);
    fb.chunk(0, 1, std::nullopt, data);
    fb.footer(rows, {{"c", 1}});
    const std::string path = dir.file("damaged.srvn");
    write_file(path, fb.bytes);
    auto file = open_srvn_file(path);
    ASSERT_TRUE(file.ok()) << file.error();
    auto groups = index_srvn_groups(*file);
    ASSERT_TRUE(groups.ok()) << groups.error();
    for (bool in_place : {false, true}) {
      SrvnChunkReader reader;
      Status st = reader.open_in_file(*file, (*groups)[0].chunks[0], ColumnType::float64(), rows, "c");
      ByteBuffer values, marks;
      if (st.ok()) {
        auto n = read_all(reader, 8192, in_place, rows, 8, false, values, marks);
        if (!n.ok()) st = n.take_error();
      }
      EXPECT_FALSE(st.ok()) << "stream of " << data.size() << " bytes" << (in_place ? ", in place" : "");
    }
  }
}
