// The scanner against the tree reader: both must accept exactly the same
// texts, and the scanner's writers must give the bytes write_value gives for
// the parsed tree.
#include "engine/base/json_scan.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

using namespace sorvan;

namespace {

// What the JSON column functions write for a value: a string's content, any
// other value in compact form with canonical numbers.
std::string tree_element(const json::Value& v) {
  if (v.is_string()) return v.text;
  std::string out;
  json::write_value(out, v, true);
  return out;
}

// The document rebuilt through the pull interface only (keys, items,
// scalars), in the compact canonical form; false when the scanner refuses
// it.
bool pull_write(json::Scanner& s, std::string& out) {
  json::Kind kind;
  if (!s.peek(kind)) return false;
  if (kind == json::Kind::Object) {
    if (!s.open_object()) return false;
    out.push_back('{');
    bool first = true;
    json::Slice key;
    while (s.next_key(key)) {
      if (!first) out.push_back(',');
      first = false;
      std::string name;
      json::append_decoded(name, key);
      json::write_string(out, name);
      out.push_back(':');
      if (!pull_write(s, out)) return false;
    }
    out.push_back('}');
    return !s.failed();
  }
  if (kind == json::Kind::Array) {
    if (!s.open_array()) return false;
    out.push_back('[');
    bool first = true;
    while (s.next_item()) {
      if (!first) out.push_back(',');
      first = false;
      if (!pull_write(s, out)) return false;
    }
    out.push_back(']');
    return !s.failed();
  }
  json::Slice v;
  if (!s.value(v)) return false;
  if (v.kind == json::Kind::String) {
    std::string text;
    json::append_decoded(text, v);
    json::write_string(out, text);
  } else {
    json::append_compact(out, v.text);
  }
  return true;
}

// The value at a key path as the tree gives it: each segment takes the
// last member of that name; nullopt when the path finds nothing.
std::optional<const json::Value*> tree_at(const json::Value& root, const std::vector<std::string>& path) {
  const json::Value* at = &root;
  for (const std::string& seg : path) {
    const json::Value* next = nullptr;
    if (at->is_object())
      for (std::size_t i = 0; i < at->keys.size(); ++i)
        if (at->keys[i] == seg) next = &at->items[i];
    if (!next) return std::nullopt;
    at = next;
  }
  return at;
}

// find_path against the tree reader on one text and path: the same verdict
// on the text, the same value found (kind and element text), a slice that
// reads back as that value.
void path_agrees(const std::string& text, const std::vector<std::string>& path) {
  SCOPED_TRACE(::testing::Message() << "path: " << ::testing::PrintToString(path));
  auto tree = json::parse(text);
  const std::vector<std::string_view> segs(path.begin(), path.end());
  json::Slice found;
  bool have = true;
  const bool ok = json::find_path(text, segs, found, have);
  ASSERT_EQ(ok, tree.ok());
  if (!ok) return;
  const auto want = tree_at(*tree, path);
  ASSERT_EQ(have, want.has_value());
  if (!have) return;
  EXPECT_EQ(found.kind, (*want)->kind);
  EXPECT_TRUE(json::valid(found.text));
  std::string element, compact, canonical;
  if (found.kind != json::Kind::Null) {
    json::append_element(element, found);
    EXPECT_EQ(element, tree_element(**want));
  }
  json::append_compact(compact, found.text);
  json::write_value(canonical, **want, true);
  EXPECT_EQ(compact, canonical);
}

// Checks one text four ways: whole-value scan, the writers, the pull
// interface and the path finder. Returns whether the tree reader accepted it.
bool agree(const std::string& text, int max_depth = json::kMaxDepth) {
  SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(text));
  auto tree = json::parse(text, max_depth);
  EXPECT_EQ(json::valid(text, max_depth), tree.ok());
  if (max_depth == json::kMaxDepth)
    for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
             {}, {"a"}, {"a", "b"}, {"k"}, {""}, {"a", "a"}, {"k\"", "b"}})
      path_agrees(text, path);

  json::Scanner whole(text, max_depth);
  json::Slice v;
  const bool scanned = whole.value(v) && whole.finish();
  EXPECT_EQ(scanned, tree.ok());

  json::Scanner pull(text, max_depth);
  std::string rebuilt;
  const bool pulled = pull_write(pull, rebuilt) && pull.finish();
  EXPECT_EQ(pulled, tree.ok());

  if (!tree.ok() || !scanned) return tree.ok();
  EXPECT_EQ(v.kind, tree->kind);
  std::string element;
  json::append_element(element, v);
  if (!tree->is_null()) {
    EXPECT_EQ(element, tree_element(*tree));
  }
  std::string compact, want;
  json::append_compact(compact, v.text);
  json::write_value(want, *tree, true);
  EXPECT_EQ(compact, want);
  if (pulled) {
    EXPECT_EQ(rebuilt, want);
  }
  // A plain slice is already in written form.
  if (v.plain) {
    EXPECT_EQ(v.kind == json::Kind::String ? std::string(v.inner()) : std::string(v.text), element);
  }
  return true;
}

