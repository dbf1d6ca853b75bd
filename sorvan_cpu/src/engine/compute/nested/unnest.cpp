// unnest: one text column per key of a column of JSON objects.
//
// Each chunk of rows is read once: the chunk numbers the keys it meets in
// order of first appearance and appends each member's element text straight
// to its key's text (a TextChunk). The chunks' key lists, taken in chunk
// order, give the result's key order (first appearance over all rows); the
// texts of a key, one per chunk, are then joined into its column.
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/base/json_scan.h"
#include "engine/base/parallel.h"
#include "engine/compute/nested/json_column.h"
#include "engine/compute/nested/nested.h"
#include "engine/compute/take.h"

namespace sorvan::nested {

namespace {

struct Chunk {
  uint64_t first = 0;
  uint64_t rows = 0;
  std::vector<std::string> keys;  // by local id
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<TextChunk> texts;   // by local id
  std::vector<uint32_t> global;   // local id -> key id
};

struct Member {
  json::Slice key, value;
};

// Reads one chunk of rows into its key list and texts.
void read_chunk(const TextCells& cells, Chunk& ch) {
  const uint64_t end = ch.first + ch.rows;
  std::vector<Member> members;
  // Objects of one column mostly list their keys in the same order: the id
  // met at each member position in the previous row is tried first.
  std::vector<uint32_t> guess;
  std::string scratch;
  uint64_t text_bytes = 0;
  cells.each(ch.first, end, [&](uint64_t, std::string_view text, bool) { text_bytes += text.size(); });
  cells.each(ch.first, end, [&](uint64_t row, std::string_view text, bool valid) {
    members.clear();
    if (valid) {
      json::Scanner s(text);
      json::Kind kind;
      if (s.peek(kind) && kind == json::Kind::Object && s.open_object()) {
        Member m;
        while (s.next_key(m.key)) {
          if (!s.value(m.value)) break;
          members.push_back(m);
        }
        if (!s.finish()) members.clear();
      }
    }
    const uint64_t r = row - ch.first;
    if (guess.size() < members.size()) guess.resize(members.size(), UINT32_MAX);
    for (std::size_t j = 0; j < members.size(); ++j) {
      const Member& m = members[j];
      uint32_t id = guess[j];
      if (id == UINT32_MAX || !json::decoded_equals(m.key, ch.keys[id], scratch)) {
        scratch.clear();
        json::append_decoded(scratch, m.key);
        auto [it, fresh] = ch.ids.try_emplace(scratch, static_cast<uint32_t>(ch.keys.size()));
        if (fresh) {
          ch.keys.push_back(scratch);
          ch.texts.emplace_back();
          ch.texts.back().ends.reserve(ch.rows);
          // A share of the chunk's text by the members of this row: most
          // keys' texts then fit without regrowing.
          ch.texts.back().bytes.reserve(text_bytes / members.size() + 64);
        }
        id = it->second;
        guess[j] = id;
      }
      TextChunk& p = ch.texts[id];
      while (p.rows() < r) p.push_null();
      if (p.rows() == r + 1) p.pop_row();  // a key repeated in one object keeps its last value
      if (m.value.kind == json::Kind::Null) {
        p.push_null();
      } else {
        json::append_element(p.bytes, m.value);
        p.end_row();
      }
    }
  });
  for (TextChunk& p : ch.texts)
    while (p.rows() < ch.rows) p.push_null();
}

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
    ch.rows = std::min(n, ch.first + kChunkRows) - ch.first;
    read_chunk(cells, ch);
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

  const Schema& schema = *frame.schema;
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

  std::vector<Column> cols(names.size());
  Buffer<uint64_t> all(n);
  std::iota(all.begin(), all.end(), uint64_t{0});
  std::size_t out = 0;
  for (std::size_t i = 0; i < schema.paired_count(); ++i) {
    if (i == index) continue;
    SV_ASSIGN(cols[out], take_column(frame, i, all.span()));
    ++out;
  }
  // grid[g][k]: the text of key g in chunk k, or null.
  std::vector<std::vector<const TextChunk*>> grid(keys.size(), std::vector<const TextChunk*>(count, nullptr));
  std::vector<uint64_t> null_rows(count, 0);
  for (std::size_t k = 0; k < count; ++k) {
    null_rows[k] = chunks[k].rows;
    for (std::size_t l = 0; l < chunks[k].global.size(); ++l) grid[chunks[k].global[l]][k] = &chunks[k].texts[l];
  }
  SV_ASSIGN(std::vector<Column> made, join_text_chunk_grid(grid, null_rows));
  for (std::size_t g = 0; g < keys.size(); ++g) cols[others + g] = std::move(made[g]);
  return frame_from_block(make_block(std::move(names), std::move(cols)));
}

}  // namespace sorvan::nested
