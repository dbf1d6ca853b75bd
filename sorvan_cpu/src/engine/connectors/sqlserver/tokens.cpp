#include "engine/connectors/sqlserver/tokens.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "engine/connectors/sqlserver/values.h"

namespace sorvan::mssql {

// ---------------------------------------------------------------- input

Status TokenInput::refill(std::size_t n) {
  if (!pull_) return make_error(ErrorKind::Corrupt, "the reply ended inside a token");
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n) {
    if (eom_) {
      sync();
      return make_error(ErrorKind::Corrupt, "the reply ended inside a token");
    }
    auto last = pull_(buf_);
    if (!last) {
      sync();
      return last.take_error();
    }
    eom_ = *last;
  }
  sync();
  return ok_status();
}

Result<bool> TokenInput::at_end() {
  while (pos_ == size_) {
    if (eom_ || !pull_) return true;
    buf_.clear();
    pos_ = 0;
    auto last = pull_(buf_);
    sync();
    if (!last) return last.take_error();
    eom_ = *last;
  }
  return false;
}

uint16_t TokenInput::u16() {
  const uint8_t* p = data();
  pos_ += 2;
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t TokenInput::u32() {
  uint32_t v;
  std::memcpy(&v, data(), 4);
  pos_ += 4;
  return v;
}
uint64_t TokenInput::u64() {
  uint64_t v;
  std::memcpy(&v, data(), 8);
  pos_ += 8;
  return v;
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

}  // namespace

Result<Reply> read_reply(TokenInput& in, const ReplyOptions& options, bool* fault_after_columns) {
  Reply r;
  std::vector<ColumnInfo> cols;  // the current result's description
  bool first_seen = false;       // the first result's description has arrived
  bool keeping = false;          // rows go into the builders
  std::string scratch, text;
  const ValueSink dropped;
  ValueSink kept{&scratch, options.budget, 0};
  RawValue raw;
  std::vector<uint8_t> nulls;
  auto fail = [&](Error e) -> Error {
    if (fault_after_columns) *fault_after_columns = first_seen;
    return e;
  };
  for (;;) {
    auto end = in.at_end();
    if (!end) return fail(end.take_error());
    if (*end) break;
    SV_TRY(in.need(1));
    const uint8_t token = in.u8();
    switch (token) {
      case 0x81: {  // COLMETADATA
        auto st = [&]() -> Status {
          SV_TRY(in.need(2));
          const uint16_t count = in.u16();
          cols.clear();
          if (count == 0xFFFF) return ok_status();
          for (uint16_t i = 0; i < count; ++i) {
            ColumnInfo c;
            SV_TRY(in.need(6));
            in.skip(4);  // user type
            in.skip(2);  // flags
            SV_TRY(read_type_info(in, c));
            SV_ASSIGN(c.name, read_name(in, false));
            cols.push_back(std::move(c));
          }
          return ok_status();
        }();
        if (!st) return fail(st.take_error());
        keeping = false;
        if (!first_seen) {
          first_seen = true;
          if (options.keep_first_result) {
            keeping = true;
            r.has_result = true;
            r.columns = cols;
            for (const ColumnInfo& c : cols) r.builders.emplace_back(c.ctype);
          }
        }
        break;
      }
      case 0xD1:    // ROW
      case 0xD2: {  // NBCROW
        if (cols.empty()) return fail(corrupt("a row before its column description"));
        const std::size_t nc = cols.size();
        if (token == 0xD2) {
          const std::size_t bytes = (nc + 7) / 8;
          if (auto st = in.need(bytes); !st) return fail(st.take_error());
          nulls.assign(in.data(), in.data() + bytes);
          in.skip(bytes);
        }
        for (std::size_t i = 0; i < nc; ++i) {
          if (token == 0xD2 && (nulls[i / 8] >> (i % 8)) & 1) {
            raw.null = true;
          } else if (auto st = read_raw(in, cols[i], keeping ? kept : dropped, raw); !st) {
            return fail(st.take_error());
          }
          if (keeping)
            if (auto st = append_cell(r.builders[i], cols[i], raw, text); !st) return fail(st.take_error());
        }
        if (keeping) {
          kept.rows = ++r.rows;
          if (options.budget && ResultBudget::due(r.rows)) {
            uint64_t held = 0;
            for (const ColumnBuilder& b : r.builders) held += b.bytes();
            if (auto st = options.budget->check(held, r.rows); !st) return fail(st.take_error());
          }
        }
        break;
      }
      case 0xFD:    // DONE
      case 0xFE:    // DONEPROC
      case 0xFF: {  // DONEINPROC
        if (auto st = in.need(12); !st) return fail(st.take_error());
        const uint16_t status = in.u16();
        in.skip(2);
        const uint64_t count = in.u64();
        if (token != 0xFE || status != 0) r.done_count += count;
        if ((status & 0x02) && !r.error) {
          // An error flag without an ERROR token.
          r.error = ServerMessage{0, 0, 16, "the server reported an error without a message", {}, {}, 0};
          r.error_after_columns = first_seen;
        }
        if (keeping) keeping = false;  // the first result ends here
        cols.clear();
        break;
      }
      case 0xAA:    // ERROR
      case 0xAB: {  // INFO
        ServerMessage m;
        if (auto st = read_message(in, m); !st) return fail(st.take_error());
        if (token == 0xAA && !r.error) {
          r.error = std::move(m);
          r.error_after_columns = first_seen;
        }
        break;
      }
      case 0xAD: {  // LOGINACK
        if (auto body = token_body(in); !body) return fail(body.take_error());
        r.login_ack = true;
        break;
      }
      case 0xE3:  // ENVCHANGE
        if (auto st = read_envchange(in, r); !st) return fail(st.take_error());
        break;
      case 0x79:  // RETURNSTATUS
        if (auto st = in.need(4); !st) return fail(st.take_error());
        in.skip(4);
        break;
      case 0xAC: {  // RETURNVALUE
        auto st = [&]() -> Status {
          SV_TRY(in.need(2));
          in.skip(2);  // ordinal
          SV_TRY(skip_name(in, false));
          SV_TRY(in.need(1 + 4 + 2));
          in.skip(7);
          ColumnInfo c;
          SV_TRY(read_type_info(in, c));
          return read_raw(in, c, dropped, raw);
        }();
        if (!st) return fail(st.take_error());
        break;
      }
      case 0xA9:  // ORDER
      case 0xA4:  // TABNAME
      case 0xA5:  // COLINFO
      case 0xED: {  // SSPI
        if (auto body = token_body(in); !body) return fail(body.take_error());
        break;
      }
      case 0xE4:    // SESSIONSTATE
      case 0xEE: {  // FEDAUTHINFO
        if (auto st = skip_long_body(in); !st) return fail(st.take_error());
        break;
      }
      case 0xAE: {  // FEATUREEXTACK
        for (;;) {
          if (auto st = in.need(1); !st) return fail(st.take_error());
          if (in.u8() == 0xFF) break;
          if (auto st = skip_long_body(in); !st) return fail(st.take_error());
        }
        break;
      }
      default:
        return fail(corrupt(fmt::format("unknown token 0x{:02X} in the reply", token)));
    }
  }
  return r;
}

}  // namespace sorvan::mssql
