#include "engine/formats/csv/block_source.h"

#include <sys/mman.h>

#include <algorithm>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "engine/base/parallel.h"
#include "engine/formats/csv/chunk_parser.h"
#include "engine/formats/csv/chunks.h"
#include "engine/formats/csv/scanner.h"
#include "engine/base/report.h"

namespace sorvan {

namespace {

// Chunks are capped so that the text of one column of one block stays well
// inside the 32-bit offsets.
constexpr uint64_t kMaxChunk = uint64_t{1} << 30;

// Chunks parsed together per batch, per worker thread.
constexpr std::size_t kChunksPerThread = 4;

constexpr std::size_t kPage = 4096;

// Bytes the header's width is looked for in.
constexpr std::size_t kHeaderLook = std::size_t{16} << 20;

// The pages of the mapped file around a reader that moves from front to
// back: the pages just ahead of the reading position are mapped in one call
// each (instead of one fault at a time; kernels without MADV_POPULATE_READ
// fault them in as read), and the pages left behind are dropped from this
// process (the page cache keeps them; a later read maps them again). So the
// file read so far never adds up in memory: each reader holds a few MiB of
// it, plus the record it is in. The parsed blocks hold copies of their text,
// never pointers into the mapping. A page that holds the start of the
// reader's range also holds the end of the range before it, which another
// reader may be parsing: whichever reader ends last drops it (a page dropped
// under a reader is only mapped again). The same holds for a file the page
// cache keeps in 2 MiB pieces, which a fault maps whole.
class PageWindow {
 public:
  // The reader starts at `begin`; pages are mapped ahead of it up to `limit`
  // at most (offsets in the mapping at `base`, which is page-aligned).
  PageWindow(const char* base, std::size_t begin, std::size_t limit)
      : base_(base), limit_(limit), dropped_(round_down(begin)), mapped_(begin) {
    at(begin);
  }
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  // Pages mapped ahead and never reached are dropped too.
  ~PageWindow() { drop_to(round_down(mapped_)); }

  // The reader has left everything before `pos` behind and reads on.
  void at(std::size_t pos) {
    drop_to(round_down(pos));
    const std::size_t ahead = std::min(limit_, pos + csv::kProgressBytes);
    if (ahead > mapped_) {
      populate(mapped_, ahead);
      mapped_ = ahead;
    }
  }
  // The reader has stopped at `pos`: every page it read goes (`pos` is at
  // most the text's size, so the last page is still the mapping's).
  void done(std::size_t pos) { drop_to(round_up(pos)); }

 private:
  static std::size_t round_down(std::size_t x) { return x & ~(kPage - 1); }
  static std::size_t round_up(std::size_t x) { return (x + kPage - 1) & ~(kPage - 1); }

  void drop_to(std::size_t to) {
    if (to <= dropped_) return;
    ::madvise(const_cast<char*>(base_) + dropped_, to - dropped_, MADV_DONTNEED);
    dropped_ = to;
  }
  void populate(std::size_t from, std::size_t to) const {
#ifdef MADV_POPULATE_READ
    from = round_down(from);
    ::madvise(const_cast<char*>(base_) + from, to - from, MADV_POPULATE_READ);
#else
    (void)from;
    (void)to;
#endif
  }

