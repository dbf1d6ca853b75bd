#include "engine/connectors/rest/csv_body.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/formats/csv/block_source.h"
#include "engine/formats/csv/fields.h"
#include "engine/formats/csv/scanner.h"

namespace sorvan::rest {

namespace {

constexpr uint8_t kComma = ',';
constexpr int kQuote = '"';
// Records read ahead to guess which columns are numbers.
constexpr std::size_t kSampleRecords = 1000;

struct TextBlocks {
  std::vector<Block> blocks;
  std::vector<uint64_t> misfits;  // per column; any non-zero: the guess was wrong
};

// Every block of the records after the header, each column read as its type.
// Stops at the first block that shows a field not fitting its column (the
// caller reads again with that column as text), before the reader's own
// report of such fields.
Result<TextBlocks> read_blocks(std::string_view body, const std::vector<ColumnType>& types) {
  auto schema = std::make_shared<Schema>();
  for (std::size_t i = 0; i < types.size(); ++i) {
    schema->column_names.push_back(fmt::format("c{}", i));
    schema->column_types.push_back(types[i]);
  }
  CsvReaderConfig config;
  config.has_header = true;
  auto source = CsvBlockSource::over_text(body, schema, config);
  TextBlocks out;
  for (;;) {
    const auto& misfits = source->misfits();
    if (std::any_of(misfits.begin(), misfits.end(), [](uint64_t n) { return n != 0; })) {
      out.misfits = misfits;
      return out;
    }
    auto b = source->next();
    if (!b) return b.take_error();
    if (!*b) break;
    out.blocks.push_back(std::move(**b));
  }
  return out;
}

// The most fields any record holds.
std::size_t widest_record(std::string_view text) {
  csv::FieldScanner fs(text, kComma, kQuote);
  std::size_t widest = 0, pos = 0;
  while (pos < text.size()) {
    pos = fs.record(pos, [](std::size_t, const uint8_t*, std::size_t, bool) {});
    widest = std::max(widest, fs.fields());
  }
  return widest;
}

// Column guesses from the first records after `pos`: Float64 unless a
// non-empty field does not read as a number.
std::vector<ColumnType> guess_types(std::string_view body, std::size_t pos, std::size_t ncols) {
  std::vector<ColumnType> types(ncols, ColumnType::float64());
  csv::FieldScanner fs(body, kComma, kQuote);
  for (std::size_t n = 0; pos < body.size() && n < kSampleRecords; ++n) {
    pos = fs.record(pos, [&](std::size_t i, const uint8_t* p, std::size_t len, bool) {
      if (i >= ncols || len == 0 || types[i].tag == TypeTag::Utf8) return;
      double d;
      if (!csv::parse_float64(std::string_view(reinterpret_cast<const char*>(p), len), d))
        types[i] = ColumnType::utf8();
    });
  }
  return types;
}

// Column `index` of every block as one column.
Status join_column(std::vector<Block>& blocks, std::size_t index, ColumnType type, uint64_t rows, Column& out) {
  if (blocks.size() == 1) {
    out = std::move(blocks[0].columns[index]);
    return ok_status();
  }
  const bool text = type.tag == TypeTag::Utf8;
  uint64_t bytes = 0;
  bool any_null = false;
  for (const Block& b : blocks) {
    const Column& src = b.columns[index];
    bytes += text ? (src.len ? (*src.offsets)[src.len] - (*src.offsets)[0] : 0) : src.len * 8;
    any_null = any_null || src.validity.has_value();
  }
  if (text && bytes > UINT32_MAX) return make_error(ErrorKind::Unsupported, "a column holds more than 4 GiB of text");
  // Built in place: `out` is the caller's column.
  out = Column(type);
  out.len = rows;
  out.data.resize(bytes);
  if (text) out.offsets.emplace(rows + 1);
  if (any_null) out.validity.emplace(rows);
  uint64_t at = 0, base = 0;
  if (text) (*out.offsets)[0] = 0;
  for (const Block& b : blocks) {
    const Column& src = b.columns[index];
    if (src.len == 0) continue;
    if (text) {
      const uint32_t* so = src.offsets->data();
      uint32_t* off = out.offsets->data();
      std::memcpy(out.data.data() + base, src.data.data() + so[0], so[src.len] - so[0]);
      for (uint64_t r = 0; r < src.len; ++r) off[at + r + 1] = static_cast<uint32_t>(base + so[r + 1] - so[0]);
      base += so[src.len] - so[0];
    } else {
      std::memcpy(out.data.data() + at * 8, src.data.data(), src.len * 8);
    }
    if (any_null) {
      if (src.validity) std::memcpy(out.validity->data() + at, src.validity->data(), src.len);
      else std::memset(out.validity->data() + at, 1, src.len);
    }
    at += src.len;
  }
  return ok_status();
}

}  // namespace

Result<Frame> read_csv_body(std::string_view body) {
  std::size_t pos = csv::bom_length(body);
  csv::FieldScanner header_scan(body, kComma, kQuote);
  std::vector<std::string> names;
  while (pos < body.size() && names.empty()) {
    pos = header_scan.record(pos, [&](std::size_t, const uint8_t* p, std::size_t n, bool) {
      names.emplace_back(reinterpret_cast<const char*>(p), n);
    });
  }
  if (names.empty()) return Frame();

  std::vector<ColumnType> types = guess_types(body, pos, names.size());
  bool widened = false;
  TextBlocks read;
  for (;;) {
    auto r = read_blocks(body, types);
    if (!r) {
      // A record wider than the header: read again with room for its
      // fields, which are then dropped.
      const std::size_t widest = widened ? 0 : widest_record(body);
      if (widest <= types.size()) return make_error(r.error_kind(), "rest_reader: CSV body: " + r.error());
      types.resize(widest, ColumnType::utf8());
      widened = true;
      continue;
    }
    if (r->misfits.empty()) {
      read = std::move(r).value();
      break;
    }
    // A column guessed as numbers holds text further on: read it as text.
    for (std::size_t i = 0; i < r->misfits.size(); ++i) {
      if (r->misfits[i] == 0) continue;
      if (types[i].tag == TypeTag::Utf8)  // text fits any field but one beyond the 32-bit offsets
        return make_error(ErrorKind::Unsupported, "rest_reader: CSV body: a column holds more than 4 GiB of text");
      types[i] = ColumnType::utf8();
    }
  }
  uint64_t rows = 0;
  for (const Block& b : read.blocks) rows += b.rows;

  // Distinct names in order of first appearance, each taking its last field.
  std::vector<std::string> out_names;
  std::vector<std::size_t> source_index;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = std::find(out_names.begin(), out_names.end(), names[i]);
    if (it == out_names.end()) {
      out_names.push_back(names[i]);
      source_index.push_back(i);
    } else {
      source_index[static_cast<std::size_t>(it - out_names.begin())] = i;
    }
  }
  std::vector<Column> columns(out_names.size());
  std::vector<Status> faults(out_names.size());
  parallel_each(out_names.size(), [&](std::size_t k) {
    const std::size_t i = source_index[k];
    faults[k] = join_column(read.blocks, i, types[i], rows, columns[k]);
  });
  std::vector<SchemaField> fields;
  for (std::size_t k = 0; k < out_names.size(); ++k) {
    if (!faults[k])
      return make_error(ErrorKind::Unsupported, fmt::format("rest_reader: column '{}': {}", out_names[k], faults[k].error()));
    fields.push_back({out_names[k], types[source_index[k]]});
  }
  return single_block_frame(std::move(fields), std::move(columns), out_names, rows);
}

}  // namespace sorvan::rest
