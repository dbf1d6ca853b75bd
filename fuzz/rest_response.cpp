// Feeds arbitrary bytes to the REST reader's HTTP response parser (status
// line, headers, chunked framing, bodies) and the body it yields to the
// JSON / NDJSON / CSV record readers (a body cut short is refused by one
// pass and by parallel ranges alike): never a crash; the parser reaches the
// same outcome however the bytes are split and whichever receive road they
// take; a body never exceeds the cap and its storage never runs ahead of the
// bytes given, whatever length is announced; every built column is sound;
// JSON read in small parallel ranges gives the frame one pass gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/base/utf8.h"
#include "engine/connectors/rest/json_body.h"
#include "engine/connectors/rest/reader.h"
#include "engine/connectors/rest/response.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::rest;

namespace {

struct Outcome {
  bool ok = false;
  std::string error;
  std::string body;
  std::string content_type;
};

// step 0: all at once; `direct`: body bytes go through direct_space/commit
// whenever the parser offers it.
Outcome run(std::string_view bytes, std::size_t step, bool direct, uint64_t cap) {
  ResponseParser p(cap);
  Outcome o;
  std::size_t i = 0;
  while (i < bytes.size() && !p.done()) {
    // Storage follows what arrived, never an announced length (plus whole
    // pages, at least the body buffer's first mapping).
    if (p.body().capacity() > 2 * i + (std::size_t{1} << 20) + (std::size_t{64} << 10)) __builtin_trap();
    std::size_t n = step == 0 ? bytes.size() - i : std::min(step, bytes.size() - i);
    Status st;
    std::span<uint8_t> space = direct ? p.direct_space() : std::span<uint8_t>();
    if (!space.empty()) {
      n = std::min(n, space.size());
      std::memcpy(space.data(), bytes.data() + i, n);
      st = p.commit(n);
    } else {
      st = p.feed(bytes.substr(i, n));
    }
    if (!st) {
      o.error = st.error();
      return o;
    }
    i += n;
  }
  if (!p.done()) {
    if (auto st = p.finish(); !st) {
      o.error = st.error();
      return o;
    }
  }
  if (!p.done()) __builtin_trap();
  o.ok = true;
  o.body = std::string(p.body_text());
  o.content_type = p.content_type();
  if (o.body.size() > cap) __builtin_trap();
  return o;
}

}  // namespace

bool same_frame(const Frame& a, const Frame& b) {
  if (a.schema->column_names != b.schema->column_names || a.total_rows != b.total_rows) return false;
  if (a.total_rows == 0) return true;
  for (std::size_t c = 0; c < a.schema->column_names.size(); ++c) {
    const Column& x = a.blocks[0].columns[c];
    const Column& y = b.blocks[0].columns[c];
    if (x.dtype.tag != y.dtype.tag || x.validity.has_value() != y.validity.has_value()) return false;
    for (uint64_t r = 0; r < x.len; ++r) {
      if (x.is_valid(r) != y.is_valid(r)) return false;
      if (!x.is_valid(r)) continue;
      if (x.dtype.tag == TypeTag::Utf8 ? x.text(r) != y.text(r)
                                        : std::memcmp(x.data.data() + r * 8, y.data.data() + r * 8, 8) != 0)
        return false;
    }
  }
  return true;
}

SORVAN_FUZZ_TARGET(rest_response)(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const uint64_t cap = data[1] < 120 ? (1u << 20) : data[1] < 240 ? 1 + data[1] % 64 : UINT64_MAX;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = run(bytes, 0, false, cap);
  const Outcome split = run(bytes, step, false, cap);
  const Outcome direct = run(bytes, step, true, cap);
  for (const Outcome* o : {&split, &direct}) {
    if (o->ok != whole.ok || o->error != whole.error || o->body != whole.body || o->content_type != whole.content_type)
      __builtin_trap();
  }
  if (!whole.ok) return 0;
  for (RestFormat f : {RestFormat::Json, RestFormat::Ndjson, RestFormat::Csv}) {
    auto frame = frame_from_body(whole.body, f);
    if (!frame) continue;
    for (const Block& b : frame->blocks)
      for (const Column& c : b.columns)
        if (!c.check().ok() || c.len != b.rows) __builtin_trap();
  }
  const std::string text = utf8_lossy(whole.body);
  for (bool ndjson : {false, true}) {
    auto one = read_json_records(text, ndjson, text.size() + 1);
    auto ranges = read_json_records(text, ndjson, step);
    if (one.ok() != ranges.ok() || (one.ok() && !same_frame(*one, *ranges))) __builtin_trap();
  }
  return 0;
}
