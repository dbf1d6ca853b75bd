/*
 * Keeps the dataset map behind a reader-writer lock. put takes the lock exclusively and replaces a
 * name's stream. find and size take it shared, so lookups can run side by side.
 */
#include "engine/exchange/registry.h"

#include <mutex>

namespace sorvan::exchange {

void Registry::put(std::string name, StreamBytes bytes) {
  StreamBytes old;  // released outside the lock
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto& slot = datasets_[std::move(name)];
  old = std::move(slot);
  slot = std::move(bytes);
}

StreamBytes Registry::find(std::string_view name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = datasets_.find(name);
  return it == datasets_.end() ? nullptr : it->second;
}

std::size_t Registry::size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return datasets_.size();
}

}  // namespace sorvan::exchange
