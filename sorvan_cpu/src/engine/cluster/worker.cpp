#include "engine/cluster/worker.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include <fmt/format.h>

#include "engine/base/byte_order.h"
#include "engine/base/guard_alloc.h"
#include "engine/base/report.h"
#include "engine/base/utf8.h"
#include "engine/cluster/arriving_partition.h"
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/frame/frame_size.h"
#include "engine/io/request_server.h"
#include "engine/sql/bind.h"
#include "engine/sql/execute.h"
#include "engine/sql/plan_steps.h"
#include "engine/sql/query_bound.h"

namespace sorvan::cluster {

namespace {

net::Reply status_reply(int32_t status) {
  const auto v = static_cast<uint32_t>(status);
  return net::Reply().add(std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                               static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

// A query's result, encoded as the connection takes it. A result that is not
// a stored partition holds its share of the budget until the reply is done
// (sent, or its connection ended).
class ResultStream final : public net::ReplyStream {
 public:
  ResultStream(std::unique_ptr<IpcStreamEncoder> enc, std::optional<PartitionStore::Reservation> held)
      : enc_(std::move(enc)), held_(std::move(held)) {}
  uint64_t size() const override { return enc_->size(); }
  void next(std::span<uint8_t> out) override { enc_->next(out); }

 private:
  std::unique_ptr<IpcStreamEncoder> enc_;
  std::optional<PartitionStore::Reservation> held_;
};

// A result this small is answered even when the budget has no room left for
// it (a host's registrations may fill it): the cap on open connections keeps
// what such replies hold to 64 MiB, and a coordinator's queries (partial
// aggregates) go on working. A query whose bound is this small runs without
// a reservation for the same reason.
constexpr uint64_t kSmallResultBytes = uint64_t{64} << 10;

struct QueryAnswer {
  int32_t status = kStatusRefused;
  std::shared_ptr<ResultStream> stream;  // with status 1
};

// A partition name as a line shows it: control bytes as \xNN, so a name
// never breaks the line.
std::string printable(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) out += fmt::format("\\x{:02x}", b);
    else out.push_back(ch);
  }
  return out;
}

// The over-budget answer to a query, with the worker's line saying why.
QueryAnswer refuse_query(const PartitionStore& store, const std::string& name, std::string_view why) {
  report(ReportChannel::Error, "[SorvaN Cluster] worker refused a query of '{}': {} (memory budget {} bytes, {} held)",
         printable(name), why, store.budget(), store.held());
  QueryAnswer a;
  a.status = kStatusOverBudget;
  return a;
}

// Runs the query over the named partition. What it may hold is reserved
// before it runs (sql/query_bound.h), and grown to the bound of the rows its
// WHERE keeps once the mask is known; a bound that does not fit refuses it
// there, before anything is copied.
// Once the result is there the reservation becomes exactly what the reply
// holds (the result and what its encoder copies), until the reply is done.
QueryAnswer answer_query(PartitionStore& store, const std::string& name, const std::string& sql) {
  QueryAnswer a;
  auto part = store.frame(name);
  if (!part) return a;
  const Frame& f = **part;
  std::shared_ptr<const Frame> result;
  bool shared = false;
  // The stored frame itself (an empty share has nothing to run the query
  // over, and a whole partition is its own answer): it already counts
  // against the budget.
  const bool empty_share = f.schema->schemaless() && f.total_rows == 0;
  std::optional<SqlPlan> plan;
  if (!empty_share) {
    auto planned = plan_sql(sql);
    if (!planned) return a;
    plan = std::move(planned).value();
  }
  std::optional<PartitionStore::Reservation> held;
  // Makes `held` at least n bytes; false (holding what it held) past the budget.
  auto hold = [&](uint64_t n) {
    if (!held) return (held = store.reserve(n)).has_value();
    return n <= held->bytes() || held->grow(n - held->bytes());
  };
  if (empty_share || sql::answers_input(*plan, f.total_rows)) {
    result = std::move(part).value();
    shared = true;
  } else {
    // What working the bound out holds, then the bound: before the WHERE
    // mask its masks, once the mask says which rows it keeps (execute_plan's
    // gate) what the whole query may hold. The reservation grows to each.
    std::optional<std::string> refused;
    auto hold_bound = [&](uint64_t bound) {
      if (bound > kSmallResultBytes && !hold(bound))
        refused = fmt::format("it may hold up to {} bytes while it runs", bound);
      return !refused;
    };
    if (!hold_bound(sql::query_bound_scratch(f, *plan)) ||
        !hold_bound(plan->where ? sql::where_bound(f, *plan) : sql::query_bound(f, *plan)))
      return refuse_query(store, name, *refused);
    const WhereGate gate = [&](const ByteBuffer& mask) -> Status {
      if (hold_bound(sql::query_bound(f, *plan, &mask))) return ok_status();
      return make_error(ErrorKind::InvalidInput, *refused);
    };
    auto r = execute_plan(f, *plan, gate);
    if (refused) return refuse_query(store, name, *refused);
    if (!r) return a;
    result = std::make_shared<const Frame>(std::move(r).value());
  }
  const uint64_t own = shared ? 0 : frame_bytes(*result);
  auto enc = IpcStreamEncoder::make(std::move(result));
  if (!enc) return a;
  const uint64_t bytes = own + (*enc)->held_bytes();
  if (held && bytes <= held->bytes())
    held->shrink(held->bytes() - bytes);
  else if (bytes > 0 && !hold(bytes) && bytes > kSmallResultBytes)
    return refuse_query(store, name, fmt::format("its result of {} bytes would pass the budget", bytes));
  a.status = kStatusOk;
  a.stream = std::make_shared<ResultStream>(std::move(enc).value(), std::move(held));
  return a;
}

// A Store's payload held against the worker's budget: its reservation grows
// with the bytes received (on the server's loop) and with what its segments
// decode to (on the pool), and shrinks as decoded segments are freed. Shared
// with the decodes, which may outlive the request.
class StoreBudget final : public PayloadBudget {
 public:
  StoreBudget(PartitionStore& store, std::string name, PartitionStore::Reservation r)
      : store_(store), name_(std::move(name)), r_(std::move(r)) {}
  bool take(uint64_t bytes) override {
    // The partition this Store replaces gives up its room if that is what
    // the payload needs.
    bool let_go = false;
    const bool ok = r_.grow_replacing(name_, bytes, &let_go);
    if (let_go) let_go_.store(true);
    if (ok) return true;
    refused_.store(true);
    return false;
  }
  uint64_t limit() const override { return store_.budget(); }
  void give_back(uint64_t bytes) override { r_.shrink(bytes); }
  // Whether something was refused for want of room.
  bool refused() const { return refused_.load(); }
  // Whether the partition of the Store's name was let go to make room.
  bool let_go() const { return let_go_.load(); }
  // Once nothing decodes any more: the reservation, for the commit.
  PartitionStore::Reservation release() { return std::move(r_); }

