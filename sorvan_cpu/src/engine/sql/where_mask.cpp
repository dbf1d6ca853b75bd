/*
 * Evaluates a WHERE or HAVING condition over a frame into one byte per frame row. MaskEval walks
 * the expression tree recursively, and every node returns a three-valued mask (kFalse, kTrue,
 * kUnknown) of total_rows bytes. AND/OR chains combine their operands' masks through the kAnd/kOr
 * tables. Leaf tests compare a column with a literal or with another column, writing each block at
 * its frame-wide base offset and then marking the block's NULL cells unknown. eval_where_mask runs
 * the evaluator and collapses the result to 0/1, so only rows that are certainly true are kept;
 * unsupported shapes, operators or column types come back as errors.
 */
#include "engine/sql/where_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/calendar.h"
#include "engine/base/number_text.h"
#include "engine/base/parallel.h"
#include "engine/compute/compare.h"
#include "engine/compute/math.h"
#include "engine/sql/bind.h"
#include "engine/sql/columns.h"
#include "engine/sql/parser/printer.h"

namespace sorvan {

namespace {

using namespace sql;

// Masks are library buffers: a large one comes back, pages mapped, from the
// allocator's large-block cache on the next query instead of being faulted
// in afresh.
using Mask = ByteBuffer;
// Unknown is a third state rather than false so that NOT and OR can treat it correctly; the final
// collapse in eval_where_mask drops unknown rows just like false ones.
constexpr uint8_t kFalse = 0, kTrue = 1, kUnknown = 2;

// Three-valued AND and OR over 0 false, 1 true, 2 unknown.
constexpr uint8_t kAnd[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
// kOr[1][2] is 1 (true OR unknown is true), while kOr[0][2] is 2 (false OR unknown stays unknown).
constexpr uint8_t kOr[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};

// Rows per task of the whole-mask passes.
constexpr std::size_t kMaskGrain = std::size_t{1} << 16;

// A mask of n rows, every byte `fill`, written in parallel.
Mask filled_mask(std::size_t n, uint8_t fill) {
  // parallel_for splits [0, n) into ranges of about kMaskGrain rows, and each task fills only its
  // own range, so the tasks never overlap.
  Mask m(n);
  parallel_for(n, kMaskGrain, [&](std::size_t b, std::size_t e) { std::memset(m.data() + b, fill, e - b); });
  return m;
}

// The comparison an operator asks for; nullopt for any other operator.
std::optional<CompareOp> comparator(Op op) {
  // And, Or and every other non-comparison operator give nullopt, which callers turn into an
  // "unsupported" error.
  switch (op) {
    case Op::Gt: return CompareOp::Gt;
    case Op::Lt: return CompareOp::Lt;
    case Op::GtEq: return CompareOp::Gte;
    case Op::LtEq: return CompareOp::Lte;
    case Op::Eq: return CompareOp::Eq;
    case Op::NotEq:
    case Op::LtGt: return CompareOp::Neq;
    default: return std::nullopt;
  }
}
// The operator with its operands swapped (1 < x is x > 1).
Op mirror(Op op) {
  // Eq, NotEq and LtGt are symmetric and come back unchanged.
  switch (op) {
    case Op::Gt: return Op::Lt;
    case Op::Lt: return Op::Gt;
    case Op::GtEq: return Op::LtEq;
    case Op::LtEq: return Op::GtEq;
    default: return op;
  }
}

// An absolute tolerance, not a relative one: 1.0 and 1.0 + 1e-13 are equal here, but two large
// values differing only in their last bit may not be.
constexpr double kEqTolerance = 1e-12;

// = and <> on doubles hold within kEqTolerance on purpose: a literal typed in
// a query should match a value that arithmetic left a rounding step away.
// The lazy plan's filters (plan/execute.cpp, compare_f64) compare exactly,
// as the comparison kernels do: they are row filters over stored values.
inline bool cmp_f64(CompareOp op, double a, double b) {
  switch (op) {
    case CompareOp::Gt: return a > b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Gte: return a >= b;
    case CompareOp::Lte: return a <= b;
    case CompareOp::Eq: return std::fabs(a - b) < kEqTolerance;
    case CompareOp::Neq: return std::fabs(a - b) >= kEqTolerance;
  }
  // Reached only for a value outside the six enumerators, since every case above returns.
  return false;
}
bool is_equality(CompareOp op) { return op == CompareOp::Eq || op == CompareOp::Neq; }

// `f` is set for every literal; `i` stays empty for texts such as "2.5" or "1e3".
struct NumLit {
  double f = 0.0;
  std::optional<int64_t> i;  // set when the literal is a whole number that fits 64 bits
};

// A number literal: a numeric token, or a sign applied to one (repeatable).
std::optional<NumLit> number_literal(const Expr& e0) {
  // Signs are peeled one layer at a time, each with its nesting stripped, so "- -5" flips
  // `negative` twice and yields 5.
  const Expr* e = &strip_nested(e0);
  bool negative = false;
  while (e->kind == ExprKind::Unary && (e->op == Op::Neg || e->op == Op::Pos)) {
    if (e->op == Op::Neg) negative = !negative;
    e = &strip_nested(*e->args[0]);
  }
  if (e->kind != ExprKind::Number) return std::nullopt;
  const std::string& t = e->text;
  NumLit lit;
  // Too large or too small for a double: the infinity or zero it rounds to.
  if (!parse_float_literal(t, lit.f)) return std::nullopt;
  if (negative) lit.f = -lit.f;
  // Digits alone: the signed value when it fits 64 bits (down to -2^63),
  // otherwise the double only.
  if (t.find_first_not_of("0123456789") == std::string::npos) {
    int64_t v = 0;
    // The sign is put back into the text before parsing, so "5" under one minus is parsed as "-5"
    // and gives -5.
    if (parse_i64_literal(negative ? "-" + t : t, v)) lit.i = v;
  }
  return lit;
}

const std::string* string_literal(const Expr& e0) {
  const Expr& e = strip_nested(e0);
  return e.kind == ExprKind::String ? &e.text : nullptr;
}

bool null_literal(const Expr& e) { return strip_nested(e).kind == ExprKind::Null; }

// LIKE with '%' as the only wildcard (letter case matters).
bool like_match(std::string_view text, std::string_view pattern) {
  // Without a '%', the match is plain byte equality.
  if (pattern.find('%') == std::string_view::npos) return text == pattern;
  // Splitting "a%b%" gives pieces "a", "b", "". Empty pieces are skipped below, so "%" alone
  // (pieces "" and "") matches every text.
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
    // The first piece must sit at the start of the text. There are at least two pieces here, so
    // the first piece is never also the last. If the pattern begins with '%', that first piece is
    // empty and the start is left unanchored.
    if (k == 0) {
      if (!text.starts_with(piece)) return false;
      pos = piece.size();
    } else if (k == last) {
      // The last piece must end the text without overlapping what earlier pieces matched. For
      // example, "ab%ba" against "aba": "ab" sets pos to 2, and only 1 byte remains for "ba", so
      // the match fails.
      if (text.size() - pos < piece.size() || !text.ends_with(piece)) return false;
    } else {
      // Each middle piece takes its leftmost occurrence after pos; matching leftmost leaves the
      // most room for the pieces that follow.
      std::size_t f = text.find(piece, pos);
      if (f == std::string_view::npos) return false;
      pos = f + piece.size();
    }
  }
  return true;
}

// Rows whose cell is NULL become unknown.
void mark_nulls(const Column& c, uint64_t rows, uint8_t* out) {
  // A column with no validity buffer has no NULL rows, and `out` is left as it is. Callers run
  // this after writing values, so unknown overrides whatever value byte was written.
  if (!c.validity) return;
  const uint8_t* v = c.validity->data();
  for (uint64_t i = 0; i < rows; ++i)
    if (!v[i]) out[i] = kUnknown;
}

class MaskEval {
 public:
  // Holds references only: the frame and the clause text must outlive the evaluator.
  MaskEval(const Frame& f, std::string_view clause) : f_(f), clause_(clause) {}