TEST(JsonScan, AgreesWithTheTreeReaderOnTrickyTexts) {
  const std::string nested = R"({"a":{"b":[1, 2.50, -0, "x\n", {"c" : null}]}})";
  const std::vector<std::string> texts = {
      // strings and escapes
      R"("plain")", R"("")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u00e9\u0041\u001f\u007f\u0000")",
      R"("\ud83d\ude00")", R"("\uD83D\uDE00 and \u20AC")", R"("\u0022\u005c")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "\"\x7F\"", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\ud83d\")", R"("\u12")",
      R"("\u12G4")", R"("\x")", R"("\)", "\"tab\there\"", "\"nl\nhere\"", "\"\xC3\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xC0\xAF\"", "\"\xFF\"", "\"open", "\"",
      // numbers
      "0", "-0", "-0.0", "1.50", "1e2", "1E+2", "-1.0e-2", "0.1", "1e400", "-1e400", "1e-400", "-1e-400", "1e21", "1e15",
      "123456789012345678", "1234567890123456789", "9223372036854775807", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1" + std::string(300, '0'), "1" + std::string(400, '0'), "-1" + std::string(400, '0'), "0." + std::string(400, '1'),
      "01", "-01", "1.", "2.e3", ".5", "-", "+1", "1e", "1e+", "0x10", "1.5e3.2", "--1", "-a",
      // literals
      "true", "false", "null", "tru", "nulll", "True", "nul", "fals",
      // containers
      "[]", "[ ]", "{}", "{ }", "[1,2,]", "[,1]", "[1 2]", "[1,,2]", R"({"a":1,})", R"({"a" 1})", "{a:1}",
      R"({"a":1 "b":2})", "[1]]", "[[1]", "{", "[", R"({"a":)", R"({"a")", R"({"a":1)", R"({"a":1,"a":2})",
      R"({"\u0061":1,"\"q":2,"a\/b":3,"\ud83d\ude00":4})", R"([{"k":[true,false,null]},[],{}])", nested,
      R"({"a":[1,2]]})", R"({"a":{"b":1}})", R"([1}])", R"({"a":1])",
      // whitespace around and inside
      " \t\r\n[ 1 , { \"k\" : \"v\" } ]\n", "  \"s\"  ", "1 2", "", "   ", "\f1", "1\f", std::string("[1]\0", 4), std::string("\0", 1), std::string("\"a\0b\"", 5),
      "{\"a\" :\n 1.0 }",
  };
  for (const std::string& t : texts) agree(t);
}

