// unnest: one text column per key of a column of JSON objects.
//
// Each chunk of rows is parsed once: the chunk numbers the keys it meets in
// order of first appearance and keeps, per row, the element texts of its
// members. The chunks' key lists, taken in chunk order, give the result's key
// order (first appearance over all rows); each chunk then lays out one text
// piece per key it holds, and the pieces of a key are joined into its column.
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/nested/json_cells.h"
#include "engine/compute/nested/nested.h"
#include "engine/compute/take.h"

namespace sorvan::nested {

namespace {

struct Entry {
  uint32_t key;   // chunk-local key id
  bool null;      // JSON null
  uint64_t begin;
  uint64_t len;
};

struct Chunk {
  uint64_t first = 0;
  uint64_t rows = 0;
  std::vector<std::string> keys;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint32_t> row_end;  // end of each row's entries
  std::vector<Entry> entries;
  std::string bytes;
  std::vector<uint32_t> global;      // local id -> key id
  std::vector<TextPiece> pieces;     // per local id
};

}  // namespace

Result<Frame> unnest(const Frame& frame, std::string_view column) {
  SV_ASSIGN(const std::size_t index, json_column_index(frame, column));
  const TextCells cells = TextCells::of(frame, index);
  const uint64_t n = cells.rows();
  const std::size_t count = static_cast<std::size_t>((n + kChunkRows - 1) / kChunkRows);
  std::vector<Chunk> chunks(count);
  parallel_each(count, [&](std::size_t k) {
    Chunk& ch = chunks[k];
    ch.first = k * kChunkRows;
    const uint64_t e = std::min(n, ch.first + kChunkRows);
    ch.rows = e - ch.first;
    ch.row_end.reserve(ch.rows);
    std::size_t text_bytes = 0;
    cells.each(ch.first, e, [&](uint64_t, std::string_view text, bool) { text_bytes += text.size(); });
    ch.bytes.reserve(text_bytes);
    ch.entries.reserve(ch.rows * 4);
    cells.each(ch.first, e, [&](uint64_t, std::string_view text, bool valid) {
      if (valid) {
        auto parsed = json::parse(text);
        if (parsed && parsed->is_object()) {
          const json::Value& v = *parsed;
          for (std::size_t i = 0; i < v.keys.size() && i < v.items.size(); ++i) {
            auto [it, fresh] = ch.ids.try_emplace(v.keys[i], static_cast<uint32_t>(ch.keys.size()));
            if (fresh) ch.keys.push_back(v.keys[i]);
            Entry en{it->second, v.items[i].is_null(), ch.bytes.size(), 0};
            if (!en.null) append_element(ch.bytes, v.items[i]);
            en.len = ch.bytes.size() - en.begin;
            ch.entries.push_back(en);
          }
        }
      }
      ch.row_end.push_back(static_cast<uint32_t>(ch.entries.size()));
    });
  });

  // Key order: first appearance over the rows.
  std::vector<std::string> keys;
  std::unordered_map<std::string, uint32_t> key_id;
  for (Chunk& ch : chunks) {
    ch.global.resize(ch.keys.size());
    for (std::size_t l = 0; l < ch.keys.size(); ++l) {
      auto [it, fresh] = key_id.try_emplace(ch.keys[l], static_cast<uint32_t>(keys.size()));
      if (fresh) keys.push_back(ch.keys[l]);
      ch.global[l] = it->second;
    }
  }
  if (keys.empty()) return make_error(fmt::format("Column '{}' contains no JSON objects to unnest", column));

  const VastaSchema& schema = *frame.schema;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < schema.paired_count(); ++i)
    if (i != index) names.push_back(schema.column_names[i]);
  const std::size_t others = names.size();
  for (const std::string& key : keys) {
    std::string name = fmt::format("{}_{}", column, key);
    if (std::find(names.begin(), names.end(), name) != names.end())
      return make_error(fmt::format("Failed to add column '{}': Column '{}' already exists.", name, name));
    names.push_back(std::move(name));
  }

  // One text piece per chunk and key it holds; a key repeated within an
  // object keeps its last value.
  parallel_each(count, [&](std::size_t k) {
    Chunk& ch = chunks[k];
    ch.pieces.resize(ch.keys.size());
    for (TextPiece& p : ch.pieces) {
      p.ends.reserve(ch.rows);
      p.valid.reserve(ch.rows);
    }
    uint32_t at = 0;
    for (uint64_t r = 0; r < ch.rows; ++r) {
      for (; at < ch.row_end[r]; ++at) {
        const Entry& en = ch.entries[at];
        TextPiece& p = ch.pieces[en.key];
        while (p.rows() < r) p.push_null();
        if (p.rows() == r + 1) p.pop_row();
        if (en.null) p.push_null();
        else p.push_text(std::string_view(ch.bytes).substr(en.begin, en.len));
      }
    }
    for (TextPiece& p : ch.pieces)
      while (p.rows() < ch.rows) p.push_null();
    ch.entries = {};
    ch.bytes = {};
  });

  std::vector<Column> cols(names.size());
  Buffer<uint64_t> all(n);
  std::iota(all.begin(), all.end(), uint64_t{0});
  std::size_t out = 0;
  for (std::size_t i = 0; i < schema.paired_count(); ++i) {
    if (i == index) continue;
    SV_ASSIGN(cols[out], take_column(frame, i, all.span()));
    ++out;
  }
  // parts[g][k]: the piece of key g in chunk k, or null.
  std::vector<std::vector<const TextPiece*>> parts(keys.size(), std::vector<const TextPiece*>(count, nullptr));
  std::vector<uint64_t> null_rows(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    null_rows[k] = chunks[k].rows;
    for (std::size_t l = 0; l < chunks[k].global.size(); ++l) parts[chunks[k].global[l]][k] = &chunks[k].pieces[l];
  }
  std::vector<Result<Column>> made(keys.size(), Result<Column>(Column()));
  parallel_each(keys.size(), [&](std::size_t g) { made[g] = join_pieces(parts[g], null_rows); });
  for (std::size_t g = 0; g < keys.size(); ++g) {
    if (!made[g]) return made[g].take_error();
    cols[others + g] = std::move(made[g]).value();
  }
  return frame_from_block(make_block(std::move(names), std::move(cols)));
}

}  // namespace sorvan::nested
