// Reading SRVN columnar files: footer lookup, row-group decoding, and the
// column statistics computed straight from a file.
//
// Files are hostile input: every length and offset is checked against the
// row-group area before use, decompressed sizes are capped by what the row
// group's row count implies, and a file whose structure does not add up
// (truncated, unknown group tag, row totals that disagree with the footer)
// is an error rather than a partial result.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/vastablock.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"

namespace sorvan {

struct FooterColumn {
  std::string name;   // empty when the stored name is not valid UTF-8
  uint8_t type_code;  // stored unchanged
  bool name_valid = true;  // false when the stored name was not valid UTF-8
};

// An opened file: its footer and its bytes (a read-only mapping the file
// owns, or bytes the caller keeps alive).
struct SrvnFile {
  std::vector<FooterColumn> columns;
  uint64_t total_rows = 0;
  uint64_t footer_offset = 0;  // position of the footer magic = end of the row groups
  const uint8_t* mapping = nullptr;
  uint64_t length = 0;
  // Empty for borrowed bytes. When it keeps the file's descriptor, the
  // row-group structure and staged chunks are read through that descriptor.
  MappedFile map;
};

struct ParsedFooter {
  std::vector<FooterColumn> columns;
  uint64_t total_rows = 0;
  uint64_t footer_offset = 0;
};

// Maps the file and finds its footer.
Result<SrvnFile> open_srvn_file(const std::string& path);
// The same over bytes the caller keeps alive (tests, fuzzing).
Result<SrvnFile> open_srvn_bytes(const uint8_t* bytes, uint64_t length);
// How strictly a footer is read. Whole: it must end exactly at `length`.
// Prefix (a quick look at a file's tail): entries are read while they fit,
// names that are not UTF-8 are repaired, and bytes after them are ignored.
enum class FooterRead : uint8_t { Whole, Prefix };
// Parses the footer whose magic is at n ("Footer corrupted..." errors).
Result<ParsedFooter> parse_srvn_footer(const uint8_t* bytes, uint64_t length, uint64_t n,
                                       FooterRead mode = FooterRead::Whole);
// Finds the footer of a whole file's bytes: the last "SNR0" that starts a
// footer ending exactly at the end ("File too small", "Footer SNR0 not found
// (Invalid format)", or the first footer error met).
Result<ParsedFooter> find_srvn_footer(const uint8_t* bytes, uint64_t length);

// One column chunk of a row group, as pointers into the mapping.
struct ChunkRef {
  uint8_t type_code = 0;              // the footer's code (the validity flag removed)
  const uint8_t* validity = nullptr;  // only when the chunk holds a NULL
  uint64_t validity_len = 0;
  const uint8_t* offsets = nullptr;  // text columns only
  uint64_t offsets_len = 0;
  const uint8_t* data = nullptr;
  uint64_t data_len = 0;
};
struct GroupRef {
  uint64_t position = 0;
  uint64_t rows = 0;
  std::vector<ChunkRef> chunks;  // one per footer column, in footer order
};
// Walks and checks the structure of every row group (no decompression). The
// chunks' pointers point into the mapping (valid addresses whether or not
// their pages were ever touched).
Result<std::vector<GroupRef>> index_srvn_groups(const SrvnFile& file);

// Whether srvn_stage_chunk copies the chunks of this file (its map kept
// the file's descriptor) rather than handing back the mapped ones.
bool srvn_stages_chunks(const SrvnFile& file);
// The bytes of a chunk's streams together (what srvn_stage_chunk copies).
uint64_t srvn_chunk_bytes(const ChunkRef& chunk);
// Copies the streams of one chunk into `dst` (room for srvn_chunk_bytes
// bytes) and returns the chunk pointing at the copies, so that decoding it
// never touches the file's mapped pages; a first touch of mapped pages costs
// far more than copying the same bytes from the page cache. For a file
// without a descriptor (bytes a caller lent) the chunk itself is returned and
// `dst` is not written. An Io error when the file no longer holds the bytes.
Result<ChunkRef> srvn_stage_chunk(const SrvnFile& file, const ChunkRef& chunk, uint8_t* dst);

// Decodes every column chunk of one row group as stored, for copying the
// group elsewhere without building a frame: one Column per footer column,
// typed by its code, with `group.rows` values and the NULL marks of chunks
// that store them. Booleans read as 0/1; texts
// keep their offsets and bytes unchanged (neither the UTF-8 nor the order
// of the offsets is checked: the consumer does what it needs). Stream sizes
// are capped by the group's row count as everywhere else; columns decode in
// parallel and the first failing column's error is returned.
Result<std::vector<Column>> decode_srvn_group(const SrvnFile& file, const GroupRef& group);

// Decodes one column chunk of a group of `rows` rows as a column of `type`,
// as the block source decodes each of its columns (texts repaired, booleans
// 0/1, the chunk's NULL marks): for readers that need only some columns.
Result<Column> decode_srvn_chunk(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name);
// The same into `out`, reusing its buffers where they are large enough (on
// an error `out` holds no meaningful column).
Status decode_srvn_chunk_into(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name,
                              Column& out);

// Decodes rows [0, take) of one footer column of one row group (take is cut
// to the group's rows) as open_srvn_source does: the footer's type, texts
// repaired, booleans as 0/1, the chunk's NULL marks when it has them. Only
// that column's streams are read, so a scan that needs a few columns of a
// wide file decompresses no other chunk. Errors: an unknown type code, a
// column index the footer does not have, or a damaged stream.
Result<Column> decode_srvn_column(const SrvnFile& file, const GroupRef& group, std::size_t column, uint64_t take);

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
  };
  Status start(Stream& s, const uint8_t* src, uint64_t len, uint64_t expect, const std::string& what);
  Status start_in_file(Stream& s, const SrvnFile& file, const uint8_t* src, uint64_t len, uint64_t expect,
                       const std::string& what);
  Status prepare(const ChunkRef& chunk, ColumnType type, uint64_t rows, const std::string& name);
  static Status refill(Stream& s);
  Status fill(Stream& s, uint8_t* dst, uint64_t n, const char* what);
  Status finish(Stream& s, const char* what);
  void release();

  ColumnType type_;
  uint64_t rows_ = 0, done_ = 0, width_ = 8;
  bool has_validity_ = false;
  Stream data_, marks_;
  std::string what_data_, what_marks_;
};

