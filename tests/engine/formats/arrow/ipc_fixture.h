// Arrow IPC stream messages built by hand, for streams our encoder never
// writes (other types, dictionaries, lies about sizes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formats/arrow/flatbuf.h"

namespace sorvan::test {

// One encapsulated message: continuation, length, flatbuffer, `body` zero bytes.
inline void append_message(std::vector<uint8_t>& out, const std::vector<uint8_t>& meta, std::size_t body = 0) {
  const uint32_t head[2] = {0xFFFFFFFFu, static_cast<uint32_t>(meta.size())};
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(head), reinterpret_cast<const uint8_t*>(head) + 8);
  out.insert(out.end(), meta.begin(), meta.end());
  out.resize(out.size() + body, 0);
}

inline void append_end(std::vector<uint8_t>& out) {
  for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) out.push_back(b);
}

// A schema message of the given fields (built by `field` on the builder).
template <class Fields>
std::vector<uint8_t> schema_of(Fields&& fields) {
  fb::Builder b;
  std::vector<fb::Ref> refs = fields(b);
  fb::Ref s = b.table();
  b.add_ref(s, 1, b.ref_vector(refs));
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 1);
  b.add_ref(m, 2, s);
  return b.finish(m);
}

// A field named `name` of the given Arrow type id (its type table empty).
inline fb::Ref plain_field(fb::Builder& b, const std::string& name, uint8_t type_id) {
  fb::Ref f = b.table();
  b.add_ref(f, 0, b.string(name));
  b.add_u8(f, 1, 1);
  b.add_u8(f, 2, type_id);
  b.add_ref(f, 3, b.table());
  b.add_ref(f, 5, b.ref_vector({}));
  return f;
}

// A schema of one field "x" of the given Arrow type id (its type table empty).
inline std::vector<uint8_t> one_field_schema(uint8_t type_id) {
  return schema_of([&](fb::Builder& b) { return std::vector<fb::Ref>{plain_field(b, "x", type_id)}; });
}

// A field of Utf8 values encoded by dictionary `id` with signed indices of
// `index_bits` bits.
inline fb::Ref dictionary_field(fb::Builder& b, const std::string& name, int64_t id, int32_t index_bits) {
  fb::Ref f = b.table();
  b.add_ref(f, 0, b.string(name));
  b.add_u8(f, 1, 1);
  b.add_u8(f, 2, 5 /* Utf8 */);
  b.add_ref(f, 3, b.table());
  fb::Ref index = b.table();
  b.add_i32(index, 0, index_bits);
  b.add_u8(index, 1, 1);
  fb::Ref enc = b.table();
  b.add_i64(enc, 0, id);
  b.add_ref(enc, 1, index);
  b.add_ref(f, 4, enc);
  b.add_ref(f, 5, b.ref_vector({}));
  return f;
}

// The RecordBatch table: rows, field nodes (length, null count pairs) and
// buffers (offset, length pairs).
inline fb::Ref batch_table(fb::Builder& b, int64_t rows, const std::vector<int64_t>& nodes,
                           const std::vector<int64_t>& buffers, bool compressed = false) {
  fb::Ref rb = b.table();
  b.add_i64(rb, 0, rows);
  b.add_ref(rb, 1, b.bytes_vector(nodes.data(), 16, nodes.size() / 2));
  b.add_ref(rb, 2, b.bytes_vector(buffers.data(), 16, buffers.size() / 2));
  if (compressed) {
    fb::Ref c = b.table();
    b.add_u8(c, 0, 0);
    b.add_ref(rb, 3, c);
  }
  return rb;
}

// A record batch message of `rows` rows with the given field nodes and buffers.
inline std::vector<uint8_t> batch(int64_t rows, std::vector<int64_t> nodes, std::vector<int64_t> buffers,
                                  int64_t body, bool compressed = false) {
  fb::Builder b;
  fb::Ref rb = batch_table(b, rows, nodes, buffers, compressed);
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 3);
  b.add_ref(m, 2, rb);
  b.add_i64(m, 3, body);
  return b.finish(m);
}

inline void append_bytes(std::vector<uint8_t>& out, const void* p, std::size_t n) {
  const auto* q = static_cast<const uint8_t*>(p);
  out.insert(out.end(), q, q + n);
}

