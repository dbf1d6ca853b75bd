// Prints syntax trees back as SQL text. Identifiers keep their quoting,
// strings are single-quoted with '' escapes, numbers appear as written, and
// parentheses appear where the source had them (Nested nodes).
#pragma once

#include <string>

#include "engine/sql/parser/ast.h"

namespace sorvan::sql {

std::string print_ident(const Ident& id);
std::string print_expr(const Expr& e);
std::string print_query(const Query& q);
std::string print_statement(const Statement& s);

}  // namespace sorvan::sql