 private:
  PartitionStore& store_;
  const std::string name_;
  PartitionStore::Reservation r_;
  std::atomic<bool> refused_{false};
  std::atomic<bool> let_go_{false};
};

// Text of an announced length (checked against its cap), in a buffer that
// grows with what arrives. space() may be asked again before bytes come.
class ArrivingText {
 public:
  explicit ArrivingText(uint32_t total) : total_(total) {}
  std::span<uint8_t> space() {
    if (filled_ == text_.size() && filled_ < total_)
      text_.resize(std::min<std::size_t>(total_, std::max<std::size_t>(4096, text_.size() * 2)));
    return {reinterpret_cast<uint8_t*>(text_.data()) + filled_, text_.size() - filled_};
  }
  void received(std::size_t n) { filled_ += n; }
  bool complete() const { return filled_ == total_; }
  uint64_t remaining() const { return total_ - filled_; }
  std::string take() {
    text_.resize(filled_);
    return std::move(text_);
  }

 private:
  uint32_t total_;
  std::size_t filled_ = 0;
  std::string text_;
};

// One request as its bytes arrive: the fields are read one after the
// other; lengths are checked as soon as they are read, a Store's payload
// checked against the store's budget from its header and held against it as
// it comes, and its framing followed as it comes. What the request still lacks is told to the pace
// only once it is known for the whole request (in its last field).
class WorkerRequest final : public net::Request {
 public:
  WorkerRequest(PartitionStore& store, Runner run, Spawner spawn,
                uint64_t run_bytes = ArrivingPartition::kRunBytes)
      : store_(store), run_(std::move(run)), spawn_(std::move(spawn)), run_bytes_(run_bytes) {}

