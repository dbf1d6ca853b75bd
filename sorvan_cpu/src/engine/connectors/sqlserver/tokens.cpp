#include "engine/connectors/sqlserver/tokens.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/connectors/sqlserver/values.h"

namespace sorvan::mssql {

// ---------------------------------------------------------------- input

Status TokenInput::refill(std::size_t n) {
  if (!pull_) return make_error(ErrorKind::Corrupt, "the reply ended inside a token");
  std::size_t pos = pulled_pos();
  if (pos > 0 && pos >= buf_.size() / 2) {
    buf_.erase(0, pos);
    pos = 0;
  }
  while (buf_.size() - pos < n) {
    if (eom_) {
      sync(pos);
      return make_error(ErrorKind::Corrupt, "the reply ended inside a token");
    }
    auto last = pull_(buf_);
    if (!last) {
      sync(pos);
      return last.take_error();
    }
    eom_ = *last;
  }
  sync(pos);
  return ok_status();
}

Result<bool> TokenInput::at_end() {
  while (cur_.empty()) {
    if (eom_ || !pull_) return true;
    buf_.clear();
    auto last = pull_(buf_);
    sync(0);
    if (!last) return last.take_error();
    eom_ = *last;
  }
  return false;
}

std::string describe(const ServerMessage& m) {
  return fmt::format("server error {} (severity {}, state {}, line {}): {}", m.number, m.severity, m.state, m.line,
                     m.text);
}

namespace {

// The bytes of a token whose 16-bit length comes first; the input moves past
// them. The view lasts until the input reads again.
Result<std::string_view> token_body(TokenInput& in) {
  SV_TRY(in.need(2));
  const std::size_t len = in.u16();
  SV_TRY(in.need(len));
  const std::string_view bytes(reinterpret_cast<const char*>(in.data()), len);
  in.skip(len);
  return bytes;
}

// Skips a body whose 32-bit length comes first, a piece at a time: nothing
// is held for the length it claims.
Status skip_long_body(TokenInput& in) {
  SV_TRY(in.need(4));
  return take_pieces(in, in.u32(), nullptr, nullptr, 0);
}

Status read_message(TokenInput& in, ServerMessage& m) {
  SV_ASSIGN(const std::string_view bytes, token_body(in));
  TokenInput body(bytes);
  SV_TRY(body.need(6));
  m.number = static_cast<int32_t>(body.u32());
  m.state = body.u8();
  m.severity = body.u8();
  SV_ASSIGN(m.text, read_name(body, true));
  SV_ASSIGN(m.server, read_name(body, false));
  SV_ASSIGN(m.procedure, read_name(body, false));
  SV_TRY(body.need(4));
  m.line = body.u32();
  return ok_status();
}

Status read_envchange(TokenInput& in, Reply& r) {
  SV_ASSIGN(const std::string_view bytes, token_body(in));
  TokenInput body(bytes);
  SV_TRY(body.need(1));
  const uint8_t type = body.u8();
  switch (type) {
    case 4: {  // packet size, as text
      SV_ASSIGN(std::string size, read_name(body, false));
      uint32_t v = 0;
      auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), v);
      if (ec != std::errc() || ptr != size.data() + size.size())
        return corrupt(fmt::format("packet size '{}' is no number", size));
      r.packet_size = v;
      return ok_status();
    }
    case 8: {  // transaction begun: the new descriptor
      SV_TRY(body.need(1));
      const std::size_t n = body.u8();
      if (n != 8) return corrupt("a transaction descriptor is not 8 bytes");
      SV_TRY(body.need(8));
      r.transaction = body.u64();
      return ok_status();
    }
    case 9:    // committed
    case 10:   // rolled back
    case 17:   // transaction ended
      r.transaction = 0;
      return ok_status();
    case 20: {  // routing
      SV_TRY(body.need(2 + 1 + 2));
      body.skip(2);
      body.skip(1);  // protocol
      const uint16_t port = body.u16();
      SV_ASSIGN(std::string host, read_name(body, true));
      r.routing = fmt::format("{}:{}", host, port);
      return ok_status();
    }
    default:
      return ok_status();  // database, language, collation ...: nothing the client follows
  }
}

// One reply read token by token: the first result's rows kept (when asked),
// every other token read past or noted in the Reply.
class ReplyReader {
 public:
  ReplyReader(TokenInput& in, const ReplyOptions& options)
      : in_(in), options_(options), kept_{&scratch_, options.budget, 0} {}

  // Whether the first result's description has arrived (a failure after it
  // leaves the connection mid-result).
  bool first_seen() const { return first_seen_; }
  Reply& reply() { return r_; }