  Result<Mask> eval(const Expr& e0) {
    const Expr& e = strip_nested(e0);
    switch (e.kind) {
      case ExprKind::Binary:
        if (e.op == Op::And || e.op == Op::Or) return logic(e);
        return comparison(e);
      case ExprKind::Unary:
        if (e.op == Op::Not) {
          SV_ASSIGN(Mask m, eval(*e.args[0]));
          parallel_for(m.size(), kMaskGrain, [&](std::size_t b, std::size_t e) {
            // NOT keeps unknown as unknown and swaps 0 and 1 with XOR.
            for (std::size_t i = b; i < e; ++i) m[i] = m[i] == kUnknown ? kUnknown : static_cast<uint8_t>(m[i] ^ 1);
          });
          return m;
        }
        // A unary node other than NOT, or a Like node with any other operator, falls through to
        // the error below.
        break;
      case ExprKind::IsNull: return is_null(e);
      case ExprKind::Between: return between(e);
      case ExprKind::InList: return in_list(e);
      case ExprKind::Like:
        if (e.op == Op::Like) return like(e);
        break;
      default: break;
    }
    return make_error(fmt::format("Unsupported {} clause expression: {}", clause_, print_expr(e)));
  }

 private:
  const Frame& f_;
  std::string_view clause_;  // "WHERE" or "HAVING", as the messages name it

