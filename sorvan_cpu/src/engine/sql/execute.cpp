#include "engine/sql/execute.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "engine/compute/groupby.h"
#include "engine/compute/compare.h"
#include "engine/compute/math.h"
#include "engine/compute/sort.h"
#include "engine/base/calendar.h"
#include "engine/sql/parser/lexer.h"
#include "engine/sql/parser/parser.h"
#include "engine/sql/parser/printer.h"

namespace sorvan {

using sql::Expr;
using sql::ExprKind;
using sql::Op;

// ============================================================================
// Names
// ============================================================================

std::optional<std::size_t> find_column_ci(const VastaSchema& schema, std::string_view name) {
  const std::size_t n = schema.paired_count();
  for (std::size_t i = 0; i < n; ++i)
    if (schema.column_names[i] == name) return i;
  for (std::size_t i = 0; i < n; ++i)
    if (sql::iequals(schema.column_names[i], name)) return i;
  return std::nullopt;
}

namespace {

const Expr& strip_nested(const Expr& e) {
  const Expr* p = &e;
  while (p->kind == ExprKind::Nested) p = p->args[0].get();
  return *p;
}

// The column a reference names: a plain identifier, or the last part of a
// dotted one.
std::optional<std::string> column_ref(const Expr& e0) {
  const Expr& e = strip_nested(e0);
  if (e.kind == ExprKind::Identifier || e.kind == ExprKind::CompoundIdentifier) return e.idents.back().value;
  return std::nullopt;
}

// ============================================================================
// Plan
// ============================================================================

// The SQL aggregate names: those of parse_agg_kind plus STDEV.
std::optional<AggKind> agg_kind_of(std::string_view upper) {
  if (upper == "STDEV") return AggKind::Std;
  AggKind k = parse_agg_kind(upper);
  if (k == AggKind::Unknown) return std::nullopt;
  return k;
}

Result<SelectColumn> read_select_item(const sql::SelectItem& item) {
  SelectColumn c;
  if (item.kind != sql::SelectItem::Kind::Expr) {
    c.name = "*";
    return c;
  }
  const Expr& e = strip_nested(*item.expr);
  std::optional<std::string> alias;
  if (item.alias) alias = item.alias->value;
  if (auto name = column_ref(e)) {
    c.name = *name;
    c.alias = alias;
    return c;
  }
  if (e.kind != ExprKind::Function)
    return make_error(fmt::format("Unsupported SELECT expression: {}", sql::print_expr(*item.expr)));
  const std::string fname = sql::upper_ascii(e.idents.back().value);
  auto kind = agg_kind_of(fname);
  if (!kind) return make_error(fmt::format("Unsupported aggregate function: {}", fname));
  if (e.distinct) return make_error(fmt::format("{}(DISTINCT ...) is not supported", fname));
  if (e.filter) return make_error(fmt::format("{} with FILTER is not supported", fname));
  if (e.over_text) return make_error(fmt::format("{} with OVER (window functions) is not supported", fname));
  if (*kind == AggKind::Count && e.args.size() == 1 && e.args[0]->kind == ExprKind::Wildcard) {
    c.kind = SelectColumn::Kind::CountStar;
    c.name = alias.value_or("count");
    c.agg = AggKind::Count;
    return c;
  }
  if (e.args.empty() || strip_nested(*e.args[0]).kind != ExprKind::Identifier)
    return make_error(fmt::format("{} requires a column argument", fname));
  if (e.args.size() > 1) return make_error(fmt::format("{} takes exactly one column argument", fname));
  c.kind = SelectColumn::Kind::Aggregate;
  c.column = strip_nested(*e.args[0]).idents[0].value;
  c.name = alias.value_or(c.column);
  c.agg = *kind;
  return c;
}

// A LIMIT value: a whole number of decimal digits that fits 64 bits.
Result<uint64_t> read_limit(const Expr& e0) {
  const Expr& e = strip_nested(e0);
  if (e.kind == ExprKind::Number) {
    const std::string& t = e.text;
    bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    uint64_t v = 0;
    if (digits) {
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
    }
  }
  return make_error(fmt::format("LIMIT must be a whole number from 0 to {}, got {}",
                                std::numeric_limits<uint64_t>::max(), sql::print_expr(e0)));
}

}  // namespace

Result<SqlPlan> plan_sql(std::string_view text) {
  SqlPlan plan;
  {
    auto parsed = sql::parse_sql(text);
    if (!parsed.ok()) return make_error(fmt::format("SQL parse error: {}", parsed.error()));
    plan.statements = std::move(parsed).value();
  }
  if (plan.statements.empty()) return make_error("No SQL statement found");
  const sql::Statement& st = plan.statements.front();
  if (st.kind != sql::StatementKind::Query) return make_error("Only SELECT queries are supported");
  const sql::Query& q = *st.query;
  if (q.body->kind != sql::SetKind::Select) return make_error("Only simple SELECT statements are supported");
  const sql::Select& s = *q.body->select;

  // Clauses this engine does not execute are refused rather than ignored.
  if (!q.with.empty()) return make_error("WITH clauses are not supported");
  if (s.distinct) return make_error("SELECT DISTINCT is not supported");
  if (s.from.size() > 1) return make_error("FROM supports a single table; several tables are not supported");
  if (!s.from.empty()) {
    if (!s.from[0].joins.empty()) return make_error(fmt::format("{} is not supported", s.from[0].joins[0].op));
    if (s.from[0].relation.derived) return make_error("Subqueries in FROM are not supported");
  }
  if (q.offset || q.limit_offset_first) return make_error("OFFSET is not supported");
  if (q.has_fetch) return make_error("FETCH is not supported");

  for (const auto& item : s.projection) {
    SV_ASSIGN(SelectColumn c, read_select_item(item));
    if (c.kind == SelectColumn::Kind::Plain && c.name == "*") plan.has_star = true;
    if (c.kind != SelectColumn::Kind::Plain) plan.has_aggregate = true;
    plan.items.push_back(std::move(c));
  }

  if (s.group_by_all) {
    for (const auto& c : plan.items)
      if (c.kind == SelectColumn::Kind::Plain && c.name != "*") plan.group_by.push_back(c.name);
  } else {
    for (const auto& g : s.group_by) {
      auto name = column_ref(*g);
      if (!name)
        return make_error(fmt::format("GROUP BY supports column names only, not positions or expressions: {}",
                                      sql::print_expr(*g)));
      plan.group_by.push_back(*name);
    }
  }

  if (q.order_by.size() > 1) return make_error("ORDER BY supports a single key; further keys are not supported");
  if (!q.order_by.empty()) {
    const auto& o = q.order_by.front();
    auto name = column_ref(*o.expr);
    if (!name)
      return make_error(fmt::format("ORDER BY supports column names only, not positions or expressions: {}",
                                    sql::print_expr(*o.expr)));
    if (o.nulls_first) return make_error("ORDER BY ... NULLS FIRST/LAST is not supported");
    plan.order = OrderKey{*name, o.asc.has_value() && !*o.asc};
  }
  if (q.limit) {
    SV_ASSIGN(uint64_t lim, read_limit(*q.limit));
    plan.limit = lim;
  }
  plan.where = s.where.get();
  plan.having = s.having.get();
  return plan;
}

// ============================================================================
// Column access
// ============================================================================

namespace {

enum class ValueKind : uint8_t { Int, Float, Decimal, Text, Bool };

ValueKind kind_of(ColumnType t) {
  switch (t.tag) {
    case TypeTag::Int64:
    case TypeTag::Date:
    case TypeTag::Timestamp: return ValueKind::Int;
    case TypeTag::Float64: return ValueKind::Float;
    case TypeTag::Decimal: return ValueKind::Decimal;
    case TypeTag::Utf8:
    case TypeTag::Json: return ValueKind::Text;
    case TypeTag::Boolean: return ValueKind::Bool;
  }
  return ValueKind::Bool;
}

bool is_numeric(ValueKind k) { return k == ValueKind::Int || k == ValueKind::Float || k == ValueKind::Decimal; }

double pow10(unsigned s) {
  double d = 1.0;
  for (unsigned i = 0; i < s; ++i) d *= 10.0;
  return d;
}

// The column of a block, with its buffers checked against the block's rows so
// that the loops below can read without further bounds checks.
Result<const Column*> block_column(const VastaBlock& b, std::size_t ci) {
  if (ci >= b.columns.size()) return make_error("Block is missing a schema column");
  const Column& c = b.columns[ci];
  const uint64_t n = b.rows;
  if (c.len < n) return make_error("Column shorter than its block");
  if (c.dtype.is_variable()) {
    if (!c.offsets || c.offsets->size() < n + 1) return make_error("Text column without offsets");
  } else if (c.data.size() / (c.dtype.is_boolean() ? 1 : 8) < n) {
    return make_error("Column data shorter than its rows");
  }
  if (c.validity && c.validity->size() < n) return make_error("Validity shorter than its rows");
  return &c;
}

// Text of row i; a row whose offsets fall outside the data reads as empty.
std::string_view text_at(const Column& c, uint64_t i) {
  const uint32_t* o = c.offsets->data();
  uint32_t a = o[i], b = o[i + 1];
  if (a > b || b > c.data.size()) return {};
  return std::string_view(reinterpret_cast<const char*>(c.data.data()) + a, b - a);
}

int64_t i64_at(const Column& c, uint64_t i) {
  int64_t v;
  std::memcpy(&v, c.data.data() + i * 8, 8);
  return v;
}
double f64_at(const Column& c, uint64_t i) {
  double v;
  std::memcpy(&v, c.data.data() + i * 8, 8);
  return v;
}

// Numeric value of a row as a double (Int converted, Decimal scaled).
struct NumReader {
  ValueKind kind;
  double div = 1.0;
  double operator()(const Column& c, uint64_t i) const {
    switch (kind) {
      case ValueKind::Int: return static_cast<double>(i64_at(c, i));
      case ValueKind::Float: return f64_at(c, i);
      case ValueKind::Decimal: return static_cast<double>(i64_at(c, i)) / div;
      default: return 0.0;
    }
  }
};
NumReader num_reader(ColumnType t) { return NumReader{kind_of(t), t.tag == TypeTag::Decimal ? pow10(t.scale) : 1.0}; }

// ============================================================================
// Conditions
// ============================================================================

enum class Cmp : uint8_t { Gt, Lt, Ge, Le, Eq, Ne };

std::optional<Cmp> comparator(Op op) {
  switch (op) {
    case Op::Gt: return Cmp::Gt;
    case Op::Lt: return Cmp::Lt;
    case Op::GtEq: return Cmp::Ge;
    case Op::LtEq: return Cmp::Le;
    case Op::Eq: return Cmp::Eq;
    case Op::NotEq:
    case Op::LtGt: return Cmp::Ne;
    default: return std::nullopt;
  }
}
CompareOp kernel_op(Cmp c) {
  switch (c) {
    case Cmp::Gt: return CompareOp::Gt;
    case Cmp::Lt: return CompareOp::Lt;
    case Cmp::Ge: return CompareOp::Gte;
    case Cmp::Le: return CompareOp::Lte;
    case Cmp::Eq: return CompareOp::Eq;
    case Cmp::Ne: return CompareOp::Neq;
  }
  return CompareOp::Eq;
}
Op mirror(Op op) {
  switch (op) {
    case Op::Gt: return Op::Lt;
    case Op::Lt: return Op::Gt;
    case Op::GtEq: return Op::LtEq;
    case Op::LtEq: return Op::GtEq;
    default: return op;
  }
}

constexpr double kEqTolerance = 1e-12;

inline bool cmp_f64(Cmp op, double a, double b) {
  switch (op) {
    case Cmp::Gt: return a > b;
    case Cmp::Lt: return a < b;
    case Cmp::Ge: return a >= b;
    case Cmp::Le: return a <= b;
    case Cmp::Eq: return std::fabs(a - b) < kEqTolerance;
    case Cmp::Ne: return std::fabs(a - b) >= kEqTolerance;
  }
  return false;
}
struct NumLit {
  double f = 0.0;
  std::optional<int64_t> i;  // set when the literal is a whole number that fits 64 bits
};

// A number literal: a numeric token, or a sign applied to one (repeatable).
std::optional<NumLit> number_literal(const Expr& e0) {
  const Expr* e = &strip_nested(e0);
  bool negative = false;
  while (e->kind == ExprKind::Unary && (e->op == Op::Neg || e->op == Op::Pos)) {
    if (e->op == Op::Neg) negative = !negative;
    e = &strip_nested(*e->args[0]);
  }
  if (e->kind != ExprKind::Number) return std::nullopt;
  const std::string& t = e->text;
  NumLit lit;
  auto r = fast_float::from_chars(t.data(), t.data() + t.size(), lit.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: infinity or zero by the exponent's sign.
    auto epos = t.find_first_of("eE");
    bool tiny = epos != std::string::npos && epos + 1 < t.size() && t[epos + 1] == '-';
    lit.f = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) lit.f = -lit.f;
  if (t.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t u = 0;
    auto ur = std::from_chars(t.data(), t.data() + t.size(), u);
    if (ur.ec == std::errc() && ur.ptr == t.data() + t.size()) {
      if (!negative && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        lit.i = static_cast<int64_t>(u);
      else if (negative && u <= (uint64_t{1} << 63))
        lit.i = u == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
    }
  }
  return lit;
}

const std::string* string_literal(const Expr& e0) {
  const Expr& e = strip_nested(e0);
  return e.kind == ExprKind::String ? &e.text : nullptr;
}

// Date and timestamp literals follow the engine's one calendar grammar.
std::optional<int64_t> parse_temporal(std::string_view s, bool timestamp) {
  return timestamp ? parse_timestamp_text(s) : parse_date_text(s);
}

using Mask = std::vector<uint8_t>;
constexpr uint8_t kFalse = 0, kTrue = 1, kUnknown = 2;

// Visits every block of the frame with the checked column and the global row
// offset of its first row.
template <class Fn>
Status for_each_block(const Frame& f, std::size_t ci, Fn&& fn) {
  uint64_t base = 0;
  for (const auto& b : f.blocks) {
    SV_ASSIGN(const Column* c, block_column(b, ci));
    fn(*c, b.rows, base);
    base += b.rows;
  }
  return ok_status();
}

// Rows whose cell is NULL become unknown.
void mark_nulls(const Column& c, uint64_t rows, uint8_t* out) {
  if (!c.validity) return;
  const uint8_t* v = c.validity->data();
  for (uint64_t i = 0; i < rows; ++i)
    if (!v[i]) out[i] = kUnknown;
}

class MaskEval {
 public:
  explicit MaskEval(const Frame& f) : f_(f) {}

  Result<Mask> eval(const Expr& e0) {
    const Expr& e = strip_nested(e0);
    switch (e.kind) {
      case ExprKind::Binary:
        if (e.op == Op::And || e.op == Op::Or) return logic(e);
        return comparison(e);
      case ExprKind::Unary:
        if (e.op == Op::Not) {
          SV_ASSIGN(Mask m, eval(*e.args[0]));
          for (auto& b : m) b = b == kUnknown ? kUnknown : static_cast<uint8_t>(b ^ 1);
          return m;
        }
        break;
      case ExprKind::IsNull: return is_null(e);
      case ExprKind::Between: return between(e);
      case ExprKind::InList: return in_list(e);
      case ExprKind::Like:
        if (e.op == Op::Like) return like(e);
        break;
      default: break;
    }
    return make_error(fmt::format("Unsupported WHERE clause expression: {}", sql::print_expr(e)));
  }

 private:
  const Frame& f_;

  Mask new_mask(uint8_t fill = kFalse) const { return Mask(f_.total_rows, fill); }

  Result<Mask> logic(const Expr& e) {
    SV_ASSIGN(Mask a, eval(*e.args[0]));
    SV_ASSIGN(Mask b, eval(*e.args[1]));
    if (a.size() != b.size())
      return make_error(fmt::format("Mask length mismatch in {}: {} and {} rows", op_text(e.op), a.size(), b.size()));
    // Three-valued logic: 0 false, 1 true, 2 unknown.
    static constexpr uint8_t kAnd[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
    static constexpr uint8_t kOr[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
    const auto& table = e.op == Op::And ? kAnd : kOr;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = table[a[i] > 2 ? 2 : a[i]][b[i] > 2 ? 2 : b[i]];
    return a;
  }

  Result<std::size_t> find(const std::string& name, std::string_view fmt_missing) {
    auto ci = find_column_ci(*f_.schema, name);
    if (!ci) return make_error(fmt::format(fmt::runtime(fmt_missing), name));
    return *ci;
  }

  Result<Mask> is_null(const Expr& e) {
    auto name = column_ref(*e.args[0]);
    if (!name) return make_error(fmt::format("Unsupported WHERE clause expression: {}", sql::print_expr(e)));
    SV_ASSIGN(std::size_t ci, find(*name, "Column '{}' not found"));
    Mask m = new_mask(e.negated ? kTrue : kFalse);
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      if (!c.validity) return;
      const uint8_t* v = c.validity->data();
      for (uint64_t i = 0; i < rows; ++i) m[base + i] = (v[i] == 0) != e.negated ? kTrue : kFalse;
    }));
    return m;
  }

  // Rows of a numeric column compared with a number.
  Result<Mask> compare_number(std::size_t ci, Cmp op, const NumLit& lit) {
    Mask m = new_mask();
    const ColumnType t = f_.schema->column_types[ci];
    const NumReader rd = num_reader(t);
    // Exact comparisons run on the shared parallel kernel; equality on doubles
    // needs the tolerance and runs here.
    const bool ints = rd.kind == ValueKind::Int && lit.i;
    const bool floats = rd.kind == ValueKind::Float && op != Cmp::Eq && op != Cmp::Ne;
    if (ints || floats) {
      SV_TRY(for_each_block(f_, ci, [](const Column&, uint64_t, uint64_t) {}));  // sizes checked
      ColumnPieces pieces = column_pieces_at(f_, ci);
      ByteBuffer hits = ints ? compare_pieces_scalar(pieces, kernel_op(op), *lit.i)
                             : compare_pieces_scalar(pieces, kernel_op(op), lit.f);
      if (hits.size() != m.size()) return make_error("Column length mismatch in comparison");
      if (!m.empty()) std::memcpy(m.data(), hits.data(), m.size());
    }
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      uint8_t* out = m.data() + base;
      if (!ints && !floats)
        for (uint64_t i = 0; i < rows; ++i) out[i] = cmp_f64(op, rd(c, i), lit.f);
      mark_nulls(c, rows, out);
    }));
    return m;
  }

  Result<Mask> comparison(const Expr& e) {
    const Expr& l = strip_nested(*e.args[0]);
    const Expr& r = strip_nested(*e.args[1]);
    auto lcol = column_ref(l), rcol = column_ref(r);
    auto lnum = number_literal(l), rnum = number_literal(r);
    const std::string* lstr = string_literal(l);
    const std::string* rstr = string_literal(r);
    Op op = e.op;
    std::string column;
    std::optional<NumLit> num;
    const std::string* str = nullptr;
    if (lcol && rcol) return column_pair(e, *lcol, *rcol);
    if (lcol && (rnum || rstr)) {
      column = *lcol;
      num = rnum;
      str = rstr;
    } else if (rcol && (lnum || lstr)) {
      column = *rcol;
      num = lnum;
      str = lstr;
      op = mirror(op);
    } else {
      return make_error(fmt::format("Unsupported WHERE expression: {}", sql::print_expr(e)));
    }
    SV_ASSIGN(std::size_t ci, find(column, "Column '{}' not found"));
    const ColumnType t = f_.schema->column_types[ci];
    const ValueKind k = kind_of(t);
    auto cmp = comparator(op);
    if (num) {
      if (!cmp) return make_error(fmt::format("Unsupported numeric operator: {}", op_text(op)));
      if (!is_numeric(k))
        return make_error(fmt::format("Column '{}' is not numeric \u2014 cannot compare to number", column));
      return compare_number(ci, *cmp, *num);
    }
    // A Date or Timestamp column compared with its text form.
    if ((t.tag == TypeTag::Date || t.tag == TypeTag::Timestamp) && cmp) {
      if (auto v = parse_temporal(*str, t.tag == TypeTag::Timestamp)) {
        NumLit lit;
        lit.i = *v;
        lit.f = static_cast<double>(*v);
        return compare_number(ci, *cmp, lit);
      }
    }
    if (!cmp || (*cmp != Cmp::Eq && *cmp != Cmp::Ne))
      return make_error(fmt::format("Strings support only = and != operators, got {}", op_text(op)));
    if (k != ValueKind::Text)
      return make_error(fmt::format("Column '{}' is not Utf8 \u2014 cannot compare to string", column));
    const bool want_equal = *cmp == Cmp::Eq;
    Mask m = new_mask();
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      uint8_t* out = m.data() + base;
      for (uint64_t i = 0; i < rows; ++i) out[i] = (text_at(c, i) == *str) == want_equal;
      mark_nulls(c, rows, out);
    }));
    return m;
  }

  Result<Mask> column_pair(const Expr& e, const std::string& left, const std::string& right) {
    SV_ASSIGN(std::size_t li, find(left, "Column '{}' not found"));
    SV_ASSIGN(std::size_t ri, find(right, "Column '{}' not found"));
    auto cmp = comparator(e.op);
    if (!cmp) return make_error(fmt::format("Unsupported operator for col-col: {}", op_text(e.op)));
    const ColumnType lt = f_.schema->column_types[li], rt = f_.schema->column_types[ri];
    const ValueKind lk = kind_of(lt), rk = kind_of(rt);
    const bool texts = lk == ValueKind::Text && rk == ValueKind::Text && (*cmp == Cmp::Eq || *cmp == Cmp::Ne);
    if (!texts) {
      if (!is_numeric(lk))
        return make_error(fmt::format("Column '{}' is not numeric \u2014 cannot compare columns", left));
      if (!is_numeric(rk))
        return make_error(fmt::format("Column '{}' is not numeric \u2014 cannot compare columns", right));
    }
    const NumReader lr = num_reader(lt), rr = num_reader(rt);
    Mask m = new_mask();
    for (const auto& b : f_.blocks) {  // sizes checked before any kernel reads
      SV_TRY(block_column(b, li));
      SV_TRY(block_column(b, ri));
    }
    const bool kernel = !texts && ((lk == ValueKind::Int && rk == ValueKind::Int) ||
                                   (lk == ValueKind::Float && rk == ValueKind::Float && *cmp != Cmp::Eq &&
                                    *cmp != Cmp::Ne));
    if (kernel) {
      SV_ASSIGN(ByteBuffer hits, compare_pieces(column_pieces_at(f_, li), column_pieces_at(f_, ri), kernel_op(*cmp)));
      if (hits.size() != m.size()) return make_error("Column length mismatch in col OP col comparison");
      if (!m.empty()) std::memcpy(m.data(), hits.data(), m.size());
    }
    uint64_t base = 0;
    for (const auto& b : f_.blocks) {
      SV_ASSIGN(const Column* a, block_column(b, li));
      SV_ASSIGN(const Column* c, block_column(b, ri));
      uint8_t* out = m.data() + base;
      if (texts) {
        const bool want_equal = *cmp == Cmp::Eq;
        for (uint64_t i = 0; i < b.rows; ++i) out[i] = (text_at(*a, i) == text_at(*c, i)) == want_equal;
      } else if (!kernel) {
        for (uint64_t i = 0; i < b.rows; ++i) out[i] = cmp_f64(*cmp, lr(*a, i), rr(*c, i));
      }
      mark_nulls(*a, b.rows, out);
      mark_nulls(*c, b.rows, out);
      base += b.rows;
    }
    return m;
  }

  Result<Mask> between(const Expr& e) {
    auto name = column_ref(*e.args[0]);
    if (!name) return make_error("BETWEEN: left side must be a column name");
    SV_ASSIGN(std::size_t ci, find(*name, "BETWEEN: column '{}' not found"));
    auto lo = number_literal(*e.args[1]);
    if (!lo) return make_error("BETWEEN: lower bound must be a number");
    auto hi = number_literal(*e.args[2]);
    if (!hi) return make_error("BETWEEN: upper bound must be a number");
    const ColumnType t = f_.schema->column_types[ci];
    if (!is_numeric(kind_of(t))) return make_error("BETWEEN: column must be numeric");
    const NumReader rd = num_reader(t);
    const bool exact = rd.kind == ValueKind::Int && lo->i && hi->i;
    const uint8_t inside = e.negated ? kFalse : kTrue, outside = e.negated ? kTrue : kFalse;
    Mask m = new_mask();
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      uint8_t* out = m.data() + base;
      if (exact) {
        for (uint64_t i = 0; i < rows; ++i) {
          int64_t v = i64_at(c, i);
          out[i] = (*lo->i <= v && v <= *hi->i) ? inside : outside;
        }
      } else {
        for (uint64_t i = 0; i < rows; ++i) {
          double v = rd(c, i);
          out[i] = (lo->f <= v && v <= hi->f) ? inside : outside;
        }
      }
      mark_nulls(c, rows, out);
    }));
    return m;
  }

  Result<Mask> in_list(const Expr& e) {
    auto name = column_ref(*e.args[0]);
    if (!name) return make_error("IN: left side must be a column name");
    SV_ASSIGN(std::size_t ci, find(*name, "IN: column '{}' not found"));
    const ColumnType t = f_.schema->column_types[ci];
    const ValueKind k = kind_of(t);
    if (k == ValueKind::Bool) return make_error("IN: unsupported column type");
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string_view> texts;
    for (std::size_t a = 1; a < e.args.size(); ++a) {
      if (k == ValueKind::Text) {
        if (const std::string* s = string_literal(*e.args[a])) texts.push_back(*s);
        continue;
      }
      auto lit = number_literal(*e.args[a]);
      if (!lit) continue;
      if (k == ValueKind::Int) {
        // Whole numbers as they are; fractions truncated toward zero, saturating.
        if (lit->i) ints.push_back(*lit->i);
        else if (!std::isnan(lit->f)) {
          double tr = std::trunc(lit->f);
          if (tr >= 9223372036854775807.0) ints.push_back(std::numeric_limits<int64_t>::max());
          else if (tr <= -9223372036854775808.0) ints.push_back(std::numeric_limits<int64_t>::min());
          else ints.push_back(static_cast<int64_t>(tr));
        }
      } else {
        floats.push_back(lit->f);
      }
    }
    std::sort(ints.begin(), ints.end());
    const uint8_t hit = e.negated ? kFalse : kTrue, miss = e.negated ? kTrue : kFalse;
    const NumReader rd = num_reader(t);
    Mask m = new_mask();
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      uint8_t* out = m.data() + base;
      for (uint64_t i = 0; i < rows; ++i) {
        bool found = false;
        if (k == ValueKind::Int) {
          found = std::binary_search(ints.begin(), ints.end(), i64_at(c, i));
        } else if (k == ValueKind::Text) {
          std::string_view s = text_at(c, i);
          for (auto x : texts) found = found || s == x;
        } else {
          double v = rd(c, i);
          for (double x : floats) found = found || std::fabs(v - x) < kEqTolerance;
        }
        out[i] = found ? hit : miss;
      }
      mark_nulls(c, rows, out);
    }));
    return m;
  }

  Result<Mask> like(const Expr& e) {
    auto name = column_ref(*e.args[0]);
    if (!name) return make_error("LIKE: left side must be a column name");
    SV_ASSIGN(std::size_t ci, find(*name, "LIKE: column '{}' not found"));
    const std::string* pattern = string_literal(*e.args[1]);
    if (!pattern) return make_error("LIKE: pattern must be a string literal");
    if (kind_of(f_.schema->column_types[ci]) != ValueKind::Text) return make_error("LIKE: column must be Utf8");
    if (e.args.size() > 2) return make_error("LIKE: ESCAPE is not supported");
    const uint8_t hit = e.negated ? kFalse : kTrue, miss = e.negated ? kTrue : kFalse;
    Mask m = new_mask();
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      uint8_t* out = m.data() + base;
      for (uint64_t i = 0; i < rows; ++i) out[i] = like_match(text_at(c, i), *pattern) ? hit : miss;
      mark_nulls(c, rows, out);
    }));
    return m;
  }
};

}  // namespace

