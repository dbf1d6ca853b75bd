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

#include "engine/base/utf8.h"
#include "engine/cluster/arriving_partition.h"
#include "engine/exchange/stream_framing.h"
#include "engine/formats/arrow/ipc_stream.h"
#include "engine/io/request_server.h"
#include "engine/runtime/report.h"
#include "engine/sql/execute.h"

namespace sorvan::cluster {

// The payload decoded as it arrives (arriving_partition.h).

struct ArrivingPartition::Shared {
  explicit Shared(uint64_t cap_bytes) : cap(cap_bytes) {}

  const uint64_t cap;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable idle;
  std::vector<std::optional<Result<Frame>>> parts;  // by segment, under mu
  std::size_t pending = 0;                          // under mu
  bool out_of_memory = false;                       // under mu

  void decode(std::size_t index, exchange::ArrivingBytes bytes) {
    std::optional<Result<Frame>> out;
    bool oom = false;
    try {
      if (!cancelled.load()) out = ipc_bytes_to_frame(bytes.span(), cap);
    } catch (const std::bad_alloc&) {
      oom = true;
    } catch (...) {
      oom = true;
    }
    bytes = exchange::ArrivingBytes();  // freed before the next segment is waited for
    std::lock_guard lock(mu);
    if (out) parts[index] = std::move(out);
    out_of_memory = out_of_memory || oom;
    --pending;
    idle.notify_all();
  }
};

ArrivingPartition::ArrivingPartition(uint64_t total, uint64_t cap, Spawner spawn, uint64_t run_bytes)
    : sh_(std::make_shared<Shared>(cap)), spawn_(std::move(spawn)), total_(total), run_bytes_(run_bytes),
      framing_(total) {
  framing_.record_ends();
}

ArrivingPartition::~ArrivingPartition() { sh_->cancelled.store(true); }

std::span<uint8_t> ArrivingPartition::space() {
  if (held_ >= total_) return {};
  const uint64_t end = std::min(total_, split_at_);
  const uint64_t used = prefix_ + (held_ - seg_from_);
  if (seg_.capacity() == used) {
    // Doubling from 64 KiB (a later segment starts at its predecessor's
    // size), never past what the segment can still take.
    const uint64_t most = prefix_ + (end - seg_from_);
    const uint64_t grown = std::max<uint64_t>(uint64_t{64} << 10, uint64_t{seg_.capacity()} * 2);
    seg_.reserve(static_cast<std::size_t>(std::min(most, grown)));
  }
  const uint64_t room = std::min<uint64_t>(seg_.capacity() - used, end - held_);
  return {seg_.data() + used, static_cast<std::size_t>(room)};
}

void ArrivingPartition::close_segment() {
  std::size_t index;
  {
    std::lock_guard lock(sh_->mu);
    index = sh_->parts.size();
    sh_->parts.emplace_back();
    ++sh_->pending;
  }
  exchange::ArrivingBytes bytes = std::move(seg_);
  seg_ = exchange::ArrivingBytes();
  if (!spawn_) {
    sh_->decode(index, std::move(bytes));
    return;
  }
  auto owned = std::make_shared<exchange::ArrivingBytes>(std::move(bytes));
  try {
    spawn_([sh = sh_, index, owned] { sh->decode(index, std::move(*owned)); });
  } catch (...) {
    std::lock_guard lock(sh_->mu);
    sh_->out_of_memory = true;
    --sh_->pending;
  }
}

// Closes the segment being filled at stream position `at` (a message end)
// and begins the next one with the schema's copy; bytes already received
// past `at` move over.
void ArrivingPartition::start_segment(uint64_t at) {
  const uint64_t tail = held_ - at;
  const uint64_t keep = prefix_ + (at - seg_from_);
  exchange::ArrivingBytes next;
  next.reserve(static_cast<std::size_t>(std::max<uint64_t>(schema_.size() + tail, std::min<uint64_t>(
      seg_.capacity(), schema_.size() + (total_ - at)))));
  std::memcpy(next.data(), schema_.data(), schema_.size());
  if (tail > 0) std::memcpy(next.data() + schema_.size(), seg_.data() + keep, static_cast<std::size_t>(tail));
  next.resize(static_cast<std::size_t>(schema_.size() + tail));
  seg_.resize(static_cast<std::size_t>(keep));
  close_segment();
  seg_ = std::move(next);
  prefix_ = schema_.size();
  seg_from_ = at;
  split_at_ = UINT64_MAX;
}

Status ArrivingPartition::received(std::size_t n) {
  held_ += n;
  seg_.resize(static_cast<std::size_t>(prefix_ + (held_ - seg_from_)));
  SV_TRY(framing_.advance({seg_.data() + prefix_, static_cast<std::size_t>(held_ - seg_from_)}, seg_from_));
  std::deque<uint64_t>& ends = framing_.ends();
  if (schema_end_ == 0 && !ends.empty()) {
    schema_end_ = ends.front();
    ends.pop_front();
    split_ = schema_end_ <= kMaxSchemaCopy;
  }
  if (split_ && !schema_copied_ && schema_end_ > 0 && held_ >= schema_end_) {
    // Still in the first segment, which holds the stream from its start.
    schema_.reserve(static_cast<std::size_t>(schema_end_));
    std::memcpy(schema_.data(), seg_.data(), static_cast<std::size_t>(schema_end_));
    schema_.resize(static_cast<std::size_t>(schema_end_));
    schema_copied_ = true;
  }
  if (!split_) {
    ends.clear();
  } else if (schema_copied_) {
    const uint64_t run = std::max<uint64_t>(run_bytes_, 8 * schema_.size());
    const uint64_t run_from = seg_from_ == 0 ? schema_end_ : seg_from_;
    while (split_at_ == UINT64_MAX && !ends.empty()) {
      const uint64_t e = ends.front();
      ends.pop_front();
      if (e - run_from >= run && e < total_) split_at_ = e;
    }
    // The bytes may already have reached the end decided.
    if (split_at_ != UINT64_MAX && held_ >= split_at_) start_segment(split_at_);
  }
  if (held_ == total_ && (seg_.size() > prefix_ || seg_from_ == 0)) close_segment();
  return ok_status();
}

void ArrivingPartition::wait() {
  std::unique_lock lock(sh_->mu);
  sh_->idle.wait(lock, [&] { return sh_->pending == 0; });
}

Result<Frame> ArrivingPartition::frame() {
  std::vector<std::optional<Result<Frame>>> parts;
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->out_of_memory) throw std::bad_alloc();
    parts.swap(sh_->parts);
  }
  if (parts.empty()) return make_error(ErrorKind::Internal, "the payload was not decoded");
  for (auto& p : parts) {
    if (!p) return make_error(ErrorKind::Internal, "a part of the payload was not decoded");
    if (!*p) return p->error_value();
  }
  bool rows = false;
  for (auto& p : parts) rows = rows || (*p)->total_rows > 0;
  // No row anywhere: what the first segment gave (the schema's columns).
  if (!rows || parts.size() == 1) return std::move(*parts.front());
  Frame out = empty_frame();
  for (auto& p : parts) {
    Frame f = std::move(**p);
    p.reset();
    if (f.total_rows == 0) continue;
    for (Block& b : f.blocks) SV_TRY(add_block(out, std::move(b)));
  }
  return out;
}

