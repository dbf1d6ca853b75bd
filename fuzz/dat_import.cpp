// Fuzz target for the legacy DAT importer: hostile text as a DAT file, under
// a schema picked by the first byte, into an SRVN file. A success must leave
// a file that opens with the rows reported; a failure must leave no file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/formats/dat/import.h"
#include "engine/formats/srvn/reader.h"
#include "engine/runtime/profile.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(dat_import)(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/sorvan_fuzz_dat_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    // Small write buffers: a run writes a few bytes, not the profile's chunks.
    MemoryProfile p = read_global_profile();
    p.chunk_size = 1 << 16;
    replace_global_profile(p);
    return std::string(d);
  }();
  const std::string source = dir + "/in.dat", target = dir + "/out.srvn";
  std::FILE* f = std::fopen(source.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  ::unlink(target.c_str());

  static const ColumnType kTypes[] = {ColumnType::int64(), ColumnType::float64(), ColumnType::boolean(),
                                      ColumnType::utf8(),  ColumnType::date(),    ColumnType::timestamp(),
                                      ColumnType::json(),  ColumnType::decimal(2)};
  auto schema = std::make_shared<Schema>();
  const size_t ncols = data[0] % 4 + 1;
  for (size_t i = 0; i < ncols; ++i) {
    schema->column_names.push_back("c" + std::to_string(i));
    schema->column_types.push_back(kTypes[(data[0] / 4 + i * 3) % 8]);
  }
  CsvToSrvnCopy copy;
  auto rows = import_dat_file(copy, source, target, schema);
  if (!rows) {
    if (::access(target.c_str(), F_OK) == 0) std::abort();
    return 0;
  }
  auto file = open_srvn_file(target);
  if (!file || file->total_rows != *rows) std::abort();
  return 0;
}
