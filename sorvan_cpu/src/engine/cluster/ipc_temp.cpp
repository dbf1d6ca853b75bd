// TEMPORARY private frame codec until the IPC stream codec lands.
#include "engine/cluster/ipc.h"
#include <cstring>
namespace sorvan {
namespace {
// Writes v as eight bytes, least significant first, so the stream's layout does not depend on the
// host's byte order; g64 below reads it back the same way.
void put64(std::vector<uint8_t>& o, uint64_t v) { for (int i = 0; i < 8; ++i) o.push_back(uint8_t(v >> (8 * i))); }
void putb(std::vector<uint8_t>& o, const void* p, size_t n) { auto* b = (const uint8_t*)p; o.insert(o.end(), b, b + n); }
// A cursor over the input: get copies n bytes only when that many remain past p, and on failure
// leaves p where it was; p never passes the size, so the subtraction cannot wrap.
struct Rd { std::span<const uint8_t> s; size_t p = 0;
  bool get(void* d, size_t n) { if (n > s.size() - p) return false; std::memcpy(d, s.data() + p, n); p += n; return true; }
  bool g64(uint64_t& v) { uint8_t b[8]; if (!get(b, 8)) return false; v = 0; for (int i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i); return true; } };
}
// Layout: the tag, the column count, then for each column its name length, name, type tag and
// scale; then the row count and, when there are rows, each column's data, offsets and validity,
// each preceded by its length.
Result<std::vector<uint8_t>> frame_to_ipc_bytes(const Frame& f) {
  std::vector<uint8_t> o; putb(o, "TMPC", 4);
  const auto& s = *f.schema; size_t n = s.paired_count(); put64(o, n);
  for (size_t i = 0; i < n; ++i) { put64(o, s.column_names[i].size()); putb(o, s.column_names[i].data(), s.column_names[i].size()); o.push_back((uint8_t)s.column_types[i].tag); o.push_back(s.column_types[i].scale); }
  // Without columns or rows the row count 0 ends the stream, and the reader returns a frame with
  // the schema and no block.
  if (n == 0 || f.total_rows == 0) { put64(o, 0); return o; }
  // The frame's blocks are joined into one so each column goes out as a single run of buffers.
  SV_ASSIGN(VastaBlock b, merge_blocks(f));
  put64(o, b.rows);
  for (size_t i = 0; i < n; ++i) { const Column& c = b.columns[i];
    put64(o, c.data.size()); putb(o, c.data.data(), c.data.size());
    // The offsets' length is written in elements and their bytes as four per element; the reader
    // multiplies by four again.
    put64(o, c.offsets ? c.offsets->size() : 0); if (c.offsets) putb(o, c.offsets->data(), c.offsets->size() * 4);
    put64(o, c.validity ? c.validity->size() : 0); if (c.validity) putb(o, c.validity->data(), c.validity->size()); }
  return o;
}
Result<Frame> ipc_bytes_to_frame(std::span<const uint8_t> bytes, std::size_t) {
  Rd r{bytes}; char m[4]; auto bad = [] { return make_error(ErrorKind::Corrupt, "bad temp stream"); };
  if (!r.get(m, 4) || std::memcmp(m, "TMPC", 4)) return bad();
  // Every count and length is checked against the input's size before it sizes an allocation, so a
  // bad length fails as Corrupt.
  uint64_t n; if (!r.g64(n) || n > bytes.size()) return bad();
  std::vector<SchemaField> fields;
  for (uint64_t i = 0; i < n; ++i) { uint64_t l; if (!r.g64(l) || l > bytes.size()) return bad(); std::string nm(l, 0); uint8_t t[2];
    // Type tags above 7 are refused before they are cast to TypeTag.
    if (!r.get(nm.data(), l) || !r.get(t, 2) || t[0] > 7) return bad(); fields.push_back({nm, ColumnType{TypeTag(t[0]), t[1]}}); }
  uint64_t rows; if (!r.g64(rows)) return bad();
  Frame f; f.schema = std::make_shared<const VastaSchema>(schema_from_fields(fields));
  if (rows == 0) return f;
  VastaBlock b; b.rows = rows;
  // Each column takes the stream's row count as its length and must pass c.check() with the
  // buffers read for it before it joins the block.
  for (auto& fd : fields) { Column c(fd.dtype); c.len = rows; uint64_t l;
    if (!r.g64(l) || l > bytes.size()) return bad(); c.data.resize(l); if (!r.get(c.data.data(), l)) return bad();
    if (!r.g64(l) || l > bytes.size()) return bad(); if (l) { c.offsets.emplace(l); if (!r.get(c.offsets->data(), l * 4)) return bad(); }
    if (!r.g64(l) || l > bytes.size()) return bad(); if (l) { c.validity.emplace(l); if (!r.get(c.validity->data(), l)) return bad(); }
    SV_TRY(c.check()); b.columns.push_back(std::move(c)); b.column_names.push_back(fd.name); }
  // All rows arrive as one block.
  SV_TRY(add_block(f, std::move(b)));
  return f;
}
}
