/*
 * Reads newline-delimited JSON into a frame in two parallel passes over tasks of 4096 non-empty
 * lines. The first pass parses every record and collects keys in first-seen order, each with a
 * kind merged across its values. The task key sets then merge in task order into the column list.
 * The second pass reparses each task's lines into one block whose columns follow that order. Those
 * blocks are then recut into blocks of block_rows rows and added to the output frame.
 */
#include "engine/formats/ndjson/reader.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/base/json.h"

namespace sorvan {

namespace {

// Lines whose faults count as inference faults (the rest are decode faults).
constexpr std::size_t kInferenceLines = 100;
// Each task takes a contiguous run of lines; the last run may be shorter.
constexpr std::size_t kLinesPerTask = 4096;

enum class Kind : uint8_t { Null, Int, Float, Bool, Str, Nested, Mixed };

Kind kind_of(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: return Kind::Null;
    case json::Kind::Bool: return Kind::Bool;
    // A number is Int only when it is integral and fits int64: 3 is Int, while 3.5 and 2^64 are
    // Float.
    case json::Kind::Number: return v.is_integer && v.fits_i64 ? Kind::Int : Kind::Float;
    case json::Kind::String: return Kind::Str;
    default: return Kind::Nested;
  }
}

// Null is the identity, Int with Float gives Float, and any other differing pair gives Mixed. For
// example, Bool with Int is Mixed, and Mixed with Int stays Mixed.
Kind combine(Kind a, Kind b) {
  if (a == b) return a;
  if (a == Kind::Null) return b;
  if (b == Kind::Null) return a;
  if ((a == Kind::Int && b == Kind::Float) || (a == Kind::Float && b == Kind::Int)) return Kind::Float;
  return Kind::Mixed;
}

// The default covers Int and Null, so a key that is only ever null becomes an Int64 column.
ColumnType dtype_of(Kind k) {
  switch (k) {
    case Kind::Float: return ColumnType::float64();
    case Kind::Bool: return ColumnType::boolean();
    case Kind::Str: case Kind::Mixed: return ColumnType::utf8();
    case Kind::Nested: return ColumnType::json();
    default: return ColumnType::int64();  // integers, and keys that are only ever null
  }
}

struct Line {
  std::string_view text;
  std::size_t ordinal;  // among non-empty lines, from 0
};

// Splits on '\n' only and trims ASCII white space at both ends, which also drops the '\r' of
// "\r\n". Lines left empty are skipped and get no ordinal: "a\n\n  b\r\n" gives "a" as 0 and "b"
// as 1.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t a = start, b = end;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (a < b && ws(text[a])) ++a;
    while (b > a && ws(text[b - 1])) --b;
    if (b > a) lines.push_back({text.substr(a, b - a), lines.size()});
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// SIZE_MAX as the ordinal means the task had no fault.
struct LineFault {
  std::size_t ordinal = SIZE_MAX;
  std::string message;
};

// Valid JSON that is not an object, such as an array or a number, is refused, and its text is
// shown in the message.
Result<json::Value> parse_record(std::string_view line) {
  auto v = json::parse(line);
  if (!v.ok()) return v;
  if (!v->is_object()) {
    std::string shown;
    json::write_value(shown, *v);
    return make_error("Expected JSON record to be an object, found " + shown);
  }
  return v;
}

// Per-task inference: keys in first-seen order with their combined kinds.
struct KeySet {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Kind> kinds;
  LineFault fault;

  // A new key takes index order.size(); a repeated key merges its kind into the one stored.
  void see(const std::string& key, Kind k) {
    auto [it, fresh] = index.try_emplace(key, order.size());
    if (fresh) { order.push_back(key); kinds.push_back(k); }
    else kinds[it->second] = combine(kinds[it->second], k);
  }
};

// Column under construction for one task's lines.
struct Builder {
  Kind kind;
  Column col;
  bool any_null = false;

