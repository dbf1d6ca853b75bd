#include "engine/connectors/mongodb/reader.h"

#include "engine/connectors/mongodb/cells.h"
#include "engine/connectors/mongodb/client.h"
#include "engine/connectors/mongodb/namespace.h"

namespace sorvan::mongodb {

Result<Frame> read_mongodb(const std::string& uri, const std::string& ns) {
  SV_ASSIGN(Namespace names, split_namespace(ns));
  SV_ASSIGN(Client client, open_client(uri));
  Collection coll(mongoc_client_get_collection(client.get(), names.database.c_str(), names.collection.c_str()));
  ScopedBson filter;
  Cursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
  bson_error_t err{};
  // A find that the server refuses shows on the cursor before its first
  // document.
  if (mongoc_cursor_error(cursor.get(), &err))
    return make_error(ErrorKind::Io, "MongoDB find failed: " + error_text(err));

  // Rows are built as the documents arrive, so each document is read once
  // and the batch the driver holds is the only copy in memory.
  DocumentTable table;
  const bson_t* doc = nullptr;
  bool started = false;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (!started) {
      started = true;
      auto st = table.start(doc);
      if (!st) return make_error(ErrorKind::Corrupt, "MongoDB cursor error: " + st.error_value().message);
      if (table.no_columns()) {
        // Later documents cannot add columns; the rest of the cursor is
        // still read so that a server error shows.
        while (mongoc_cursor_next(cursor.get(), &doc)) {}
        break;
      }
    }
    auto st = table.append(doc);
    if (!st) return make_error(ErrorKind::Corrupt, "MongoDB cursor error: " + st.error_value().message);
  }
  if (mongoc_cursor_error(cursor.get(), &err)) {
    // Before any document arrived, the failure is the find's own.
    if (!started) return make_error(ErrorKind::Io, "MongoDB find failed: " + error_text(err));
    return make_error(ErrorKind::Io, "MongoDB cursor error: " + error_text(err));
  }
  return table.finish();
}

}  // namespace sorvan::mongodb
