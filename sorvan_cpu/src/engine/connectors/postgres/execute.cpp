#include "engine/connectors/postgres/execute.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "engine/connectors/postgres/connection.h"
#include "engine/connectors/row_columns.h"

namespace sorvan::pg {

Result<int64_t> postgres_execute(const std::string& conninfo, const std::string& statement) {
  SV_ASSIGN(Connection conn, open_postgres_connection(conninfo));
  auto failed = [&](const PGresult* r) {
    return make_error(ErrorKind::InvalidInput, "Execute failed: " + result_error_text(r, conn));
  };
  auto broken = [](const Error& e) { return make_error(e.kind, "Execute failed: " + e.message); };
  // The extended protocol takes exactly one statement.
  if (PQsendQueryParams(conn.get(), statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
    return failed(nullptr);
  PQsetSingleRowMode(conn.get());
  // Rows are dropped as they come; one message may still not outgrow the
  // memory budget.
  ServerReader reader(conn, ResultBudget().cap());
  std::optional<Error> error;
  int64_t count = 0;
  for (;;) {
    auto next = reader.next_result();
    if (!next) return broken(next.error_value());
    const PgResult r = std::move(next).value();
    if (!r) break;
    switch (PQresultStatus(r.get())) {
      case PGRES_SINGLE_TUPLE: break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        const char* n = PQcmdTuples(r.get());
        int64_t v = 0;
        if (n && *n) std::from_chars(n, n + std::strlen(n), v);
        count = v;
        break;
      }
      case PGRES_COPY_OUT: {
        // COPY ... TO STDOUT: the rows are read and dropped; the count comes
        // with the completion.
        CopyRow row;
        for (;;) {
          auto more = reader.next_copy_row(row);
          if (!more) return broken(more.error_value());
          if (!*more) break;
        }
        break;
      }
      case PGRES_COPY_IN:
        // COPY ... FROM STDIN has no data to read here: ended at once, empty.
        PQputCopyEnd(conn.get(), nullptr);
        break;
      default:
        if (!error) error = failed(r.get());
        break;
    }
  }
  if (error) return *error;
  return count;
}

}  // namespace sorvan::pg