bool like_match(std::string_view text, std::string_view pattern) {
  if (pattern.find('%') == std::string_view::npos) return text == pattern;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = pattern.find('%', start);
    if (p == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, p - start));
    start = p + 1;
  }
  std::size_t pos = 0;
  const std::size_t last = pieces.size() - 1;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::string_view piece = pieces[k];
    if (piece.empty()) continue;
    if (k == 0) {
      if (!text.starts_with(piece)) return false;
      pos = piece.size();
    } else if (k == last) {
      if (text.size() - pos < piece.size() || !text.ends_with(piece)) return false;
    } else {
      std::size_t f = text.find(piece, pos);
      if (f == std::string_view::npos) return false;
      pos = f + piece.size();
    }
  }
  return true;
}

Result<std::vector<uint8_t>> eval_where_mask(const Frame& frame, const sql::Expr& cond) {
  MaskEval ev(frame);
  SV_ASSIGN(Mask m, ev.eval(cond));
  for (auto& b : m) b = b == kTrue;
  return m;
}

Frame clone_frame(const Frame& frame) { return frame; }

// ============================================================================
// Aggregates without GROUP BY
// ============================================================================

namespace {

Result<Frame> global_aggregates(const Frame& f, const std::vector<SelectColumn>& items) {
  std::vector<std::string> names;
  std::vector<Column> cols;
  for (const auto& it : items) {
    if (it.kind == SelectColumn::Kind::Plain)
      return make_error("Cannot mix plain columns with aggregate functions without GROUP BY");
    names.push_back(it.name);
    if (it.kind == SelectColumn::Kind::CountStar) {
      int64_t n = static_cast<int64_t>(f.total_rows);
      cols.push_back(make_i64_column(std::span<const int64_t>(&n, 1)));
      continue;
    }
    auto ci = find_column_ci(*f.schema, it.column);
    if (!ci) return make_error(fmt::format("Column '{}' not found for {}", it.column, it.name));
    const ColumnType t = f.schema->column_types[*ci];
    if (it.agg == AggKind::Count) {
      int64_t n = 0;
      SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t rows, uint64_t) {
        if (!c.validity) {
          n += static_cast<int64_t>(rows);
          return;
        }
        for (uint64_t i = 0; i < rows; ++i) n += (*c.validity)[i] != 0;
      }));
      cols.push_back(make_i64_column(std::span<const int64_t>(&n, 1)));
      continue;
    }
    if (!is_numeric(kind_of(t))) return make_error(fmt::format("Column '{}' is not numeric for aggregation", it.column));
    bool has_nulls = false;
    SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t, uint64_t) { has_nulls |= c.validity.has_value(); }));
    if (!has_nulls && f.total_rows > 0 && (t.tag == TypeTag::Int64 || t.tag == TypeTag::Float64)) {
      // No NULLs: the shared parallel reductions over the column buffers.
      const ColumnPieces pieces = column_pieces_at(f, *ci);
      double value = 0.0;
      switch (it.agg) {
        case AggKind::Sum: value = agg_sum(pieces); break;
        case AggKind::Mean: value = agg_mean(pieces); break;
        case AggKind::Min: value = agg_min(pieces); break;
        case AggKind::Max: value = agg_max(pieces); break;
        case AggKind::Std: value = agg_std(pieces); break;
        case AggKind::Count:
        case AggKind::Unknown: break;
      }
      cols.push_back(make_f64_column(std::span<const double>(&value, 1)));
      continue;
    }
    // NULL rows skipped; Date, Timestamp and Decimal (scaled) as numbers.
    const NumReader rd = num_reader(t);
    double sum = -0.0, mn = std::numeric_limits<double>::infinity(), mx = -mn;
    uint64_t n = 0;
    SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t rows, uint64_t) {
      const uint8_t* v = c.validity ? c.validity->data() : nullptr;
      for (uint64_t i = 0; i < rows; ++i) {
        if (v && !v[i]) continue;
        double x = rd(c, i);
        sum += x;
        ++n;
        if (x < mn) mn = x;  // comparisons with NaN are false: NaN is skipped
        if (x > mx) mx = x;
      }
    }));
    double value = 0.0;
    switch (it.agg) {
      case AggKind::Sum: value = sum; break;
      case AggKind::Mean: value = sum / static_cast<double>(n); break;
      case AggKind::Min: value = mn; break;
      case AggKind::Max: value = mx; break;
      case AggKind::Std: {
        if (n <= 1) break;
        const double mean = sum / static_cast<double>(n);
        double ss = 0.0;
        SV_TRY(for_each_block(f, *ci, [&](const Column& c, uint64_t rows, uint64_t) {
          const uint8_t* v = c.validity ? c.validity->data() : nullptr;
          for (uint64_t i = 0; i < rows; ++i) {
            if (v && !v[i]) continue;
            double d = rd(c, i) - mean;
            ss += d * d;
          }
        }));
        value = std::sqrt(ss / static_cast<double>(n - 1));
        break;
      }
      case AggKind::Count:
      case AggKind::Unknown: break;
    }
    Column col = make_f64_column(std::span<const double>(&value, 1));
    if (n == 0) col.validity.emplace(std::size_t{1}, uint8_t{0});  // no value: NULL
    cols.push_back(std::move(col));
  }
  return frame_from_block(make_block(std::move(names), std::move(cols)));
}

