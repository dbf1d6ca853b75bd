/*
 * A recursive-descent parser that turns the tokens from tokenize into statements. Queries (SELECT,
 * VALUES, WITH or a parenthesised query) become Query, SetExpr and Expr trees; every other
 * statement is recognised by its first keyword and its tokens are skipped up to the next ';'.
 * Expressions use precedence climbing: prefix reads an operand, infix_precedence decides whether
 * the next token continues it, and infix builds the node. All methods share one cursor i_ that
 * only moves forward. Recursion is limited through Guard, and the depth stored on composite nodes
 * is limited too, both by kMaxSqlDepth; the Expr and SetExpr destructors unlink long chains
 * iteratively.
 */
#include "engine/sql/parser/parser.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "engine/base/ascii.h"
#include "engine/sql/parser/lexer.h"
#include "engine/sql/parser/printer.h"

namespace sorvan::sql {

Expr::Expr() = default;
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(Expr&&) noexcept = default;

// A chain of a hundred thousand terms is a tree that deep along its left
// operands: children that have children of their own are taken apart here in a
// loop, so freeing never recurses along a chain.
Expr::~Expr() {
  // Each detached child is moved out of its parent before the parent is destroyed, so destroying a
  // node frees only leaf children directly; deeper subtrees wait in pending and are handled by
  // later turns of the loop. When a popped node drops, its own destructor finds its heavy children
  // already moved out, so nesting stays at most one level.
  std::vector<ExprPtr> pending;
  auto detach = [&pending](Expr& e) {
    for (auto& a : e.args)
      if (a && (!a->args.empty() || a->filter)) pending.push_back(std::move(a));
    if (e.filter && (!e.filter->args.empty() || e.filter->filter)) pending.push_back(std::move(e.filter));
  };
  detach(*this);
  while (!pending.empty()) {
    ExprPtr e = std::move(pending.back());
    pending.pop_back();
    detach(*e);
  }
}

SetExpr::SetExpr() = default;
// Set operations chain along their left operand; unlink that chain one link
// at a time.
SetExpr::~SetExpr() {
  // Each turn moves the head link out and replaces left with that link's left, so when link drops
  // at the end of the turn its left is already null and its destructor does not walk the chain.
  // Right operands and other kinds are freed by the ordinary member destructors.
  while (left && left->kind == SetKind::SetOperation) {
    SetExprPtr link = std::move(left);
    left = std::move(link->left);
  }
}
Query::Query() = default;
Query::~Query() = default;

// Neg and Pos share their spelling with Minus and Plus, so only the node kind tells unary from
// binary. A value outside the listed cases yields "".
const char* op_text(Op op) {
  switch (op) {
    case Op::None: return "";
    case Op::Or: return "OR";
    case Op::And: return "AND";
    case Op::Eq: return "=";
    case Op::NotEq: return "!=";
    case Op::LtGt: return "<>";
    case Op::Lt: return "<";
    case Op::LtEq: return "<=";
    case Op::Gt: return ">";
    case Op::GtEq: return ">=";
    case Op::Spaceship: return "<=>";
    case Op::DoubleEq: return "==";
    case Op::Plus: return "+";
    case Op::Minus: return "-";
    case Op::Multiply: return "*";
    case Op::Divide: return "/";
    case Op::Modulo: return "%";
    case Op::Concat: return "||";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::BitXor: return "^";
    case Op::ShiftLeft: return "<<";
    case Op::ShiftRight: return ">>";
    case Op::Not: return "NOT";
    case Op::Neg: return "-";
    case Op::Pos: return "+";
    case Op::BitNot: return "~";
    case Op::Like: return "LIKE";
    case Op::ILike: return "ILIKE";
    case Op::SimilarTo: return "SIMILAR TO";
  }
  return "";
}

namespace {

// Words that end an expression or a select item and so can be neither a bare
// column name nor an alias written without AS.
constexpr std::array<std::string_view, 52> kReserved = {
    "SELECT", "FROM",   "WHERE",  "GROUP",   "HAVING", "ORDER",     "LIMIT",   "OFFSET", "FETCH",
    "UNION",  "EXCEPT", "INTERSECT", "JOIN", "INNER",  "LEFT",      "RIGHT",   "FULL",   "CROSS",
    "OUTER",  "NATURAL", "ON",    "USING",   "AS",     "AND",       "OR",      "NOT",    "IS",
    "IN",     "BETWEEN", "LIKE",  "ILIKE",   "SIMILAR", "CASE",     "WHEN",    "THEN",   "ELSE",
    "END",    "WITH",   "VALUES", "DISTINCT", "ALL",   "BY",        "ASC",     "DESC",   "NULLS",
    "WINDOW", "QUALIFY", "LATERAL", "INTO",  "FILTER", "OVER",      "ESCAPE"};

// A case-insensitive linear scan over kReserved. prefix uses it to refuse a clause keyword such as
// WHERE as a column name, and optional_alias uses it to refuse one as an alias.
bool is_reserved(std::string_view word) {
  for (auto r : kReserved)
    if (ascii_iequals(word, r)) return true;
  return false;
}

// Binding strength of the infix forms; a larger number binds tighter.
constexpr int kPrecOr = 5, kPrecAnd = 10, kPrecNot = 15, kPrecIs = 17, kPrecCmp = 20, kPrecBitOr = 21,
              kPrecBitXor = 22, kPrecBitAnd = 23, kPrecShift = 24, kPrecAdd = 30, kPrecMul = 40,
              kPrecUnary = 50, kPrecCast = 60;

// Holds the source text (used only to turn positions into messages and to slice OVER windows), the
// tokens, the cursor i_ and the count of live Guards. The cursor never moves back, so a Parser
// serves one parse. Precedence example: in "a OR b AND c", AND (10) binds tighter than OR (5),
// giving a OR (b AND c).
class Parser {
 public:
  // sql_ is a string_view, so the caller's text must outlive the parser.
  Parser(std::string_view sql, std::vector<Token> tokens) : sql_(sql), t_(std::move(tokens)) {}

