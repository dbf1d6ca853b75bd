/*
 * Turns syntax trees back into SQL text by appending to one output string. print_query writes the
 * WITH list, passes the body to set_expr_to, and then writes ORDER BY, LIMIT, OFFSET and FETCH.
 * set_expr_to and table_factor_to write the SELECT clauses and call expr_to for each expression,
 * and expr_to hands each node kind to a helper for operators, predicates, functions, CASE and
 * CAST. Subqueries at any depth go back through print_query, so the two recursions nest. Binary
 * and set-operation chains are walked in a loop down their left operands instead of by recursion
 * on the left.
 */
#include "engine/sql/parser/printer.h"

#include <vector>

namespace sorvan::sql {

namespace {

// Doubling the quote character inside the text is the SQL escape: with q = '\'' the value it's
// prints as 'it''s'. Identifiers use the same routine with their own quote character.
void quoted(std::string& out, std::string_view text, char q) {
  out.push_back(q);
  for (char c : text) {
    out.push_back(c);
    if (c == q) out.push_back(q);
  }
  out.push_back(q);
}

// Qualified names are joined with dots, and each part keeps its own quoting, so the parts a and
// "B" print as a."B".
void idents(std::string& out, const std::vector<Ident>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += print_ident(parts[i]);
  }
}

void expr_to(std::string& out, const Expr& e);

// `from` lets a caller skip leading args that are not list members, as InList does with the tested
// value at index 0.
void list_to(std::string& out, const std::vector<ExprPtr>& items, std::size_t from = 0) {
  for (std::size_t i = from; i < items.size(); ++i) {
    if (i > from) out += ", ";
    expr_to(out, *items[i]);
  }
}

// Down the chain of left operands in a loop, then the right operands from
// the innermost out.
void binary_to(std::string& out, const Expr& e) {
  std::vector<const Expr*> chain;
  const Expr* p = &e;
  // For a + b - c the chain holds the '-' node, then the '+' node. The loop prints a, and reverse
  // iteration then writes "+ b" and "- c". No parentheses are added here; only Nested nodes
  // produce them.
  for (; p->kind == ExprKind::Binary; p = p->args[0].get()) chain.push_back(p);
  expr_to(out, *p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.push_back(' ');
    out += op_text((*it)->op);
    out.push_back(' ');
    expr_to(out, *(*it)->args[1]);
  }
}

// The tests written after their operand: BETWEEN, IN, LIKE, IS ....
void predicate_to(std::string& out, const Expr& e) {
  expr_to(out, *e.args[0]);
  switch (e.kind) {
    case ExprKind::Between:
      out += e.negated ? " NOT BETWEEN " : " BETWEEN ";
      expr_to(out, *e.args[1]);
      out += " AND ";
      expr_to(out, *e.args[2]);
      break;
    case ExprKind::InList:
      out += e.negated ? " NOT IN (" : " IN (";
      // The list starts at index 1 because args[0] is the tested value, already printed before the
      // switch.
      list_to(out, e.args, 1);
      out += ")";
      break;
    case ExprKind::InSubquery:
      out += e.negated ? " NOT IN (" : " IN (";
      out += print_query(*e.subquery);
      out += ")";
      break;
    case ExprKind::Like:
      out += e.negated ? " NOT " : " ";
      // The operator word comes from op_text, so this one case serves whatever pattern operator
      // e.op names.
      out += op_text(e.op);
      out.push_back(' ');
      expr_to(out, *e.args[1]);
      // A third argument is present only when an ESCAPE clause belongs to the pattern.
      if (e.args.size() > 2) {
        out += " ESCAPE ";
        expr_to(out, *e.args[2]);
      }
      break;
    case ExprKind::IsNull: out += e.negated ? " IS NOT NULL" : " IS NULL"; break;
    case ExprKind::IsBool:
      out += e.negated ? " IS NOT " : " IS ";
      // The word after IS is copied from e.text as stored.
      out += e.text;
      break;
    case ExprKind::IsDistinctFrom:
      out += e.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
      expr_to(out, *e.args[1]);
      break;
    default: break;
  }
}

void function_to(std::string& out, const Expr& e) {
  idents(out, e.idents);
  out += "(";
  if (e.distinct) out += "DISTINCT ";
  if (e.all) out += "ALL ";
  list_to(out, e.args);
  out += ")";
  if (e.filter) {
    out += " FILTER (WHERE ";
    expr_to(out, *e.filter);
    out += ")";
  }
  // The window specification is kept as raw text and printed verbatim, not rebuilt from nodes.
  if (e.over_text) {
    out += " OVER ";
    out += *e.over_text;
  }
}

void case_to(std::string& out, const Expr& e) {
  out += "CASE";
  std::size_t i = 0;
  if (e.has_operand) {
    out.push_back(' ');
    expr_to(out, *e.args[i++]);
  }
  // The args are laid out as an optional operand, then WHEN/THEN pairs, then an optional ELSE
  // value. For CASE x WHEN 1 THEN 'a' ELSE 'b' END the args are x, 1, 'a', 'b'. i starts at 1 and
  // pairs_end is 3, so one pair is printed, and args.back() supplies the ELSE value.
  const std::size_t pairs_end = e.args.size() - (e.has_else ? 1 : 0);
  for (; i + 1 < pairs_end; i += 2) {
    out += " WHEN ";
    expr_to(out, *e.args[i]);
    out += " THEN ";
    expr_to(out, *e.args[i + 1]);
  }
  if (e.has_else) {
    out += " ELSE ";
    expr_to(out, *e.args.back());
  }
  out += " END";
}

void cast_to(std::string& out, const Expr& e) {
  // flag selects the postfix x::type spelling; otherwise the standard CAST(x AS type) form is
  // written.
  if (e.flag) {
    expr_to(out, *e.args[0]);
    out += "::";
    out += e.type_name;
  } else {
    out += "CAST(";
    expr_to(out, *e.args[0]);
    out += " AS ";
    out += e.type_name;
    out += ")";
  }
}

void expr_to(std::string& out, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Identifier:
    case ExprKind::CompoundIdentifier: idents(out, e.idents); break;
    case ExprKind::Wildcard: out += "*"; break;
    case ExprKind::QualifiedWildcard:
      idents(out, e.idents);
      out += ".*";
      break;
    // Numbers are copied as their source text, so a form such as 1.50 survives unchanged.
    case ExprKind::Number: out += e.text; break;
    case ExprKind::String: quoted(out, e.text, '\''); break;
    case ExprKind::Boolean: out += e.flag ? "true" : "false"; break;
    case ExprKind::Null: out += "NULL"; break;
    case ExprKind::Placeholder: out += e.text; break;
    // A typed literal prints as its type name followed by the quoted text.
    case ExprKind::TypedString:
      out += e.type_name;
      out.push_back(' ');
      quoted(out, e.text, '\'');
      break;
    case ExprKind::Unary:
      // The space rule below also keeps NOT apart from its operand, since NOTx would read back as
      // one name.
      out += op_text(e.op);
      // A space keeps "- -x" from turning into a comment when read back.
      if (e.op == Op::Not || e.args[0]->kind == ExprKind::Unary) out.push_back(' ');
      expr_to(out, *e.args[0]);
      break;
    case ExprKind::Binary: binary_to(out, e); break;
    case ExprKind::Between:
    case ExprKind::InList:
    case ExprKind::InSubquery:
    case ExprKind::Like:
    case ExprKind::IsNull:
    case ExprKind::IsBool:
    case ExprKind::IsDistinctFrom: predicate_to(out, e); break;
    case ExprKind::Function: function_to(out, e); break;
    case ExprKind::Case: case_to(out, e); break;
    case ExprKind::Cast: cast_to(out, e); break;
    // Nested nodes are the only source of parentheses around expressions, so grouping prints
    // exactly as the tree holds it.
    case ExprKind::Nested:
      out += "(";
      expr_to(out, *e.args[0]);
      out += ")";
      break;
    case ExprKind::Tuple:
      out += "(";
      list_to(out, e.args);
      out += ")";
      break;
    case ExprKind::Subquery:
      out += "(";
      out += print_query(*e.subquery);
      out += ")";
      break;
    case ExprKind::Exists:
      out += e.negated ? "NOT EXISTS (" : "EXISTS (";
      out += print_query(*e.subquery);
      out += ")";
      break;
  }
}

