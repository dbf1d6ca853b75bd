// A JSON reader that builds nothing, for work that reads a few members of
// many small documents (a path in each row, each row's object split into
// columns) where building a tree per document would cost more than reading
// it.
//
// The scanner checks text exactly as json::parse does (same grammar, depth
// limit, number range and UTF-8 rule: the two accept the same texts) but
// keeps no positions and allocates nothing; values come out as slices of the
// text. The writers below turn a slice of checked text into the same bytes
// json::write_value gives for the parsed value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/json.h"

namespace sorvan::json {

// A value as it stands in the text.
struct Slice {
  Kind kind = Kind::Null;
  bool escaped = false;   // a string holding a backslash escape
  // The text is already in written form: a string without escapes, an
  // integer other than -0, a boolean, null, or a container holding only
  // such values and no whitespace.
  bool plain = false;
  std::string_view text;  // the literal; a string's with its quotes

  // A string's content between its quotes, escapes not resolved.
  std::string_view inner() const { return text.substr(1, text.size() - 2); }
};

// A pull reader over one JSON text. Values are read in document order:
// value() / skip() read a whole value; open_object() / open_array() enter
// the container that comes next, then next_key() / next_item() move through
// it (each returns false once the container closes). Any fault makes every
// later call return false and failed() true.
//
//   Scanner s(text);
//   Kind k;
//   if (s.peek(k) && k == Kind::Object && s.open_object())
//     for (Slice key; s.next_key(key);) s.skip();
//   bool whole = s.finish();  // one valid document, nothing after it
class Scanner {
 public:
  explicit Scanner(std::string_view text, int max_depth = kMaxDepth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), max_depth_(max_depth) {}

  // The kind of value that starts at the next non-blank byte; false at the
  // end of the text or at a byte that starts no value.
  bool peek(Kind& kind);
  // Reads the next value in full.
  bool value(Slice& out);
  bool skip() {
    Slice s;
    return value(s);
  }
  // Enters the object or array that comes next.
  bool open_object() { return open('{'); }
  bool open_array() { return open('['); }
  // Reads the next member's key and its colon in the innermost open object,
  // leaving the scanner before the member's value; false when the object
  // closes here.
  bool next_key(Slice& key);
  // Moves to the next element of the innermost open array; false when the
  // array closes here.
  bool next_item();
  bool failed() const { return failed_; }
  // True when nothing failed, every container opened was closed, and only
  // whitespace follows.
  bool finish();

 private:
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;  // containers open through open()
  int max_depth_;
  uint32_t changes_ = 0;  // things met that writing changes (see Slice::plain)
  bool first_ = false;  // the innermost open container has had no entry yet
  bool failed_ = false;

  bool fail() {
    failed_ = true;
    return false;
  }
  // Position updates go through locals: a store to i_ could alias the bytes
  // read, which would keep every step of a loop in memory.
  void skip_ws() {
    if (i_ >= n_) return;
    unsigned char c = p_[i_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    std::size_t i = i_ + 1;
    const unsigned char* p = p_;
    const std::size_t n = n_;
    while (i < n) {
      c = p[i];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') ++i;
      else break;
    }
    i_ = i;
    ++changes_;
  }
  bool open(char bracket);
  bool close(char bracket);
  bool scan(Slice& out, int depth);
  bool scan_string(bool& escaped);
  bool scan_number(bool& integral);
  bool scan_literal(std::string_view word);
  bool scan_container(char close, int depth);
};

// True when `text` is one JSON value that json::parse accepts.
bool valid(std::string_view text, int max_depth = kMaxDepth);

// Checks `text` in full as valid() does (at the default depth limit) and, in the same pass, finds the
// value at a key path: path[0] names a member of the root object, path[1] a
// member of that member, and so on (arrays are not entered). Where an object
// names a key more than once, its last member counts, even when the path
// goes on inside an earlier one only. Returns false when the text is not one
// valid value; else `have` tells whether the path led to a value, `found`
// being that value (the whole text, blanks trimmed, for an empty path).
// Allocates nothing.
bool find_path(std::string_view text, std::span<const std::string_view> path, Slice& found, bool& have);

// --- writing slices of checked text -------------------------------------------
// These trust their input to be a value the scanner accepted.

// Appends a string's content with its escapes resolved.
void append_decoded(std::string& out, const Slice& s);
// The string's decoded content equals `want`; `scratch` holds decoded text
// when the string has escapes.
bool decoded_equals(const Slice& s, std::string_view want, std::string& scratch);
// Appends the value as write_value(out, parse(text), true) would: compact,
// strings re-escaped in the standard form, integers as integers ("-0" as
// "0"), other numbers in shortest round-trip form.
void append_compact(std::string& out, std::string_view text);
// The element text of a value other than null: a string's decoded content,
// anything else its compact form.
void append_element(std::string& out, const Slice& v);

}  // namespace sorvan::json