  // Lone ';' tokens are skipped, so empty input or ";;" gives an empty vector, and "SELECT
  // 1;;SELECT 2" gives two statements. After each statement only ';' or the end of input may
  // follow.
  Result<std::vector<Statement>> statements() {
    std::vector<Statement> out;
    for (;;) {
      while (is_symbol(";")) ++i_;
      if (peek().kind == TokenKind::End) break;
      SV_ASSIGN(Statement s, statement());
      out.push_back(std::move(s));
      if (is_symbol(";")) continue;
      if (peek().kind != TokenKind::End) return expected("end of statement");
    }
    return out;
  }

  // The whole input must be one expression: "a b" fails with "Expected end of expression", and
  // empty input fails with "Expected an expression, found end of input".
  Result<ExprPtr> single_expression() {
    SV_ASSIGN(ExprPtr e, expr(0));
    if (peek().kind != TokenKind::End) return expected("end of expression");
    return e;
  }

 private:
  std::string_view sql_;
  std::vector<Token> t_;
  // Index of the current token; it only ever grows.
  std::size_t i_ = 0;
  // Number of Guard objects alive on the call stack.
  uint32_t depth_ = 0;

  // Counts recursion; every recursive production holds one.
  struct Guard {
    Parser& p;
    // Counting in the constructor and destructor keeps depth_ right on every early return through
    // SV_ASSIGN or SV_TRY. too_deep is checked after the increment, so kMaxSqlDepth nested guarded
    // calls are allowed and one more fails.
    explicit Guard(Parser& parser) : p(parser) { ++p.depth_; }
    ~Guard() { --p.depth_; }
    bool too_deep() const { return p.depth_ > kMaxSqlDepth; }
  };
  Error depth_error() const {
    return make_error(fmt::format("SQL nested too deeply (more than {} levels) at {}", kMaxSqlDepth,
                                  describe_position(sql_, peek().pos)));
  }

  const Token& peek(std::size_t ahead = 0) const {
    // The index is clamped to the last token, which tokenize always makes End, so looking past the
    // end returns End instead of reading out of range.
    std::size_t k = std::min(i_ + ahead, t_.size() - 1);
    return t_[k];
  }
  bool is_symbol(std::string_view s, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::Symbol && t.text == s;
  }
  bool is_word(std::string_view w, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::Word && ascii_iequals(t.text, w);
  }
  bool eat_symbol(std::string_view s) {
    if (!is_symbol(s)) return false;
    ++i_;
    return true;
  }
  bool eat_word(std::string_view w) {
    if (!is_word(w)) return false;
    ++i_;
    return true;
  }

  static std::string show(const Token& t) {
    switch (t.kind) {
      // End has no text of its own, so messages name it as "end of input".
      case TokenKind::End: return "end of input";
      case TokenKind::String: return fmt::format("'{}'", t.text);
      case TokenKind::QuotedIdent: return fmt::format("{}{}{}", t.quote, t.text, t.quote);
      default: return t.text;
    }
  }
  Error expected(std::string_view what) const {
    return make_error(
        fmt::format("Expected {}, found {} at {}", what, show(peek()), describe_position(sql_, peek().pos)));
  }
  Status expect_symbol(std::string_view s) {
    if (eat_symbol(s)) return ok_status();
    return expected(fmt::format("'{}'", s));
  }
  Status expect_word(std::string_view w) {
    if (eat_word(w)) return ok_status();
    return expected(std::string(w));
  }

  // Sets the node's depth from its children; refuses trees too deep to walk.
  Result<ExprPtr> finish(ExprPtr e) {
    // Depth is one more than the deepest of args (null entries skipped), filter and subquery. So a
    // Nested node around a leaf is one deeper than that leaf.
    uint32_t d = 0;
    for (const auto& a : e->args)
      if (a) d = std::max(d, a->depth);
    if (e->filter) d = std::max(d, e->filter->depth);
    if (e->subquery) d = std::max(d, e->subquery->depth);
    e->depth = d + 1;
    if (e->depth > kMaxSqlDepth) return depth_error();
    return e;
  }
  // Depth of a left-associative binary node: its left operand continues the
  // same chain, so only the right operand nests. A chain of any length thus
  // stays as deep as its deepest term; parentheses, calls and subqueries nest.
  Result<ExprPtr> finish_chain(ExprPtr e) {
    // Trace for a + b + c with leaves of depth L: (a + b) gets max(L, L + 1) = L + 1, and ((a + b)
    // + c) gets max(L + 1, L + 1) = L + 1.
    e->depth = std::max(e->args[0]->depth, e->args[1]->depth + 1);
    if (e->depth > kMaxSqlDepth) return depth_error();
    return e;
  }
  // Reads expressions separated by commas onto the node's arguments (none
  // when `may_be_empty` and ")" follows), then ")", and finishes the node.
  Result<ExprPtr> finish_list(ExprPtr e, bool may_be_empty) {
    // IN lists pass may_be_empty, so "x IN ()" yields an InList whose only argument is x. Tuples
    // pass false because their first element is already read, so at least one more item must
    // follow the comma.
    if (!may_be_empty || !is_symbol(")")) {
      do {
        SV_ASSIGN(ExprPtr item, expr(0));
        e->args.push_back(std::move(item));
      } while (eat_symbol(","));
    }
    SV_TRY(expect_symbol(")"));
    return finish(std::move(e));
  }
  // The node's depth is not set here; composite nodes get it from finish or finish_chain, while
  // leaves are returned without either.
  ExprPtr node(ExprKind k, uint32_t pos) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->pos = pos;
    return e;
  }

