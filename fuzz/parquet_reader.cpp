// libFuzzer target: the Parquet reader (whole-file load and block source)
// over arbitrary bytes. Row and byte
// limits keep legitimate expansion (long RLE runs) inside the fuzzer's memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/formats/parquet/reader.h"
#include "engine/io/mapped_file.h"
#include "support/target.h"

SORVAN_FUZZ_TARGET(parquet_reader)(const uint8_t* data, size_t size) {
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
  // The same bytes as a mapped file whose chunks are read with pread.
  static const int fd = memfd_create("parquet_fuzz", 0);
  if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (auto map = sorvan::MappedFile::open(path); map.ok()) {
      const uint8_t* p = map->data();
      const std::size_t n = map->size();
      opt.block_rows = 1024;
      if (auto src = sorvan::parquet::open_parquet_source(p, n, opt, std::move(map).value()); src.ok())
        if (auto frame = sorvan::collect_frame(**src); frame.ok()) sorvan::drop_manager(*frame);
    }
  }
  return 0;
}
