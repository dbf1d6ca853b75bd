// Exported functions: Parquet and newline-delimited JSON loading, and the
// SRVN-to-Parquet export.
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/formats/ndjson/reader.h"
#include "engine/formats/convert/srvn_to_parquet.h"
#include "engine/formats/parquet/reader.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

// The operating system's text of an open failure without its "(os error N)".
std::string_view plain_os_text(std::string_view s) {
  // rfind finds the last marker, so "No such file (os error 2)" becomes "No such file". Text
  // without the marker is returned whole.
  auto at = s.rfind(" (os error ");
  return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_load_manager_parquet(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p.ok()) return fail<Stage::NullArgument>(p.error_value());
  auto m = MappedFile::open(*p);
  // An open failure keeps its error kind, drops the OS error number, and adds the path.
  if (!m.ok()) return fail<Stage::ParquetOpen>(Error{m.error_kind(), std::string(plain_os_text(m.error()))}, *p);
  // The source owns the mapping (the address does not move with it).
  const uint8_t* bytes = m->data();
  const std::size_t size = m->size();
  // The source is opened with default read options, and the mapped file moves into it.
  auto src = parquet::open_parquet_source(bytes, size, parquet::ReadOptions{}, std::move(m).value());
  if (!src.ok()) return fail<Stage::ParquetMetadata>(src.error_value());
  // collect_frame reads the whole source into one frame. On failure, the source's stage tells how
  // far it got.
  auto frame = collect_frame(**src);
  if (!frame.ok()) {
    // Metadata and Data failures get their own stages. Append, and any stage after the switch,
    // ends as ParquetAppend.
    switch ((*src)->stage()) {
      case parquet::ReadStage::Metadata: return fail<Stage::ParquetMetadata>(frame.error_value());
      case parquet::ReadStage::Data: return fail<Stage::ParquetData>(frame.error_value());
      case parquet::ReadStage::Append: break;
    }
    return fail<Stage::ParquetAppend>(frame.error_value());
  }
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_read_json_bytes(const uint8_t* bytes, uint64_t len) noexcept {
  // A null pointer and an empty buffer are both refused before parsing.
  if (!bytes || len == 0) return fail<Stage::NullArgument>();
  // The bytes are viewed in place, not copied, and read as newline-delimited JSON.
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
  auto frame = read_ndjson(text, 1024);
  if (!frame) return fail<Stage::Ndjson>(frame.error_value());  // the error's kind picks the line
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT int64_t sorvan_export_to_parquet(const char* srvn_path, const char* parquet_path) noexcept {
  auto src = c_str_to_string(srvn_path);
  if (!src.ok()) return fail<Stage::ExportSource>(src.error_value());
  auto dst = c_str_to_string(parquet_path);
  if (!dst.ok()) return fail<Stage::ExportTarget>(dst.error_value());
  Status st = export_srvn_to_parquet(*src, *dst);
  // Success returns 1, not a row count.
  if (st.ok()) return 1;
  return fail<Stage::Export>(st.error_value());
}