  // Every mask spans all of the frame's rows, so masks from sibling nodes line up row for row and
  // blocks can write at their base offset.
  Mask new_mask(uint8_t fill = kFalse) const { return filled_mask(f_.total_rows, fill); }

  static bool is_logic(const Expr& e) {
    return e.kind == ExprKind::Binary && (e.op == Op::And || e.op == Op::Or);
  }

  // A chain of AND / OR: down its left operands in a loop, then each right
  // operand combined in, innermost first.
  Result<Mask> logic(const Expr& top) {
    std::vector<const Expr*> chain;
    const Expr* p = &top;
    // Follows left operands down a left-deep chain. For ((a AND b) OR c), chain is [OR, AND] and p
    // is a. Reverse iteration then applies AND b first and OR c last. Right operands that are
    // themselves logic nodes are handled by recursing through eval.
    for (; is_logic(*p); p = &strip_nested(*p->args[0])) chain.push_back(p);
    SV_ASSIGN(Mask a, eval(*p));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Expr& e = **it;
      SV_ASSIGN(Mask b, eval(*e.args[1]));
      if (a.size() != b.size())
        return make_error(
            fmt::format("Mask length mismatch in {}: {} and {} rows", op_text(e.op), a.size(), b.size()));
      const auto& table = e.op == Op::And ? kAnd : kOr;
      parallel_for(a.size(), kMaskGrain, [&](std::size_t lo, std::size_t hi) {
        // Bytes above 2 are clamped to 2, so every table index stays inside the 3×3 table.
        for (std::size_t i = lo; i < hi; ++i) a[i] = table[a[i] > 2 ? 2 : a[i]][b[i] > 2 ? 2 : b[i]];
      });
    }
    return a;
  }

  Result<std::size_t> find(const std::string& name, std::string_view fmt_missing) {
    auto ci = find_column_ci(*f_.schema, name);
    // fmt_missing is used as a runtime format string whose one {} receives the column name.
    if (!ci) return make_error(fmt::format(fmt::runtime(fmt_missing), name));
    return *ci;
  }

