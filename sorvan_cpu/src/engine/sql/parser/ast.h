// Syntax tree of the SQL front end. The parser builds it, the printer turns it
// back into SQL text, and the query planner reads SELECT statements from it.
//
// Every node records its nesting depth (1 for a leaf): parentheses, calls,
// subqueries, prefix operators and the operands of the other forms nest, but a
// left-associative chain (a OR b OR c, 1 + 2 - 3, x UNION y UNION z) does not:
// its left operand continues the chain and only the right operand counts. The
// parser refuses trees nested deeper than kMaxSqlDepth. A walk over a tree may
// therefore recurse into every operand except the left operand of a Binary
// node (or of a set operation), which it follows in a loop: chains can be as
// long as the text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvan::sql {

inline constexpr uint32_t kMaxSqlDepth = 128;

// An identifier as written: `quote` is 0 for a bare word, '"' or '`' for a
// delimited one (its value then holds the text without quotes or escapes).
struct Ident {
  std::string value;
  char quote = 0;
};

struct Query;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : uint8_t {
  Identifier,          // idents: one part
  CompoundIdentifier,  // idents: two or more parts (t.a, s.t.a)
  Wildcard,            // *
  QualifiedWildcard,   // idents + .*
  Number,              // text: the numeric token as written
  String,              // text: the value ('' escapes resolved)
  Boolean,             // flag: the value
  Null,
  Placeholder,         // text: "?"
  TypedString,         // type_name + text: DATE '2024-01-01'
  Unary,               // op, args[0]
  Binary,              // op, args[0], args[1]
  Between,             // args: expr, low, high; negated
  InList,              // args: expr, then the list items; negated
  InSubquery,          // args[0], subquery; negated
  Like,                // args: expr, pattern[, escape]; op Like/ILike/SimilarTo; negated
  IsNull,              // args[0]; negated = IS NOT NULL
  IsBool,              // args[0]; text "TRUE"/"FALSE"/"UNKNOWN"; negated
  IsDistinctFrom,      // args[0], args[1]; negated = IS NOT DISTINCT FROM
  Function,            // idents = name parts; args; distinct; filter; over_text
  Case,                // operand?, (when, then)*, else?  (see flags)
  Cast,                // args[0]; type_name; flag = written with ::
  Nested,              // (args[0])
  Tuple,               // (args...)
  Subquery,            // (subquery)
  Exists,              // EXISTS (subquery); negated
};

enum class Op : uint8_t {
  None,
  // binary
  Or, And, Eq, NotEq, LtGt, Lt, LtEq, Gt, GtEq, Spaceship, DoubleEq,
  Plus, Minus, Multiply, Divide, Modulo, Concat, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight,
  // unary
  Not, Neg, Pos, BitNot,
  // LIKE family
  Like, ILike, SimilarTo,
};

// Text of an operator as SQL writes it ("AND", ">=", "<>", "LIKE", ...).
const char* op_text(Op op);

struct Expr {
  ExprKind kind = ExprKind::Null;
  Op op = Op::None;
  bool negated = false;
  bool flag = false;       // Boolean value; Cast written as ::
  bool distinct = false;   // Function: DISTINCT inside the call
  bool all = false;        // Function: ALL inside the call
  bool has_operand = false;  // Case: CASE x WHEN ...
  bool has_else = false;     // Case: ... ELSE y END
  uint32_t depth = 1;
  uint32_t pos = 0;        // byte offset of the node's first token
  std::vector<Ident> idents;
  std::string text;
  std::string type_name;
  std::vector<ExprPtr> args;
  ExprPtr filter;          // Function: FILTER (WHERE ...)
  std::optional<std::string> over_text;  // Function: OVER (...) or OVER name, as written
  std::unique_ptr<Query> subquery;

  Expr();
  ~Expr();
  Expr(Expr&&) noexcept;
  Expr& operator=(Expr&&) noexcept;
};

struct OrderByItem {
  ExprPtr expr;
  std::optional<bool> asc;          // ASC / DESC when written
  std::optional<bool> nulls_first;  // NULLS FIRST / NULLS LAST when written
};

struct TableFactor {
  bool derived = false;              // (subquery) in place of a table name
  std::vector<Ident> name;           // table name parts
  std::unique_ptr<Query> subquery;   // derived table
  std::optional<Ident> alias;
};

struct Join {
  std::string op;  // "JOIN", "LEFT JOIN", "CROSS JOIN", ...
  TableFactor relation;
  ExprPtr on;
  std::vector<Ident> using_columns;
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
};

struct SelectItem {
  enum class Kind : uint8_t { Expr, Wildcard, QualifiedWildcard };
  Kind kind = Kind::Expr;
  ExprPtr expr;
  std::vector<Ident> qualifier;  // QualifiedWildcard: t in t.*
  std::optional<Ident> alias;
};

struct Select {
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<TableWithJoins> from;
  ExprPtr where;
  bool group_by_all = false;
  std::vector<ExprPtr> group_by;
  ExprPtr having;
};

struct SetExpr;
using SetExprPtr = std::unique_ptr<SetExpr>;

enum class SetKind : uint8_t { Select, SetOperation, Values, Query };

struct SetExpr {
  SetKind kind = SetKind::Select;
  std::unique_ptr<Select> select;       // Select
  std::string set_op;                   // SetOperation: UNION / EXCEPT / INTERSECT
  std::string quantifier;               // SetOperation: "", "ALL" or "DISTINCT"
  SetExprPtr left, right;               // SetOperation
  std::vector<std::vector<ExprPtr>> rows;  // Values
  std::unique_ptr<Query> query;         // Query: a parenthesised query
  uint32_t depth = 1;

  SetExpr();
  ~SetExpr();
};

struct Cte {
  Ident name;
  std::vector<Ident> columns;
  std::unique_ptr<Query> query;
};

struct Query {
  bool recursive = false;
  std::vector<Cte> with;
  SetExprPtr body;
  std::vector<OrderByItem> order_by;
  ExprPtr limit;
  bool limit_all = false;
  ExprPtr offset;
  ExprPtr limit_offset_first;   // LIMIT a, b: a is the offset
  ExprPtr fetch;                // FETCH FIRST n ROWS ONLY (null count when omitted)
  bool has_fetch = false;
  uint32_t depth = 1;

  Query();
  ~Query();
};

// The kind of statement, read from its leading keyword(s).
enum class StatementKind : uint8_t {
  Query, Insert, Update, Delete, Merge, Create, Drop, Alter, Truncate, Explain, Show, Set, Use,
  Transaction, Grant, Revoke, Copy, Analyze, Describe, Call, Prepare, Execute, Declare, Other,
};

struct Statement {
  StatementKind kind = StatementKind::Query;
  std::string keyword;            // leading keyword(s) in upper case, e.g. "UPDATE"
  std::unique_ptr<Query> query;   // Query statements only
};

}  // namespace sorvan::sql
