/*
 * Decodes an Arrow IPC stream held in memory into a frame. The first message must be a schema,
 * read into one FieldInfo per column. Each later message is either a dictionary batch, decoded and
 * merged into StreamState's dictionaries, or a record batch, split into one ColumnJob per field
 * and decoded into a Block that is added to the frame. One DecodeBudget is charged for everything
 * kept: the dictionary field records, each batch's measured columns, each block's names, and the
 * frame's schema once. Rows whose text needed UTF-8 repair are counted per column and passed to
 * DecodeNotes only once the whole stream has decoded.
 */
#include "engine/formats/arrow/ipc_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/formats/arrow/flatbuf.h"
#include "engine/formats/arrow/ipc_decode.h"
#include "engine/formats/arrow/ipc_format.h"
#include "engine/runtime/profile.h"
#include "engine/base/report.h"

// Decoding: an Arrow IPC stream, every offset and length checked, to a frame,
// within one memory budget for the whole stream.
namespace sorvan::arrow_ipc {

namespace {

// One message of the stream: its flatbuffer and its body.
struct Message {
  // A view over the metadata flatbuffer bytes inside the stream.
  fb::View meta;
  uint8_t header_type = 0;
  int16_t version = 0;
  std::span<const uint8_t> body;
  uint64_t at = 0;  // byte position of the message in the stream
};

// Reads the message at pos; nullopt at the end of the stream. Advances pos.
Result<std::optional<Message>> next_message(std::span<const uint8_t> bytes, uint64_t& pos, uint64_t cap) {
  const uint64_t n = bytes.size();
  if (pos == n) return std::optional<Message>();  // the stream may end without its marker
  if (n - pos < 4) return make_error(ErrorKind::Corrupt, fmt::format("truncated message prefix at byte {}", pos));
  uint32_t word;
  std::memcpy(&word, bytes.data() + pos, 4);
  uint64_t head = 4;
  // A prefix is either a continuation word followed by the length, or the length alone; head is
  // its size, 8 or 4.
  if (word == kContinuation) {
    if (n - pos < 8) return make_error(ErrorKind::Corrupt, fmt::format("truncated message prefix at byte {}", pos));
    std::memcpy(&word, bytes.data() + pos + 4, 4);
    head = 8;
  }
  // The word is read as signed, so a length with the top bit set is rejected as negative.
  const int32_t meta_len = static_cast<int32_t>(word);
  // A zero length marks the end. pos moves past the marker, and the caller stops at the first end,
  // so bytes after it are never read.
  if (meta_len == 0) {
    pos += head;
    return std::optional<Message>();
  }
  // The remaining bytes are compared rather than pos + head + length being summed, so no sum can
  // overflow.
  if (meta_len < 0 || static_cast<uint64_t>(meta_len) > n - pos - head)
    return make_error(ErrorKind::Corrupt, fmt::format("message at byte {} announces {} bytes of metadata, {} remain",
                                                      pos, word, n - pos - head));
  Message m;
  m.at = pos;
  m.meta = fb::View(bytes.data() + pos + head, static_cast<std::size_t>(meta_len));
  {
    SV_ASSIGN(fb::Table root, m.meta.root());
    SV_ASSIGN(m.version, root.scalar<int16_t>(msg::version, 0));
    SV_ASSIGN(m.header_type, root.scalar<uint8_t>(msg::header_type, 0));
    SV_ASSIGN(int64_t body_len, root.scalar<int64_t>(msg::body_length, 0));
    const uint64_t after = pos + head + static_cast<uint64_t>(meta_len);
    // A body above cap, the budget's limit, is refused before it is checked against the bytes that
    // remain.
    if (body_len < 0 || static_cast<uint64_t>(body_len) > cap)
      return make_error(ErrorKind::Corrupt, fmt::format("message at byte {} announces a body of {} bytes, above the "
                                                        "limit of {}", pos, static_cast<uint64_t>(body_len), cap));
    if (static_cast<uint64_t>(body_len) > n - after)
      return make_error(ErrorKind::Corrupt, fmt::format("message at byte {} announces a body of {} bytes, {} remain",
                                                        pos, body_len, n - after));
    m.body = bytes.subspan(after, static_cast<std::size_t>(body_len));
    // pos is advanced only after the body is known to fit, leaving it at the next message's
    // prefix.
    pos = after + static_cast<uint64_t>(body_len);
  }
  if (m.version < kMetadataV4 || m.version > kMetadataV5)
    return make_error(ErrorKind::Unsupported, fmt::format("metadata version {} is not supported", m.version + 1));
  return std::optional<Message>(std::move(m));
}

Result<std::vector<FieldInfo>> read_schema(const Message& m, DecodeBudget* budget) {
  if (m.header_type != kHeaderSchema)
    return make_error(ErrorKind::Corrupt, fmt::format("the stream starts with a message of type {}, not a schema",
                                                      m.header_type));
  SV_ASSIGN(fb::Table root, m.meta.root());
  fb::Table s;
  SV_ASSIGN(bool has, root.table(msg::header, s));
  if (!has) return make_error(ErrorKind::Corrupt, "schema message without its schema");
  SV_ASSIGN(int16_t endian, s.scalar<int16_t>(schema::endianness, 0));
  // Only a stream whose endianness field is 0 is decoded.
  if (endian != 0) return make_error(ErrorKind::Unsupported, "big-endian streams are not supported");
  return read_fields(s, budget);
}

struct Span64 {
  // For a field node: length, then null count. For a buffer: offset, then length, in the body.
  int64_t a;
  int64_t b;
};

// What a stream's batches are read against.
struct StreamState {
  const std::vector<FieldInfo>* fields = nullptr;
  // Dictionaries keyed by id, replaced or extended as dictionary batches arrive. Record batches
  // point into them.
  Dictionaries dictionaries;
  std::map<int64_t, FieldInfo> dictionary_values;  // by id: how its values batches read
  DecodeBudget* budget = nullptr;
  uint64_t rows = 0;  // rows of the batches read so far
  uint64_t block_bytes = 0;        // block_record_bytes of the fields' names
  // Charged with the first block (or the empty block), then set to 0 so it is charged only once.
  uint64_t schema_due = 0;         // the frame's schema, taken with the first block
  // One count per field, in the fields' order.
  std::vector<uint64_t> repaired;  // rows repaired so far, by column
};

// The names of the fields, as a block holds them.
std::vector<std::string> names_of(const std::vector<FieldInfo>& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const FieldInfo& f : fields) names.push_back(f.name);
  return names;
}

// The RecordBatch table of a message: its row count, nodes and buffers.
struct BatchTable {
  uint64_t rows = 0;
  fb::VectorRef nodes;
  fb::VectorRef buffers;
};

Result<BatchTable> batch_table(const fb::Table& rb) {
  fb::Table compression;
  // Any compression table makes the batch unsupported.
  SV_ASSIGN(bool compressed, rb.table(batch::compression, compression));
  if (compressed) return make_error(ErrorKind::Unsupported, "compressed record batches are not supported");
  SV_ASSIGN(int64_t length, rb.scalar<int64_t>(batch::length, 0));
  if (length < 0) return make_error(ErrorKind::Corrupt, fmt::format("record batch of {} rows", length));
  BatchTable t;
  t.rows = static_cast<uint64_t>(length);
  // Nodes and buffers are vectors of 16-byte structs read as Span64.
  SV_ASSIGN(t.nodes, rb.vector(batch::nodes, 16));
  SV_ASSIGN(t.buffers, rb.vector(batch::buffers, 16));
  return t;
}

// The job of field `f`, whose node and buffers start at node_i and buf_i.
Result<ColumnJob> job_of(const Message& m, const BatchTable& t, const FieldInfo& f, uint64_t node_i, uint64_t buf_i) {
  const fb::View& v = m.meta;
  const int own = buffers_of(f.kind);
  // Field i uses node i. buf_i is the sum of the buffers taken by the fields before it.
  if (node_i + 1 > t.nodes.count)
    return make_error(ErrorKind::Corrupt, fmt::format("record batch has {} field nodes, its fields need more",
                                                      t.nodes.count));
  if (buf_i + own > t.buffers.count)
    return make_error(ErrorKind::Corrupt, fmt::format("record batch has {} buffers, its fields need more",
                                                      t.buffers.count));
  ColumnJob job;
  job.info = &f;
  job.rows = t.rows;
  const Span64 node = v.read<Span64>(t.nodes.pos + 16 * node_i);
  // Each node must hold exactly the batch's rows, and at most that many NULLs.
  if (node.a < 0 || static_cast<uint64_t>(node.a) != t.rows)
    return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has {} rows in a batch of {}", f.name, node.a,
                                                      t.rows));
  if (node.b < 0 || node.b > node.a)
    return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has a null count of {}", f.name, node.b));
  job.nulls = static_cast<uint64_t>(node.b);
  for (int k = 0; k < own; ++k) {
    const Span64 b = v.read<Span64>(t.buffers.pos + 16 * (buf_i + k));
    // The length is compared with what remains after the offset, so offset + length cannot
    // overflow. With a body of 100 bytes, offset 96 and length 8 is refused.
    if (b.a < 0 || b.b < 0 || static_cast<uint64_t>(b.a) > m.body.size() ||
        static_cast<uint64_t>(b.b) > m.body.size() - static_cast<uint64_t>(b.a))
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}': buffer {}..+{} outside the body of {} bytes",
                                                        f.name, b.a, b.b, m.body.size()));
    // The job points into the body, so the stream's bytes must outlive the job until build_column
    // has copied them.
    job.buf[k] = m.body.data() + b.a;
    job.buf_len[k] = static_cast<uint64_t>(b.b);
  }
  return job;
}

