// Feeds arbitrary bytes to the BSON -> cell walk of the MongoDB reader as a
// stream of documents, the way a cursor hands them over: each document is
// taken with bson_init_static at its stated length. The first one gives the
// schema; every one is appended. A document that passes the library's
// structural validation and whose elements the library's iterator reads to
// the end must be accepted (the two checks of the library disagree on some
// corrupt code-with-scope values); any other may only be refused.
// Every column of the frame must hold together, with one value per row; the
// display text of every top-level value (JSON of nested ones) is written too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <bson/bson.h>

#include "engine/connectors/mongodb/bson_text.h"
#include "engine/connectors/mongodb/cells.h"
#include "support/target.h"

using namespace sorvan;
using namespace sorvan::mongodb;

SORVAN_FUZZ_TARGET(mongo_documents)(const uint8_t* data, size_t size) {
  DocumentTable table;
  bool started = false;
  std::size_t at = 0;
  while (size - at >= 5) {
    int32_t len;
    std::memcpy(&len, data + at, 4);
    if (len < 5 || static_cast<std::size_t>(len) > size - at) break;
    bson_t doc;
    if (!bson_init_static(&doc, data + at, static_cast<std::size_t>(len))) break;
    at += static_cast<std::size_t>(len);
    std::size_t err_off = 0;
    bool valid = bson_validate(&doc, BSON_VALIDATE_NONE, &err_off);

    bson_iter_t it;
    if (bson_iter_init(&it, &doc)) {
      std::string text;
      while (bson_iter_next(&it)) {
        text.clear();
        append_display_text(text, &it);
      }
      valid = valid && it.err_off == 0;
    } else {
      valid = false;
    }
    if (!started) {
      const bool ok = table.start(&doc).ok();
      if (valid && !ok) std::abort();
      if (!ok) return 0;
      started = true;
      if (table.no_columns()) return 0;
    }
    const bool ok = table.append(&doc).ok();
    if (valid && !ok) std::abort();
  }
  if (!started) return 0;
  auto frame = table.finish();
  if (!frame.ok()) std::abort();
  for (const Block& b : frame->blocks)
    for (const Column& c : b.columns)
      if (!c.check().ok() || c.len != b.rows) std::abort();
  return 0;
}
