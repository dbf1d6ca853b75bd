#include "engine/connectors/mongodb/reader.h"

#include <chrono>
#include <new>

#include "engine/base/guard_alloc.h"
#include "engine/connectors/mongodb/cells.h"
#include "engine/connectors/mongodb/client.h"
#include "engine/connectors/mongodb/namespace.h"

namespace sorvan::mongodb {

namespace {

using Clock = std::chrono::steady_clock;

// What the largest reply costs while the driver holds it, in copies of it:
// the checking stream's message buffer, the driver's read buffer and its
// copy of the reply, which the cursor keeps while its batch is read (the
// allocator keeps what the first two free for the next reply).
constexpr uint64_t kHeldReplyCopies = 3;

Error cursor_error(const Error& e) { return make_error(e.kind, "MongoDB cursor error: " + e.message); }

// Reads the cursor's documents into `table`: every batch until the server
// ends the cursor (cursor id 0). A batch may be empty while the cursor lives;
// the cursor is asked again, but a server that sends no document for
// `patience` fails the read.
Result<Frame> read_documents(const Session& session, mongoc_cursor_t* cursor, DocumentTable& table) {
  bson_error_t err{};
  // A find that the server refuses shows on the cursor before its first
  // document.
  if (mongoc_cursor_error(cursor, &err)) return make_error(ErrorKind::Io, "MongoDB find failed: " + session.failure(err));

  const int32_t timeout_ms = session.socket_timeout_ms() > 0 ? session.socket_timeout_ms() : kDefaultSocketTimeoutMs;
  const auto patience = std::chrono::milliseconds(timeout_ms);
  Clock::time_point last_document = Clock::now();
  uint64_t reply_charged = 0;  // the largest reply, charged as held
  const bson_t* doc = nullptr;
  bool started = false;
  for (;;) {
    const bool got = mongoc_cursor_next(cursor, &doc);
    // A larger batch than any before is held now: charged.
    if (const uint64_t largest = session.largest_reply(); largest > reply_charged) {
      const uint64_t more = kHeldReplyCopies * (allocator_footprint(largest) - allocator_footprint(reply_charged));
      if (auto st = table.charge(more); !st) return cursor_error(st.error_value());
      reply_charged = largest;
    }
    if (!got) {
      if (mongoc_cursor_error(cursor, &err)) {
        // Before any document arrived, the failure is the find's own.
        if (!started) return make_error(ErrorKind::Io, "MongoDB find failed: " + session.failure(err));
        return make_error(ErrorKind::Io, "MongoDB cursor error: " + session.failure(err));
      }
      session.operation_succeeded();
      // Only the server ends a cursor: an empty batch with a live cursor id
      // means ask again.
      if (mongoc_cursor_get_id(cursor) == 0 || !mongoc_cursor_more(cursor)) break;
      if (Clock::now() - last_document >= patience)
        return make_error(ErrorKind::Io, "MongoDB cursor error: no document within socketTimeoutMS (" +
                                             std::to_string(timeout_ms) +
                                             " ms): the server kept answering with empty batches of an open cursor");
      continue;
    }
    session.operation_succeeded();
    last_document = Clock::now();
    if (!started) {
      started = true;
      if (auto st = table.start(doc); !st) return cursor_error(st.error_value());
      // Later documents cannot add columns: the frame is empty whatever
      // follows, and the cursor is closed (killCursors) rather than read to
      // an end a server need never send.
      if (table.no_columns()) break;
    }
    if (auto st = table.append(doc); !st) return cursor_error(st.error_value());
  }
  Result<Frame> frame = table.finish();
  if (!frame) return cursor_error(frame.error_value());
  table.report_misfits();
  return frame;
}

}  // namespace

Result<Frame> read_mongodb(const std::string& uri, const std::string& ns, const ResultBudget& budget) {
  SV_ASSIGN(Namespace names, split_namespace(ns));
  SV_ASSIGN(Session session, open_client(uri));
  Collection coll(mongoc_client_get_collection(session.get(), names.database.c_str(), names.collection.c_str()));
  ScopedBson filter;
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
  DocumentTable table(budget);
  return guard_alloc([&] { return "MongoDB cursor error: out of memory after " + std::to_string(table.rows()) + " rows"; },
                     [&] { return read_documents(session, cursor.get(), table); });
}

}  // namespace sorvan::mongodb