  std::span<uint8_t> space() override {
    switch (field_) {
      case Field::Command: return {small_, 1};
      case Field::NameLength:
      case Field::SqlLength: return {small_ + got_, 4 - got_};
      case Field::PayloadLength: return {small_ + got_, 8 - got_};
      case Field::Name:
      case Field::Sql: return text_->space();
      case Field::Payload: return payload_->space();
    }
    return {};
  }

  net::Step received(std::size_t n) override {
    switch (field_) {
      case Field::Command: {
        command_ = small_[0];
        if (command_ == static_cast<uint8_t>(Command::Ping)) return net::Step::reply(status_reply(kStatusOk));
        if (command_ != static_cast<uint8_t>(Command::Store) && command_ != static_cast<uint8_t>(Command::Query))
          return refuse();
        return next(Field::NameLength);
      }
      case Field::NameLength:
      case Field::SqlLength: {
        got_ += n;
        if (got_ < 4) return net::Step::more();
        const uint32_t len = uint32_t{small_[0]} | uint32_t{small_[1]} << 8 | uint32_t{small_[2]} << 16 |
                             uint32_t{small_[3]} << 24;
        const bool name = field_ == Field::NameLength;
        if (len == 0 || len > (name ? kMaxNameBytes : kMaxSqlBytes)) return refuse();
        text_.emplace(len);
        field_ = name ? Field::Name : Field::Sql;
        // The SQL ends a Query: what it lacks is what the request lacks.
        return name ? net::Step::more() : net::Step::more(len);
      }
      case Field::Name:
      case Field::Sql: {
        text_->received(n);
        if (!text_->complete()) return field_ == Field::Sql ? net::Step::more(text_->remaining()) : net::Step::more();
        std::string text = text_->take();
        text_.reset();
        if (!utf8_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size())) return refuse();
        if (field_ == Field::Sql) {
          sql_ = std::move(text);
          return net::Step::ready();
        }
        name_ = std::move(text);
        return next(command_ == static_cast<uint8_t>(Command::Store) ? Field::PayloadLength : Field::SqlLength);
      }
      case Field::PayloadLength: {
        got_ += n;
        if (got_ < 8) return net::Step::more();
        uint64_t len = 0;
        for (int i = 0; i < 8; ++i) len |= uint64_t{small_[i]} << (8 * i);
        if (len > max_message_bytes()) return refuse();
        if (len == 0) return net::Step::reply(status_reply(kStatusNotAFrame));
        // The budget is held as the bytes come, so a peer that announces much
        // and sends little holds little of it.
        if (!store_.has_room_replacing(name_, len)) return net::Step::reply(status_reply(kStatusOverBudget));
        auto reservation = store_.reserve(0);
        if (!reservation) return net::Step::reply(status_reply(kStatusOverBudget));
        budget_ = std::make_shared<StoreBudget>(store_, name_, std::move(*reservation));
        payload_.emplace(len, budget_, spawn_, run_bytes_);
        field_ = Field::Payload;
        return net::Step::more(len);
      }
      case Field::Payload: {
        if (!budget_->take(n)) return net::Step::reply(status_reply(store_refusal(kStatusOverBudget)));
        if (!payload_->received(n)) return net::Step::reply(status_reply(store_refusal(kStatusNotAFrame)));
        if (!payload_->complete()) return net::Step::more(payload_->remaining());
        return net::Step::ready();
      }
    }
    return refuse();
  }

  net::Step cut_short() override {
    // No command byte: nothing to answer. Anything later: a refusal.
    if (field_ == Field::Command) return net::Step::close();
    return net::Step::reply(status_reply(store_refusal(kStatusRefused)));
  }

  net::Reply answer() override {
    if (command_ == static_cast<uint8_t>(Command::Store)) return answer_store();
    return answer_sql();
  }

 private:
  enum class Field : uint8_t { Command, NameLength, Name, PayloadLength, Payload, SqlLength, Sql };

  net::Step next(Field f) {
    field_ = f;
    got_ = 0;
    return net::Step::more();
  }
  static net::Step refuse() { return net::Step::reply(status_reply(kStatusRefused)); }
  // A Store's refusal: its own status, unless the partition it was to replace
  // was let go for it (the name then holds nothing, which the peer is told).
  int32_t store_refusal(int32_t status) const {
    return budget_ && budget_->let_go() ? kStatusRefusedReplaced : status;
  }

