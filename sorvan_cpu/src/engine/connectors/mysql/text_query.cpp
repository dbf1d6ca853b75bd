#include "engine/connectors/mysql/text_query.h"

#include <new>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/reply_walk.h"
#include "engine/connectors/number_cells.h"

namespace sorvan::mysql {

namespace {

// What a kept row and a kept cell cost besides their texts.
constexpr uint64_t kRowBytes = 32;
constexpr uint64_t kCellBytes = sizeof(std::optional<std::string>);

// The first result set's rows, copied out and charged to the cap.
class TextReply final : public ReplyWalk {
 public:
  TextReply(const Connection& conn, uint64_t max_bytes) : ReplyWalk(conn), cap_(max_bytes) {}

  TextRows rows() && { return std::move(rows_); }

 private:
  Status take_column(const ColumnDefinition&) override { return ok_status(); }
  Status take_row(const RowCells& cells, uint64_t) override {
    used_ += kRowBytes + cells.size() * kCellBytes;
    for (const auto& c : cells) used_ += c ? c->size() : 0;
    if (used_ > cap_) return make_error(ErrorKind::InvalidInput, fmt::format("the rows passed {} bytes", cap_));
    auto& row = rows_.emplace_back();
    row.reserve(cells.size());
    for (const auto& c : cells) row.emplace_back(c ? std::optional<std::string>(std::string(*c)) : std::nullopt);
    return ok_status();
  }

  const uint64_t cap_;
  uint64_t used_ = 0;
  TextRows rows_;
};

}  // namespace

Result<TextRows> text_query_rows(const Connection& conn, const std::string& sql, uint64_t max_bytes) {
  // On a failed allocation the rest of the reply is not read: the
  // connection is shut so that nothing reads it as the next reply.
  return guard_alloc(
      [&] {
        (void)mariadb_cancel(conn.get());
        return std::string("out of memory while reading the reply");
      },
      [&]() -> Result<TextRows> {
        TextReply reply(conn, max_bytes);
        if (Status st = reply.run(sql); !st) {
          // Only a read the library failed may have ended where the server
          // ended the reply; after anything else the rest is unread.
          if (st.error_kind() != ErrorKind::Io) (void)mariadb_cancel(conn.get());
          return st.take_error();
        }
        return std::move(reply).rows();
      });
}

std::optional<uint64_t> unsigned_cell(const std::optional<std::string>& cell) {
  if (!cell) return std::nullopt;
  const auto v = read_int_cell(*cell);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

}  // namespace sorvan::mysql
