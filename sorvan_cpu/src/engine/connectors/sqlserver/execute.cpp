/*
 * Runs one statement on a fresh connection and returns the summed DONE row counts of its reply,
 * turning transport failures and server errors into execute errors.
 */
#include "engine/connectors/sqlserver/execute.h"

#include "engine/base/guard_alloc.h"
#include "engine/connectors/sqlserver/connection.h"
#include "engine/connectors/sqlserver/wire.h"

namespace sorvan::mssql {

Result<uint64_t> sqlserver_execute(const std::string& connection_string, const std::string& statement) {
  return guard_alloc("MSSQL execute failed: out of memory", [&]() -> Result<uint64_t> {
    SV_ASSIGN(Connection conn, open_sqlserver_connection(connection_string));
    auto reply = conn.request(kPacketRpc, build_executesql(statement, conn.transaction()), ReplyOptions{});
    // A send or read failure keeps its own error kind; a server ERROR in a fully read reply
    // becomes InvalidInput below.
    if (!reply) return make_error(reply.error_kind(), "MSSQL execute failed: " + reply.error());
    if (reply->error) return make_error(ErrorKind::InvalidInput, "MSSQL execute failed: " + describe(*reply->error));
    return reply->done_count;
  });
}

}  // namespace sorvan::mssql
