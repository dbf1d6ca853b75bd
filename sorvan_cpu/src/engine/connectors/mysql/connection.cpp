#include "engine/connectors/mysql/connection.h"

#include <errmsg.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "engine/connectors/mysql/text_query.h"
#include "engine/connectors/sql_names.h"
#include "engine/io/file_util.h"

namespace sorvan::mysql {

namespace {

// The client library's global state is set up once, before any thread
// opens a connection (mysql_init would otherwise race on it).
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The library's catch-all text, which it also gives for a reply it cannot
// read (a malformed packet).
constexpr std::string_view kCatchAll = "Unknown or undefined error code";

// Keep-alive probes and the TCP user time-out on a TCP connection (a Unix
// socket has neither).
Status set_tcp_liveness(int fd, const MysqlUrl& u) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return ok_status();
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return ok_status();
  auto set = [&](int level, int name, int value, const char* what) -> Status {
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return ok_status();
    return make_error(ErrorKind::Io, fmt::format("MySQL Connection Failed: cannot set {}: {}", what, os_error_text(errno)));
  };
  SV_TRY(set(SOL_SOCKET, SO_KEEPALIVE, u.keepalives ? 1 : 0, "SO_KEEPALIVE"));
  if (u.keepalives) {
    SV_TRY(set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(u.keepalives_idle), "TCP_KEEPIDLE"));
    SV_TRY(set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(u.keepalives_interval), "TCP_KEEPINTVL"));
    SV_TRY(set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(u.keepalives_count), "TCP_KEEPCNT"));
  }
  return set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(u.tcp_user_timeout_ms), "TCP_USER_TIMEOUT");
}

}  // namespace

std::string Connection::error_text() const {
  if (!c_) return "no connection";
  const unsigned code = mysql_errno(c_.get());
  const char* e = mysql_error(c_.get());
  std::string t = one_line(e ? e : "");
  if (code == CR_UNKNOWN_ERROR && t == kCatchAll)
    return fmt::format("the server's reply could not be read (client error {})", code);
  if (t.empty()) return code ? fmt::format("the client library gave no reason (error {})", code)
                             : "the client library gave no reason";
  return t;
}

Status run_simple(const Connection& conn, const char* sql) {
  // The reply read packet by packet, whatever rows it has dropped.
  if (auto rows = text_query_rows(conn, sql); !rows) return make_error(ErrorKind::Io, rows.error());
  return ok_status();
}

Result<Connection> open_mysql_connection(const std::string& url, const ConnectOptions& options) {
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
  unsigned infile = options.local_infile ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &infile);
  // The URL's own ceiling wins over the caller's.
  const unsigned long max_packet = u.max_allowed_packet ? u.max_allowed_packet : options.max_packet;
  if (max_packet) mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  if (u.compress) mysql_optionsv(m, MYSQL_OPT_COMPRESS, nullptr);
  if (!u.ssl_ca.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, u.ssl_ca.c_str());
  if (!u.ssl_cert.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CERT, u.ssl_cert.c_str());
  if (!u.ssl_key.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_KEY, u.ssl_key.c_str());
  my_bool yes = 1, no = 0;
  const bool tls_required =
      u.ssl_mode == SslMode::Required || u.ssl_mode == SslMode::VerifyCa || u.ssl_mode == SslMode::VerifyIdentity;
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
  if (options.before) options.before(m, options.before_arg);
  const unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  const char* host = u.socket.empty() ? (u.host.empty() ? "localhost" : u.host.c_str()) : "localhost";
  if (!mysql_real_connect(m, host, u.user.empty() ? nullptr : u.user.c_str(),
                          u.password ? u.password->c_str() : nullptr, u.database.empty() ? nullptr : u.database.c_str(),
                          u.port, u.socket.empty() ? nullptr : u.socket.c_str(), flags))
    return fail(conn.error_text());
  // The library connects in plain text when the server offers no TLS even
  // though TLS was enforced without verification: no statement goes over
  // such a session (the start-up statements below run only after this).
  if (tls_required && !mysql_get_ssl_cipher(m))
    return fail("the session is not encrypted (the server offers no TLS), and ssl-mode requires TLS");
  SV_TRY(set_tcp_liveness(static_cast<int>(mysql_get_socket(m)), u));
  // The session's own settings first; the URL's start-up statements may
  // change them afterwards.
  if (auto st = run_simple(conn, "SET time_zone = '+00:00'"); !st) return fail(st.error());
  for (const std::string& c : u.init_commands)
    if (auto st = run_simple(conn, c.c_str()); !st) return fail(st.error());
  return conn;
}

}  // namespace sorvan::mysql
