// Exported compute functions: aggregates, comparison masks, mask filters and
// sorting.
#include "sorvan.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/compute/aggkind.h"
#include "engine/compute/compare.h"
#include "engine/compute/math.h"
#include "engine/compute/sort.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// The aggregate's name in a type error.
std::string_view aggregate_word(AggKind kind) {
  // Any kind not named here, including Count and Unknown, gives "count". aggregate asks for a word
  // only for kinds other than Count.
  switch (kind) {
    case AggKind::Sum: return "sum";
    case AggKind::Mean: return "mean";
    case AggKind::Min: return "min";
    case AggKind::Max: return "max";
    case AggKind::Std: return "std";
    default: return "count";
  }
}

// Shared body of the six sorvan_agg_* calls. It checks the pointers, converts the name, finds the
// column's pieces, type-checks every kind except Count, and then picks the reducer. Failures come
// back as the double that fail gives for the stage.
double aggregate(const sorvan_frame* h, const char* column, AggKind kind) {
  if (!h || !column) return fail<Stage::AggArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::AggArgument>();
  auto c = column_pieces(*h, *name);
  if (!c) return fail<Stage::AggColumn>(c.error_value(), *name);
  // A count counts the cells of any type; the others read values.
  if (kind != AggKind::Count)
    if (auto st = aggregate_type(c->dtype, *name, aggregate_word(kind)); !st)
      return fail<Stage::AggColumn>(st.error_value(), *name);
  switch (kind) {
    // Count uses valid_cell_count on the whole frame by column index, not the column pieces.
    case AggKind::Count: return static_cast<double>(valid_cell_count(*h, c->index));
    case AggKind::Sum: return agg_sum(*c);
    case AggKind::Mean: return agg_mean(*c);
    case AggKind::Min: return agg_min(*c);
    case AggKind::Max: return agg_max(*c);
    case AggKind::Std: return agg_std(*c);
    // Unknown breaks out to the AggArgument failure below. The exported calls pass only the six
    // named kinds.
    case AggKind::Unknown: break;
  }
  return fail<Stage::AggArgument>();
}

// Only Int64 and Float64 columns can be compared. sorvan_filter_compare also needs the two tags to
// match.
bool comparable(ColumnType t) { return t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64; }

}  // namespace

SORVAN_EXPORT double sorvan_agg_count(const sorvan_frame* h, const char* column) noexcept {
  return aggregate(h, column, AggKind::Count);
}
SORVAN_EXPORT double sorvan_agg_sum(const sorvan_frame* h, const char* column) noexcept {
  return aggregate(h, column, AggKind::Sum);
}
SORVAN_EXPORT double sorvan_agg_mean(const sorvan_frame* h, const char* column) noexcept {
  return aggregate(h, column, AggKind::Mean);
}
SORVAN_EXPORT double sorvan_agg_min(const sorvan_frame* h, const char* column) noexcept {
  return aggregate(h, column, AggKind::Min);
}
SORVAN_EXPORT double sorvan_agg_max(const sorvan_frame* h, const char* column) noexcept {
  return aggregate(h, column, AggKind::Max);
}
SORVAN_EXPORT double sorvan_agg_std(const sorvan_frame* h, const char* column) noexcept {
  return aggregate(h, column, AggKind::Std);
}

// Differs from sorvan_agg_std in two ways: a missing column fails under AggArgument rather than
// AggColumn, and Int64 and Float64 columns go through sample_stddev_f64. Any other type that
// passes aggregate_type uses agg_std instead.
SORVAN_EXPORT double sorvan_math_stddev(const sorvan_frame* h, const char* column) noexcept {
  if (!h || !column) return fail<Stage::AggArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::AggArgument>();
  auto c = column_pieces(*h, *name);
  if (!c) return fail<Stage::AggArgument>();
  if (auto st = aggregate_type(c->dtype, *name, "stddev"); !st) return fail<Stage::AggColumn>(st.error_value(), *name);
  // Boolean and Decimal columns are read by value as the aggregates read them.
  if (c->dtype.tag != TypeTag::Int64 && c->dtype.tag != TypeTag::Float64) return agg_std(*c);
  // The column is looked up again by name to gather its valid values as doubles.
  auto values = valid_values_f64(*h, *name);
  if (!values) return fail<Stage::AggArgument>();
  return sample_stddev_f64(values->span());
}