  // ---------------------------------------------------------------- statements
  Result<Statement> statement() {
    Statement s;
    const Token& t = peek();
    // keyword is "SELECT" for every query form, including those opened by WITH, VALUES or '('.
    if (is_symbol("(") || is_word("SELECT") || is_word("WITH") || is_word("VALUES")) {
      s.kind = StatementKind::Query;
      s.keyword = "SELECT";
      SV_ASSIGN(s.query, query());
      return s;
    }
    if (t.kind != TokenKind::Word) return expected("an SQL statement");
    // Several words share a kind. keyword keeps the word actually written, in upper case, so
    // REPLACE gives Insert with keyword "REPLACE", and DESC gives Describe.
    static const std::pair<std::string_view, StatementKind> kinds[] = {
        {"INSERT", StatementKind::Insert},     {"REPLACE", StatementKind::Insert},
        {"UPSERT", StatementKind::Insert},     {"UPDATE", StatementKind::Update},
        {"DELETE", StatementKind::Delete},     {"MERGE", StatementKind::Merge},
        {"CREATE", StatementKind::Create},     {"DROP", StatementKind::Drop},
        {"ALTER", StatementKind::Alter},       {"RENAME", StatementKind::Alter},
        {"TRUNCATE", StatementKind::Truncate}, {"EXPLAIN", StatementKind::Explain},
        {"SHOW", StatementKind::Show},         {"SET", StatementKind::Set},
        {"USE", StatementKind::Use},           {"BEGIN", StatementKind::Transaction},
        {"START", StatementKind::Transaction}, {"COMMIT", StatementKind::Transaction},
        {"ROLLBACK", StatementKind::Transaction}, {"SAVEPOINT", StatementKind::Transaction},
        {"RELEASE", StatementKind::Transaction}, {"GRANT", StatementKind::Grant},
        {"REVOKE", StatementKind::Revoke},     {"COPY", StatementKind::Copy},
        {"ANALYZE", StatementKind::Analyze},   {"VACUUM", StatementKind::Analyze},
        {"DESCRIBE", StatementKind::Describe}, {"DESC", StatementKind::Describe},
        {"CALL", StatementKind::Call},         {"PREPARE", StatementKind::Prepare},
        {"EXECUTE", StatementKind::Execute},   {"DEALLOCATE", StatementKind::Prepare},
        {"DECLARE", StatementKind::Declare},   {"LOCK", StatementKind::Other},
        {"COMMENT", StatementKind::Other},     {"ATTACH", StatementKind::Other},
        {"DETACH", StatementKind::Other},      {"PRAGMA", StatementKind::Other},
        {"KILL", StatementKind::Other},        {"CACHE", StatementKind::Other},
        {"UNCACHE", StatementKind::Other},     {"LOAD", StatementKind::Other},
        {"INSTALL", StatementKind::Other},     {"OPTIMIZE", StatementKind::Other},
        {"LISTEN", StatementKind::Other},      {"NOTIFY", StatementKind::Other},
        {"UNLISTEN", StatementKind::Other},    {"DISCARD", StatementKind::Other},
        {"FLUSH", StatementKind::Other},       {"MSCK", StatementKind::Other},
        {"UNLOAD", StatementKind::Other},      {"ASSERT", StatementKind::Other},
        {"CLOSE", StatementKind::Other},       {"FETCH", StatementKind::Other},
    };
    for (const auto& [word, kind] : kinds) {
      if (!ascii_iequals(t.text, word)) continue;
      s.kind = kind;
      s.keyword = upper_ascii(t.text);
      ++i_;
      // The statement body is not needed: skip to the ';' that ends it.
      int parens = 0;
      while (peek().kind != TokenKind::End) {
        if (is_symbol("(")) ++parens;
        if (is_symbol(")")) --parens;
        if (parens <= 0 && is_symbol(";")) break;
        ++i_;
      }
      return s;
    }
    return expected("an SQL statement");
  }

  // ---------------------------------------------------------------- queries
  Result<std::unique_ptr<Query>> query() {
    // d collects the depth of each part (CTE queries, body, ORDER BY, LIMIT, OFFSET, FETCH), and
    // the query is one deeper than the deepest of them.
    Guard g(*this);
    if (g.too_deep()) return depth_error();
    auto q = std::make_unique<Query>();
    uint32_t d = 0;
    if (eat_word("WITH")) {
      q->recursive = eat_word("RECURSIVE");
      do {
        Cte c;
        // A CTE name may be any word, reserved ones included, because ident does not check
        // kReserved.
        SV_ASSIGN(c.name, ident("a WITH query name"));
        if (eat_symbol("(")) {
          do {
            SV_ASSIGN(Ident col, ident("a column name"));
            c.columns.push_back(std::move(col));
          } while (eat_symbol(","));
          SV_TRY(expect_symbol(")"));
        }
        SV_TRY(expect_word("AS"));
        SV_TRY(expect_symbol("("));
        SV_ASSIGN(c.query, query());
        SV_TRY(expect_symbol(")"));
        d = std::max(d, c.query->depth);
        q->with.push_back(std::move(c));
      } while (eat_symbol(","));
    }
    SV_ASSIGN(q->body, set_expr());
    d = std::max(d, q->body->depth);
    // ORDER counts only when BY follows it. asc and nulls_first are assigned only when their
    // keywords appear.
    if (is_word("ORDER") && is_word("BY", 1)) {
      i_ += 2;
      do {
        OrderByItem item;
        SV_ASSIGN(item.expr, expr(0));
        d = std::max(d, item.expr->depth);
        if (eat_word("ASC")) item.asc = true;
        else if (eat_word("DESC")) item.asc = false;
        if (eat_word("NULLS")) {
          if (eat_word("FIRST")) item.nulls_first = true;
          else if (eat_word("LAST")) item.nulls_first = false;
          else return expected("FIRST or LAST");
        }
        q->order_by.push_back(std::move(item));
      } while (eat_symbol(","));
    }
    // LIMIT and OFFSET may come in either order, each at most once. A repeated one ends the loop
    // and is left in the input, where statements() reports "end of statement". "LIMIT 5 OFFSET 10"
    // and "OFFSET 10 LIMIT 5" are both accepted.
    bool seen_limit = false, seen_offset = false;
    for (;;) {
      if (!seen_limit && eat_word("LIMIT")) {
        seen_limit = true;
        if (eat_word("ALL")) {
          q->limit_all = true;
        } else {
          SV_ASSIGN(q->limit, expr(0));
          d = std::max(d, q->limit->depth);
          // Example: "LIMIT 10, 5" stores 10 in limit_offset_first and 5 in limit.
          if (eat_symbol(",")) {  // LIMIT offset, count
            q->limit_offset_first = std::move(q->limit);
            SV_ASSIGN(q->limit, expr(0));
            d = std::max(d, q->limit->depth);
          }
        }
        continue;
      }
      if (!seen_offset && eat_word("OFFSET")) {
        seen_offset = true;
        SV_ASSIGN(q->offset, expr(0));
        d = std::max(d, q->offset->depth);
        // An optional ROWS or ROW may follow the offset.
        if (!eat_word("ROWS")) eat_word("ROW");
        continue;
      }
      break;
    }
    // The accepted form is FETCH FIRST or NEXT, an optional count, ROW or ROWS, then ONLY or WITH
    // TIES. Without a count, fetch stays empty while has_fetch is set.
    if (eat_word("FETCH")) {
      q->has_fetch = true;
      if (!eat_word("FIRST") && !eat_word("NEXT")) return expected("FIRST or NEXT");
      if (!is_word("ROW") && !is_word("ROWS")) {
        SV_ASSIGN(q->fetch, expr(0));
        d = std::max(d, q->fetch->depth);
      }
      if (!eat_word("ROWS") && !eat_word("ROW")) return expected("ROW or ROWS");
      if (eat_word("WITH")) SV_TRY(expect_word("TIES"));
      else SV_TRY(expect_word("ONLY"));
    }
    q->depth = d + 1;
    if (q->depth > kMaxSqlDepth) return depth_error();
    return q;
  }