// what: "record batch of 5 rows", "dictionary batch of 2 values".
Error over_budget(const std::string& what, const Message& m, const DecodeBudget& budget) {
  return make_error(ErrorKind::Unsupported, fmt::format("{} at byte {} would take the decoded stream past its memory "
                                                        "budget of {} bytes", what, m.at, budget.limit()));
}

// Measures every job, takes their decoded size (and `also`, what is kept
// beside the columns) from the budget, then builds the columns (both on the
// pool, one column a task), the rows each repaired to `repairs`.
Result<std::vector<Column>> decode_jobs(std::vector<ColumnJob>& jobs, const Message& m, const std::string& what,
                                        DecodeBudget& budget, uint64_t also, std::vector<Repairs>& repairs) {
  // One slot per job, so each task writes only its own fault.
  std::vector<std::optional<Error>> faults(jobs.size());
  parallel_each(jobs.size(), [&](std::size_t i) {
    if (Status st = measure_column(jobs[i]); !st) faults[i] = st.take_error();
  });
  uint64_t total = also;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The first fault in field order is returned, so the error does not depend on how the tasks
    // ran.
    if (faults[i]) return std::move(*faults[i]);
    // The sum saturates at UINT64_MAX, which no budget can grant, so an overflowing total fails
    // the take.
    total = jobs[i].decoded > UINT64_MAX - total ? UINT64_MAX : total + jobs[i].decoded;
  }
  // The whole batch is charged at once, after every job has measured and before any column is
  // built.
  if (!budget.take(total)) return over_budget(what, m, budget);
  std::vector<std::optional<Column>> cols(jobs.size());
  repairs.assign(jobs.size(), Repairs{});
  parallel_each(jobs.size(), [&](std::size_t i) {
    auto r = build_column(jobs[i], repairs[i]);
    if (r) cols[i] = std::move(r).value();
    else faults[i] = r.take_error();
  });
  std::vector<Column> out;
  out.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (faults[i]) return std::move(*faults[i]);
    out.push_back(std::move(*cols[i]));
  }
  return out;
}

