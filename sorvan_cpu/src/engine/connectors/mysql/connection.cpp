#include "engine/connectors/mysql/connection.h"

#include <mutex>

#include "engine/connectors/sql_names.h"

namespace sorvan::mysql {

namespace {

// The client library's global state is set up once, before any thread
// opens a connection (mysql_init would otherwise race on it).
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

std::string Connection::error_text() const {
  if (!c_) return "no connection";
  const char* e = mysql_error(c_.get());
  std::string t = one_line(e ? e : "");
  return t.empty() ? "unknown error" : t;
}

Status run_simple(const Connection& conn, const char* sql) {
  if (mysql_query(conn.get(), sql) != 0) return make_error(ErrorKind::Io, conn.error_text());
  // Drain whatever the statement answers.
  do {
    if (MYSQL_RES* r = mysql_store_result(conn.get())) mysql_free_result(r);
    else if (mysql_field_count(conn.get()) != 0) return make_error(ErrorKind::Io, conn.error_text());
  } while (mysql_next_result(conn.get()) == 0);
  if (mysql_errno(conn.get()) != 0) return make_error(ErrorKind::Io, conn.error_text());
  return ok_status();
}

Result<Connection> open_mysql_connection(const std::string& url, bool local_infile, BeforeConnect before,
                                         void* before_arg) {
  SV_ASSIGN(MysqlUrl u, parse_mysql_url(url));
  auto fail = [](std::string text) { return make_error(ErrorKind::Io, "MySQL Connection Failed: " + text); };
  library_init();
  Connection conn(mysql_init(nullptr));
  if (!conn.get()) return fail("out of memory");
  MYSQL* m = conn.get();
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &u.connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &u.read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &u.write_timeout);
  unsigned infile = local_infile ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &infile);
  if (u.compress) mysql_optionsv(m, MYSQL_OPT_COMPRESS, nullptr);
  // The session's own settings first; the URL's start-up statements may
  // change them afterwards.
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  for (const std::string& c : u.init_commands) mysql_optionsv(m, MYSQL_INIT_COMMAND, c.c_str());
  if (!u.ssl_ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, u.ssl_ca.c_str());
  if (!u.ssl_cert.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, u.ssl_cert.c_str());
  if (!u.ssl_key.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, u.ssl_key.c_str());
  my_bool yes = 1, no = 0;
  switch (u.ssl_mode) {
    case SslMode::Required:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case SslMode::VerifyCa:
    case SslMode::VerifyIdentity:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      break;
    default: break;
  }
  if (before) before(m, before_arg);
  const unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  const char* host = u.socket.empty() ? (u.host.empty() ? "localhost" : u.host.c_str()) : "localhost";
  if (!mysql_real_connect(m, host, u.user.empty() ? nullptr : u.user.c_str(),
                          u.password ? u.password->c_str() : nullptr, u.database.empty() ? nullptr : u.database.c_str(),
                          u.port, u.socket.empty() ? nullptr : u.socket.c_str(), flags))
    return fail(conn.error_text());
  return conn;
}

}  // namespace sorvan::mysql