SORVAN_EXPORT sorvan_frame* sorvan_filter_compare(const sorvan_frame* left, const char* left_column,
                                                  const sorvan_frame* right, const char* right_column,
                                                  uint32_t op) noexcept {
  // Row counts are compared before the column names are converted, so frames of different lengths
  // fail even when a name is bad. An unknown op code fails under NullArgument.
  if (!left || !right) return fail<Stage::NullArgument>();
  auto cmp = compare_op_from_code(op);
  if (!cmp) return fail<Stage::NullArgument>();
  if (left->total_rows != right->total_rows)
    return fail<Stage::Filter>(make_error(ErrorKind::InvalidInput, "Row count mismatch in comparison."));
  auto lname = c_str_to_string(left_column);
  auto rname = c_str_to_string(right_column);
  if (!lname || !rname) return fail<Stage::NullArgument>();
  auto l = column_pieces(*left, *lname);
  if (!l) return fail<Stage::Filter>(l.error_value());
  auto r = column_pieces(*right, *rname);
  if (!r) return fail<Stage::Filter>(r.error_value());
  // For example, Int64 against Int64 goes on. Int64 against Float64 fails with a type error that
  // names both types.
  if (!(l->dtype.tag == r->dtype.tag && comparable(l->dtype)))
    return fail<Stage::Filter>(make_error(ErrorKind::Type, fmt::format("Unsupported comparison types: {} vs {}",
                                                                       type_name(l->dtype), type_name(r->dtype))));
  auto mask = compare_pieces(*l, *r, *cmp);
  if (!mask) return fail<Stage::Filter>(mask.error_value());
  // The Boolean column takes the mask buffer as its data and the buffer's size as its len. The
  // result is a one-column frame named filter_mask.
  const uint64_t n = mask->size();
  Column col(ColumnType::boolean());
  col.data = std::move(mask).value();
  col.len = n;
  return single_column_result(std::move(col), "filter_mask");
}

SORVAN_EXPORT sorvan_frame* sorvan_filter_compare_scalar(const sorvan_frame* h, const char* column,
                                                         int64_t int_value, int32_t value_kind, uint32_t op,
                                                         double float_value) noexcept {
  // value_kind 1 selects float_value. Any other value_kind selects int_value.
  if (!h) return fail<Stage::NullArgument>();
  auto cmp = compare_op_from_code(op);
  if (!cmp) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  auto c = column_pieces(*h, *name);
  if (!c) return fail<Stage::Filter>(c.error_value());
  ByteBuffer mask;
  if (c->dtype.tag == TypeTag::Int64) {
    // An Int64 column with a float operand uses compare_int_pieces_with_f64. Otherwise it is
    // compared with the int64 operand.
    mask = value_kind == 1 ? compare_int_pieces_with_f64(*c, *cmp, float_value)
                           : compare_pieces_scalar(*c, *cmp, int_value);
  } else if (c->dtype.tag == TypeTag::Float64) {
    // A Float64 column always compares against a double, so an int_value of 3 becomes 3.0.
    const double operand = value_kind == 1 ? float_value : static_cast<double>(int_value);
    mask = compare_pieces_scalar(*c, *cmp, operand);
  } else {
    return fail<Stage::Filter>(make_error(
        ErrorKind::Type, fmt::format("Column type {} not supported for scalar comparison yet.", type_name(c->dtype))));
  }
  const uint64_t n = mask.size();
  Column col(ColumnType::boolean());
  col.data = std::move(mask);
  col.len = n;
  return single_column_result(std::move(col), "filter_mask");
}

SORVAN_EXPORT sorvan_frame* sorvan_apply_filter(const sorvan_frame* data, const sorvan_frame* mask,
                                                const char* mask_column) noexcept {
  if (!data || !mask) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(mask_column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  auto m = column_pieces(*mask, *name);
  if (!m) return fail<Stage::MaskColumn>(m.error_value());
  // The mask must be Boolean and have one element per data row. For example, 10 elements against
  // 12 rows fails with "Mask length 10 != DataFrame length 12".
  if (m->dtype.tag != TypeTag::Boolean)
    return fail<Stage::MaskFilter>(make_error(ErrorKind::Type, "Mask column must be Boolean"));
  if (m->elements != data->total_rows)
    return fail<Stage::MaskFilter>(make_error(
        ErrorKind::InvalidInput, fmt::format("Mask length {} != DataFrame length {}", m->elements, data->total_rows)));
  // The mask frame's own blocks need not line up with the data frame's.
  ByteBuffer scratch;
  // scratch is storage that mask_bytes may use for the span it returns. It is declared in this
  // scope so it outlives filter_frame's read of that span.
  const std::span<const uint8_t> bytes = mask_bytes(*m, scratch);
  auto out = filter_frame(*data, bytes);
  if (!out) return fail<Stage::MaskFilter>(out.error_value());
  return into_handle(std::move(out).value());
}

SORVAN_EXPORT sorvan_frame* sorvan_sort_values(const sorvan_frame* h, const char* column, int32_t descending) noexcept {
  if (!h || !column) return fail<Stage::NullArgument>();
  auto name = c_str_to_string(column);
  if (!name) return fail<Stage::NullArgument>(name.error_value());
  // Any nonzero descending, for example -1 or 2, sorts in descending order.
  auto out = sort_frame(*h, *name, descending != 0);
  if (!out) return fail<Stage::Sort>(out.error_value());
  return into_handle(std::move(out).value());
}
