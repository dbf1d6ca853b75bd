// Exported functions: Parquet and newline-delimited JSON loading, and the
// SRVN-to-Parquet export.
#include <string_view>

#include "engine/formats/ndjson/reader.h"
#include "engine/formats/convert/srvn_to_parquet.h"
#include "engine/formats/parquet/reader.h"
#include "engine/io/mapped_file.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

// The operating system's text of an open failure without its "(os error N)".
std::string_view plain_os_text(std::string_view s) {
  auto at = s.rfind(" (os error ");
  return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_load_manager_parquet(const char* path) noexcept {
  auto p = c_str_to_string(path);
  if (!p.ok()) return nullptr;
  auto m = MappedFile::open(*p);
  if (!m.ok()) {
    print_err("[SorvaN Gap12] Failed to open Parquet '{}': {}", *p, plain_os_text(m.error()));
    return nullptr;
  }
  static const uint8_t kNothing = 0;
  Frame frame;
  parquet::ReadError err;
  parquet::ReadOptions opt;
  if (!parquet::read_parquet_bytes(m->empty() ? &kNothing : m->data(), m->size(), opt, frame, err)) {
    switch (err.stage) {
      case parquet::ReadStage::Metadata: print_err("[SorvaN Gap12] Failed to build Parquet reader: {}", err.message); break;
      case parquet::ReadStage::Data: print_err("[SorvaN Gap12] Parquet batch read error: {}", err.message); break;
      case parquet::ReadStage::Append: print_err("[SorvaN Gap12] append_block Parquet batch failed: {}", err.message); break;
    }
    return nullptr;
  }
  return into_handle(std::move(frame));
}

SORVAN_EXPORT sorvan_frame* sorvan_read_json_bytes(const uint8_t* bytes, uint64_t len) noexcept {
  if (!bytes || len == 0) return nullptr;
  Frame frame;
  NdjsonError err;
  std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(len));
  if (!read_ndjson(text, 1024, frame, err)) {
    switch (err.stage) {
      case NdjsonStage::Inference: print_err("[SorvaN Error] Schema Inference Failed: {}", err.message); break;
      case NdjsonStage::Decode: print_err("[SorvaN Error] JSON Parse Error: {}", err.message); break;
      case NdjsonStage::NoRecords: print_err("[SorvaN Error] Read 0 rows! JSON format might be wrong."); break;
      case NdjsonStage::Append: print_err("[SorvaN Error] Append Failed: {}", err.message); break;
    }
    return nullptr;
  }
  return into_handle(std::move(frame));
}

SORVAN_EXPORT int64_t sorvan_export_to_parquet(const char* srvn_path, const char* parquet_path) noexcept {
  auto src = c_str_to_string(srvn_path);
  if (!src.ok()) return -1;
  auto dst = c_str_to_string(parquet_path);
  if (!dst.ok()) return -2;
  Status st = export_srvn_to_parquet(*src, *dst);
  if (st.ok()) return 1;
  print_err("[SorvaN Export] Parquet export failed: {}", st.error());
  return -3;
}
