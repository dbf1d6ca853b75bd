// Fuzz target for the CSV reader over a file: the same hostile text read
// from a file (parsed from its mapping, pages mapped and dropped around each
// reader) and from memory must give the same blocks, or the same error. The
// first bytes pick the options.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/formats/csv/block_source.h"
#include "engine/frame/schema.h"
#include "support/target.h"

using namespace sorvan;

namespace {

bool same_bytes(const ByteBuffer& a, const ByteBuffer& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool same_column(const Column& a, const Column& b) {
  if (a.len != b.len || !(a.dtype == b.dtype) || !same_bytes(a.data, b.data)) return false;
  if (a.offsets.has_value() != b.offsets.has_value() || a.validity.has_value() != b.validity.has_value()) return false;
  if (a.offsets && (a.offsets->size() != b.offsets->size() ||
                    std::memcmp(a.offsets->data(), b.offsets->data(), a.offsets->size() * sizeof(uint32_t)) != 0))
    return false;
  return !a.validity || same_bytes(*a.validity, *b.validity);
}

}  // namespace

SORVAN_FUZZ_TARGET(csv_file)(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const int fd = ::memfd_create("csv_file_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  CsvReaderConfig cfg;
  const uint8_t opts = data[0];
  cfg.delimiter = (opts & 1) ? ';' : ',';
  cfg.quote_char = (opts & 2) ? '\'' : '"';
  cfg.has_header = (opts & 4) != 0;
  static const uint64_t sizes[] = {0, 1, 5, 64, 1000, 4096, 65536, UINT64_MAX};
  cfg.chunk_size = sizes[(opts >> 3) & 7];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    std::abort();

  auto schema = std::make_shared<Schema>();
  schema->column_names = {"i", "s", "b", "t"};
  schema->column_types = {ColumnType::int64(), ColumnType::utf8(), ColumnType::boolean(), ColumnType::timestamp()};
  schema->column_names.resize(1 + data[1] % 4);
  schema->column_types.resize(1 + data[1] % 4);

  auto memory = CsvBlockSource::over_text(text, schema, cfg);
  auto file = CsvBlockSource::open(path, schema, cfg);
  if (!file) return 0;  // an empty file is refused nowhere, but a failed open is not the reader's
  for (;;) {
    auto a = memory->next();
    auto b = (*file)->next();
    if (a.ok() != b.ok()) std::abort();
    if (!a.ok()) {
      if (a.error() != b.error()) std::abort();
      break;
    }
    if (a->has_value() != b->has_value()) std::abort();
    if (!a->has_value()) break;
    const Block& x = **a;
    const Block& y = **b;
    if (x.rows != y.rows || x.columns.size() != y.columns.size()) std::abort();
    for (std::size_t c = 0; c < x.columns.size(); ++c)
      if (!same_column(x.columns[c], y.columns[c])) std::abort();
  }
  return 0;
}
