/*
 * Converts a SRVN file into a Parquet file. The input is memory-mapped, and the footer is found by
 * scanning backward for the "SNR0" magic; it gives each column's name and type code. Each "RG0"
 * row group before the footer is then parsed, its Zstandard column streams are decompressed in
 * parallel, and the result is written as one Parquet row group. Mapping owns the descriptor and
 * the mapping for the whole export. convert_group advances a shared byte position through the
 * file. Output goes to a temporary name and is renamed onto the target only when everything
 * succeeded.
 */
#include "engine/exports/srvn_export.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

#include "engine/core/parallel.h"
#include "helper.h"

namespace sorvan {

namespace {

// A read-only mapping of a whole file, released on scope exit.
struct Mapping {
  int fd = -1;
  const uint8_t* p = nullptr;
  std::size_t n = 0;
  // munmap runs only when both pointer and size are set, so an empty file or a failed mmap (n
  // reset to 0) skips it.
  ~Mapping() {
    if (p && n) munmap(const_cast<uint8_t*>(p), n);
    if (fd >= 0) close(fd);
  }
};

Status map_file(const std::string& path, Mapping& m) {
  m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m.fd < 0) return make_error(fmt::format("Failed to open SRVN file: {}", std::strerror(errno)));
  struct stat st;
  if (fstat(m.fd, &st) != 0)
    return make_error(fmt::format("Failed to mmap SRVN file '{}': {}", path, std::strerror(errno)));
  m.n = static_cast<std::size_t>(st.st_size);
  // An empty file is left unmapped, with p null and n 0; the caller then rejects it as too small.
  if (m.n == 0) return ok_status();
  void* p = mmap(nullptr, m.n, PROT_READ, MAP_PRIVATE, m.fd, 0);
  if (p == MAP_FAILED) {
    m.n = 0;
    return make_error(fmt::format("Failed to mmap SRVN file '{}': {}", path, std::strerror(errno)));
  }
  m.p = static_cast<const uint8_t*>(p);
  return ok_status();
}

template <class T>
T load(const uint8_t* p) {
  // memcpy reads the bytes without any alignment requirement; the value comes out in host byte
  // order.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// One Zstandard frame, grown as it decodes so a lying header costs nothing.
Result<ByteBuffer> unzstd(const uint8_t* p, std::size_t n) {
  ByteBuffer out;
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return make_error("zstd context allocation failed");
  ZSTD_inBuffer in{p, n, 0};
  std::size_t produced = 0;
  // The frame header's size is a hint only (it may lie): it is trusted up to
  // a bounded multiple of the input, and the buffer grows beyond that.
  std::size_t first = n * 4 + 4096;
  // Take a 1,000-byte input declaring 10,000,000 bytes: it starts at min(10,000,001, 512,000 +
  // 1,048,576) = 1,560,576 bytes. With no usable declared size, the start is 1,000 * 4 + 4,096 =
  // 8,096 bytes.
  unsigned long long declared = ZSTD_getFrameContentSize(p, n);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
    first = static_cast<std::size_t>(std::min<unsigned long long>(declared + 1, n * 512ull + (1u << 20)));
  out.resize(first);
  for (;;) {
    // A full buffer doubles before the next call, so output past the first guess is allowed but
    // paid for as it is produced.
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    std::size_t rc = ZSTD_decompressStream(d, &o, &in);
    produced += o.pos;
    if (ZSTD_isError(rc)) {
      std::string msg = ZSTD_getErrorName(rc);
      ZSTD_freeDCtx(d);
      return make_error(msg);
    }
    if (rc == 0) break;  // frame complete
    // All input consumed while output room remains means the decoder still wants bytes that do not
    // exist, so the frame is reported as cut short.
    if (in.pos == in.size && o.pos < o.size) {
      ZSTD_freeDCtx(d);
      return make_error("truncated zstd frame");
    }
  }
  ZSTD_freeDCtx(d);
  // Trims the buffer to the bytes actually decoded.
  out.resize(produced);
  return out;
}

// Codes 0 to 5 have their own types. 6 and any other value fall to JSON. Callers pass codes
// already accepted by parse_export_type_code.
ColumnType dtype_of_code(uint8_t t) {
  switch (t) {
    case 0: return ColumnType::int64();
    case 1: return ColumnType::float64();
    case 2: return ColumnType::boolean();
    case 3: return ColumnType::utf8();
    case 4: return ColumnType::date();
    case 5: return ColumnType::timestamp();
    default: return ColumnType::json();
  }
}

// Decodes the column chunks of one row group and writes them.
Status convert_group(const uint8_t* f, std::size_t n, std::size_t& pos, const ExportFooter& footer,
                     parquet::ParquetWriter& w) {
  const std::size_t p = pos;
  // A row group starts with the 3-byte "RG0" magic. A u64 row count follows at +3 and a u32 column
  // count at +11, and the column entries begin at +15.
  if (p + 11 > n) return make_error("Unexpected EOF while reading num_rows in RG0");
  const uint64_t rows = load<uint64_t>(f + p + 3);
  if (p + 15 > n) return make_error("Unexpected EOF while reading num_cols in RG0");
  const uint32_t ncols = load<uint32_t>(f + p + 11);
  // The group's column count must equal the footer's, since names and positions are matched by
  // index.
  if (ncols != footer.columns.size())
    return make_error(fmt::format("Row group num_cols={} does not match footer schema columns={}", ncols,
                                  footer.columns.size()));
  std::size_t q = p + 15;
  // Locate every stream first (cheap), then decompress the columns in parallel.
  struct Streams {
    uint8_t t = 0;
    const uint8_t* off = nullptr;
    uint64_t off_len = 0;
    const uint8_t* data = nullptr;
    uint64_t data_len = 0;
  };
  std::vector<Streams> streams(ncols);
  for (uint32_t c = 0; c < ncols; ++c) {
    Streams& st = streams[c];
    // Each column entry opens with 3 bytes, of which only the third is read, as the type code.
    if (q + 3 > n) return make_error("Unexpected EOF while reading column metadata in RG0");
    SV_ASSIGN(st.t, parse_export_type_code(f[q + 2]));
    q += 3;
    // Codes 3 and 6 carry an offsets stream before the data stream; other codes have the data
    // stream only. Each stream is a u64 length followed by that many compressed bytes.
    if (st.t == 3 || st.t == 6) {
      if (q + 8 > n) return make_error(fmt::format("EOF reading offsets len col {}", c));
      st.off_len = load<uint64_t>(f + q);
      q += 8;
      // Comparing against n - q rather than adding to q keeps a huge declared length from wrapping
      // around; q is at most n here.
      if (st.off_len > n - q) return make_error(fmt::format("EOF reading offsets bytes col {}", c));
      st.off = f + q;
      q += st.off_len;
      if (q + 8 > n) return make_error(fmt::format("EOF reading data len col {}", c));
      st.data_len = load<uint64_t>(f + q);
      q += 8;
      if (st.data_len > n - q) return make_error(fmt::format("EOF reading data bytes col {}", c));
    } else {
      if (q + 8 > n) return make_error(fmt::format("EOF reading data len fixed col {}", c));
      st.data_len = load<uint64_t>(f + q);
      q += 8;
      if (st.data_len > n - q) return make_error(fmt::format("EOF reading data bytes fixed col {}", c));
    }
    st.data = f + q;
    q += st.data_len;
  }
  std::vector<Column> cols(ncols);
  std::vector<std::string> errors(ncols);
  // Each task writes only its own cols[c] and errors[c], so no lock is needed; failures are
  // gathered after all tasks end.
  parallel_each(ncols, [&](std::size_t c) {
    const Streams& st = streams[c];
    const std::string& name = footer.columns[c].name;
    Column& col = cols[c];
    col.dtype = dtype_of_code(st.t);
    col.len = rows;
    if (st.t == 3 || st.t == 6) {
      auto offs = unzstd(st.off, st.off_len);
      if (!offs.ok()) { errors[c] = fmt::format("Zstd offsets decompression error (col '{}'): {}", name, offs.error()); return; }
      auto data = unzstd(st.data, st.data_len);
      if (!data.ok()) { errors[c] = fmt::format("Zstd data decompression error (col '{}'): {}", name, data.error()); return; }
      // Offsets are 4-byte values, and a group of rows needs rows + 1 of them. For example, 3 rows
      // need at least 4 offsets (16 bytes); more are accepted.
      const std::size_t count = offs->size() / 4;
      // The first test keeps rows + 1 from wrapping to 0.
      if (rows > UINT64_MAX - 1 || count < rows + 1) {
        errors[c] = fmt::format("Offsets mismatch for col '{}': expected {}, got {}", name, rows + 1, count);
        return;
      }
      col.offsets.emplace(reinterpret_cast<const uint32_t*>(offs->data()), count);
      col.data = std::move(*data);
    } else {
      auto data = unzstd(st.data, st.data_len);
      if (!data.ok()) { errors[c] = fmt::format("Zstd decompression error (col '{}'): {}", name, data.error()); return; }
      const uint64_t got = data->size();
      // Code 2 (bool) takes one byte a row; the other fixed codes take eight. The division test
      // keeps rows * 8 from overflowing. For example, 1,000 rows must decode to exactly 8,000
      // bytes.
      const bool eight = st.t != 2;
      const bool fits = eight ? (rows <= UINT64_MAX / 8 && got == rows * 8) : got == rows;
      if (!fits) {
        // Codes 4 and 5 are also labelled i64 in this message.
        const char* kind = st.t == 1 ? "f64" : st.t == 2 ? "bool" : "i64";
        errors[c] = fmt::format("Invalid {} column '{}' length: got {}, expected {} (rows={})", kind, name, got,
                                eight ? rows * 8 : rows, rows);
        return;
      }
      col.data = std::move(*data);
    }
  });
  // The first failing column in column order is reported, whatever order the tasks finished in.
  for (const auto& e : errors)
    if (!e.empty()) return make_error(e);
  // pos moves past the group only once every column has decoded.
  pos = q;
  std::vector<const Column*> ptrs;
  for (const auto& c : cols) ptrs.push_back(&c);
  // The Column pointers stay valid because cols is not resized after this point.
  SV_TRY(w.write_row_group(ptrs, rows));
  return ok_status();
}

}  // namespace

Result<uint8_t> parse_export_type_code(uint8_t code) {
  // Codes 0 through 6 are accepted; 6 has no case of its own in dtype_of_code and falls to JSON.
  if (code <= 6) return code;
  return make_error(fmt::format("Unknown SRVN dtype code: {}", code));
}

Result<ExportFooter> read_export_footer(std::span<const uint8_t> b) {
  const std::size_t L = b.size();
  // The slice starts at the magic. A u64 total row count sits at +4 and a u32 column count at +12.
  // Then each column has a u16 name length, the name, and a one-byte type code.
  if (L < 16) return make_error("Footer slice too small");
  ExportFooter f;
  f.total_rows = load<uint64_t>(b.data() + 4);
  const uint32_t ncols = load<uint32_t>(b.data() + 12);
  std::size_t p = 16;
  // ncols comes from the file, but each step checks bounds before reading, so a large count fails
  // at EOF instead of reading past the slice.
  for (uint32_t i = 0; i < ncols; ++i) {
    if (p + 2 > L) return make_error("Unexpected EOF while reading name_len in footer");
    uint16_t len = load<uint16_t>(b.data() + p);
    p += 2;
    // Since p is at most L here, L - p cannot underflow.
    if (len > L - p) return make_error("Unexpected EOF while reading column name in footer");
    std::string name(reinterpret_cast<const char*>(b.data() + p), len);
    p += len;
    std::string bad = utf8_error(name);
    if (!bad.empty()) return make_error(fmt::format("Invalid UTF-8 in column name in footer: {}", bad));
    if (p + 1 > L) return make_error("Unexpected EOF while reading dtype_code in footer");
    SV_ASSIGN(uint8_t code, parse_export_type_code(b[p]));
    ++p;
    f.columns.push_back({std::move(name), code});
  }
  return f;
}

Result<std::vector<parquet::WriteField>> build_parquet_schema(const std::vector<ExportColumn>& columns) {
  std::vector<parquet::WriteField> fields;
  for (const auto& c : columns) {
    SV_ASSIGN(uint8_t t, parse_export_type_code(c.type_code));
    fields.push_back({c.name, dtype_of_code(t)});
  }
  return fields;
}

Status export_srvn_to_parquet(const std::string& srvn_path, const std::string& parquet_path) {
  Mapping m;
  SV_TRY(map_file(srvn_path, m));
  // At least 16 bytes are required, the footer's fixed head.
  if (m.n <= 15) return make_error("SRVN file too small to contain footer");
  std::size_t footer_at = SIZE_MAX;
  // The scan starts at n - 4, the last place a 4-byte magic fits, and moves down, so the last
  // "SNR0" in the file wins.
  for (std::size_t i = m.n - 4 + 1; i-- > 0;) {
    if (std::memcmp(m.p + i, "SNR0", 4) == 0) { footer_at = i; break; }
  }
  if (footer_at == SIZE_MAX) return make_error("SNR0 footer magic not found in SRVN file");
  // The footer slice runs from the magic to the end of the file.
  SV_ASSIGN(ExportFooter footer, read_export_footer({m.p + footer_at, m.n - footer_at}));
  SV_ASSIGN(auto fields, build_parquet_schema(footer.columns));
  // The file is written beside its final name and moved into place once
  // complete, so a failed export leaves no partial output behind (and keeps
  // an older file of that name intact).
  const std::string tmp = parquet_path + ".partial-" + std::to_string(::getpid());
  Status st = [&]() -> Status {
    parquet::ParquetWriter w;
    SV_TRY(w.open(tmp, std::move(fields), "srvn_schema"));
    const std::size_t n = footer_at;
    std::size_t pos = 0;
    if (n > 2) {
      while (pos + 3 <= n && std::memcmp(m.p + pos, "RG0", 3) == 0) SV_TRY(convert_group(m.p, n, pos, footer, w));
    }
    return w.finish();
  }();
  // The rename runs only after the writer finished without error.
  if (st.ok() && std::rename(tmp.c_str(), parquet_path.c_str()) != 0)
    st = make_error(fmt::format("Failed to create Parquet file '{}': {}", parquet_path, std::strerror(errno)));
  // Any failure, a failed rename included, removes the temporary file; an existing file at the
  // target name is left as it was.
  if (!st.ok()) std::remove(tmp.c_str());
  return st;
}

}  // namespace sorvan