// ============================================================================
// Ordering
// ============================================================================

// Sort keys as the sort export builds them: integers (Int64, Date,
// Timestamp, Decimal unscaled) and doubles mapped to unsigned images of the
// same order, Boolean as 0/1, text bytewise; NULL rows by their slot value.
struct NumKey {
  uint64_t v;
  bool operator<(const NumKey& o) const { return v < o.v; }
};
struct TextKey {
  std::string_view s;
  bool desc;
  bool operator<(const TextKey& o) const { return desc ? o.s < s : s < o.s; }
};

template <class Key>
struct Entry {
  Key key;
  uint64_t row;
};

// Visits (row, key) for every row of the column, blocks in order.
template <class Key, class Fn>
Status each_key(const Frame& f, std::size_t ci, bool desc, Fn&& fn) {
  const ValueKind k = kind_of(f.schema->column_types[ci]);
  const uint64_t flip = desc ? ~uint64_t{0} : 0;
  return for_each_block(f, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
    for (uint64_t i = 0; i < rows; ++i) {
      if constexpr (std::is_same_v<Key, TextKey>) {
        fn(base + i, TextKey{text_at(c, i), desc});
      } else {
        uint64_t key = 0;
        switch (k) {
          case ValueKind::Int:
          case ValueKind::Decimal: key = i64_sort_key(i64_at(c, i)); break;
          case ValueKind::Float: key = f64_sort_key(f64_at(c, i)); break;
          case ValueKind::Bool: key = c.data[i] != 0; break;
          case ValueKind::Text: break;
        }
        fn(base + i, NumKey{key ^ flip});
      }
    }
  });
}