Result<std::optional<Block>> read_batch(const Message& m, StreamState& st) {
  SV_ASSIGN(fb::Table root, m.meta.root());
  fb::Table rb;
  SV_ASSIGN(bool has, root.table(msg::header, rb));
  if (!has) return make_error(ErrorKind::Corrupt, "record batch message without its batch");
  SV_ASSIGN(BatchTable t, batch_table(rb));
  const std::vector<FieldInfo>& fields = *st.fields;
  // A batch with no rows, or a schema with no fields, gives no block, and its buffers are not
  // checked.
  if (t.rows == 0 || fields.empty()) return std::optional<Block>();
  std::vector<ColumnJob> jobs;
  jobs.reserve(fields.size());
  uint64_t buf_i = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    SV_ASSIGN(ColumnJob job, job_of(m, t, f, i, buf_i));
    job.first_row = st.rows;
    if (f.kind == Kind::Dictionary) {
      auto d = st.dictionaries.find(f.dict_id);
      // A missing dictionary is passed as null; measuring fails only when a valid row needs it.
      job.dict = d == st.dictionaries.end() ? nullptr : &d->second;
    }
    buf_i += static_cast<uint64_t>(buffers_of(f.kind));
    jobs.push_back(job);
  }
  // The block's column records and names, and with the first block the
  // frame's schema, are taken with the columns.
  const uint64_t also = st.block_bytes + st.schema_due;
  std::vector<Repairs> repairs;
  SV_ASSIGN(std::vector<Column> cols,
            decode_jobs(jobs, m, fmt::format("record batch of {} rows", t.rows), *st.budget, also, repairs));
  // Cleared only after decode_jobs has taken the schema's bytes with this batch.
  st.schema_due = 0;
  st.rows += t.rows;
  // repairs has one entry per job and the jobs follow the fields, so index i is column i.
  for (std::size_t i = 0; i < repairs.size(); ++i) st.repaired[i] += repairs[i].rows;
  Block block;
  block.rows = t.rows;
  block.columns = std::move(cols);
  block.column_names = names_of(fields);
  return std::optional<Block>(std::move(block));
}

