#include "engine/formats/arrow/ipc_stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/base/bit_bytes.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/arrow/flatbuf.h"
#include "engine/formats/arrow/ipc_format.h"
#include "engine/runtime/profile.h"

// Decoding: an Arrow IPC stream, every offset and length checked, to a frame.
namespace sorvan::arrow_ipc {

namespace {

// --- bit helpers -------------------------------------------------------------

// A bitmap of ceil(n/8) bytes to n bytes of 0/1; returns the number of zeros.
uint64_t expand_bits(const uint8_t* bits, uint64_t n, uint8_t* dst) {
  const uint64_t full = n / 8;
  uint64_t ones = parallel_reduce<uint64_t>(
      full, 1 << 17, 0,
      [&](std::size_t b, std::size_t e) {
        uint64_t c = 0;
        for (std::size_t i = b; i < e; ++i) {
          const uint64_t w = kBitBytes.v[bits[i]];
          std::memcpy(dst + 8 * i, &w, 8);
          c += static_cast<uint64_t>(__builtin_popcount(bits[i]));
        }
        return c;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
  for (uint64_t r = full * 8; r < n; ++r) {
    dst[r] = (bits[r >> 3] >> (r & 7)) & 1;
    ones += dst[r];
  }
  return n - ones;
}

enum class Kind : uint8_t { Int64, Float64, Bool, Utf8, Date32, TimestampUs, Other };

struct FieldInfo {
  std::string name;
  Kind kind = Kind::Other;
  uint64_t nodes = 1;     // field nodes of the field and its children
  uint64_t buffers = 0;   // body buffers of the field and its children
  uint64_t variadic = 0;  // view-type fields among them (each takes one variadic count)
};

constexpr int kMaxDepth = 64;
constexpr uint64_t kMaxFields = 1 << 16;

// Counts the nodes and buffers a field takes in a record batch and picks its kind.
Status describe_field(const fb::Table& f, FieldInfo& info, int depth, uint64_t& visited) {
  if (depth > kMaxDepth) return make_error(ErrorKind::Corrupt, "fields nested too deep");
  if (++visited > kMaxFields) return make_error(ErrorKind::Corrupt, "too many fields");
  SV_ASSIGN(uint8_t type_id, f.scalar<uint8_t>(field::type_type, 0));
  fb::Table type;
  SV_ASSIGN(bool has_type, f.table(field::type, type));
  fb::Table dict;
  SV_ASSIGN(bool is_dict, f.table(field::dictionary, dict));
  Kind kind = Kind::Other;
  if (is_dict) {  // indices in the batch; the values come in dictionary batches
    info.buffers += 2;
    if (depth == 0) info.kind = Kind::Other;
    return ok_status();
  }
  uint64_t own = 0;
  switch (type_id) {
    case kTypeNull: case kTypeRunEndEncoded: own = 0; break;
    case kTypeInt: {
      own = 2;
      if (has_type) {
        SV_ASSIGN(int32_t width, type.scalar<int32_t>(0, 0));
        SV_ASSIGN(uint8_t sign, type.scalar<uint8_t>(1, 0));
        if (width == 64 && sign) kind = Kind::Int64;
      }
      break;
    }
    case kTypeFloatingPoint: {
      own = 2;
      if (has_type) {
        SV_ASSIGN(int16_t precision, type.scalar<int16_t>(0, 0));
        if (precision == kPrecisionDouble) kind = Kind::Float64;
      }
      break;
    }
    case kTypeBool: own = 2; kind = Kind::Bool; break;
    case kTypeUtf8: own = 3; kind = Kind::Utf8; break;
    case kTypeDate: {
      own = 2;
      int16_t unit = kDateUnitMillisecond;
      if (has_type) { SV_ASSIGN(unit, type.scalar<int16_t>(0, kDateUnitMillisecond)); }
      if (unit == kDateUnitDay) kind = Kind::Date32;
      break;
    }
    case kTypeTimestamp: {
      own = 2;
      int16_t unit = 0;
      if (has_type) { SV_ASSIGN(unit, type.scalar<int16_t>(0, 0)); }
      if (unit == kTimeUnitMicrosecond) kind = Kind::TimestampUs;
      break;
    }
    case kTypeDecimal: case kTypeTime: case kTypeInterval: case kTypeFixedSizeBinary: case kTypeDuration:
      own = 2;
      break;
    case kTypeBinary: case kTypeLargeBinary: case kTypeLargeUtf8: case kTypeListView: case kTypeLargeListView:
      own = 3;
      break;
    case kTypeList: case kTypeLargeList: case kTypeMap: own = 2; break;
    case kTypeStruct: case kTypeFixedSizeList: own = 1; break;
    case kTypeUnion: {
      int16_t mode = 0;
      if (has_type) { SV_ASSIGN(mode, type.scalar<int16_t>(0, 0)); }
      own = mode == 1 ? 2 : 1;
      break;
    }
    case kTypeBinaryView: case kTypeUtf8View: own = 2; info.variadic += 1; break;
    default:
      return make_error(ErrorKind::Unsupported, fmt::format("field type {} is not an Arrow type", type_id));
  }
  if (depth == 0) info.kind = kind;
  info.buffers += own;
  SV_ASSIGN(fb::VectorRef children, f.vector(field::children, 4));
  for (uint32_t i = 0; i < children.count; ++i) {
    SV_ASSIGN(fb::Table child, f.table_in(children, i));
    info.nodes += 1;
    SV_TRY(describe_field(child, info, depth + 1, visited));
  }
  return ok_status();
}

// One message of the stream: its flatbuffer and its body.
struct Message {
  fb::View meta;
  uint8_t header_type = 0;
  int16_t version = 0;
  std::span<const uint8_t> body;
  uint64_t at = 0;  // byte position of the message in the stream
};

// Reads the message at pos; nullopt at the end of the stream. Advances pos.
Result<std::optional<Message>> next_message(std::span<const uint8_t> bytes, uint64_t& pos, std::size_t cap) {
  const uint64_t n = bytes.size();
  if (pos == n) return std::optional<Message>();  // the stream may end without its marker
  if (n - pos < 4) return make_error(ErrorKind::Corrupt, fmt::format("truncated message prefix at byte {}", pos));
  uint32_t word;
  std::memcpy(&word, bytes.data() + pos, 4);
  uint64_t head = 4;
  if (word == kContinuation) {
    if (n - pos < 8) return make_error(ErrorKind::Corrupt, fmt::format("truncated message prefix at byte {}", pos));
    std::memcpy(&word, bytes.data() + pos + 4, 4);
    head = 8;
  }
  const int32_t meta_len = static_cast<int32_t>(word);
  if (meta_len == 0) {
    pos += head;
    return std::optional<Message>();
  }
  if (meta_len < 0 || static_cast<uint64_t>(meta_len) > n - pos - head)
    return make_error(ErrorKind::Corrupt, fmt::format("message at byte {} announces {} bytes of metadata, {} remain",
                                                      pos, word, n - pos - head));
  Message m;
  m.at = pos;
  m.meta = fb::View(bytes.data() + pos + head, static_cast<std::size_t>(meta_len));
  // Read the header fields now (the table refers to m.meta, which moves).
  {
    SV_ASSIGN(fb::Table root, m.meta.root());
    SV_ASSIGN(m.version, root.scalar<int16_t>(msg::version, 0));
    SV_ASSIGN(m.header_type, root.scalar<uint8_t>(msg::header_type, 0));
    SV_ASSIGN(int64_t body_len, root.scalar<int64_t>(msg::body_length, 0));
    const uint64_t after = pos + head + static_cast<uint64_t>(meta_len);
    if (body_len < 0 || static_cast<uint64_t>(body_len) > cap)
      return make_error(ErrorKind::Corrupt, fmt::format("message at byte {} announces a body of {} bytes, above the "
                                                        "limit of {}", pos, static_cast<uint64_t>(body_len), cap));
    if (static_cast<uint64_t>(body_len) > n - after)
      return make_error(ErrorKind::Corrupt, fmt::format("message at byte {} announces a body of {} bytes, {} remain",
                                                        pos, body_len, n - after));
    m.body = bytes.subspan(after, static_cast<std::size_t>(body_len));
    pos = after + static_cast<uint64_t>(body_len);
  }
  if (m.version < kMetadataV4 || m.version > kMetadataV5)
    return make_error(ErrorKind::Unsupported, fmt::format("metadata version {} is not supported", m.version + 1));
  return std::optional<Message>(std::move(m));
}

Result<std::vector<FieldInfo>> read_schema(const Message& m) {
  if (m.header_type != kHeaderSchema)
    return make_error(ErrorKind::Corrupt, fmt::format("the stream starts with a message of type {}, not a schema",
                                                      m.header_type));
  SV_ASSIGN(fb::Table root, m.meta.root());
  fb::Table s;
  SV_ASSIGN(bool has, root.table(msg::header, s));
  if (!has) return make_error(ErrorKind::Corrupt, "schema message without its schema");
  SV_ASSIGN(int16_t endian, s.scalar<int16_t>(schema::endianness, 0));
  if (endian != 0) return make_error(ErrorKind::Unsupported, "big-endian streams are not supported");
  SV_ASSIGN(fb::VectorRef fields, s.vector(schema::fields, 4));
  std::vector<FieldInfo> out;
  uint64_t visited = 0;
  for (uint32_t i = 0; i < fields.count; ++i) {
    SV_ASSIGN(fb::Table f, s.table_in(fields, i));
    FieldInfo info;
    SV_ASSIGN(std::string_view name, f.string(field::name));
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
      return make_error(ErrorKind::Corrupt, fmt::format("field {} has a name that is not UTF-8", i));
    info.name.assign(name);
    SV_TRY(describe_field(f, info, 0, visited));
    out.push_back(std::move(info));
  }
  return out;
}

struct Span64 {
  int64_t a;
  int64_t b;
};

// One top-level column to decode.
struct ColumnJob {
  const FieldInfo* info;
  Span64 node;
  const uint8_t* buf[3] = {nullptr, nullptr, nullptr};
  uint64_t buf_len[3] = {0, 0, 0};
};

Result<Column> decode_column(const ColumnJob& job, uint64_t n) {
  const Kind kind = job.info->kind;
  const uint64_t nulls = static_cast<uint64_t>(job.node.b);
  const std::string& name = job.info->name;
  auto short_buffer = [&](const char* what, uint64_t need, uint64_t have) {
    return make_error(ErrorKind::Corrupt, fmt::format("column '{}': {} buffer of {} bytes, {} rows need {}", name,
                                                      what, have, n, need));
  };
  if (kind == Kind::Other) {
    Column c(ColumnType::utf8());
    c.len = n;
    c.offsets.emplace(n + 1, 0u);
    return c;
  }
  // Validity.
  std::optional<ByteBuffer> validity;
  if (nulls > 0) {
    const uint64_t need = (n + 7) / 8;
    if (job.buf_len[0] < need) return short_buffer("validity", need, job.buf_len[0]);
    ByteBuffer v(n);
    if (expand_bits(job.buf[0], n, v.data()) > 0) validity = std::move(v);
  }
  Column c;
  c.len = n;
  const uint8_t* data = job.buf[1];
  const uint64_t data_len = job.buf_len[1];
  switch (kind) {
    case Kind::Int64: case Kind::Float64: case Kind::TimestampUs: {
      c.dtype = kind == Kind::Int64 ? ColumnType::int64()
                : kind == Kind::Float64 ? ColumnType::float64() : ColumnType::timestamp();
      if (data_len / 8 < n) return short_buffer("data", n * 8, data_len);
      c.data.resize(n * 8);
      copy_parallel(c.data.data(), data, n * 8);
      if (validity) {
        const uint64_t fill = kind == Kind::Float64 ? 0x7FF8000000000000ULL : 0;
        for (uint64_t i = 0; i < n; ++i)
          if (!(*validity)[i]) std::memcpy(c.data.data() + 8 * i, &fill, 8);
      }
      break;
    }
    case Kind::Date32: {
      c.dtype = ColumnType::date();
      if (data_len / 4 < n) return short_buffer("data", n * 4, data_len);
      c.data.resize(n * 8);
      uint8_t* dst = c.data.data();
      parallel_for(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          int32_t v;
          std::memcpy(&v, data + 4 * i, 4);
          const int64_t w = validity && !(*validity)[i] ? 0 : v;
          std::memcpy(dst + 8 * i, &w, 8);
        }
      });
      break;
    }
    case Kind::Bool: {
      c.dtype = ColumnType::boolean();
      if (data_len < (n + 7) / 8) return short_buffer("data", (n + 7) / 8, data_len);
      c.data.resize(n);
      expand_bits(data, n, c.data.data());
      if (validity)
        for (uint64_t i = 0; i < n; ++i) c.data[i] &= (*validity)[i];
      break;
    }
    case Kind::Utf8: {
      c.dtype = ColumnType::utf8();
      const uint64_t need = (n + 1) * 4;
      c.offsets.emplace();
      if (n == 0) {
        c.offsets->assign(1, 0);
        break;
      }
      if (data_len < need) return short_buffer("offsets", need, data_len);
      const uint8_t* text = job.buf[2];
      const uint64_t text_len = job.buf_len[2];
      int32_t first, last;
      std::memcpy(&first, data, 4);
      std::memcpy(&last, data + 4 * n, 4);
      if (first < 0 || last < first || static_cast<uint64_t>(last) > text_len)
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}': offsets {}..{} outside its {} bytes of text",
                                                          name, first, last, text_len));
      c.offsets->resize(n + 1);
      uint32_t* o = c.offsets->data();
      const bool bad = parallel_reduce<int>(
          n + 1, 1 << 16, 0,
          [&](std::size_t b, std::size_t e) {
            int f = 0;
            int32_t prev;
            std::memcpy(&prev, data + 4 * (b ? b - 1 : 0), 4);
            for (std::size_t i = b; i < e; ++i) {
              int32_t v;
              std::memcpy(&v, data + 4 * i, 4);
              f |= v < prev;
              prev = v;
              o[i] = static_cast<uint32_t>(v - first);
            }
            return f;
          },
          [](int a, int b) { return a | b; }) != 0;
      if (bad) return make_error(ErrorKind::Corrupt, fmt::format("column '{}': offsets decrease", name));
      const uint64_t bytes = static_cast<uint64_t>(last - first);
      const uint8_t* src = text + first;
      bool clean = utf8_valid(src, bytes);
      if (clean)
        for (uint64_t i = 1; i < n && clean; ++i) clean = o[i] >= bytes || (src[o[i]] & 0xC0) != 0x80;
      if (clean && !validity) {
        c.data.resize(bytes);
        copy_parallel(c.data.data(), src, bytes);
        break;
      }
      // Rebuild row by row: NULL rows hold no bytes, damaged text is repaired.
      Buffer<uint32_t> fresh(n + 1);
      fresh[0] = 0;
      for (uint64_t i = 0; i < n; ++i) {
        if (!validity || (*validity)[i]) {
          std::string_view row(reinterpret_cast<const char*>(src) + o[i], o[i + 1] - o[i]);
          if (clean) append_bytes(c.data, row);
          else utf8_lossy_runs(row, [&](const char* p, std::size_t k) { append_bytes(c.data, {p, k}); });
          if (c.data.size() > std::numeric_limits<uint32_t>::max())
            return make_error(ErrorKind::Corrupt, fmt::format("column '{}': repaired text too long", name));
        }
        fresh[i + 1] = static_cast<uint32_t>(c.data.size());
      }
      c.offsets = std::move(fresh);
      break;
    }
    case Kind::Other:
      break;
  }
  c.validity = std::move(validity);
  return c;
}