uint64_t frame_bytes(const Frame& frame) {
  uint64_t n = 0;
  for (const auto& b : frame.blocks)
    for (const auto& c : b.columns) {
      n += c.data.size_bytes();
      if (c.offsets) n += c.offsets->size_bytes();
      if (c.validity) n += c.validity->size_bytes();
    }
  return n;
}

PartitionStore::Reservation& PartitionStore::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    give_back();
    store_ = o.store_;
    bytes_ = o.bytes_;
    o.store_ = nullptr;
  }
  return *this;
}

void PartitionStore::Reservation::give_back() {
  if (!store_) return;
  std::unique_lock lock(store_->mu_);
  store_->reserved_ -= bytes_;
  store_ = nullptr;
}

bool PartitionStore::Reservation::grow(uint64_t n) {
  if (!store_) return false;
  std::unique_lock lock(store_->mu_);
  const uint64_t budget = store_->budget_.load();
  const uint64_t held = store_->stored_ + store_->reserved_;
  if (held > budget || n > budget - held) return false;
  store_->reserved_ += n;
  bytes_ += n;
  return true;
}

bool PartitionStore::has_room(uint64_t bytes) const {
  std::shared_lock lock(mu_);
  const uint64_t budget = budget_.load();
  const uint64_t held = stored_ + reserved_;
  return held <= budget && bytes <= budget - held;
}

std::optional<PartitionStore::Reservation> PartitionStore::reserve(uint64_t bytes) {
  std::unique_lock lock(mu_);
  const uint64_t budget = budget_.load();
  const uint64_t held = stored_ + reserved_;
  if (held > budget || bytes > budget - held) return std::nullopt;
  reserved_ += bytes;
  return Reservation(this, bytes);
}

PartitionStore::Entry PartitionStore::swap_in(const std::string& name, Entry entry) {
  stored_ += entry.bytes;
  Entry& slot = entries_[name];
  Entry old = std::move(slot);
  stored_ -= old.bytes;
  slot = std::move(entry);
  return old;
}

Status PartitionStore::commit(const std::string& name, Frame frame, Reservation reservation) {
  Entry entry;
  entry.bytes = frame_bytes(frame);
  entry.frame = std::make_shared<const Frame>(std::move(frame));
  Entry old;  // released outside the lock
  {
    std::unique_lock lock(mu_);
    // What the partitions will hold once this one replaces its name's.
    auto it = entries_.find(name);
    const uint64_t replaced = it == entries_.end() ? 0 : it->second.bytes;
    const uint64_t others = stored_ - replaced + (reserved_ - reservation.bytes());
    const uint64_t budget = budget_.load();
    if (others > budget || entry.bytes > budget - others)
      return make_error(ErrorKind::InvalidInput, fmt::format("partition '{}' of {} bytes would pass the budget of {}",
                                                             name, entry.bytes, budget));
    reserved_ -= reservation.bytes();
    reservation.store_ = nullptr;
    old = swap_in(name, std::move(entry));
  }
  return {};
}

