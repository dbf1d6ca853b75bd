#include "engine/connectors/sqlserver/scan.h"

#include "engine/connectors/sqlserver/connection.h"
#include "engine/connectors/sqlserver/wire.h"

namespace sorvan::mssql {

Result<Frame> sqlserver_query_to_frame(const std::string& connection_string, const std::string& query) {
  SV_ASSIGN(Connection conn, open_sqlserver_connection(connection_string));
  bool after = false;
  auto reply = conn.request(kPacketRpc, build_executesql(query, conn.transaction()),
                            ReplyOptions{true, "query"}, &after);
  auto failed = [](bool late, ErrorKind kind, const std::string& why) {
    return make_error(kind, (late ? "MSSQL fetch results failed: " : "MSSQL query failed: ") + why);
  };
  if (!reply) return failed(after, reply.error_kind(), reply.error());
  if (reply->error) return failed(reply->error_after_columns, ErrorKind::InvalidInput, describe(*reply->error));
  if (!reply->has_result || reply->rows == 0) return empty_frame();

  auto schema = std::make_shared<VastaSchema>();
  VastaBlock block;
  block.rows = reply->rows;
  for (std::size_t i = 0; i < reply->columns.size(); ++i) {
    schema->column_names.push_back(reply->columns[i].name);
    schema->column_types.push_back(reply->columns[i].ctype);
    Column& c = reply->builders[i].column;
    c.len = reply->rows;
    block.columns.push_back(std::move(c));
  }
  block.column_names = schema->column_names;
  Frame frame;
  frame.schema = std::move(schema);
  if (auto st = add_block(frame, std::move(block)); !st) {
    Error e = st.take_error();
    drop_manager(frame);
    return e;
  }
  return frame;
}

}  // namespace sorvan::mssql
