/*
 * Writes a frame to a spill file and reads it back. A file is a header (magic, column count, row
 * count, schema length and JSON text, header checksum) followed by one record per column. Writing
 * first plans every record's size, so each record's position is known and the columns are written
 * in parallel by position through PosWriter. Reading goes through ByteInput, over a descriptor or
 * memory: read_layout checks the header, walks every record and verifies each record's checksum,
 * and SpillSource then yields rows in blocks. SpillView points into mapped or given bytes without
 * copying, and SpillFileSink gathers blocks to write them once at finish.
 */
#include "engine/formats/spill/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/base/crc32c.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/spill/pos_writer.h"
#include "engine/frame/schema.h"
#include "engine/base/huge_pages.h"
#include "engine/io/file_util.h"

namespace sorvan {

// Numbers are copied to and from the file byte for byte, so file order is host order and only
// little-endian hosts are accepted.
static_assert(std::endian::native == std::endian::little, "spill files are read and written in host order");

namespace {

constexpr char kShortRead[] = "failed to fill whole buffer";

// Every fixed-width type except booleans takes 8 bytes per row; booleans take one byte.
uint64_t width_of(ColumnType t) { return t.is_boolean() ? 1 : 8; }

Error os_error(const std::string& what, int err) {
  // ENOENT becomes NotFound so callers can tell a missing file from other I/O errors.
  return make_error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, fmt::format("{}: {}", what, os_error_text(err)));
}

// ---------------------------------------------------------------- input

// Bytes read by position: a file descriptor or memory the caller keeps alive.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  uint64_t size() const { return size_; }
  // Fills dst with bytes [at, at + n) or fails with "read {field}: ...".
  Status read(const char* field, uint64_t at, void* dst, uint64_t n) const {
    // n is compared with size_ - at only after at <= size_ is checked, so at + n is never formed
    // and cannot overflow; a range past the end is Corrupt, with the same short-read text the file
    // reader gives.
    if (at > size_ || n > size_ - at) return make_error(ErrorKind::Corrupt, fmt::format("read {}: {}", field, kShortRead));
    if (n == 0) return ok_status();
    return read_at(field, at, static_cast<uint8_t*>(dst), n);
  }
  // `crc` extended by bytes [at, at + n), which lie inside the input.
  Result<uint32_t> checksum(const char* field, uint64_t at, uint64_t n, uint32_t crc) const {
    // Memory inputs are checksummed in place; file inputs are read through one window of at most 1
    // MiB, reused for every step.
    if (const uint8_t* p = in_place(at)) return crc32c_extend(crc, p, n);
    constexpr uint64_t kStep = uint64_t{1} << 20;
    ByteBuffer window(static_cast<std::size_t>(std::min(n, kStep)));
    for (uint64_t done = 0; done < n;) {
      const uint64_t k = std::min(n - done, kStep);
      SV_TRY(read(field, at + done, window.data(), k));
      crc = crc32c_extend(crc, window.data(), k);
      done += k;
    }
    return crc;
  }

 protected:
  virtual Status read_at(const char* field, uint64_t at, uint8_t* dst, uint64_t n) const = 0;
  // The bytes from `at` on where they already lie in memory, or null.
  virtual const uint8_t* in_place(uint64_t at) const { return nullptr; }
  uint64_t size_ = 0;
};

class MemoryInput final : public ByteInput {
 public:
  MemoryInput(const uint8_t* p, uint64_t n) : p_(p) { size_ = n; }

 private:
  Status read_at(const char*, uint64_t at, uint8_t* dst, uint64_t n) const override {
    std::memcpy(dst, p_ + at, n);
    return ok_status();
  }
  const uint8_t* in_place(uint64_t at) const override { return p_ + at; }
  const uint8_t* p_;
};

class FileInput final : public ByteInput {
 public:
  ~FileInput() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // size_ is fixed here from fstat; read refuses ranges past it before pread is reached.
  Status open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return os_error("spill open", errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error("spill open", errno);
    // A directory can be opened read-only, so it is refused here with EISDIR.
    if (S_ISDIR(st.st_mode)) return os_error("spill open", EISDIR);
    size_ = static_cast<uint64_t>(st.st_size);
    return ok_status();
  }

