// Module functions of encrypted SRVN files: writeSrvnEncrypted and
// readSrvnEncrypted, one C call each. The addon's copies of the password are
// wiped once the call returns (a password holding a NUL character is refused
// by the argument conversion, like every text).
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

napi_value write_srvn_encrypted(napi_env env, napi_callback_info info) {
  Call c(env, info, 4);
  if (!c.ok()) return nullptr;
  sorvan_frame* h = nullptr;
  std::string path;
  std::vector<std::string> columns;
  WipedString password;
  if (!c.frame(0, h) || !c.str(1, path) || !c.str_array(2, columns) || !c.str(3, password.text)) return nullptr;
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
