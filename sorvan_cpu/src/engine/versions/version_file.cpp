/*
 * Encodes a frame as a version file and decodes one back, in the layout that version_file.h gives.
 * Encoding builds the head and its CRC-32C first. It then builds each column's piece in parallel,
 * seeding that piece's checksum with the head check and the column index through
 * version_record_seed. A single block writes each column as it stands or as a gathered slice,
 * while several blocks are gathered into one record per column. Decoding walks the headers and
 * record lengths in sequence, checking each against the bytes left, then verifies checksums and
 * decodes the columns in parallel; the first error by column index is returned.
 */
#include "engine/versions/version_file.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "engine/base/crc32c.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/payload/column_payload.h"
#include "engine/io/file_util.h"

namespace sorvan {

namespace {

// The first form's magic is only ever read, never written.
constexpr char kMagicV1[8] = {'S', 'R', 'V', 'N', 'V', 'E', 'R', '1'};
constexpr char kMagic[8] = {'S', 'R', 'V', 'N', 'V', 'E', 'R', '2'};  // the form written

uint8_t type_byte(ColumnType t) {
  // Decimal packs its scale under the high bit, so scale 2 becomes 0x82; every other type stores
  // its tag value.
  if (t.tag == TypeTag::Decimal) return static_cast<uint8_t>(0x80 | (t.scale & 0x7F));
  return static_cast<uint8_t>(t.tag);
}

ColumnType type_of_byte(uint8_t b) {
  // This is the reverse of type_byte: 0x82 reads as Decimal scale 2, and 7 to 127 read as Int64 as
  // the first form does (the second form refuses those bytes before this is reached).
  if (b & 0x80) return ColumnType::decimal(b & 0x7F);
  if (b <= 6) return ColumnType{static_cast<TypeTag>(b), 0};
  return ColumnType::int64();
}

// One message serves a cut file in either form.
Error eof() { return make_error(ErrorKind::Corrupt, "SRVNVER1: unexpected EOF"); }

// Where a column's checksum starts: the head check, then the column's index.
uint32_t version_record_seed(uint32_t head_check, uint32_t index) {
  // Feeding these two words into a fresh CRC makes identical record bytes sum differently at
  // another column index or under another head.
  return crc32c_extend_u32(crc32c_extend_u32(0, head_check), index);
}

// Ends a column's bytes with the checksum of what went through `crc` (then
// closes the segment sink).
Status close_version_column(Status s, SegmentPayloadSink& out, const CrcPayloadSink& crc) {
  // The checksum is appended only if the record went through whole; the segment sink is finished
  // either way and the first failure is returned.
  if (s.ok()) {
    uint8_t b[4];
    // The checksum is written little-endian.
    for (int k = 0; k < 4; ++k) b[k] = uint8_t(crc.crc() >> (8 * k));
    s = out.write(b, 4);
  }
  out.finish();
  return s;
}

// The bytes of one column: its record length, its record, handed to `out`
// by reference to the column's buffers, and its checksum from `seed`. A
// column whose buffers hold more than its rows (spare data bytes, offsets
// not starting at 0) is stored as the exact slice of its rows.
Status single_column_piece(const Column& c, const std::string& name, uint32_t seed, ByteSegments& out) {
  // Bytes pass through the CRC sink, which sums from seed, into the segment sink, which appends to
  // out; the length prefix goes through the CRC too, matching the span the decoder sums.
  SegmentPayloadSink segments(out);
  CrcPayloadSink sink(segments, seed);
  uint8_t len[8];
  auto put_len = [&](uint64_t size) {
    for (int k = 0; k < 8; ++k) len[k] = uint8_t(size >> (8 * k));
    return sink.write(len, 8);
  };
  Status s;
  // A column whose buffers hold exactly its rows is written directly; any other is checked and
  // gathered as a one-column plan, which writes only its rows' slice.
  if (check_payload_column(c).ok()) {
    s = put_len(column_payload_size(c));
    if (s.ok()) s = write_column_payload(c, sink);
  } else {
    if (Status k = c.check(); !k.ok())
      return make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", name, k.error()));
    const Column* one = &c;
    auto plan = plan_gathered_payload(c.dtype, {&one, 1});
    if (!plan) return make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", name, plan.error()));
    // The plan knows the record size up front, so the length prefix can precede the record.
    s = put_len(plan->size);
    if (s.ok()) s = write_gathered_payload(*plan, sink);
  }
  return close_version_column(std::move(s), segments, sink);
}

// The piece of a column spread over several blocks: one record gathered
// from the blocks in order, NULL marks included.
Status merged_column_piece(const Frame& frame, std::size_t i, ColumnType type, uint64_t rows, const std::string& name,
                           uint32_t seed, ByteSegments& out) {
  std::vector<const Column*> pieces;
  pieces.reserve(frame.blocks.size());
  // Every block must carry column i with block 0's type and pass its own check, or the whole
  // encode fails.
  for (const Block& b : frame.blocks) {
    if (i >= b.columns.size() || !(b.columns[i].dtype == type))
      return make_error(ErrorKind::Internal, fmt::format("Column '{}' differs between blocks", name));
    if (Status c = b.columns[i].check(); !c.ok())
      return make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", name, c.error()));
    pieces.push_back(&b.columns[i]);
  }
  auto plan = plan_gathered_payload(type, pieces);
  if (!plan) return make_error(ErrorKind::Internal, fmt::format("Column '{}': {}", name, plan.error()));
  // The gathered rows must equal the summed block rows, so that the head's row count fits every
  // record.
  if (plan->rows != rows)
    return make_error(ErrorKind::Internal, fmt::format("Column '{}': {} rows in a frame of {}", name, plan->rows, rows));
  SegmentPayloadSink segments(out);
  CrcPayloadSink sink(segments, seed);
  uint8_t len[8];
  // This is the same little-endian length prefix as in single_column_piece.
  for (int k = 0; k < 8; ++k) len[k] = uint8_t(uint64_t(plan->size) >> (8 * k));
  Status s = sink.write(len, 8);
  if (s.ok()) s = write_gathered_payload(*plan, sink);
  return close_version_column(std::move(s), segments, sink);
}

}  // namespace

Result<EncodedVersion> encode_version_file(const Frame& frame) {
  EncodedVersion v;
  std::vector<std::string> names;
  std::vector<ColumnType> types;
  // Names and types come from block 0, and ncols is the smaller of the two counts. With no blocks,
  // ncols and rows stay 0 and the file is the head alone.
  if (!frame.blocks.empty()) {
    names = frame.blocks[0].column_names;
    for (const Column& c : frame.blocks[0].columns) types.push_back(c.dtype);
    names.resize(std::min(names.size(), types.size()));
    for (const Block& b : frame.blocks) v.rows += b.rows;
  }
  const std::size_t ncols = names.size();
  v.columns = static_cast<uint32_t>(ncols);

  ByteBuffer head;
  // The head comes first because its check seeds every column's checksum.
  head.append(reinterpret_cast<const uint8_t*>(kMagic), 8);
  put_le<4>(head, uint32_t(ncols));
  put_le<8>(head, v.rows);
  for (std::size_t i = 0; i < ncols; ++i) {
    put_le<4>(head, uint32_t(names[i].size()));
    append_bytes(head, names[i]);
    put_le<1>(head, type_byte(types[i]));
  }
  // The CRC covers the magic, both counts and every header.
  const uint32_t head_check = crc32c(head.span());
  put_le<4>(head, head_check);

  // Columns in parallel, each as references to its blocks' buffers.
  std::vector<ByteSegments> pieces(ncols);
  std::vector<std::optional<Error>> errors(ncols);
  // Each task writes only pieces[i] and errors[i], so the tasks share no slot.
  parallel_each(ncols, [&](std::size_t i) {
    Status s;
    const uint32_t seed = version_record_seed(head_check, uint32_t(i));
    if (frame.blocks.size() == 1) {
      const Column& c = frame.blocks[0].columns[i];
      // With one block, each column's length must equal the row count taken from that block.
      if (c.len != v.rows)
        s = make_error(ErrorKind::Internal, fmt::format("Column '{}': {} rows in a block of {}", names[i], c.len, v.rows));
      else
        s = single_column_piece(c, names[i], seed, pieces[i]);
    } else {
      s = merged_column_piece(frame, i, types[i], v.rows, names[i], seed, pieces[i]);
    }
    if (!s.ok()) errors[i] = s.take_error();
  });
  // A failure in any column returns no file at all.
  for (auto& e : errors)
    if (e) return std::move(*e);
  v.file.own(std::move(head));
  for (ByteSegments& p : pieces) v.file.append(std::move(p));
  v.bytes = v.file.size();
  return v;
}

ByteBuffer join_pieces(const EncodedVersion& v) { return v.file.joined(); }

Result<Frame> decode_version_file(std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 8) return eof();
  const bool checked = std::memcmp(bytes.data(), kMagic, 8) == 0;
  if (!checked && std::memcmp(bytes.data(), kMagicV1, 8) != 0)
    return make_error(ErrorKind::Corrupt, "Not a SRVNVER1 or SRVNVER2 file (magic mismatch)");
  // 20 bytes is 8 of magic, 4 of column count and 8 of row count.
  if (n < 20) return eof();
  const uint32_t ncols = load_le32(bytes.data() + 8);
  const uint64_t rows = load_le64(bytes.data() + 12);
  std::size_t pos = 20;