 private:
  Status read_at(const char* field, uint64_t at, uint8_t* dst, uint64_t n) const override {
    while (n > 0) {
      // Each pread asks for at most 1 GiB; short reads advance dst, at and n, and the loop goes
      // on.
      const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(n, uint64_t{1} << 30));
      const ssize_t got = ::pread(fd_, dst, step, static_cast<off_t>(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        return make_error(ErrorKind::Io, fmt::format("read {}: {}", field, os_error_text(errno)));
      }
      // End of file before n bytes means the file is now shorter than its size at open, reported
      // as Corrupt.
      if (got == 0) return make_error(ErrorKind::Corrupt, fmt::format("read {}: {}", field, kShortRead));
      dst += got;
      at += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
    return ok_status();
  }
  int fd_ = -1;
};

// ---------------------------------------------------------------- structure

struct RecordRef {
  ColumnType type;
  // record_at and record_len span the record from its type byte through col_len, the bytes
  // record_crc covers; record_crc itself follows them.
  uint64_t record_at = 0, record_len = 0;  // dtype through col_len
  uint32_t record_crc = 0;
  // Position and length of the value bytes: a text column's concatenated bytes, or rows times the
  // type's width.
  uint64_t data_at = 0, data_len = 0;
  // Position of the first of rows + 1 four-byte offsets; used only for text columns.
  uint64_t offsets_at = 0;  // first offset (texts)
  bool has_nulls = false;
  // Position and length of the null bitmap, one bit per row, set for a null row; used only when
  // has_nulls.
  uint64_t nulls_at = 0, nulls_len = 0;
};

struct SpillLayout {
  SchemaPtr schema;
  uint64_t rows = 0;
  std::vector<RecordRef> records;
};

// Reads the header and walks every record, checking each length against the
// bytes left before anything of that size is allocated.
Result<SpillLayout> read_layout(const ByteInput& in) {
  uint64_t at = 0;
  // take reads n bytes at the cursor and advances it, so the order of the take and skip calls
  // below is the order of the fields in the file.
  auto take = [&](const char* field, void* dst, uint64_t n) -> Status {
    SV_TRY(in.read(field, at, dst, n));
    at += n;
    return ok_status();
  };
  // A section of n declared bytes: only its position is kept.
  auto skip = [&](const char* field, uint64_t n) -> Status {
    // in.size() - at cannot underflow, because take and skip never move the cursor past the end.
    if (n > in.size() - at) return make_error(ErrorKind::Corrupt, fmt::format("read {}: {}", field, kShortRead));
    at += n;
    return ok_status();
  };
  uint8_t magic[4];
  SV_TRY(take("magic", magic, 4));
  if (std::memcmp(magic, kSpillMagic, 4) != 0)
    return make_error(ErrorKind::Corrupt, fmt::format("Invalid spill file magic: [{}, {}, {}, {}]", magic[0], magic[1],
                                                      magic[2], magic[3]));
  uint32_t ncols = 0, schema_len = 0;
  uint64_t nrows = 0;
  SV_TRY(take("ncols", &ncols, 4));
  SV_TRY(take("nrows", &nrows, 8));
  SV_TRY(take("schema_len", &schema_len, 4));
  // schema_len is checked against the bytes left before the string is allocated, so a corrupt
  // length cannot request a huge buffer.
  if (schema_len > in.size() - at) return make_error(ErrorKind::Corrupt, fmt::format("read schema: {}", kShortRead));
  std::string text(schema_len, '\0');
  SV_TRY(take("schema", text.data(), schema_len));
  uint32_t header_crc = 0;
  SV_TRY(take("header_crc", &header_crc, 4));
  {
    // The header checksum covers the 20 fixed bytes (magic, ncols, nrows, schema_len) and then the
    // schema text, the same bytes and order in which write_to_fd puts them.
    uint8_t fixed[20];
    std::memcpy(fixed, magic, 4);
    std::memcpy(fixed + 4, &ncols, 4);
    std::memcpy(fixed + 8, &nrows, 8);
    std::memcpy(fixed + 16, &schema_len, 4);
    if (crc32c_extend(crc32c(fixed, 20), text.data(), text.size()) != header_crc)
      return make_error(ErrorKind::Corrupt, "spill header checksum mismatch");
  }
  // The text must be valid UTF-8 before it is parsed as JSON.
  if (std::string fault = utf8_error(text); !fault.empty())
    return make_error(ErrorKind::Corrupt, fmt::format("schema utf8: {}", fault));
  auto parsed = parse_schema_json(text);
  if (!parsed) return make_error(ErrorKind::Corrupt, fmt::format("schema parse: {}", parsed.error()));
  Schema schema = std::move(parsed).value();
  if (schema.column_names.size() != ncols)
    return make_error(ErrorKind::Corrupt, fmt::format("spill file declares {} columns, its schema names {}", ncols,
                                                      schema.column_names.size()));
  // A file with no columns must also declare no rows.
  if (ncols == 0 && nrows != 0)
    return make_error(ErrorKind::Corrupt, fmt::format("spill file declares {} rows and no columns", nrows));

  SpillLayout layout;
  layout.rows = nrows;
  layout.records.resize(ncols);
  for (uint32_t c = 0; c < ncols; ++c) {
    RecordRef& r = layout.records[c];
    const std::string& name = schema.column_names[c];
    const ColumnType want = schema.column_types[c];
    r.record_at = at;
    // Each record opens with a type code and two flag bytes, saying whether it has offsets and
    // whether it has a null bitmap, each 0 or 1.
    uint8_t dtype = 0, flags[2] = {0, 0};
    SV_TRY(take("dtype", &dtype, 1));
    SV_TRY(take("flags", flags, 2));
    auto type = type_from_code(dtype);
    if (!type) return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has the unknown type code {}", name, dtype));
    if (!(*type == want))
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}' is stored as {}, its schema says {}", name,
                                                        type_name(*type), type_name(want)));
    r.type = want;
    // The offsets flag must be 1 exactly for variable-width (text) types.
    if (flags[0] > 1 || flags[1] > 1 || (flags[0] == 1) != want.is_variable())
      return make_error(ErrorKind::Corrupt,
                        fmt::format("column '{}' has the flag bytes {} and {}", name, flags[0], flags[1]));
    SV_TRY(take("buf_len", &r.data_len, 8));
    r.data_at = at;
    // The value bytes are only skipped here; their length is checked against what is left of the
    // input.
    SV_TRY(skip("buffer", r.data_len));
    if (want.is_variable()) {
      uint64_t count = 0;
      SV_TRY(take("off_count", &count, 8));
      // count is compared with the remaining bytes divided by 4 before count * 4 is used, so the
      // cursor cannot overflow or pass the end.
      if (count > (in.size() - at) / 4) return make_error(ErrorKind::Corrupt, fmt::format("read offsets: {}", kShortRead));
      // A text column has one offset more than rows (10 rows need 11); nrows == UINT64_MAX is
      // refused first because nrows + 1 would wrap to 0.
      if (nrows == UINT64_MAX || count != nrows + 1)
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has {} offsets for {} rows", name, count, nrows));
      // Offsets are 32-bit, so more than UINT32_MAX text bytes cannot be addressed.
      if (r.data_len > UINT32_MAX)
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}' holds {} text bytes, more than its offsets address",
                                                          name, r.data_len));
      r.offsets_at = at;
      at += count * 4;
    } else if (r.data_len / width_of(want) != nrows || r.data_len % width_of(want) != 0) {
      return make_error(ErrorKind::Corrupt,
                        fmt::format("column '{}' holds {} data bytes for {} rows", name, r.data_len, nrows));
    }
    if (flags[1] == 1) {
      SV_TRY(take("null_len", &r.nulls_len, 8));
      r.nulls_at = at;
      SV_TRY(skip("nulls", r.nulls_len));
      // One bit per row, rounded up to whole bytes: 10 rows need 2 bytes, 16 rows 2, 17 rows 3.
      if (r.nulls_len != nrows / 8 + (nrows % 8 != 0))
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has {} null bytes for {} rows", name,
                                                          r.nulls_len, nrows));
      r.has_nulls = true;
    }
    uint64_t col_len = 0;
    SV_TRY(take("col_len", &col_len, 8));
    if (col_len != nrows)
      return make_error(ErrorKind::Corrupt,
                        fmt::format("column '{}' holds {} rows, the file declares {}", name, col_len, nrows));
    // record_len stops before record_crc, so the checksum covers all of the record except itself.
    r.record_len = at - r.record_at;
    SV_TRY(take("record_crc", &r.record_crc, 4));
  }
  // Any bytes after the last record make the file Corrupt.
  if (at != in.size())
    return make_error(ErrorKind::Corrupt, fmt::format("{} bytes follow the last column record", in.size() - at));
  // Every record's checksum, before any of its values is looked at.
  {
    std::vector<Status> status(ncols);
    parallel_each(ncols, [&](std::size_t c) {
      const RecordRef& r = layout.records[c];
      // The seed is the header checksum and then the column index, which ties each record's
      // checksum to this header and to this column position, as write_column seeds it.
      const uint32_t seed = crc32c_extend_u32(crc32c_extend_u32(0, header_crc), uint32_t(c));
      auto crc = in.checksum("buffer", r.record_at, r.record_len, seed);
      if (!crc.ok()) status[c] = crc.take_error();
      else if (*crc != r.record_crc)
        status[c] = make_error(ErrorKind::Corrupt, fmt::format("column '{}' checksum mismatch", schema.column_names[c]));
    });
    // Columns are checked in parallel; the first failing column in column order is the one
    // reported.
    for (auto& st : status)
      if (!st.ok()) return st.take_error();
  }
  // Texts: the offsets must start at 0 and end at the data's end (the rows
  // between are checked as they are read).
  for (uint32_t c = 0; c < ncols; ++c) {
    const RecordRef& r = layout.records[c];
    if (!r.type.is_variable()) continue;
    uint32_t first = 0, last = 0;
    SV_TRY(in.read("offsets", r.offsets_at, &first, 4));
    // The last offset, index nrows, lies at offsets_at + nrows * 4.
    SV_TRY(in.read("offsets", r.offsets_at + nrows * 4, &last, 4));
    if (first != 0 || last != r.data_len)
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has offsets from {} to {} over {} bytes",
                                                        schema.column_names[c], first, last, r.data_len));
  }
  layout.schema = std::make_shared<const Schema>(std::move(schema));
  return layout;
}

