// Exported functions on frame handles and returned strings.
#include "sorvan.h"

#include "engine/frame/schema.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT void sorvan_free_manager(sorvan_frame* h) noexcept {
  if (!h) return;
  drop_manager(*h);
  delete h;
}

SORVAN_EXPORT void sorvan_free_string(char* s) noexcept { free_owned_string(s); }

SORVAN_EXPORT void sorvan_lazy_free_str(char* s) noexcept { free_owned_string(s); }

SORVAN_EXPORT int64_t sorvan_get_row_count(const sorvan_frame* h) noexcept {
  if (!h) return -1;
  return static_cast<int64_t>(h->total_rows);
}

SORVAN_EXPORT const char* sorvan_get_schema_json(const sorvan_frame* h) noexcept {
  if (!h) return nullptr;
  return set_result_string(frame_schema_json(*h->schema));
}

SORVAN_EXPORT const double* sorvan_get_f64_buffer(const sorvan_frame* h, const char* column,
                                                  uint64_t* out_len) noexcept {
  if (!h || !column || !out_len) return nullptr;
  auto name = c_str_to_string(column);
  if (!name) return nullptr;
  auto idx = h->schema->find(*name);
  if (!idx || *idx >= h->schema->column_types.size()) {
    print_err("[SorvaN Buffer] Column '{}' not found", *name);
    return nullptr;
  }
  if (h->schema->column_types[*idx].tag != TypeTag::Float64) {
    print_err("[SorvaN Buffer] Column '{}' is not Float64", *name);
    return nullptr;
  }
  if (h->blocks.size() != 1) {
    print_err("[SorvaN Buffer] Zero-copy requires a single-block manager ({} blocks found)", h->blocks.size());
    return nullptr;
  }
  const Column& c = h->blocks[0].columns.at(*idx);
  *out_len = c.data.size() / 8;
  return reinterpret_cast<const double*>(c.data.data());
}

SORVAN_EXPORT sorvan_frame* sorvan_slice_manager(const sorvan_frame* h, uint64_t start, uint64_t len) noexcept {
  if (!h) return nullptr;
  auto r = slice_frame(*h, start, len);
  if (!r) {
    print_err("[SorvaN Core] Slice failed: {}", r.error());
    return nullptr;
  }
  return into_handle(std::move(r).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_tail_manager(const sorvan_frame* h, uint64_t n) noexcept {
  if (!h) return nullptr;
  uint64_t t = h->total_rows;
  auto r = slice_frame(*h, n < t ? t - n : 0, std::min(n, t));
  if (!r) {
    print_err("[SorvaN Core] Slice failed: {}", r.error());
    return nullptr;
  }
  return into_handle(std::move(r).value());
}