  // Headers as they are read: a damaged count runs into the end of the
  // bytes, never into a huge reservation. The second form checks the head
  // before it reads a name or a type.
  std::vector<std::string_view> names;
  std::vector<uint8_t> type_bytes;
  for (uint32_t i = 0; i < ncols; ++i) {
    // Bounds are tested as n - pos, which cannot wrap while pos <= n, instead of pos + len, which
    // could overflow.
    if (n - pos < 4) return eof();
    const uint32_t len = load_le32(bytes.data() + pos);
    pos += 4;
    if (n - pos < len) return eof();
    std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos), len);
    pos += len;
    // The first form checks each name at once; the second defers this until the head checksum has
    // passed.
    if (!checked)
      if (std::string fault = utf8_error(name); !fault.empty()) return make_error(ErrorKind::Corrupt, fault);
    if (n - pos < 1) return eof();
    names.push_back(name);
    type_bytes.push_back(bytes[pos++]);
  }
  uint32_t head_check = 0;
  if (checked) {
    if (n - pos < 4) return eof();
    head_check = load_le32(bytes.data() + pos);
    // The CRC is taken over bytes [0, pos), the same span the encoder summed.
    if (crc32c(bytes.data(), pos) != head_check)
      return make_error(ErrorKind::Corrupt, "SRVNVER2: header checksum mismatch");
    pos += 4;
    for (uint32_t i = 0; i < ncols; ++i) {
      if (std::string fault = utf8_error(names[i]); !fault.empty()) return make_error(ErrorKind::Corrupt, fault);
      // Bytes of 0x80 and above are Decimal; 7 to 127 are refused in this form.
      if (type_bytes[i] > 6 && type_bytes[i] < 0x80)
        return make_error(ErrorKind::Corrupt,
                          fmt::format("SRVNVER2: column '{}' has the unknown type byte {}", names[i], type_bytes[i]));
    }
  }
  // Each record with its length field (the span a checksum covers) and,
  // in the second form, the checksum that follows it.
  std::vector<std::span<const uint8_t>> records;
  std::vector<uint32_t> crcs;
  for (uint32_t i = 0; i < ncols; ++i) {
    if (n - pos < 8) return eof();
    const uint64_t len = load_le64(bytes.data() + pos);
    // n - pos - 8 cannot wrap after the check just above.
    if (n - pos - 8 < len) return eof();
    // The span keeps its 8-byte length so the checksum covers it, as the encoder's sink did.
    records.push_back(bytes.subspan(pos, 8 + static_cast<std::size_t>(len)));
    pos += 8 + static_cast<std::size_t>(len);
    if (checked) {
      if (n - pos < 4) return eof();
      crcs.push_back(load_le32(bytes.data() + pos));
      pos += 4;
    }
  }
  // Trailing bytes are refused only in the second form; the first ignores them.
  if (checked && pos != n)
    return make_error(ErrorKind::Corrupt, fmt::format("SRVNVER2: {} bytes follow the last column", n - pos));

  std::vector<Column> columns(ncols);
  std::vector<std::optional<Error>> errors(ncols);
  parallel_each(ncols, [&](std::size_t i) {
    if (checked) {
      prefault_bytes(records[i]);
      // The checksum is recomputed with the encoder's seed, and a mismatch stops this column
      // before any value is decoded.
      const uint32_t crc = crc32c_extend(version_record_seed(head_check, uint32_t(i)), records[i].data(), records[i].size());
      if (crc != crcs[i]) {
        errors[i] = make_error(ErrorKind::Corrupt, fmt::format("SRVNVER2: column '{}' checksum mismatch", names[i]));
        return;
      }
    }
    // The length prefix is skipped, and every column decodes with the head's row count.
    auto c = decode_column_payload(type_of_byte(type_bytes[i]), rows, records[i].subspan(8));
    if (c) columns[i] = std::move(c).value();
    else errors[i] = c.take_error();
  });
  for (auto& e : errors)
    if (e) return std::move(*e);

  Frame frame = empty_frame();
  // With no columns the result is an empty frame with no block, whatever the stored row count.
  if (ncols == 0) return frame;
  Block block;
  block.column_names.assign(names.begin(), names.end());
  block.columns = std::move(columns);
  block.rows = rows;
  // add_block's failure is reported as Corrupt, with its message.
  if (Status s = add_block(frame, std::move(block)); !s.ok()) return make_error(ErrorKind::Corrupt, s.error());
  return frame;
}

}  // namespace sorvan