// Rows [row, row + n) of one record as a column.
Result<Column> read_rows(const ByteInput& in, const RecordRef& r, const std::string& name, uint64_t row, uint64_t n) {
  ByteBuffer data;
  Buffer<uint32_t> offs;
  if (r.type.is_variable()) {
    // The n + 1 offsets from row on are read; the first, base, is where this slice's bytes begin.
    // With offsets 0,3,5,9,12,20, row 2 and n 3, this reads 5,9,12,20, then 15 bytes from position
    // 5, rebased to 0,4,7,15.
    offs.resize(n + 1);
    SV_TRY(in.read("offsets", r.offsets_at + row * 4, offs.data(), (n + 1) * 4));
    const uint32_t base = offs[0];
    // Non-falling offsets and a last offset inside the data keep the byte range valid before it is
    // allocated and read.
    for (uint64_t i = 0; i < n; ++i)
      if (offs[i + 1] < offs[i])
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has falling offsets at row {}", name, row + i));
    if (offs[n] > r.data_len)
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has offsets past its data", name));
    data.resize(offs[n] - base);
    SV_TRY(in.read("buffer", r.data_at + base, data.data(), data.size()));
    if (base != 0)
      for (auto& o : offs) o -= base;
  } else {
    const uint64_t w = width_of(r.type);
    data.resize(n * w);
    advise_huge_pages(data.data(), data.size());
    SV_TRY(in.read("buffer", r.data_at + row * w, data.data(), n * w));
    // Boolean bytes are normalised to 0 or 1, whatever nonzero value the file holds.
    if (w == 1)
      for (auto& b : data) b = b != 0;
  }
  ByteBuffer valid;
  bool any_null = false;
  if (r.has_nulls && n > 0) {
    // Only the bitmap bytes covering rows [row, row + n) are read. Rows 10 to 14 give b0 1 and b1
    // 2, one byte, and row 10 is bit 2 of it.
    const uint64_t b0 = row / 8, b1 = (row + n + 7) / 8;
    ByteBuffer bits(b1 - b0);
    SV_TRY(in.read("nulls", r.nulls_at + b0, bits.data(), bits.size()));
    valid.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t k = row + i;
      const uint8_t is_null = (bits[k / 8 - b0] >> (k % 8)) & 1;
      // A set bit means null, so validity is its inverse: 1 for a value, 0 for a null.
      valid[i] = is_null ^ 1;
      any_null = any_null || is_null;
    }
  }
  Column col(r.type);
  col.len = n;
  col.data = std::move(data);
  if (r.type.is_variable()) col.offsets.emplace(std::move(offs));
  // A validity buffer is attached only when some row in the range is null.
  if (any_null) col.validity.emplace(std::move(valid));
  return col;
}

