// libFuzzer target: the Parquet reader (whole-file load and block source)
// over arbitrary bytes. Row and byte
// limits keep legitimate expansion (long RLE runs) inside the fuzzer's memory.
#include <cstddef>
#include <cstdint>

#include "engine/formats/parquet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvan::parquet::ReadOptions opt;
  opt.max_rows = 1 << 16;
  opt.max_column_bytes = 16 << 20;
  if (auto frame = sorvan::parquet::read_parquet_bytes(data, size, opt); frame.ok()) sorvan::drop_manager(*frame);
  // The block source on its own, with small blocks.
  opt.block_rows = 7;
  if (auto src = sorvan::parquet::open_parquet_source(data, size, opt); src.ok()) {
    for (;;) {
      auto b = (*src)->next();
      if (!b.ok() || !*b) break;
      if ((*b)->rows > 7 || (*b)->columns.size() != (*src)->schema()->column_names.size()) __builtin_trap();
    }
  }
  return 0;
}
