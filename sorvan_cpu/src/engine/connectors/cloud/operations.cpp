/*
 * Carries out each cloud call through a temporary file. Every public call runs its body inside
 * out_of_memory_fails and builds a Client from options and URL. A read downloads the object into
 * the temp file and passes its path to the CSV or SRVN reader. The write has the SRVN writer fill
 * the temp file, maps it and sends its bytes in one put. Each failure is returned with a prefix
 * naming the step that failed, the error kind kept.
 */
#include "engine/connectors/cloud/operations.h"

#include <exception>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/number_text.h"
#include "engine/formats/csv/infer.h"
#include "engine/formats/csv/reader.h"
#include "engine/formats/srvn/frame_writer.h"
#include "engine/formats/srvn/reader.h"
#include "engine/frame/schema.h"
#include "engine/io/cloud/location.h"
#include "engine/io/cloud/store.h"
#include "engine/io/cloud/temp_file.h"
#include "engine/io/mapped_file.h"
#include "engine/pipeline/block_stream.h"
#include "engine/runtime/profile.h"

namespace sorvan::cloud {
namespace {

Error prefixed(const Error& e, std::string_view prefix) {
  return Error{e.kind, fmt::format("{}{}", prefix, e.message)};
}

// The File scheme and any value outside the switch both give "file store: ".
const char* builder_name(Scheme s) {
  switch (s) {
    case Scheme::S3: return "S3 builder: ";
    case Scheme::Gcs: return "GCS builder: ";
    case Scheme::Azure: return "Azure builder: ";
    case Scheme::File: break;
  }
  return "file store: ";
}

struct Client {
  Location location;
  std::unique_ptr<ObjectStore> store;
  uint64_t max_object_bytes = 0;
};

// Options, URL, then the client, each failure with its own text.
Result<Client> open_client(std::string_view url, std::string_view options_json) {
  SV_ASSIGN(Options options, parse_options(options_json));
  SV_ASSIGN(Location loc, parse_url(url));
  auto store = build_store(loc, options);
  // Only a builder failure gets a scheme prefix; option and URL errors pass through SV_ASSIGN
  // unchanged.
  if (!store) return prefixed(store.error_value(), builder_name(loc.scheme));
  // With no max_object_bytes in the options, the global profile's budget caps what get may write.
  const uint64_t cap = options.max_object_bytes ? *options.max_object_bytes : read_global_profile().budget_bytes;
  return Client{std::move(loc), std::move(store).value(), cap};
}

// The object in a new private temporary file, read through its path while
// the returned object lives.
Result<TempFile> download(std::string_view url, std::string_view options_json, std::string_view kind) {
  SV_ASSIGN(Client client, open_client(url, options_json));
  auto temp = TempFile::create();
  if (!temp) return prefixed(temp.error_value(), fmt::format("create temp {}: ", kind));
  auto got = client.store->get(temp->fd(), client.max_object_bytes);
  if (!got) {
    const std::string where = url_for_message(url);
    // rfind at position 0 tests for a prefix: an error starting "write temporary file" is a local
    // write failure and gets "write temp csv: " (or srvn) in place of the URL prefix.
    if (got.error().rfind("write temporary file", 0) == 0)
      return prefixed(got.error_value(), fmt::format("write temp {}: ", kind));
    return prefixed(got.error_value(), fmt::format("cloud get '{}': ", where));
  }
  return std::move(temp).value();
}

// A failed allocation (a large object, a frame that does not fit), or a pool
// thread that cannot start for want of memory, fails the call instead of
// ending the process.
template <class F>
auto out_of_memory_fails(std::string_view what, std::string_view url, F&& body) -> decltype(body()) {
  try {
    // The message lambda formats the out-of-memory text. Any other std::exception that escapes is
    // caught below and returned as an Io error carrying its what() text.
    return guard_alloc([&] { return fmt::format("out of memory while {} '{}'", what, url_for_message(url)); }, body);
  } catch (const std::exception& e) {
    return make_error(ErrorKind::Io, fmt::format("{} while {} '{}'", e.what(), what, url_for_message(url)));
  }
}

}  // namespace

Result<Frame> read_csv_object(std::string_view url, std::string_view schema_json, std::string_view csv_config_json,
                              std::string_view options_json) {
  return out_of_memory_fails("reading", url, [&]() -> Result<Frame> {
    SV_ASSIGN(TempFile temp, download(url, options_json, "csv"));
    CsvReaderConfig config;
    // A blank config, after trimming, keeps the default CsvReaderConfig.
    if (!trim_unicode(csv_config_json).empty()) {
      auto parsed = parse_csv_config(csv_config_json);
      if (!parsed) return prefixed(parsed.error_value(), "invalid CSV options: ");
      config = *parsed;
    }
    SchemaPtr schema;
    const std::string_view trimmed = trim_unicode(schema_json);
    // Inference reads the downloaded file itself, using the config's header flag.
    if (trimmed.empty() || trimmed == "{}") {
      auto info = infer_csv_schema(temp.path(), config.has_header, true, config);
      if (!info) return prefixed(info.error_value(), "schema inference: ");
      schema = std::make_shared<const Schema>(std::move(info->schema));
    } else {
      auto parsed = parse_schema_json(schema_json);
      if (!parsed) return prefixed(parsed.error_value(), "invalid schema JSON: ");
      schema = std::make_shared<const Schema>(std::move(parsed).value());
    }
    auto frame = load_csv_frame(temp.path(), schema, config);
    // Removal comes before the load's result is checked, so the file goes whether or not loading
    // succeeded.
    temp.remove();
    if (!frame) return prefixed(frame.error_value(), "CSV read: ");
    return std::move(frame).value();
  });
}

Result<Frame> read_srvn_object(std::string_view url, std::string_view options_json) {
  return out_of_memory_fails("reading", url, [&]() -> Result<Frame> {
    SV_ASSIGN(TempFile temp, download(url, options_json, "srvn"));
    SV_ASSIGN(SrvnFile file, open_srvn_file(temp.path()));
    SV_ASSIGN(auto source, open_srvn_source(std::move(file), UINT64_MAX));
    SV_ASSIGN(Frame frame, collect_frame(*source));
    // The source is released before the file is removed, so nothing still reads it.
    source.reset();
    temp.remove();
    // A read that succeeds but yields no rows or no columns is still an error.
    if (frame.total_rows == 0 || frame.schema->column_names.empty())
      return make_error(ErrorKind::InvalidInput, "SRVN file returned 0 rows or no columns");
    return frame;
  });
}

Status write_srvn_object(const Frame& frame, std::string_view url, std::string_view options_json) {
  return out_of_memory_fails("storing", url, [&]() -> Status {
    // The client first: a URL or credentials that cannot work fail before the
    // frame is written out.
    SV_ASSIGN(Client client, open_client(url, options_json));
    auto temp = TempFile::create();
    if (!temp) return prefixed(temp.error_value(), "SRVN writer init: ");
    SrvnFrameWriter writer;
    if (auto st = writer.write(frame, temp->path()); !st) {
      // The writer's step tells which stage failed and picks the prefix; Finish falls through to
      // "writer finish: ".
      switch (writer.step()) {
        case SrvnWriteStep::Create: return prefixed(st.error_value(), "SRVN writer init: ");
        case SrvnWriteStep::Block: return prefixed(st.error_value(), "write block: ");
        case SrvnWriteStep::Finish: break;
      }
      return prefixed(st.error_value(), "writer finish: ");
    }
    // The finished file is mapped and its whole contents passed to put in one call.
    auto bytes = MappedFile::open(temp->path());
    if (!bytes) return prefixed(bytes.error_value(), "read temp srvn: ");
    if (auto st = client.store->put(bytes->data(), bytes->size()); !st)
      return prefixed(st.error_value(), fmt::format("cloud put '{}': ", url_for_message(url)));
    return ok_status();
  });
}

}  // namespace sorvan::cloud
