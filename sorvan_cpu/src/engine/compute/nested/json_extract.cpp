// json_extract: the value at a dotted key path in each row's JSON object.
#include <fmt/format.h>

#include "engine/base/json_scan.h"
#include "engine/base/parallel.h"
#include "engine/compute/nested/json_cells.h"
#include "engine/compute/nested/nested.h"

namespace sorvan::nested {

Result<Frame> json_extract(const Frame& frame, std::string_view column, std::string_view path) {
  SV_ASSIGN(const std::size_t index, json_column_index(frame, column));
  std::vector<std::string_view> segments;
  for (std::size_t at = 0;;) {
    const std::size_t dot = path.find('.', at);
    segments.push_back(path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  const TextCells cells = TextCells::of(frame, index);
  const uint64_t n = cells.rows();
  const std::size_t chunks = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<TextPiece> pieces(chunks);
  parallel_each(chunks, [&](std::size_t k) {
    TextPiece& out = pieces[k];
    const uint64_t b = k * kChunkRows, e = std::min(n, b + kChunkRows);
    out.ends.reserve(e - b);
    cells.each(b, e, [&](uint64_t, std::string_view text, bool valid) {
      if (!valid) return out.push_null();
      json::Slice found;
      bool have = false;
      if (!json::find_path(text, segments, found, have) || !have || found.kind == json::Kind::Null)
        return out.push_null();
      json::append_element(out.bytes, found);
      out.end_row();
    });
  });
  Result<Column> joined = join_pieces(pieces);
  if (!joined) return joined.take_error();
  std::string name = fmt::format("{}_{}", column, path);
  for (std::size_t i = column.size() + 1; i < name.size(); ++i)
    if (name[i] == '.') name[i] = '_';
  std::vector<Column> cols;
  cols.push_back(std::move(joined).value());
  return frame_from_block(make_block({std::move(name)}, std::move(cols)));
}

}  // namespace sorvan::nested
