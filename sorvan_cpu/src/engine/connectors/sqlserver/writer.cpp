/*
 * Renders a frame's rows as T-SQL text and sends them to SQL Server inside one explicit
 * transaction. sqlserver_write_frame runs write_frame under guard_alloc; write_frame refuses
 * non-finite floats, connects, quotes the names through write_statement_parts and opens the
 * transaction. It then cuts the frame into row pieces that renderer threads turn into UTF-16
 * requests, handed over in runs through OrderedPieces. The sending loop patches each request's
 * headers with the live transaction descriptor, sends it, reads its reply and finally commits.
 * Each cell goes through append_sqlserver_literal, and each batch's text is an INSERT or MERGE
 * from build_write_statement.
 */
#include "engine/connectors/sqlserver/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/base/guard_alloc.h"
#include "engine/base/calendar.h"
#include "engine/base/utf8.h"
#include "engine/connectors/piece_queue.h"
#include "engine/connectors/sql_names.h"
#include "engine/connectors/sqlserver/connection.h"
#include "engine/connectors/sqlserver/wire.h"

namespace sorvan::mssql {

namespace {

// Writes a date as YYYY-MM-DD; for year 2024, y/1000, y/100%10, y/10%10 and y%10 give the digits
// 2, 0, 2, 4.
Status append_date(std::string& out, int64_t days) {
  if (!calendar_days_in_range(days))
    return make_error(ErrorKind::InvalidInput, fmt::format("day {} is outside the calendar's years", days));
  // Years 0 through 9999, the usual ones, as format_date writes them
  // (YYYY-MM-DD), without building a string.
  const CivilDate c = civil_from_days_in_range(days);
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    const char t[10] = {static_cast<char>('0' + y / 1000),      static_cast<char>('0' + y / 100 % 10),
                        static_cast<char>('0' + y / 10 % 10),   static_cast<char>('0' + y % 10),
                        '-',
                        static_cast<char>('0' + c.month / 10), static_cast<char>('0' + c.month % 10),
                        '-',
                        static_cast<char>('0' + c.day / 10),   static_cast<char>('0' + c.day % 10)};
    out.append(t, sizeof t);
    return ok_status();
  }
  // Years below 0 or above 9999 take format_date's text instead; if that fails too, the same
  // InvalidInput is returned.
  auto t = format_date(days);
  if (!t) return make_error(ErrorKind::InvalidInput, fmt::format("day {} is outside the calendar's years", days));
  out += *t;
  return ok_status();
}

}  // namespace

Status append_sqlserver_literal(std::string& out, const Column& c, uint64_t row) {
  // A zero validity byte means NULL; a column with no validity buffer has no NULL cells.
  if (c.validity && (*c.validity)[row] == 0) {
    out += "NULL";
    return ok_status();
  }
  switch (c.dtype.tag) {
    case TypeTag::Int64: {
      // 24 bytes hold any int64, whose longest text is 20 characters with its sign.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, c.value_at<int64_t>(row));
      out.append(buf, r.ptr);
      return ok_status();
    }
    case TypeTag::Float64: {
      const double d = c.value_at<double>(row);
      // check_sqlserver_floats refuses these first for valid cells, so this is reached only by
      // callers that skip it.
      if (!std::isfinite(d))
        return make_error(ErrorKind::InvalidInput, fmt::format("{} has no SQL Server float value", d));
      // Fixed notation never uses an exponent; the largest double has 309 integer digits, so 400
      // bytes holds any finite value with its round-trip fraction.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      out.append(buf, r.ptr);
      return ok_status();
    }
    case TypeTag::Boolean:
      // Booleans are one byte per row, rendered as the bit literals 1 and 0.
      out.push_back(c.data[row] ? '1' : '0');
      return ok_status();
    case TypeTag::Date:
      out.push_back('\'');
      SV_TRY(append_date(out, c.value_at<int64_t>(row)));
      out.push_back('\'');
      return ok_status();
    case TypeTag::Timestamp: {
      const int64_t us = c.value_at<int64_t>(row);
      // floor_div keeps the fraction and the time of day non-negative for instants before day 0:
      // us = -1 gives secs -1, frac 999999, days -1, tod 86399, so 23:59:59.999999 of the previous
      // day.
      const int64_t secs = floor_div(us, 1000000);
      const int64_t frac = us - secs * 1000000;
      const int64_t days = floor_div(secs, 86400);
      const int64_t tod = secs - days * 86400;
      // Typed, so that every date/time column takes it (datetime takes at
      // most 3 fraction digits from text); ISO 8601 with its T reads the
      // same under every DATEFORMAT and language.
      out += "CAST('";
      SV_TRY(append_date(out, days));
      // The layout is Thh:mm:ss.ffffff, 16 characters, with the six fraction digits in positions
      // 10 to 15.
      char t[16] = {'T', 0, 0, ':', 0, 0, ':', 0, 0, '.'};
      const int64_t parts[3] = {tod / 3600, tod / 60 % 60, tod % 60};
      for (int k = 0; k < 3; ++k) {
        t[1 + 3 * k] = static_cast<char>('0' + parts[k] / 10);
        t[2 + 3 * k] = static_cast<char>('0' + parts[k] % 10);
      }
      int64_t f = frac;
      // The fraction is filled from the right, so frac 5 becomes 000005.
      for (int k = 15; k >= 10; --k, f /= 10) t[k] = static_cast<char>('0' + f % 10);
      out.append(t, 16);
      out += "' AS datetime2(6))";
      return ok_status();
    }
    case TypeTag::Utf8:
    case TypeTag::Json: {
      out += "N'";
      // A column without offsets, or a text that is not valid UTF-8, renders as the empty N''.
      if (c.offsets) {
        const std::string_view t = c.text(row);
        if (utf8_valid(reinterpret_cast<const uint8_t*>(t.data()), t.size())) {
          // Runs up to each quote, which is doubled.
          for (std::size_t at = 0; at < t.size();) {
            const void* q = std::memchr(t.data() + at, '\'', t.size() - at);
            const std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - t.data()) + 1 : t.size();
            out.append(t.data() + at, end - at);
            if (q) out.push_back('\'');
            at = end;
          }
        }
      }
      out.push_back('\'');
      return ok_status();
    }
    case TypeTag::Decimal:
      // The unscaled integer and the column's scale give the exact decimal text, not a rounded
      // double.
      out += format_decimal(c.value_at<int64_t>(row), c.dtype.scale);
      return ok_status();
  }
  return ok_status();
}

