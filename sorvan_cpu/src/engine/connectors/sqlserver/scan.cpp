/*
 * Runs a query on a fresh connection, keeps only its first result set's decoded columns, and
 * returns them as a single-block frame. The error prefix depends on whether the first result's
 * column description had arrived: before it the query failed, after it fetching the results
 * failed.
 */
#include "engine/connectors/sqlserver/scan.h"

#include <new>

#include "engine/base/guard_alloc.h"
#include "engine/connectors/sqlserver/connection.h"
#include "engine/connectors/sqlserver/wire.h"

namespace sorvan::mssql {

namespace {

Error scan_failed(bool late, ErrorKind kind, const std::string& why) {
  return make_error(kind, (late ? "MSSQL fetch results failed: " : "MSSQL query failed: ") + why);
}

Result<Frame> read_query(Connection& conn, const std::string& query, const ResultBudget& budget, bool& after) {
  auto reply = conn.request(kPacketRpc, build_executesql(query, conn.transaction()),
                            ReplyOptions{true, "query", &budget}, &after);
  if (!reply) return scan_failed(after, reply.error_kind(), reply.error());
  // A server error takes its prefix from error_after_columns in the reply, since here the request
  // itself was read to the end.
  if (reply->error) return scan_failed(reply->error_after_columns, ErrorKind::InvalidInput, describe(*reply->error));
  // A description followed by no rows also ends here, so its column names are not kept.
  if (!reply->has_result || reply->rows == 0) return empty_frame();

  std::vector<std::string> names;
  std::vector<Column> columns;
  for (std::size_t i = 0; i < reply->columns.size(); ++i) {
    names.push_back(reply->columns[i].name);
    // Builders run parallel to columns, one per column, so index i names and finishes the same
    // column.
    columns.push_back(reply->builders[i].finish());
  }
  return one_block_frame(std::move(names), std::move(columns), reply->rows);
}

}  // namespace

Result<Frame> sqlserver_query_to_frame(const std::string& connection_string, const std::string& query,
                                       const ResultBudget& budget) {
  // Only rows can grow that far.
  const std::string out_of_memory =
      scan_failed(true, ErrorKind::OutOfMemory, "out of memory while reading the result").message;
  return guard_alloc(out_of_memory, [&]() -> Result<Frame> {
    SV_ASSIGN(Connection conn, open_sqlserver_connection(connection_string));
    // Starts false so that a failure which never sets it is reported as a query failure.
    bool after = false;
    return read_query(conn, query, budget, after);
  });
}

}  // namespace sorvan::mssql