// Lets the system drop the mapped pages of bytes [p, p + n) of a file the
// SrvnFile mapped itself (whole pages inside the range only; bytes a caller
// lent are left alone): a scan that is done with a chunk no longer keeps its
// pages resident. Reading the bytes again maps them back in.
void srvn_release_bytes(const SrvnFile& file, const uint8_t* p, uint64_t n);
// The same for every stream of a chunk.
void srvn_release_chunk(const SrvnFile& file, const ChunkRef& chunk);

// Buffers that chunks are staged into (srvn_stage_chunk) while their jobs
// decode them: one block of `slots` slots, each lent to one job at a time
// and taken again by the next, so the block is faulted in once, in large
// pages, and a read run again soon after finds it in the allocator's cache.
// A job that finds no free slot, or a chunk larger than a slot, gets a buffer
// of its own; so does every job when the slots together would pass `cap`.
class SrvnStaging {
 public:
  SrvnStaging(const SrvnFile& file, std::size_t slots, uint64_t stride, uint64_t cap = uint64_t{256} << 20);
  SrvnStaging(const SrvnStaging&) = delete;
  SrvnStaging& operator=(const SrvnStaging&) = delete;

  // One chunk as a job reads it: `ref` points at the staged copy, or at the
  // mapped chunk for a file that stages nothing (whose pages are let go when
  // the chunk is dropped).
  class Chunk {
   public:
    Chunk() = default;
    Chunk(Chunk&& o) noexcept;
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk();
    const ChunkRef& ref() const { return ref_; }