// A dictionary batch: the values of one dictionary, new, replacing the old
// ones or (a delta) appended to them.
Status read_dictionary(const Message& m, StreamState& st) {
  SV_ASSIGN(fb::Table root, m.meta.root());
  fb::Table db;
  SV_ASSIGN(bool has, root.table(msg::header, db));
  if (!has) return make_error(ErrorKind::Corrupt, "dictionary batch message without its batch");
  SV_ASSIGN(int64_t id, db.scalar<int64_t>(dict_batch::id, 0));
  SV_ASSIGN(uint8_t delta, db.scalar<uint8_t>(dict_batch::is_delta, 0));
  fb::Table rb;
  SV_ASSIGN(bool has_data, db.table(dict_batch::data, rb));
  if (!has_data) return make_error(ErrorKind::Corrupt, fmt::format("dictionary batch {} without its values", id));
  // The map was filled from the schema by dictionary_fields, so an id no field uses is refused.
  auto values = st.dictionary_values.find(id);
  if (values == st.dictionary_values.end())
    return make_error(ErrorKind::Corrupt, fmt::format("dictionary batch {} that no column uses", id));
  const FieldInfo& v = values->second;
  SV_ASSIGN(BatchTable t, batch_table(rb));
  // A dictionary batch holds one field, at node 0 and buffer 0, read as text.
  SV_ASSIGN(ColumnJob job, job_of(m, t, v, 0, 0));
  job.mark_repaired = true;  // rows are counted as repaired where they use a repaired value
  std::vector<ColumnJob> jobs{job};
  std::vector<Repairs> repairs;
  SV_ASSIGN(std::vector<Column> cols,
            decode_jobs(jobs, m, fmt::format("dictionary batch of {} values", t.rows), *st.budget, 0, repairs));
  auto it = st.dictionaries.find(id);
  if (delta) {
    if (it == st.dictionaries.end())
      return make_error(ErrorKind::Corrupt, fmt::format("delta of dictionary {} before the dictionary", id));
    // A delta appends its values and their repair marks, so the marks stay aligned with the value
    // indices.
    Status app = append_column(it->second.values, cols[0]);
    if (!app) return make_error(ErrorKind::Unsupported, fmt::format("column '{}': {}", v.name, app.error()));
    it->second.repaired.append(repairs[0].marks.data(), repairs[0].marks.size());
    return ok_status();
  }
  // A new dictionary replaces any old one; only later batches read the new values.
  st.dictionaries[id] = Dictionary{std::move(cols[0]), std::move(repairs[0].marks)};
  return ok_status();
}

