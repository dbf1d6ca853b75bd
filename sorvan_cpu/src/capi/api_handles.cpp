// Exported functions on frame handles and returned strings.
#include "sorvan.h"

#include <fmt/format.h>

#include "engine/frame/schema.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// The one Float64 column of a single-block frame that can be lent out
// without copying.
Result<const Column*> lendable_f64_column(const Frame& h, const std::string& name) {
  // find gives an index into the schema, and the extra bound check refuses any index beyond the
  // listed column types.
  auto idx = h.schema->find(name);
  if (!idx || *idx >= h.schema->column_types.size())
    return make_error(ErrorKind::NotFound, fmt::format("Column '{}' not found", name));
  if (h.schema->column_types[*idx].tag != TypeTag::Float64)
    return make_error(ErrorKind::Type, fmt::format("Column '{}' is not Float64", name));
  // Only a single block can be lent out as one contiguous buffer, so frames with several blocks
  // are refused rather than joined.
  if (h.blocks.size() != 1)
    return make_error(ErrorKind::Unsupported,
                      fmt::format("Zero-copy requires a single-block manager ({} blocks found)", h.blocks.size()));
  return &h.blocks[0].columns.at(*idx);
}

}  // namespace

// Null is accepted and ignored. drop_manager releases the frame's contents before the handle
// itself is deleted.
SORVAN_EXPORT void sorvan_free_manager(sorvan_frame* h) noexcept {
  if (!h) return;
  drop_manager(*h);
  delete h;
}

// sorvan_free_string and sorvan_lazy_free_str both end in free_owned_string, so either one
// releases a char* string made by make_owned_string.
SORVAN_EXPORT void sorvan_free_string(char* s) noexcept { free_owned_string(s); }

SORVAN_EXPORT void sorvan_lazy_free_str(char* s) noexcept { free_owned_string(s); }

SORVAN_EXPORT int64_t sorvan_get_row_count(const sorvan_frame* h) noexcept {
  if (!h) return fail<Stage::RowCountFrame>();
  return static_cast<int64_t>(h->total_rows);
}

SORVAN_EXPORT const char* sorvan_get_schema_json(const sorvan_frame* h) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  return set_result_string(frame_schema_json(*h->schema));
}

// On success the returned pointer aims into the column's own bytes, so it is not a copy and stays
// tied to the frame. out_len is written only on success.
SORVAN_EXPORT const double* sorvan_get_f64_buffer(const sorvan_frame* h, const char* column,
                                                  uint64_t* out_len) noexcept {
  if (!h || !column || !out_len) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  auto c = lendable_f64_column(*h, *name);
  // out_len counts doubles, not bytes: the byte size is divided by 8, the width of a double, so a
  // column of 80 bytes gives 10.
  if (!c) return fail<Stage::F64Buffer>(c.error_value());
  *out_len = (*c)->data.size() / 8;
  return reinterpret_cast<const double*>((*c)->data.data());
}

SORVAN_EXPORT sorvan_frame* sorvan_slice_manager(const sorvan_frame* h, uint64_t start, uint64_t len) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  auto r = slice_frame(*h, start, len);
  if (!r) return fail<Stage::Slice>(r.error_value());
  return into_handle(std::move(r).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_tail_manager(const sorvan_frame* h, uint64_t n) noexcept {
  if (!h) return fail<Stage::NullArgument>();
  uint64_t t = h->total_rows;
  // Takes the last n rows, clamped to the frame. With 100 rows, n of 10 slices 10 rows from row
  // 90, and n of 150 slices all 100 rows from row 0.
  auto r = slice_frame(*h, n < t ? t - n : 0, std::min(n, t));
  if (!r) return fail<Stage::Slice>(r.error_value());
  return into_handle(std::move(r).value());
}
