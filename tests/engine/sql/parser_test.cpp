// SQL tokenizer, parser and printer: statement kinds, expression grammar,
// quoting, round trips and hostile texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/sql/execute.h"
#include "engine/sql/parser/lexer.h"
#include "engine/sql/parser/parser.h"
#include "engine/sql/parser/printer.h"
#include "test_util.h"

using namespace sorvan;
using namespace sorvan::sql;

namespace {

// Parses the whole text and prints every statement back, joined by "; ", so a two-statement input
// yields "A; B" and a text with no statements yields an empty string; on a parse failure it
// returns "ERROR: " plus the parser's message, so a test can compare one string whatever the
// outcome.
std::string reprint(const std::string& text) {
  auto r = parse_sql(text);
  if (!r.ok()) return "ERROR: " + r.error();
  std::string out;
  for (const auto& s : *r) {
    if (!out.empty()) out += "; ";
    out += print_statement(s);
  }
  return out;
}

// Same idea for a single expression: the successful result holds a pointer to the parsed
// expression, hence the double dereference before printing.
std::string expr_text(const std::string& text) {
  auto r = parse_expression(text);
  return r.ok() ? print_expr(**r) : "ERROR: " + r.error();
}

}  // namespace

TEST(SqlLexer, TokenKindsAndQuoting) {
  // Each quote style escapes itself by doubling ("" inside double quotes, `` inside backticks, ''
  // inside single quotes), and the expected token texts below have the outer quotes stripped and
  // the doubled pair collapsed to one; the line comment and block comment yield no tokens, and
  // multi-character operators such as <=> and :: come out as single Symbol tokens.
  auto t = tokenize("SELECT \"a \"\"b\"\" c\", `x``y`, 'it''s', 1.5e-3, .5 -- note\n /* c */ <=> <> != :: ||");
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<std::pair<TokenKind, std::string>> want = {
      {TokenKind::Word, "SELECT"},   {TokenKind::QuotedIdent, "a \"b\" c"}, {TokenKind::Symbol, ","},
      {TokenKind::QuotedIdent, "x`y"}, {TokenKind::Symbol, ","},             {TokenKind::String, "it's"},
      {TokenKind::Symbol, ","},      {TokenKind::Number, "1.5e-3"},         {TokenKind::Symbol, ","},
      {TokenKind::Number, ".5"},     {TokenKind::Symbol, "<=>"},            {TokenKind::Symbol, "<>"},
      {TokenKind::Symbol, "!="},     {TokenKind::Symbol, "::"},             {TokenKind::Symbol, "||"},
      {TokenKind::End, ""}};
  // The size check runs first so that indexing both vectors in the loop stays in range; the
  // expected list ends with an End token, which the tokenizer appends after the last real token.
  ASSERT_EQ(t->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*t)[i].kind, want[i].first) << i;
    EXPECT_EQ((*t)[i].text, want[i].second) << i;
  }
}

TEST(SqlLexer, UnterminatedPiecesReportWhere) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"SELECT 'abc", "Unterminated string literal at line 1, column 8"},
      {"SELECT \"abc", "Unterminated quoted identifier at line 1, column 8"},
      {"SELECT\n `abc", "Unterminated quoted identifier at line 2, column 2"},
      {"SELECT 1 /* open", "Unterminated comment at line 1, column 10"},
      {"SELECT #", "Unexpected character '#' at line 1, column 8"},
      {"SELECT \x01", "Unexpected character byte 0x01 at line 1, column 8"},
  };
  for (const auto& c : cases) {
    auto t = tokenize(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error(), c.error);
  }
}