// How the values batches of each dictionary the fields use read (a Utf8 or
// LargeUtf8 field under the name of the last field using it), taken from the
// budget.
Status dictionary_fields(StreamState& st) {
  for (const FieldInfo& f : *st.fields) {
    if (f.kind != Kind::Dictionary) continue;
    // Each dictionary field is charged, even when several fields share one id.
    if (!st.budget->take(sizeof(FieldInfo) + f.name.size()))
      return make_error(ErrorKind::Unsupported, fmt::format("the schema's dictionaries would take the decoded stream "
                                                            "past its memory budget of {} bytes", st.budget->limit()));
    FieldInfo& v = st.dictionary_values[f.dict_id];
    v.name = f.name;
    v.kind = f.large_values ? Kind::LargeUtf8 : Kind::Utf8;
    v.arrow_type = f.large_values ? "LargeUtf8" : "Utf8";
  }
  return ok_status();
}

// The block of a stream whose batches hold no rows: every field of the
// schema as an empty column of the type its batches would decode to.
Result<Block> ipc_empty_block(StreamState& st) {
  const std::vector<FieldInfo>& fields = *st.fields;
  uint64_t offsets = 0;
  // Each variable-width column keeps one uint32 offset of 0.
  for (const FieldInfo& f : fields) offsets += column_type_of(f).is_variable() ? sizeof(uint32_t) : 0;
  if (!st.budget->take(st.block_bytes + st.schema_due + offsets))
    return make_error(ErrorKind::Unsupported, fmt::format("the schema's {} columns would take the decoded stream past "
                                                          "its memory budget of {} bytes", fields.size(),
                                                          st.budget->limit()));
  st.schema_due = 0;
  Block block;
  block.rows = 0;
  for (const FieldInfo& f : fields) {
    Column c(column_type_of(f));
    if (c.dtype.is_variable()) c.offsets.emplace(std::size_t{1}, 0u);
    block.columns.push_back(std::move(c));
  }
  block.column_names = names_of(fields);
  return block;
}

Error prefixed(const char* prefix, Error e) {
  // The prefix goes in front of the message, and the error's kind is kept.
  e.message = prefix + e.message;
  return e;
}

// The fields of the stream's first message, its schema.
Result<std::vector<FieldInfo>> read_stream_schema(std::span<const uint8_t> bytes, uint64_t& pos, uint64_t cap,
                                                  DecodeBudget* budget) {
  auto first = next_message(bytes, pos, cap);
  if (!first) return prefixed("IPC reader: ", first.take_error());
  // next_message returns nullopt at an end marker or at the end of the bytes, so a stream without
  // a schema fails here.
  if (!first.value()) return make_error(ErrorKind::Corrupt, "IPC reader: the stream ends before its schema message");
  auto fields = read_schema(**first, budget);
  if (!fields) return prefixed("IPC reader: ", fields.take_error());
  return std::move(fields).value();
}

}  // namespace

}  // namespace sorvan::arrow_ipc

