// Exported window functions (rank, row number, lag, lead, rolling mean) and
// gap fills (forward, backward, interpolation).
#include "sorvan.h"

#include "engine/compute/window/fill.h"
#include "engine/compute/window/window.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// The column result under `name`, or the failure line "[SorvaN {tag}] {error}".
sorvan_frame* window_result(Result<Column> r, const char* name, const char* tag) {
  if (!r) return fail<Stage::Window>(r.error_value(), tag);
  // On success the column is handed to single_column_result with `name`. Failures print "[SorvaN
  // <tag>] <message>" and return NULL.
  return single_column_result(std::move(r).value(), name);
}

// rank picks rank_values or row_number_values. The tag ("rank" or "row_number") is passed both as
// the name for single_column_result and as the failure tag.
sorvan_frame* ordering(const sorvan_frame* frame, const char* column, int32_t ascending, bool rank) {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  const char* tag = rank ? "rank" : "row_number";
  return window_result(rank ? rank_values(*frame, *name, ascending != 0) : row_number_values(*frame, *name, ascending != 0),
                       tag, tag);
}

// lag picks lag_values or lead_values, and fill goes to them unchanged. A null frame or unusable
// column returns NULL silently.
sorvan_frame* shift(const sorvan_frame* frame, const char* column, int64_t offset, double fill, bool lag) {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  const char* tag = lag ? "lag" : "lead";
  // A negative offset is refused before the engine runs, e.g. lag with -2 prints "[SorvaN lag]
  // offset must be >= 0, got -2". An offset of 0 passes.
  if (offset < 0) return fail<Stage::WindowOffset>(tag, offset);
  return window_result(lag ? lag_values(*frame, *name, offset, fill) : lead_values(*frame, *name, offset, fill), tag,
                       tag);
}

// Used by the fills, whose engine functions return a whole frame rather than one column, so the
// result is wrapped with into_handle. Unlike ordering and shift, an unusable column text prints a
// line here with the tag.
sorvan_frame* frame_result(const sorvan_frame* frame, const char* column, const char* tag,
                           Result<Frame> (*fn)(const Frame&, std::string_view)) {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::Window>(name.error_value(), tag);
  auto out = fn(*frame, *name);
  if (!out) return fail<Stage::Window>(out.error_value(), tag);
  return into_handle(std::move(out).value());
}

// These fix the fill direction so that fill_gaps fits the two-argument function pointer that
// frame_result takes.
Result<Frame> forward(const Frame& f, std::string_view name) { return fill_gaps(f, name, FillDirection::Forward); }
Result<Frame> backward(const Frame& f, std::string_view name) { return fill_gaps(f, name, FillDirection::Backward); }

}  // namespace

SORVAN_EXPORT sorvan_frame* sorvan_rank(const sorvan_frame* frame, const char* column, int32_t ascending) noexcept {
  return ordering(frame, column, ascending, true);
}

SORVAN_EXPORT sorvan_frame* sorvan_row_number(const sorvan_frame* frame, const char* column, int32_t ascending) noexcept {
  return ordering(frame, column, ascending, false);
}

SORVAN_EXPORT sorvan_frame* sorvan_lag(const sorvan_frame* frame, const char* column, int64_t offset,
                                       double fill_value) noexcept {
  return shift(frame, column, offset, fill_value, true);
}

SORVAN_EXPORT sorvan_frame* sorvan_lead(const sorvan_frame* frame, const char* column, int64_t offset,
                                        double fill_value) noexcept {
  return shift(frame, column, offset, fill_value, false);
}

SORVAN_EXPORT sorvan_frame* sorvan_rolling_mean(const sorvan_frame* frame, const char* column,
                                                int64_t window_size) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>();
  // A window below 1 is refused before the engine runs, e.g. 0 prints "[SorvaN rolling_mean]
  // window_size must be >= 1, got 0". The tag and result name are both "rolling_mean".
  if (window_size < 1) return fail<Stage::WindowSize>(window_size);
  return window_result(rolling_mean_values(*frame, *name, window_size), "rolling_mean", "rolling_mean");
}

SORVAN_EXPORT sorvan_frame* sorvan_ffill(const sorvan_frame* frame, const char* column) noexcept {
  return frame_result(frame, column, "ffill", forward);
}

SORVAN_EXPORT sorvan_frame* sorvan_bfill(const sorvan_frame* frame, const char* column) noexcept {
  return frame_result(frame, column, "bfill", backward);
}

// interpolate_gaps already has the signature frame_result takes, so it is passed directly.
SORVAN_EXPORT sorvan_frame* sorvan_interpolate(const sorvan_frame* frame, const char* column) noexcept {
  return frame_result(frame, column, "interpolate", interpolate_gaps);
}
