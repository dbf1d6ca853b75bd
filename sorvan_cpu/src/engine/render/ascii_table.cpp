/*
 * Renders a frame's first rows as a boxed text table. frame_to_ascii first gathers each shown
 * cell's text through cell_text into one row-major vector. It then sizes each column from the byte
 * lengths of its header and cells, capped at kMaxWidth. Last it writes a separator, a centred
 * header row, left-aligned body rows and a footer. Cells are cut by byte count in fit but padded
 * by character count, so each padded cell spans at least width characters.
 */
#include "engine/render/ascii_table.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/render/cells.h"

namespace sorvan {

namespace {

// Byte cap on a data column's width; the row-number column is not capped.
constexpr std::size_t kMaxWidth = 50;

// Fixed four decimals, so 2.5 prints as "2.5000".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.4f}", v);
}

// Characters (Unicode scalar values) of a UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx); "é" is two bytes but one
  // character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A text longer than `width` bytes cut to at most width - 3 bytes, on a
// character boundary, then "...".
std::string fit(std::string s, std::size_t width) {
  // With width 50 and a 60-byte text, the cut starts at 47 and steps back over continuation bytes,
  // so no multi-byte character is split before "..." is added.
  if (s.size() <= width) return s;
  std::size_t cut = width >= 3 ? width - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s.append("...");
  return s;
}

void pad_left_aligned(std::string& out, const std::string& s, std::size_t width) {
  out.append(s);
  const std::size_t chars = char_count(s);
  if (chars < width) out.append(width - chars, ' ');
}

// Odd padding puts the extra space on the right: a pad of 5 gives 2 spaces left and 3 right.
void pad_centred(std::string& out, const std::string& s, std::size_t width) {
  const std::size_t chars = char_count(s);
  const std::size_t pad = chars < width ? width - chars : 0;
  out.append(pad / 2, ' ');
  out.append(s);
  out.append(pad - pad / 2, ' ');
}

}  // namespace

// The state is checked first so the value accessors below only read cells that lie inside the data
// and offsets.
std::string cell_text(const Column& c, uint64_t row) {
  switch (cell_state(c, row)) {
    case CellState::Null: return {};
    case CellState::Short: return "?";
    case CellState::Broken: return "ERR";
    case CellState::Value: break;
  }
  std::string out;
  switch (c.dtype.tag) {
    case TypeTag::Int64: append_i64(out, cell_i64(c, row)); break;
    case TypeTag::Float64: out = float_text(cell_f64(c, row)); break;
    case TypeTag::Boolean: out = cell_bool(c, row) ? "true" : "false"; break;
    case TypeTag::Utf8:
    case TypeTag::Json: append_utf8_lossy(out, cell_bytes(c, row)); break;
    case TypeTag::Date:
    case TypeTag::Timestamp: {
      const int64_t v = cell_i64(c, row);
      // Outside the calendar's years the raw count is printed instead.
      if (auto t = temporal_text(c.dtype.tag, v)) out = std::move(*t);
      else append_i64(out, v);
      break;
    }
    case TypeTag::Decimal: out = format_decimal(cell_i64(c, row), c.dtype.scale); break;
  }
  return out;
}

std::string frame_to_ascii(const Frame& frame, uint64_t max_rows) {
  // Returns before the schema is touched.
  if (frame.total_rows == 0) return "\n[Empty SorvaN DataFrame]\n";
  const uint64_t shown = std::min(max_rows, frame.total_rows);
  const std::vector<std::string>& names = frame.schema->column_names;
  const std::size_t ncols = names.size();

  // Cell texts of the shown rows, row-major, row number first.
  std::vector<std::string> cells;
  // Each row holds ncols + 1 entries, the row number first.
  cells.reserve(static_cast<std::size_t>(shown) * (ncols + 1));
  uint64_t row = 0;
  for (const auto& b : frame.blocks) {
    // Row numbers run on across blocks, and both loops stop once shown rows are collected.
    for (uint64_t r = 0; r < b.rows && row < shown; ++r, ++row) {
      cells.push_back(fmt::format("{}", row));
      // A block with fewer columns than the schema shows "ERR" in the missing places.
      for (std::size_t j = 0; j < ncols; ++j)
        cells.push_back(j < b.columns.size() ? cell_text(b.columns[j], r) : std::string("ERR"));
    }
    if (row >= shown) break;
  }
  // Rows the blocks do not supply.
  for (; row < shown; ++row) {
    // Reached when the blocks hold fewer rows than total_rows says.
    cells.push_back(fmt::format("{}", row));
    for (std::size_t j = 0; j < ncols; ++j) cells.push_back("ERR");
  }

  std::vector<std::size_t> width(ncols + 1, 0);
  // Width of the largest row number shown: 100 rows end at 99, giving 2.
  width[0] = shown == 0 ? 1 : std::max<std::size_t>(1, fmt::formatted_size("{}", shown - 1));
  for (std::size_t j = 0; j < ncols; ++j) width[j + 1] = names[j].size();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Because entries are row-major with the row number first, i % (ncols + 1) gives the column;
    // column 0 is skipped since its width is already set.
    const std::size_t j = i % (ncols + 1);
    if (j > 0) width[j] = std::max(width[j], cells[i].size());
  }
  for (std::size_t j = 1; j <= ncols; ++j) width[j] = std::min(width[j], kMaxWidth);

  std::string out;
  out.reserve(ncols * shown * 10 + 256);
  std::string sep = "+";
  for (std::size_t w : width) {
    // Two extra dashes cover the space on each side of a cell.
    sep.append(w + 2, '-');
    sep.push_back('+');
  }
  sep.push_back('\n');

  out.append(sep);
  out.push_back('|');
  for (std::size_t j = 0; j <= ncols; ++j) {
    out.push_back(' ');
    pad_centred(out, j == 0 ? std::string("#") : fit(names[j - 1], width[j]), width[j]);
    out.append(" |");
  }
  out.push_back('\n');
  out.append(sep);
  for (uint64_t r = 0; r < shown; ++r) {
    out.push_back('|');
    for (std::size_t j = 0; j <= ncols; ++j) {
      out.push_back(' ');
      // Each cell text is moved, since it is not read again.
      pad_left_aligned(out, fit(std::move(cells[r * (ncols + 1) + j]), width[j]), width[j]);
      out.append(" |");
    }
    out.push_back('\n');
  }
  out.append(sep);
  // The size footer appears only when every row fits; otherwise the text says how many of how many
  // rows were shown.
  if (frame.total_rows <= max_rows)
    out.append(fmt::format("\n[{} rows x {} columns]\n", frame.total_rows, ncols));
  else
    out.append(fmt::format("\n... showing top {} of {} rows ...\n", max_rows, frame.total_rows));
  return out;
}

}  // namespace sorvan
