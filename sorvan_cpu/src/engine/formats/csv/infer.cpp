#include "engine/formats/csv/infer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/formats/csv/fields.h"
#include "engine/formats/csv/scanner.h"
#include "engine/base/number_text.h"
#include "engine/io/file_util.h"

namespace sorvan {

namespace {

// The sample is read in growing pieces up to this many bytes.
constexpr std::size_t kMaxSample = std::size_t{256} << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `want` more bytes; false on a read error.
Result<bool> read_more(int fd, std::string& buf, std::size_t want) {
  const std::size_t at = buf.size();
  buf.resize(at + want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(fd, buf.data() + at + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      buf.resize(at + got);
      return make_error(ErrorKind::Io, os_error_text(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(at + got);
  return got < want;  // true at the end of the file
}

// The end of the first `limit` whole records of `text` (after a byte-order
// mark), their count and the length of the first. A record is whole when its
// line end was seen, or at the end of the file.
std::size_t whole_records(std::string_view text, bool eof, std::size_t limit, const CsvReaderConfig& config,
                          std::size_t& count, std::size_t& first_bytes) {
  csv::FieldScanner scan(text, config.delimiter, csv::effective_quote(config));
  auto ignore = [](std::size_t, const uint8_t*, std::size_t, bool) {};
  std::size_t pos = csv::bom_length(text), end = pos;
  count = 0;
  while (pos < text.size() && count < limit) {
    const std::size_t start = pos;
    pos = scan.record(pos, ignore);
    if (scan.last_end() == csv::RecordEnd::Blank) continue;
    if (!eof) {
      // Not yet known to be whole: a quote still open, no line end seen, or a
      // '\r' that a '\n' may follow.
      if (scan.last_end() == csv::RecordEnd::OpenQuote) break;
      if (pos >= text.size() && (text[pos - 1] != '\n')) break;
    }
    if (count == 0) first_bytes = pos - start;
    ++count;
    end = pos;
  }
  return end;
}

}  // namespace

Result<CsvSample> infer_csv_schema(const std::string& path, bool has_header, bool infer_types,
                                   const CsvReaderConfig& config) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return make_error(ErrorKind::NotFound, fmt::format("File not found: {}", path));
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return make_error(ErrorKind::Io, os_error_text(errno));
  if (::fstat(f.fd, &st) != 0) return make_error(ErrorKind::Io, os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error(ErrorKind::Io, os_error_text(EISDIR));
  CsvSample out;
  out.file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  const std::size_t wanted = (has_header ? 1 : 0) + (infer_types ? kCsvSampleRecords : 1);
  std::string buf;
  std::size_t piece = 64 * 1024;
  std::size_t count = 0, first_bytes = 0, end = 0;
  for (;;) {
    SV_ASSIGN(const bool eof, read_more(f.fd, buf, piece));
    end = whole_records(buf, eof, wanted, config, count, first_bytes);
    if (eof || count >= wanted) break;
    if (buf.size() >= kMaxSample) {
      if (count == 0) return make_error(fmt::format("line longer than {} bytes", kMaxSample));
      break;  // sample what is whole
    }
    piece = std::min(buf.size(), kMaxSample - buf.size());
  }
  out.first_record_bytes = first_bytes;
  if (count == 0) return out;

  // One pass over the sampled records, field by field: names from the first
  // (with a header), types from the rest.
  Schema& schema = out.schema;
  const std::string_view sample = std::string_view(buf).substr(0, end);
  csv::FieldScanner scan(sample, config.delimiter, csv::effective_quote(config));
  std::size_t pos = csv::bom_length(sample);
  Status failed = ok_status();
  const int quote = csv::effective_quote(config);
  auto name = [&](std::size_t i, const uint8_t* p, std::size_t n, bool quoted) {
    std::string_view v(reinterpret_cast<const char*>(p), n);
    if (!has_header) {
      schema.column_names.push_back(fmt::format("col_{}", i));
      return;
    }
    if (!utf8_error(v).empty()) {
      if (failed) failed = make_error("stream did not contain valid UTF-8");
      return;
    }
    if (quoted) {
      schema.column_names.emplace_back(v);
      return;
    }
    // A quote inside an unquoted name is a stray one (a field is quoted only
    // from its first byte): it is no part of the name.
    std::string plain(v);
    if (quote >= 0) std::erase(plain, static_cast<char>(quote));
    schema.column_names.emplace_back(trim_unicode(plain));
  };
  auto type = [&](std::size_t col, const uint8_t* p, std::size_t n, bool) {
    if (col >= schema.column_types.size()) return;
    ColumnType& t = schema.column_types[col];
    std::string_view v(reinterpret_cast<const char*>(p), n);
    if (t.tag == TypeTag::Utf8 || v.empty()) return;
    if (!utf8_error(v).empty()) {
      t = ColumnType::utf8();
      return;
    }
    if (trim_unicode(v).empty()) return;
    int64_t i;
    double d;
    if (t.tag == TypeTag::Int64) {
      if (csv::parse_int64(v, i)) return;
      t = csv::parse_float64(v, d) ? ColumnType::float64() : ColumnType::utf8();
    } else if (!csv::parse_float64(v, d)) {
      t = ColumnType::utf8();
    }
  };
  bool first = true;
  while (pos < sample.size()) {
    if (first) {
      pos = scan.record(pos, name);
      if (scan.last_end() == csv::RecordEnd::Blank) continue;
      first = false;
      SV_TRY(failed);
      schema.column_types.assign(schema.column_names.size(),
                                 infer_types ? ColumnType::int64() : ColumnType::utf8());
      if (!infer_types) break;
      if (has_header) continue;
      // Without a header the first record is sampled too: read it again.
      std::size_t again = csv::bom_length(sample);
      for (;;) {
        again = scan.record(again, type);
        if (scan.last_end() != csv::RecordEnd::Blank) break;
      }
      continue;
    }
    pos = scan.record(pos, type);
  }
  return out;
}

}  // namespace sorvan
