// A TCP server for protocols of one request and one reply per connection,
// built so that no peer can hold what other peers need by being slow: one
// event-loop thread accepts connections, reads every request as its bytes
// arrive and sends every reply; a request takes one of the handler threads
// only once it is complete, for the work of answering it (decoding, a query).
// A connection that trickles, stalls or never reads its reply costs a
// descriptor and the bytes it has sent, never a thread.
//
// Every read and every send is paced (TransferPace): over each window of
// io_timeout_ms a connection moves at least min_bytes, or what its request or
// reply still lacks when that is less, or it is dropped (a request cut short
// this way gets Request::cut_short's answer). After its reply a connection is
// shut down for sending and what the peer still sends is read and dropped for
// a moment, so a reply sent before the whole request was read (a refusal from
// the header) reaches a peer that is still sending.
//
// At most max_open connections are open at once: a new one past that closes
// the connection that has waited longest for its peer (reading or sending;
// never one being answered). Exceptions from a request (allocation failure
// while its bytes arrive or while it is answered) close its connection; the
// server goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/io/socket.h"

namespace sorvan::net {

// What a connection holds of a streamed reply at once, made and then sent.
inline constexpr std::size_t kStagedBytes = std::size_t{64} << 10;

// Bytes of a reply made as the connection takes them, for a reply too large
// to hold whole: its length is known before its first byte goes out.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual uint64_t size() const = 0;
  // Writes the next out.size() bytes (never more than are left). Runs on the
  // server's loop thread: it must be quick and never wait.
  virtual void next(std::span<uint8_t> out) = 0;
};

// The bytes of one reply, sent in order; then the connection closes. Pieces
// are shared, so a reply can send bytes a registry keeps without copying them.
// A stream, when there is one, follows the pieces; it is made a little at a
// time as the peer reads (an unread reply costs the socket's buffers), and
// released, with whatever it holds, once sent or once the connection ends.
struct Reply {
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> pieces;
  std::shared_ptr<ReplyStream> stream;

  Reply& add(std::vector<uint8_t> bytes);
  Reply& add(std::shared_ptr<const std::vector<uint8_t>> bytes);
  Reply& then(std::shared_ptr<ReplyStream> s);
  uint64_t size() const;
};

// What a request makes of the bytes it has received so far.
struct Step {
  enum class Kind : uint8_t {
    More,    // wants more bytes
    Ready,   // complete: answer() runs on a handler thread
    Answer,  // answered at once (a refusal, a ping): `answer` is sent as is
    Close,   // closed without a reply
  };
  Kind kind = Kind::More;
  uint64_t remaining = UINT64_MAX;  // More: what the request still lacks, when known (paces the read)
  Reply answer;

  static Step more(uint64_t remaining = UINT64_MAX);
  static Step ready();
  static Step reply(Reply r);
  static Step close();
};

// One request of one connection, read as its bytes arrive, then answered.
class Request {
 public:
  virtual ~Request() = default;
  // Where the next bytes go: never more than the request wants now (so
  // nothing past its end is read), never empty while it is incomplete.
  virtual std::span<uint8_t> space() = 0;
  // n bytes (1 or more) were written to the start of the last space().
  virtual Step received(std::size_t n) = 0;
  // The peer closed, or moved too slowly, before the request was complete:
  // Answer (a refusal) or Close.
  virtual Step cut_short() { return Step::close(); }
  // The work of a complete request, on a handler thread.
  virtual Reply answer() = 0;
};

using RequestFactory = std::function<std::unique_ptr<Request>()>;

// A time-out from the environment variable `name`: a whole number of
// milliseconds from 1 up, else `fallback` (unset, empty, anything else).
int env_timeout_ms(const char* name, int fallback);

class RequestServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::size_t max_active = 64;  // requests answered at once; complete ones beyond wait their turn
    std::size_t max_open = 1024;  // connections open at once
    int io_timeout_ms = 30000;    // window of the minimum rate of every read and send
    std::size_t min_bytes = TransferPace::kDefaultMinBytes;
    // Called from the loop thread with a one-line reason when accepting fails
    // for good (the server has stopped by then).
    std::function<void(const std::string&)> on_fatal;
  };

  RequestServer();
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Binds and starts serving. Fails when already running or when binding fails.
  Status start(Options options, RequestFactory factory);
  // Stops accepting, closes every connection and waits for the handler
  // threads (a request being answered finishes first). Safe when not running.
  void stop();
  bool running() const { return running_.load(); }
  // The bound port (useful with port 0), 0 when not running.
  uint16_t port() const { return port_.load(); }
  // Connections open right now (for tests and diagnostics).
  std::size_t open_connections() const { return open_count_.load(); }

 private:
  struct Conn;
  struct Job {
    uint64_t id = 0;
    std::unique_ptr<Request> request;
  };
  struct Done {
    uint64_t id = 0;
    std::optional<Reply> reply;
  };

  void loop();
  void run_loop();
  void accept_all();
  void read_from(Conn& c);
  void send_to(Conn& c);
  void drain(Conn& c);
  void apply(Conn& c, Step step);
  void start_reply(Conn& c, Reply reply);
  void close_conn(uint64_t id);
  bool evict_one();
  void take_done();
  void submit(Job job);
  void handler_main();
  void wake();

  Options options_;
  RequestFactory factory_;
  Socket listener_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread loop_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> port_{0};
  std::atomic<std::size_t> open_count_{0};
  std::mutex lifecycle_;  // serialises start and stop

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 1;
  std::chrono::steady_clock::time_point listen_paused_until_{};
  bool listen_paused_ = false;

  // Shared with the handler threads.
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::vector<Done> done_;
  std::size_t active_ = 0;
};

}  // namespace sorvan::net