  // Operators combine left to right in a loop rather than by recursion, so "A UNION B EXCEPT C"
  // becomes (A UNION B) EXCEPT C.
  Result<SetExprPtr> set_expr() {
    SV_ASSIGN(SetExprPtr left, set_term());
    for (;;) {
      std::string op;
      if (is_word("UNION")) op = "UNION";
      else if (is_word("EXCEPT")) op = "EXCEPT";
      else if (is_word("INTERSECT")) op = "INTERSECT";
      else break;
      ++i_;
      auto s = std::make_unique<SetExpr>();
      s->kind = SetKind::SetOperation;
      s->set_op = op;
      if (eat_word("ALL")) s->quantifier = "ALL";
      else if (eat_word("DISTINCT")) s->quantifier = "DISTINCT";
      SV_ASSIGN(SetExprPtr right, set_term());
      // The left operand continues the chain and the right one nests, so a long chain of set
      // operations stays shallow.
      s->depth = std::max(left->depth, right->depth + 1);  // a chain, as for binary operators
      if (s->depth > kMaxSqlDepth) return depth_error();
      s->left = std::move(left);
      s->right = std::move(right);
      left = std::move(s);
    }
    return left;
  }

  // Reads one operand of a set operation: a parenthesised query, a VALUES list, or a SELECT. The
  // Guard here is what bounds mutual recursion through query().
  Result<SetExprPtr> set_term() {
    Guard g(*this);
    if (g.too_deep()) return depth_error();
    auto s = std::make_unique<SetExpr>();
    if (eat_symbol("(")) {
      s->kind = SetKind::Query;
      SV_ASSIGN(s->query, query());
      SV_TRY(expect_symbol(")"));
      s->depth = s->query->depth + 1;
    } else if (eat_word("VALUES")) {
      s->kind = SetKind::Values;
      uint32_t d = 0;
      // Rows are stored as written. They may differ in length, and "()" gives an empty row.
      do {
        SV_TRY(expect_symbol("("));
        std::vector<ExprPtr> row;
        if (!is_symbol(")")) {
          do {
            SV_ASSIGN(ExprPtr e, expr(0));
            d = std::max(d, e->depth);
            row.push_back(std::move(e));
          } while (eat_symbol(","));
        }
        SV_TRY(expect_symbol(")"));
        s->rows.push_back(std::move(row));
      } while (eat_symbol(","));
      s->depth = d + 1;
    } else if (is_word("SELECT")) {
      s->kind = SetKind::Select;
      // select() writes the depth through s->depth, which the check below then tests.
      SV_ASSIGN(s->select, select(s->depth));
    } else {
      return expected("SELECT, VALUES or '('");
    }
    if (s->depth > kMaxSqlDepth) return depth_error();
    return s;
  }

  // A clause sits one level below its SELECT, so d becomes at least the child's depth plus one. A
  // null expression, as for a wildcard item, leaves d unchanged.
  static void widen(uint32_t& d, const ExprPtr& e) {
    if (e) d = std::max(d, e->depth + 1);
  }

  Result<std::unique_ptr<Select>> select(uint32_t& depth) {
    SV_TRY(expect_word("SELECT"));
    auto s = std::make_unique<Select>();
    if (eat_word("DISTINCT")) s->distinct = true;
    else eat_word("ALL");
    // d starts at 1, so a SELECT with no expression clauses has depth 1.
    uint32_t d = 1;
    // Clauses are read in a fixed order: items, FROM, WHERE, GROUP BY, HAVING. A clause out of
    // that order is left in the input and fails at the caller.
    do {
      SV_ASSIGN(SelectItem item, select_item());
      widen(d, item.expr);
      s->projection.push_back(std::move(item));
    } while (eat_symbol(","));
    if (eat_word("FROM")) {
      do {
        TableWithJoins twj;
        SV_ASSIGN(twj.relation, table_factor(d));
        for (;;) {
          // op is built from an optional NATURAL plus one of INNER, LEFT, RIGHT or FULL (each
          // optionally with OUTER), or CROSS. Example: "NATURAL LEFT OUTER JOIN t" gives op
          // "NATURAL LEFT OUTER JOIN", and a bare JOIN gives "JOIN".
          std::string op;
          if (eat_word("NATURAL")) op = "NATURAL ";
          if (eat_word("INNER")) op += "INNER ";
          else if (eat_word("LEFT")) op += eat_word("OUTER") ? "LEFT OUTER " : "LEFT ";
          else if (eat_word("RIGHT")) op += eat_word("OUTER") ? "RIGHT OUTER " : "RIGHT ";
          else if (eat_word("FULL")) op += eat_word("OUTER") ? "FULL OUTER " : "FULL ";
          else if (eat_word("CROSS")) op += "CROSS ";
          if (!eat_word("JOIN")) {
            // A join keyword without JOIN is an error. Without any keyword, the loop simply ends
            // the FROM item.
            if (!op.empty()) return expected("JOIN");
            break;
          }
          Join j;
          j.op = op + "JOIN";
          SV_ASSIGN(j.relation, table_factor(d));
          // A join with neither ON nor USING is accepted.
          if (eat_word("ON")) {
            SV_ASSIGN(j.on, expr(0));
            widen(d, j.on);
          } else if (eat_word("USING")) {
            SV_TRY(expect_symbol("("));
            do {
              SV_ASSIGN(Ident c, ident("a column name"));
              j.using_columns.push_back(std::move(c));
            } while (eat_symbol(","));
            SV_TRY(expect_symbol(")"));
          }
          twj.joins.push_back(std::move(j));
        }
        s->from.push_back(std::move(twj));
      } while (eat_symbol(","));
    }
    if (eat_word("WHERE")) {
      SV_ASSIGN(s->where, expr(0));
      widen(d, s->where);
    }
    if (is_word("GROUP") && is_word("BY", 1)) {
      i_ += 2;
      // GROUP BY ALL sets only the flag and leaves group_by empty.
      if (eat_word("ALL")) {
        s->group_by_all = true;
      } else {
        do {
          SV_ASSIGN(ExprPtr e, expr(0));
          widen(d, e);
          s->group_by.push_back(std::move(e));
        } while (eat_symbol(","));
      }
    }
    if (eat_word("HAVING")) {
      SV_ASSIGN(s->having, expr(0));
      widen(d, s->having);
    }
    depth = d;
    return s;
  }

