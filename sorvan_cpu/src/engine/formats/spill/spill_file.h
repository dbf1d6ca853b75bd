// Spill files: one frame on disk in a plain, uncompressed layout, so that
// intermediate results (sorted runs, partial aggregates) can leave memory and
// come back. Little-endian throughout, no padding:
//
//   header  = "SNS1" ncols:u32 nrows:u64 schema_len:u32 schema:bytes[schema_len]
//             header_crc:u32
//   record  = dtype:u8 has_offsets:u8 has_nulls:u8
//             buf_len:u64 buffer:bytes[buf_len]
//             [off_count:u64 offsets:u32[off_count]]     has_offsets = 1 (Utf8, Json)
//             [null_len:u64 nulls:bytes[null_len]]       has_nulls = 1
//             col_len:u64 record_crc:u32
//   file    = header record{ncols}
//
// The schema is the compact JSON text of the frame's schema. A record holds
// every row of one column: fixed-width values (8 bytes, Boolean 1 byte) end
// to end, or for texts their bytes end to end delimited by rows + 1 offsets.
// The null section, present only when some row is NULL, is a bitmap over all
// rows of the column: bit i % 8 of byte i / 8 set means row i is NULL.
//
// header_crc is the CRC-32C of the header's bytes before it; record_crc of
// record c is the CRC-32C of header_crc (u32), c (u32) and the record's bytes
// from dtype through col_len, so a record moved to another column's place
// or into another file fails it. Spill files are private and short-lived:
// files of the earlier layout ("SNS0") are refused by their magic.
//
// The reader takes hostile input: every length is bounded by the bytes left
// in the file before anything is allocated, offsets must rise and stay inside
// the data, the records must agree with the schema and the row count, and
// every checksum is verified before a value is handed out ("spill header
// checksum mismatch", "column '{}' checksum mismatch", Corrupt).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"

namespace sorvan {

inline constexpr char kSpillMagic[4] = {'S', 'N', 'S', '1'};

// Writes every row of the frame to `path` (created with mode 0666 before the
// umask, truncated when it exists) and returns the file's size. Columns are
// written side by side at their precomputed positions. Errors: "spill create:
// {}" (Io), "write {field}: {}" (Io), a block that breaks its own column
// invariants (Internal).
Result<uint64_t> write_spill_file(const Frame& frame, const std::string& path);

// Reads a whole spill file as a frame of one block. Failures name the field
// that could not be read: "read nrows: failed to fill whole buffer" for a file
// cut inside nrows, "Invalid spill file magic: [1, 2, 3, 4]", "spill open: {}"
// (NotFound / Io); a structure that does not add up is Corrupt.
Result<Frame> read_spill_file(const std::string& path);
// The same over bytes the caller keeps alive (tests, fuzzing).
Result<Frame> read_spill_bytes(const uint8_t* bytes, uint64_t length);

// A source handing out the rows of a spill file in blocks of at most
// `block_rows` rows (0 means all rows in one block), reading only what each
// block needs. The whole structure and every checksum are checked when it
// is opened (which reads the file once).
Result<std::unique_ptr<BlockSource>> open_spill_source(const std::string& path, uint64_t block_rows);
Result<std::unique_ptr<BlockSource>> open_spill_source_bytes(const uint8_t* bytes, uint64_t length,
                                                             uint64_t block_rows);

// A spill file mapped read-only and read in place, its structure and
// checksums checked as read_spill_file checks them (text offsets all rise
// and stay inside the data).
// Records are packed without padding: values are read with memcpy.
class SpillView {
 public:
  static Result<SpillView> open(const std::string& path);
  // The same over bytes the caller keeps alive (tests, fuzzing).
  static Result<SpillView> over(const uint8_t* bytes, uint64_t length);

  const SchemaPtr& schema() const { return schema_; }
  uint64_t rows() const { return rows_; }
  // Column c's values end to end: 8 bytes a value, a Boolean one byte (any
  // non-zero byte is true), or a text column's bytes.
  const uint8_t* data(std::size_t c) const { return cols_[c].data; }
  // A text column's rows + 1 offsets (u32, the first 0), unaligned.
  const uint8_t* offsets(std::size_t c) const { return cols_[c].offsets; }
  // The NULL bitmap (bit i % 8 of byte i / 8 set = row i NULL), or null.
  const uint8_t* nulls(std::size_t c) const { return cols_[c].nulls; }

 private:
  struct Col {
    const uint8_t* data = nullptr;
    const uint8_t* offsets = nullptr;
    const uint8_t* nulls = nullptr;
  };
  MappedFile map_;
  SchemaPtr schema_;
  uint64_t rows_ = 0;
  std::vector<Col> cols_;
};

// A sink that writes the blocks it is given as one spill file. The layout
// keeps each column's rows together, so the blocks are held until finish()
// writes the file; a sink that is never finished writes nothing.
class SpillFileSink final : public BlockSink {
 public:
  SpillFileSink(std::string path, SchemaPtr schema);
  Status push(Block block) override;
  Status finish() override;
  // The size of the written file (after finish()).
  uint64_t bytes_written() const { return bytes_; }

 private:
  std::string path_;
  Frame frame_;
  uint64_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace sorvan
