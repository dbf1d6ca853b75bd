/*
 * Splits a frame's Utf8 column into pieces read in place and groups them into tasks for parallel
 * text kernels. Pieces hold at most task_rows rows and never cross a block; tasks collect
 * consecutive pieces until they hold task_rows rows, with only the last task possibly smaller. For
 * example, with task_rows 4 and blocks of 3 and 6 rows, the tasks hold rows 0–3, 4–7 and 8. A
 * parallel pass then checks each piece's offsets, marks its ASCII pieces and sums each task's
 * bytes into running totals.
 */
#include "engine/compute/functions/text_parts.h"

#include <fmt/format.h>

#include "engine/base/parallel.h"

namespace sorvan {

Result<TextColumn> text_column(const Frame& frame, std::string_view name, uint64_t task_rows) {
  TextColumn out;
  if (frame.blocks.empty()) return out;
  // A zero would make every take zero and the loop below never end.
  if (task_rows == 0) task_rows = 1;
  SV_ASSIGN(out.parts, column_parts(frame, name));
  for (const Column* c : out.parts.parts)
    if (c->dtype.tag != TypeTag::Utf8)
      return make_error(ErrorKind::Type, fmt::format("Column '{}' is {}, expected Utf8", name, type_name(c->dtype)));
  out.n = out.parts.total;
  out.has_nulls = out.parts.has_nulls();

  // Pieces of at most task_rows rows; tasks gather consecutive pieces until
  // they reach task_rows rows.
  uint64_t row = 0;
  TextTask task;
  for (std::size_t i = 0; i < out.parts.parts.size(); ++i) {
    const Column* c = out.parts.parts[i];
    const uint64_t n = out.parts.rows[i];
    for (uint64_t b = 0; b < n;) {
      // Bounded by the room left in the current task, so a block's rows can be split between
      // tasks.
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
        task.first = task.last = out.pieces.size();
        task.row0 = row;
      }
    }
  }
  if (task.rows) {
    task.last = out.pieces.size();
    out.tasks.push_back(task);
  }

  // Check the offsets and find the ASCII pieces, a task at a time.
  enum : uint8_t { kOk, kBeyond, kFalling };
  // Faults are kept per piece and read in piece order afterwards, so the reported error does not
  // depend on thread timing.
  std::vector<uint8_t> fault(out.pieces.size(), kOk);
  parallel_each(out.tasks.size(), [&](std::size_t k) {
    TextTask& t = out.tasks[k];
    for (std::size_t i = t.first; i < t.last; ++i) {
      TextPiece& p = out.pieces[i];
      const uint32_t* o = p.off;
      // Together with the falling check, this ensures o[b] <= o[e] <= end before the ASCII scan
      // reads those bytes.
      if (o[p.e] > p.end) {
        fault[i] = kBeyond;
        continue;
      }
      uint32_t ok = 1;
      for (uint64_t r = p.b; r < p.e; ++r) ok &= o[r] <= o[r + 1];
      if (!ok) {
        fault[i] = kFalling;
        continue;
      }
      p.ascii = ascii_bytes(p.data + o[p.b], o[p.e] - o[p.b]);
      t.bytes += o[p.e] - o[p.b];
    }
  });
  for (std::size_t i = 0; i < fault.size(); ++i) {
    if (fault[i] == kBeyond)
      return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has offsets beyond its data", name));
    if (fault[i] == kFalling)
      return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has falling offsets", name));
    out.ascii &= out.pieces[i].ascii;
  }
  // bytes_before is the byte count of all earlier tasks, where a task's output may start.
  for (TextTask& t : out.tasks) {
    t.bytes_before = out.bytes;
    out.bytes += t.bytes;
  }
  return out;
}

}  // namespace sorvan
