/*
 * Ties the process-wide server object to the registry and the request loop. register_frame encodes
 * a frame once and stores the shared bytes. start launches a net::RequestServer whose factory
 * builds one ExchangeRequest per connection. Each request holds its own reference to the registry.
 * An ExchangeRequest reads a little-endian name length and then the name. Its reply is an 8-byte
 * length followed by the stored stream's bytes.
 */
#include "engine/exchange/server.h"

#include <string_view>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
#include "engine/base/utf8.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/base/report.h"

namespace sorvan::exchange {

namespace {

// The exchange words the codec's encoding failures its own way.
Error exchange_encode_error(Error e) {
  // Only the first matching prefix is rewritten; e.g. "IPC write: disk full" becomes "IPC write
  // batch: disk full", and a message matching none is returned unchanged.
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"RecordBatch build: ", "RecordBatch build failed: "},
      {"IPC write: ", "IPC write batch: "},
      {"IPC finish: ", "IPC writer finish: "},
  };
  for (const auto& [from, to] : kPrefixes)
    if (e.message.starts_with(from)) {
      e.message = std::string(to) + e.message.substr(from.size());
      break;
    }
  return e;
}

// "bind 127.0.0.1:80: Permission denied (os error 13)" -> the system's text.
std::string system_text(const std::string& message) {
  // The message is cut at its first ": ", so the example above yields "Permission denied (os error
  // 13)"; a message without that separator is returned whole.
  const auto at = message.find(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

}  // namespace

ExchangeServer& ExchangeServer::global() {
  // The object is never deleted, so its destructor never runs at process exit.
  static ExchangeServer* server = new ExchangeServer();  // lives until the process ends
  return *server;
}

Status ExchangeServer::register_frame(const std::string& name, const Frame& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  // Encoding runs under mu_, so a start or stop called meanwhile waits for it.
  auto bytes = frame_to_ipc_bytes(frame);
  if (!bytes) return exchange_encode_error(bytes.take_error());
  // Requests already holding the stream this name had keep those bytes alive after put replaces
  // it.
  registry_->put(name, std::make_shared<const std::vector<uint8_t>>(std::move(bytes).value()));
  return ok_status();
}

Status ExchangeServer::start(uint16_t port, ServerOptions options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (server_.running()) return make_error(ErrorKind::InvalidInput, "Arrow Flight server is already running");
  net::RequestServer::Options o;
  o.address = "127.0.0.1";
  o.port = port;
  o.max_active = options.max_connections;
  o.max_open = options.max_open;
  o.io_timeout_ms = options.io_timeout_ms;
  // The callback only reports the reason through the Error channel; it takes no lock of this
  // object.
  o.on_fatal = [](const std::string& why) {
    report(ReportChannel::Error, "[SorvaN Flight] server stopped: {}", why);
  };
  // The factory captures its own const reference, so requests read the registry without touching
  // this object or its mutex.
  std::shared_ptr<const Registry> registry = registry_;
  Status st = server_.start(std::move(o), [registry] { return make_request(registry); });
  // Only the system part of the underlying error text is kept, behind the port number.
  if (!st) return make_error(ErrorKind::Io, fmt::format("Flight bind failed on port {}: {}", port, system_text(st.error())));
  return ok_status();
}

void ExchangeServer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  server_.stop();
}

bool ExchangeServer::running() const { return server_.running(); }

uint16_t ExchangeServer::port() const { return server_.port(); }

namespace {

// Reads one request in two phases through space and received: first the 4-byte header into head_,
// then the name into name_. got_ counts the bytes of both together.
class ExchangeRequest final : public net::Request {
 public:
  explicit ExchangeRequest(std::shared_ptr<const Registry> registry) : registry_(std::move(registry)) {}

  std::span<uint8_t> space() override {
    // While the header is incomplete, the rest of head_ is offered; afterwards the unfilled tail
    // of name_ is offered, at got_ minus the 4 header bytes.
    if (got_ < sizeof head_) return {head_ + got_, sizeof head_ - got_};
    return {reinterpret_cast<uint8_t*>(name_.data()) + (got_ - sizeof head_), name_.size() - (got_ - sizeof head_)};
  }

  net::Step received(std::size_t n) override {
    got_ += n;
    if (got_ < sizeof head_) return net::Step::more();
    if (got_ == sizeof head_) {
      // For example, header bytes 05 00 00 00 give len 5, so exactly 5 name bytes are asked for
      // next.
      const uint32_t len = load_le32(head_);
      // A zero or oversized length gets a zero-length reply at once; no name bytes are read.
      if (len == 0 || len > kMaxNameBytes) return net::Step::reply(reply_of(nullptr));
      name_.resize(len);  // at most kMaxNameBytes
      return net::Step::more(len);
    }
    const std::size_t have = got_ - sizeof head_;
    // With got_ = 7 and a 5-byte name, have is 3, so 2 more bytes are requested.
    if (have < name_.size()) return net::Step::more(name_.size() - have);
    // A name that is not valid UTF-8 ends the connection without any reply.
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(name_.data()), name_.size())) return net::Step::close();
    return net::Step::ready();
  }

  // This runs only after received returned ready. An unknown name gives null, and so a zero
  // length.
  net::Reply answer() override { return reply_of(registry_->find(name_)); }

 private:
  // u64 length, then the stream (shared with the registry, not copied).
  static net::Reply reply_of(StreamBytes bytes) {
    const uint64_t len = bytes ? bytes->size() : 0;
    std::vector<uint8_t> head(8);
    // Each of the 8 bytes is shifted out least significant first; a 300-byte stream gives 2C 01 00
    // 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(len >> (8 * i));
    net::Reply r;
    r.add(std::move(head));
    // The stream joins the reply by shared reference. An empty or missing stream sends the 8-byte
    // header alone.
    if (len > 0) r.add(std::move(bytes));
    return r;
  }

  std::shared_ptr<const Registry> registry_;
  uint8_t head_[4] = {};
  std::size_t got_ = 0;
  std::string name_;
};

}  // namespace

std::unique_ptr<net::Request> make_request(std::shared_ptr<const Registry> registry) {
  return std::make_unique<ExchangeRequest>(std::move(registry));
}

}  // namespace sorvan::exchange