  // Runs the work (on the pool when one is set); false when memory ran out
  // inside it, what it held let go as the failure left it.
  bool run(const std::function<void()>& work) {
    const Status ran = guard_alloc("", [&]() -> Status {
      if (run_) run_(work);
      else work();
      return ok_status();
    });
    return static_cast<bool>(ran);
  }

  net::Reply answer_store() {
    int32_t status = kStatusRefused;
    // The runs decoded while the payload arrived finish first (not inside
    // the pool they run on), then the rest of the work runs there.
    payload_->wait();
    const bool ran = run([&] {
        auto frame = payload_->frame();
        if (!frame) {
          status = store_refusal(budget_->refused() ? kStatusOverBudget : kStatusNotAFrame);
          return;
        }
        const SchemaPtr schema = frame->schema;  // its names, for the notes
        Status st = store_.commit(name_, std::move(frame).value(), budget_->release());
        status = st ? kStatusOk : store_refusal(kStatusOverBudget);
        if (st) payload_->notes().report("[SorvaN Cluster]", schema->column_names);
      });
    if (!ran) {
      report(ReportChannel::Error, "[SorvaN Cluster] worker refused the Store of '{}': memory ran out while it was "
             "decoded", printable(name_));
      status = store_refusal(kStatusOverBudget);
    }
    payload_.reset();
    budget_.reset();
    return status_reply(status);
  }

  net::Reply answer_sql() {
    QueryAnswer a;
    if (!run([&] { a = answer_query(store_, name_, sql_); })) a = refuse_query(store_, name_, "memory ran out while it ran");
    if (a.status != kStatusOk) return status_reply(a.status);
    const uint64_t n = a.stream->size();
    std::vector<uint8_t> head(12);
    head[0] = 1;
    store_le<8>(head.data() + 4, n);
    return net::Reply().add(std::move(head)).then(std::move(a.stream));
  }

  PartitionStore& store_;
  Runner run_;
  Field field_ = Field::Command;
  uint8_t command_ = 0;
  uint8_t small_[8] = {};
  std::size_t got_ = 0;
  std::optional<ArrivingText> text_;
  std::string name_;
  std::string sql_;
  Spawner spawn_;
  uint64_t run_bytes_;
  std::shared_ptr<StoreBudget> budget_;
  std::optional<ArrivingPartition> payload_;
};

void write_reply(Channel& ch, const net::Reply& r) {
  for (const auto& p : r.pieces)
    if (!ch.write(p->data(), p->size())) return;
  if (!r.stream) return;
  std::vector<uint8_t> part;
  for (uint64_t left = r.stream->size(); left > 0;) {
    part.resize(static_cast<std::size_t>(std::min<uint64_t>(left, net::kStagedBytes)));
    r.stream->next(part);
    if (!ch.write(part.data(), part.size())) return;
    left -= part.size();
  }
}

}  // namespace

bool serve_request(Channel& ch, PartitionStore& store, const Runner& run) {
  // A segment after every batch, so that small inputs take the paths of
  // large payloads.
  WorkerRequest req(store, run, {}, 1);
  bool first = true;
  for (;;) {
    std::span<uint8_t> room = req.space();
    net::Step step = room.empty() || !ch.read(room.data(), room.size()) ? req.cut_short() : req.received(room.size());
    if (first && step.kind == net::Step::Kind::Close) return false;
    first = false;
    switch (step.kind) {
      case net::Step::Kind::More: continue;
      case net::Step::Kind::Ready: write_reply(ch, req.answer()); return true;
      case net::Step::Kind::Answer: write_reply(ch, step.answer); return true;
      case net::Step::Kind::Close: return true;
    }
  }
}

namespace {

// The pool a Store's runs are decoded on while its payload arrives: jobs
// queued on an arena of the worker's threads, counted so that stopping the
// worker can wait for them.
class DecodePool {
 public:
  // Jobs are queued, never joined by a caller: with every core the arena
  // keeps the one slot a caller would take, so that it asks for no more
  // threads than the pool has.
  explicit DecodePool(unsigned threads) : arena_(arena_size(threads), arena_size(threads) < all() || all() == 1 ? 0 : 1) {}

