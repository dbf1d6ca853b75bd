// explode: one row per element of each row's JSON array.
#include <numeric>

#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/compute/nested/json_cells.h"
#include "engine/compute/nested/nested.h"
#include "engine/compute/take.h"

namespace sorvan::nested {

Result<Frame> explode(const Frame& frame, std::string_view column) {
  SV_ASSIGN(const std::size_t index, json_column_index(frame, column));
  const TextCells cells = TextCells::of(frame, index);
  const uint64_t n = cells.rows();
  const std::size_t chunks = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<TextPiece> pieces(chunks);
  std::vector<std::vector<uint64_t>> sources(chunks);
  parallel_each(chunks, [&](std::size_t k) {
    TextPiece& out = pieces[k];
    std::vector<uint64_t>& src = sources[k];
    const uint64_t b = k * kChunkRows, e = std::min(n, b + kChunkRows);
    out.ends.reserve(e - b);
    src.reserve(e - b);
    cells.each(b, e, [&](uint64_t row, std::string_view text, bool valid) {
      if (!valid) {
        out.push_null();
        src.push_back(row);
        return;
      }
      auto parsed = json::parse(text);
      if (!parsed) {
        append_utf8_lossy(out.bytes, text);
        out.end_row();
        src.push_back(row);
        return;
      }
      const json::Value& v = *parsed;
      if (v.is_array() && !v.items.empty()) {
        for (const json::Value& item : v.items) {
          if (item.is_null()) out.push_null();
          else {
            append_element(out.bytes, item);
            out.end_row();
          }
          src.push_back(row);
        }
        return;
      }
      if (v.is_null() || v.is_array()) out.push_null();
      else {
        append_element(out.bytes, v);
        out.end_row();
      }
      src.push_back(row);
    });
  });
  SV_ASSIGN(Column exploded, join_pieces(pieces));
  Buffer<uint64_t> positions;
  positions.reserve(exploded.len);
  for (const auto& s : sources) positions.append(s.data(), s.size());
  sources.clear();
  pieces.clear();

  const VastaSchema& schema = *frame.schema;
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (std::size_t i = 0; i < schema.paired_count(); ++i) {
    if (i == index) continue;
    SV_ASSIGN(Column c, take_column(frame, i, positions.span()));
    names.push_back(schema.column_names[i]);
    cols.push_back(std::move(c));
  }
  names.emplace_back(column);
  cols.push_back(std::move(exploded));
  return frame_from_block(make_block(std::move(names), std::move(cols)));
}

}  // namespace sorvan::nested
