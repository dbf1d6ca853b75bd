// Module functions of encrypted SRVN files: writeSrvnEncrypted and
// readSrvnEncrypted, one C call each. A path or password holding a NUL
// character is refused (InvalidArg) instead of being cut short, and the
// addon's copies of the password are wiped once the call returns.
#include <openssl/crypto.h>

#include "addon.h"

namespace sorvan::addon {
namespace {

// Clears a password copy in place before it is released.
struct WipedString {
  std::string text;
  ~WipedString() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

bool refuse_nul(const Call& c, std::string_view text, const char* what) {
  if (text.find('\0') == std::string_view::npos) return true;
  throw_error(c.env(), napi_invalid_arg, std::string(what) + " must not contain a NUL character");
  return false;
}

napi_value write_srvn_encrypted(napi_env env, napi_callback_info info) {
  Call c(env, info, 4);
  if (!c.ok()) return nullptr;
  sorvan_frame* h = nullptr;
  std::string path;
  std::vector<std::string> columns;
  WipedString password;
  if (!c.frame(0, h) || !c.str(1, path) || !c.str_array(2, columns) || !c.str(3, password.text)) return nullptr;
  if (!refuse_nul(c, path, "The path") || !refuse_nul(c, password.text, "The password")) return nullptr;
  RuntimeScope rt;
  const char* message = "write_srvn_encrypted failed";
  if (!h) return c.fail(message);
  // Column names travel inside JSON text, where a NUL is escaped.
  const std::string c_columns = json_string_array(columns);
  const int32_t r = sorvan_write_srvn_encrypted(h, path.c_str(), c_columns.c_str(), password.text.c_str());
  if (r < 0) return c.fail(message);
  return js_int32(env, r);
}

napi_value read_srvn_encrypted(napi_env env, napi_callback_info info) {
  Call c(env, info, 2);
  if (!c.ok()) return nullptr;
  std::string path;
  WipedString password;
  if (!c.str(0, path) || !c.str(1, password.text)) return nullptr;
  if (!refuse_nul(c, path, "The path") || !refuse_nul(c, password.text, "The password")) return nullptr;
  RuntimeScope rt;
  return frame_result(env, sorvan_read_srvn_encrypted(path.c_str(), password.text.c_str()),
                      "read_srvn_encrypted failed");
}

const ModuleFunction kEncryptionModuleFunctions[] = {
    {"readSrvnEncrypted", 2, read_srvn_encrypted},
    {"writeSrvnEncrypted", 4, write_srvn_encrypted},
};

}  // namespace

std::span<const ModuleFunction> encryption_module_functions() { return kEncryptionModuleFunctions; }

}  // namespace sorvan::addon
