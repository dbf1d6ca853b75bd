#include "engine/formats/csv/writer.h"

#include "engine/io/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "engine/formats/inspect.h"
#include "engine/base/calendar.h"
#include "engine/base/utf8.h"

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

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
  // Shortest text that reads back to the same value, without exponent.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Timestamps the calendar text covers; others are written as their count.
constexpr int64_t kDayMicros = 86400LL * 1000000LL;
const int64_t kFirstMicros = days_from_civil(kMinYear, 1, 1) * kDayMicros;
const int64_t kLastMicros = (days_from_civil(kMaxYear, 12, 31) + 1) * kDayMicros - 1;

int64_t fixed_value(const Column& c, uint64_t row) {
  int64_t v;
  std::memcpy(&v, c.data.data() + row * 8, 8);
  return v;
}

// A file descriptor with a 64 KiB write buffer.
class BufferedFile {
 public:
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& path, std::string& err) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) { err = os_error_text(errno); return false; }
    buf_.reserve(kBufferSize + 4096);
    return true;
  }
  std::string& buffer() { return buf_; }
  // Writes the buffer out once it holds 64 KiB.
  bool maybe_flush(std::string& err) { return buf_.size() < kBufferSize || flush(err); }
  bool flush(std::string& err) {
    std::size_t done = 0;
    while (done < buf_.size()) {
      ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = os_error_text(errno);
        buf_.erase(0, done);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    buf_.clear();
    return true;
  }
  bool close(std::string& err) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) { err = os_error_text(errno); return false; }
    return true;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

void append_csv_text(std::string& out, std::string_view text, bool always_quote) {
  if (!is_ascii(text) && !utf8_error(text).empty()) {
    std::string clean = utf8_lossy(text);
    append_csv_text(out, clean, always_quote);
    return;
  }
  if (!always_quote && !needs_quotes(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      out.append(text.substr(from, i + 1 - from));
      out.push_back('"');
      from = i + 1;
    }
  }
  out.append(text.substr(from));
  out.push_back('"');
}

void append_csv_cell(std::string& out, const Column& c, uint64_t row) {
  if (!c.is_valid(row)) return;  // NULL: empty field
  switch (c.dtype.tag) {
    case TypeTag::Int64:
      if (row < c.len && (row + 1) * 8 <= c.data.size()) append_int(out, fixed_value(c, row));
      return;
    case TypeTag::Float64:
      if (row < c.len && (row + 1) * 8 <= c.data.size()) {
        double d;
        std::memcpy(&d, c.data.data() + row * 8, 8);
        append_double(out, d);
      }
      return;
    case TypeTag::Boolean:
      if (row < c.data.size()) out += c.data[row] ? "true" : "false";
      return;
    case TypeTag::Date:
      if (row < c.len && (row + 1) * 8 <= c.data.size()) {
        int64_t v = fixed_value(c, row);
        if (auto s = format_date(v)) out += *s;
        else append_int(out, v);  // beyond the calendar's years: the day count
      }
      return;
    case TypeTag::Timestamp:
      if (row < c.len && (row + 1) * 8 <= c.data.size()) {
        int64_t v = fixed_value(c, row);
        std::optional<std::string> s;
        if (v >= kFirstMicros && v <= kLastMicros) s = format_timestamp(v, true);
        if (s) out += *s;
        else append_int(out, v);  // beyond the calendar's years: the microseconds
      }
      return;
    case TypeTag::Decimal:
      if (row < c.len && (row + 1) * 8 <= c.data.size()) out += format_decimal(fixed_value(c, row), c.dtype.scale);
      return;
    case TypeTag::Utf8:
    case TypeTag::Json: {
      if (!c.offsets || row + 1 >= c.offsets->size()) return;
      uint32_t lo = (*c.offsets)[row], hi = (*c.offsets)[row + 1];
      if (lo > hi || hi > c.data.size()) return;
      std::string_view text(reinterpret_cast<const char*>(c.data.data()) + lo, hi - lo);
      append_csv_text(out, text, c.dtype.tag == TypeTag::Json);
      return;
    }
  }
}

CsvWriteResult write_csv_file(const Frame& frame, const std::string& path) {
  CsvWriteResult res;
  BufferedFile f;
  if (!f.open(path, res.error)) { res.step = CsvWriteStep::Create; return res; }
  std::string& out = f.buffer();
  const auto& names = frame.schema->column_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    append_csv_text(out, names[i], false);
    if (!f.maybe_flush(res.error)) { res.step = CsvWriteStep::Header; return res; }
  }
  out.push_back('\n');
  if (!f.maybe_flush(res.error)) { res.step = CsvWriteStep::Header; return res; }
  for (const auto& b : frame.blocks) {
    for (uint64_t r = 0; r < b.rows; ++r) {
      for (std::size_t i = 0; i < b.columns.size(); ++i) {
        if (i) out.push_back(',');
        append_csv_cell(out, b.columns[i], r);
      }
      out.push_back('\n');
      if (!f.maybe_flush(res.error)) { res.step = CsvWriteStep::Rows; return res; }
    }
  }
  if (!f.flush(res.error) || !f.close(res.error)) { res.step = CsvWriteStep::Flush; return res; }
  return res;
}

}  // namespace sorvan
