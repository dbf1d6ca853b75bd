// Fuzz target for the frame-exchange client's reply reader: the input is what
// a server sends back (u64 payload length, payload), delivered in pieces
// whose sizes come from the first input byte. The cap stays small, so an
// announced length can never make the reader allocate much more than the
// input holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/exchange/client.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(exchange_reply)(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const uint8_t* p = data + 1;
  std::size_t left = size - 1;
  exchange::ReadSome read = [&](void* buf, std::size_t n) -> Result<std::size_t> {
    const std::size_t k = std::min({n, piece, left});
    std::memcpy(buf, p, k);
    p += k;
    left -= k;
    return k;
  };
  auto frame = exchange::read_reply(read, "fuzz", std::size_t{64} << 20);
  if (frame.ok())
    for (const auto& b : frame->blocks)
      for (const auto& c : b.columns)
        if (!c.check().ok()) std::abort();
  return 0;
}
