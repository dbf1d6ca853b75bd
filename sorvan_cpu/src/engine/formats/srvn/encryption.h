// Encrypted frame files: one whole frame, column by column, in which chosen
// columns are sealed with AES-256-GCM under a key derived from a password
// with Argon2id (version 0x13, 64 MiB, 3 passes, 1 lane, 32 bytes).
//
// Layout written ("SRVNENC2"), little-endian, no padding:
//   "SRVNENC2", 16-byte salt, u32 column count N, u64 row count R,
//   N headers:  u32 name length, name (UTF-8), u8 type code (tag 0..6, or
//               0x80 | scale for Decimal), u8 sealed flag (0 plain, 1 sealed),
//               12-byte nonce,
//   u32 head check: CRC-32C of every byte before it,
//   N bodies:   u64 length B, then B bytes,
//   and nothing after the last body.
// The head is every byte from the magic through the head check. A file is
// keyed when it seals a column; then every column has a fresh nonce (zeros
// in an unkeyed file). Body i holds column i's payload record
// (engine/formats/payload) as:
//   sealed:         the record enciphered, then the 16-byte GCM tag, with the
//                   head and u32 i as associated data;
//   plain, keyed:   the record, then the 16-byte GCM tag of no plaintext under
//                   the column's nonce with the head, u32 i and the record as
//                   associated data;
//   plain, unkeyed: the record, then the CRC-32C of u32 head check, u32 i and
//                   the record.
// Every tag thus binds the column's name, type, index, the row count and the
// whole head (the mark included): renamed, retyped, reordered or swapped
// columns and a changed row count fail it, and in a keyed file no byte can
// change unnoticed without the key. A mark set back to "SRVNENC1" fails as
// well: that form reads the head check as part of the first body's length,
// and a file rebuilt into its exact layout still fails the tags, made with
// associated data that form does not supply. An unkeyed file is guarded
// against damage only (CRC-32C).
//
// Files of the first form ("SRVNENC1") read as they always have: the same
// head without the head check, sealed bodies tagged with empty associated
// data, plain bodies that are the bare record, bytes after the last body
// ignored. They are never written any more.
//
// A fresh salt is drawn for every file and a fresh nonce for every column
// of a keyed file. The reader checks every count against the bytes present
// before it reserves anything, the head check before it reads any header
// field, and every decoded column against its type and R.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/payload/column_payload.h"
#include "engine/frame/frame.h"

namespace sorvan {

inline constexpr std::string_view kEncryptedMagic = "SRVNENC2";    // the form written
inline constexpr std::string_view kEncryptedMagicV1 = "SRVNENC1";  // the first form, read only
inline constexpr std::size_t kEncryptedHeaderBytes = 36;  // magic, salt, N, R
inline constexpr std::size_t kHeadCheckBytes = 4;         // the head check ("SRVNENC2")
inline constexpr std::size_t kPlainCheckBytes = 4;        // a plain body's CRC in an unkeyed file
inline constexpr std::size_t kFileKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

using Salt = std::array<uint8_t, kSaltBytes>;
using Nonce = std::array<uint8_t, kNonceBytes>;

// A file key; its bytes are wiped when it goes away. Move-only.
class FileKey {
 public:
  FileKey() = default;
  explicit FileKey(std::span<const uint8_t, kFileKeyBytes> bytes);
  FileKey(FileKey&& o) noexcept;
  FileKey& operator=(FileKey&& o) noexcept;
  FileKey(const FileKey&) = delete;
  FileKey& operator=(const FileKey&) = delete;
  ~FileKey();

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }

 private:
  std::array<uint8_t, kFileKeyBytes> bytes_{};
};

// Overwrites `n` bytes at `p` in a way the compiler keeps (for key,
// password and plaintext copies).
void wipe_secret(void* p, std::size_t n);

// Bytes from the cryptographically secure generator.
Status secure_random(std::span<uint8_t> out);

// Argon2id of the password's bytes exactly as given (the empty password
// included) and the salt. Failure: "Argon2 error: {library text}".
Result<FileKey> derive_file_key(std::string_view password, const Salt& salt);

// Encrypts bytes [from, end) of `buffer` in place and appends the 16-byte
// tag over them and `associated` (empty in the first form). Failure:
// "Encryption failed: {library text}".
Status seal_in_place(const FileKey& key, const Nonce& nonce, ByteBuffer& buffer, std::size_t from,
                     std::span<const uint8_t> associated = {});

// The plaintext of a sealed body (ciphertext + tag) sealed with `associated`.
// A body shorter than the tag or one whose tag does not verify gives
// "Decryption failed — wrong password or corrupted data" (ErrorKind::Corrupt);
// no plaintext leaves on failure.
Result<ByteBuffer> decrypt_column_blob(const FileKey& key, const Nonce& nonce, std::span<const uint8_t> body,
                                       std::span<const uint8_t> associated = {});

// The names of a columns-to-seal text: a JSON array of strings. Anything
// else is an InvalidInput error saying what the text holds instead.
Result<std::vector<std::string>> parse_sealed_column_list(std::string_view json_text);

// One file as the segments to write in order: the head (magic, salt,
// counts, the column headers and the head check), then each body (its u64
// length included).
// A sealed body is its own buffer, deciphered nowhere else; a plain body
// refers to the frame's column buffers where it can, so the parts must not
// outlive the frame they were encoded from.
struct EncryptedFileParts {
  ByteSegments bytes;

  ByteBuffer concatenated() const { return bytes.joined(); }
};

// The file of `frame` ("SRVNENC2") with the columns whose schema index is
// marked in `sealed` sealed under `key` (null key: nothing may be sealed;
// with nothing sealed the key is not used). Blocks are
// gathered into one column per schema column, NULL marks included; a sealed
// column is enciphered straight from the blocks' buffers into its body.
Result<EncryptedFileParts> encode_encrypted_frame(const Frame& frame, const std::vector<bool>& sealed,
                                                  const FileKey* key, const Salt& salt);

// Writes `frame` to `path`. `sealed_columns` is the JSON array text of the
// names to seal (absent: seal nothing); a name the frame lacks is a NotFound
// error, so a typo never writes a column in clear. The key is derived only
// when something is sealed. The file is written beside the target under a
// temporary name and renamed over it when complete: a failure leaves no
// file, and an existing target stays as it was.
Status write_srvn_encrypted(const Frame& frame, const std::string& path,
                            std::optional<std::string_view> sealed_columns, std::string_view password);

// The key of a file, from its salt (called at most once per file, and only
// when the file holds a sealed column).
using FileKeySource = std::function<Result<FileKey>(const Salt& salt)>;

// The frame held by the bytes of an encrypted file of either form: one
// block of all its columns (a file of no columns gives a frame with one
// empty block). A tag that does not verify (a wrong key, or any change to a
// keyed file) gives "Decryption failed — wrong password or corrupted data";
// a damaged unkeyed file "Header checksum mismatch" or "Column '{}' checksum
// mismatch" (all ErrorKind::Corrupt).
Result<Frame> decode_encrypted_frame(std::span<const uint8_t> file, const FileKeySource& key_source);

// Reads the file at `path` with the key derived from `password`.
Result<Frame> read_srvn_encrypted(const std::string& path, std::string_view password);

}  // namespace sorvan