  Result<TableFactor> table_factor(uint32_t& d) {
    // Reads either a derived table "( query )" or a dotted name, so "db.s.t" gives three parts;
    // the number of parts is not limited.
    TableFactor f;
    if (eat_symbol("(")) {
      f.derived = true;
      SV_ASSIGN(f.subquery, query());
      SV_TRY(expect_symbol(")"));
      d = std::max(d, f.subquery->depth + 1);
    } else {
      do {
        SV_ASSIGN(Ident part, ident("a table name"));
        f.name.push_back(std::move(part));
      } while (eat_symbol("."));
    }
    SV_ASSIGN(f.alias, optional_alias());
    return f;
  }

  // [AS] alias; without AS only a non-reserved word or a quoted identifier.
  Result<std::optional<Ident>> optional_alias() {
    if (eat_word("AS")) {
      SV_ASSIGN(Ident a, ident("an alias"));
      return std::optional<Ident>(std::move(a));
    }
    const Token& t = peek();
    if (t.kind == TokenKind::QuotedIdent || (t.kind == TokenKind::Word && !is_reserved(t.text))) {
      Ident a{t.text, t.quote};
      ++i_;
      return std::optional<Ident>(std::move(a));
    }
    return std::optional<Ident>();
  }

  // Accepts reserved words too, which is why "t.from" and "AS select" parse even though a bare
  // FROM cannot start an expression.
  Result<Ident> ident(std::string_view what) {
    const Token& t = peek();
    if (t.kind == TokenKind::QuotedIdent || t.kind == TokenKind::Word) {
      Ident id{t.text, t.quote};
      ++i_;
      return id;
    }
    return expected(what);
  }

  // A bare "*" becomes Wildcard without an expression. "t.*" arrives from identifier_chain as a
  // QualifiedWildcard expression, and its parts are moved into qualifier. No alias is read after
  // either wildcard.
  Result<SelectItem> select_item() {
    SelectItem item;
    if (is_symbol("*")) {
      ++i_;
      item.kind = SelectItem::Kind::Wildcard;
      return item;
    }
    SV_ASSIGN(item.expr, expr(0));
    if (item.expr->kind == ExprKind::QualifiedWildcard) {
      item.kind = SelectItem::Kind::QualifiedWildcard;
      item.qualifier = std::move(item.expr->idents);
      item.expr.reset();
      return item;
    }
    SV_ASSIGN(item.alias, optional_alias());
    return item;
  }

  // ---------------------------------------------------------------- expressions
  // Infix operator at the current token: its precedence (0 when none).
  int infix_precedence() const {
    const Token& t = peek();
    if (t.kind == TokenKind::Symbol) {
      static const std::pair<std::string_view, int> syms[] = {
          {"=", kPrecCmp},      {"==", kPrecCmp},      {"<>", kPrecCmp},    {"!=", kPrecCmp},
          {"<", kPrecCmp},      {"<=", kPrecCmp},      {">", kPrecCmp},     {">=", kPrecCmp},
          {"<=>", kPrecCmp},    {"|", kPrecBitOr},     {"^", kPrecBitXor},  {"&", kPrecBitAnd},
          {"<<", kPrecShift},   {">>", kPrecShift},    {"+", kPrecAdd},     {"-", kPrecAdd},
          {"||", kPrecAdd},     {"*", kPrecMul},       {"/", kPrecMul},     {"%", kPrecMul},
          {"::", kPrecCast},
      };
      for (const auto& [s, p] : syms)
        if (t.text == s) return p;
      return 0;
    }
    if (t.kind != TokenKind::Word) return 0;
    if (ascii_iequals(t.text, "OR")) return kPrecOr;
    if (ascii_iequals(t.text, "AND")) return kPrecAnd;
    if (ascii_iequals(t.text, "IS")) return kPrecIs;
    if (ascii_iequals(t.text, "BETWEEN") || ascii_iequals(t.text, "IN") || ascii_iequals(t.text, "LIKE") ||
        ascii_iequals(t.text, "ILIKE") || ascii_iequals(t.text, "SIMILAR"))
      return kPrecCmp;
    if (ascii_iequals(t.text, "NOT")) {
      if (is_word("BETWEEN", 1) || is_word("IN", 1) || is_word("LIKE", 1) || is_word("ILIKE", 1) ||
          is_word("SIMILAR", 1))
        return kPrecCmp;
    }
    return 0;
  }