void table_factor_to(std::string& out, const TableFactor& f) {
  // A derived table is printed through a recursive print_query inside parentheses. An alias is
  // always written with an explicit AS.
  if (f.derived) {
    out += "(";
    out += print_query(*f.subquery);
    out += ")";
  } else {
    idents(out, f.name);
  }
  if (f.alias) {
    out += " AS ";
    out += print_ident(*f.alias);
  }
}

void set_expr_to(std::string& out, const SetExpr& s) {
  switch (s.kind) {
    case SetKind::Select: {
      const Select& sel = *s.select;
      out += "SELECT ";
      if (sel.distinct) out += "DISTINCT ";
      for (std::size_t i = 0; i < sel.projection.size(); ++i) {
        if (i) out += ", ";
        const SelectItem& it = sel.projection[i];
        switch (it.kind) {
          case SelectItem::Kind::Wildcard: out += "*"; break;
          case SelectItem::Kind::QualifiedWildcard:
            idents(out, it.qualifier);
            out += ".*";
            break;
          case SelectItem::Kind::Expr:
            expr_to(out, *it.expr);
            if (it.alias) {
              out += " AS ";
              out += print_ident(*it.alias);
            }
            break;
        }
      }
      if (!sel.from.empty()) {
        out += " FROM ";
        for (std::size_t i = 0; i < sel.from.size(); ++i) {
          if (i) out += ", ";
          table_factor_to(out, sel.from[i].relation);
          for (const Join& j : sel.from[i].joins) {
            out.push_back(' ');
            // The join keyword is stored as text and printed verbatim. ON takes precedence over
            // USING, and a join with neither gets no condition.
            out += j.op;
            out.push_back(' ');
            table_factor_to(out, j.relation);
            if (j.on) {
              out += " ON ";
              expr_to(out, *j.on);
            } else if (!j.using_columns.empty()) {
              out += " USING (";
              for (std::size_t k = 0; k < j.using_columns.size(); ++k) {
                if (k) out += ", ";
                out += print_ident(j.using_columns[k]);
              }
              out += ")";
            }
          }
        }
      }
      if (sel.where) {
        out += " WHERE ";
        expr_to(out, *sel.where);
      }
      // GROUP BY ALL takes precedence over any explicit key list.
      if (sel.group_by_all) {
        out += " GROUP BY ALL";
      } else if (!sel.group_by.empty()) {
        out += " GROUP BY ";
        list_to(out, sel.group_by);
      }
      if (sel.having) {
        out += " HAVING ";
        expr_to(out, *sel.having);
      }
      break;
    }
    case SetKind::SetOperation: {
      std::vector<const SetExpr*> chain;  // as for binary operators
      const SetExpr* p = &s;
      // For a UNION b EXCEPT c the chain holds the EXCEPT node, then the UNION node, so a prints
      // first, followed by "UNION b" and "EXCEPT c".
      for (; p->kind == SetKind::SetOperation; p = p->left.get()) chain.push_back(p);
      set_expr_to(out, *p);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out.push_back(' ');
        out += (*it)->set_op;
        // The quantifier is stored as text and left out when it is empty.
        if (!(*it)->quantifier.empty()) {
          out.push_back(' ');
          out += (*it)->quantifier;
        }
        out.push_back(' ');
        set_expr_to(out, *(*it)->right);
      }
      break;
    }
    case SetKind::Values:
      out += "VALUES ";
      for (std::size_t r = 0; r < s.rows.size(); ++r) {
        if (r) out += ", ";
        out += "(";
        list_to(out, s.rows[r]);
        out += ")";
      }
      break;
    // A parenthesised query inside a set expression is written through print_query, so its own
    // ORDER BY or LIMIT stays inside the parentheses.
    case SetKind::Query:
      out += "(";
      out += print_query(*s.query);
      out += ")";
      break;
  }
}

}  // namespace