Result<WriteStatementParts> write_statement_parts(const std::string& table, const std::vector<std::string>& names,
                                                  const std::string& mode, const std::vector<std::string>& keys) {
  WriteStatementParts p;
  SV_ASSIGN(p.table, quote_sql_table_name(kBracketQuoted, table));
  for (const std::string& n : names) {
    SV_ASSIGN(std::string q, quote_sql_identifier(kBracketQuoted, n));
    p.columns.push_back(std::move(q));
  }
  // With any other mode, or no keys, keys stays empty and build_write_statement emits a plain
  // INSERT.
  if (mode == "upsert" && !keys.empty()) {
    for (const std::string& k : keys) {
      SV_ASSIGN(std::string q, quote_sql_identifier(kBracketQuoted, k));
      p.keys.push_back(std::move(q));
    }
    // updated is false for a column whose unquoted name equals any key; the rest go into MERGE's
    // UPDATE SET.
    for (const std::string& n : names) {
      bool is_key = false;
      for (const std::string& k : keys) is_key = is_key || k == n;
      p.updated.push_back(!is_key);
    }
  }
  return p;
}

// Each row's literals follow block.columns in order, so the block's columns must line up with
// parts.columns; write_frame checks the counts. For columns id and v with key id this yields MERGE
// INTO [t] AS T USING (VALUES (1, 2)) AS S ([id], [v]) ON (T.[id] = S.[id]) WHEN MATCHED THEN
// UPDATE SET T.[v] = S.[v] WHEN NOT MATCHED THEN INSERT ([id], [v]) VALUES (S.[id], S.[v]);
Status build_write_statement(std::string& out, const WriteStatementParts& parts, const Block& block,
                             uint64_t start, uint64_t end) {
  out.clear();
  std::string column_list;
  for (std::size_t i = 0; i < parts.columns.size(); ++i) {
    if (i) column_list += ", ";
    column_list += parts.columns[i];
  }
  out += parts.keys.empty() ? "INSERT INTO " : "MERGE INTO ";
  out += parts.table;
  out += parts.keys.empty() ? " (" + column_list + ") VALUES " : " AS T USING (VALUES ";
  for (uint64_t r = start; r < end; ++r) {
    if (r > start) out += ", ";
    out.push_back('(');
    for (std::size_t i = 0; i < block.columns.size(); ++i) {
      if (i) out += ", ";
      SV_TRY(append_sqlserver_literal(out, block.columns[i], r));
    }
    out.push_back(')');
  }
  if (parts.keys.empty()) {
    out.push_back(';');
    return ok_status();
  }
  out += ") AS S (" + column_list + ") ON (";
  for (std::size_t k = 0; k < parts.keys.size(); ++k) {
    if (k) out += " AND ";
    out += "T." + parts.keys[k] + " = S." + parts.keys[k];
  }
  out += ")";
  // When every column is a key, no WHEN MATCHED clause is written and matched rows are left as
  // they are.
  bool any = false;
  for (std::size_t i = 0; i < parts.columns.size(); ++i) {
    if (!parts.updated[i]) continue;
    out += any ? ", " : " WHEN MATCHED THEN UPDATE SET ";
    any = true;
    out += "T." + parts.columns[i] + " = S." + parts.columns[i];
  }
  out += " WHEN NOT MATCHED THEN INSERT (" + column_list + ") VALUES (";
  for (std::size_t i = 0; i < parts.columns.size(); ++i) {
    if (i) out += ", ";
    out += "S." + parts.columns[i];
  }
  out += ");";
  return ok_status();
}