  void spawn(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      ++in_flight_;
    }
    try {
      arena_.enqueue([this, job = std::move(job)] {
        job();
        done();
      });
    } catch (...) {
      done();
      throw;
    }
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  static int all() { return std::max(1, tbb::this_task_arena::max_concurrency()); }
  static int arena_size(unsigned threads) { return std::min(static_cast<int>(std::max(1u, threads)), all()); }

  void done() {
    std::lock_guard lock(mu_);
    --in_flight_;
    idle_.notify_all();
  }

  tbb::task_arena arena_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

struct WorkerState {
  std::mutex mu;
  std::unique_ptr<net::RequestServer> server;
  // Shared with the running server's requests and with a stop waiting for it.
  std::shared_ptr<DecodePool> pool;
};

WorkerState& state() {
  static WorkerState* s = new WorkerState();
  return *s;
}

std::string bind_address() {
  const char* env = std::getenv("SORVAN_CLUSTER_BIND");
  if (env && *env) return env;
  return "127.0.0.1";
}

// The reason of a bind failure without the "bind host:port: " prefix.
std::string bind_reason(const std::string& message) {
  if (message.rfind("bind ", 0) == 0) {
    auto p = message.find(": ");
    if (p != std::string::npos) return message.substr(p + 2);
  }
  return message;
}

}  // namespace

unsigned worker_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const char* env = std::getenv("SORVAN_CLUSTER_WORKER_THREADS");
  if (!env || !*env) return cores;
  const std::string_view text(env);
  unsigned n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n == 0) return cores;
  return std::min(n, cores);
}

Status start_worker(uint16_t port) {
  WorkerState& s = state();
  std::lock_guard lock(s.mu);
  if (s.server && s.server->running()) return make_error(ErrorKind::InvalidInput, "Cluster worker already running");
  if (s.server) s.server->stop();  // a listener that ended on an accept failure
  if (s.pool) s.pool->wait_idle();
  auto server = std::make_unique<net::RequestServer>();
  net::RequestServer::Options opt;
  opt.address = bind_address();
  opt.port = port;
  opt.max_active = 256;
  opt.max_open = 1024;
  opt.io_timeout_ms = io_timeout_ms();
  opt.on_fatal = [](const std::string& reason) {
    report(ReportChannel::Error, "[SorvaN Cluster] worker stopped: {}", reason);
  };
  PartitionStore* store = &worker_store();
  // With fewer threads than cores, a request's work (a Store's commit; a
  // query's SQL) runs in an arena of that size. Socket reads and writes, and
  // the encoding of replies, never run there: the server's loop does them.
  Runner run;
  if (const unsigned threads = worker_threads(); threads < std::max(1u, std::thread::hardware_concurrency())) {
    auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads), 0);
    run = [arena](const std::function<void()>& work) { arena->execute(work); };
  }
  auto pool = std::make_shared<DecodePool>(worker_threads());
  Spawner spawn = [pool](std::function<void()> job) { pool->spawn(std::move(job)); };
  Status st = server->start(std::move(opt), [store, run, spawn]() -> std::unique_ptr<net::Request> {
    return std::make_unique<WorkerRequest>(*store, run, spawn);
  });
  if (!st)
    return make_error(ErrorKind::Io, fmt::format("Cluster worker bind failed on port {}: {}", port, bind_reason(st.error())));
  s.server = std::move(server);
  s.pool = std::move(pool);
  return {};
}

void stop_worker() {
  WorkerState& s = state();
  std::unique_ptr<net::RequestServer> server;
  std::shared_ptr<DecodePool> pool;
  {
    std::lock_guard lock(s.mu);
    server = std::move(s.server);
    pool = std::move(s.pool);
  }
  if (server) server->stop();
  // Runs of payloads cut short may still be decoding (their requests are gone).
  if (pool) pool->wait_idle();
}

Status register_partition(const std::string& name, const Frame& frame) {
  // Through the wire format, so a registered frame holds what a stored one
  // would (its types as the stream carries them).
  SV_ASSIGN(ByteBuffer bytes, frame_to_ipc_buffer(frame));
  SV_ASSIGN(Frame copy, ipc_bytes_to_frame(bytes, max_message_bytes()));
  std::lock_guard lock(state().mu);
  worker_store().put(name, std::move(copy));
  return {};
}

}  // namespace sorvan::cluster
