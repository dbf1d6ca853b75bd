#include "engine/connectors/postgres/connection.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace sorvan::pg {

namespace {

struct ConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Run once per session: the text forms the readers and writers expect.
constexpr const char* kSessionSetup =
    "SET DateStyle = 'ISO, YMD'; SET TimeZone = 'UTC'; SET extra_float_digits = 1; "
    "SET IntervalStyle = 'postgres'";

// Defaults the connection string may override.
struct PgDefault {
  const char* key;
  const char* value;
};
constexpr PgDefault kPgDefaults[] = {
    {"connect_timeout", "30"},     {"keepalives", "1"},       {"keepalives_idle", "30"},
    {"keepalives_interval", "10"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "60000"},
};

// The longest a reader waits on a quiet socket before it has libpq look
// again (see ServerReader::read_input).
constexpr int kPgReadPollMs = 100;

// Notices and warnings of the server are not the engine's to print.
void drop_pg_notice(void*, const char*) {}

// Bytes waiting in the socket's receive queue.
uint64_t pg_readable_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<uint64_t>(n);
}

// Items of a comma-separated option value ("a,b" is two hosts).
std::size_t pg_list_items(const char* v) {
  if (!v || !*v) return 0;
  std::size_t n = 1;
  for (const char* p = v; *p; ++p) n += *p == ',';
  return n;
}

// Drives PQconnectPoll to the end within `timeout_s` seconds for each of
// `hosts` hosts (0: no bound).
Status pg_finish_connect(PGconn* c, int timeout_s, std::size_t hosts) {
  using Clock = std::chrono::steady_clock;
  // (At most about three years: the clock's range is not the limit.)
  const int64_t total_s = std::min<int64_t>(int64_t{timeout_s} * static_cast<int64_t>(hosts), 100000000);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(total_s);
  auto fail = [](std::string text) {
    return make_error(ErrorKind::Io, "Postgres Connection Failed: " + one_line(text));
  };
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  uint64_t received = 0;
  for (;;) {
    if (st == PGRES_POLLING_OK) return ok_status();
    if (st == PGRES_POLLING_FAILED) return fail(PQerrorMessage(c));
    const int fd = PQsocket(c);
    if (fd < 0) return fail(PQerrorMessage(c));
    int wait_ms = -1;
    if (timeout_s > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    const bool reading = st == PGRES_POLLING_READING;
    // While reading, libpq looks again after a short wait even when the
    // socket stayed quiet (bytes a TLS layer holds, as in read_input).
    const int wait = reading && (wait_ms < 0 || wait_ms > kPgReadPollMs) ? kPgReadPollMs : wait_ms;
    if (!pg_wait_socket(fd, reading ? POLLIN : POLLOUT, wait) && !reading)
      return fail(fmt::format("timeout expired (connect_timeout={})", timeout_s));
    if (timeout_s > 0 && Clock::now() >= deadline)
      return fail(fmt::format("timeout expired (connect_timeout={})", timeout_s));
    if (reading) {
      received += pg_readable_bytes(fd);
      if (received > kStartupBytes)
        return fail(fmt::format("the server sent more than {} bytes before the session was ready", kStartupBytes));
    }
    st = PQconnectPoll(c);
  }
}

}  // namespace

bool pg_wait_socket(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

std::string Connection::error_text() const {
  if (!c_) return "no connection";
  std::string t = one_line(PQerrorMessage(c_.get()));
  if (!t.empty()) return t;
  return PQstatus(c_.get()) == CONNECTION_OK ? "the client library gave no reason" : "the connection is broken";
}

std::string result_error_text(const PGresult* r, const Connection& conn) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary || !*primary) {
    std::string t = r ? one_line(PQresultErrorMessage(r)) : "";
    return t.empty() ? conn.error_text() : t;
  }
  std::string out = one_line(primary);
  if (const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) out += " (" + one_line(d) + ")";
  if (const char* c = PQresultErrorField(r, PG_DIAG_CONTEXT)) out += " [" + one_line(c) + "]";
  return out;
}

