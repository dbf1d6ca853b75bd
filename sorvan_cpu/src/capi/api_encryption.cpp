// Exported functions of encrypted SRVN files. The password is read in place
// (never copied) and handed to the key derivation as it is.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "capi/helper.h"
#include "engine/base/utf8.h"
#include "engine/formats/srvn/encryption.h"
#include "sorvan.h"

using namespace sorvan;

namespace {

// A text argument as UTF-8 bytes in place; nullopt for NULL or invalid UTF-8.
std::optional<std::string_view> utf8_arg(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text, std::strlen(text));
  if (!utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size())) return std::nullopt;
  return s;
}

}  // namespace

SORVAN_EXPORT int32_t sorvan_write_srvn_encrypted(const sorvan_frame* h, const char* path, const char* columns,
                                                  const char* password) noexcept {
  const auto p = utf8_arg(path);
  const auto pw = utf8_arg(password);
  if (!h || !p || !pw) return static_cast<int32_t>(fail<Stage::EncryptedWriteArgument>());
  // A columns text that is not UTF-8 is refused by the engine with its line.
  std::optional<std::string_view> cols;
  if (columns) cols = std::string_view(columns, std::strlen(columns));
  auto st = write_srvn_encrypted(*h, std::string(*p), cols, *pw);
  if (!st) return static_cast<int32_t>(fail<Stage::EncryptedWrite>(st.error_value()));
  return 1;
}

SORVAN_EXPORT sorvan_frame* sorvan_read_srvn_encrypted(const char* path, const char* password) noexcept {
  const auto p = utf8_arg(path);
  const auto pw = utf8_arg(password);
  if (!p || !pw) return fail<Stage::NullArgument>();
  auto frame = read_srvn_encrypted(std::string(*p), *pw);
  if (!frame) return fail<Stage::EncryptedRead>(frame.error_value());
  return into_handle(std::move(frame).value());
}
