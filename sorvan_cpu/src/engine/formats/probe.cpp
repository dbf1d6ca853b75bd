/*
 * Reports a file's column schema and an estimated row count, choosing the reader by the
 * lower-cased extension of the path. CSV-like text goes through infer_csv_schema, and SRVN files
 * have their footer read from the last 4 KiB. inspect_file first checks with stat that the path
 * exists, then dispatches. inspection_json turns either outcome into a JSON object carrying a
 * status field.
 */
#include "engine/formats/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/base/json.h"
#include "engine/formats/csv/infer.h"
#include "engine/render/json_cells.h"
#include "engine/io/file_util.h"
#include "engine/frame/schema.h"
#include "engine/formats/srvn/reader.h"
#include "engine/base/utf8.h"

namespace sorvan {

namespace {

// Owns a descriptor and closes it when it goes out of scope, so each early error return in the
// readers below releases it; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` for reading into f; returns its size (0 when the system
// reports none). Errors are the OS texts.
Result<uint64_t> open_for_reading(Fd& f, const std::string& path) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return make_error(os_error_text(errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return make_error(os_error_text(errno));
  // A zero or negative st_size gives 0, which inspect_native then refuses as too small.
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Returns the text after the last dot of the path's final component, lower-cased, or empty.
// Trailing slashes are dropped first, so "data/x.CSV/" gives "csv". "a/.bashrc" (dot at 0), "a/b"
// and "a/.." give empty, as does an extension that is not valid UTF-8.
std::string lower_extension(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!utf8_error(ext).empty()) return {};
  return ascii_lower(ext);
}

Result<FileInspection> inspect_csv(const std::string& path, bool has_header, bool infer_types, uint8_t delimiter) {
  CsvReaderConfig config;
  config.delimiter = delimiter;
  SV_ASSIGN(CsvSample sample, infer_csv_schema(path, has_header, infer_types, config));
  FileInspection out;
  if (sample.first_record_bytes > 0)
    out.rows_estimated = sample.file_size / std::max<uint64_t>(sample.first_record_bytes, 10);
  out.schema = std::make_shared<const Schema>(std::move(sample.schema));
  return out;
}

Result<FileInspection> inspect_native(const std::string& path) {
  Fd f;
  SV_ASSIGN(const uint64_t size, open_for_reading(f, path));
  // Files of 15 bytes or fewer are refused, which also keeps tail_len at 16 or more, so the
  // backward search below cannot start before the buffer.
  if (size <= 15) return make_error("SRVN file too small/corrupted");
  // Only the last min(size, 4096) bytes are read, so the footer must begin inside them.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<uint64_t>(size, 4096));
  std::vector<uint8_t> tail(tail_len);
  std::size_t got = 0;
  while (got < tail_len) {
    // pread may return fewer bytes than asked: the loop retries on EINTR and continues from where
    // it stopped, and a zero return means the file ended early.
    ssize_t r = ::pread(f.fd, tail.data() + got, tail_len - got, static_cast<off_t>(size - tail_len + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (r == 0) return make_error("failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  std::size_t start = SIZE_MAX;
  // Scans from the last possible start (tail_len - 4) down to 0, so the last occurrence of the
  // magic in the tail is the one taken.
  for (std::size_t i = tail_len - 4 + 1; i-- > 0;)
    if (std::memcmp(tail.data() + i, "SNR0", 4) == 0) { start = i; break; }
  if (start == SIZE_MAX) return make_error("Invalid SRVN file: Footer Magic SNR0 not found");
  auto footer = parse_srvn_footer(tail.data(), tail_len, start, FooterRead::Prefix);
  if (!footer.ok()) return make_error("Truncated footer");
  FileInspection out;
  out.rows_estimated = footer->total_rows;
  Schema schema;
  for (const auto& c : footer->columns) {
    schema.column_names.push_back(c.name);
    // Type codes 0 to 6 map directly to TypeTag with a zero second field; any larger code is
    // reported as UTF-8 text.
    schema.column_types.push_back(c.type_code <= 6 ? ColumnType{static_cast<TypeTag>(c.type_code), 0}
                                                   : ColumnType::utf8());
  }
  out.schema = std::make_shared<const Schema>(std::move(schema));
  return out;
}

}  // namespace

Result<FileInspection> inspect_file(const std::string& path, bool has_header, bool infer_types, uint8_t delimiter) {
  struct stat st;
  // Any stat failure, not only a missing file, is reported as File not found.
  if (::stat(path.c_str(), &st) != 0) return make_error(fmt::format("File not found: {}", path));
  std::string ext = lower_extension(path);
  if (ext == "csv" || ext == "txt" || ext == "dat") return inspect_csv(path, has_header, infer_types, delimiter);
  if (ext == "srvn") return inspect_native(path);
  if (ext == "parquet") return make_error("Parquet lazy scan not yet implemented in this module (use srvn_export logic)");
  return make_error(fmt::format("Unsupported file extension: .{}", ext));
}

std::string inspection_json(const Result<FileInspection>& r) {
  if (!r) {
    // The message may quote a path or a file's text: written as a JSON
    // string, repaired where it is not UTF-8.
    const std::string& message = r.error();
    std::string out = "{ \"status\": \"error\", \"message\": ";
    // A valid message is escaped as it is; otherwise utf8_lossy first replaces its invalid bytes.
    if (utf8_valid(reinterpret_cast<const uint8_t*>(message.data()), message.size())) json::write_string(out, message);
    else json::write_string(out, utf8_lossy(message));
    out += " }";
    return out;
  }
  // The braces are doubled because fmt reads single ones as replacement fields.
  return fmt::format("{{ \"status\": \"ok\", \"rows_estimated\": {}, \"schema\": {} }}", r->rows_estimated,
                     frame_schema_json(*r->schema));
}

}  // namespace sorvan