// The k first rows by a bounded max-heap: once full, only a strictly smaller
// key enters, replacing the largest entry (among equal largest keys, the one
// with the lowest row). The kept rows come out ordered by key, then row.
template <class Key>
Result<std::vector<uint64_t>> heap_top_n(const Frame& f, std::size_t ci, bool desc, uint64_t k) {
  if (k == 0) return std::vector<uint64_t>{};
  auto heap_less = [](const Entry<Key>& a, const Entry<Key>& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.row > b.row;
  };
  std::vector<Entry<Key>> heap;
  heap.reserve(static_cast<std::size_t>(std::min<uint64_t>(k, f.total_rows)) + 1);
  SV_TRY(each_key<Key>(f, ci, desc, [&](uint64_t row, const Key& key) {
    if (heap.size() < k) {
      heap.push_back({key, row});
      std::push_heap(heap.begin(), heap.end(), heap_less);
    } else if (key < heap.front().key) {
      std::pop_heap(heap.begin(), heap.end(), heap_less);
      heap.back() = {key, row};
      std::push_heap(heap.begin(), heap.end(), heap_less);
    }
  }));
  std::sort(heap.begin(), heap.end(), [](const Entry<Key>& a, const Entry<Key>& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.row < b.row;
  });
  std::vector<uint64_t> rows;
  rows.reserve(heap.size());
  for (const auto& e : heap) rows.push_back(e.row);
  return rows;
}