  // Appends one row. A missing key (nullptr) and a JSON null both mark the row invalid and store a
  // zero or empty placeholder.
  void add(const json::Value* v, std::string& scratch) {
    const bool present = v && !v->is_null();
    if (!present) any_null = true;
    if (!col.validity) col.validity.emplace();
    col.validity->push_back(present ? 1 : 0);
    switch (kind) {
      case Kind::Int: case Kind::Null: {
        int64_t x = present ? v->int_value : 0;
        col.data.append(reinterpret_cast<const uint8_t*>(&x), 8);
        break;
      }
      case Kind::Float: {
        // In a Float column, integral values convert from int_value, so a column holding 1 and 2.5
        // stores 1.0 and 2.5.
        double x = present ? (v->is_integer && v->fits_i64 ? static_cast<double>(v->int_value) : v->number) : 0.0;
        col.data.append(reinterpret_cast<const uint8_t*>(&x), 8);
        break;
      }
      case Kind::Bool:
        col.data.push_back(present && v->boolean ? 1 : 0);
        break;
      case Kind::Str: case Kind::Mixed: case Kind::Nested:
        // Str and Mixed columns store a string's raw text and write any other value as JSON text.
        // Nested columns write every value as JSON, so a Mixed column with "a" and 5 stores a and
        // 5.
        if (present) {
          if (v->is_string() && kind != Kind::Nested) append_bytes(col.data, v->text);
          else { scratch.clear(); json::write_value(scratch, *v); append_bytes(col.data, scratch); }
        }
        // Each row, null or not, pushes its end offset. This relies on the offsets having been
        // started with 0.
        col.offsets->push_back(static_cast<uint32_t>(col.data.size()));
        break;
    }
    ++col.len;
  }
};

}  // namespace

