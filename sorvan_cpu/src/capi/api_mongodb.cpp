// Exported MongoDB functions: a collection read into a frame, a frame
// written into a collection, one database command.
#include <string>

#include "engine/connectors/mongodb/command.h"
#include "engine/connectors/mongodb/reader.h"
#include "engine/connectors/mongodb/writer.h"
#include "capi/helper.h"
#include "sorvan.h"

using namespace sorvan;

// If either text fails conversion, it is reported as NullArgument with its error. read_mongodb
// then loads the namespace ns at uri into a new frame handle.
SORVAN_EXPORT sorvan_frame* sorvan_read_mongodb(const char* uri, const char* ns) noexcept {
  auto u = c_str_to_string(uri);
  if (!u) return fail<Stage::NullArgument>(u.error_value());
  auto n = c_str_to_string(ns);
  if (!n) return fail<Stage::NullArgument>(n.error_value());
  auto frame = mongodb::read_mongodb(*u, *n);
  if (!frame) return fail<Stage::MongoRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}

SORVAN_EXPORT int64_t sorvan_write_mongodb(const sorvan_frame* h, const char* uri, const char* ns,
                                           const char* mode) noexcept {
  // Unlike the read, each argument of the write has its own stage, so a failure shows which input
  // was bad.
  if (!h) return fail<Stage::MongoWriteFrame>();
  auto u = c_str_to_string(uri);
  if (!u) return fail<Stage::MongoWriteUri>(u.error_value());
  auto n = c_str_to_string(ns);
  if (!n) return fail<Stage::MongoWriteNamespace>(n.error_value());
  auto m = c_str_to_string(mode);
  if (!m) return fail<Stage::MongoWriteMode>(m.error_value());
  auto written = mongodb::write_mongodb(*h, *u, *n, *m);
  if (!written) return fail<Stage::MongoWrite>(written.error_value());
  // The count from write_mongodb is returned unchanged.
  return *written;
}

// Runs one command text against database at uri, reporting each bad input under its own stage. On
// success it returns whatever execute_mongodb gives back.
SORVAN_EXPORT int64_t sorvan_execute_mongodb(const char* uri, const char* database, const char* command) noexcept {
  auto u = c_str_to_string(uri);
  if (!u) return fail<Stage::MongoExecuteUri>(u.error_value());
  auto d = c_str_to_string(database);
  if (!d) return fail<Stage::MongoExecuteDatabase>(d.error_value());
  auto c = c_str_to_string(command);
  if (!c) return fail<Stage::MongoExecuteCommand>(c.error_value());
  auto r = mongodb::execute_mongodb(*u, *d, *c);
  if (!r) return fail<Stage::MongoExecute>(r.error_value());
  return *r;
}
