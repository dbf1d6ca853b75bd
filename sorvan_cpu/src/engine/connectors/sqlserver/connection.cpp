/*
 * Opens and drives a TDS connection to SQL Server over TCP, optionally wrapped in TLS.
 * Connection::Impl holds the socket, the OpenSSL state with two memory BIOs, a receive buffer and
 * a deadline. Its send splits a message into packets and read_packet reassembles them. Once tls is
 * set, recv_plain and send_plain route every byte through TLS. open_sqlserver_connection runs the
 * login in order: TCP connect, the PRELOGIN exchange, a TLS handshake carried inside PRELOGIN
 * packets when encryption is required, then LOGIN7. It then hands the Impl to a Connection, whose
 * public send and request start a new command deadline.
 */
#include "engine/connectors/sqlserver/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "engine/connectors/sqlserver/wire.h"
#include "engine/io/socket.h"

namespace sorvan::mssql {

namespace {

// The queued OpenSSL errors as one text (the queue is emptied).
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  // A fallback text is returned when OpenSSL queued nothing, so the error messages built from this
  // are never empty.
  return out.empty() ? "unknown TLS error" : out;
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// TLS runs over memory BIOs rather than the socket because its handshake records must travel
// inside PRELOGIN packets; afterwards the same BIOs are filled from and drained to the socket by
// hand.
struct Connection::Impl {
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  net::Socket sock;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  bool tls = false;     // every byte goes through TLS
  uint32_t packet_size = kDefaultPacketSize;
  // The transaction descriptor of the latest reply that carried one.
  uint64_t transaction = 0;
  std::string in;       // received plain bytes not yet taken
  // Bytes of in before in_pos are already consumed; need_in compacts them away.
  std::size_t in_pos = 0;
  std::string out;      // packets to send
  // The bound of the current phase (login, or one command from its request
  // to its reply's last byte); every send and receive goes under it.
  net::TransferPace pace;
  bool bounded = false;
  uint32_t command_timeout_s = 0;

  // A null pace leaves the socket calls without a deadline.
  net::TransferPace* current_pace() { return bounded ? &pace : nullptr; }
  // Starts a phase that must end within `seconds` (0: without bound).
  void bound_by(uint32_t seconds) {
    bounded = seconds > 0;
    // The pace is reset on every call, so each phase starts with a fresh deadline rather than
    // inheriting the previous one.
    pace = net::TransferPace();
    if (bounded) pace.until(net::TransferPace::Clock::now() + std::chrono::seconds(seconds));
  }

