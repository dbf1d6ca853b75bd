#include "engine/connectors/postgres/connection.h"

#include <cstring>
#include <vector>

namespace sorvan::pg {

namespace {

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Run once per session: the text forms the readers and writers expect.
constexpr const char* kSessionSetup =
    "SET DateStyle = 'ISO, YMD'; SET TimeZone = 'UTC'; SET extra_float_digits = 1; "
    "SET IntervalStyle = 'postgres'";

}  // namespace

std::string Connection::error_text() const {
  if (!c_) return "no connection";
  return one_line(PQerrorMessage(c_.get()));
}

std::string sqlstate(const PGresult* r) {
  const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

std::string result_error_text(const PGresult* r, const Connection& conn) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) {
    std::string t = r ? one_line(PQresultErrorMessage(r)) : "";
    return t.empty() ? conn.error_text() : t;
  }
  std::string out = one_line(primary);
  if (const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) out += " (" + one_line(d) + ")";
  if (const char* c = PQresultErrorField(r, PG_DIAG_CONTEXT)) out += " [" + one_line(c) + "]";
  return out;
}

Result<Connection> open_postgres_connection(const std::string& conninfo) {
  auto fail = [](std::string text) { return make_error(ErrorKind::Io, "Postgres Connection Failed: " + one_line(text)); };
  // libpq parses the string (key=value or URI); its parse errors are the
  // connection's errors.
  char* parse_error = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoDeleter> opts(PQconninfoParse(conninfo.c_str(), &parse_error));
  if (!opts) {
    std::string text = parse_error ? parse_error : "out of memory";
    if (parse_error) PQfreemem(parse_error);
    return fail(text);
  }
  std::vector<const char*> keys, values;
  bool has_timeout = false;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "client_encoding") == 0) continue;  // always UTF8, below
    if (std::strcmp(o->keyword, "connect_timeout") == 0) has_timeout = true;
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  if (!has_timeout) {
    keys.push_back("connect_timeout");
    values.push_back("30");
  }
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Connection conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn.get()) return fail("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(PQerrorMessage(conn.get()));

  PgResult setup(PQexec(conn.get(), kSessionSetup));
  if (!setup || PQresultStatus(setup.get()) != PGRES_COMMAND_OK)
    return fail("session setup: " + result_error_text(setup.get(), conn));
  return conn;
}

}  // namespace sorvan::pg