  // Covers only plain binary operators plus AND and OR; "::", IS and the word operators are
  // handled in infix before this is reached.
  static Op binary_op(std::string_view s) {
    static const std::pair<std::string_view, Op> ops[] = {
        {"=", Op::Eq},          {"==", Op::DoubleEq},   {"<>", Op::LtGt},      {"!=", Op::NotEq},
        {"<", Op::Lt},          {"<=", Op::LtEq},       {">", Op::Gt},         {">=", Op::GtEq},
        {"<=>", Op::Spaceship}, {"|", Op::BitOr},       {"^", Op::BitXor},     {"&", Op::BitAnd},
        {"<<", Op::ShiftLeft},  {">>", Op::ShiftRight}, {"+", Op::Plus},       {"-", Op::Minus},
        {"||", Op::Concat},     {"*", Op::Multiply},    {"/", Op::Divide},     {"%", Op::Modulo},
    };
    for (const auto& [t, op] : ops)
      if (s == t) return op;
    if (ascii_iequals(s, "AND")) return Op::And;
    if (ascii_iequals(s, "OR")) return Op::Or;
    return Op::None;
  }

  // The loop keeps going while the next operator binds tighter than min_prec. Example "1 - 2 - 3":
  // the right operand of the first '-' is read with expr(30), which stops at the second '-' (30 <=
  // 30), so the outer loop builds ((1 - 2) - 3). In "1 + 2 * 3", '*' (40) > 30, so it joins the
  // right operand.
  Result<ExprPtr> expr(int min_prec) {
    Guard g(*this);
    if (g.too_deep()) return depth_error();
    SV_ASSIGN(ExprPtr lhs, prefix());
    for (;;) {
      int p = infix_precedence();
      if (p == 0 || p <= min_prec) break;
      SV_ASSIGN(lhs, infix(std::move(lhs), p));
    }
    return lhs;
  }

  Result<ExprPtr> infix(ExprPtr lhs, int prec) {
    const Token& t = peek();
    // Every infix node takes the position of its left operand, so the node's position marks the
    // start of the whole expression.
    const uint32_t pos = lhs->pos;
    if (t.kind == TokenKind::Symbol && t.text == "::") {
      ++i_;
      auto e = node(ExprKind::Cast, pos);
      // flag marks the "::" spelling; the CAST(...) form in prefix leaves it unassigned.
      e->flag = true;
      SV_ASSIGN(e->type_name, type_name());
      e->args.push_back(std::move(lhs));
      return finish(std::move(e));
    }
    if (is_word("IS")) {
      ++i_;
      bool neg = eat_word("NOT");
      if (eat_word("NULL")) {
        auto e = node(ExprKind::IsNull, pos);
        e->negated = neg;
        e->args.push_back(std::move(lhs));
        return finish(std::move(e));
      }
      // text holds the keyword from this list, not the spelling written, so "is true" stores
      // "TRUE".
      for (std::string_view w : {"TRUE", "FALSE", "UNKNOWN"}) {
        if (eat_word(w)) {
          auto e = node(ExprKind::IsBool, pos);
          e->negated = neg;
          e->text = std::string(w);
          e->args.push_back(std::move(lhs));
          return finish(std::move(e));
        }
      }
      if (eat_word("DISTINCT")) {
        SV_TRY(expect_word("FROM"));
        auto e = node(ExprKind::IsDistinctFrom, pos);
        e->negated = neg;
        e->args.push_back(std::move(lhs));
        // The right side is read at kPrecIs, so comparisons still join it: "a IS DISTINCT FROM b =
        // c" gives a IS DISTINCT FROM (b = c).
        SV_ASSIGN(ExprPtr rhs, expr(kPrecIs));
        e->args.push_back(std::move(rhs));
        return finish(std::move(e));
      }
      return expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
    }
    // Reached for the word operators BETWEEN, IN and the LIKE family, each possibly after NOT.
    // infix_precedence admits no other words here except IS, AND and OR, which are handled above
    // and below.
    if (t.kind == TokenKind::Word && !ascii_iequals(t.text, "AND") && !ascii_iequals(t.text, "OR")) {
      bool neg = eat_word("NOT");
      if (eat_word("BETWEEN")) {
        auto e = node(ExprKind::Between, pos);
        e->negated = neg;
        e->args.push_back(std::move(lhs));
        // The bounds are read at kPrecCmp so that the AND between them is not taken as a logical
        // AND. In "x BETWEEN 1 AND 5 AND y", the outer loop then builds (x BETWEEN 1 AND 5) AND y.
        SV_ASSIGN(ExprPtr lo, expr(kPrecCmp));
        SV_TRY(expect_word("AND"));
        SV_ASSIGN(ExprPtr hi, expr(kPrecCmp));
        e->args.push_back(std::move(lo));
        e->args.push_back(std::move(hi));
        return finish(std::move(e));
      }
      if (eat_word("IN")) {
        SV_TRY(expect_symbol("("));
        // The '(' has already been consumed. A SELECT or WITH next makes a subquery; anything else
        // is a list whose items follow x in args.
        if (is_word("SELECT") || is_word("WITH")) {
          auto e = node(ExprKind::InSubquery, pos);
          e->negated = neg;
          e->args.push_back(std::move(lhs));
          SV_ASSIGN(e->subquery, query());
          SV_TRY(expect_symbol(")"));
          return finish(std::move(e));
        }
        auto e = node(ExprKind::InList, pos);
        e->negated = neg;
        e->args.push_back(std::move(lhs));
        return finish_list(std::move(e), true);
      }
      Op like = Op::None;
      if (eat_word("LIKE")) like = Op::Like;
      else if (eat_word("ILIKE")) like = Op::ILike;
      else if (eat_word("SIMILAR")) {
        SV_TRY(expect_word("TO"));
        like = Op::SimilarTo;
      }
      if (like == Op::None) return expected("BETWEEN, IN or LIKE");
      // args are the left operand, the pattern, and then the ESCAPE expression if present.
      auto e = node(ExprKind::Like, pos);
      e->op = like;
      e->negated = neg;
      e->args.push_back(std::move(lhs));
      SV_ASSIGN(ExprPtr pat, expr(kPrecCmp));
      e->args.push_back(std::move(pat));
      if (eat_word("ESCAPE")) {
        SV_ASSIGN(ExprPtr esc, expr(kPrecCmp));
        e->args.push_back(std::move(esc));
      }
      return finish(std::move(e));
    }
    // Plain binary operator, left-associative.
    Op op = binary_op(t.text);
    if (op == Op::None) return expected("an operator");
    ++i_;
    // The right operand is read at the operator's own precedence, which stops it at an equal
    // operator and makes chains left-associative.
    SV_ASSIGN(ExprPtr rhs, expr(prec));
    auto e = node(ExprKind::Binary, pos);
    e->op = op;
    e->args.push_back(std::move(lhs));
    e->args.push_back(std::move(rhs));
    return finish_chain(std::move(e));
  }