namespace sorvan {

bool FixedDecodeBudget::take(uint64_t bytes) {
  // A compare-and-swap loop. A failed exchange reloads now and the limit is checked again, so
  // concurrent takes never pass the limit. The form bytes > limit_ - now avoids overflow. For
  // example, with limit 100 and 90 taken, take(20) returns false and taken stays 90.
  uint64_t now = taken_.load();
  do {
    if (now > limit_ || bytes > limit_ - now) return false;
  } while (!taken_.compare_exchange_weak(now, now + bytes));
  return true;
}

std::size_t ipc_default_max_bytes() {
  const uint64_t budget = read_global_profile().budget_bytes;
  // A profile budget of 0 means no limit.
  return budget ? static_cast<std::size_t>(budget) : std::numeric_limits<std::size_t>::max();
}

void DecodeNotes::add_repaired(std::size_t column, uint64_t rows) {
  // A count of 0 does not lock or grow the vector.
  if (rows == 0) return;
  std::lock_guard lock(mu_);
  // The vector grows as needed, so columns may be added in any order.
  if (repaired_.size() <= column) repaired_.resize(column + 1, 0);
  repaired_[column] += rows;
}

std::vector<uint64_t> DecodeNotes::repaired() const {
  std::lock_guard lock(mu_);
  return repaired_;
}

void DecodeNotes::report(std::string_view area, const std::vector<std::string>& names) const {
  // Takes a copy under the lock, so reporting holds no lock.
  const std::vector<uint64_t> counts = repaired();
  for (std::size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 0)
      report_repaired_text(fmt::format("{} IPC", area), i < names.size() ? names[i] : fmt::format("#{}", i + 1),
                           counts[i]);
}

uint64_t block_record_bytes(const std::vector<std::string>& names) {
  uint64_t n = 0;
  for (const std::string& s : names) n += column_record_bytes(s);
  return n;
}

Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, std::size_t max_bytes) {
  // A max_bytes of 0 falls back to the profile's budget.
  FixedDecodeBudget budget(max_bytes ? max_bytes : ipc_default_max_bytes());
  return ipc_bytes_to_frame(bytes, budget);
}

Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  DecodeNotes notes;
  auto frame = ipc_bytes_to_frame(bytes, budget, notes);
  // Repairs are reported only when the whole stream decoded.
  if (frame) notes.report("[SorvaN Core]", frame->schema->column_names);
  return frame;
}

Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, DecodeBudget& budget, DecodeNotes& notes) {
  using namespace arrow_ipc;
  // The budget's limit also bounds each message body.
  const uint64_t cap = budget.limit();
  uint64_t pos = 0;
  if (bytes.empty()) return make_error(ErrorKind::Corrupt, "IPC reader: empty stream, no schema message");
  SV_ASSIGN(const std::vector<FieldInfo> fields, read_stream_schema(bytes, pos, cap, &budget));

  StreamState st;
  st.fields = &fields;
  st.budget = &budget;
  // Dictionary field records are charged before any batch is read.
  if (Status d = dictionary_fields(st); !d) return prefixed("IPC reader: ", d.take_error());
  // Every block copies the fields' names; the frame's schema holds them
  // once more, with a type each.
  for (const FieldInfo& f : fields) {
    st.block_bytes += column_record_bytes(f.name);
    // The schema copy costs a string, a type and the name's bytes for each field.
    st.schema_due += sizeof(std::string) + sizeof(ColumnType) + f.name.size();
  }
  st.repaired.assign(fields.size(), 0);
  Frame frame = empty_frame();
  for (;;) {
    auto next = next_message(bytes, pos, cap);
    if (!next) return prefixed("IPC read batch: ", next.take_error());
    if (!next.value()) break;
    const Message& m = **next;
    // Dictionary batches may come before or between record batches; each changes the state that
    // later batches read.
    if (m.header_type == kHeaderDictionaryBatch) {
      if (Status d = read_dictionary(m, st); !d) return prefixed("IPC read batch: ", d.take_error());
      continue;
    }
    if (m.header_type != kHeaderRecordBatch)
      return make_error(ErrorKind::Corrupt,
                        fmt::format("IPC read batch: message of type {} at byte {} where a record batch belongs",
                                    m.header_type, m.at));
    auto block = read_batch(m, st);
    if (!block) return prefixed("IPC read batch: ", block.take_error());
    // A batch without rows adds no block.
    if (!block.value()) continue;
    Status added = add_block(frame, std::move(**block));
    if (!added) return prefixed("append_block: ", added.take_error());
  }
  // No batch held a row: the schema's columns, with no rows.
  if (frame.blocks.empty() && !fields.empty()) {
    auto empty = ipc_empty_block(st);
    if (!empty) return prefixed("IPC read batch: ", empty.take_error());
    Status added = add_block(frame, std::move(empty).value());
    if (!added) return prefixed("append_block: ", added.take_error());
  }
  // Counts reach notes only on success; an error returned earlier leaves notes untouched.
  for (std::size_t i = 0; i < st.repaired.size(); ++i) notes.add_repaired(i, st.repaired[i]);
  return frame;
}

Result<bool> ipc_stream_has_dictionaries(std::span<const uint8_t> head) {
  using namespace arrow_ipc;
  uint64_t pos = 0;
  // Only the schema is read, with no budget and the head's size as the cap, so head needs only the
  // first message.
  SV_ASSIGN(const std::vector<FieldInfo> fields, read_stream_schema(head, pos, head.size(), nullptr));
  for (const FieldInfo& f : fields)
    if (f.kind == Kind::Dictionary) return true;
  return false;
}

}  // namespace sorvan