// Bytes the decoded column will take, for the allocation cap.
uint64_t decoded_size(const ColumnJob& job, uint64_t n) {
  const uint64_t v = job.node.b > 0 ? n : 0;
  switch (job.info->kind) {
    case Kind::Int64: case Kind::Float64: case Kind::TimestampUs: case Kind::Date32: return 8 * n + v;
    case Kind::Bool: return n + v;
    case Kind::Utf8: return 4 * (n + 1) + v + 3 * job.buf_len[2];  // repaired text may grow
    case Kind::Other: return 4 * (n + 1);
  }
  return 0;
}

Result<std::optional<Block>> read_batch(const Message& m, const std::vector<FieldInfo>& fields,
                                             std::size_t cap) {
  SV_ASSIGN(fb::Table root, m.meta.root());
  fb::Table rb;
  SV_ASSIGN(bool has, root.table(msg::header, rb));
  if (!has) return make_error(ErrorKind::Corrupt, "record batch message without its batch");
  fb::Table compression;
  SV_ASSIGN(bool compressed, rb.table(batch::compression, compression));
  if (compressed) return make_error(ErrorKind::Unsupported, "compressed record batches are not supported");
  SV_ASSIGN(int64_t length, rb.scalar<int64_t>(batch::length, 0));
  if (length < 0) return make_error(ErrorKind::Corrupt, fmt::format("record batch of {} rows", length));
  const auto n = static_cast<uint64_t>(length);
  if (n == 0 || fields.empty()) return std::optional<Block>();
  SV_ASSIGN(fb::VectorRef nodes, rb.vector(batch::nodes, 16));
  SV_ASSIGN(fb::VectorRef buffers, rb.vector(batch::buffers, 16));
  SV_ASSIGN(fb::VectorRef variadic, rb.vector(batch::variadic, 8));
  const fb::View& v = m.meta;
  uint64_t variadic_i = 0;

  std::vector<ColumnJob> jobs;
  uint64_t node_i = 0, buf_i = 0;
  uint64_t alloc = 0;
  for (const FieldInfo& f : fields) {
    if (node_i + f.nodes > nodes.count)
      return make_error(ErrorKind::Corrupt, fmt::format("record batch has {} field nodes, its fields need more",
                                                        nodes.count));
    // View-type fields take as many extra data buffers as the batch says.
    uint64_t field_buffers = f.buffers;
    for (uint64_t k = 0; k < f.variadic; ++k, ++variadic_i) {
      if (variadic_i >= variadic.count)
        return make_error(ErrorKind::Corrupt, "record batch lacks the buffer counts of its view fields");
      const int64_t extra = v.read<int64_t>(variadic.pos + 8 * variadic_i);
      if (extra < 0 || static_cast<uint64_t>(extra) > buffers.count)
        return make_error(ErrorKind::Corrupt, fmt::format("record batch announces {} view buffers", extra));
      field_buffers += static_cast<uint64_t>(extra);
    }
    if (buf_i + field_buffers > buffers.count)
      return make_error(ErrorKind::Corrupt, fmt::format("record batch has {} buffers, its fields need more",
                                                        buffers.count));
    ColumnJob job;
    job.info = &f;
    job.node = v.read<Span64>(nodes.pos + 16 * node_i);
    if (job.node.a < 0 || static_cast<uint64_t>(job.node.a) != n)
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has {} rows in a batch of {}", f.name,
                                                        job.node.a, n));
    if (job.node.b < 0 || job.node.b > job.node.a)
      return make_error(ErrorKind::Corrupt, fmt::format("column '{}' has a null count of {}", f.name, job.node.b));
    const int own = f.kind == Kind::Other ? 0 : f.kind == Kind::Utf8 ? 3 : 2;
    for (int k = 0; k < own; ++k) {
      const Span64 b = v.read<Span64>(buffers.pos + 16 * (buf_i + k));
      if (b.a < 0 || b.b < 0 || static_cast<uint64_t>(b.a) > m.body.size() ||
          static_cast<uint64_t>(b.b) > m.body.size() - static_cast<uint64_t>(b.a))
        return make_error(ErrorKind::Corrupt, fmt::format("column '{}': buffer {}..+{} outside the body of {} bytes",
                                                          f.name, b.a, b.b, m.body.size()));
      job.buf[k] = m.body.data() + b.a;
      job.buf_len[k] = static_cast<uint64_t>(b.b);
    }
    node_i += f.nodes;
    buf_i += field_buffers;
    alloc += decoded_size(job, n);
    if (alloc > cap)
      return make_error(ErrorKind::Corrupt, fmt::format("record batch of {} rows would take more than the limit "
                                                        "of {} bytes", n, cap));
    jobs.push_back(job);
  }

  std::vector<std::optional<Column>> cols(jobs.size());
  std::vector<std::optional<Error>> faults(jobs.size());
  parallel_each(jobs.size(), [&](std::size_t i) {
    auto r = decode_column(jobs[i], n);
    if (r) cols[i] = std::move(r).value();
    else faults[i] = r.take_error();
  });
  for (auto& f : faults)
    if (f) return std::move(*f);
  Block block;
  block.rows = n;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    block.columns.push_back(std::move(*cols[i]));
    block.column_names.push_back(fields[i].name);
  }
  return std::optional<Block>(std::move(block));
}