  Result<std::string> type_name() {
    const Token& t = peek();
    if (t.kind != TokenKind::Word && t.kind != TokenKind::QuotedIdent) return expected("a data type");
    // Plain names are upper-cased; quoted names are reprinted with their quotes by print_ident.
    std::string name = t.kind == TokenKind::Word ? upper_ascii(t.text) : print_ident(Ident{t.text, t.quote});
    ++i_;
    if ((name == "DOUBLE" && eat_word("PRECISION"))) name += " PRECISION";
    else if ((name == "CHARACTER" || name == "CHAR") && eat_word("VARYING")) name += " VARYING";
    // Parameters must be Number tokens and are rejoined with ", ", so "numeric(10,2)" gives
    // "NUMERIC(10, 2)".
    if (eat_symbol("(")) {
      name += "(";
      bool first = true;
      do {
        if (peek().kind != TokenKind::Number) return expected("a number");
        if (!first) name += ", ";
        name += peek().text;
        first = false;
        ++i_;
      } while (eat_symbol(","));
      SV_TRY(expect_symbol(")"));
      name += ")";
    }
    if (is_word("WITH") || is_word("WITHOUT")) {
      // WITH or WITHOUT is consumed only when TIME ZONE follows, so "timestamp with time zone"
      // gives "TIMESTAMP WITH TIME ZONE".
      if (is_word("TIME", 1) && is_word("ZONE", 2)) {
        name += is_word("WITH") ? " WITH TIME ZONE" : " WITHOUT TIME ZONE";
        i_ += 3;
      }
    }
    return name;
  }

  Result<ExprPtr> prefix() {
    const Token& t = peek();
    const uint32_t pos = t.pos;
    switch (t.kind) {
      case TokenKind::End: return expected("an expression");
      case TokenKind::Number: {
        // Literals, placeholders, NULL and booleans are returned without finish, so their depth is
        // whatever a new Expr holds.
        auto e = node(ExprKind::Number, pos);
        e->text = t.text;
        ++i_;
        return e;
      }
      case TokenKind::String: {
        auto e = node(ExprKind::String, pos);
        e->text = t.text;
        ++i_;
        return e;
      }
      case TokenKind::Symbol: {
        if (t.text == "-" || t.text == "+" || t.text == "~") {
          auto e = node(ExprKind::Unary, pos);
          e->op = t.text == "-" ? Op::Neg : t.text == "+" ? Op::Pos : Op::BitNot;
          ++i_;
          // The operand is read at kPrecUnary: "-a * b" gives (-a) * b, while "-a::int" gives
          // -(a::int) because "::" (60) binds tighter.
          SV_ASSIGN(ExprPtr operand, expr(kPrecUnary));
          e->args.push_back(std::move(operand));
          return finish(std::move(e));
        }
        if (t.text == "?") {
          auto e = node(ExprKind::Placeholder, pos);
          e->text = "?";
          ++i_;
          return e;
        }
        // After '(', a SELECT or WITH makes a subquery, a comma after the first expression makes a
        // Tuple, and a single expression becomes Nested.
        if (t.text == "(") {
          ++i_;
          if (is_word("SELECT") || is_word("WITH")) {
            auto e = node(ExprKind::Subquery, pos);
            SV_ASSIGN(e->subquery, query());
            SV_TRY(expect_symbol(")"));
            return finish(std::move(e));
          }
          SV_ASSIGN(ExprPtr first, expr(0));
          if (eat_symbol(",")) {
            auto e = node(ExprKind::Tuple, pos);
            e->args.push_back(std::move(first));
            return finish_list(std::move(e), false);
          }
          SV_TRY(expect_symbol(")"));
          auto e = node(ExprKind::Nested, pos);
          e->args.push_back(std::move(first));
          return finish(std::move(e));
        }
        return expected("an expression");
      }
      // Quoted identifiers skip the reserved-word check, so a quoted "select" is a valid column
      // name.
      case TokenKind::QuotedIdent: return identifier_chain();
      case TokenKind::Word: break;
    }
    // Words.
    if (is_word("NULL")) {
      ++i_;
      return node(ExprKind::Null, pos);
    }
    if (is_word("TRUE") || is_word("FALSE")) {
      auto e = node(ExprKind::Boolean, pos);
      // flag is true only for TRUE.
      e->flag = is_word("TRUE");
      ++i_;
      return e;
    }
    if (is_word("NOT")) {
      ++i_;
      auto e = node(ExprKind::Unary, pos);
      e->op = Op::Not;
      // The operand is read at kPrecNot: "NOT a = b AND c" gives (NOT (a = b)) AND c.
      SV_ASSIGN(ExprPtr operand, expr(kPrecNot));
      e->args.push_back(std::move(operand));
      return finish(std::move(e));
    }
    // EXISTS is not reserved, so without a following '(' it is read as an ordinary identifier.
    if (is_word("EXISTS") && is_symbol("(", 1)) {
      i_ += 2;
      auto e = node(ExprKind::Exists, pos);
      SV_ASSIGN(e->subquery, query());
      SV_TRY(expect_symbol(")"));
      return finish(std::move(e));
    }
    if ((is_word("CAST") || is_word("TRY_CAST")) && is_symbol("(", 1)) {
      i_ += 2;
      // Both CAST and TRY_CAST build a Cast node whose single argument is the operand and whose
      // type_name is filled from type_name().
      auto e = node(ExprKind::Cast, pos);
      SV_ASSIGN(ExprPtr inner, expr(0));
      e->args.push_back(std::move(inner));
      SV_TRY(expect_word("AS"));
      SV_ASSIGN(e->type_name, type_name());
      SV_TRY(expect_symbol(")"));
      return finish(std::move(e));
    }
    if (is_word("CASE")) return case_expr();
    // DATE, TIME or TIMESTAMP directly followed by a string literal becomes TypedString with the
    // keyword upper-cased and the literal's contents as text. These words are not reserved, so
    // they are otherwise plain column names.
    if ((is_word("DATE") || is_word("TIME") || is_word("TIMESTAMP")) && peek(1).kind == TokenKind::String) {
      auto e = node(ExprKind::TypedString, pos);
      e->type_name = upper_ascii(t.text);
      e->text = peek(1).text;
      i_ += 2;
      return e;
    }
    // Example: "SELECT FROM t" fails here with "Expected an expression, found FROM".
    if (is_reserved(t.text)) return expected("an expression");
    return identifier_chain();
  }

