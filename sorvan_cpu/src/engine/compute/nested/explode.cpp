// explode: one row per element of each row's JSON array.
#include <numeric>

#include "engine/base/json_scan.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/compute/nested/json_column.h"
#include "engine/compute/nested/nested.h"
#include "engine/compute/take.h"

namespace sorvan::nested {

Result<Frame> explode(const Frame& frame, std::string_view column) {
  // Errors from json_column_index, such as an unknown or unsuitable column, are returned as they
  // are.
  SV_ASSIGN(const std::size_t index, json_column_index(frame, column));
  const TextCells cells = TextCells::of(frame, index);
  const uint64_t n = cells.rows();
  const Schema& schema = *frame.schema;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < schema.paired_count(); ++i)
    if (i != index) others.push_back(i);
  // Each element's source row, only when other columns are carried along.
  const bool track_rows = !others.empty();
  // Chunks are built in parallel, each into its own TextChunk and source list, and are joined in
  // chunk order, so output rows keep the input order.
  const std::size_t chunks = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<TextChunk> built(chunks);
  std::vector<std::vector<uint64_t>> sources(chunks);
  parallel_each(chunks, [&](std::size_t k) {
    TextChunk& out = built[k];
    std::vector<uint64_t>& src = sources[k];
    const uint64_t b = k * kChunkRows, e = std::min(n, b + kChunkRows);
    // Room for two elements a row and for every byte of the chunk's texts
    // (an element's text is never longer than its array's).
    uint64_t text_bytes = 0;
    cells.each(b, e, [&](uint64_t, std::string_view text, bool) { text_bytes += text.size(); });
    out.bytes.reserve(text_bytes);
    out.ends.reserve(2 * (e - b));
    if (track_rows) src.reserve(2 * (e - b));
    std::vector<json::Slice> items;
    // Each input cell becomes one or more output rows. A NULL cell, a JSON null or an empty array
    // gives one NULL row. Text that does not scan as JSON is kept as one row of lossily decoded
    // UTF-8. A non-empty array gives one row per element, with null elements as NULL. Any other
    // value gives one row holding that value.
    cells.each(b, e, [&](uint64_t row, std::string_view text, bool valid) {
      if (!valid) {
        out.push_null();
        if (track_rows) src.push_back(row);
        return;
      }
      json::Scanner s(text);
      json::Kind kind = json::Kind::Null;
      json::Slice whole;
      items.clear();
      bool ok = s.peek(kind);
      if (ok && kind == json::Kind::Array) {
        if (s.open_array()) {
          while (s.next_item()) {
            json::Slice item;
            // A failed item stops the loop; the finish call below then decides whether the whole
            // text counts as JSON.
            if (!s.value(item)) break;
            items.push_back(item);
          }
        }
        ok = s.finish();
      } else if (ok) {
        ok = s.value(whole) && s.finish();
      }
      if (!ok) {
        append_utf8_lossy(out.bytes, text);
        out.end_row();
        if (track_rows) src.push_back(row);
        return;
      }
      if (kind == json::Kind::Array && !items.empty()) {
        for (const json::Slice& item : items) {
          if (item.kind == json::Kind::Null) out.push_null();
          else {
            json::append_element(out.bytes, item);
            out.end_row();
          }
        }
        // One source entry per element keeps `src` aligned one-to-one with the rows just pushed.
        if (track_rows) src.insert(src.end(), items.size(), row);
        return;
      }
      if (kind == json::Kind::Null || kind == json::Kind::Array) out.push_null();
      else {
        json::append_element(out.bytes, whole);
        out.end_row();
      }
      if (track_rows) src.push_back(row);
    });
  });
  SV_ASSIGN(Column exploded, join_text_chunks(built));
  built.clear();
  Buffer<uint64_t> positions;
  if (track_rows) {
    positions.reserve(exploded.len);
    // Sources are concatenated in chunk order, matching join_text_chunks, so positions[i] is the
    // input row of exploded row i. When nothing else is carried along, positions stays empty and
    // no gather runs.
    for (const auto& s : sources) positions.append(s.data(), s.size());
  }
  sources.clear();

  std::vector<std::string> names;
  std::vector<Column> cols;
  // The other columns are gathered side by side, each gather parallel too.
  std::vector<Result<Column>> taken(others.size(), Result<Column>(Column()));
  parallel_each(others.size(), [&](std::size_t j) { taken[j] = take_column(frame, others[j], positions.span()); });
  for (std::size_t j = 0; j < others.size(); ++j) {
    if (!taken[j]) return taken[j].take_error();
    names.push_back(schema.column_names[others[j]]);
    cols.push_back(std::move(taken[j]).value());
  }
  // The exploded column keeps its name and is placed after all the other columns.
  names.emplace_back(column);
  cols.push_back(std::move(exploded));
  return frame_from_block(make_block(std::move(names), std::move(cols)));
}

}  // namespace sorvan::nested