// The block of a stream whose batches hold no rows: every field of the
// schema as an empty column of the type its batches would decode to.
Block ipc_empty_block(const std::vector<FieldInfo>& fields) {
  Block block;
  block.rows = 0;
  for (const FieldInfo& f : fields) {
    ColumnType t = ColumnType::utf8();
    switch (f.kind) {
      case Kind::Int64: t = ColumnType::int64(); break;
      case Kind::Float64: t = ColumnType::float64(); break;
      case Kind::Bool: t = ColumnType::boolean(); break;
      case Kind::Date32: t = ColumnType::date(); break;
      case Kind::TimestampUs: t = ColumnType::timestamp(); break;
      case Kind::Utf8: case Kind::Other: break;
    }
    Column c(t);
    if (t.is_variable()) c.offsets.emplace(std::size_t{1}, 0u);
    block.columns.push_back(std::move(c));
    block.column_names.push_back(f.name);
  }
  return block;
}

Error prefixed(const char* prefix, Error e) {
  e.message = prefix + e.message;
  return e;
}

}  // namespace

}  // namespace sorvan::arrow_ipc

namespace sorvan {

std::size_t ipc_default_max_bytes() {
  const uint64_t budget = read_global_profile().budget_bytes;
  return budget ? static_cast<std::size_t>(budget) : std::numeric_limits<std::size_t>::max();
}

Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, std::size_t max_bytes) {
  using namespace arrow_ipc;
  const std::size_t cap = max_bytes ? max_bytes : ipc_default_max_bytes();
  uint64_t pos = 0;
  if (bytes.empty()) return make_error(ErrorKind::Corrupt, "IPC reader: empty stream, no schema message");
  auto first = next_message(bytes, pos, cap);
  if (!first) return prefixed("IPC reader: ", first.take_error());
  if (!first.value()) return make_error(ErrorKind::Corrupt, "IPC reader: the stream ends before its schema message");
  auto fields = read_schema(**first);
  if (!fields) return prefixed("IPC reader: ", fields.take_error());

  Frame frame = empty_frame();
  for (;;) {
    auto next = next_message(bytes, pos, cap);
    if (!next) return prefixed("IPC read batch: ", next.take_error());
    if (!next.value()) break;
    const Message& m = **next;
    if (m.header_type == kHeaderDictionaryBatch) continue;
    if (m.header_type != kHeaderRecordBatch)
      return make_error(ErrorKind::Corrupt,
                        fmt::format("IPC read batch: message of type {} at byte {} where a record batch belongs",
                                    m.header_type, m.at));
    auto block = read_batch(m, *fields, cap);
    if (!block) return prefixed("IPC read batch: ", block.take_error());
    if (!block.value()) continue;
    Status st = add_block(frame, std::move(**block));
    if (!st) return prefixed("append_block: ", st.take_error());
  }
  // No batch held a row: the schema's columns, with no rows.
  if (frame.blocks.empty() && !fields->empty()) {
    Status st = add_block(frame, ipc_empty_block(*fields));
    if (!st) return prefixed("append_block: ", st.take_error());
  }
  return frame;
}

}  // namespace sorvan
