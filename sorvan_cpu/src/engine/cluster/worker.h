// The cluster worker: a process-wide partition store and a listener that
// serves the cluster protocol (protocol.h) on it.
//
// A Store is acknowledged once its payload has decoded as a frame (decoded in
// segments on the worker's pool while it arrives: arriving_partition.h); the
// store keeps the decoded frame, so queries run over it directly. One budget
// (the memory profile's) caps what the worker holds: the partitions stored
// (their column buffers and every block's copy of the column names); for
// each payload on its way in, the bytes received and not yet decoded and what
// it decodes to (taken before the decoder allocates); and for each query,
// what it may hold while it runs (a bound read from its plan, reserved before
// it runs: sql/query_bound.h) and then the result held for its reply. A Store
// whose announced length does not fit is refused from its header, one that
// stops fitting while it arrives or decodes is refused then. A Store under a
// name the worker holds keeps the old partition while both fit; when the new
// one needs the old one's room, and nothing else holds the old one, the old
// one is let go then (the name holds nothing until the new one commits, or
// after it is refused). A Query whose bound does not fit is refused before
// it runs, one whose result does not fit once it has run (a bound or a
// result of up to 64 KiB runs and is answered all the same), and one that
// runs out of memory as it runs; each refusal prints a line. A query's work
// (the SQL, and laying out the result's stream) runs on a handler thread; its
// reply is encoded by the server's loop thread as the connection takes it,
// so a client that reads slowly costs the socket's buffers and the result
// it holds, never an encoded copy; a query that answers its partition as it
// stands (SELECT * with no WHERE, GROUP BY, HAVING, ORDER BY, or a LIMIT it
// does not reach) shares the stored frame instead of copying it. A replaced
// partition still held by a reply counts until the reply lets go. The store
// outlives stop and restart of the listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/base/result.h"
#include "engine/cluster/protocol.h"
#include "engine/frame/frame.h"

namespace sorvan::cluster {

class PartitionStore {
 public:
  // A store whose budget is the live memory profile's (max_message_bytes(),
  // read each time, so a profile derived again applies at once).
  PartitionStore();
  // A store of a fixed budget.
  explicit PartitionStore(uint64_t budget);

  // Part of the budget held for a partition on its way in; given back when
  // dropped, unless a commit took it.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : store_(o.store_), bytes_(o.bytes_) { o.store_ = nullptr; }
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { give_back(); }
    uint64_t bytes() const;
    // Holds n bytes more; false (holding what it held) past the budget.
    bool grow(uint64_t n);
    // The same for a Store under `name`: when the bytes fit only without
    // the partition stored under that name, and nothing else holds it, that
    // partition is let go (the name then holds nothing until a commit; *let_go
    // is set) and its room taken.
    bool grow_replacing(const std::string& name, uint64_t n, bool* let_go = nullptr);
    // Gives n of the bytes held back (at most what it holds).
    void shrink(uint64_t n);

   private:
    friend class PartitionStore;
    Reservation(PartitionStore* s, uint64_t b) : store_(s), bytes_(b) {}
    void give_back();
    PartitionStore* store_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Holds `bytes` of the budget; nothing when the partitions stored and those
  // on their way in would pass it.
  std::optional<Reservation> reserve(uint64_t bytes);
  // Whether `bytes` more fit in the budget now (nothing is held).
  bool has_room(uint64_t bytes) const;
  // The same, counting the partition stored under `name` as gone unless
  // something besides the store holds it: what a Store under that name may
  // take (Reservation::grow_replacing).
  bool has_room_replacing(const std::string& name, uint64_t bytes) const;
  // Stores the frame under the name (replacing an earlier one) in place of
  // the reservation. Fails, storing nothing, when its bytes (which may exceed
  // what was reserved: decoding widens bit-packed values) would take the
  // partitions past the budget.
  Status commit(const std::string& name, Frame frame, Reservation reservation);
  // Stores the frame without a budget check (the host's own registrations:
  // they count towards the budget but are never refused).
  void put(const std::string& name, Frame frame);
  // The partition; NotFound for an unknown name.
  Result<std::shared_ptr<const Frame>> frame(const std::string& name) const;
  bool contains(const std::string& name) const;
  // Bytes of the stored partitions, of replaced ones still in use, and
  // those reserved.
  uint64_t held() const;
  uint64_t budget() const;
  // Fixes the budget at `bytes` from now on.
  void set_budget(uint64_t bytes);

 private:
  // Bytes of replaced partitions that something (a query, a reply being
  // sent) still holds.
  struct Ledger {
    std::atomic<uint64_t> retired{0};
  };
  // One stored frame. Handed out as an aliasing pointer, so the pointer's
  // use count says whether anything besides the store holds it.
  struct Stored {
    Frame frame;
    uint64_t bytes = 0;
    std::shared_ptr<Ledger> ledger;
    std::atomic<bool> retired{false};  // replaced while held: counted in the ledger
    ~Stored();
  };
  struct Entry {
    std::shared_ptr<Stored> stored;
    uint64_t bytes() const { return stored ? stored->bytes : 0; }
  };
  static Entry make_entry(Frame frame, const std::shared_ptr<Ledger>& ledger);
  // Whether the entry's frame is held beside the store (caller holds mu_).
  static bool in_use(const Entry& e) { return e.stored && e.stored.use_count() > 1; }
  // Replaces the name's entry; returns the old one (released by the caller,
  // outside the lock). Caller holds mu_.
  Entry swap_in(const std::string& name, Entry entry);
  uint64_t held_locked() const { return stored_ + reserved_ + ledger_->retired.load(); }
  // Whether `bytes` more fit once `freed` of what is held is gone (caller holds mu_).
  bool fits_locked(uint64_t bytes, uint64_t freed) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t stored_ = 0;    // under mu_
  uint64_t reserved_ = 0;  // under mu_
  std::shared_ptr<Ledger> ledger_;
  std::atomic<uint64_t> budget_{0};
  std::atomic<bool> fixed_{false};  // else the live profile's
};

// Runs the work of a request on its handler thread (a Store's commit; a
// query's SQL and the layout of its result's stream, never the encoding of
// its bytes nor a read or write of the connection), e.g. on a smaller pool.
using Runner = std::function<void(const std::function<void()>&)>;

// Serves one request read from `ch` (the reply is written to it), as the
// listener does over a socket: for tests and fuzzing (a Store's payload is
// cut into a segment after every batch and each decoded at once). Returns false when the
// command byte could not be read (no reply is sent then). Without a runner
// the work runs on the calling thread and the whole pool.
bool serve_request(Channel& ch, PartitionStore& store, const Runner& run = {});

// The process's store (created on first use, never destroyed).
PartitionStore& worker_store();

// The threads one request may use: SORVAN_CLUSTER_WORKER_THREADS when it
// holds a whole number from 1 up (capped at the cores), else every core.
// Several workers on one machine each take their share of the cores this way
// instead of each running a full-size pool on the same cores.
unsigned worker_threads();

// Starts the listener on SORVAN_CLUSTER_BIND (else 127.0.0.1: a worker meant
// for other machines is bound to their network's address) at the port; its
// requests run on worker_threads() threads, its connections paced by
// io_timeout_ms() (both read at start). At most 256 requests are answered at
// once and 1024 connections kept open.
// Errors: "Cluster worker already running", "Cluster worker bind failed on port {}: {}".
Status start_worker(uint16_t port);
// Stops the listener if one runs (open connections are ended).
void stop_worker();
// Stores a frame under the name in this process's store.
Status register_partition(const std::string& name, const Frame& frame);

}  // namespace sorvan::cluster