// Strings are searched eight bytes at a time: each byte that ends the plain
// run (quote, backslash, control byte, byte >= 0x80), and the bytes around its
// cut-offs (0x1F / 0x20, 0x7F / 0x80, '!' and '[' / ']' beside the quote and
// backslash), at every position of a long string, read as the tree reader reads them.
TEST(JsonScan, EveryBytePositionInLongStrings) {
  const std::string bytes[] = {"\"", "\\n", "\\u0041", "\\q", "\x1F", "\x01", " ", "\x7F", "!", "#", "[", "]",
                               "\xC3\xA9", "\xC3", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\x80"};
  for (const std::string& b : bytes)
    for (std::size_t at = 0; at < 19; ++at)
      for (std::size_t tail : {0, 1, 7, 8, 9, 20}) {
        const std::string text = "\"" + std::string(at, 'a') + b + std::string(tail, 'z') + "\"";
        SCOPED_TRACE(::testing::PrintToString(text));
        agree(text);
        agree("{\"k\":" + text + ",\"" + std::string(at, 'b') + b + "\":1}");
      }
}

TEST(JsonScan, DepthLimitMatches) {
  for (int depth : {1, 2, 127, 128, 129, 300}) {
    agree(std::string(depth, '[') + std::string(depth, ']'));
    std::string obj;
    for (int i = 0; i < depth; ++i) obj += "{\"a\":";
    obj += "1" + std::string(depth, '}');
    agree(obj);
  }
  // A lower limit given by the caller holds too, through the pull interface.
  EXPECT_TRUE(agree("[[1]]", 2));
  EXPECT_FALSE(agree("[[[1]]]", 2));
  EXPECT_FALSE(agree(R"({"a":{"b":{}}})", 2));
}

// The path finder reads the whole text and follows the path in the same
// pass: every fault anywhere in the text refuses it, wherever the path ends.
TEST(JsonScan, FindPathCases) {
  struct Case {
    std::string text;
    std::vector<std::string> path;
    bool valid;
    std::optional<std::string> found;  // the slice's text
  };
  const std::string deep127 = [] {
    std::string t;
    for (int i = 0; i < 127; ++i) t += R"({"a":)";
    return t + "[1]" + std::string(127, '}');
  }();
  const std::string deep129 = [] {
    std::string t;
    for (int i = 0; i < 129; ++i) t += R"({"a":)";
    return t + "1" + std::string(129, '}');
  }();
  const std::vector<Case> cases = {
      {R"({"user":{"name":"u7","score":3}})", {"user", "name"}, true, R"("u7")"},
      {R"( { "user" : { "name" : "u7" } } )", {"user", "name"}, true, R"("u7")"},
      {R"({"user":{"name":{"x":[1, 2]}}})", {"user", "name"}, true, R"({"x":[1, 2]})"},
      {R"({"user":{"name":null}})", {"user", "name"}, true, "null"},
      // truncated, or the path found before the fault
      {R"({"user":{"name":"u7")", {"user", "name"}, false, std::nullopt},
      {R"({"user":{"name":"u7"},"ok":tru})", {"user", "name"}, false, std::nullopt},
      {R"({"user":{"name":"u7)", {"user", "name"}, false, std::nullopt},
      {R"({"user":{"name":"u7"}},)", {"user", "name"}, false, std::nullopt},
      // trailing garbage, two documents
      {R"({"user":{"name":"u7"}} x)", {"user", "name"}, false, std::nullopt},
      {R"({"a":1}{"a":2})", {"a"}, false, std::nullopt},
      {R"({"a":1})" + std::string("\0", 1), {"a"}, false, std::nullopt},
      // bad escapes and bad UTF-8, in keys and values
      {R"({"a":"\x","b":1})", {"b"}, false, std::nullopt},
      {R"({"a\q":1,"b":1})", {"b"}, false, std::nullopt},
      {R"({"a":"\ud83d","b":1})", {"b"}, false, std::nullopt},
      {"{\"a\":\"\xC3\",\"b\":1}", {"b"}, false, std::nullopt},
      {"{\"\xFF\":1,\"b\":1}", {"b"}, false, std::nullopt},
      {"{\"b\":1,\"c\":\"\xED\xA0\x80\"}", {"b"}, false, std::nullopt},
      {"{\"b\":\"\xC3\xA9\"}", {"b"}, true, "\"\xC3\xA9\""},
      // nesting at and past the depth limit
      {deep127, {"a", "b"}, true, std::nullopt},
      {deep127, {"a", "a", "a", "a"}, true, deep127.substr(20, deep127.size() - 24)},
      {deep129, {"a"}, false, std::nullopt},
      {std::string(128, '[') + std::string(128, ']'), {"a"}, true, std::nullopt},
      {std::string(129, '[') + std::string(129, ']'), {}, false, std::nullopt},
      // a key given twice: the last member counts, also when it ends the path early
      {R"({"a":1,"a":2})", {"a"}, true, "2"},
      {R"({"a":{"b":1},"a":{"c":2}})", {"a", "b"}, true, std::nullopt},
      {R"({"a":{"c":2},"a":{"b":1}})", {"a", "b"}, true, "1"},
      {R"({"a":{"b":1},"a":5})", {"a", "b"}, true, std::nullopt},
      {R"({"a":{"b":1,"b":null}})", {"a", "b"}, true, "null"},
      // the same name off the path: in another member, in an array, deeper
      {R"({"x":{"b":1},"a":{"c":2}})", {"a", "b"}, true, std::nullopt},
      {R"({"b":1,"a":{"c":{"b":3}}})", {"a", "b"}, true, std::nullopt},
      {R"({"a":[{"b":1}],"b":2})", {"a", "b"}, true, std::nullopt},
      {R"({"a":{"a":{"a":7}}})", {"a", "a"}, true, R"({"a":7})"},
      // escaped key names match their decoded text, an escaped look-alike does not
      {R"({"\u0061":{"b":"esc"}})", {"a", "b"}, true, R"("esc")"},
      {R"({"a\"b":1})", {"a\"b"}, true, "1"},
      {R"({"\u00e9":2})", {"\xC3\xA9"}, true, "2"},
      {R"({"\ud83d\ude00":3})", {"\xF0\x9F\x98\x80"}, true, "3"},
      {R"({"a\\":1})", {"a"}, true, std::nullopt},
      {R"({"\u0061b":1})", {"a"}, true, std::nullopt},
      // empty objects and empty keys
      {"{}", {"a"}, true, std::nullopt},
      {R"({"a":{}})", {"a", "b"}, true, std::nullopt},
      {R"({"a":{}})", {"a"}, true, "{}"},
      {R"({"":{"":0}})", {"", ""}, true, "0"},
      // roots that are not objects
      {"[1]", {"a"}, true, std::nullopt},
      {R"("a")", {"a"}, true, std::nullopt},
      {"7", {"a"}, true, std::nullopt},
      {"null", {"a"}, true, std::nullopt},
      {"[1,]", {"a"}, false, std::nullopt},
      {"", {"a"}, false, std::nullopt},
      {"   ", {}, false, std::nullopt},
      // the empty path gives the whole value, blanks trimmed
      {" [1, 2] ", {}, true, "[1, 2]"},
      {"-0", {}, true, "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.text) << " @ " << ::testing::PrintToString(c.path));
    const std::vector<std::string_view> segs(c.path.begin(), c.path.end());
    json::Slice found;
    bool have = true;
    EXPECT_EQ(json::find_path(c.text, segs, found, have), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(have, c.found.has_value());
    if (have && c.found) {
      EXPECT_EQ(found.text, *c.found);
    }
    path_agrees(c.text, c.path);
  }
}

