// Feeds arbitrary bytes to the encrypted SRVN reader: header and body walk,
// decryption, payload decoding and the column checks, then renders the frame.
//
// Argon2id (64 MiB, 3 passes) per input would leave the fuzzer a few runs a
// second, so the key is derived once from the test password and the seed
// corpus's salt, and handed to the inner decoder for every input: the seed
// files (written with that password and salt) decrypt, and mutated ones reach
// every path behind the key derivation.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/formats/srvn/encryption.h"
#include "engine/render/json_cells.h"

using namespace sorvan;

namespace {

constexpr const char* kTestPassword = "sorvan-fuzz";
constexpr char kSeedSalt[] = "sorvan-fuzz-salt";  // 16 bytes

const FileKey& test_key() {
  static const FileKey key = [] {
    Salt salt;
    std::memcpy(salt.data(), kSeedSalt, kSaltBytes);
    auto k = derive_file_key(kTestPassword, salt);
    if (!k.ok()) __builtin_trap();
    return std::move(k).value();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FileKey& key = test_key();
  auto frame = decode_encrypted_frame({data, size}, [&](const Salt&) -> Result<FileKey> {
    std::array<uint8_t, kFileKeyBytes> copy;
    std::memcpy(copy.data(), key.data(), kFileKeyBytes);
    return FileKey(copy);
  });
  if (!frame.ok()) return 0;
  for (const auto& b : frame->blocks)
    for (const auto& c : b.columns)
      if (!c.check().ok() || c.len != frame->total_rows) __builtin_trap();
  (void)frame_to_json_records(*frame, 0, UINT64_MAX);
  return 0;
}