std::size_t batches_per_run(const Frame& frame) {
  // The factor 2 accounts for UTF-16 text. At 100 bytes a row a batch is 100000 bytes and 1048576
  // / 100000 = 10, clamped to 8; at 2000 bytes the quotient is 0, clamped to 1.
  const uint64_t batch_bytes = 2 * kWriteBatchRows * estimated_row_text_bytes(frame);
  return static_cast<std::size_t>(std::clamp<uint64_t>(kRenderedRunBytes / std::max<uint64_t>(1, batch_bytes), 1, 8));
}

Status check_sqlserver_floats(const Frame& frame) {
  uint64_t first = 0;  // the block's first row in the frame
  for (const Block& block : frame.blocks) {
    for (std::size_t i = 0; i < block.columns.size(); ++i) {
      const Column& c = block.columns[i];
      if (c.dtype.tag != TypeTag::Float64) continue;
      // Rows beyond the data buffer are not read.
      const uint64_t rows = std::min<uint64_t>(block.rows, c.data.size() / sizeof(double));
      for (uint64_t r = 0; r < rows; ++r) {
        const double d = c.value_at<double>(r);
        // A NULL cell holding NaN passes, since it is rendered as NULL.
        if (std::isfinite(d) || !c.is_valid(r)) continue;
        const std::string name = i < frame.schema->column_names.size() ? frame.schema->column_names[i] : "";
        return make_error(ErrorKind::InvalidInput,
                          fmt::format("column '{}' holds {} at row {}; SQL Server float columns take no NaN or "
                                      "infinity (nothing was written)",
                                      name, d, first + r));
      }
    }
    first += block.rows;
  }
  return ok_status();
}