// A few rows by global index into a new one-block frame sharing the schema
// (values, text and NULLs copied), touching only those rows. take_rows
// flattens whole columns of a frame of several blocks first, which costs a
// full copy when a top-N keeps ten rows of millions.
Result<Frame> gather_rows(const Frame& f, std::span<const uint64_t> idx) {
  Frame out;
  out.schema = f.schema;
  if (idx.empty()) return out;
  std::vector<uint64_t> starts;
  starts.reserve(f.blocks.size());
  uint64_t p = 0;
  for (const auto& b : f.blocks) {
    starts.push_back(p);
    p += b.rows;
  }
  std::vector<std::pair<uint32_t, uint64_t>> at(idx.size());  // (block, local row)
  for (std::size_t j = 0; j < idx.size(); ++j) {
    if (idx[j] >= p) return make_error("Row index out of range");
    auto it = std::upper_bound(starts.begin(), starts.end(), idx[j]) - 1;
    at[j] = {static_cast<uint32_t>(it - starts.begin()), idx[j] - *it};
  }
  const std::size_t ncols = f.schema->paired_count();
  VastaBlock blk;
  blk.column_names = f.schema->column_names;
  blk.column_names.resize(ncols);
  for (std::size_t ci = 0; ci < ncols; ++ci) {
    std::vector<const Column*> src(f.blocks.size());
    bool nulls = false;
    for (std::size_t bi = 0; bi < f.blocks.size(); ++bi) {
      SV_ASSIGN(src[bi], block_column(f.blocks[bi], ci));
      nulls = nulls || src[bi]->validity.has_value();
    }
    Column col(f.schema->column_types[ci]);
    col.len = idx.size();
    if (col.dtype.is_variable()) {
      col.offsets.emplace();
      col.offsets->reserve(idx.size() + 1);
      col.offsets->push_back(0);
      for (const auto& [bi, r] : at) {
        std::string_view s = text_at(*src[bi], r);
        if (col.data.size() + s.size() > UINT32_MAX) return make_error("Column text exceeds 4 GiB in one block");
        col.data.append(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        col.offsets->push_back(static_cast<uint32_t>(col.data.size()));
      }
    } else {
      const std::size_t w = col.dtype.is_boolean() ? 1 : 8;
      col.data.resize(idx.size() * w);
      uint8_t* dst = col.data.data();
      for (const auto& [bi, r] : at) {
        std::memcpy(dst, src[bi]->data.data() + r * w, w);
        dst += w;
      }
    }
    if (nulls) {
      col.validity.emplace();
      col.validity->resize(idx.size());
      for (std::size_t j = 0; j < at.size(); ++j) {
        const Column* c = src[at[j].first];
        (*col.validity)[j] = c->validity ? ((*c->validity)[at[j].second] != 0) : 1;
      }
    }
    blk.columns.push_back(std::move(col));
  }
  blk.rows = idx.size();
  out.total_rows = blk.rows;
  out.blocks.push_back(std::move(blk));
  return out;
}

// Row order for ORDER BY: the heap with a limit, the sort export's stable
// typed order without one.
Result<std::vector<uint64_t>> order_rows(const Frame& f, std::size_t ci, bool desc, std::optional<uint64_t> k) {
  const bool text = kind_of(f.schema->column_types[ci]) == ValueKind::Text;
  if (k) return text ? heap_top_n<TextKey>(f, ci, desc, *k) : heap_top_n<NumKey>(f, ci, desc, *k);
  for (const auto& b : f.blocks) SV_TRY(block_column(b, ci));
  Buffer<uint64_t> order = argsort_column(f, ci, desc);
  return std::vector<uint64_t>(order.begin(), order.end());
}

}  // namespace

