#include "engine/connectors/mongodb/reader.h"

#include <new>

#include "engine/connectors/mongodb/cells.h"
#include "engine/connectors/mongodb/client.h"
#include "engine/connectors/mongodb/namespace.h"

namespace sorvan::mongodb {

namespace {

Result<Frame> read_documents(const Session& session, mongoc_cursor_t* cursor, const ResultBudget& budget,
                             DocumentTable& table) {
  bson_error_t err{};
  // A find that the server refuses shows on the cursor before its first
  // document.
  if (mongoc_cursor_error(cursor, &err)) return make_error(ErrorKind::Io, "MongoDB find failed: " + session.failure(err));

  // Rows are built as the documents arrive, so each document is read once
  // and the batch the driver holds is the only copy in memory.
  const bson_t* doc = nullptr;
  bool started = false;
  while (mongoc_cursor_next(cursor, &doc)) {
    session.operation_succeeded();
    if (!started) {
      started = true;
      auto st = table.start(doc);
      if (!st) return make_error(ErrorKind::Corrupt, "MongoDB cursor error: " + st.error_value().message);
      if (table.no_columns()) {
        // Later documents cannot add columns; the rest of the cursor is
        // still read so that a server error shows.
        while (mongoc_cursor_next(cursor, &doc)) {}
        break;
      }
    }
    auto st = table.append(doc);
    if (!st) return make_error(ErrorKind::Corrupt, "MongoDB cursor error: " + st.error_value().message);
    if (ResultBudget::due(table.rows()))
      if (auto over = budget.check(table.bytes(), table.rows()); !over)
        return make_error(ErrorKind::InvalidInput, "MongoDB cursor error: " + over.error_value().message);
  }
  if (mongoc_cursor_error(cursor, &err)) {
    // Before any document arrived, the failure is the find's own.
    if (!started) return make_error(ErrorKind::Io, "MongoDB find failed: " + session.failure(err));
    return make_error(ErrorKind::Io, "MongoDB cursor error: " + session.failure(err));
  }
  SV_ASSIGN(Frame frame, table.finish());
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
  DocumentTable table;
  try {
    return read_documents(session, cursor.get(), budget, table);
  } catch (const std::bad_alloc&) {
    return make_error(ErrorKind::Io, "MongoDB cursor error: out of memory after " + std::to_string(table.rows()) +
                                         " rows");
  }
}

}  // namespace sorvan::mongodb
