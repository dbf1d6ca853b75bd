// Feeds arbitrary bytes to the encrypted SRVN reader: header and body walk,
// head check, decryption and tags, payload decoding and the column checks,
// then renders the frame.
//
// Argon2id (64 MiB, 3 passes) per input would leave the fuzzer a few runs a
// second, so the key is derived once from the test password and the seed
// corpus's salt, and handed to the inner decoder for every input: the seed
// files (written with that password and salt) decrypt, and mutated ones reach
// every path behind the key derivation.
//
// The input also serves as a list of edits to files the target writes itself
// (an all-sealed, a mixed and an unkeyed one, in the current form): whatever
// such an edited file decodes to must be exactly the frame written, or the
// target traps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/formats/srvn/encryption.h"
#include "engine/render/json_cells.h"
#include "two_row_frame.h"
#include "support/target.h"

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

FileKeySource key_source() {
  return [](const Salt&) -> Result<FileKey> {
    std::array<uint8_t, kFileKeyBytes> copy;
    std::memcpy(copy.data(), test_key().data(), kFileKeyBytes);
    return FileKey(copy);
  };
}

struct Fixtures {
  Frame frame = fuzz::two_row_frame();
  std::vector<ByteBuffer> files;
  std::string json;
};

const Fixtures& fixtures() {
  static const Fixtures fx = [] {
    Fixtures f;
    Salt salt;
    std::memcpy(salt.data(), kSeedSalt, kSaltBytes);
    for (const std::vector<bool>& sealed : {std::vector<bool>{true, true, true, true},
                                            std::vector<bool>{false, true, false, true}, std::vector<bool>{}}) {
      auto parts = encode_encrypted_frame(f.frame, sealed, &test_key(), salt);
      if (!parts.ok()) __builtin_trap();
      f.files.push_back(parts->concatenated());
    }
    f.json = frame_to_json_records(f.frame, 0, UINT64_MAX);
    return f;
  }();
  return fx;
}

// Applies the input as edits to one of the files: the first byte picks the
// file (and a cut, when its high bit is set), then each three bytes set the
// byte at a 16-bit position (wrapped) to the position's byte XOR the third.
// A file that decodes must hold exactly the frame written.
void check_edited_fixture(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Fixtures& fx = fixtures();
  const ByteBuffer& original = fx.files[data[0] % fx.files.size()];
  std::vector<uint8_t> file(original.data(), original.data() + original.size());
  for (size_t i = 1; i + 3 <= size; i += 3) {
    const size_t at = ((size_t(data[i]) << 8) | data[i + 1]) % file.size();
    file[at] ^= data[i + 2];
  }
  if (data[0] & 0x80) file.resize(file.size() - 1 - (size % file.size()));
  auto frame = decode_encrypted_frame(file, key_source());
  if (!frame.ok()) return;
  if (frame_to_json_records(*frame, 0, UINT64_MAX) != fx.json || frame->schema->column_types != fx.frame.schema->column_types)
    __builtin_trap();
}

}  // namespace

SORVAN_FUZZ_TARGET(encrypted_srvn_reader)(const uint8_t* data, size_t size) {
  auto frame = decode_encrypted_frame({data, size}, key_source());
  if (frame.ok()) {
    for (const auto& b : frame->blocks)
      for (const auto& c : b.columns)
        if (!c.check().ok() || c.len != frame->total_rows) __builtin_trap();
    (void)frame_to_json_records(*frame, 0, UINT64_MAX);
  }
  check_edited_fixture(data, size);
  return 0;
}