Status ServerReader::read_input() {
  PGconn* c = conn_.get();
  const int fd = PQsocket(c);
  if (fd < 0) return make_error(ErrorKind::Io, conn_.error_text());
  // A TLS (or GSS) layer may hold decrypted bytes libpq has not taken yet
  // while the socket is quiet: the wait is short and libpq reads after it
  // either way, so such bytes never wait for the server's next packet.
  pg_wait_socket(fd, POLLIN, kPgReadPollMs);
  // Counted once libpq has looked at what it read: only what is still
  // short of a whole message counts against the cap.
  if (cap_ != 0 && pending_ > cap_)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("a message from the server passed the memory budget of {} bytes", cap_));
  pending_ += pg_readable_bytes(fd);
  if (PQconsumeInput(c) != 1) return make_error(ErrorKind::Io, conn_.error_text());
  return ok_status();
}

Result<PgResult> ServerReader::next_result() {
  PGconn* c = conn_.get();
  while (PQisBusy(c)) SV_TRY(read_input());
  pending_ = 0;
  return PgResult(PQgetResult(c));
}

Result<PgResult> ServerReader::last_result() {
  PgResult kept;
  bool kept_failed = false;
  for (;;) {
    SV_ASSIGN(PgResult r, next_result());
    if (!r) break;
    const auto st = PQresultStatus(r.get());
    if (!kept_failed) {
      kept_failed = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
      kept = std::move(r);
    }
    // A COPY would wait for us for ever: none of the statements run
    // through here starts one, so it ends the reading.
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) break;
  }
  return kept;
}

Result<bool> ServerReader::next_copy_row(CopyRow& row) {
  PGconn* c = conn_.get();
  for (;;) {
    char* buf = nullptr;
    const int n = PQgetCopyData(c, &buf, 1);
    if (n > 0) {
      pending_ = 0;
      row.data.reset(buf);
      row.size = static_cast<std::size_t>(n);
      // (libpq gathered it whole: past the cap it goes no further.)
      if (cap_ != 0 && row.size > cap_)
        return make_error(ErrorKind::InvalidInput,
                          fmt::format("a message from the server passed the memory budget of {} bytes", cap_));
      return true;
    }
    if (n == -1) return false;
    if (n == -2) return make_error(ErrorKind::Io, conn_.error_text());
    SV_TRY(read_input());
  }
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
  bool given[std::size(kPgDefaults)] = {};
  const char* timeout_text = "30";
  std::size_t hosts = 1;
  for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "client_encoding") == 0) continue;  // always UTF8, below
    for (std::size_t i = 0; i < std::size(kPgDefaults); ++i)
      if (std::strcmp(o->keyword, kPgDefaults[i].key) == 0) given[i] = true;
    if (std::strcmp(o->keyword, "connect_timeout") == 0) timeout_text = o->val;
    if (std::strcmp(o->keyword, "host") == 0 || std::strcmp(o->keyword, "hostaddr") == 0)
      hosts = std::max(hosts, pg_list_items(o->val));
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  for (std::size_t i = 0; i < std::size(kPgDefaults); ++i) {
    if (given[i]) continue;
    keys.push_back(kPgDefaults[i].key);
    values.push_back(kPgDefaults[i].value);
  }
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // connect_timeout as libpq reads it: whole seconds, 0 or less for none,
  // at least 2; here it bounds the whole connection, per host listed.
  int timeout_s = 0;
  const std::string_view timeout_view(timeout_text);
  auto [end, ec] = std::from_chars(timeout_view.data(), timeout_view.data() + timeout_view.size(), timeout_s);
  if (ec != std::errc() || end != timeout_view.data() + timeout_view.size())
    return fail(fmt::format("invalid integer value \"{}\" for connection option \"connect_timeout\"", timeout_view));
  timeout_s = timeout_s <= 0 ? 0 : std::max(timeout_s, 2);

  Connection conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn.get()) return fail("out of memory");
  PQsetNoticeProcessor(conn.get(), drop_pg_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return fail(PQerrorMessage(conn.get()));
  SV_TRY(pg_finish_connect(conn.get(), timeout_s, hosts));

  if (PQsendQuery(conn.get(), kSessionSetup) != 1) return fail("session setup: " + conn.error_text());
  ServerReader reader(conn, kStartupBytes);
  auto setup = reader.last_result();
  if (!setup) return fail("session setup: " + setup.error());
  if (!*setup || PQresultStatus(setup->get()) != PGRES_COMMAND_OK)
    return fail("session setup: " + result_error_text(setup->get(), conn));
  return conn;
}

}  // namespace sorvan::pg