   private:
    friend class SrvnStaging;
    SrvnStaging* owner_ = nullptr;
    std::size_t slot_ = SIZE_MAX;
    ByteBuffer own_;
    ChunkRef ref_, mapped_;
    bool is_mapped_ = false;
  };
  Result<Chunk> stage(const ChunkRef& chunk);

 private:
  std::size_t take();
  void give(std::size_t k);

  const SrvnFile& file_;
  std::mutex mu_;
  ByteBuffer block_;
  uint64_t stride_ = 0;
  std::vector<std::size_t> free_;
};

// The decoded values of one column.
enum class ValuesKind : uint8_t { Int64, Float64, Boolean, Text, Date, Timestamp, None };
// Int64 for code 0 and every Decimal code, Text for Utf8 and Json, None for
// codes that are not types.
ValuesKind values_kind(uint8_t type_code);

struct ColumnValues {
  ValuesKind kind = ValuesKind::None;
  ByteBuffer data;           // 8 bytes a value, one byte (0/1) a boolean, or the texts' bytes
  Buffer<uint32_t> offsets;  // texts: count + 1 entries
  std::optional<ByteBuffer> validity;  // one byte a row (1 = value); absent = no NULLs
  uint64_t count = 0;

  bool is_null(uint64_t i) const { return validity && (*validity)[i] == 0; }
  int64_t int_at(uint64_t i) const { int64_t v; std::memcpy(&v, data.data() + i * 8, 8); return v; }
  double float_at(uint64_t i) const { double v; std::memcpy(&v, data.data() + i * 8, 8); return v; }
  bool bool_at(uint64_t i) const { return data[i] != 0; }
  std::string_view text_at(uint64_t i) const {
    return {reinterpret_cast<const char*>(data.data()) + offsets[i], offsets[i + 1] - offsets[i]};
  }
};

struct SrvnRows {
  std::vector<std::string> names;     // footer names, in footer order
  std::vector<ColumnValues> values;   // by footer position
  uint64_t rows_read = 0;
};

// Decodes up to `limit` rows (UINT64_MAX reads all). Columns are decoded by
// position, in parallel; texts have invalid UTF-8 replaced by U+FFFD and a
// row whose offsets run past the data reads as the empty text.
Result<SrvnRows> read_srvn_rows(const SrvnFile& file, uint64_t limit);

// The blocks of a file, one per row group, up to `limit` rows (UINT64_MAX
// reads all): types from the footer codes (Decimal keeps its scale, Json
// stays Json), texts repaired as read_srvn_rows does, NULL marks of the
// chunks that store them. The source owns the file. Fails at once on an
// unknown type code or a row-group structure that does not add up.
Result<std::unique_ptr<BlockSource>> open_srvn_source(SrvnFile file, uint64_t limit);

// The statistics read Int64, Float64 and Decimal columns by value: a
// Decimal(s) column as its unscaled integers over 10^s (its sum the exact
// 128-bit total of the integers divided once, its extremes the extreme
// integers divided). Errors: NotFound "Column '{}' not found" for a name the
// file does not hold; Type "Column '{}' is {}; {srvn_min | srvn_max | the
// sum} reads Int64, Float64 and Decimal columns" for a column of another
// type; the decoders' errors for a damaged chunk.

// Minimum / maximum of the column (NaN and NULL never count; 0.0 when there
// is no value).
Result<double> srvn_column_min(const SrvnFile& file, std::string_view name);
Result<double> srvn_column_max(const SrvnFile& file, std::string_view name);

struct SumCount {
  double sum = 0.0;
  uint64_t count = 0;
};
// Sum (Int64 and Float64 in file order) and count of the column's non-NULL
// values.
Result<SumCount> srvn_column_sum(const SrvnFile& file, std::string_view name);


// The file-schema text of the footer.
std::string srvn_schema_json(const SrvnFile& file);

}  // namespace sorvan
