#include "engine/versions/version_file.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/payload/column_payload.h"
#include "engine/io/file_util.h"

namespace sorvan {

namespace {

constexpr char kMagic[8] = {'S', 'R', 'V', 'N', 'V', 'E', 'R', '1'};

uint8_t type_byte(ColumnType t) {
  if (t.tag == TypeTag::Decimal) return static_cast<uint8_t>(0x80 | (t.scale & 0x7F));
  return static_cast<uint8_t>(t.tag);
}

ColumnType type_of_byte(uint8_t b) {
  if (b & 0x80) return ColumnType::decimal(b & 0x7F);
  if (b <= 6) return ColumnType{static_cast<TypeTag>(b), 0};
  return ColumnType::int64();
}

Error eof() { return make_error(ErrorKind::Corrupt, "SRVNVER1: unexpected EOF"); }

// The piece of one column: its record length, then its record. A column
// whose buffers hold more than its rows (spare data bytes, offsets not
// starting at 0) is stored as the exact slice of its rows.
Result<ByteBuffer> column_piece(const Column& c, const std::string& name) {
  const Column* src = &c;
  Column trimmed;
  if (!check_payload_column(c).ok()) {
    if (Status s = c.check(); !s.ok())
      return make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", name, s.error()));
    SV_ASSIGN(trimmed, slice_column(c, 0, c.len));
    trimmed.len = c.len;
    if (Status s = check_payload_column(trimmed); !s.ok())
      return make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", name, s.error()));
    src = &trimmed;
  }
  ByteBuffer out;
  const std::size_t size = column_payload_size(*src);
  out.reserve(8 + size);
  put_le<8>(out, uint64_t(size));
  append_column_payload(out, *src);
  return out;
}

}  // namespace

Result<EncodedVersion> encode_version_file(const Frame& frame) {
  EncodedVersion v;
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  if (!frame.blocks.empty()) {
    names = frame.blocks[0].column_names;
    for (const Column& c : frame.blocks[0].columns) types.push_back(c.dtype);
    names.resize(std::min(names.size(), types.size()));
    for (const VastaBlock& b : frame.blocks) v.rows += b.rows;
  }
  const std::size_t ncols = names.size();
  v.columns = static_cast<uint32_t>(ncols);

  ByteBuffer head;
  head.append(reinterpret_cast<const uint8_t*>(kMagic), 8);
  put_le<4>(head, uint32_t(ncols));
  put_le<8>(head, v.rows);
  for (std::size_t i = 0; i < ncols; ++i) {
    put_le<4>(head, uint32_t(names[i].size()));
    append_bytes(head, names[i]);
    put_le<1>(head, type_byte(types[i]));
  }
  v.pieces.resize(1 + ncols);
  v.pieces[0] = std::move(head);

  // Columns in parallel: a single block is encoded straight from its
  // columns; several blocks are merged first (validity included).
  std::vector<std::optional<Error>> errors(ncols);
  parallel_each(ncols, [&](std::size_t i) {
    Result<ByteBuffer> piece = make_error(ErrorKind::Internal, "");
    if (frame.blocks.size() == 1) {
      const Column& c = frame.blocks[0].columns[i];
      if (c.len != v.rows) {
        piece = make_error(ErrorKind::Internal,
                           fmt::format("Column '{}': {} rows in a block of {}", names[i], c.len, v.rows));
      } else {
        piece = column_piece(c, names[i]);
      }
    } else {
      Column merged(types[i]);
      if (merged.dtype.is_variable()) merged.offsets.emplace(std::size_t{1}, uint32_t{0});
      Status s;
      for (const VastaBlock& b : frame.blocks) {
        if (i >= b.columns.size() || !(b.columns[i].dtype == types[i])) {
          s = make_error(ErrorKind::Internal, fmt::format("Column '{}' differs between blocks", names[i]));
          break;
        }
        if (Status c = b.columns[i].check(); !c.ok()) {
          s = make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", names[i], c.error()));
          break;
        }
        s = append_column(merged, b.columns[i]);
        if (!s.ok()) break;
      }
      if (s.ok() && merged.len != v.rows)
        s = make_error(ErrorKind::Internal,
                       fmt::format("Column '{}': {} rows in a frame of {}", names[i], merged.len, v.rows));
      if (s.ok()) piece = column_piece(merged, names[i]);
      else piece = s.take_error();
    }
    if (piece) v.pieces[1 + i] = std::move(piece).value();
    else errors[i] = piece.take_error();
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  for (const ByteBuffer& p : v.pieces) v.bytes += p.size();
  return v;
}

ByteBuffer join_pieces(const EncodedVersion& v) {
  ByteBuffer out;
  out.reserve(v.bytes);
  for (const ByteBuffer& p : v.pieces) out.append(p.data(), p.size());
  return out;
}

Result<Frame> decode_version_file(std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 8) return eof();
  if (std::memcmp(bytes.data(), kMagic, 8) != 0)
    return make_error(ErrorKind::Corrupt, "Not a SRVNVER1 file (magic mismatch)");
  if (n < 20) return eof();
  const uint32_t ncols = load_le32(bytes.data() + 8);
  const uint64_t rows = load_le64(bytes.data() + 12);
  std::size_t pos = 20;

  // Headers as they are read: a damaged count runs into the end of the
  // bytes, never into a huge reservation.
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  for (uint32_t i = 0; i < ncols; ++i) {
    if (n - pos < 4) return eof();
    const uint32_t len = load_le32(bytes.data() + pos);
    pos += 4;
    if (n - pos < len) return eof();
    std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos), len);
    pos += len;
    if (std::string fault = utf8_error(name); !fault.empty()) return make_error(ErrorKind::Corrupt, fault);
    if (n - pos < 1) return eof();
    names.emplace_back(name);
    types.push_back(type_of_byte(bytes[pos++]));
  }
  std::vector<std::span<const uint8_t>> records;
  for (uint32_t i = 0; i < ncols; ++i) {
    if (n - pos < 8) return eof();
    const uint64_t len = load_le64(bytes.data() + pos);
    pos += 8;
    if (n - pos < len) return eof();
    records.push_back(bytes.subspan(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }

  std::vector<Column> columns(ncols);
  std::vector<std::optional<Error>> errors(ncols);
  parallel_each(ncols, [&](std::size_t i) {
    auto c = decode_column_payload(types[i], rows, records[i]);
    if (c) columns[i] = std::move(c).value();
    else errors[i] = c.take_error();
  });
  for (auto& e : errors)
    if (e) return std::move(*e);

  Frame frame = empty_frame();
  if (ncols == 0) return frame;
  VastaBlock block;
  block.column_names = std::move(names);
  block.columns = std::move(columns);
  block.rows = rows;
  if (Status s = add_block(frame, std::move(block)); !s.ok()) return make_error(ErrorKind::Corrupt, s.error());
  return frame;
}

}  // namespace sorvan
