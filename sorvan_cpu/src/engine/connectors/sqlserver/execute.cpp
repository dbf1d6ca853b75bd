#include "engine/connectors/sqlserver/execute.h"

#include <new>

#include "engine/connectors/sqlserver/connection.h"
#include "engine/connectors/sqlserver/wire.h"

namespace sorvan::mssql {

Result<uint64_t> sqlserver_execute(const std::string& connection_string, const std::string& statement) {
  try {
    SV_ASSIGN(Connection conn, open_sqlserver_connection(connection_string));
    auto reply = conn.request(kPacketRpc, build_executesql(statement, conn.transaction()), ReplyOptions{});
    if (!reply) return make_error(reply.error_kind(), "MSSQL execute failed: " + reply.error());
    if (reply->error) return make_error(ErrorKind::InvalidInput, "MSSQL execute failed: " + describe(*reply->error));
    return reply->done_count;
  } catch (const std::bad_alloc&) {
    return make_error(ErrorKind::Io, "MSSQL execute failed: out of memory");
  }
}

}  // namespace sorvan::mssql