Result<std::vector<uint64_t>> top_n_indices(const Frame& frame, std::string_view column, bool descending,
                                            uint64_t k) {
  if (k == 0) return std::vector<uint64_t>{};
  auto ci = find_column_ci(*frame.schema, column);
  if (!ci) return make_error(fmt::format("ORDER BY: column '{}' not found", column));
  return order_rows(frame, *ci, descending, k);
}

// ============================================================================
// Execution
// ============================================================================

namespace {

// The frame a step works on: the caller's input (borrowed) until a step makes
// a new one.
struct Current {
  const Frame* borrowed = nullptr;
  Frame owned;
  const Frame& get() const { return borrowed ? *borrowed : owned; }
  void set(Frame f) {
    owned = std::move(f);
    borrowed = nullptr;
  }
};

// Output column i: source schema index and output name.
struct ProjectionPair {
  std::size_t source;
  std::string output;
};

Result<std::vector<ProjectionPair>> projection_by_name(const std::vector<SelectColumn>& items,
                                                       const VastaSchema& schema) {
  std::vector<ProjectionPair> pairs;
  for (const auto& it : items) {
    if (it.kind == SelectColumn::Kind::Plain) {
      if (it.name == "*") continue;
      auto ci = find_column_ci(schema, it.name);
      if (!ci) return make_error(fmt::format("Column '{}' not found", it.name));
      pairs.push_back({*ci, it.alias.value_or(schema.column_names[*ci])});
    } else {
      auto ci = find_column_ci(schema, it.name);
      if (!ci) return make_error(fmt::format("Column '{}' not found for projection", it.name));
      pairs.push_back({*ci, it.name});
    }
  }
  return pairs;
}

Result<Frame> apply_projection(Current& cur, const std::vector<ProjectionPair>& pairs) {
  const Frame& f = cur.get();
  std::vector<SchemaField> fields;
  for (const auto& p : pairs) fields.push_back({p.output, f.schema->column_types[p.source]});
  Frame out;
  out.schema = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));
  // An owned frame gives its columns away; a column chosen twice is copied.
  std::vector<std::size_t> uses(f.schema->paired_count(), 0);
  for (const auto& p : pairs) ++uses[p.source];
  const bool can_move = !cur.borrowed;
  for (std::size_t bi = 0; bi < f.blocks.size(); ++bi) {
    const VastaBlock& b = f.blocks[bi];
    VastaBlock nb;
    nb.rows = b.rows;
    std::vector<std::size_t> left = uses;
    for (const auto& p : pairs) {
      if (p.source >= b.columns.size()) return make_error("Block is missing a schema column");
      if (can_move && --left[p.source] == 0)
        nb.columns.push_back(std::move(cur.owned.blocks[bi].columns[p.source]));
      else
        nb.columns.push_back(b.columns[p.source]);
      nb.column_names.push_back(p.output);
    }
    out.blocks.push_back(std::move(nb));
  }
  out.total_rows = f.total_rows;
  return out;
}

