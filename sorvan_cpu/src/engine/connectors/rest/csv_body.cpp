#include "engine/connectors/rest/csv_body.h"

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

// Every block of the records after the header, each column read as Utf8 text.
Result<std::vector<VastaBlock>> read_text_blocks(std::string_view body, std::size_t ncols) {
  auto schema = std::make_shared<VastaSchema>();
  for (std::size_t i = 0; i < ncols; ++i) {
    schema->column_names.push_back(fmt::format("c{}", i));
    schema->column_types.push_back(ColumnType::utf8());
  }
  CsvReaderConfig config;
  config.has_header = true;
  auto source = CsvBlockSource::over_text(body, schema, config);
  std::vector<VastaBlock> blocks;
  for (;;) {
    auto b = source->next();
    if (!b) return b.take_error();
    if (!*b) break;
    blocks.push_back(std::move(**b));
  }
  return blocks;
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

bool cell_valid(const Column& c, uint64_t r) { return !c.validity || (*c.validity)[r] != 0; }

// Column `index` of every block as one Float64 column, when each non-empty
// valid text reads as a number.
bool as_float64(const std::vector<VastaBlock>& blocks, std::size_t index, uint64_t rows, Column& out) {
  Column c(ColumnType::float64());
  c.len = rows;
  c.data.resize(rows * 8);
  double* v = reinterpret_cast<double*>(c.data.data());
  bool any_null = false;
  uint64_t at = 0;
  for (const VastaBlock& b : blocks) {
    const Column& src = b.columns[index];
    for (uint64_t r = 0; r < src.len; ++r, ++at) {
      std::string_view s = src.text(r);
      if (!cell_valid(src, r) || s.empty()) {
        if (!any_null) {
          c.validity.emplace(rows);
          std::memset(c.validity->data(), 1, rows);
          any_null = true;
        }
        (*c.validity)[at] = 0;
        v[at] = 0;
        continue;
      }
      if (!csv::parse_float64(s, v[at])) return false;
    }
  }
  out = std::move(c);
  return true;
}

// Column `index` of every block joined into one Utf8 column.
Status join_text(std::vector<VastaBlock>& blocks, std::size_t index, uint64_t rows, Column& out) {
  if (blocks.size() == 1) {
    out = std::move(blocks[0].columns[index]);
    return ok_status();
  }
  uint64_t bytes = 0;
  bool any_null = false;
  for (const VastaBlock& b : blocks) {
    const Column& src = b.columns[index];
    bytes += src.len ? (*src.offsets)[src.len] : 0;
    any_null = any_null || src.validity.has_value();
  }
  if (bytes > UINT32_MAX) return make_error(ErrorKind::Unsupported, "a column holds more than 4 GiB of text");
  Column c(ColumnType::utf8());
  c.len = rows;
  c.data.resize(bytes);
  c.offsets.emplace(rows + 1);
  if (any_null) c.validity.emplace(rows);
  uint32_t* off = c.offsets->data();
  off[0] = 0;
  uint64_t at = 0, base = 0;
  for (const VastaBlock& b : blocks) {
    const Column& src = b.columns[index];
    if (src.len == 0) continue;
    const uint32_t* so = src.offsets->data();
    std::memcpy(c.data.data() + base, src.data.data() + so[0], so[src.len] - so[0]);
    for (uint64_t r = 0; r < src.len; ++r) off[at + r + 1] = static_cast<uint32_t>(base + so[r + 1] - so[0]);
    if (any_null) {
      if (src.validity) std::memcpy(c.validity->data() + at, src.validity->data(), src.len);
      else std::memset(c.validity->data() + at, 1, src.len);
    }
    base += so[src.len] - so[0];
    at += src.len;
  }
  out = std::move(c);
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

  std::size_t ncols = names.size();
  auto blocks = read_text_blocks(body, ncols);
  if (!blocks) {
    // A record wider than the header: read again with room for its fields,
    // which are then dropped.
    const std::size_t widest = widest_record(body);
    if (widest > ncols) {
      ncols = widest;
      blocks = read_text_blocks(body, ncols);
    }
    if (!blocks) return make_error(blocks.error_kind(), "rest_reader: CSV body: " + blocks.error());
  }
  uint64_t rows = 0;
  for (const VastaBlock& b : *blocks) rows += b.rows;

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
    if (as_float64(*blocks, source_index[k], rows, columns[k])) return;
    faults[k] = join_text(*blocks, source_index[k], rows, columns[k]);
  });
  for (std::size_t k = 0; k < faults.size(); ++k)
    if (!faults[k]) return make_error(ErrorKind::Unsupported, fmt::format("rest_reader: column '{}': {}", out_names[k], faults[k].error()));
  std::vector<SchemaField> fields;
  for (std::size_t k = 0; k < out_names.size(); ++k) fields.push_back({out_names[k], columns[k].dtype});
  return single_block_frame(std::move(fields), std::move(columns), out_names, rows);
}

}  // namespace sorvan::rest