  Result<Mask> is_null(const Expr& e) {
    auto name = column_ref(*e.args[0]);
    if (!name) return make_error(fmt::format("Unsupported {} clause expression: {}", clause_, print_expr(e)));
    SV_ASSIGN(std::size_t ci, find(*name, "Column '{}' not found"));
    // The fill value covers blocks without validity, which have no NULLs: IS NULL is false there
    // and IS NOT NULL is true. This test never yields unknown.
    Mask m = new_mask(e.negated ? kTrue : kFalse);
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      if (!c.validity) return;
      const uint8_t* v = c.validity->data();
      for (uint64_t i = 0; i < rows; ++i) m[base + i] = (v[i] == 0) != e.negated ? kTrue : kFalse;
    }));
    return m;
  }

  // Rows of a numeric column compared with a number.
  Result<Mask> compare_number(std::size_t ci, CompareOp op, const NumLit& lit) {
    // An Int column compared with a fraction such as 2.5, or any other kind the kernel does not
    // take, goes through the double readings in the per-row loop below. A Float column with = or
    // <> also takes that path, so the tolerance applies.
    const ColumnType t = f_.schema->column_types[ci];
    const NumReader rd = num_reader(t);
    // Exact comparisons run on the shared parallel kernel, whose 0/1 bytes
    // become the mask; equality on doubles needs the tolerance and runs here.
    const bool ints = rd.kind == ValueKind::Int && lit.i;
    const bool floats = rd.kind == ValueKind::Float && !is_equality(op);
    Mask m;
    if (ints || floats) {
      SV_TRY(for_each_block(f_, ci, [](const Column&, uint64_t, uint64_t) {}));  // sizes checked
      ColumnPieces pieces = column_pieces_at(f_, ci);
      // The kernel writes 0/1 for the whole frame; NULL rows are corrected in the pass below.
      m = ints ? compare_pieces_scalar(pieces, op, *lit.i) : compare_pieces_scalar(pieces, op, lit.f);
      if (m.size() != f_.total_rows) return make_error("Column length mismatch in comparison");
    } else {
      m = new_mask();
    }
    // This second pass either writes every value (the non-kernel path) or only marks NULLs over
    // the kernel's output.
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
    // A comparison with the NULL literal is unknown on every row.
    if (null_literal(l) || null_literal(r)) {
      // A comparison with NULL still rejects non-comparison operators and still checks that any
      // named column exists, so those errors are reported before the all-unknown mask is returned.
      if (!comparator(e.op)) return make_error(fmt::format("Unsupported {} expression: {}", clause_, print_expr(e)));
      if (lcol) SV_TRY(find(*lcol, "Column '{}' not found"));
      if (rcol) SV_TRY(find(*rcol, "Column '{}' not found"));
      return new_mask(kUnknown);
    }
    auto lnum = number_literal(l), rnum = number_literal(r);
    const std::string* lstr = string_literal(l);
    const std::string* rstr = string_literal(r);
    Op op = e.op;
    std::string column;
    std::optional<NumLit> num;
    const std::string* str = nullptr;
    // Two columns are handled before the literal cases, so a literal on either side is only looked
    // for when one side is not a column.
    if (lcol && rcol) return column_pair(e, *lcol, *rcol);
    if (lcol && (rnum || rstr)) {
      column = *lcol;
      num = rnum;
      str = rstr;
    } else if (rcol && (lnum || lstr)) {
      column = *rcol;
      num = lnum;
      str = lstr;
      // A literal on the left is flipped onto the right, so 5 < x is evaluated as x > 5.
      op = mirror(op);
    } else {
      // This rejects, for example, two literals, or an operand that is neither a column nor a
      // literal.
      return make_error(fmt::format("Unsupported {} expression: {}", clause_, print_expr(e)));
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
    // A Date or Timestamp column compared with its text form (the engine's
    // one calendar grammar).
    if ((t.tag == TypeTag::Date || t.tag == TypeTag::Timestamp) && cmp) {
      auto v = t.tag == TypeTag::Timestamp ? parse_timestamp_text(*str) : parse_date_text(*str);
      if (v) {
        NumLit lit;
        lit.i = *v;
        lit.f = static_cast<double>(*v);
        return compare_number(ci, *cmp, lit);
      }
    }
    // The operator is checked before the column type, so 'abc' < name fails on the operator even
    // when name is a text column.
    if (!cmp || !is_equality(*cmp))
      return make_error(fmt::format("Strings support only = and != operators, got {}", op_text(op)));
    if (k != ValueKind::Text)
      return make_error(fmt::format("Column '{}' is not Utf8 \u2014 cannot compare to string", column));
    const bool want_equal = *cmp == CompareOp::Eq;
    Mask m = new_mask();
    SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
      uint8_t* out = m.data() + base;
      // String equality is exact byte equality, with no tolerance and no case folding.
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
    // Only two Text columns under = or <> take the text path. Text columns under < fall into the
    // numeric checks and fail there.
    const bool texts = lk == ValueKind::Text && rk == ValueKind::Text && is_equality(*cmp);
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
    // Only Int against Int (any operator) and Float against Float (not = or <>) use the kernel.
    // Mixed Int and Float, and equality on doubles, go through cmp_f64 on double readings.
    const bool kernel = !texts && ((lk == ValueKind::Int && rk == ValueKind::Int) ||
                                   (lk == ValueKind::Float && rk == ValueKind::Float && !is_equality(*cmp)));
    if (kernel) {
      SV_ASSIGN(ByteBuffer hits, compare_pieces(column_pieces_at(f_, li), column_pieces_at(f_, ri), *cmp));
      if (hits.size() != m.size()) return make_error("Column length mismatch in col OP col comparison");
      // The empty check avoids calling memcpy on the buffers of a zero-row frame.
      if (!m.empty()) std::memcpy(m.data(), hits.data(), m.size());
    }
    uint64_t base = 0;
    for (const auto& b : f_.blocks) {
      SV_ASSIGN(const Column* a, block_column(b, li));
      SV_ASSIGN(const Column* c, block_column(b, ri));
      uint8_t* out = m.data() + base;
      if (texts) {
        const bool want_equal = *cmp == CompareOp::Eq;
        for (uint64_t i = 0; i < b.rows; ++i) out[i] = (text_at(*a, i) == text_at(*c, i)) == want_equal;
      } else if (!kernel) {
        for (uint64_t i = 0; i < b.rows; ++i) out[i] = cmp_f64(*cmp, lr(*a, i), rr(*c, i));
      }
      // A NULL on either side makes the row unknown.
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
    // A NULL bound leaves its half of the test unknown.
    const bool lo_null = null_literal(*e.args[1]), hi_null = null_literal(*e.args[2]);
    auto lo = number_literal(*e.args[1]);
    if (!lo && !lo_null) return make_error("BETWEEN: lower bound must be a number");
    auto hi = number_literal(*e.args[2]);
    if (!hi && !hi_null) return make_error("BETWEEN: upper bound must be a number");
    const ColumnType t = f_.schema->column_types[ci];
    if (!is_numeric(kind_of(t))) return make_error("BETWEEN: column must be numeric");
    const NumReader rd = num_reader(t);
    Mask m = new_mask();
    if (lo_null || hi_null) {
      SV_TRY(for_each_block(f_, ci, [&](const Column& c, uint64_t rows, uint64_t base) {
        uint8_t* out = m.data() + base;
        for (uint64_t i = 0; i < rows; ++i) {
          const double v = rd(c, i);
          // For x BETWEEN NULL AND 5: a row holding 7 gets kAnd[2][0] = false, so NOT BETWEEN
          // makes it true; a row holding 3 gets kAnd[2][1] = unknown, which NOT leaves unknown.
          const uint8_t ge = lo_null ? kUnknown : static_cast<uint8_t>(lo->f <= v);
          const uint8_t le = hi_null ? kUnknown : static_cast<uint8_t>(v <= hi->f);
          const uint8_t in = kAnd[ge][le];
          out[i] = e.negated && in != kUnknown ? static_cast<uint8_t>(in ^ 1) : in;
        }
        mark_nulls(c, rows, out);
      }));
      return m;
    }
    // The comparison runs exactly on integers only when the column is Int and both bounds are
    // whole numbers. A lower bound above the upper bound puts every non-NULL row outside.
    const bool exact = rd.kind == ValueKind::Int && lo->i && hi->i;
    const uint8_t inside = e.negated ? kFalse : kTrue, outside = e.negated ? kTrue : kFalse;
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
    // Boolean columns are refused outright; every other kind is matched below by Int, Text or
    // double readings.
    if (k == ValueKind::Bool) return make_error("IN: unsupported column type");
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string_view> texts;
    bool list_null = false;
    for (std::size_t a = 1; a < e.args.size(); ++a) {
      if (null_literal(*e.args[a])) {
        list_null = true;
        continue;
      }
      if (k == ValueKind::Text) {
        // On a Text column, list items that are not string literals are skipped and match nothing.
        if (const std::string* s = string_literal(*e.args[a])) texts.push_back(*s);
        continue;
      }
      // A Date or Timestamp column takes its text form too, as `=` does.
      if (const std::string* s = string_literal(*e.args[a]);
          s && (t.tag == TypeTag::Date || t.tag == TypeTag::Timestamp)) {
        auto v = t.tag == TypeTag::Timestamp ? parse_timestamp_text(*s) : parse_date_text(*s);
        // Date text that fails to parse adds nothing to the list.
        if (v) ints.push_back(*v);
        continue;
      }
      auto lit = number_literal(*e.args[a]);
      // Items that are neither a literal of the expected form nor NULL are skipped without an
      // error.
      if (!lit) continue;
      if (k == ValueKind::Int) {
        // Integers compare by value: a whole number inside the 64-bit range
        // can match, a fraction or an out-of-range number matches nothing.
        if (lit->i) ints.push_back(*lit->i);
        else if (std::isfinite(lit->f) && lit->f == std::trunc(lit->f) && lit->f >= -9223372036854775808.0 &&
                 lit->f < 9223372036854775808.0)
          ints.push_back(static_cast<int64_t>(lit->f));
      } else {
        floats.push_back(lit->f);
      }
    }
    // Sorted so that each Int row needs only a binary search; duplicates in the list are harmless.
    std::sort(ints.begin(), ints.end());
    // Not found in a list holding NULL: unknown, so NOT IN keeps no such row.
    const uint8_t hit = e.negated ? kFalse : kTrue;
    // For x NOT IN (1, NULL): a row holding 2 becomes unknown and is dropped, and a row holding 1
    // becomes false.
    const uint8_t miss = list_null ? kUnknown : e.negated ? kTrue : kFalse;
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
          // Text and double items are scanned linearly, so the cost is rows times list length.
          for (auto x : texts) found = found || s == x;
        } else {
          double v = rd(c, i);
          // Columns other than Int and Text are read as doubles and matched with the same
          // tolerance as = on doubles.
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
    // LIKE NULL is unknown on every row, but the column must still be text.
    if (null_literal(*e.args[1])) {
      if (kind_of(f_.schema->column_types[ci]) != ValueKind::Text) return make_error("LIKE: column must be Utf8");
      return new_mask(kUnknown);
    }
    const std::string* pattern = string_literal(*e.args[1]);
    if (!pattern) return make_error("LIKE: pattern must be a string literal");
    if (kind_of(f_.schema->column_types[ci]) != ValueKind::Text) return make_error("LIKE: column must be Utf8");
    // ESCAPE is refused only after the pattern and the column type have passed their checks.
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

Result<ByteBuffer> eval_where_mask(const Frame& frame, const sql::Expr& cond, std::string_view clause) {
  MaskEval ev(frame, clause);
  SV_ASSIGN(Mask m, ev.eval(cond));
  parallel_for(m.size(), kMaskGrain, [&](std::size_t b, std::size_t e) {
    // Both false (0) and unknown (2) become 0, and only kTrue becomes 1.
    for (std::size_t i = b; i < e; ++i) m[i] = m[i] == kTrue;
  });
  return m;
}

}  // namespace sorvan