TEST(JsonScan, MembersComeOutAsSlicesInOrder) {
  json::Scanner s(R"( {"a": "x\ty", "b" : [1, 2], "a": -0, "e\u0301": {"z": 1.50}} )");
  json::Kind kind;
  ASSERT_TRUE(s.peek(kind));
  ASSERT_EQ(kind, json::Kind::Object);
  ASSERT_TRUE(s.open_object());
  std::vector<std::string> keys, texts, elements;
  json::Slice key, v;
  std::string scratch;
  while (s.next_key(key)) {
    ASSERT_TRUE(s.value(v));
    std::string k, e;
    json::append_decoded(k, key);
    json::append_element(e, v);
    keys.push_back(k);
    texts.emplace_back(v.text);
    elements.push_back(e);
  }
  EXPECT_TRUE(s.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "e\xCC\x81"}));
  EXPECT_EQ(texts, (std::vector<std::string>{R"("x\ty")", "[1, 2]", "-0", R"({"z": 1.50})"}));
  EXPECT_EQ(elements, (std::vector<std::string>{"x\ty", "[1,2]", "0", R"({"z":1.5})"}));
  json::Slice escaped_key;
  json::Scanner k(R"({"e\u0301":1})");
  ASSERT_TRUE(k.open_object() && k.next_key(escaped_key));
  EXPECT_TRUE(json::decoded_equals(escaped_key, "e\xCC\x81", scratch));
  EXPECT_FALSE(json::decoded_equals(escaped_key, "e", scratch));
}