// Several cases put semicolons inside string literals or parentheses, so each text must still
// count as one statement, which a plain split on ';' would not give.
TEST(SqlParser, StatementKindsAreRecognised) {
  struct Case {
    const char* text;
    StatementKind kind;
  } cases[] = {
      {"UPDATE t SET a = 1", StatementKind::Update},
      {"insert into t values (1, 'a;b')", StatementKind::Insert},
      {"DELETE FROM t WHERE (a = ';')", StatementKind::Delete},
      {"CREATE TABLE t (a INT)", StatementKind::Create},
      {"drop table t", StatementKind::Drop},
      {"ALTER TABLE t ADD b INT", StatementKind::Alter},
      {"TRUNCATE t", StatementKind::Truncate},
      {"EXPLAIN SELECT 1", StatementKind::Explain},
      {"SHOW TABLES", StatementKind::Show},
      {"BEGIN", StatementKind::Transaction},
      {"MERGE INTO t USING s ON a = b", StatementKind::Merge},
      {"WITH x AS (SELECT 1) SELECT * FROM x", StatementKind::Query},
      {"(SELECT 1)", StatementKind::Query},
      {"VALUES (1), (2)", StatementKind::Query},
  };
  for (const auto& c : cases) {
    auto r = parse_sql(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    ASSERT_EQ(r->size(), 1u) << c.text;
    EXPECT_EQ((*r)[0].kind, c.kind) << c.text;
  }
  // Empty statements between semicolons are skipped: ";; SELECT ...; DELETE ...;" gives exactly
  // two statements, the second being the DELETE.
  auto several = parse_sql(";; SELECT a FROM t; DELETE FROM t;");
  ASSERT_TRUE(several.ok());
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ((*several)[1].kind, StatementKind::Delete);
  // A text holding only a comment and a semicolon parses successfully to an empty list rather than
  // failing.
  auto none = parse_sql("  -- only a comment\n ; ");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An unknown leading word fails with a message naming that word and its position.
  auto bad = parse_sql("FROB the table");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Expected an SQL statement, found FROB at line 1, column 1");
}

// Output normalizes keyword case, spacing and type names (decimal(10,2) becomes DECIMAL(10, 2))
// but keeps exactly the parentheses that were written, so "a OR b AND NOT c = 1" prints with none
// added and "(((x)))" keeps all three pairs.
TEST(SqlParser, PrecedenceAndForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a OR b AND NOT c = 1", "a OR b AND NOT c = 1"},
      {"1 + 2 * 3 - -x", "1 + 2 * 3 - -x"},
      {"x NOT BETWEEN 1 AND 2 AND y", "x NOT BETWEEN 1 AND 2 AND y"},
      {"x in (1, 'a', -2.5)", "x IN (1, 'a', -2.5)"},
      {"name NOT LIKE 'a%' ESCAPE '!'", "name NOT LIKE 'a%' ESCAPE '!'"},
      {"x is not null or y IS TRUE", "x IS NOT NULL OR y IS TRUE"},
      {"a IS DISTINCT FROM b", "a IS DISTINCT FROM b"},
      {"count(DISTINCT t.x) FILTER (WHERE x > 1)", "count(DISTINCT t.x) FILTER (WHERE x > 1)"},
      {"rank() OVER ( PARTITION BY a ORDER BY b  )", "rank() OVER (PARTITION BY a ORDER BY b)"},
      {"CASE WHEN a THEN 'x' ELSE 'it''s' END", "CASE WHEN a THEN 'x' ELSE 'it''s' END"},
      {"case a when 1 then 2 end", "CASE a WHEN 1 THEN 2 END"},
      {"CAST(a AS decimal(10,2)) + b::double precision", "CAST(a AS DECIMAL(10, 2)) + b::DOUBLE PRECISION"},
      {"DATE '2024-01-01' < d", "DATE '2024-01-01' < d"},
      {"\"My Col\" = `x``y` and s.t.a > 0", "\"My Col\" = `x``y` AND s.t.a > 0"},
      {"(((x)))", "(((x)))"},
      {"(a, b) = (1, 2)", "(a, b) = (1, 2)"},
      {"x IN (SELECT y FROM t) OR EXISTS (SELECT 1)", "x IN (SELECT y FROM t) OR EXISTS (SELECT 1)"},
      {"t.* ", "t.*"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_text(c.in), c.out) << c.in;
}

// Beyond normalizing (an alias written without AS gains AS, "OFFSET 3 ROWS" loses ROWS), each
// expected output must print back to itself unchanged.
TEST(SqlParser, QueriesPrintBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"select a, b as bb, sum(x) s from t where x > 1 group by a, b having s > 2 order by a desc limit 5",
       "SELECT a, b AS bb, sum(x) AS s FROM t WHERE x > 1 GROUP BY a, b HAVING s > 2 ORDER BY a DESC LIMIT 5"},
      {"SELECT DISTINCT * FROM s.t AS x LEFT OUTER JOIN u ON x.a = u.a, v",
       "SELECT DISTINCT * FROM s.t AS x LEFT OUTER JOIN u ON x.a = u.a, v"},
      {"SELECT a FROM t UNION ALL (SELECT b FROM u) ORDER BY 1 NULLS LAST LIMIT 1, 2",
       "SELECT a FROM t UNION ALL (SELECT b FROM u) ORDER BY 1 NULLS LAST LIMIT 1, 2"},
      {"SELECT t.* FROM t GROUP BY ALL OFFSET 3 ROWS FETCH FIRST 2 ROWS ONLY",
       "SELECT t.* FROM t GROUP BY ALL OFFSET 3 FETCH FIRST 2 ROWS ONLY"},
      {"with recursive c(n) as (select 1) select n from c limit all",
       "WITH RECURSIVE c (n) AS (SELECT 1) SELECT n FROM c LIMIT ALL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reprint(c.in), c.out) << c.in;
    // This second round checks that printing is a fixed point: reprinting already-printed text
    // changes nothing.
    EXPECT_EQ(reprint(c.out), c.out) << "second round: " << c.out;
  }
}