namespace {

Result<uint64_t> write_frame(const Frame& frame, const std::string& connection_string, const std::string& table,
                             const std::string& mode, const std::vector<std::string>& keys) {
  // The check runs before connecting, so a refused frame sends nothing.
  if (auto st = check_sqlserver_floats(frame); !st) return make_error(ErrorKind::InvalidInput, "MSSQL write failed: " + st.error());
  SV_ASSIGN(Connection conn, open_sqlserver_connection(connection_string));
  const auto& names = frame.schema->column_names;
  // An empty schema or zero rows returns 0 after connecting, without opening a transaction.
  if (names.empty() || frame.total_rows == 0) return 0;
  auto parts = write_statement_parts(table, names, mode, keys);
  if (!parts) return make_error(ErrorKind::InvalidInput, "MSSQL write failed: " + parts.error());
  // Blocks with no rows are exempt from the column-count check.
  for (const Block& block : frame.blocks)
    if (block.rows > 0 && block.columns.size() != names.size())
      return make_error(ErrorKind::Internal, fmt::format("MSSQL write failed: a block has {} columns, the schema {}",
                                                         block.columns.size(), names.size()));

  auto batch = [&](std::string_view sql) { return conn.request(kPacketSqlBatch, build_sql_batch(sql, conn.transaction()), {}); };
  auto rollback = [&] {
    // Only attempted while the connection reports a transaction descriptor; the rollback's own
    // outcome is ignored, so the original error is the one returned.
    if (conn.transaction() != 0) (void)batch("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  };
  {
    auto r = batch("BEGIN TRANSACTION");
    if (!r) return make_error(r.error_kind(), "MSSQL write failed: could not begin the transaction: " + r.error());
    // r->error is a server error reply, unlike a transport failure in !r.
    if (r->error) return make_error(ErrorKind::InvalidInput, "MSSQL write failed: could not begin the transaction: " + describe(*r->error));
  }
  // Each batch's request is rendered (statement and UTF-16 text) on a few
  // threads while earlier ones travel and run; its headers, which carry the
  // transaction's descriptor, are written just before it is sent. The
  // renderers hand over runs of consecutive batches, so that they wake once
  // a run, not once a batch (a woken renderer may take this thread's
  // processor); the next run is taken as soon as the last batch of one is
  // sent, while the server runs it.
  const std::vector<RowPiece> batches = cut_row_pieces(frame, kWriteBatchRows);
  const std::size_t per_run = batches_per_run(frame);
  struct Run {
    std::vector<std::size_t> ends;  // where each rendered batch's request ends
    Status status;                  // the first batch that failed to render (after the last in `ends`)
  };
  // Ceiling division: 17 batches at 8 per run make 3 runs.
  std::vector<Run> runs((batches.size() + per_run - 1) / per_run);
  // Renders run index into out, each request led by kAllHeadersSize zero bytes that the sender
  // overwrites later. The sending loop reads runs[b / per_run] only after next has yielded that
  // run's text.
  OrderedPieces rendered(runs.size(), [&](std::size_t index, std::string& out) -> Status {
    Run& run = runs[index];
    // Each renderer thread reuses one statement buffer, which build_write_statement clears on
    // every call.
    thread_local std::string sql;
    for (std::size_t b = index * per_run; b < std::min(batches.size(), (index + 1) * per_run); ++b) {
      const RowPiece& p = batches[b];
      // A render failure ends the run but the callback still succeeds, so the batches already in
      // ends are sent first and the stored status surfaces when the loop reaches the missing
      // batch.
      if (auto st = build_write_statement(sql, *parts, frame.blocks[p.block], p.begin, p.end); !st) {
        run.status = std::move(st);
        break;
      }
      out.append(kAllHeadersSize, '\0');
      append_utf16le(out, sql);
      run.ends.push_back(out.size());
    }
    return ok_status();
  });
  // Two renderers keep well ahead of the server; more would only wake more
  // threads each time a run is taken.
  const std::size_t renderers = std::min<std::size_t>(2, rendering_threads());
  if (auto st = rendered.start(renderers, renderers + 2); !st) {
    rollback();
    return make_error(st.error_kind(), "MSSQL write failed: " + st.error());
  }
  uint64_t total = 0;
  std::string text, headers;  // the current run's requests
  // Holds an error, false when no runs remain, or true with text holding the current run.
  Result<bool> more = rendered.next(text);  // the current run, or its rendering's error
  std::size_t in_run = 0;     // the batch's place in the current run
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const uint64_t start = batches[b].begin, end = batches[b].end;
    auto failed = [&](ErrorKind kind, const std::string& why) {
      rendered.stop();
      rollback();
      return make_error(kind, fmt::format("MSSQL write failed (rows {}..{}): {}", start, end, why));
    };
    if (!more) return failed(more.error_kind(), more.error());
    if (!*more) break;
    const Run& run = runs[b / per_run];
    if (in_run == run.ends.size()) return failed(run.status.error_kind(), run.status.error());
    // With ends {1000, 2500} and in_run 1, the request spans bytes 1000 to 2500.
    const std::size_t from = in_run == 0 ? 0 : run.ends[in_run - 1], to = run.ends[in_run];
    headers.clear();
    append_all_headers(headers, conn.transaction());
    // The header placeholder is overwritten in place just before sending, so it carries the
    // descriptor in effect at that moment.
    std::memcpy(text.data() + from, headers.data(), kAllHeadersSize);
    if (auto st = conn.send(kPacketSqlBatch, std::string_view(text).substr(from, to - from)); !st)
      return failed(st.error_kind(), st.error());
    // The next run is taken right after the run's last send and before its reply is read, so
    // handing over overlaps the server's work.
    if (++in_run == per_run) {
      more = rendered.next(text);
      in_run = 0;
    }
    auto r = conn.read_reply({});
    if (!r) {
      rendered.stop();
      rollback();
      return make_error(r.error_kind(), "MSSQL result drain failed: " + r.error());
    }
    if (r->error) return failed(ErrorKind::InvalidInput, describe(*r->error));
    // Only batches whose reply has no error are counted.
    total += end - start;
  }
  auto r = batch("COMMIT TRANSACTION");
  if (!r) return make_error(r.error_kind(), "MSSQL write failed: commit: " + r.error());
  if (r->error) {
    rollback();
    return make_error(ErrorKind::InvalidInput, "MSSQL write failed: commit: " + describe(*r->error));
  }
  return total;
}

}  // namespace

Result<uint64_t> sqlserver_write_frame(const Frame& frame, const std::string& connection_string,
                                       const std::string& table, const std::string& mode,
                                       const std::vector<std::string>& keys) {
  // Any out-of-memory during the write becomes an error with this text instead of escaping.
  return guard_alloc("MSSQL write failed: out of memory",
                     [&] { return write_frame(frame, connection_string, table, mode, keys); });
}

}  // namespace sorvan::mssql