TEST(JsonScan, FaultsStick) {
  // A fault met anywhere makes finish() fail, even when the caller stops
  // reading before the end.
  json::Scanner s(R"({"a":1,"b":tru})");
  ASSERT_TRUE(s.open_object());
  json::Slice key;
  ASSERT_TRUE(s.next_key(key));
  ASSERT_TRUE(s.skip());
  ASSERT_TRUE(s.next_key(key));
  EXPECT_FALSE(s.skip());
  EXPECT_TRUE(s.failed());
  EXPECT_FALSE(s.next_key(key));
  EXPECT_FALSE(s.finish());
  // Stopping inside an open container is not a whole document.
  json::Scanner open(R"([1,2])");
  ASSERT_TRUE(open.open_array() && open.next_item() && open.skip());
  EXPECT_FALSE(open.finish());
}

// Random documents, most of them damaged by a few byte edits.
std::string random_value(std::mt19937& rng, int depth) {
  static const std::vector<std::string> scalars = {
      "0", "-0", "7", "-12", "1.50", "1e2", "2E-3", "-0.0", "18446744073709551616", "1e400", "true", "false", "null",
      R"("")", R"("ab")", R"("\n\u00e9")", R"("\ud83d\ude00")", R"("\/\\\"")", "\"\xC3\xA9\"", R"("\u001f")"};
  static const std::vector<std::string> blanks = {"", "", "", " ", "\n", "\t ", "\r\n"};
  auto blank = [&] { return blanks[rng() % blanks.size()]; };
  const unsigned pick = rng() % 10;
  if (depth > 4 || pick < 5) return scalars[rng() % scalars.size()];
  const std::size_t n = rng() % 4;
  std::string out;
  if (pick < 8) {
    out = "[" + blank();
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," + blank() : "") + random_value(rng, depth + 1) + blank();
    return out + "]";
  }
  static const std::vector<std::string> keys = {R"("a")", R"("b")", R"("\u0061")", R"("")", R"("k\"")"};
  out = "{" + blank();
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? "," + blank() : "") + keys[rng() % keys.size()] + blank() + ":" + blank() + random_value(rng, depth + 1);
  return out + blank() + "}";
}

TEST(JsonScan, AgreesOnRandomDamagedDocuments) {
  std::mt19937 rng(20261213);
  static const std::string bytes = "{}[],:\" \\u0123456789eE.-+tfnalrs\x01\x80\xC3\xA9\xFF";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = random_value(rng, 0);
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), bytes[rng() % bytes.size()]); break;
        default: t[at] = bytes[rng() % bytes.size()]; break;
      }
    }
    accepted += agree(t);
    if (::testing::Test::HasFailure()) break;
  }
  // Both sides of the grammar are exercised.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
}

}  // namespace