std::string print_ident(const Ident& id) {
  // A quote of 0 marks an unquoted identifier, which is returned as is. Otherwise the value is
  // wrapped in its quote character, with that character doubled inside.
  if (id.quote == 0) return id.value;
  std::string out;
  quoted(out, id.value, id.quote);
  return out;
}

std::string print_expr(const Expr& e) {
  std::string out;
  expr_to(out, e);
  return out;
}

std::string print_query(const Query& q) {
  std::string out;
  if (!q.with.empty()) {
    out += q.recursive ? "WITH RECURSIVE " : "WITH ";
    for (std::size_t i = 0; i < q.with.size(); ++i) {
      if (i) out += ", ";
      out += print_ident(q.with[i].name);
      if (!q.with[i].columns.empty()) {
        out += " (";
        for (std::size_t k = 0; k < q.with[i].columns.size(); ++k) {
          if (k) out += ", ";
          out += print_ident(q.with[i].columns[k]);
        }
        out += ")";
      }
      out += " AS (";
      out += print_query(*q.with[i].query);
      out += ")";
    }
    // This trailing space separates the last CTE's closing parenthesis from the body.
    out.push_back(' ');
  }
  set_expr_to(out, *q.body);
  if (!q.order_by.empty()) {
    out += " ORDER BY ";
    for (std::size_t i = 0; i < q.order_by.size(); ++i) {
      if (i) out += ", ";
      const OrderByItem& o = q.order_by[i];
      expr_to(out, *o.expr);
      // Both flags are optional. When one is absent nothing is printed, so an unstated direction
      // or NULL placement stays unstated.
      if (o.asc) out += *o.asc ? " ASC" : " DESC";
      if (o.nulls_first) out += *o.nulls_first ? " NULLS FIRST" : " NULLS LAST";
    }
  }
  if (q.limit_all) {
    out += " LIMIT ALL";
  } else if (q.limit) {
    out += " LIMIT ";
    // limit_offset_first reproduces the two-value "LIMIT offset, count" form, with the offset
    // printed before the count.
    if (q.limit_offset_first) {
      expr_to(out, *q.limit_offset_first);
      out += ", ";
    }
    expr_to(out, *q.limit);
  }
  if (q.offset) {
    out += " OFFSET ";
    expr_to(out, *q.offset);
  }
  // FETCH without a count prints as FETCH FIRST ROWS ONLY.
  if (q.has_fetch) {
    out += " FETCH FIRST ";
    if (q.fetch) {
      expr_to(out, *q.fetch);
      out += " ";
    }
    out += "ROWS ONLY";
  }
  return out;
}

std::string print_statement(const Statement& s) {
  // Only a Query statement that carries a tree is printed in full. Any other statement prints as
  // its keyword followed by " ...", so the keyword DROP gives "DROP ...".
  if (s.kind == StatementKind::Query && s.query) return print_query(*s.query);
  return s.keyword + " ...";
}

}  // namespace sorvan::sql
