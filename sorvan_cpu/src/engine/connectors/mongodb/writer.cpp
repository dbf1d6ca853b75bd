#include "engine/connectors/mongodb/writer.h"

#include <atomic>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/mongodb/bson_slots.h"
#include "engine/connectors/mongodb/client.h"
#include "engine/connectors/mongodb/namespace.h"
#include "engine/render/json_cells.h"

namespace sorvan::mongodb {

Result<RowDocumentBuilder> RowDocumentBuilder::for_schema(const Schema& schema) {
  RowDocumentBuilder b;
  const std::size_t n = schema.paired_count();
  b.types_.assign(schema.column_types.begin(), schema.column_types.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& raw = schema.column_names[k];
    if (raw.find('\0') != std::string::npos)
      return make_error(ErrorKind::InvalidInput, fmt::format("column name '{}' holds a NUL byte", utf8_lossy(raw)));
    names.push_back(utf8_lossy(raw));
  }
  // Documents key their fields as JSON records do: a repeated name (after a
  // join, or two names alike once repaired as UTF-8) keeps every column.
  std::vector<std::string> keys = record_keys(names);
  for (std::size_t k = 0; k < n; ++k) b.fields_.push_back(Field{std::move(keys[k]), k});
  return b;
}

Status RowDocumentBuilder::bind(const Block& block) {
  if (block.columns.size() < types_.size()) return make_error(ErrorKind::Internal, "block has fewer columns than the schema");
  const uint64_t rows = block.rows;
  for (const Field& f : fields_) {
    const Column& c = block.columns[f.column];
    const ColumnType t = types_[f.column];
    if (c.validity && c.validity->size() < rows) return make_error(ErrorKind::Internal, "validity shorter than the block");
    if (t.is_fixed8() && c.data.size() / 8 < rows)
      return make_error(ErrorKind::Internal, "column data shorter than the block");
    if (t.is_boolean() && c.data.size() < rows) return make_error(ErrorKind::Internal, "column data shorter than the block");
    if (t.is_variable() && c.offsets && c.offsets->size() < rows + 1)
      return make_error(ErrorKind::Internal, "column offsets shorter than the block");
  }
  block_ = &block;
  return ok_status();
}

void RowDocumentBuilder::build(bson_t* doc, uint64_t row) const {
  for (const Field& f : fields_) {
    const Column& c = block_->columns[f.column];
    const char* key = f.key.data();
    const int klen = static_cast<int>(f.key.size());
    if (c.validity && (*c.validity)[row] == 0) {
      bson_append_null(doc, key, klen);
      continue;
    }
    switch (types_[f.column].tag) {
      case TypeTag::Int64: bson_append_int64(doc, key, klen, c.value_at<int64_t>(row)); break;
      case TypeTag::Float64: bson_append_double(doc, key, klen, c.value_at<double>(row)); break;
      case TypeTag::Boolean: bson_append_bool(doc, key, klen, c.data[row] != 0); break;
      case TypeTag::Date: {
        auto text = format_date(c.value_at<int64_t>(row));
        if (text) bson_append_utf8(doc, key, klen, text->data(), static_cast<int>(text->size()));
        else bson_append_null(doc, key, klen);
        break;
      }
      case TypeTag::Timestamp: bson_append_date_time(doc, key, klen, floor_div(c.value_at<int64_t>(row), 1000)); break;
      case TypeTag::Decimal: {
        const std::string text = format_decimal(c.value_at<int64_t>(row), types_[f.column].scale);
        bson_decimal128_t d;
        if (bson_decimal128_from_string(text.c_str(), &d)) bson_append_decimal128(doc, key, klen, &d);
        else bson_append_null(doc, key, klen);
        break;
      }
      case TypeTag::Utf8:
      case TypeTag::Json: {
        std::string_view s;
        if (c.offsets) {
          const uint32_t* o = c.offsets->data();
          if (o[row] <= o[row + 1] && o[row + 1] <= c.data.size()) {
            s = std::string_view(reinterpret_cast<const char*>(c.data.data()) + o[row], o[row + 1] - o[row]);
            if (!utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) s = {};
          }
        }
        bson_append_utf8(doc, key, klen, s.data() ? s.data() : "", static_cast<int>(s.size()));
        break;
      }
    }
  }
}

namespace {

// A batch of documents handed to one insert-many call.
class Batch {
 public:
  Batch() : docs_(kInsertBatch), ptrs_(kInsertBatch) {
    for (std::size_t i = 0; i < kInsertBatch; ++i) ptrs_[i] = &docs_[i].doc;
  }
  ~Batch() { clear(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  bson_t* next() {
    bson_t* d = &docs_[n_++].doc;
    bson_init(d);
    return d;
  }
  std::size_t size() const { return n_; }
  bool full() const { return n_ == kInsertBatch; }
  const bson_t** docs() { return ptrs_.data(); }
  void clear() {
    for (std::size_t i = 0; i < n_; ++i) bson_destroy(&docs_[i].doc);
    n_ = 0;
  }

 private:
  std::vector<BsonSlot> docs_;
  std::vector<ConstBsonPtr> ptrs_;
  std::size_t n_ = 0;
};

bool namespace_missing(const bson_error_t& e) { return e.code == 26; }  // NamespaceNotFound

std::string temporary_name(const std::string& collection) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  const uint64_t salt = (uint64_t{rd()} << 32) ^ rd() ^ (static_cast<uint64_t>(::getpid()) << 16) ^ counter++;
  return fmt::format("{}.sorvan-replace-{:016x}", collection, salt);
}

}  // namespace

Result<int64_t> write_mongodb(const Frame& frame, const std::string& uri, const std::string& ns,
                              const std::string& mode) {
  SV_ASSIGN(Namespace names, split_namespace(ns));
  SV_ASSIGN(RowDocumentBuilder builder, RowDocumentBuilder::for_schema(*frame.schema));
  SV_ASSIGN(Session client, open_client(uri));
  const bool replace = mode == "replace";
  bson_error_t err{};
  Collection target(mongoc_client_get_collection(client.get(), names.database.c_str(), names.collection.c_str()));

  if (frame.schema->column_names.empty() || frame.total_rows == 0) {
    if (replace && !mongoc_collection_drop_with_opts(target.get(), nullptr, &err) && !namespace_missing(err))
      return make_error(ErrorKind::Io, "MongoDB drop collection failed: " + client.failure(err));
    return 0;
  }

  // In "replace" mode the rows go into a temporary collection first.
  Collection temp;
  if (replace) {
    const std::string tmp = temporary_name(names.collection);
    temp = Collection(mongoc_client_get_collection(client.get(), names.database.c_str(), tmp.c_str()));
  }
  mongoc_collection_t* into = replace ? temp.get() : target.get();
  auto drop_temp = [&] {
    if (!replace) return;
    bson_error_t ignored{};
    mongoc_collection_drop_with_opts(temp.get(), nullptr, &ignored);
  };

  ScopedBson opts;
  BSON_APPEND_BOOL(opts.get(), "ordered", false);
  // The documents are built here from typed cells with valid UTF-8; key
  // checks would refuse legitimate column names ("a.b", "$x", "").
  BSON_APPEND_BOOL(opts.get(), "validate", false);

  int64_t written = 0;
  auto insert = [&](Batch& batch, const char* what) -> Status {
    ScopedBson reply;
    const bool ok = mongoc_collection_insert_many(into, batch.docs(), batch.size(), opts.get(), reply.get(), &err);
    const std::size_t n = batch.size();
    batch.clear();
    if (!ok) return make_error(ErrorKind::Io, fmt::format("{} failed: {}", what, client.failure(err)));
    client.operation_succeeded();
    written += static_cast<int64_t>(n);
    return ok_status();
  };

  Batch batch;
  for (const Block& block : frame.blocks) {
    if (auto st = builder.bind(block); !st) {
      drop_temp();
      return make_error(ErrorKind::Internal, "MongoDB insert_many failed: " + st.error_value().message);
    }
    for (uint64_t r = 0; r < block.rows; ++r) {
      builder.build(batch.next(), r);
      if (batch.full()) {
        if (auto st = insert(batch, "MongoDB insert_many"); !st) {
          drop_temp();
          return st.take_error();
        }
      }
    }
  }
  if (batch.size() > 0) {
    if (auto st = insert(batch, "MongoDB insert_many (final)"); !st) {
      drop_temp();
      return st.take_error();
    }
  }

  if (replace) {
    if (!mongoc_collection_rename(temp.get(), names.database.c_str(), names.collection.c_str(), true, &err)) {
      const std::string text = client.failure(err);
      drop_temp();
      return make_error(ErrorKind::Io, "MongoDB rename collection failed: " + text);
    }
  }
  return written;
}

}  // namespace sorvan::mongodb
