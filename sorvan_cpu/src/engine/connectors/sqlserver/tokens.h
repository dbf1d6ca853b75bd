// The TDS token stream of a server reply: column descriptions, rows, done
// counts, errors and environment changes, read from a byte input that pulls
// packets as it needs them. Every length the server sends is checked against
// the bytes that actually arrive: nothing is allocated for a claimed length
// before the bytes are there, and nothing is read past the reply's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/byte_order.h"
#include "engine/base/result.h"
#include "engine/connectors/row_columns.h"
#include "engine/frame/frame.h"

namespace sorvan::mssql {

// The bytes of one reply message. `pull` appends the payload of the next
// packet to its argument and tells whether that packet ended the message.
class TokenInput {
 public:
  using Pull = std::function<Result<bool>(std::string&)>;
  explicit TokenInput(Pull pull) : pull_(std::move(pull)) { sync(0); }
  // A whole message held in memory (not copied: it must outlive the input).
  explicit TokenInput(std::string_view bytes) : cur_(bytes), eom_(true) {}

  // Makes n bytes available at data(); Corrupt when the message ends first.
  Status need(std::size_t n) {
    if (cur_.remaining() >= n) return ok_status();
    return refill(n);
  }
  const uint8_t* data() const { return cur_.position(); }
  void skip(std::size_t n) { (void)cur_.skip(n); }
  // True when every byte of the message has been read.
  Result<bool> at_end();

  // Little-endian fields of the bytes need() made available (a read past
  // them takes nothing and gives 0).
  uint8_t u8() { return field<1, uint8_t>(); }
  uint16_t u16() { return field<2, uint16_t>(); }
  uint32_t u32() { return field<4, uint32_t>(); }
  uint64_t u64() { return field<8, uint64_t>(); }

 private:
  template <int Bytes, class T>
  T field() {
    T v = 0;
    (void)cur_.le<Bytes>(v);
    return v;
  }
  Status refill(std::size_t n);
  // Points the cursor at the pulled bytes from `pos` on.
  void sync(std::size_t pos) { cur_ = ByteCursor(reinterpret_cast<const uint8_t*>(buf_.data()) + pos, buf_.size() - pos); }
  std::size_t pulled_pos() const { return static_cast<std::size_t>(cur_.position() - reinterpret_cast<const uint8_t*>(buf_.data())); }
  Pull pull_;
  std::string buf_;  // pulled bytes
  ByteCursor cur_;   // the unread bytes
  bool eom_ = false;
};

// TDS data types.
namespace tds {
inline constexpr uint8_t NULLTYPE = 0x1F, INT1 = 0x30, BIT = 0x32, INT2 = 0x34, INT4 = 0x38, DATETIM4 = 0x3A,
                         FLT4 = 0x3B, MONEY = 0x3C, DATETIME = 0x3D, FLT8 = 0x3E, MONEY4 = 0x7A, INT8 = 0x7F;
inline constexpr uint8_t GUID = 0x24, INTN = 0x26, DECIMAL = 0x37, NUMERIC = 0x3F, BITN = 0x68, DECIMALN = 0x6A,
                         NUMERICN = 0x6C, FLTN = 0x6D, MONEYN = 0x6E, DATETIMN = 0x6F, DATEN = 0x28, TIMEN = 0x29,
                         DATETIME2N = 0x2A, DATETIMEOFFSETN = 0x2B, CHAR = 0x2F, VARCHAR = 0x27, BINARY = 0x2D,
                         VARBINARY = 0x25;
inline constexpr uint8_t BIGVARBIN = 0xA5, BIGVARCHR = 0xA7, BIGBINARY = 0xAD, BIGCHAR = 0xAF, NVARCHAR = 0xE7,
                         NCHAR = 0xEF, XML = 0xF1, UDT = 0xF0, TEXT = 0x23, IMAGE = 0x22, NTEXT = 0x63,
                         SSVARIANT = 0x62;
}  // namespace tds

// How a value is framed on the wire.
enum class ValueFraming : uint8_t { Fixed, ByteLen, UShortLen, LongLen, Plp, Variant };

// How a cell becomes a column value.
enum class CellKind : uint8_t {
  Bit,
  Int,        // 1 (unsigned), 2, 4 or 8 bytes
  Float,      // 4 or 8 bytes
  Money,      // 4 or 8 bytes
  Decimal,    // sign byte + magnitude
  Date,       // 3 bytes
  DateTime,   // 4 (smalldatetime) or 8 bytes
  DateTime2,  // time + date
  DateTimeOffset,
  Time,
  Guid,
  Unicode,    // UTF-16LE text
  CodePage,   // single-byte text in the column's collation
  Binary,     // shown as 0x followed by upper-case hex
  Variant,
  Null,       // untyped NULL
};

struct ColumnInfo {
  std::string name;
  uint8_t type = 0;
  ValueFraming framing = ValueFraming::Fixed;
  CellKind kind = CellKind::Null;
  uint32_t max_len = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  bool utf8_collation = false;
  ColumnType ctype;
};

// The column type of a TDS data type (as the column description names it).
ColumnType column_type_for_sqlserver(uint8_t tds_type);

struct ServerMessage {
  int32_t number = 0;
  uint8_t state = 0;
  uint8_t severity = 0;
  std::string text;
  std::string server;
  std::string procedure;
  uint32_t line = 0;
};
// "server error {number} (severity {s}, state {st}, line {l}): {text}".
std::string describe(const ServerMessage& m);

// A column of the first result set as it is built.
using ColumnBuilder = RowColumn;

// What to keep of a reply.
struct ReplyOptions {
  bool keep_first_result = false;  // decode the first result set into columns
  std::string_view what;           // names the text columns in errors
  // What the kept result may hold (checked every ResultBudget::kCheckRows
  // rows, and for each value sent in pieces); none when null. Rows of other
  // result sets are read and dropped without holding them.
  const ResultBudget* budget = nullptr;
};

struct Reply {
  // The first result set, when kept and present.
  bool has_result = false;
  std::vector<ColumnInfo> columns;
  std::vector<ColumnBuilder> builders;
  uint64_t rows = 0;
  // Row counts of DONE, DONEINPROC and DONEPROC (non-zero status) tokens.
  uint64_t done_count = 0;
  // The first ERROR token, and whether the first result's description had
  // arrived before it.
  std::optional<ServerMessage> error;
  bool error_after_columns = false;
  // LOGINACK and the environment changes the client follows.
  bool login_ack = false;
  std::optional<uint32_t> packet_size;
  std::optional<std::string> routing;  // "host:port" of a routing answer
  std::optional<uint64_t> transaction;  // a begun (non-zero) or ended (0) transaction
};

// Reads a whole reply. A protocol fault is a Corrupt error; `fault_after_columns`
// tells whether the fault came after the first result's description.
Result<Reply> read_reply(TokenInput& in, const ReplyOptions& options, bool* fault_after_columns = nullptr);

}  // namespace sorvan::mssql
