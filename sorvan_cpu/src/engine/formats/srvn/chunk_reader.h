// Reading a fixed-width SRVN column chunk a piece of rows at a time.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/srvn/chunks.h"
#include "engine/frame/frame.h"

struct ZSTD_outBuffer_s;  // zstd.h

namespace sorvan {

// Reads one fixed-width column chunk (numbers, dates, booleans) a piece of
// rows at a time, so that a scan keeping few rows never holds the whole
// chunk: the values (booleans as 0/1) and, when the chunk stores them, the
// NULL marks of the next rows, decoded into a column whose buffers are
// reused piece after piece. The streams are checked as decode_srvn_chunk
// checks them (sizes against the row count before anything is decoded, a
// stream holding more or fewer bytes than its rows is an error); the error
// texts may differ from decode_srvn_chunk's, which a caller wanting those
// texts reads again. Decompression contexts come from a per-thread pool.
class SrvnChunkReader {
 public:
  SrvnChunkReader() = default;
  ~SrvnChunkReader();
  SrvnChunkReader(const SrvnChunkReader&) = delete;
  SrvnChunkReader& operator=(const SrvnChunkReader&) = delete;

  // Starts reading `chunk` of a group of `rows` rows as `type` (not a text
  // type).
  Status open(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name);
  // The same for a chunk of `file` as index_srvn_groups gives it, its
  // streams read from the file a piece at a time as they are decoded (for a
  // file over lent bytes, open() on the chunk itself): the reader then holds
  // a piece of each stream rather than the chunk, so that many can be open
  // at once. A stream's frame is checked as it is decoded instead of before
  // (one that holds more or fewer bytes than its rows is still an error).
  Status open_in_file(const SrvnFile& file, const ChunkRef& chunk, ColumnType type, uint64_t rows,
                      const std::string& name);
  // Decodes the next min(max_rows, rows left) rows into `out` (its dtype,
  // len, data and validity are set; the offsets are dropped). Returns the
  // rows decoded: 0 once every row was read (the streams are then checked to
  // end there).
  Result<uint64_t> next(uint64_t max_rows, Column& out);
  // The same into memory of the caller's: the values of the next
  // min(max_rows, rows left) rows into `values` (room for that many values of
  // the chunk's width) and, when the chunk stores NULL marks, their marks
  // into `marks` (room for as many bytes; unused otherwise).
  Result<uint64_t> next_into(uint64_t max_rows, uint8_t* values, uint8_t* marks);
  // Decoding straight into the caller's memory for the whole chunk, right
  // after open: `values` has room for every row's value and `marks` for
  // every row's mark when the chunk stores them. The streams then write
  // their frames' bytes there as they decompress them, with no pass through
  // their own window buffers (they may run ahead of the rows asked for,
  // within that memory). Only next_in_place reads the chunk afterwards.
  Status set_destination(uint8_t* values, uint8_t* marks);
  // The next min(max_rows, rows left) rows decoded into their place in the
  // destination; returns the rows, 0 once every row was read (the streams
  // are then checked to end there), as next_into does.
  Result<uint64_t> next_in_place(uint64_t max_rows);
  uint64_t rows_left() const { return rows_ - done_; }

 private:
  struct Stream {
    void* z = nullptr;  // ZSTD_DStream
    const uint8_t* src = nullptr;
    uint64_t len = 0, pos = 0;
    bool ended = false;  // the frame's end was met
    // Read from the file: src is `piece`, holding the stream's bytes up to
    // file offset `at`; `left` bytes of the stream follow there.
    int fd = -1;
    uint64_t at = 0, left = 0;
    ByteBuffer piece;
    // Decoding in place: the destination of the whole frame, and how much
    // of it is written.
    uint8_t* dst = nullptr;
    uint64_t dst_len = 0, dst_pos = 0;
  };
  Status start(Stream& s, const uint8_t* src, uint64_t len, uint64_t expect, const std::string& what);
  Status start_in_file(Stream& s, const SrvnFile& file, const uint8_t* src, uint64_t len, uint64_t expect,
                       const std::string& what);
  Status prepare(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name);
  static Status refill(Stream& s);
  static Status decode_until(Stream& s, ZSTD_outBuffer_s& out, std::size_t upto, const char* what);
  Status fill(Stream& s, uint8_t* dst, uint64_t n, const char* what);
  static Status fill_in_place(Stream& s, uint64_t upto, const char* what);
  static Status in_place(Stream& s, uint8_t* dst, uint64_t len, const char* what);
  Status finish(Stream& s, const char* what);
  void release();

  ColumnType type_;
  uint64_t rows_ = 0, done_ = 0, width_ = 8;
  bool has_validity_ = false;
  Stream data_, marks_;
  std::string what_data_, what_marks_;
};

}  // namespace sorvan