  Result<ExprPtr> case_expr() {
    // args hold the optional operand, then WHEN and THEN pairs, then the optional ELSE;
    // has_operand and has_else are needed to read them back. "CASE x WHEN 1 THEN 'a' ELSE 'b' END"
    // gives args x, 1, 'a', 'b' with both flags set.
    auto e = node(ExprKind::Case, peek().pos);
    ++i_;  // CASE
    if (!is_word("WHEN")) {
      SV_ASSIGN(ExprPtr operand, expr(0));
      e->args.push_back(std::move(operand));
      e->has_operand = true;
    }
    // At least one WHEN is required, whether or not an operand came first.
    if (!is_word("WHEN")) return expected("WHEN");
    while (eat_word("WHEN")) {
      SV_ASSIGN(ExprPtr w, expr(0));
      SV_TRY(expect_word("THEN"));
      SV_ASSIGN(ExprPtr th, expr(0));
      e->args.push_back(std::move(w));
      e->args.push_back(std::move(th));
    }
    if (eat_word("ELSE")) {
      SV_ASSIGN(ExprPtr el, expr(0));
      e->args.push_back(std::move(el));
      e->has_else = true;
    }
    SV_TRY(expect_word("END"));
    return finish(std::move(e));
  }

  // name [. name]* [. *] [ ( args ) [FILTER (WHERE ..)] [OVER ..] ]
  Result<ExprPtr> identifier_chain() {
    // "a.b.c" gives a CompoundIdentifier with three parts, a single name gives an Identifier,
    // "t.*" gives a QualifiedWildcard, and a '(' after the name makes a function call.
    const uint32_t pos = peek().pos;
    std::vector<Ident> parts;
    SV_ASSIGN(Ident first, ident("an identifier"));
    parts.push_back(std::move(first));
    while (is_symbol(".")) {
      ++i_;
      if (eat_symbol("*")) {
        auto e = node(ExprKind::QualifiedWildcard, pos);
        e->idents = std::move(parts);
        return e;
      }
      SV_ASSIGN(Ident part, ident("an identifier after '.'"));
      parts.push_back(std::move(part));
    }
    if (is_symbol("(")) return function_call(std::move(parts), pos);
    auto e = node(parts.size() == 1 ? ExprKind::Identifier : ExprKind::CompoundIdentifier, pos);
    e->idents = std::move(parts);
    return e;
  }

  Result<ExprPtr> function_call(std::vector<Ident> name, uint32_t pos) {
    // DISTINCT or ALL counts only directly after '('.
    ++i_;  // (
    auto e = node(ExprKind::Function, pos);
    e->idents = std::move(name);
    if (eat_word("DISTINCT")) e->distinct = true;
    else if (eat_word("ALL")) e->all = true;
    if (!is_symbol(")")) {
      do {
        // A '*' argument, as in count(*), becomes a Wildcard node. The continue in this do-while
        // jumps to the eat_symbol(",") test, so more arguments may follow it.
        if (is_symbol("*")) {
          e->args.push_back(node(ExprKind::Wildcard, peek().pos));
          ++i_;
          continue;
        }
        SV_ASSIGN(ExprPtr arg, expr(0));
        e->args.push_back(std::move(arg));
      } while (eat_symbol(","));
    }
    SV_TRY(expect_symbol(")"));
    // FILTER counts only when '(' follows, and the condition must start with WHERE.
    if (is_word("FILTER") && is_symbol("(", 1)) {
      i_ += 2;
      SV_TRY(expect_word("WHERE"));
      SV_ASSIGN(e->filter, expr(0));
      SV_TRY(expect_symbol(")"));
    }
    if (eat_word("OVER")) {
      if (eat_symbol("(")) {
        // The window is kept as written; nothing here evaluates it.
        const uint32_t start = peek().pos;
        int parens = 1;
        while (peek().kind != TokenKind::End) {
          if (is_symbol("(")) ++parens;
          if (is_symbol(")") && --parens == 0) break;
          ++i_;
        }
        const uint32_t end = peek().pos;
        SV_TRY(expect_symbol(")"));
        // The raw source between the tokens is kept, comments included. Example: "OVER ( PARTITION
        // BY a  )" gives "(PARTITION BY a)", and "OVER ()" gives "()".
        std::string_view inner = sql_.substr(start, end - start);
        while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
        e->over_text = "(" + std::string(inner) + ")";
      } else {
        SV_ASSIGN(Ident w, ident("a window name"));
        // A named window is stored as its bare name, without quotes.
        e->over_text = w.value;
      }
    }
    return finish(std::move(e));
  }
};

}  // namespace

Result<std::vector<Statement>> parse_sql(std::string_view sql) {
  // A tokenizer error is returned before any parsing starts.
  SV_ASSIGN(std::vector<Token> tokens, tokenize(sql));
  Parser p(sql, std::move(tokens));
  return p.statements();
}

Result<ExprPtr> parse_expression(std::string_view sql) {
  // Uses the same tokens and parser as parse_sql, but the input must be exactly one expression.
  SV_ASSIGN(std::vector<Token> tokens, tokenize(sql));
  Parser p(sql, std::move(tokens));
  return p.single_expression();
}

}  // namespace sorvan::sql