// HAVING, ORDER BY, LIMIT and the projection, on whatever frame the path made.
// The ORDER BY key names an output column (alias or name) or, failing that, a
// column of the frame before projection; ordering runs before the projection
// so that only the kept rows of the chosen columns are copied.
Result<Frame> finish(Current cur, const SqlPlan& plan, std::optional<std::vector<ProjectionPair>> projection) {
  if (plan.having) {
    SV_ASSIGN(auto mask, eval_where_mask(cur.get(), *plan.having));
    SV_ASSIGN(Frame kept, filter_frame(cur.get(), mask));
    cur.set(std::move(kept));
  }
  if (plan.order) {
    std::optional<std::size_t> ci;
    if (projection) {
      for (const auto& p : *projection)
        if (p.output == plan.order->column) ci = p.source;
      if (!ci)
        for (const auto& p : *projection)
          if (!ci && sql::iequals(p.output, plan.order->column)) ci = p.source;
    }
    if (!ci) ci = find_column_ci(*cur.get().schema, plan.order->column);
    if (!ci) return make_error(fmt::format("ORDER BY: Column '{}' not found", plan.order->column));
    std::optional<uint64_t> k;
    if (plan.limit) k = std::min<uint64_t>(*plan.limit, cur.get().total_rows);
    SV_ASSIGN(auto rows, order_rows(cur.get(), *ci, plan.order->descending, k));
    const Frame& src = cur.get();
    Result<Frame> taken = src.blocks.size() > 1 && rows.size() < src.total_rows / 8 ? gather_rows(src, rows)
                                                                                    : take_rows(src, rows);
    SV_ASSIGN(Frame ordered, std::move(taken));
    cur.set(std::move(ordered));
  } else if (plan.limit && *plan.limit < cur.get().total_rows) {
    SV_ASSIGN(Frame head, slice_frame(cur.get(), 0, *plan.limit));
    cur.set(std::move(head));
  }
  if (projection) return apply_projection(cur, *projection);
  if (cur.borrowed) return clone_frame(*cur.borrowed);
  return std::move(cur.owned);
}

