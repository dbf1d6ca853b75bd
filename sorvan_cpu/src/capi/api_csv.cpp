// Exported CSV functions, frame edits, block staging and file inspection.
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "sorvan.h"

#include "engine/formats/inspect.h"
#include "engine/frame/frame_edit.h"
#include "engine/frame/schema.h"
#include "engine/runtime/staging.h"
#include "engine/formats/csv/infer.h"
#include "engine/formats/csv/reader.h"
#include "engine/formats/csv/writer.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// Options as given (missing keys take the defaults; an empty text is all
// defaults). A text that does not read as options prints one line and gives
// nothing: a load never runs with options the caller did not ask for.
std::optional<CsvReaderConfig> csv_options(const std::string& text) {
  if (trim_unicode(text).empty()) return CsvReaderConfig{};
  auto r = parse_csv_config(text);
  if (!r) {
    print_err("[SorvaN Core] Invalid CSV options: {}", r.error());
    return std::nullopt;
  }
  return *r;
}

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_load_manager_csv(const char* path, const char* schema_json,
                                                    const char* options_json) noexcept {
  auto p = c_str_to_string(path);
  auto s = c_str_to_string(schema_json);
  auto o = c_str_to_string(options_json);
  if (!p || !s || !o) return nullptr;
  const auto options = csv_options(*o);
  if (!options) return nullptr;
  const CsvReaderConfig& config = *options;
  SchemaPtr schema;
  std::string_view st = trim_unicode(*s);
  if (st.empty() || st == "{}") {
    auto info = infer_csv_schema(*p, config.has_header, true, config);
    if (!info) {
      print_err("[SorvaN Core] CRITICAL: Inference Failed: {}", info.error());
      return nullptr;
    }
    schema = std::make_shared<const VastaSchema>(std::move(info->schema));
  } else {
    auto parsed = parse_schema_json(*s);
    if (!parsed) {
      print_err("[SorvaN Core] CRITICAL: Invalid Schema JSON: {}", parsed.error());
      return nullptr;
    }
    schema = std::make_shared<const VastaSchema>(std::move(parsed).value());
  }
  auto frame = load_csv_frame(*p, schema, config);
  if (!frame) {
    // Faults of the text name their line; open and map failures keep the
    // fixed line.
    if (frame.error_kind() == ErrorKind::Corrupt)
      print_err("[SorvaN Core] CRITICAL: Failed to read blocks from CSV: {}", frame.error());
    else
      print_err("[SorvaN Core] CRITICAL: Failed to read blocks from CSV.");
    return nullptr;
  }
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT int64_t sorvan_scan_csv(const char* path, const char* schema_json, const char* options_json) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return -1;
  auto s = c_str_to_string(schema_json);
  if (!s) return -2;
  auto parsed = parse_schema_json(*s);
  if (!parsed) return -2;
  auto o = c_str_to_string(options_json);
  if (!o) return -3;
  const auto options = csv_options(*o);
  if (!options) return -3;
  const CsvReaderConfig config = *options;
  const SchemaPtr schema = std::make_shared<const VastaSchema>(std::move(parsed).value());

  // The file is read on its own thread (its chunks on the data-parallel pool).
  Result<std::vector<VastaBlock>> blocks = make_error("CSV scan thread did not finish");
  std::thread csv_scan_thread([&, path_copy = *p] {
    try {
      blocks = read_csv_blocks(path_copy, schema, config);
    } catch (const std::exception& e) {
      blocks = make_error(std::string("CSV scan thread failed: ") + e.what());
    }
  });
  csv_scan_thread.join();
  if (!blocks) {
    print_err("[SorvaN Core] CSV scan failed: {}", blocks.error());
    return -4;
  }
  std::lock_guard<std::mutex> lock(staged_frame_mutex());
  Frame& staged = staged_frame_locked();
  for (auto& b : *blocks)
    if (!add_block(staged, std::move(b))) return -5;
  return static_cast<int64_t>(staged.total_rows);
}

SORVAN_EXPORT int64_t sorvan_to_csv(const sorvan_frame* h, const char* path) noexcept {
  if (!h) return -1;
  auto p = c_str_to_string(path);
  if (!p) return -2;
  if (h->total_rows == 0) return 0;
  CsvWriteResult r = write_csv_file(*h, *p);
  switch (r.step) {
    case CsvWriteStep::Ok: return 1;
    case CsvWriteStep::Create: print_err("[SorvaN CSV] Init Failed: {}", r.error); break;
    case CsvWriteStep::Header: print_err("[SorvaN CSV] Header Write Failed: {}", r.error); break;
    case CsvWriteStep::Rows: print_err("[SorvaN CSV] Block Write Failed: {}", r.error); break;
    case CsvWriteStep::Flush: print_err("[SorvaN CSV] Flush Failed: {}", r.error); break;
  }
  return static_cast<int64_t>(r.step);
}

SORVAN_EXPORT int64_t sorvan_add_column(sorvan_frame* target, const sorvan_frame* source, const char* name) noexcept {
  if (!target || !source) return -1;
  auto n = c_str_to_string(name);
  if (!n) return -2;
  auto r = append_column_from_frame(*target, *source, *n);
  if (!r) {
    print_err("[SorvaN Core] Failed to add column '{}': {}", *n, r.error());
    return -3;
  }
  return 1;
}

SORVAN_EXPORT int32_t sorvan_cast_column(sorvan_frame* h, const char* column, const char* type_name) noexcept {
  if (!h) return -1;
  auto c = c_str_to_string(column);
  auto t = c_str_to_string(type_name);
  if (!c || !t) return -1;
  auto target = staging_type_from_name(*t);
  if (!target) return -1;
  auto r = cast_column(*h, *c, *target);
  if (!r) {
    print_err("[SorvaN Cast Error] {}", r.error());
    return -1;
  }
  return 1;
}

SORVAN_EXPORT sorvan_block* sorvan_create_block(const char* names_json, const char* types_json) noexcept {
  auto n = c_str_to_string(names_json);
  auto t = c_str_to_string(types_json);
  if (!n || !t) return nullptr;
  auto b = create_staging_block(*n, *t);
  if (!b) return nullptr;
  return new VastaBlock(std::move(b).value());
}

SORVAN_EXPORT int64_t sorvan_append_block(sorvan_block* block) noexcept {
  if (!block) return -1;
  VastaBlock b = std::move(*block);
  delete block;
  auto r = stage_block(std::move(b));
  return r ? static_cast<int64_t>(*r) : -2;
}

SORVAN_EXPORT void sorvan_reset(void) noexcept { reset_staged_frame(); }

SORVAN_EXPORT const char* sorvan_inspect_file_lazy(const char* path, const char* format_hint) noexcept {
  (void)format_hint;
  auto p = c_str_to_string(path);
  if (!p) return nullptr;
  return set_result_string(inspection_json(inspect_file(*p, true, true, 44)));
}
