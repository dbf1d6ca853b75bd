/*
 * Builds the two in-place readings of a text column. text_pieces takes the column from every block
 * via block_column_pieces and requires each to be Utf8. It then cuts the rows into pieces so that
 * consecutive pieces fill tasks of task_rows rows. When check is set, it validates offsets and
 * detects ASCII in parallel, one task per call, and sums the byte totals serially afterwards.
 * TextCells::of records each block's frame-row range and how many rows its column can safely
 * supply.
 */
#include "engine/frame/text_view.h"

#include <fmt/format.h>

#include "engine/base/parallel.h"

namespace sorvan {

// The first fault in piece order is reported, so the outcome does not depend on which parallel
// task finished first.
Status offset_faults(const std::vector<OffsetFault>& faults, std::string_view name) {
  for (const OffsetFault f : faults) {
    if (f == OffsetFault::Beyond)
      return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has offsets beyond its data", name));
    if (f == OffsetFault::Falling)
      return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has falling offsets", name));
  }
  return ok_status();
}

Result<TextPieces> text_pieces(const Frame& frame, std::string_view name, uint64_t task_rows, bool check) {
  TextPieces out;
  if (frame.blocks.empty()) return out;
  // With zero, a task would never fill, so it is raised to 1.
  if (task_rows == 0) task_rows = 1;
  SV_ASSIGN(out.parts, block_column_pieces(frame, name));
  for (const ColumnPieces::Piece& pc : out.parts.pieces)
    if (pc.column->dtype.tag != TypeTag::Utf8)
      return make_error(ErrorKind::Type,
                        fmt::format("Column '{}' is {}, expected Utf8", name, type_name(pc.column->dtype)));
  out.n = out.parts.elements;

  // Pieces of at most task_rows rows; tasks gather consecutive pieces until
  // they reach task_rows rows.
  uint64_t row = 0;
  TextTask task;
  for (const ColumnPieces::Piece& pc : out.parts.pieces) {
    const Column* c = pc.column;
    const uint64_t n = pc.count;
    for (uint64_t b = 0; b < n;) {
      // Example with task_rows 4 and blocks of 3 and 6 rows: the pieces hold 3, 1, 4 and 1 rows,
      // grouped into tasks of 4, 4 and 1 rows.
      const uint64_t take = std::min(n - b, task_rows - task.rows);
      TextPiece p;
      p.data = reinterpret_cast<const char*>(c->data.data());
      p.off = c->offsets->data();
      p.valid = c->validity ? c->validity->data() : nullptr;
      p.b = b;
      p.e = b + take;
      p.row0 = row;
      p.end = c->data.size();
      out.pieces.push_back(p);
      row += take;
      b += take;
      task.rows += take;
      if (task.rows == task_rows) {
        task.last = out.pieces.size();
        out.tasks.push_back(task);
        task = TextTask{};
        // The next task starts at the next piece and the next column row.
        task.first = task.last = out.pieces.size();
        task.row0 = row;
      }
    }
  }
  // A trailing task with fewer than task_rows rows is kept.
  if (task.rows) {
    task.last = out.pieces.size();
    out.tasks.push_back(task);
  }

  // Unchecked pieces are marked non-ASCII so that no ASCII-only path trusts them, and bytes stay
  // zero.
  if (!check) {
    out.ascii = false;
    for (TextPiece& p : out.pieces) p.ascii = false;
    return out;
  }
  // Check the offsets and find the ASCII pieces, a task at a time.
  std::vector<OffsetFault> fault(out.pieces.size(), OffsetFault::None);
  parallel_each(out.tasks.size(), [&](std::size_t k) {
    TextTask& t = out.tasks[k];
    for (std::size_t i = t.first; i < t.last; ++i) {
      TextPiece& p = out.pieces[i];
      const uint32_t* o = p.off;
      // Combined with the rising check below, o[e] inside the data bounds every offset of rows [b,
      // e].
      if (o[p.e] > p.end) {
        fault[i] = OffsetFault::Beyond;
        continue;
      }
      uint32_t ok = 1;
      // The flag is combined over every row without branching.
      for (uint64_t r = p.b; r < p.e; ++r) ok &= o[r] <= o[r + 1];
      if (!ok) {
        fault[i] = OffsetFault::Falling;
        continue;
      }
      p.ascii = ascii_bytes(p.data + o[p.b], o[p.e] - o[p.b]);
      t.bytes += o[p.e] - o[p.b];
    }
  });
  SV_TRY(offset_faults(fault, name));
  for (const TextPiece& p : out.pieces) out.ascii &= p.ascii;
  // Running totals give each task the bytes held by the tasks before it.
  for (TextTask& t : out.tasks) {
    t.bytes_before = out.bytes;
    out.bytes += t.bytes;
  }
  return out;
}

TextCells TextCells::of(const Frame& frame, std::size_t index) {
  TextCells t;
  for (const auto& b : frame.blocks) {
    Part p;
    p.base = t.rows_;
    p.rows = b.rows;
    if (index < b.columns.size()) {
      const Column& c = b.columns[index];
      // Only a variable-width column with at least one offset is used; otherwise held stays 0 and
      // every row of the block reads as NULL.
      if (c.dtype.is_variable() && c.offsets && !c.offsets->empty()) {
        p.col = &c;
        // held is the smallest of the three counts. For example, 10 rows, len 10 and 8 offsets
        // give 7 readable rows.
        p.held = std::min<uint64_t>({b.rows, c.len, c.offsets->size() - 1});
      }
    }
    t.rows_ += b.rows;
    // Blocks without rows are skipped, so the binary search in each never lands on an empty part.
    if (p.rows) t.parts_.push_back(p);
  }
  return t;
}

}  // namespace sorvan