// Yields a spill file's rows in blocks of block_rows, reading every column of a block in parallel
// from the input it owns; block_rows 0 means one block holding all rows.
class SpillSource final : public BlockSource {
 public:
  SpillSource(std::unique_ptr<ByteInput> in, SpillLayout layout, uint64_t block_rows)
      : in_(std::move(in)), layout_(std::move(layout)), block_rows_(block_rows ? block_rows : UINT64_MAX) {}

  const SchemaPtr& schema() const override { return layout_.schema; }

  Result<std::optional<Block>> next() override {
    // An error is kept, so every later call returns the same error without reading again.
    if (failed_) return *failed_;
    // After the last row, an empty optional marks the end.
    if (row_ >= layout_.rows) return std::optional<Block>();
    // The last block takes the rows that are left: 25 rows in blocks of 10 give 10, 10 and 5.
    const uint64_t n = std::min(block_rows_, layout_.rows - row_);
    const std::size_t ncols = layout_.records.size();
    const auto& names = layout_.schema->column_names;
    Block b;
    b.rows = n;
    b.column_names = names;
    b.columns.resize(ncols);
    std::vector<Status> status(ncols);
    parallel_each(ncols, [&](std::size_t c) {
      auto col = read_rows(*in_, layout_.records[c], names[c], row_, n);
      if (col.ok()) b.columns[c] = std::move(col).value();
      else status[c] = col.take_error();
    });
    for (auto& st : status)
      if (!st.ok()) {
        failed_ = st.take_error();
        return *failed_;
      }
    // row_ advances only after every column of the block succeeded.
    row_ += n;
    return std::optional<Block>(std::move(b));
  }