  // The token whose first byte was just read.
  Status token(uint8_t token) {
    switch (token) {
      case 0x81: return column_metadata();  // COLMETADATA
      case 0xD1:                            // ROW
      case 0xD2: return row(token);         // NBCROW
      case 0xFD:                            // DONE
      case 0xFE:                            // DONEPROC
      case 0xFF: return done(token);        // DONEINPROC
      case 0xAA:    // ERROR
      case 0xAB: {  // INFO
        ServerMessage m;
        SV_TRY(read_message(in_, m));
        if (token == 0xAA && !r_.error) {
          r_.error = std::move(m);
          r_.error_after_columns = first_seen_;
        }
        return ok_status();
      }
      case 0xAD: {  // LOGINACK
        if (auto body = token_body(in_); !body) return body.take_error();
        r_.login_ack = true;
        return ok_status();
      }
      case 0xE3: return read_envchange(in_, r_);  // ENVCHANGE
      case 0x79:                                  // RETURNSTATUS
        SV_TRY(in_.need(4));
        in_.skip(4);
        return ok_status();
      case 0xAC: return return_value();  // RETURNVALUE
      case 0xA9:                         // ORDER
      case 0xA4:                         // TABNAME
      case 0xA5:                         // COLINFO
      case 0xED: {                       // SSPI
        if (auto body = token_body(in_); !body) return body.take_error();
        return ok_status();
      }
      case 0xE4:                           // SESSIONSTATE
      case 0xEE: return skip_long_body(in_);  // FEDAUTHINFO
      case 0xAE:                              // FEATUREEXTACK
        for (;;) {
          SV_TRY(in_.need(1));
          if (in_.u8() == 0xFF) break;
          SV_TRY(skip_long_body(in_));
        }
        return ok_status();
      default:
        return corrupt(fmt::format("unknown token 0x{:02X} in the reply", token));
    }
  }

 private:
  // A result's description; the first one starts the kept result.
  Status column_metadata() {
    SV_TRY(read_columns());
    keeping_ = false;
    if (!first_seen_) {
      first_seen_ = true;
      if (options_.keep_first_result) {
        keeping_ = true;
        r_.has_result = true;
        r_.columns = cols_;
        for (const ColumnInfo& c : cols_) r_.builders.emplace_back(c.ctype);
      }
    }
    return ok_status();
  }

  Status read_columns() {
    SV_TRY(in_.need(2));
    const uint16_t count = in_.u16();
    cols_.clear();
    if (count == 0xFFFF) return ok_status();
    for (uint16_t i = 0; i < count; ++i) {
      ColumnInfo c;
      SV_TRY(in_.need(6));
      in_.skip(4);  // user type
      in_.skip(2);  // flags
      SV_TRY(read_type_info(in_, c));
      SV_ASSIGN(c.name, read_name(in_, false));
      cols_.push_back(std::move(c));
    }
    return ok_status();
  }

  // One row (NBCROW: led by a NULL bitmap), kept or read past.
  Status row(uint8_t token) {
    if (cols_.empty()) return corrupt("a row before its column description");
    const std::size_t nc = cols_.size();
    if (token == 0xD2) {
      const std::size_t bytes = (nc + 7) / 8;
      SV_TRY(in_.need(bytes));
      nulls_.assign(in_.data(), in_.data() + bytes);
      in_.skip(bytes);
    }
    for (std::size_t i = 0; i < nc; ++i) {
      if (token == 0xD2 && (nulls_[i / 8] >> (i % 8)) & 1) raw_.null = true;
      else SV_TRY(read_raw(in_, cols_[i], keeping_ ? kept_ : dropped_, raw_));
      if (keeping_) SV_TRY(append_cell(r_.builders[i], cols_[i], raw_, text_));
    }
    if (keeping_) {
      kept_.rows = ++r_.rows;
      if (options_.budget && ResultBudget::due(r_.rows)) {
        uint64_t held = 0;
        for (const ColumnBuilder& b : r_.builders) held += b.bytes();
        SV_TRY(options_.budget->check(held, r_.rows));
      }
    }
    return ok_status();
  }

  Status done(uint8_t token) {
    SV_TRY(in_.need(12));
    const uint16_t status = in_.u16();
    in_.skip(2);
    const uint64_t count = in_.u64();
    if (token != 0xFE || status != 0) r_.done_count += count;
    if ((status & 0x02) && !r_.error) {
      // An error flag without an ERROR token.
      r_.error = ServerMessage{0, 0, 16, "the server reported an error without a message", {}, {}, 0};
      r_.error_after_columns = first_seen_;
    }
    if (keeping_) keeping_ = false;  // the first result ends here
    cols_.clear();
    return ok_status();
  }

  Status return_value() {
    SV_TRY(in_.need(2));
    in_.skip(2);  // ordinal
    SV_TRY(skip_name(in_, false));
    SV_TRY(in_.need(1 + 4 + 2));
    in_.skip(7);
    ColumnInfo c;
    SV_TRY(read_type_info(in_, c));
    return read_raw(in_, c, dropped_, raw_);
  }

  TokenInput& in_;
  const ReplyOptions& options_;
  Reply r_;
  std::vector<ColumnInfo> cols_;  // the current result's description
  bool first_seen_ = false;       // the first result's description has arrived
  bool keeping_ = false;          // rows go into the builders
  std::string scratch_, text_;
  const ValueSink dropped_;
  ValueSink kept_;
  RawValue raw_;
  std::vector<uint8_t> nulls_;
};

}  // namespace

Result<Reply> read_reply(TokenInput& in, const ReplyOptions& options, bool* fault_after_columns) {
  ReplyReader reader(in, options);
  auto fail = [&](Error e) -> Error {
    if (fault_after_columns) *fault_after_columns = reader.first_seen();
    return e;
  };
  for (;;) {
    auto end = in.at_end();
    if (!end) return fail(end.take_error());
    if (*end) break;
    SV_TRY(in.need(1));
    if (auto st = reader.token(in.u8()); !st) return fail(st.take_error());
  }
  return std::move(reader.reply());
}

}  // namespace sorvan::mssql
