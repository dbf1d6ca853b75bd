// The bulk loader: the whole frame in one LOAD DATA LOCAL INFILE, its text
// served from memory as a few threads render it.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

#include "engine/connectors/mysql/catalogue.h"
#include "engine/connectors/mysql/connection.h"
#include "engine/connectors/mysql/sql_text.h"
#include "engine/connectors/mysql/text_query.h"
#include "engine/connectors/mysql/value_fit.h"
#include "engine/connectors/mysql/write_session.h"
#include "engine/connectors/mysql/writer.h"
#include "engine/connectors/sql_names.h"
#include "engine/connectors/piece_queue.h"
#include "engine/connectors/sql_write.h"

namespace sorvan::mysql {

namespace {

constexpr const char* kInfileName = "sorvan_infile";

// What the local-file handler serves: the load's text, rendered on a few
// threads in ordered pieces while earlier ones are sent, once and only under
// the name the statement gave.
struct InfileSource {
  OrderedPieces* pieces = nullptr;
  bool requested = false;  // the server asked for the file
  bool served = false;     // the data was handed out once already
};

struct InfileReader {
  InfileSource* source;
  std::string piece;  // the piece being sent
  std::size_t pos = 0;
  bool done = false;
  std::string error;
};

int infile_init(void** ptr, const char* filename, void* userdata) {
  auto* src = static_cast<InfileSource*>(userdata);
  InfileReader* r = nullptr;
  try {
    r = new InfileReader{src, {}, 0, false, {}};
  } catch (const std::bad_alloc&) {
    return 1;
  }
  *ptr = r;
  src->requested = true;
  if (!filename || std::strcmp(filename, kInfileName) != 0) {
    r->error = fmt::format("the server asked for the local file '{}', which is not the load's data",
                           filename ? filename : "");
    return 1;
  }
  if (src->served) {
    r->error = "the server asked for the load's data twice";
    return 1;
  }
  src->served = true;
  return 0;
}

int infile_read(void* ptr, char* buf, unsigned int len) {
  auto* r = static_cast<InfileReader*>(ptr);
  while (r->pos == r->piece.size() && !r->done) {
    r->pos = 0;
    auto more = r->source->pieces->next(r->piece);
    if (!more) {
      r->error = more.error();
      return -1;
    }
    if (!*more) {
      r->piece.clear();
      r->done = true;
    }
  }
  const std::size_t n = std::min<std::size_t>(len, r->piece.size() - r->pos);
  std::memcpy(buf, r->piece.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

void infile_end(void* ptr) { delete static_cast<InfileReader*>(ptr); }

int infile_error(void* ptr, char* buf, unsigned int len) {
  auto* r = static_cast<InfileReader*>(ptr);
  const std::string& e = r && !r->error.empty() ? r->error : std::string("local file unavailable");
  if (len > 0) {
    const std::size_t n = std::min<std::size_t>(len - 1, e.size());
    std::memcpy(buf, e.data(), n);
    buf[n] = '\0';
  }
  return 2000;  // CR_UNKNOWN_ERROR
}

void register_infile(MYSQL* m, void* source) {
  mysql_set_local_infile_handler(m, infile_init, infile_read, infile_end, infile_error, source);
}

// Server error codes of a refused LOAD DATA LOCAL: "The used command is
// not allowed with this MariaDB version" and "Loading local data is
// disabled", and the client's own refusal.
bool is_local_refusal(unsigned code) { return code == 1148 || code == 3948 || code == 4166 || code == 2068; }

}  // namespace

Result<LoadOutcome> bulk_load_mysql_frame(const std::string& url, const std::string& table, const Frame& frame) {
  const auto& names = frame.schema->column_names;
  SV_TRY(check_write_frame(frame));
  SV_ASSIGN(std::string sql, load_data_statement(table, names, kInfileName));
  // The text is rendered on a few threads in row ranges of a couple of MiB,
  // handed to the server in order as it asks for more.
  const std::vector<RowPiece> pieces = cut_text_pieces(frame);
  OrderedPieces rendered(pieces.size(), [&](std::size_t index, std::string& out) {
    const RowPiece& p = pieces[index];
    return append_load_rows(out, frame.blocks[p.block].columns, names, p.begin, p.end);
  });
  InfileSource source{&rendered};
  SV_ASSIGN(Connection conn, open_mysql_connection(url, {.local_infile = true, .before = register_infile, .before_arg = &source}));
  // A local load skips a row the table refuses and stores a value it cannot
  // hold changed, with warnings only or none at all, whatever the session's
  // mode: only a rollback undoes the first, only a check before sending
  // prevents the second. Into a table that may not roll back, or with a
  // value a column would change (or one MySQL cannot take), the rows go as
  // strict inserts instead, which name the row at fault.
  if (!table_engine(conn, table).rolls_back) return LoadOutcome{};
  const std::vector<ColumnFit> fits = frame_column_fits(table_columns(conn, table), names);
  // A column whose values the file's text would not give as the inserts
  // store them (a number into BIT or YEAR ...) sends the rows as inserts.
  for (const Block& block : frame.blocks) {
    if (block.rows == 0) continue;
    for (std::size_t i = 0; i < block.columns.size(); ++i)
      if (!load_carries(fits[i], block.columns[i].dtype)) return LoadOutcome{};
    if (first_unwritable(block, names, fits, 0, block.rows)) return LoadOutcome{};
  }
  SV_TRY(rendered.start());
  Transaction tx(conn);
  SV_TRY(tx.begin());
  if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) {
    const unsigned code = conn.error_code();
    const std::string why = conn.error_text();
    // Refused before any data was asked for: nothing was written.
    if (!source.requested && is_local_refusal(code)) return LoadOutcome{LoadOutcome::Kind::RolledBack, 0, why};
    return make_error(ErrorKind::Io, "MySQL LOAD DATA failed: " + why);
  }
  const uint64_t affected = mysql_affected_rows(conn.get());
  const unsigned warnings = mysql_warning_count(conn.get());
  if (affected != frame.total_rows || warnings != 0) {
    // Name the first thing the server complained about.
    std::string first;
    if (warnings != 0) {
      // The message up to a NUL byte it may hold, as the client library's C string reads.
      const auto rows = text_query_rows(conn, "SHOW WARNINGS LIMIT 1");
      if (rows && !rows->empty() && (*rows)[0].size() >= 3 && (*rows)[0][2])
        first = fmt::format(" (first: {})", one_line((*rows)[0][2]->c_str()));
    }
    const std::string what =
        fmt::format("MySQL LOAD DATA loaded {} of {} rows with {} warnings{}", affected, frame.total_rows, warnings, first);
    if (tx.rollback())
      return make_error(ErrorKind::InvalidInput,
                        what + "; the table cannot roll back, so the rows it loaded stay written");
    // Nothing of the load is left: the inserts find the row at fault (or
    // write every row unchanged).
    return LoadOutcome{LoadOutcome::Kind::RolledBack, 0, what + "; rolled back"};
  }
  SV_TRY(tx.commit());
  return LoadOutcome{LoadOutcome::Kind::Loaded, frame.total_rows, {}};
}

}  // namespace sorvan::mysql