 private:
  std::unique_ptr<ByteInput> in_;
  SpillLayout layout_;
  uint64_t block_rows_;
  uint64_t row_ = 0;
  std::optional<Error> failed_;
};

Result<std::unique_ptr<BlockSource>> open_source(std::unique_ptr<ByteInput> in, uint64_t block_rows) {
  // The layout and every record checksum are checked before a source exists, so next only reads
  // values.
  SV_ASSIGN(SpillLayout layout, read_layout(*in));
  return std::unique_ptr<BlockSource>(std::make_unique<SpillSource>(std::move(in), std::move(layout), block_rows));
}

Result<Frame> read_whole(std::unique_ptr<ByteInput> in) {
  // Block size 0 means one block with every row, so a single next call returns the whole file.
  SV_ASSIGN(auto source, open_source(std::move(in), 0));
  Frame frame;
  frame.schema = source->schema();
  SV_ASSIGN(auto block, source->next());
  if (!block) {
    // No rows: one empty block with the schema's columns.
    Block empty;
    empty.column_names = frame.schema->column_names;
    empty.columns = columns_for_types(frame.schema->column_types);
    block.emplace(std::move(empty));
  }
  SV_TRY(add_block(frame, std::move(*block)));
  return frame;
}

// ---------------------------------------------------------------- output

struct ColumnPlan {
  ColumnType type;
  uint64_t rows = 0;
  uint64_t data_len = 0;
  bool has_nulls = false;
  uint64_t at = 0;    // record position in the file
  uint64_t size = 0;  // record size
};

