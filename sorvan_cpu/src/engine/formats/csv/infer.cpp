#include "engine/formats/csv/infer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/formats/csv/fields.h"
#include "engine/formats/csv/scanner.h"
#include "engine/formats/inspect.h"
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

struct Field {
  std::string text;
  bool quoted;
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

// The complete records at the start of `text` (up to `limit`), as fields.
// A record is complete when its line end was seen, or at the end of the file.
std::vector<std::vector<Field>> split_records(std::string_view text, bool eof, std::size_t limit,
                                              const CsvReaderConfig& config, std::size_t& first_bytes) {
  std::vector<std::vector<Field>> out;
  csv::FieldScanner scan(text, config.delimiter, csv::effective_quote(config));
  std::size_t pos = csv::bom_length(text);
  std::vector<Field> fields;
  while (pos < text.size() && out.size() < limit) {
    fields.clear();
    const std::size_t start = pos;
    pos = scan.record(pos, [&](std::size_t, const uint8_t* p, std::size_t n, bool quoted) {
      fields.push_back({std::string(reinterpret_cast<const char*>(p), n), quoted});
    });
    if (scan.last_end() == csv::RecordEnd::Blank) continue;
    if (!eof) {
      // Not yet known to be whole: a quote still open, no line end seen, or a
      // '\r' that a '\n' may follow.
      if (scan.last_end() == csv::RecordEnd::OpenQuote) break;
      const char last = text[pos - 1];
      if (pos >= text.size() && (last != '\n' && last != '\r')) break;
      if (pos >= text.size() && last == '\r') break;
    }
    if (out.empty()) first_bytes = pos - start;
    out.push_back(fields);
  }
  return out;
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
  std::vector<std::vector<Field>> records;
  std::size_t piece = 64 * 1024;
  bool eof = false;
  std::size_t first_bytes = 0;
  for (;;) {
    SV_ASSIGN(eof, read_more(f.fd, buf, piece));
    records = split_records(buf, eof, wanted, config, first_bytes);
    if (eof || records.size() >= wanted) break;
    if (buf.size() >= kMaxSample) {
      if (records.empty()) return make_error(fmt::format("line longer than {} bytes", kMaxSample));
      break;  // sample what is whole
    }
    piece = std::min(buf.size(), kMaxSample - buf.size());
  }
  out.first_record_bytes = first_bytes;
  if (records.empty()) return out;

  VastaSchema& schema = out.schema;
  const std::vector<Field>& first = records.front();
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (!has_header) {
      schema.column_names.push_back(fmt::format("col_{}", i));
      continue;
    }
    if (!utf8_error(first[i].text).empty()) return make_error("stream did not contain valid UTF-8");
    schema.column_names.emplace_back(first[i].quoted ? std::string_view(first[i].text) : trim_unicode(first[i].text));
  }
  const std::size_t ncols = schema.column_names.size();
  schema.column_types.assign(ncols, infer_types ? ColumnType::int64() : ColumnType::utf8());
  if (!infer_types) return out;
  for (std::size_t r = has_header ? 1 : 0; r < records.size(); ++r) {
    const auto& rec = records[r];
    for (std::size_t col = 0; col < rec.size() && col < ncols; ++col) {
      ColumnType& t = schema.column_types[col];
      if (t.tag == TypeTag::Utf8) continue;
      const std::string& v = rec[col].text;
      if (v.empty()) continue;
      if (!utf8_error(v).empty()) {
        t = ColumnType::utf8();
        continue;
      }
      if (trim_unicode(v).empty()) continue;
      int64_t i;
      double d;
      if (t.tag == TypeTag::Int64) {
        if (csv::parse_int64(v, i)) continue;
        t = csv::parse_float64(v, d) ? ColumnType::float64() : ColumnType::utf8();
      } else if (!csv::parse_float64(v, d)) {
        t = ColumnType::utf8();
      }
    }
  }
  return out;
}

}  // namespace sorvan
