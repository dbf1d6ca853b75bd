/*
 * Writes engine columns to a Parquet file. open builds the schema and writes the leading magic
 * bytes. Each write_row_group encodes every column as snappy-compressed PLAIN data pages and
 * appends them. finish writes the Thrift footer, its length and the closing magic. These calls
 * must come in that order, because the file handle, the position counter pos_ and the accumulated
 * metadata meta_ are shared by all three, and each row group records its chunk offsets from pos_.
 * Columns of a row group are encoded in parallel into separate buffers, then written one after
 * another so the offsets follow file order.
 */
#include "engine/formats/parquet/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/formats/parquet/codec.h"

namespace sorvan::parquet {

namespace {

// Each engine type maps to one physical type plus annotations. JSON is written as plain UTF-8
// strings, so plan_schema reads it back as Utf8. Dates narrow to INT32, timestamps are INT64
// microseconds not adjusted to UTC, and all other types are refused.
Status schema_element_for(const WriteField& f, SchemaElement& e) {
  e.name = f.name;
  e.repetition = f.optional ? 1 : 0;  // OPTIONAL : REQUIRED
  switch (f.dtype.tag) {
    case TypeTag::Int64: e.type = PhysicalType::Int64; return ok_status();
    case TypeTag::Float64: e.type = PhysicalType::Double; return ok_status();
    case TypeTag::Boolean: e.type = PhysicalType::Boolean; return ok_status();
    case TypeTag::Utf8: case TypeTag::Json:
      e.type = PhysicalType::ByteArray;
      e.converted_type = kUtf8;
      e.logical.kind = LogicalKind::String;
      return ok_status();
    case TypeTag::Date:
      // Parquet dates are 32-bit day counts.
      e.type = PhysicalType::Int32;
      e.converted_type = kDate;
      e.logical.kind = LogicalKind::Date;
      return ok_status();
    case TypeTag::Timestamp:
      e.type = PhysicalType::Int64;
      e.logical.kind = LogicalKind::Timestamp;
      e.logical.unit = TimeUnit::Micros;
      e.logical.adjusted_to_utc = false;
      return ok_status();
    default:
      return make_error(fmt::format("Column '{}' of type {} cannot be written to Parquet", f.name, type_name(f.dtype)));
  }
}

}  // namespace

ParquetWriter::~ParquetWriter() {
  // Closes a file left open when finish was never reached; the partial file remains.
  if (file_) std::fclose(file_);
}

Status ParquetWriter::write_bytes(const void* p, std::size_t n) {
  // Zero-length writes skip fwrite. pos_ advances only on success and is the file offset of the
  // next byte.
  if (n && std::fwrite(p, 1, n, file_) != n)
    return make_error(fmt::format("Failed to write Parquet file '{}': {}", path_, std::strerror(errno)));
  pos_ += n;
  return ok_status();
}

Status ParquetWriter::open(const std::string& path, std::vector<WriteField> fields, std::string root_name) {
  // Resets the metadata, so an opened writer starts with no row groups and no row count.
  meta_ = FileMetaData{};
  SchemaElement root;
  root.name = std::move(root_name);
  // The root's child count equals the number of fields, the same relation plan_schema checks when
  // reading.
  root.num_children = static_cast<int32_t>(fields.size());
  meta_.schema.push_back(std::move(root));
  for (const auto& f : fields) {
    SchemaElement e;
    // A field type that cannot be written fails open before any file is created.
    SV_TRY(schema_element_for(f, e));
    meta_.schema.push_back(std::move(e));
  }
  meta_.created_by = "sorvan";
  fields_ = std::move(fields);
  path_ = path;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return make_error(fmt::format("Failed to create Parquet file '{}': {}", path, std::strerror(errno)));
  pos_ = 0;
  // The file starts with these 4 bytes, so the first column chunk begins at offset 4.
  return write_bytes("PAR1", 4);
}

namespace {

// Same LEB128 form as ThriftWriter::varint, used here for the level run header.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The body of a data page of an OPTIONAL column for rows [row, row + n):
// definition levels (4-byte length, then one bit-packed run of bit width 1)
// and the PLAIN values of the rows that are not NULL. Chooses n so the
// values stay near page_bytes.
Status optional_page(const Column& c, const WriteField& f, uint64_t row, uint64_t rows, std::size_t page_bytes,
                     std::string& page, uint64_t& n) {
  // Without validity marks, every row counts as present.
  const ByteBuffer* marks = c.validity ? &*c.validity : nullptr;
  auto valid = [&](uint64_t r) { return !marks || (*marks)[r] != 0; };
  const bool text = f.dtype.is_variable();
  // w is the stored width per value: 1 for booleans, 4 for dates narrowed to INT32, and 8
  // otherwise.
  const std::size_t w = f.dtype.is_boolean() ? 1 : f.dtype.tag == TypeTag::Date ? 4 : 8;
  std::string values;
  n = 0;
  if (text) {
    const uint32_t* o = c.offsets->data();
    // Text pages grow row by row until the value bytes reach page_bytes, always taking at least
    // one row. NULL rows still count in n but add no bytes.
    while (row + n < rows && (n == 0 || values.size() < page_bytes)) {
      const uint64_t r = row + n++;
      if (!valid(r)) continue;
      uint32_t s = o[r], e = o[r + 1];
      if (e < s || e > c.data.size()) return make_error(fmt::format("String offset out of bounds in col '{}'", f.name));
      uint32_t len = e - s;
      values.append(reinterpret_cast<const char*>(&len), 4);
      values.append(reinterpret_cast<const char*>(c.data.data()) + s, len);
    }
  } else if (f.dtype.is_boolean()) {
    // Booleans pack one bit per present value, with k counting only present rows. The rows true,
    // NULL, false, true give bits 1, 0, 1 in k order, a byte of 0b101.
    n = std::min<uint64_t>(rows - row, page_bytes * 8);
    uint64_t k = 0;
    values.assign((n + 7) / 8, '\0');
    for (uint64_t i = 0; i < n; ++i)
      if (valid(row + i)) {
        if (c.data[row + i]) values[k >> 3] = static_cast<char>(values[k >> 3] | (1 << (k & 7)));
        ++k;
      }
    values.resize((k + 7) / 8);
  } else {
    // Fixed-width pages cover page_bytes / w rows, and NULL rows take no space in values.
    n = std::min<uint64_t>(rows - row, page_bytes / w);
    values.reserve(n * w);
    const int64_t* v = c.values<int64_t>() + row;
    for (uint64_t i = 0; i < n; ++i) {
      if (!valid(row + i)) continue;
      if (w == 4) {
        if (v[i] < INT32_MIN || v[i] > INT32_MAX)
          return make_error(fmt::format("Date value {} of column '{}' does not fit a Parquet date", v[i], f.name));
        int32_t d = static_cast<int32_t>(v[i]);
        values.append(reinterpret_cast<const char*>(&d), 4);
      } else {
        values.append(reinterpret_cast<const char*>(v + i), 8);
      }
    }
  }
  std::string levels;
  // Definition levels form one bit-packed run whose header varint is (groups << 1) | 1. The low
  // bit marks bit-packing and groups counts groups of 8 levels, so 20 rows give 3 groups, a header
  // of 7 and then 3 bytes of level bits.
  const uint64_t groups = (n + 7) / 8;
  put_varint(levels, (groups << 1) | 1);
  const std::size_t at = levels.size();
  levels.resize(at + groups, '\0');
  for (uint64_t i = 0; i < n; ++i)
    if (valid(row + i)) levels[at + (i >> 3)] = static_cast<char>(levels[at + (i >> 3)] | (1 << (i & 7)));
  // The levels go first, prefixed with their own 4-byte length, and the values follow them.
  const uint32_t len = static_cast<uint32_t>(levels.size());
  page.clear();
  page.append(reinterpret_cast<const char*>(&len), 4);
  page += levels;
  page += values;
  return ok_status();
}

// Encodes one column of a row group as its pages (headers included).
Status encode_column(const Column& c, const WriteField& f, uint64_t rows, std::size_t page_bytes, std::string& chunk,
                     int64_t& uncompressed_total) {
  // page_ holds one page's raw body and is reused across the column's pages.
  std::string page_, compressed_;
  uncompressed_total = 0;
  uint64_t row = 0;
  const bool text = f.dtype.is_variable();
  if (text) {
    // Text needs rows + 1 offsets, because each row reads both its start and its end.
    if (rows > 0 && (!c.offsets || c.offsets->size() < rows + 1)) return make_error(fmt::format("Missing offsets for Utf8 column '{}'", f.name));
  } else {
    std::size_t w = f.dtype.is_boolean() ? 1 : 8;
    if (c.data.size() < rows * w) return make_error(fmt::format("Column '{}' holds fewer than {} rows", f.name, rows));
  }
  {
    // Reserves roughly the raw size plus room for compression overhead and one header per page;
    // this is a sizing estimate only.
    std::size_t raw_total = text ? c.data.size() + rows * 4 : f.dtype.is_boolean() ? rows / 8 + 1 : rows * 8;
    chunk.reserve(raw_total + raw_total / 6 + (raw_total / page_bytes + 1) * 64 + 64);
  }
  if (c.validity && c.validity->size() < rows)
    return make_error(fmt::format("Column '{}' has NULL marks for fewer than {} rows", f.name, rows));
  // A REQUIRED column has no definition levels, so any NULL among its rows is refused instead of
  // being written as a value.
  if (!f.optional && c.validity && std::find(c.validity->begin(), c.validity->begin() + rows, uint8_t{0}) != c.validity->begin() + rows)
    return make_error(fmt::format("Column '{}' holds NULLs but is written as REQUIRED", f.name));
  // The do-while writes at least one page, so a column with zero rows still gets one empty data
  // page.
  do {
    page_.clear();
    uint64_t n = 0;
    if (f.optional) {
      SV_TRY(optional_page(c, f, row, rows, page_bytes, page_, n));
    } else if (text) {
      const uint32_t* o = c.offsets->data();
      while (row + n < rows && (n == 0 || page_.size() < page_bytes)) {
        uint32_t s = o[row + n], e = o[row + n + 1];
        if (e < s || e > c.data.size()) return make_error(fmt::format("String offset out of bounds in col '{}'", f.name));
        uint32_t len = e - s;
        page_.append(reinterpret_cast<const char*>(&len), 4);
        page_.append(reinterpret_cast<const char*>(c.data.data()) + s, len);
        ++n;
      }
    } else if (f.dtype.is_boolean()) {
      n = std::min<uint64_t>(rows - row, page_bytes * 8);
      page_.assign((n + 7) / 8, '\0');
      for (uint64_t i = 0; i < n; ++i)
        if (c.data[row + i]) page_[i >> 3] = static_cast<char>(page_[i >> 3] | (1 << (i & 7)));
    } else if (f.dtype.tag == TypeTag::Date) {
      n = std::min<uint64_t>(rows - row, page_bytes / 4);
      page_.resize(n * 4);
      const int64_t* v = c.values<int64_t>() + row;
      for (uint64_t i = 0; i < n; ++i) {
        if (v[i] < INT32_MIN || v[i] > INT32_MAX)
          return make_error(fmt::format("Date value {} of column '{}' does not fit a Parquet date", v[i], f.name));
        int32_t d = static_cast<int32_t>(v[i]);
        std::memcpy(page_.data() + 4 * i, &d, 4);
      }
    }
    // 64-bit values are compressed straight from the column.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(page_.data());
    std::size_t raw_len = page_.size();
    // Non-nullable Int64, Float64 and Timestamp columns already hold PLAIN bytes, so their pages
    // are compressed straight from the column without a copy.
    if (!f.optional && !text && !f.dtype.is_boolean() && f.dtype.tag != TypeTag::Date) {
      n = std::min<uint64_t>(rows - row, page_bytes / 8);
      raw = c.data.data() + row * 8;
      raw_len = n * 8;
    }
    // Page sizes go into 32-bit header fields.
    if (raw_len > INT32_MAX) return make_error(fmt::format("Page of column '{}' exceeds 2 GiB", f.name));
    compressed_.clear();
    snappy_compress(raw, raw_len, compressed_);
    PageHeader h;
    h.type = PageType::DataPage;
    h.uncompressed_size = static_cast<int32_t>(raw_len);
    h.compressed_size = static_cast<int32_t>(compressed_.size());
    // Version 1 data page with PLAIN values and RLE-encoded levels; n counts rows, NULLs included.
    h.v1 = DataPageHeader{static_cast<int32_t>(n), Encoding::Plain, Encoding::Rle, Encoding::Rle};
    std::string header = write_page_header(h);
    chunk += header;
    chunk += compressed_;
    // The uncompressed total counts each page header plus its raw body.
    uncompressed_total += static_cast<int64_t>(header.size() + raw_len);
    row += n;
  } while (row < rows);
  return ok_status();
}

}  // namespace

Status ParquetWriter::write_row_group(const std::vector<const Column*>& columns, uint64_t rows) {
  if (!file_) return make_error("Parquet writer is not open");
  if (columns.size() != fields_.size())
    return make_error(fmt::format("Row group has {} columns, the schema {}", columns.size(), fields_.size()));
  // Types must match the schema given to open, because the encoding is chosen from fields_ and not
  // from the column.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (!(columns[i]->dtype == fields_[i].dtype))
      return make_error(fmt::format("Parquet writer type mismatch during write for column '{}'", fields_[i].name));
  // Columns are encoded and compressed in parallel, then written in order.
  std::vector<std::string> chunks(columns.size());
  std::vector<int64_t> sizes(columns.size());
  std::vector<std::string> errors(columns.size());
  // Each task writes only slot i of chunks, sizes and errors. The errors are checked only after
  // all tasks end.
  parallel_each(columns.size(), [&](std::size_t i) {
    Status st = encode_column(*columns[i], fields_[i], rows, page_bytes, chunks[i], sizes[i]);
    if (!st.ok()) errors[i] = st.error();
  });
  // The first failing column in column order decides the returned error, and nothing of this row
  // group is written.
  for (const auto& e : errors)
    if (!e.empty()) return make_error(e);
  RowGroup g;
  g.num_rows = static_cast<int64_t>(rows);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const WriteField& f = fields_[i];
    ColumnChunk cc;
    // The chunk starts at the current file position, which is also its first data page, as no
    // dictionary pages are written.
    cc.file_offset = static_cast<int64_t>(pos_);
    ColumnMetaData m;
    SchemaElement e;
    SV_TRY(schema_element_for(f, e));
    m.type = *e.type;
    // In a flat schema, each column's path is just its name.
    m.path = {f.name};
    m.codec = Codec::Snappy;
    // num_values counts rows, NULLs included.
    m.num_values = static_cast<int64_t>(rows);
    m.total_uncompressed_size = sizes[i];
    m.total_compressed_size = static_cast<int64_t>(chunks[i].size());
    m.data_page_offset = cc.file_offset;
    SV_TRY(write_bytes(chunks[i].data(), chunks[i].size()));
    // Swapping with an empty string frees each chunk's memory as soon as the chunk is written.
    std::string().swap(chunks[i]);
    cc.meta = std::move(m);
    g.total_byte_size += sizes[i];
    g.columns.push_back(std::move(cc));
  }
  // Row groups are recorded only in memory; they reach the file's footer only through finish.
  meta_.num_rows += g.num_rows;
  meta_.row_groups.push_back(std::move(g));
  return ok_status();
}

Status ParquetWriter::finish() {
  if (!file_) return make_error("Parquet writer is not open");
  // The footer is the Thrift-encoded FileMetaData with every row group recorded so far. Its 4-byte
  // length and the magic follow, so readers can find it from the file's end.
  std::string footer = write_file_metadata(meta_);
  SV_TRY(write_bytes(footer.data(), footer.size()));
  uint32_t len = static_cast<uint32_t>(footer.size());
  SV_TRY(write_bytes(&len, 4));
  SV_TRY(write_bytes("PAR1", 4));
  // file_ is cleared even when the close fails, so the destructor never closes it a second time.
  int rc = std::fclose(file_);
  file_ = nullptr;
  if (rc != 0) return make_error(fmt::format("Failed to finalize Parquet file: {}", std::strerror(errno)));
  return ok_status();
}

}  // namespace sorvan::parquet