// Checks column c of every block against the frame and sums the record's size, so write_column can
// write at a known position. A text block's data_len is the span between its first and last
// offsets, since those need not start at 0.
Result<ColumnPlan> plan_column(const Frame& frame, std::size_t c) {
  ColumnPlan p;
  p.type = frame.schema->column_types[c];
  const std::string& name = frame.schema->column_names[c];
  for (std::size_t k = 0; k < frame.blocks.size(); ++k) {
    const Block& b = frame.blocks[k];
    if (c >= b.columns.size())
      return make_error(ErrorKind::Internal, fmt::format("block {} lacks column '{}'", k, name));
    const Column& col = b.columns[c];
    if (!(col.dtype == p.type) || col.len != b.rows)
      return make_error(ErrorKind::Internal, fmt::format("column '{}' of block {} does not match the frame", name, k));
    if (Status st = col.check(); !st.ok())
      return make_error(ErrorKind::Internal, fmt::format("column '{}' of block {}: {}", name, k, st.error()));
    p.rows += col.len;
    if (p.type.is_variable()) {
      if (col.len > 0) p.data_len += (*col.offsets)[col.len] - (*col.offsets)[0];
    } else {
      p.data_len += col.len * width_of(p.type);
    }
    // A null section is planned only when some block holds a 0 validity byte; validity buffers
    // that are all 1 add nothing.
    if (col.validity && !p.has_nulls)
      p.has_nulls = std::find(col.validity->begin(), col.validity->end(), uint8_t{0}) != col.validity->end();
  }
  if (p.type.is_variable() && p.data_len > UINT32_MAX)
    return make_error(ErrorKind::Unsupported, fmt::format("text column '{}' holds more than 4 GiB", name));
  // Record size: 3 flag bytes, buf_len, data, col_len and record_crc, plus off_count and (rows +
  // 1) offsets for texts, and null_len and (rows + 7) / 8 bytes for nulls. 10 rows of an 8-byte
  // type with nulls: 3 + 8 + 80 + 8 + 4 + 8 + 2 = 113.
  p.size = 3 + 8 + p.data_len + 8 + 4;
  if (p.type.is_variable()) p.size += 8 + (p.rows + 1) * 4;
  if (p.has_nulls) p.size += 8 + (p.rows + 7) / 8;
  return p;
}

// Writes column c's record at p.at in the order read_layout reads it, with a PosWriter of its own,
// so several columns can be written at once into one file by position.
Status write_column(int fd, const Frame& frame, std::size_t c, const ColumnPlan& p, uint32_t header_crc) {
  // The seed is the one read_layout uses to check this record.
  PosWriter w(fd, p.at, crc32c_extend_u32(crc32c_extend_u32(0, header_crc), uint32_t(c)));
  const uint8_t flags[3] = {type_code(p.type), uint8_t(p.type.is_variable() ? 1 : 0), uint8_t(p.has_nulls ? 1 : 0)};
  SV_TRY(w.put("dtype", flags, 1));
  SV_TRY(w.put("has_offsets", flags + 1, 1));
  SV_TRY(w.put("has_nulls", flags + 2, 1));
  SV_TRY(w.put_value<uint64_t>("buf_len", p.data_len));
  for (const Block& b : frame.blocks) {
    const Column& col = b.columns[c];
    if (col.len == 0) continue;
    if (p.type.is_variable()) {
      const uint32_t o0 = (*col.offsets)[0];
      // A text block contributes only the bytes between its first and last offsets.
      SV_TRY(w.put("buffer", col.data.data() + o0, (*col.offsets)[col.len] - o0));
    } else {
      SV_TRY(w.put("buffer", col.data.data(), col.len * width_of(p.type)));
    }
  }
  if (p.type.is_variable()) {
    SV_TRY(w.put_value<uint64_t>("off_count", p.rows + 1));
    uint32_t total = 0;
    // The offsets are rebuilt for the whole column: a leading 0, then each block's ends relative
    // to its first offset, plus the bytes of the blocks before it. Blocks with offsets 3,5,8 and
    // then 0,4 give 0,2,5,9.
    SV_TRY(w.put_value<uint32_t>("offsets", 0));
    Buffer<uint32_t> piece;
    for (const Block& b : frame.blocks) {
      const Column& col = b.columns[c];
      const uint32_t* o = col.offsets ? col.offsets->data() : nullptr;
      // Offsets go out in pieces of at most 65,536 through one reused buffer.
      for (uint64_t r = 0; r < col.len; r += 1 << 16) {
        const uint64_t e = std::min<uint64_t>(col.len, r + (1 << 16));
        piece.resize(e - r);
        for (uint64_t i = r; i < e; ++i) piece[i - r] = total + (o[i + 1] - o[0]);
        SV_TRY(w.put("offsets", piece.data(), piece.size_bytes()));
      }
      if (col.len > 0) total += o[col.len] - o[0];
    }
  }
  if (p.has_nulls) {
    SV_TRY(w.put_value<uint64_t>("null_len", (p.rows + 7) / 8));
    // Bits are packed across block boundaries: row i of the column is bit i.
    ByteBuffer bits;
    uint8_t cur = 0;
    unsigned used = 0;
    for (const Block& b : frame.blocks) {
      const Column& col = b.columns[c];
      const uint8_t* v = col.validity ? col.validity->data() : nullptr;
      for (uint64_t i = 0; i < col.len; ++i) {
        // Bit `used` of the current byte is set for a null row; rows of a block without validity
        // stay 0.
        if (v && v[i] == 0) cur |= uint8_t(1u << used);
        if (++used == 8) {
          bits.push_back(cur);
          cur = 0;
          used = 0;
          // Full bytes are handed to the writer whenever half a stage has gathered, which bounds
          // the buffer.
          if (bits.size() >= PosWriter::kStage / 2) {
            SV_TRY(w.put("nulls", bits.data(), bits.size()));
            bits.clear();
          }
        }
      }
    }
    // A partial last byte is kept, with its unused high bits 0.
    if (used) bits.push_back(cur);
    SV_TRY(w.put("nulls", bits.data(), bits.size()));
  }
  SV_TRY(w.put_value<uint64_t>("col_len", p.rows));
  // w.crc() is taken before record_crc is put, so the stored checksum covers dtype through
  // col_len, matching record_len on reading.
  SV_TRY(w.put_value<uint32_t>("record_crc", w.crc()));
  return w.flush();
}

