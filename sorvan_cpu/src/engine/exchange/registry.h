// The frame-exchange registry: dataset names mapped to the encoded Arrow IPC
// stream of each registered frame. A stream is immutable once stored and
// shared by reference, so a reply being sent keeps its bytes even when the
// name is registered again meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::exchange {

using StreamBytes = std::shared_ptr<const std::vector<uint8_t>>;

class Registry {
 public:
  // Stores the stream under the name, replacing what the name held.
  void put(std::string name, StreamBytes bytes);
  // The stream registered under the name (compared byte for byte), or null.
  StreamBytes find(std::string_view name) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, StreamBytes, std::less<>> datasets_;
};

}  // namespace sorvan::exchange
