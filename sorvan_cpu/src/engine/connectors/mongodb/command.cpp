/*
 * Turns a JSON command into a BSON document, runs it on one database through a client made for
 * this call, and reduces the reply to one integer. execute_mongodb opens the session, parses the
 * text, converts it through json_to_bson_document (which recurses through append_members and
 * append_value), rejects an empty document, runs the command and returns reply_number of the
 * reply. Each failing step returns its error at once, and the Session, Database and ScopedBson
 * objects release themselves on every return.
 */
#include "engine/connectors/mongodb/command.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/connectors/mongodb/client.h"

namespace sorvan::mongodb {

namespace {

// The literal is split so the hex escape ends before "BSON"; joined, the B would be read as part
// of the last escape.
constexpr std::string_view kWrap = "JSON\xE2\x86\x92" "BSON failed: ";

Error conversion_error(std::string text) { return make_error(ErrorKind::InvalidInput, std::string(kWrap) + text); }

// Names the BSON type a top-level value would have become, for the "got {type}" message; integers
// are named Int64 because they are always appended as int64.
const char* bson_type_name(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Array: return "Array";
    case json::Kind::String: return "String";
    case json::Kind::Bool: return "Boolean";
    case json::Kind::Null: return "Null";
    case json::Kind::Number: return v.is_integer ? "Int64" : "Double";
    case json::Kind::Object: return "Document";
  }
  return "Null";
}

Status append_value(bson_t* doc, std::string_view key, const json::Value& v);

// Array members get the keys "0", "1", and so on; key and len are used rather than buf, since the
// call may point key at a string of its own. The first failing member stops the loop.
Status append_members(bson_t* doc, const json::Value& v) {
  if (v.is_object()) {
    for (std::size_t i = 0; i < v.items.size(); ++i) SV_TRY(append_value(doc, v.keys[i], v.items[i]));
  } else {
    char buf[16];
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const char* key = nullptr;
      const std::size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof buf);
      SV_TRY(append_value(doc, std::string_view(key, len), v.items[i]));
    }
  }
  return ok_status();
}

Status append_value(bson_t* doc, std::string_view key, const json::Value& v) {
  // BSON keys end at a NUL byte, so such a key would be cut short.
  if (key.find('\0') != std::string_view::npos) return conversion_error("a key holds a NUL byte");
  const int klen = static_cast<int>(key.size());
  bool ok = true;
  switch (v.kind) {
    case json::Kind::Null: ok = bson_append_null(doc, key.data(), klen); break;
    case json::Kind::Bool: ok = bson_append_bool(doc, key.data(), klen, v.boolean); break;
    case json::Kind::String:
      ok = bson_append_utf8(doc, key.data(), klen, v.text.data(), static_cast<int>(v.text.size()));
      break;
    case json::Kind::Number:
      if (v.is_integer) {
        if (!v.fits_i64) return conversion_error(fmt::format("the integer {} does not fit a signed 64-bit integer", v.text));
        ok = bson_append_int64(doc, key.data(), klen, v.int_value);
      } else {
        ok = bson_append_double(doc, key.data(), klen, v.number);
      }
      break;
    case json::Kind::Object:
    case json::Kind::Array: {
      bson_t child;
      const bool array = v.is_array();
      ok = array ? bson_append_array_begin(doc, key.data(), klen, &child)
                 : bson_append_document_begin(doc, key.data(), klen, &child);
      if (!ok) break;
      Status st = append_members(&child, v);
      // The child is ended even when a member failed, so doc never keeps an open child when the
      // error is returned.
      ok = array ? bson_append_array_end(doc, &child) : bson_append_document_end(doc, &child);
      if (!st) return st;
      break;
    }
  }
  if (!ok) return conversion_error("the document exceeds the BSON size limit");
  return ok_status();
}

// Doubles truncate toward zero: 3.9 gives 3 and -3.9 gives -3. The bound is 2^63, the first double
// above INT64_MAX, so 1e19 gives INT64_MAX.
int64_t number_of(const bson_iter_t* it, bool* found) {
  *found = true;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT64: return bson_iter_int64(it);
    case BSON_TYPE_INT32: return bson_iter_int32(it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(it);
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default: *found = false; return 0;
  }
}

}  // namespace

Status json_to_bson_document(const json::Value& v, bson_t* out) {
  if (!v.is_object())
    return conversion_error(fmt::format("Could not be serialized to Document, got {} instead", bson_type_name(v)));
  return append_members(out, v);
}

// A key of another type, such as a string "n", falls through to the next key; a reply of {ok: 1.0}
// without "n" gives 1.
int64_t reply_number(const bson_t* reply) {
  for (const char* key : {"n", "ok"}) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, key)) {
      bool found = false;
      const int64_t v = number_of(&it, &found);
      if (found) return v;
    }
  }
  return 0;
}

Result<int64_t> execute_mongodb(const std::string& uri, const std::string& database, std::string_view command) {
  // The client is opened before the JSON is parsed, so a bad connection string is reported first.
  SV_ASSIGN(Session client, open_client(uri));
  Database db(mongoc_client_get_database(client.get(), database.c_str()));
  auto parsed = json::parse(command);
  if (!parsed) return make_error(ErrorKind::InvalidInput, "Invalid command JSON: " + parsed.error_value().message);
  ScopedBson cmd;
  SV_TRY(json_to_bson_document(*parsed, cmd.get()));
  // The driver takes the command's name from its first key.
  if (bson_empty(cmd.get())) return make_error(ErrorKind::InvalidInput, "MongoDB command failed: empty command document");
  ScopedBson reply;
  // Zeroed, so a failure that sets no message still reads "unknown error".
  bson_error_t err{};
  if (!mongoc_database_command_simple(db.get(), cmd.get(), nullptr, reply.get(), &err))
    return make_error(ErrorKind::Io, "MongoDB command failed: " + client.failure(err));
  return reply_number(reply.get());
}

}  // namespace sorvan::mongodb