// Plans every record, writes the header, then writes all records in parallel, and returns the file
// size that fstat reports.
Result<uint64_t> write_to_fd(int fd, const Frame& frame) {
  const Schema& schema = *frame.schema;
  const std::size_t ncols = schema.column_names.size();
  if (schema.column_types.size() != ncols)
    return make_error(ErrorKind::Internal, "schema names and types differ in number");
  const std::string text = schema_json(schema);
  std::vector<ColumnPlan> plans(ncols);
  // The header is magic, ncols, nrows, schema_len, the schema text and header_crc, 24 bytes plus
  // the text; each record starts where the one before it ends.
  uint64_t at = 4 + 4 + 8 + 4 + text.size() + 4;
  for (std::size_t c = 0; c < ncols; ++c) {
    SV_ASSIGN(plans[c], plan_column(frame, c));
    // Every column must hold the frame's total rows, since the header stores one row count.
    if (plans[c].rows != frame.total_rows)
      return make_error(ErrorKind::Internal, fmt::format("column '{}' holds {} rows, the frame {}",
                                                         schema.column_names[c], plans[c].rows, frame.total_rows));
    plans[c].at = at;
    at += plans[c].size;
  }
  uint32_t header_crc = 0;
  {
    PosWriter w(fd, 0);
    SV_TRY(w.put("magic", kSpillMagic, 4));
    SV_TRY(w.put_value<uint32_t>("ncols", static_cast<uint32_t>(ncols)));
    SV_TRY(w.put_value<uint64_t>("nrows", frame.total_rows));
    SV_TRY(w.put_value<uint32_t>("schema_len", static_cast<uint32_t>(text.size())));
    SV_TRY(w.put("schema", text.data(), text.size()));
    // header_crc is taken before it is put, so it covers the header up to the schema's end. It
    // must be known before any record is written, because it seeds every record's checksum.
    header_crc = w.crc();
    SV_TRY(w.put_value<uint32_t>("header_crc", header_crc));
    SV_TRY(w.flush());
  }
  std::vector<Status> status(ncols);
  // Records go to the disjoint ranges planned above through pwrite, which does not use the shared
  // file offset.
  parallel_each(ncols, [&](std::size_t c) { status[c] = write_column(fd, frame, c, plans[c], header_crc); });
  for (auto& st : status)
    if (!st.ok()) return st.take_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(ErrorKind::Io, fmt::format("metadata: {}", os_error_text(errno)));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<uint64_t> write_spill_file(const Frame& frame, const std::string& path) {
  // The column count and schema length are stored in 32 bits, so larger values are refused before
  // the file is created.
  if (frame.schema->column_names.size() > UINT32_MAX || schema_json(*frame.schema).size() > UINT32_MAX)
    return make_error(ErrorKind::Unsupported, "schema too large for a spill file");
  // O_TRUNC empties an existing file; mode 0666 is reduced by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("spill create", errno);
  auto size = write_to_fd(fd, frame);
  // close is always called; its failure counts only when writing succeeded, so the first error is
  // the one returned.
  const bool closed = ::close(fd) == 0;
  if (size.ok() && !closed) size = make_error(ErrorKind::Io, fmt::format("flush: {}", os_error_text(errno)));
  // A file that was not written completely is not left behind.
  if (!size.ok()) ::unlink(path.c_str());
  return size;
}

Result<Frame> read_spill_file(const std::string& path) {
  auto in = std::make_unique<FileInput>();
  SV_TRY(in->open(path));
  return read_whole(std::move(in));
}

Result<Frame> read_spill_bytes(const uint8_t* bytes, uint64_t length) {
  return read_whole(std::make_unique<MemoryInput>(bytes, length));
}

Result<std::unique_ptr<BlockSource>> open_spill_source(const std::string& path, uint64_t block_rows) {
  auto in = std::make_unique<FileInput>();
  SV_TRY(in->open(path));
  return open_source(std::move(in), block_rows);
}

Result<std::unique_ptr<BlockSource>> open_spill_source_bytes(const uint8_t* bytes, uint64_t length,
                                                             uint64_t block_rows) {
  return open_source(std::make_unique<MemoryInput>(bytes, length), block_rows);
}

Result<SpillView> SpillView::over(const uint8_t* bytes, uint64_t length) {
  // The returned view's column pointers point into `bytes`, which must outlive it; the layout
  // checks run on a MemoryInput over the same bytes.
  MemoryInput in(bytes, length);
  SV_ASSIGN(SpillLayout layout, read_layout(in));
  SpillView v;
  v.schema_ = std::move(layout.schema);
  v.rows_ = layout.rows;
  v.cols_.resize(layout.records.size());
  for (std::size_t c = 0; c < layout.records.size(); ++c) {
    const RecordRef& r = layout.records[c];
    Col& col = v.cols_[c];
    col.data = bytes + r.data_at;
    if (r.has_nulls) col.nulls = bytes + r.nulls_at;
    if (!r.type.is_variable()) continue;
    col.offsets = bytes + r.offsets_at;
    // Every offset at or after the one before it and inside the data (the
    // first is 0 and the last the data's end, checked with the layout).
    uint32_t prev = 0;
    for (uint64_t i = 1; i <= layout.rows; ++i) {
      uint32_t o;
      std::memcpy(&o, col.offsets + i * 4, 4);
      if (o < prev)
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has falling offsets at row {}",
                                                          v.schema_->column_names[c], i - 1));
      prev = o;
    }
  }
  return v;
}