inline void pad8(std::vector<uint8_t>& out) { out.resize((out.size() + 7) / 8 * 8, 0); }

// The body of one Utf8 column without NULLs: its offsets and its text, each
// padded to 8 bytes; buffers() gives the (offset, length) pairs of its
// validity (none), offsets and text.
struct Utf8Body {
  std::vector<uint8_t> body;
  int64_t offsets_bytes = 0, text_at = 0, text_bytes = 0;
  std::vector<int64_t> buffers() const { return {0, 0, 0, offsets_bytes, text_at, text_bytes}; }
};
inline Utf8Body utf8_body(const std::vector<std::string>& values) {
  std::vector<int32_t> offsets{0};
  std::string text;
  for (const auto& v : values) {
    text += v;
    offsets.push_back(static_cast<int32_t>(text.size()));
  }
  Utf8Body u;
  append_bytes(u.body, offsets.data(), offsets.size() * 4);
  pad8(u.body);
  u.offsets_bytes = static_cast<int64_t>(offsets.size() * 4);
  u.text_at = static_cast<int64_t>(u.body.size());
  append_bytes(u.body, text.data(), text.size());
  pad8(u.body);
  u.text_bytes = static_cast<int64_t>(text.size());
  return u;
}

// A dictionary batch message with its body: the Utf8 values of dictionary
// `id`, a delta when `delta`.
inline void append_dictionary(std::vector<uint8_t>& out, int64_t id, const std::vector<std::string>& values,
                              bool delta = false) {
  const Utf8Body u = utf8_body(values);
  const std::vector<uint8_t>& body = u.body;
  const auto n = static_cast<int64_t>(values.size());
  fb::Builder b;
  fb::Ref rb = batch_table(b, n, {n, 0}, u.buffers());
  fb::Ref db = b.table();
  b.add_i64(db, 0, id);
  b.add_ref(db, 1, rb);
  if (delta) b.add_u8(db, 2, 1);
  fb::Ref m = b.table();
  b.add_i16(m, 0, 4);
  b.add_u8(m, 1, 2);
  b.add_ref(m, 2, db);
  b.add_i64(m, 3, static_cast<int64_t>(body.size()));
  append_message(out, b.finish(m));
  out.insert(out.end(), body.begin(), body.end());
}

// A record batch of one Utf8 column holding `rows` as they are (valid UTF-8
// or not), no NULLs.
inline void append_text_batch(std::vector<uint8_t>& out, const std::vector<std::string>& rows) {
  const Utf8Body u = utf8_body(rows);
  const auto n = static_cast<int64_t>(rows.size());
  append_message(out, batch(n, {n, 0}, u.buffers(), static_cast<int64_t>(u.body.size())));
  out.insert(out.end(), u.body.begin(), u.body.end());
}

// A record batch of one dictionary-encoded column: Int8 indices, -1 for NULL.
inline void append_indices(std::vector<uint8_t>& out, const std::vector<int8_t>& indices) {
  const auto n = static_cast<int64_t>(indices.size());
  std::vector<uint8_t> valid((indices.size() + 7) / 8, 0);
  int64_t nulls = 0;
  std::vector<int8_t> raw(indices);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= 0) valid[i / 8] = static_cast<uint8_t>(valid[i / 8] | (1u << (i % 8)));
    else ++nulls, raw[i] = 0;
  }
  std::vector<uint8_t> body;
  append_bytes(body, valid.data(), valid.size());
  pad8(body);
  const auto at = static_cast<int64_t>(body.size());
  append_bytes(body, raw.data(), raw.size());
  pad8(body);
  append_message(out, batch(n, {n, nulls}, {0, static_cast<int64_t>(valid.size()), at, n},
                            static_cast<int64_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
}

// A stream of one Null column: `batches` record batches of `rows` rows each,
// no body bytes at all (a few hundred bytes announcing any number of rows).
inline std::vector<uint8_t> null_rows_stream(int batches, int64_t rows) {
  std::vector<uint8_t> s;
  append_message(s, one_field_schema(1 /* Null */));
  for (int k = 0; k < batches; ++k) append_message(s, batch(rows, {rows, rows}, {}, 0));
  append_end(s);
  return s;
}

}  // namespace sorvan::test
