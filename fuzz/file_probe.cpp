// Fuzz target for file inspection: CSV header and sample lines, and the footer
// of native files. The first byte picks the file kind and the options; the
// rest is written to a scratch file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/formats/probe.h"
#include "support/target.h"

using namespace sorvan;

SORVAN_FUZZ_TARGET(file_probe)(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t opts = data[0];
  static const std::string base = "/tmp/sorvan_fuzz_inspect_" + std::to_string(::getpid());
  const std::string path = base + ((opts & 1) ? ".srvn" : ".csv");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  auto r = inspect_file(path, (opts & 2) != 0, (opts & 4) != 0, (opts & 8) ? ';' : static_cast<uint8_t>(opts >> 4));
  if (r.ok() && (!r->schema || r->schema->column_names.size() != r->schema->column_types.size())) std::abort();
  (void)inspection_json(r);
  std::remove(path.c_str());
  return 0;
}