void PartitionStore::put(const std::string& name, Frame frame) {
  Entry entry;
  entry.bytes = frame_bytes(frame);
  entry.frame = std::make_shared<const Frame>(std::move(frame));
  Entry old;
  {
    std::unique_lock lock(mu_);
    old = swap_in(name, std::move(entry));
  }
}

bool PartitionStore::contains(const std::string& name) const {
  std::shared_lock lock(mu_);
  return entries_.count(name) > 0;
}

uint64_t PartitionStore::held() const {
  std::shared_lock lock(mu_);
  return stored_ + reserved_;
}

Result<std::shared_ptr<const Frame>> PartitionStore::frame(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return make_error(ErrorKind::NotFound, fmt::format("No partition '{}'", name));
  return it->second.frame;
}

PartitionStore& worker_store() {
  static PartitionStore* store = new PartitionStore();
  return *store;
}

namespace {

net::Reply status_reply(int32_t status) {
  const auto v = static_cast<uint32_t>(status);
  return net::Reply().add(std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                               static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

// The reply bytes of a query, or nullopt for a refusal.
std::optional<std::vector<uint8_t>> answer_query(PartitionStore& store, const std::string& name, const std::string& sql) {
  auto part = store.frame(name);
  if (!part) return std::nullopt;
  const Frame& f = **part;
  if (f.schema->schemaless() && f.total_rows == 0) {
    // An empty share: nothing to run the query over.
    auto enc = frame_to_ipc_bytes(f);
    if (!enc) return std::nullopt;
    return std::move(enc).value();
  }
  auto result = execute_sql(f, sql);
  if (!result) return std::nullopt;
  auto enc = frame_to_ipc_bytes(*result);
  if (!enc) return std::nullopt;
  return std::move(enc).value();
}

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
        if (!store_.has_room(len)) return net::Step::reply(status_reply(kStatusOverBudget));
        reservation_ = store_.reserve(0);
        if (!reservation_) return net::Step::reply(status_reply(kStatusOverBudget));
        payload_.emplace(len, max_message_bytes(), spawn_, run_bytes_);
        field_ = Field::Payload;
        return net::Step::more(len);
      }
      case Field::Payload: {
        if (!reservation_->grow(n)) return net::Step::reply(status_reply(kStatusOverBudget));
        if (!payload_->received(n)) return net::Step::reply(status_reply(kStatusNotAFrame));
        if (!payload_->complete()) return net::Step::more(payload_->remaining());
        return net::Step::ready();
      }
    }
    return refuse();
  }

  net::Step cut_short() override {
    // No command byte: nothing to answer. Anything later: a refusal.
    if (field_ == Field::Command) return net::Step::close();
    return refuse();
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

  void run(const std::function<void()>& work) {
    if (run_) run_(work);
    else work();
  }

  net::Reply answer_store() {
    int32_t status = kStatusRefused;
    // The runs decoded while the payload arrived finish first (not inside
    // the pool they run on), then the rest of the work runs there.
    payload_->wait();
    run([&] {
      try {
        auto frame = payload_->frame();
        if (!frame) {
          status = kStatusNotAFrame;
          return;
        }
        Status st = store_.commit(name_, std::move(frame).value(), std::move(*reservation_));
        status = st ? kStatusOk : kStatusOverBudget;
      } catch (const std::bad_alloc&) {
        status = kStatusRefused;
      }
    });
    payload_.reset();
    reservation_.reset();
    return status_reply(status);
  }

  net::Reply answer_sql() {
    std::optional<std::vector<uint8_t>> out;
    run([&] {
      try {
        out = answer_query(store_, name_, sql_);
      } catch (const std::bad_alloc&) {
        out.reset();
      }
    });
    if (!out) return status_reply(kStatusRefused);
    const uint64_t n = out->size();
    std::vector<uint8_t> head(12);
    head[0] = 1;
    for (int i = 0; i < 8; ++i) head[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    return net::Reply().add(std::move(head)).add(std::move(*out));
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
  std::optional<ArrivingPartition> payload_;
  std::optional<PartitionStore::Reservation> reservation_;
};

void write_reply(Channel& ch, const net::Reply& r) {
  for (const auto& p : r.pieces)
    if (!ch.write(p->data(), p->size())) return;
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
  // With fewer threads than cores, a request's work (decoding a payload; a
  // query's decode, SQL and encode) runs in an arena of that size. Socket
  // reads and writes never run there: the server's loop does them.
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

bool worker_running() {
  WorkerState& s = state();
  std::lock_guard lock(s.mu);
  return s.server && s.server->running();
}

uint16_t worker_port() {
  WorkerState& s = state();
  std::lock_guard lock(s.mu);
  return s.server && s.server->running() ? s.server->port() : 0;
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
