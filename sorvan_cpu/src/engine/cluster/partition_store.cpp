// The worker's partition store and its budget (worker.h).
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "engine/cluster/worker.h"
#include "engine/frame/frame_size.h"

namespace sorvan::cluster {

// The ledger is shared with every Stored that make_entry creates, so a replaced entry still held
// elsewhere can take its bytes off the retired count after the store has moved on.
PartitionStore::PartitionStore() : ledger_(std::make_shared<Ledger>()) {}

PartitionStore::PartitionStore(uint64_t budget) : ledger_(std::make_shared<Ledger>()) { set_budget(budget); }

// Until set_budget runs, the budget follows max_message_bytes() on each call; once set, it stays
// fixed.
uint64_t PartitionStore::budget() const { return fixed_.load() ? budget_.load() : max_message_bytes(); }

void PartitionStore::set_budget(uint64_t bytes) {
  budget_.store(bytes);
  fixed_.store(true);
}

// Runs when the last holder lets go; only an entry swap_in marked retired counts in the ledger, so
// only it subtracts its bytes.
PartitionStore::Stored::~Stored() {
  if (retired.load()) ledger->retired -= bytes;
}

// Gives back whatever this reservation held before taking over o's bytes; o is left unbound so its
// own give_back does nothing.
PartitionStore::Reservation& PartitionStore::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    give_back();
    store_ = o.store_;
    bytes_ = o.bytes_;
    o.store_ = nullptr;
  }
  return *this;
}

uint64_t PartitionStore::Reservation::bytes() const {
  if (!store_) return bytes_;
  std::shared_lock lock(store_->mu_);  // grow() and shrink() may run on other threads
  return bytes_;
}

void PartitionStore::Reservation::give_back() {
  if (!store_) return;
  std::unique_lock lock(store_->mu_);
  store_->reserved_ -= bytes_;
  store_ = nullptr;
}

// All or nothing: when n does not fit, neither the store's reserved count nor this reservation
// changes.
bool PartitionStore::Reservation::grow(uint64_t n) {
  if (!store_) return false;
  std::unique_lock lock(store_->mu_);
  if (!store_->fits_locked(n, 0)) return false;
  store_->reserved_ += n;
  bytes_ += n;
  return true;
}

bool PartitionStore::Reservation::grow_replacing(const std::string& name, uint64_t n, bool* let_go) {
  if (!store_) return false;
  // Declared before the lock so the dropped partition is destroyed after the lock is released.
  Entry dropped;  // released after the lock
  std::unique_lock lock(store_->mu_);
  // When n does not fit, the partition under name is dropped only if nothing else holds it and
  // freeing its bytes makes room; otherwise nothing changes.
  if (!store_->fits_locked(n, 0)) {
    auto it = store_->entries_.find(name);
    if (it == store_->entries_.end() || in_use(it->second) || !store_->fits_locked(n, it->second.bytes()))
      return false;
    store_->stored_ -= it->second.bytes();
    dropped = std::move(it->second);
    store_->entries_.erase(it);
    if (let_go) *let_go = true;
  }
  store_->reserved_ += n;
  bytes_ += n;
  return true;
}

void PartitionStore::Reservation::shrink(uint64_t n) {
  if (!store_) return;
  std::unique_lock lock(store_->mu_);
  // Clamped to what this reservation holds, so it never takes other reservations' bytes off
  // reserved_.
  n = std::min(n, bytes_);
  store_->reserved_ -= n;
  bytes_ -= n;
}

// With mu_ held. Written as bytes <= budget - held so no sum can overflow; for example a budget of
// 100 with 70 held admits 30 bytes and refuses 31.
bool PartitionStore::fits_locked(uint64_t bytes, uint64_t freed) const {
  const uint64_t budget = this->budget();
  const uint64_t held = held_locked() - freed;
  return held <= budget && bytes <= budget - held;
}

bool PartitionStore::has_room(uint64_t bytes) const {
  std::shared_lock lock(mu_);
  return fits_locked(bytes, 0);
}

bool PartitionStore::has_room_replacing(const std::string& name, uint64_t bytes) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  // A partition held elsewhere frees nothing, since its bytes stay counted until its last holder
  // lets go.
  const uint64_t freed = it == entries_.end() || in_use(it->second) ? 0 : it->second.bytes();
  return fits_locked(bytes, freed);
}

std::optional<PartitionStore::Reservation> PartitionStore::reserve(uint64_t bytes) {
  std::unique_lock lock(mu_);
  if (!fits_locked(bytes, 0)) return std::nullopt;
  reserved_ += bytes;
  return Reservation(this, bytes);
}

PartitionStore::Entry PartitionStore::make_entry(Frame frame, const std::shared_ptr<Ledger>& ledger) {
  Entry e;
  e.stored = std::make_shared<Stored>();
  e.stored->bytes = frame_bytes(frame);
  e.stored->frame = std::move(frame);
  e.stored->ledger = ledger;
  return e;
}

// Needs mu_ held by the caller; returns the old entry so the caller can destroy it after
// unlocking.
PartitionStore::Entry PartitionStore::swap_in(const std::string& name, Entry entry) {
  stored_ += entry.bytes();
  Entry& slot = entries_[name];
  Entry old = std::move(slot);
  stored_ -= old.bytes();
  // Still held elsewhere (no new holder can appear under the lock): its
  // bytes count until the last holder lets go.
  if (in_use(old)) {
    old.stored->retired.store(true);
    ledger_->retired += old.bytes();
  }
  slot = std::move(entry);
  return old;
}

Status PartitionStore::commit(const std::string& name, Frame frame, Reservation reservation) {
  Entry entry = make_entry(std::move(frame), ledger_);
  Entry old;  // released outside the lock
  {
    std::unique_lock lock(mu_);
    // What the worker will hold besides this partition once it replaces its
    // name's (which stays counted while something else holds it).
    auto it = entries_.find(name);
    const uint64_t freed = it == entries_.end() || in_use(it->second) ? 0 : it->second.bytes();
    // The reservation's own bytes are excluded because the partition takes their place; for
    // example a budget of 100, held 90 of which 40 reserved and 20 a free old entry, leaves others
    // at 30, so a partition of up to 70 bytes fits.
    const uint64_t others = held_locked() - freed - reservation.bytes_;
    const uint64_t budget = this->budget();
    if (others > budget || entry.bytes() > budget - others)
      return make_error(ErrorKind::Budget, fmt::format("partition '{}' of {} bytes would pass the budget of {}",
                                                             name, entry.bytes(), budget));
    // Consumes the reservation: its bytes leave reserved_ and it is unbound so nothing is given
    // back twice.
    reserved_ -= reservation.bytes_;
    reservation.store_ = nullptr;
    old = swap_in(name, std::move(entry));
  }
  return {};
}

// Stores without any budget check, replacing whatever the name held.
void PartitionStore::put(const std::string& name, Frame frame) {
  Entry entry = make_entry(std::move(frame), ledger_);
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
  return held_locked();
}

Result<std::shared_ptr<const Frame>> PartitionStore::frame(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return make_error(ErrorKind::NotFound, fmt::format("No partition '{}'", name));
  const std::shared_ptr<Stored>& s = it->second.stored;
  // The returned pointer shares ownership of the Stored entry, so the frame stays alive for the
  // caller even after the name is replaced or dropped.
  return std::shared_ptr<const Frame>(s, &s->frame);
}

PartitionStore& worker_store() {
  // Allocated once and never deleted, so it stays usable during static destruction.
  static PartitionStore* store = new PartitionStore();
  return *store;
}

}  // namespace sorvan::cluster
