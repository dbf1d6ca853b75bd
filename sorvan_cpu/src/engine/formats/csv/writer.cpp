#include "engine/formats/csv/writer.h"

#include "engine/io/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/quote.h"
#include "engine/base/utf8.h"
#include "engine/render/cells.h"

namespace sorvan {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

bool needs_quotes(std::string_view s) {
  for (char c : s)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Code point of the valid UTF-8 sequence of `len` bytes at p.
uint32_t code_point(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  uint32_t cp = p[0] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

// True when the (valid UTF-8) text begins or ends with a white-space
// character, which a reader trimming names would lose unless it is quoted.
bool has_outer_blank(std::string_view s) {
  if (s.empty()) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t bad = 0;
  const std::size_t first = utf8_sequence(u, s.size(), 0, bad);
  if (first && is_white_space(code_point(u, first))) return true;
  std::size_t last = s.size() - 1;
  while (last > 0 && (u[last] & 0xC0) == 0x80 && s.size() - last < 4) --last;
  const std::size_t width = utf8_sequence(u, s.size(), last, bad);
  return width == s.size() - last && is_white_space(code_point(u + last, width));
}

// Appends a text as a CSV field: quoted when it holds a comma, a quote or a
// line-end byte, when it is empty (an unquoted empty field is NULL), or when
// `always_quote` says so; a quote inside is doubled; invalid UTF-8 is
// replaced by U+FFFD.
void append_csv_text(std::string& out, std::string_view text, bool always_quote) {
  if (!is_ascii(text) && !utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    append_csv_text(out, utf8_lossy(text), always_quote);
    return;
  }
  if (!always_quote && !text.empty() && !needs_quotes(text)) {
    out.append(text);
    return;
  }
  append_double_quoted(out, text);
}

// Appends the text of one cell; NULL and unreadable cells are empty.
void append_csv_cell(std::string& out, const Column& c, uint64_t row) {
  if (cell_state(c, row) != CellState::Value) return;
  switch (c.dtype.tag) {
    case TypeTag::Int64: append_i64(out, cell_i64(c, row)); return;
    case TypeTag::Float64: append_plain_double(out, cell_f64(c, row)); return;
    case TypeTag::Boolean: out += cell_bool(c, row) ? "true" : "false"; return;
    case TypeTag::Date:
    case TypeTag::Timestamp: {
      const int64_t v = cell_i64(c, row);
      if (auto t = temporal_text(c.dtype.tag, v)) out += *t;
      else append_i64(out, v);  // beyond the calendar's years: the count
      return;
    }
    case TypeTag::Decimal: out += format_decimal(cell_i64(c, row), c.dtype.scale); return;
    case TypeTag::Utf8:
    case TypeTag::Json: append_csv_text(out, cell_bytes(c, row), c.dtype.tag == TypeTag::Json); return;
  }
}

}  // namespace

Result<std::unique_ptr<CsvFileWriter>> CsvFileWriter::create(const std::string& path) {
  std::unique_ptr<CsvFileWriter> w(new CsvFileWriter());
  w->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (w->fd_ < 0) return make_error(ErrorKind::Io, os_error_text(errno));
  w->buf_.reserve(kBufferSize + 4096);
  return w;
}

CsvFileWriter::~CsvFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the buffer out once it holds 64 KiB.
Status CsvFileWriter::maybe_flush() { return buf_.size() < kBufferSize ? ok_status() : flush(); }

Status CsvFileWriter::flush() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buf_.erase(0, done);
      return make_error(ErrorKind::Io, os_error_text(err));
    }
    done += static_cast<std::size_t>(w);
  }
  buf_.clear();
  return ok_status();
}

Status CsvFileWriter::write_header(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) buf_.push_back(',');
    append_csv_text(buf_, names[i], has_outer_blank(names[i]));
    SV_TRY(maybe_flush());
  }
  buf_.push_back('\n');
  return maybe_flush();
}

Status CsvFileWriter::write_rows(const Block& b) {
  for (uint64_t r = 0; r < b.rows; ++r) {
    for (std::size_t i = 0; i < b.columns.size(); ++i) {
      if (i) buf_.push_back(',');
      append_csv_cell(buf_, b.columns[i], r);
    }
    buf_.push_back('\n');
    SV_TRY(maybe_flush());
  }
  return ok_status();
}

Status CsvFileWriter::finish() {
  SV_TRY(flush());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return make_error(ErrorKind::Io, os_error_text(errno));
  return ok_status();
}

}  // namespace sorvan