// The column names the first character of the offending token; at end of input it is one past the
// last character, so the 21-character "SELECT a FROM t WHERE" reports column 22, and in "SELECT a
// b c FROM t" the b is taken as an alias and c at column 12 is the error.
TEST(SqlParser, SyntaxErrorsNameTheSpot) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"SELECT FROM t", "Expected an expression, found FROM at line 1, column 8"},
      {"SELECT a FROM t WHERE", "Expected an expression, found end of input at line 1, column 22"},
      {"SELECT a b c FROM t", "Expected end of statement, found c at line 1, column 12"},
      {"SELECT (a FROM t", "Expected ')', found FROM at line 1, column 11"},
      {"SELECT a FROM t WHERE a IS 5", "Expected NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS, found 5 at line 1, column 28"},
  };
  for (const auto& c : cases) {
    auto r = parse_sql(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SqlParser, NestingLimitStopsDeepTexts) {
  // Builds n copies of open, then mid, then n copies of close; for example deep("(", "x", ")", 2)
  // gives "((x))".
  auto deep = [](std::string open, std::string mid, std::string close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += mid;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Within the limit: accepted.
  EXPECT_TRUE(parse_expression(deep("(", "x", ")", 100)).ok());
  // Beyond it, whichever way the depth builds up.
  std::vector<std::string> too_deep = {
      deep("(", "x", ")", 100000),
      deep("NOT ", "x", "", 100000),
      deep("- ", "1", "", 100000),
      deep("(SELECT ", "1", ")", 2000),
      deep("f(", "1", ")", 3000),
      deep("CASE WHEN ", "1", " THEN 1 END", 1000),
  };
  // Each form (parentheses, prefix NOT, unary minus, subqueries, function calls, CASE) must be
  // rejected with an error containing "nested too deeply" rather than crashing; only that phrase
  // is checked, so the wording around it may vary.
  for (const auto& text : too_deep) {
    auto r = parse_expression(text);
    // Only the first 40 characters are shown on failure, keeping the message short for texts of up
    // to 100000 repeats.
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();
  }
  // Nesting inside the right operand of a chain still counts.
  EXPECT_TRUE(parse_expression("a OR " + deep("(", "x", ")", 126)).ok());
  EXPECT_FALSE(parse_expression("a OR " + deep("(", "x", ")", 127)).ok());
  // The same holds inside an addition chain with a term on each side of the deep operand.
  EXPECT_FALSE(parse_expression("1 + " + deep("(", "x", ")", 127) + " + 1").ok());
}

// A chain of left-associative operators is as deep as its deepest term, not as
// long as the text: flat lists of any length parse, print back and free
// without recursing once per term.
TEST(SqlParser, LongChainsAreNotNesting) {
  // Joins n copies of term with op between them, giving n - 1 operators; chain("1", " + ", 3) is
  // "1 + 1 + 1".
  auto chain = [](const std::string& term, const std::string& op, int n) {
    std::string s = term;
    for (int i = 1; i < n; ++i) s += op + term;
    return s;
  };
  struct Case {
    std::string text;
    std::string printed_start;
  } cases[] = {
      {chain("a = 1", " OR ", 128), "a = 1 OR a = 1 OR "},
      {chain("a = 1", " OR ", 129), "a = 1 OR a = 1 OR "},
      {chain("1", " + ", 200), "1 + 1 + 1"},
      {chain("x", " - ", 1000), "x - x - x"},
      {chain("(b AND c)", " OR ", 1000), "(b AND c) OR (b AND c)"},
      {chain("a > 1 AND b < 2", " OR ", 5000), "a > 1 AND b < 2 OR a > 1"},
      {chain("a", " || ", 100000), "a || a || a"},
      {chain("a = 1", " OR ", 100000), "a = 1 OR a = 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_expression(c.text);
    ASSERT_TRUE(r.ok()) << c.text.substr(0, 40) << ": " << r.error();
    // Whether the chain has 128 or 100000 terms, the recorded depth stays at most 4, so depth
    // follows the deepest term rather than the number of operators.
    EXPECT_LE((*r)->depth, 4u) << c.text.substr(0, 40);
    const std::string printed = print_expr(**r);
    // The printed text must equal the input exactly, so the printer neither adds parentheses to a
    // left-nested chain nor drops the written "(b AND c)" ones.
    EXPECT_EQ(printed, c.text);
    // rfind with position 0 can only match at the start, so a result of 0 means printed starts
    // with printed_start.
    EXPECT_EQ(printed.rfind(c.printed_start, 0), 0u);
  }
  // Mixed precedence: AND binds tighter inside an OR chain, left to right.
  EXPECT_EQ(expr_text("a OR b AND c OR d"), "a OR b AND c OR d");
  auto mixed = parse_expression("1 - 2 - 3");
  ASSERT_TRUE(mixed.ok());
  // The top node's first argument is its left operand; its being Binary and printing as "1 - 2"
  // shows subtraction groups to the left.
  ASSERT_EQ((*mixed)->args[0]->kind, ExprKind::Binary);  // (1 - 2) - 3
  EXPECT_EQ(print_expr(*(*mixed)->args[0]), "1 - 2");

  // Set operations chain the same way, in whole statements.
  std::string unions = "SELECT 1";
  // Odd i appends " UNION SELECT 1" and even i " UNION ALL SELECT 2", so the first step (i = 0) is
  // UNION ALL and the statement carries 100000 set operations.
  for (int i = 0; i < 100000; ++i) unions += i % 2 ? " UNION SELECT 1" : " UNION ALL SELECT 2";
  auto u = parse_sql(unions);
  ASSERT_TRUE(u.ok()) << u.error();
  // The single statement must print back byte for byte, so the long set chain is also parsed and
  // printed without losing any term.
  EXPECT_EQ(print_statement((*u)[0]), unions);
  // The same flat-chain handling must hold for a 100000-term OR inside a WHERE clause that is
  // followed by ORDER BY.
  std::string where = "SELECT a FROM t WHERE " + chain("a = 1", " OR ", 100000) + " ORDER BY a";
  auto w = parse_sql(where);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(print_statement((*w)[0]), where);
}

// Two hundred hostile texts: none may crash, every accepted one must print
// back to text that parses to the same print.
TEST(SqlParser, HostileTextsNeverCrash) {
  std::vector<std::string> texts;
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Each n adds nine texts; 127, 128 and 129 sit at the nesting boundary, and 500 and 20000 lie
  // far past it, in both accepted and rejected shapes.
  for (int n : {1, 50, 127, 128, 129, 500, 20000}) {
    texts.push_back("SELECT a FROM t WHERE " + repeat("(", n) + "a > 1" + repeat(")", n));
    texts.push_back("SELECT a FROM t WHERE " + repeat("NOT ", n) + "a > 1");
    texts.push_back("SELECT " + repeat("-", n) + "1 FROM t");
    texts.push_back("SELECT a FROM t WHERE a > " + repeat("1 + ", n) + "1");
    texts.push_back("SELECT a FROM t WHERE a IN (" + repeat("1, ", n) + "2)");
    texts.push_back(repeat("(", n) + "SELECT a FROM t" + repeat(")", n));
    texts.push_back("SELECT a FROM t WHERE " + repeat("a = 1 OR ", n) + "a = 2");
    texts.push_back("SELECT " + repeat("SUM(", n) + "a" + repeat(")", n) + " FROM t");
    // Opening parentheses are never closed, so this text must fail to parse without a crash.
    texts.push_back("SELECT a FROM t WHERE " + repeat("(", n) + "a > 1");  // unbalanced
  }
  // These values go past the signed and unsigned 64-bit ranges, overflow or underflow a double's
  // exponent, or use leading zeros or a bare trailing dot.
  const char* numbers[] = {"99999999999999999999999999999", "1e999", "-1e999", "1e-999", "0.0000000000000000001",
                           "18446744073709551615", "18446744073709551616", "9223372036854775808",
                           "-9223372036854775809", "00000000000000000000000001", "1.", ".1e5"};
  for (const char* num : numbers) {
    texts.push_back(std::string("SELECT a FROM t WHERE a > ") + num);
    texts.push_back(std::string("SELECT a FROM t WHERE a = -") + num);
    texts.push_back(std::string("SELECT a FROM t LIMIT ") + num);
    texts.push_back(std::string("SELECT a FROM t WHERE a BETWEEN -") + num + " AND " + num);
  }
  const char* broken[] = {"SELECT 'abc",      "SELECT \"abc",         "SELECT `abc",
                          "SELECT a FROM t WHERE name = 'x''",      "SELECT 1 /* never closed",
                          "SELECT a FROM t WHERE a = '",            "'",
                          "\"",               "`",                    "/*",
                          "--",               "",                     ";",
                          "SELECT",           "SELECT a FROM",        "SELECT a FROM t WHERE",
                          "SELECT a FROM t ORDER BY",               "SELECT a FROM t LIMIT",
                          "SELECT a FROM t GROUP BY",               "SELECT CASE",
                          "SELECT CAST(a AS",  "SELECT a FROM t WHERE a IN (",
                          "SELECT a FROM t WHERE a BETWEEN 1",      "SELECT a FROM t WHERE a NOT",
                          "SELECT a FROM t WHERE a IS",             "SELECT a.",
                          "SELECT a FROM t.",  "SELECT (SELECT",     "WITH",
                          "SELECT COUNT(",     "SELECT a FROM t WHERE x LIKE",
                          "SELECT a FROM t JOIN"};
  for (const char* b : broken) texts.push_back(b);
  const char* unicode[] = {
      "SELECT \xC2\xA0" "a FROM t",                 // no-break space
      "SELECT \xE2\x80\xAE" "a FROM t",          // right-to-left override
      "SELECT \xF0\x9F\x98\x80 FROM t",          // emoji as a name
      "SELECT a FROM t WHERE name = '\xF0\x9F\x98\x80'",
      "SELECT \"\xE5\x90\x8D\xE5\x89\x8D\" FROM t",
      "\xEF\xBB\xBFSELECT a FROM t",             // byte order mark
      "SELECT a FROM t WHERE a = 1\xE2\x80\xA8",  // line separator
      "SELECT \xFF\xFE" " FROM t",                  // not UTF-8 at all
      "SELECT a\xC3" " FROM t",                     // truncated sequence
      "SELECT a FROM t WHERE name LIKE '%\xCC\x81%'",
      "SELECT `\xE2\x80\x8B" "` FROM t",            // zero-width space in quotes
  };
  for (const char* u : unicode) texts.push_back(u);
  // Building through std::string keeps the three NUL bytes inside the literal; a const char*
  // literal would end at the first one.
  texts.push_back(std::string("SELECT a FROM t WHERE name = '") + std::string(3, '\0') + "'");
  texts.push_back(std::string("SELECT a FROM t WHERE a IN (") + std::string(1, '\0') + ")");
  // Token soup from a fixed seed.
  const char* pieces[] = {"SELECT", "FROM", "WHERE", "(", ")", ",", "a", "t", "1", "'x'", "\"y\"", "AND",
                          "OR", "NOT", "=", "<", ">=", "<>", "*", "+", "-", "IN", "BETWEEN", "LIKE",
                          "GROUP", "BY", "ORDER", "LIMIT", "HAVING", "SUM", "COUNT", "CASE", "WHEN",
                          "THEN", "END", "IS", "NULL", ";", ".", "::", "AS", "UNION", "DESC"};
  // A fixed seed makes the token soup identical on every run, so a failing text can be reproduced.
  std::mt19937 rng(7);
  while (texts.size() < 200) {
    std::string s = "SELECT";
    // Each soup text has between 1 and 30 pieces after the SELECT; the loop adds texts only until
    // the total reaches 200, so the soup fills whatever the fixed lists left over.
    int len = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < len; ++i) {
      s += ' ';
      s += pieces[rng() % std::size(pieces)];
    }
    texts.push_back(s);
  }
  ASSERT_GE(texts.size(), 200u);

  // A three-row frame with an integer column a and a text column name, including a four-byte UTF-8
  // value, gives execute_sql a table to run the hostile texts against.
  std::vector<Column> cols;
  cols.push_back(make_i64_column(std::vector<int64_t>{1, 2, 3}));
  cols.push_back(make_text_column({"x", "y", "\xF0\x9F\x98\x80"}));
  auto frame = frame_from_block(make_block({"a", "name"}, std::move(cols)));
  ASSERT_TRUE(frame.ok());

  for (const auto& text : texts) {
    auto parsed = parse_sql(text);
    if (parsed.ok()) {
      std::string once;
      // Every printed statement ends with ";" so the joined text parses again as the same
      // sequence; once must then equal twice, proving the print is a fixed point.
      for (const auto& s : *parsed) once += print_statement(s) + ";";
      auto again = parse_sql(once);
      ASSERT_TRUE(again.ok()) << once << ": " << again.error();
      std::string twice;
      for (const auto& s : *again) twice += print_statement(s) + ";";
      EXPECT_EQ(once, twice);
    }
    // Execution runs on every text, whether or not it parsed; any outcome is allowed, and a
    // successful result must carry a schema.
    auto r = execute_sql(*frame, text);  // any outcome but a crash
    if (r.ok()) {
      EXPECT_TRUE(r->schema != nullptr);
    }
  }
}