Result<SpillView> SpillView::open(const std::string& path) {
  auto map = MappedFile::open(path);
  if (!map) return make_error(map.error_kind(), fmt::format("spill open: {}", map.error()));
  // An empty file is not mapped: read its (missing) magic from no bytes.
  static const uint8_t kNone = 0;
  SV_ASSIGN(SpillView v, over(map->empty() ? &kNone : map->data(), map->size()));
  // The view keeps the mapping that its column pointers point into.
  v.map_ = std::move(map).value();
  return v;
}

SpillFileSink::SpillFileSink(std::string path, SchemaPtr schema) : path_(std::move(path)) {
  frame_.schema = std::move(schema);
}

Status SpillFileSink::push(Block block) {
  // Blocks are only gathered in memory; nothing is written before finish.
  if (finished_) return make_error(ErrorKind::Internal, "spill sink already finished");
  return add_block(frame_, std::move(block));
}

Status SpillFileSink::finish() {
  if (finished_) return make_error(ErrorKind::Internal, "spill sink already finished");
  // finished_ is set before the write, so after a failed write, later push and finish calls fail
  // too.
  finished_ = true;
  SV_ASSIGN(bytes_, write_spill_file(frame_, path_));
  // The gathered frame is released once it is written.
  frame_ = Frame{};
  return ok_status();
}

}  // namespace sorvan