  // Plain bytes from the server (through TLS when it is on).
  Result<std::size_t> recv_plain(uint8_t* buf, std::size_t cap) {
    if (!tls) {
      // A zero-byte receive is end of stream, and it becomes an error so callers never loop on it.
      auto n = net::recv_some(sock.fd(), buf, cap, current_pace());
      if (!n) return n.take_error();
      if (*n == 0) return make_error(ErrorKind::Io, "the server closed the connection");
      return *n;
    }
    for (;;) {
      ERR_clear_error();
      // The cap is clamped to 1 GiB to fit SSL_read's int length.
      const int n = SSL_read(ssl.get(), buf, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      const int err = SSL_get_error(ssl.get(), n);
      // WANT_READ means rbio holds no complete record yet, so more socket bytes are pushed into it
      // and the read is retried.
      if (err == SSL_ERROR_WANT_READ) {
        SV_TRY(fill_rbio());
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return make_error(ErrorKind::Io, "the server closed the connection");
      return make_error(ErrorKind::Io, "TLS read failed: " + openssl_errors());
    }
  }

  Status fill_rbio() {
    uint8_t buf[1 << 16];
    auto n = net::recv_some(sock.fd(), buf, sizeof buf, current_pace());
    if (!n) return n.take_error();
    if (*n == 0) return make_error(ErrorKind::Io, "the server closed the connection");
    BIO_write(rbio, buf, static_cast<int>(*n));
    return ok_status();
  }

  Status flush_wbio() {
    char buf[1 << 14];
    for (;;) {
      // Drains every TLS record OpenSSL has written into wbio; an empty BIO returns n <= 0 and
      // ends the loop.
      const int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) return ok_status();
      SV_TRY(net::send_all(sock.fd(), buf, static_cast<std::size_t>(n), current_pace()));
    }
  }

  Status send_plain(const uint8_t* p, std::size_t n) {
    if (!tls) return net::send_all(sock.fd(), p, n, current_pace());
    while (n > 0) {
      ERR_clear_error();
      // At most 1 MiB is written per call, and the records it produced are flushed to the socket
      // before the next chunk so wbio never holds much.
      const int k = SSL_write(ssl.get(), p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (k <= 0) return make_error(ErrorKind::Io, "TLS write failed: " + openssl_errors());
      p += k;
      n -= static_cast<std::size_t>(k);
      SV_TRY(flush_wbio());
    }
    return ok_status();
  }

  Status send(uint8_t type, std::string_view payload) {
    // room is the payload space of one packet; packet_size starts at the default and becomes the
    // server's value after login.
    const std::size_t room = packet_size - kHeaderSize;
    out.clear();
    std::size_t at = 0;
    uint8_t id = 1;
    // The do-while sends an empty payload as one header-only packet marked end-of-message.
    do {
      const std::size_t take = std::min(room, payload.size() - at);
      const bool last = at + take == payload.size();
      uint8_t head[kHeaderSize];
      // The packet id starts at 1 and increments per packet, wrapping as a uint8_t, and the length
      // counts the header; a payload of 2.5 rooms becomes three packets, and only the third is
      // flagged EOM.
      write_packet_header(head, type, last ? kStatusEom : 0, static_cast<uint16_t>(take + kHeaderSize), id++);
      out.append(reinterpret_cast<const char*>(head), kHeaderSize);
      out.append(payload.substr(at, take));
      at += take;
      // Large requests leave in pieces so the buffer stays small.
      if (out.size() >= (1 << 20) || last) {
        SV_TRY(send_plain(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
        out.clear();
      }
    } while (at < payload.size());
    return ok_status();
  }

  Status need_in(std::size_t n) {
    // Compacting once the consumed prefix reaches half the buffer keeps in from growing without
    // bound and avoids a shift on every packet.
    if (in_pos > 0 && in_pos >= in.size() / 2) {
      in.erase(0, in_pos);
      in_pos = 0;
    }
    while (in.size() - in_pos < n) {
      uint8_t buf[1 << 16];
      SV_ASSIGN(std::size_t k, recv_plain(buf, sizeof buf));
      in.append(reinterpret_cast<const char*>(buf), k);
    }
    return ok_status();
  }

  // The next packet: its payload appended to `payload`; true for the last
  // packet of a message.
  Result<bool> read_packet(std::string& payload, uint8_t* type = nullptr) {
    SV_TRY(need_in(kHeaderSize));
    const PacketHeader h = read_packet_header(reinterpret_cast<const uint8_t*>(in.data()) + in_pos);
    // A length below the header would make h.length - kHeaderSize wrap around, so it is rejected
    // before the payload is copied.
    if (h.length < kHeaderSize) return make_error(ErrorKind::Corrupt, fmt::format("packet length {} below its header", h.length));
    SV_TRY(need_in(h.length));
    if (type) *type = h.type;
    payload.append(in, in_pos + kHeaderSize, h.length - kHeaderSize);
    in_pos += h.length;
    return (h.status & kStatusEom) != 0;
  }

  Result<Reply> request(uint8_t type, std::string_view payload, const ReplyOptions& options, bool* after = nullptr) {
    SV_TRY(send(type, payload));
    return read(options, after);
  }

  Result<Reply> read(const ReplyOptions& options, bool* after) {
    // TokenInput pulls packets only as the token reader needs them, and a failed read passes its
    // error through.
    TokenInput input([this](std::string& buf) -> Result<bool> {
      uint8_t t = 0;
      auto last = read_packet(buf, &t);
      // Any packet in a reply whose type is not the reply type is treated as corrupt.
      if (last && t != kPacketReply)
        return make_error(ErrorKind::Corrupt, fmt::format("a packet of type 0x{:02X} in a reply", t));
      return last;
    });
    SV_ASSIGN(Reply r, mssql::read_reply(input, options, after));
    // Keeps the last reported transaction so that transaction() can return it after the reply.
    if (r.transaction) transaction = *r.transaction;
    return r;
  }

  // TLS inside PRELOGIN packets.
  Status handshake(const SqlServerConfig& cfg, const std::string& host) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return make_error(ErrorKind::Io, openssl_errors());
    // TDS 7.x carries TLS 1.2 at most inside its packets.
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    // Without trust_server_certificate, the peer chain is verified against the default store; with
    // it, any certificate is accepted and no name is checked.
    if (!cfg.trust_server_certificate) {
      SSL_CTX_set_default_verify_paths(ctx.get());
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl) return make_error(ErrorKind::Io, openssl_errors());
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), rbio, wbio);
    SSL_set_connect_state(ssl.get());
    if (!cfg.trust_server_certificate) {
      // IP literals are matched against the certificate's IP entries; host names are also sent as
      // SNI and matched as names.
      if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
      }
    }
    // Each round first sends whatever OpenSSL produced, even on the round that completes, so the
    // final flight leaves before the loop ends; if more is needed, one packet from the server is
    // then fed to rbio.
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl.get());
      // Handshake bytes travel as PRELOGIN payloads.
      std::string flight;
      char buf[1 << 14];
      for (int n; (n = BIO_read(wbio, buf, sizeof buf)) > 0;) flight.append(buf, static_cast<std::size_t>(n));
      if (!flight.empty()) SV_TRY(send(kPacketPrelogin, flight));
      if (r == 1) break;
      const int err = SSL_get_error(ssl.get(), r);
      if (err != SSL_ERROR_WANT_READ) {
        // A failed certificate check is reported with its verify reason, which says more than the
        // error queue.
        const long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK)
          return make_error(ErrorKind::Io, fmt::format("TLS handshake failed: certificate verify failed: {}",
                                                       X509_verify_cert_error_string(verify)));
        return make_error(ErrorKind::Io, "TLS handshake failed: " + openssl_errors());
      }
      std::string payload;
      uint8_t t = 0;
      SV_TRY(read_packet(payload, &t));
      // Handshake answers may arrive as PRELOGIN or reply packets; any other type ends the
      // handshake.
      if (t != kPacketPrelogin && t != kPacketReply)
        return make_error(ErrorKind::Corrupt, fmt::format("a packet of type 0x{:02X} during the TLS handshake", t));
      BIO_write(rbio, payload.data(), static_cast<int>(payload.size()));
    }
    // From here every byte is a TLS record; raw bytes already received belong to TLS.
    if (in.size() > in_pos) BIO_write(rbio, in.data() + in_pos, static_cast<int>(in.size() - in_pos));
    in.clear();
    in_pos = 0;
    tls = true;
    return ok_status();
  }
};