// GROUP BY: the hash group-by over the (filtered) frame, its columns named
// after the select list (group columns by their aliases, aggregates by their
// output names), then HAVING, ORDER BY, LIMIT and the projection. Items are
// resolved by position, so two result columns of the same name stay apart.
Result<Frame> grouped_path(Current cur, const SqlPlan& plan) {
  const std::vector<std::string>& groups = plan.group_by;
  std::unordered_map<std::string, std::string> alias;
  std::vector<AggSpec> specs;
  std::vector<std::string> spec_names;
  std::vector<std::optional<std::size_t>> item_spec(plan.items.size());
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const SelectColumn& it = plan.items[i];
    switch (it.kind) {
      case SelectColumn::Kind::Plain:
        if (it.name != "*" && it.alias) alias[it.name] = *it.alias;
        break;
      case SelectColumn::Kind::Aggregate:
        item_spec[i] = specs.size();
        specs.push_back({it.column, it.agg, /*skip_null=*/true});
        spec_names.push_back(it.name);
        break;
      case SelectColumn::Kind::CountStar:
        // COUNT(*) counts the rows of each group through its first key.
        item_spec[i] = specs.size();
        specs.push_back({groups[0], AggKind::Count});
        spec_names.push_back(it.name);
        break;
    }
  }
  if (specs.empty()) {
    specs.push_back({groups[0], AggKind::Count});
    spec_names.push_back(groups[0]);
  }

  const Frame& in = cur.get();
  Frame grouped;
  if (in.total_rows == 0) {
    // No rows, no groups: the result columns with no row.
    std::vector<SchemaField> fields;
    for (const auto& g : groups) {
      auto gi = in.schema->find(g);
      if (!gi) return make_error(fmt::format("GROUP BY failed: GroupBy: group column '{}' not found", g));
      fields.push_back({g, in.schema->column_types[*gi]});
    }
    for (const auto& s : specs) {
      if (!in.schema->find(s.column))
        return make_error(fmt::format("GROUP BY failed: GroupBy: agg column '{}' not found", s.column));
      fields.push_back({s.column, s.kind == AggKind::Count ? ColumnType::int64() : ColumnType::float64()});
    }
    grouped.schema = std::make_shared<const VastaSchema>(schema_from_fields(std::move(fields)));
  } else {
    auto r = group_by_aggregate(in, groups, specs);
    if (!r.ok()) return make_error(fmt::format("GROUP BY failed: {}", r.error()));
    grouped = std::move(r).value();
  }
  if (grouped.schema->paired_count() != groups.size() + specs.size())
    return make_error("GROUP BY failed: unexpected result shape");

  // Names by position.
  std::vector<SchemaField> fields;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto a = alias.find(groups[i]);
    fields.push_back({a != alias.end() ? a->second : grouped.schema->column_names[i], grouped.schema->column_types[i]});
  }
  for (std::size_t j = 0; j < specs.size(); ++j)
    fields.push_back({spec_names[j], grouped.schema->column_types[groups.size() + j]});
  auto named = std::make_shared<const VastaSchema>(schema_from_fields(fields));
  for (auto& b : grouped.blocks) b.column_names = named->column_names;
  grouped.schema = named;

  std::optional<std::vector<ProjectionPair>> projection;
  if (!plan.has_star) {
    projection.emplace();
    for (std::size_t i = 0; i < plan.items.size(); ++i) {
      const SelectColumn& it = plan.items[i];
      if (item_spec[i]) {
        projection->push_back({groups.size() + *item_spec[i], it.name});
        continue;
      }
      std::optional<std::size_t> ci;
      for (std::size_t g = 0; g < groups.size() && !ci; ++g)
        if (groups[g] == it.name) ci = g;
      for (std::size_t g = 0; g < groups.size() && !ci; ++g)
        if (sql::iequals(groups[g], it.name)) ci = g;
      if (!ci) ci = find_column_ci(*named, it.name);
      if (!ci && it.alias) ci = find_column_ci(*named, *it.alias);
      if (!ci) return make_error(fmt::format("Column '{}' not found", it.name));
      projection->push_back({*ci, it.alias.value_or(named->column_names[*ci])});
    }
  }
  Current g;
  g.set(std::move(grouped));
  return finish(std::move(g), plan, std::move(projection));
}

// The input columns a plan reads after its WHERE step (select items, GROUP BY
// and the ORDER BY key), each once, in schema order; nullopt when it reads
// every column (SELECT *) or names something the frame lacks (the later steps
// then report it as usual).
std::optional<std::vector<std::size_t>> columns_after_where(const Frame& frame, const SqlPlan& plan) {
  if (plan.has_star) return std::nullopt;
  const VastaSchema& schema = *frame.schema;
  std::vector<std::size_t> cols;
  auto need = [&](const std::string& name) {
    auto i = find_column_ci(schema, name);
    if (!i) return false;
    cols.push_back(*i);
    return true;
  };
  for (const auto& item : plan.items) {
    if (item.kind == SelectColumn::Kind::CountStar) continue;
    if (!need(item.kind == SelectColumn::Kind::Plain ? item.name : item.column)) return std::nullopt;
  }
  for (const auto& g : plan.group_by)
    if (!need(g)) return std::nullopt;
  // The ORDER BY key may be an output alias rather than an input column.
  if (plan.order) (void)need(plan.order->column);
  if (cols.empty()) return std::nullopt;  // COUNT(*) alone: keep the frame's shape
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols;
}

}  // namespace

Result<Frame> execute_plan(const Frame& frame, const SqlPlan& plan) {
  Current cur;
  cur.borrowed = &frame;
  if (plan.where) {
    SV_ASSIGN(auto mask, eval_where_mask(frame, *plan.where));
    // Only the columns the rest of the query reads are carried past WHERE.
    auto cols = columns_after_where(frame, plan);
    SV_ASSIGN(Frame kept, cols ? filter_frame_columns(frame, mask, *cols) : filter_frame(frame, mask));
    cur.set(std::move(kept));
  }
  if (!plan.group_by.empty()) return grouped_path(std::move(cur), plan);
  if (plan.has_aggregate && !plan.has_star) {
    SV_ASSIGN(Frame agg, global_aggregates(cur.get(), plan.items));
    Current a;
    a.set(std::move(agg));
    return finish(std::move(a), plan, std::nullopt);
  }
  if (plan.has_star) return finish(std::move(cur), plan, std::nullopt);
  SV_ASSIGN(auto pairs, projection_by_name(plan.items, *cur.get().schema));
  return finish(std::move(cur), plan, std::move(pairs));
}

Result<Frame> execute_sql(const Frame& frame, std::string_view sql) {
  SV_ASSIGN(SqlPlan plan, plan_sql(sql));
  return execute_plan(frame, plan);
}

}  // namespace sorvan
