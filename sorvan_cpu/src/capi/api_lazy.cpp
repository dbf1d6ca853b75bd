// Exported lazy scan plans: building, reordering, describing and running them.
#include "sorvan.h"

#include "engine/plan/execute.h"
#include "engine/plan/lazy_plan.h"
#include "engine/plan/stats.h"
#include "capi/error_table.h"
#include "capi/helper.h"

using namespace sorvan;

// Any nonzero has_header means the file has a header row. A path that c_str_to_string rejects
// fails before any plan is made.
SORVAN_EXPORT sorvan_lazy_plan* sorvan_lazy_scan_csv(const char* path, int32_t delimiter, int32_t has_header) noexcept {
  auto p = c_str_to_string(path);
  if (!p) return fail<Stage::LazyScanPath>();
  return new LazyFrame(lazy_scan_csv(std::move(p).value(), delimiter, has_header != 0));
}

SORVAN_EXPORT sorvan_lazy_plan* sorvan_lazy_scan_srvn(const char* path) noexcept {
  auto p = c_str_to_string(path);
  // A rejected path becomes an empty string instead of a failure, so a plan is always returned.
  return new LazyFrame(lazy_scan_srvn(p ? std::move(p).value() : std::string()));
}

// Filter, select and limit change the given plan in place and return the same pointer, so calls
// can be chained.
SORVAN_EXPORT sorvan_lazy_plan* sorvan_lazy_filter(sorvan_lazy_plan* plan, const char* column, const char* op,
                                                   double value) noexcept {
  if (!plan) return fail<Stage::LazyPlanNull>();
  auto c = c_str_to_string(column);
  if (!c) return fail<Stage::LazyFilterColumn>();
  auto o = c_str_to_string(op);
  if (!o) return fail<Stage::LazyFilterOpText>();
  auto cmp = lazy_op_from_text(*o);
  // The column and the operator are both checked before the filter is added, so a bad column or
  // operator leaves the plan's filters unchanged.
  if (!cmp) return fail<Stage::LazyFilterOp>(*o);
  plan->filters.push_back(LazyFilter{std::move(c).value(), *cmp, value});
  return plan;
}

SORVAN_EXPORT sorvan_lazy_plan* sorvan_lazy_select(sorvan_lazy_plan* plan, const char* cols_json) noexcept {
  if (!plan) return fail<Stage::LazyPlanNull>();
  auto text = c_str_to_string(cols_json);
  if (!text) return fail<Stage::LazySelectText>();
  if (auto fault = lazy_select_json(*plan, *text)) {
    // Text that is not JSON carries the parser's message. Any other select fault is reported as
    // not being an array.
    if (fault->fault == SelectFault::NotJson) return fail<Stage::LazySelectJson>(make_error(fault->message));
    return fail<Stage::LazySelectArray>();
  }
  return plan;
}

SORVAN_EXPORT sorvan_lazy_plan* sorvan_lazy_limit(sorvan_lazy_plan* plan, int64_t n) noexcept {
  if (!plan) return fail<Stage::LazyPlanNull>();
  // Zero and negative limits are refused, so the stored limit is at least 1 and the cast to
  // unsigned is exact.
  if (n <= 0) return fail<Stage::LazyLimit>(n);
  plan->limit = static_cast<uint64_t>(n);
  return plan;
}

SORVAN_EXPORT sorvan_lazy_plan* sorvan_lazy_optimize(sorvan_lazy_plan* plan) noexcept {
  // A null plan yields a fresh SRVN scan with an empty path rather than a failure.
  if (!plan) return new LazyFrame(lazy_scan_srvn(std::string()));
  // The plan moves into a new object and the old pointer is deleted, so the caller must use only
  // the returned pointer afterwards.
  auto* out = new LazyFrame(std::move(*plan));
  delete plan;
  lazy_optimize(*out);
  return out;
}

SORVAN_EXPORT void sorvan_lazy_free(sorvan_lazy_plan* plan) noexcept { delete plan; }

SORVAN_EXPORT sorvan_frame* sorvan_lazy_collect(sorvan_lazy_plan* plan) noexcept {
  if (!plan) return fail<Stage::LazyPlanNull>();
  // The plan is owned from here and freed as soon as lazy_collect returns, whether or not it
  // succeeded, so the caller must not free it again.
  std::unique_ptr<LazyFrame> owned(plan);
  auto frame = lazy_collect(*owned);
  owned.reset();
  if (!frame) return fail<Stage::LazyCollect>(frame.error_value());
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT char* sorvan_lazy_describe(const sorvan_lazy_plan* plan) noexcept {
  if (!plan) return fail<Stage::LazyPlanNull>();
  return make_owned_string(lazy_describe_json(*plan));
}

SORVAN_EXPORT char* sorvan_lazy_stats(const sorvan_lazy_plan* plan) noexcept {
  if (!plan) return fail<Stage::LazyPlanNull>();
  return make_owned_string(lazy_stats_json(*plan));
}