Result<Frame> read_ndjson(std::string_view text, uint64_t block_rows) {
  if (block_rows == 0) block_rows = 1024;
  const std::vector<Line> lines = split_lines(text);
  // Text that is empty or only white space has no lines and fails as NotFound.
  if (lines.empty()) return make_error(ErrorKind::NotFound, "Read 0 rows! JSON format might be wrong.");
  // Ceiling division: 10000 lines give 3 tasks of 4096, 4096 and 1808 lines.
  const std::size_t tasks = (lines.size() + kLinesPerTask - 1) / kLinesPerTask;

  // Pass 1: the key set and kinds over every record.
  std::vector<KeySet> sets(tasks);
  parallel_each(tasks, [&](std::size_t t) {
    KeySet& ks = sets[t];
    const std::size_t end = std::min(lines.size(), (t + 1) * kLinesPerTask);
    for (std::size_t i = t * kLinesPerTask; i < end; ++i) {
      auto v = parse_record(lines[i].text);
      // A task stops at its first bad line; the error below aborts the whole read anyway.
      if (!v.ok()) { ks.fault = {lines[i].ordinal, v.error()}; return; }
      for (std::size_t k = 0; k < v->keys.size(); ++k) ks.see(v->keys[k], kind_of(v->items[k]));
    }
  });
  KeySet all;
  // Sets are visited in task order, so key order follows the file, and the error returned is that
  // of the earliest faulting task.
  for (auto& ks : sets) {
    if (ks.fault.ordinal != SIZE_MAX) {
      // A fault among the first lines means the text is not NDJSON at all.
      const ErrorKind kind = ks.fault.ordinal < kInferenceLines ? ErrorKind::InvalidInput : ErrorKind::Corrupt;
      return make_error(kind, std::move(ks.fault.message));
    }
    for (std::size_t k = 0; k < ks.order.size(); ++k) all.see(ks.order[k], ks.kinds[k]);
  }
  const std::size_t ncols = all.order.size();

  // Pass 2: decode each task's lines into one block.
  std::vector<Block> parts(tasks);
  // Each task writes only its own slot, so the tasks share no writable state.
  std::vector<std::optional<Error>> faults(tasks);
  parallel_each(tasks, [&](std::size_t t) {
    const std::size_t begin = t * kLinesPerTask, end = std::min(lines.size(), begin + kLinesPerTask);
    std::vector<Builder> bs(ncols);
    for (std::size_t c = 0; c < ncols; ++c) {
      bs[c].kind = all.kinds[c];
      bs[c].col = Column(dtype_of(all.kinds[c]));
      if (bs[c].col.dtype.is_variable()) { bs[c].col.offsets.emplace(); bs[c].col.offsets->push_back(0); }
    }
    std::vector<const json::Value*> row(ncols);
    std::string scratch;
    for (std::size_t i = begin; i < end; ++i) {
      auto v = parse_record(lines[i].text);
      // A parse failure in this pass is reported as Corrupt, whatever the line's ordinal.
      if (!v.ok()) { faults[t] = make_error(ErrorKind::Corrupt, v.error()); return; }
      std::fill(row.begin(), row.end(), nullptr);
      for (std::size_t k = 0; k < v->keys.size(); ++k) {
        // When a record repeats a key, the first occurrence fills the column, although pass 1
        // merged the kinds of all occurrences.
        auto it = all.index.find(v->keys[k]);
        if (it != all.index.end() && !row[it->second]) row[it->second] = &v->items[k];
      }
      // Every column gets a row for every line, so all columns in a block have the same length.
      for (std::size_t c = 0; c < ncols; ++c) bs[c].add(row[c], scratch);
    }
    Block& b = parts[t];
    for (std::size_t c = 0; c < ncols; ++c) {
      if (!bs[c].any_null) bs[c].col.validity.reset();
      // Text offsets are 32-bit, so one task's text column over 4 GiB is refused.
      if (bs[c].col.dtype.is_variable() && bs[c].col.data.size() > UINT32_MAX) {
        faults[t] = make_error(ErrorKind::Unsupported, fmt::format("Column '{}' exceeds 4 GiB of text", all.order[c]));
        return;
      }
      b.columns.push_back(std::move(bs[c].col));
    }
    b.column_names = all.order;
    b.rows = end - begin;
  });
  for (auto& f : faults)
    if (f) return std::move(*f);

  // Re-cut into blocks of block_rows. A block the frame rejects is a broken
  // invariant here, whatever kind the frame gave it.
  Frame out = empty_frame();
  // The block being filled toward block_rows, possibly across the boundary between parts.
  std::optional<Block> carry;
  auto fail_append = [](const std::string& msg) { return make_error(ErrorKind::Internal, msg); };
  for (auto& part : parts) {
    uint64_t at = 0;
    while (at < part.rows) {
      // With block_rows 1024, a carry of 1000 rows and a part of 4096 rows, 24 rows are taken to
      // fill the carry; after that, 1024 rows are taken at a time.
      uint64_t room = block_rows - (carry ? carry->rows : 0);
      uint64_t take = std::min(room, part.rows - at);
      auto piece = slice_block(part, at, take);
      if (!piece.ok()) return fail_append(piece.error());
      if (carry) {
        Status st = append_block(*carry, *piece);
        if (!st.ok()) return fail_append(st.error());
      } else {
        carry = std::move(*piece);
      }
      at += take;
      // A full carry goes to the frame and is cleared before its status is checked.
      if (carry->rows == block_rows) {
        Status st = add_block(out, std::move(*carry));
        carry.reset();
        if (!st.ok()) return fail_append(st.error());
      }
    }
    // Each part's memory is released once its rows have been sliced out.
    part = Block{};
  }
  // Whatever is left becomes a final, shorter block.
  if (carry) {
    Status st = add_block(out, std::move(*carry));
    if (!st.ok()) return fail_append(st.error());
  }
  // A block keeps NULL marks only for columns that have a NULL in it.
  for (auto& b : out.blocks)
    for (auto& c : b.columns)
      if (c.validity && std::all_of(c.validity->begin(), c.validity->end(), [](uint8_t x) { return x != 0; }))
        c.validity.reset();
  return out;
}

}  // namespace sorvan