Connection::Connection() = default;
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Status Connection::send(uint8_t type, std::string_view payload) {
  // Each send starts a new command deadline.
  impl_->bound_by(impl_->command_timeout_s);
  return impl_->send(type, payload);
}
Result<Reply> Connection::request(uint8_t type, std::string_view payload, const ReplyOptions& options,
                                  bool* fault_after_columns) {
  impl_->bound_by(impl_->command_timeout_s);
  return impl_->request(type, payload, options, fault_after_columns);
}
Result<Reply> Connection::read_reply(const ReplyOptions& options, bool* fault_after_columns) {
  // Reads a further reply under the deadline already running, without resetting it.
  return impl_->read(options, fault_after_columns);
}
uint64_t Connection::transaction() const { return impl_->transaction; }

Result<Connection> open_sqlserver_connection(std::string_view connection_string) {
  SV_ASSIGN(SqlServerConfig cfg, parse_sqlserver_connection_string(connection_string));
  return open_sqlserver_connection(cfg);
}

Result<Connection> open_sqlserver_connection(const SqlServerConfig& cfg) {
  // "." is taken as the local machine.
  const std::string host = cfg.host == "." ? std::string("localhost") : cfg.host;
  // Connect Timeout bounds the whole login: TCP, PRELOGIN, TLS and LOGIN7.
  auto impl = std::make_unique<Connection::Impl>();
  impl->bound_by(cfg.connect_timeout_s);
  impl->command_timeout_s = cfg.command_timeout_s;
  // Seconds become milliseconds, clamped to INT32_MAX: 15 s gives 15000 ms.
  const int connect_ms = static_cast<int>(std::min<uint64_t>(uint64_t{cfg.connect_timeout_s} * 1000, INT32_MAX));
  auto sock = net::connect_tcp(host, cfg.port, connect_ms, connect_ms);
  if (!sock) return make_error(ErrorKind::Io, "MSSQL TCP connect failed: " + sock.error());
  const int one = 1;
  // TCP_NODELAY turns off Nagle's algorithm so small request packets leave at once.
  if (setsockopt(sock->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return make_error(ErrorKind::Io, fmt::format("set_nodelay failed: {}", std::strerror(errno)));
  impl->sock = std::move(sock).value();
  auto failed = [](const std::string& why) { return make_error(ErrorKind::Io, "MSSQL client connect failed: " + why); };

  // PRELOGIN.
  if (auto st = impl->send(kPacketPrelogin, build_prelogin(cfg.encryption)); !st) return failed(st.error());
  std::string answer;
  // The PRELOGIN answer is read packet by packet until end-of-message, with a 64 KiB cap on the
  // gathered payload.
  for (;;) {
    auto last = impl->read_packet(answer);
    if (!last) return failed(last.error());
    if (*last) break;
    if (answer.size() > 65536) return failed("PRELOGIN answer too long");
  }
  auto enc = read_prelogin_encryption(answer);
  if (!enc) return failed(enc.error());
  // Both sides must agree: Required needs a server that encrypts, and NotSupported fails against a
  // server that does, so the login goes on only when both choose the same mode.
  const bool server_encrypts = *enc == 0x01 || *enc == 0x03;
  if (cfg.encryption == Encryption::Required) {
    if (!server_encrypts) return failed("the server does not support encryption, and Encrypt asks for it");
    if (auto st = impl->handshake(cfg, host); !st) return failed(st.error());
  } else if (server_encrypts) {
    return failed("the server requires encryption, and Encrypt=false turns it off");
  }

  // LOGIN7.
  char client_host[256] = {0};
  // The buffer keeps a final NUL, and if gethostname fails the client name is sent empty.
  if (gethostname(client_host, sizeof client_host - 1) != 0) client_host[0] = '\0';
  const std::string login = build_login7(cfg, client_host, host);
  auto reply = impl->request(kPacketLogin7, login, ReplyOptions{});
  if (!reply) return failed(reply.error());
  // A routing answer ends the attempt, because the connection is not redirected.
  if (reply->routing)
    return failed(fmt::format("the server routes the connection to {}; redirection is not followed", *reply->routing));
  if (reply->error) return failed(describe(*reply->error));
  if (!reply->login_ack) return failed("the server answered the login without acknowledging it");
  // A server packet size outside kMinPacketSize..kMaxPacketSize is rejected; an accepted size
  // governs every later send.
  if (reply->packet_size) {
    const uint32_t size = *reply->packet_size;
    if (size < kMinPacketSize || size > kMaxPacketSize)
      return failed(fmt::format("the server set a packet size of {}", size));
    impl->packet_size = size;
  }
  const int io_ms = static_cast<int>(std::min<uint64_t>(uint64_t{cfg.command_timeout_s} * 1000, INT32_MAX));
  // The socket's own I/O timeout follows the command timeout, and bound_by(0) lifts the login
  // deadline before the Connection is returned, since each command sets its own.
  if (auto st = net::set_io_timeout(impl->sock.fd(), io_ms); !st) return failed(st.error());
  impl->bound_by(0);
  return Connection(std::move(impl));
}

}  // namespace sorvan::mssql