  const char* base_;
  std::size_t limit_;
  std::size_t dropped_;  // the whole pages before this offset are dropped
  std::size_t mapped_;   // the text before this offset has been mapped
};

}  // namespace

CsvBlockSource::CsvBlockSource(MappedFile file, std::string_view text, SchemaPtr schema,
                               const CsvReaderConfig& config)
    : file_(std::move(file)),
      text_(text),
      schema_(std::move(schema)),
      config_(config),
      quote_(csv::effective_quote(config)),
      misfits_(schema_->paired_count(), 0),
      repaired_(schema_->paired_count(), 0) {
  if (!file_.empty()) text_ = file_.text();
  pos_ = csv::bom_length(text_);
  header_pending_ = config_.has_header;
  if (header_pending_) {
    // The header's width: how many fields a record may hold when the schema
    // names only the leading ones. Empty lines before it are not records. A
    // header that does not end within the first kHeaderLook bytes is not
    // measured (the schema's width holds then), so opening never reads far.
    const std::string_view look = text_.substr(0, std::min<std::size_t>(text_.size(), kHeaderLook));
    csv::FieldScanner scan(look, config_.delimiter, quote_);
    auto ignore = [](std::size_t, const uint8_t*, std::size_t, bool) {};
    for (std::size_t at = pos_; at < look.size();) {
      at = scan.record(at, ignore);
      if (scan.last_end() == csv::RecordEnd::Blank) continue;
      const bool whole = at < look.size() || look.size() == text_.size();
      if (scan.last_end() == csv::RecordEnd::Line && whole) header_fields_ = scan.fields();
      break;
    }
  }
}

Result<std::unique_ptr<CsvBlockSource>> CsvBlockSource::open(const std::string& path, SchemaPtr schema,
                                                             const CsvReaderConfig& config) {
  auto file = MappedFile::open(path);
  if (!file) {
    const char* what = file.error_kind() == ErrorKind::NotFound ? "open" : "mmap";
    return make_error(file.error_kind(), fmt::format("Failed to {} CSV file '{}': {}", what, path, file.error()));
  }
  return std::unique_ptr<CsvBlockSource>(
      new CsvBlockSource(std::move(file).value(), std::string_view(), std::move(schema), config));
}

std::unique_ptr<CsvBlockSource> CsvBlockSource::over_text(std::string_view text, SchemaPtr schema,
                                                          const CsvReaderConfig& config) {
  return std::unique_ptr<CsvBlockSource>(new CsvBlockSource(MappedFile(), text, std::move(schema), config));
}

Result<std::optional<Block>> CsvBlockSource::next() {
  for (;;) {
    if (failed_) return *failed_;
    if (!ready_.empty()) {
      Block b = std::move(ready_.front());
      ready_.pop_front();
      return std::optional<Block>(std::move(b));
    }
    if (ended_) return std::optional<Block>();
    if (pos_ >= text_.size()) {
      ended_ = true;
      report_misfits();
      return std::optional<Block>();
    }
    auto st = parse_batch();
    if (!st) {
      failed_ = st.take_error();
      ready_.clear();
    }
  }
}

Status CsvBlockSource::parse_batch() {
  const std::size_t n = text_.size();
  const uint64_t cs = std::min<uint64_t>(config_.chunk_size, kMaxChunk);
  const std::size_t batch = std::max<std::size_t>(1, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) * kChunksPerThread);
  struct Range {
    std::size_t start, end;
  };
  std::vector<Range> ranges;
  const bool mapped = !file_.empty();
  for (std::size_t s = pos_; s < n && ranges.size() < batch;) {
    const std::size_t target = cs >= n - s ? n : s + static_cast<std::size_t>(cs);
    std::size_t e = n;
    if (target < n) {
      if (!quote_aware_) {
        e = csv::cut_after_line_end(text_, target);
      } else if (mapped) {
        // Reading whole records to find the cut goes through the chunk's
        // text (and past the target only as far as the record holding it).
        PageWindow window(text_.data(), s, std::min(n, target + 1));
        const csv::ReadProgress hook = [&window](std::size_t at) { window.at(at); };
        e = csv::cut_after_record(text_, s, target, config_.delimiter, quote_, &hook);
        window.done(e);
      } else {
        e = csv::cut_after_record(text_, s, target, config_.delimiter, quote_);
      }
    }
    if (e <= s) e = std::min(n, s + 1);
    ranges.push_back({s, e});
    s = e;
  }
  const bool skip_header = header_pending_;
  std::vector<csv::ChunkResult> results(ranges.size());
  parallel_each(ranges.size(), [&](std::size_t k) {
    const Range& r = ranges[k];
    const std::string_view chunk = text_.substr(r.start, r.end - r.start);
    if (!mapped) {
      results[k] = csv::parse_chunk(chunk, *schema_, config_, skip_header && k == 0, nullptr, header_fields_);
      return;
    }
    PageWindow window(text_.data(), r.start, r.end);
    const csv::ReadProgress hook = [&window, start = r.start](std::size_t at) { window.at(start + at); };
    results[k] = csv::parse_chunk(chunk, *schema_, config_, skip_header && k == 0, &hook, header_fields_);
    window.done(r.end);
  });
  for (std::size_t k = 0; k < results.size(); ++k) {
    csv::ChunkResult& r = results[k];
    const Range& range = ranges[k];
    if (r.stop == csv::ChunkStop::TooManyFields) {
      const uint64_t line = csv::line_number(text_, range.start + r.record_at);
      if (header_fields_ > schema_->paired_count())
        return make_error(ErrorKind::Corrupt, fmt::format("Line {} has {} fields, more than the {} fields of the header",
                                                          line, r.fields, header_fields_));
      return make_error(ErrorKind::Corrupt, fmt::format("Line {} has {} fields, more than the {} columns of the schema",
                                                        line, r.fields, schema_->paired_count()));
    }
    if (r.stop == csv::ChunkStop::OpenQuote && (range.end >= n || quote_aware_))
      return make_error(ErrorKind::Corrupt, fmt::format("Unterminated quoted field opened at line {}",
                                                        csv::line_number(text_, range.start + r.quote_at)));
    for (std::size_t c = 0; c < r.misfits.size() && c < misfits_.size(); ++c) misfits_[c] += r.misfits[c];
    for (std::size_t c = 0; c < r.repaired.size() && c < repaired_.size(); ++c) repaired_[c] += r.repaired[c];
    if (r.block.rows > 0) ready_.push_back(std::move(r.block));
    if (k == 0 && skip_header) header_pending_ = !r.header_read;
    if (r.stop == csv::ChunkStop::OpenQuote) {
      // The cut after this chunk fell inside a quoted field: read on from the
      // record that holds it, cutting after whole records from now on.
      pos_ = range.start + r.record_at;
      quote_aware_ = true;
      return ok_status();
    }
    pos_ = range.end;
    // A chunk of empty lines alone: the header is in a later chunk, which was
    // parsed as data. Parse on from here.
    if (header_pending_) return ok_status();
  }
  return ok_status();
}

void CsvBlockSource::report_misfits() const {
  for (std::size_t c = 0; c < misfits_.size(); ++c) {
    if (misfits_[c] != 0)
      report_misfit_values("[SorvaN Core] CSV", schema_->column_names[c], misfits_[c],
                           type_name(schema_->column_types[c]));
    if (repaired_[c] != 0) report_repaired_text("[SorvaN Core] CSV", schema_->column_names[c], repaired_[c]);
  }
}

}  // namespace sorvan
