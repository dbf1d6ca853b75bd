#include "engine/formats/srvn/encryption.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "engine/base/crc32c.h"
#include "engine/base/json.h"
#include "engine/base/parallel.h"
#include "engine/base/utf8.h"
#include "engine/formats/payload/column_payload.h"
#include "engine/frame/schema.h"
#include "engine/io/file_util.h"
#include "engine/io/mapped_file.h"

namespace sorvan {

namespace {

constexpr uint32_t kArgonPasses = 3;
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonLanes = 1;
// EVP calls take int lengths: large bodies go through in pieces.
constexpr std::size_t kCipherPiece = std::size_t{1} << 30;
constexpr const char* kDecryptFailed = "Decryption failed \xE2\x80\x94 wrong password or corrupted data";

// The text of the oldest queued OpenSSL error (the queue is cleared).
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error eof() { return make_error(ErrorKind::Corrupt, "Unexpected EOF"); }

// OpenSSL keeps state for each thread that has used its error queue (a tag
// that fails to verify does) and frees it from a hook that runs as the thread
// ends. The pool lets its threads go as the process exits, just before
// OpenSSL's own exit clean-up runs (registered earlier, as the libraries
// load); a pool thread still ending then frees state the clean-up frees too:
// a double free, a corrupted heap or a crash at exit. So a column task that
// ran on a pool thread hands that thread's OpenSSL state back as it ends
// (declared first in the task, it ends after the task's cipher contexts).
// The calling thread keeps its own: it is the host's, and ends when the host
// says.
class PoolThreadCryptoRelease {
 public:
  explicit PoolThreadCryptoRelease(std::thread::id caller) : caller_(caller) {}
  PoolThreadCryptoRelease(const PoolThreadCryptoRelease&) = delete;
  PoolThreadCryptoRelease& operator=(const PoolThreadCryptoRelease&) = delete;
  ~PoolThreadCryptoRelease() {
    if (std::this_thread::get_id() != caller_) OPENSSL_thread_stop();
  }

 private:
  std::thread::id caller_;
};

// Feeds associated data (before any enciphered byte), at most 1 GiB a call.
bool gcm_associate(EVP_CIPHER_CTX* ctx, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const std::size_t k = std::min(kCipherPiece, n);
    int out = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &out, p, int(k)) != 1) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------ secrets

void wipe_secret(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

FileKey::FileKey(std::span<const uint8_t, kFileKeyBytes> bytes) { std::memcpy(bytes_.data(), bytes.data(), kFileKeyBytes); }
FileKey::FileKey(FileKey&& o) noexcept : bytes_(o.bytes_) { wipe_secret(o.bytes_.data(), kFileKeyBytes); }
FileKey& FileKey::operator=(FileKey&& o) noexcept {
  if (this != &o) {
    bytes_ = o.bytes_;
    wipe_secret(o.bytes_.data(), kFileKeyBytes);
  }
  return *this;
}
FileKey::~FileKey() { wipe_secret(bytes_.data(), kFileKeyBytes); }

Status secure_random(std::span<uint8_t> out) {
  if (out.empty()) return ok_status();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return make_error(ErrorKind::Internal, "Random source failed: " + openssl_error_text());
  return ok_status();
}

Result<FileKey> derive_file_key(std::string_view password, const Salt& salt) {
  if (password.size() > UINT32_MAX)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("Argon2 error: {}", argon2_error_message(ARGON2_PWD_TOO_LONG)));
  FileKey key;
  // A non-null pointer also for the empty password.
  static const char kEmpty = 0;
  const char* pwd = password.empty() ? &kEmpty : password.data();
  const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, pwd, password.size(), salt.data(),
                                   salt.size(), key.data(), kFileKeyBytes);
  if (rc != ARGON2_OK)
    return make_error(ErrorKind::Internal, fmt::format("Argon2 error: {}", argon2_error_message(rc)));
  return key;
}

// ------------------------------------------------------------------ sealing

Status seal_in_place(const FileKey& key, const Nonce& nonce, ByteBuffer& buffer, std::size_t from,
                     std::span<const uint8_t> associated) {
  auto failed = [] { return make_error(ErrorKind::Internal, "Encryption failed: " + openssl_error_text()); };
  if (from > buffer.size()) return make_error(ErrorKind::Internal, "Encryption failed: range outside the buffer");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failed();
  if (!gcm_associate(ctx.get(), associated.data(), associated.size())) return failed();
  for (std::size_t pos = from; pos < buffer.size();) {
    const std::size_t n = std::min(kCipherPiece, buffer.size() - pos);
    int out = 0;
    if (EVP_EncryptUpdate(ctx.get(), buffer.data() + pos, &out, buffer.data() + pos, int(n)) != 1 ||
        std::size_t(out) != n)
      return failed();
    pos += n;
  }
  int out = 0;
  uint8_t tail[16];
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &out) != 1 || out != 0) return failed();
  uint8_t tag[kTagBytes];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag) != 1) return failed();
  buffer.append(tag, kTagBytes);
  return ok_status();
}

Result<ByteBuffer> decrypt_column_blob(const FileKey& key, const Nonce& nonce, std::span<const uint8_t> body,
                                       std::span<const uint8_t> associated) {
  if (body.size() < kTagBytes) return make_error(ErrorKind::Corrupt, kDecryptFailed);
  auto failed = [] {
    ERR_clear_error();
    return make_error(ErrorKind::Corrupt, kDecryptFailed);
  };
  const std::size_t n = body.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return make_error(ErrorKind::Internal, "Decryption failed: " + openssl_error_text());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return make_error(ErrorKind::Internal, "Decryption failed: " + openssl_error_text());
  ByteBuffer plain(n);
  // Unverified plaintext never leaves: it is wiped before any failure returns.
  auto reject = [&] {
    wipe_secret(plain.data(), plain.size());
    return failed();
  };
  if (!gcm_associate(ctx.get(), associated.data(), associated.size())) return reject();
  for (std::size_t pos = 0; pos < n;) {
    const std::size_t k = std::min(kCipherPiece, n - pos);
    int out = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data() + pos, &out, body.data() + pos, int(k)) != 1 ||
        std::size_t(out) != k)
      return reject();
    pos += k;
  }
  uint8_t tag[kTagBytes];
  std::memcpy(tag, body.data() + n, kTagBytes);
  int out = 0;
  uint8_t tail[16];
  // The library compares the tag in constant time.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), tail, &out) != 1)
    return reject();
  return plain;
}

namespace {

// What the tags of column `index` of a "SRVNENC2" file are bound to.
struct EncryptedColumnBinding {
  std::span<const uint8_t> head;  // magic through head check
  uint32_t head_check = 0;
  uint32_t index = 0;
};

Error cipher_setup_failed(const char* what) {
  return make_error(ErrorKind::Internal, fmt::format("{} failed: {}", what, openssl_error_text()));
}

// Starts an AES-256-GCM context (encrypting or decrypting) under key and nonce.
bool gcm_start(EVP_CIPHER_CTX* ctx, bool encrypt, const FileKey& key, const Nonce& nonce) {
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1;
}

// The head and the column index as associated data.
bool gcm_bind(EVP_CIPHER_CTX* ctx, const EncryptedColumnBinding& b) {
  uint8_t index[4];
  for (int k = 0; k < 4; ++k) index[k] = uint8_t(b.index >> (8 * k));
  return gcm_associate(ctx, b.head.data(), b.head.size()) && gcm_associate(ctx, index, 4);
}

// Ends a decrypting context: true when the tag verifies (compared in
// constant time by the library).
bool gcm_verify(EVP_CIPHER_CTX* ctx, const uint8_t* tag_bytes) {
  uint8_t tag[kTagBytes];
  std::memcpy(tag, tag_bytes, kTagBytes);
  int out = 0;
  uint8_t tail[16];
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx, tail, &out) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// The CRC-32C a plain body of an unkeyed file starts from.
uint32_t plain_check_seed(const EncryptedColumnBinding& b) {
  return crc32c_extend_u32(crc32c_extend_u32(0, b.head_check), b.index);
}

// A sealed body deciphered piece by piece as the record decoder reads it,
// so each buffer is deciphered straight into its column. Nothing read from
// it may be used before finish() has verified the tag.
class SealedBodySource final : public PayloadByteSource {
 public:
  SealedBodySource(std::span<const uint8_t> body) : body_(body) {}

  // `binding` null: the first form (no associated data).
  Status open(const FileKey& key, const Nonce& nonce, const EncryptedColumnBinding* binding) {
    if (body_.size() < kTagBytes) return make_error(ErrorKind::Corrupt, kDecryptFailed);
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || !gcm_start(ctx_.get(), false, key, nonce)) return cipher_setup_failed("Decryption");
    if (binding && !gcm_bind(ctx_.get(), *binding)) return cipher_setup_failed("Decryption");
    end_ = body_.size() - kTagBytes;
    return ok_status();
  }

  std::size_t left() const override { return end_ - pos_; }

  Status read(uint8_t* dst, std::size_t n) override {
    while (n > 0) {
      const std::size_t k = std::min(kCipherPiece, n);
      int out = 0;
      if (EVP_DecryptUpdate(ctx_.get(), dst, &out, body_.data() + pos_, int(k)) != 1 || std::size_t(out) != k) {
        ERR_clear_error();
        return make_error(ErrorKind::Corrupt, kDecryptFailed);
      }
      dst += k;
      pos_ += k;
      n -= k;
    }
    return ok_status();
  }

  // Runs the rest of the body through the cipher and verifies the tag.
  Status finish() {
    uint8_t scratch[4096];
    while (left() > 0) SV_TRY(read(scratch, std::min(sizeof scratch, left())));
    wipe_secret(scratch, sizeof scratch);
    if (!gcm_verify(ctx_.get(), body_.data() + end_)) return make_error(ErrorKind::Corrupt, kDecryptFailed);
    return ok_status();
  }

 private:
  std::span<const uint8_t> body_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  CipherCtx ctx_;
};

// Record bytes enciphered as they arrive, straight from the column buffers
// into the body (no plaintext copy is made); finish() appends the tag.
class SealingSink final : public PayloadByteSink {
 public:
  explicit SealingSink(uint8_t* dst) : p_(dst) {}

  Status open(const FileKey& key, const Nonce& nonce, const EncryptedColumnBinding& binding) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || !gcm_start(ctx_.get(), true, key, nonce) || !gcm_bind(ctx_.get(), binding)) return failed();
    return ok_status();
  }

  Status write(const uint8_t* src, std::size_t n) override {
    while (n > 0) {
      const std::size_t k = std::min(kCipherPiece, n);
      int out = 0;
      if (EVP_EncryptUpdate(ctx_.get(), p_, &out, src, int(k)) != 1 || std::size_t(out) != k) return failed();
      p_ += k;
      src += k;
      n -= k;
    }
    return ok_status();
  }

  Status finish() {
    int out = 0;
    uint8_t tail[16];
    if (EVP_EncryptFinal_ex(ctx_.get(), tail, &out) != 1 || out != 0) return failed();
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), p_) != 1) return failed();
    p_ += kTagBytes;
    return ok_status();
  }

  uint8_t* position() const { return p_; }

 private:
  static Error failed() { return make_error(ErrorKind::Internal, "Encryption failed: " + openssl_error_text()); }
  uint8_t* p_;
  CipherCtx ctx_;
};

// A plain record handed on to `out` (by reference where it can be) while
// its check is computed over the same bytes: the GCM tag of a keyed file
// (the record as associated data) or the CRC-32C of an unkeyed one.
class PlainBodySink final : public PayloadByteSink {
 public:
  explicit PlainBodySink(SegmentPayloadSink& out) : out_(out) {}

  Status open_keyed(const FileKey& key, const Nonce& nonce, const EncryptedColumnBinding& binding) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || !gcm_start(ctx_.get(), true, key, nonce) || !gcm_bind(ctx_.get(), binding)) return failed();
    return ok_status();
  }
  void open_unkeyed(const EncryptedColumnBinding& binding) { crc_ = plain_check_seed(binding); }

  Status write(const uint8_t* src, std::size_t n) override {
    SV_TRY(digest(src, n));
    return out_.write(src, n);
  }
  Status write_stable(const uint8_t* src, std::size_t n) override {
    SV_TRY(digest(src, n));
    return out_.write_stable(src, n);
  }

  // Hands the check on (copied): the tag, or the CRC as u32.
  Status finish() {
    if (!ctx_) {
      uint8_t crc[kPlainCheckBytes];
      for (int k = 0; k < 4; ++k) crc[k] = uint8_t(crc_ >> (8 * k));
      return out_.write(crc, kPlainCheckBytes);
    }
    int out = 0;
    uint8_t tail[16];
    uint8_t tag[kTagBytes];
    if (EVP_EncryptFinal_ex(ctx_.get(), tail, &out) != 1 || out != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), tag) != 1)
      return failed();
    return out_.write(tag, kTagBytes);
  }

 private:
  Status digest(const uint8_t* src, std::size_t n) {
    if (!ctx_) {
      crc_ = crc32c_extend(crc_, src, n);
      return ok_status();
    }
    return gcm_associate(ctx_.get(), src, n) ? ok_status() : failed();
  }
  static Error failed() { return make_error(ErrorKind::Internal, "Encryption failed: " + openssl_error_text()); }
  SegmentPayloadSink& out_;
  CipherCtx ctx_;
  uint32_t crc_ = 0;
};

void wipe_column(Column& c) {
  wipe_secret(c.data.data(), c.data.size());
  if (c.offsets) wipe_secret(c.offsets->data(), c.offsets->size_bytes());
  if (c.validity) wipe_secret(c.validity->data(), c.validity->size());
}

// The column of a sealed body: deciphered into the column's buffers, kept
// only when the tag verifies. A damaged body reads as the decryption
// failure, whatever its deciphered bytes would have said.
Result<Column> open_sealed_column(const FileKey& key, const Nonce& nonce, std::span<const uint8_t> body,
                                  ColumnType type, uint64_t rows, const EncryptedColumnBinding* binding) {
  SealedBodySource source(body);
  SV_TRY(source.open(key, nonce, binding));
  prefault_bytes(body);
  auto column = decode_column_payload_from(type, rows, source, PayloadErrorTexts::Fields);
  Status verified = source.finish();
  if (!verified.ok()) {
    if (column.ok()) wipe_column(*column);
    return verified.take_error();
  }
  return column;
}

// The record of a plain body of a keyed "SRVNENC2" file, once its tag verifies.
Result<std::span<const uint8_t>> verify_plain_tagged(const FileKey& key, const Nonce& nonce,
                                                     std::span<const uint8_t> body, const EncryptedColumnBinding& binding) {
  if (body.size() < kTagBytes) return make_error(ErrorKind::Corrupt, kDecryptFailed);
  const std::span<const uint8_t> record = body.first(body.size() - kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !gcm_start(ctx.get(), false, key, nonce) || !gcm_bind(ctx.get(), binding))
    return cipher_setup_failed("Decryption");
  prefault_bytes(record);
  if (!gcm_associate(ctx.get(), record.data(), record.size())) return cipher_setup_failed("Decryption");
  if (!gcm_verify(ctx.get(), body.data() + record.size())) return make_error(ErrorKind::Corrupt, kDecryptFailed);
  return record;
}

// The record of a plain body of an unkeyed "SRVNENC2" file, once its CRC matches.
Result<std::span<const uint8_t>> verify_plain_crc(std::span<const uint8_t> body, const EncryptedColumnBinding& binding,
                                                  const std::string& name) {
  if (body.size() < kPlainCheckBytes) return eof();
  const std::span<const uint8_t> record = body.first(body.size() - kPlainCheckBytes);
  prefault_bytes(record);
  const uint32_t crc = crc32c_extend(plain_check_seed(binding), record.data(), record.size());
  if (crc != load_le32(body.data() + record.size()))
    return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' checksum mismatch", name));
  return record;
}

}  // namespace

// ------------------------------------------------------------------ column list

Result<std::vector<std::string>> parse_sealed_column_list(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return make_error(ErrorKind::InvalidInput,
                      "Columns to encrypt must be a JSON array of column names: " + parsed.error());
  if (!parsed->is_array())
    return make_error(ErrorKind::InvalidInput,
                      "Columns to encrypt must be a JSON array of column names, got " + json::describe(*parsed));
  std::vector<std::string> names;
  names.reserve(parsed->items.size());
  for (std::size_t i = 0; i < parsed->items.size(); ++i) {
    const json::Value& v = parsed->items[i];
    if (!v.is_string())
      return make_error(ErrorKind::InvalidInput,
                        fmt::format("Columns to encrypt must be a JSON array of column names; element {} is {}", i,
                                    json::describe(v)));
    names.push_back(v.text);
  }
  return names;
}

// ------------------------------------------------------------------ writing

Result<EncryptedFileParts> encode_encrypted_frame(const Frame& frame, const std::vector<bool>& sealed,
                                                  const FileKey* key, const Salt& salt) {
  const Schema& schema = *frame.schema;
  const std::size_t n = schema.paired_count();
  if (n > UINT32_MAX) return make_error(ErrorKind::Unsupported, "Too many columns for one file");
  // A file of no columns holds no rows.
  const uint64_t rows = n == 0 ? 0 : frame.total_rows;
  auto is_sealed = [&](std::size_t i) { return i < sealed.size() && sealed[i]; };
  bool keyed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnType t = schema.column_types[i];
    if (t.tag == TypeTag::Decimal && t.scale > kMaxDecimalScale)
      return make_error(ErrorKind::Unsupported, fmt::format("Column '{}' has Decimal scale {}; scales up to {} are supported",
                                                            schema.column_names[i], unsigned{t.scale}, kMaxDecimalScale));
    if (schema.column_names[i].size() > UINT32_MAX)
      return make_error(ErrorKind::Unsupported, "Column name too long for one file");
    if (is_sealed(i) && !key) return make_error(ErrorKind::Internal, "Encryption failed: no key for a sealed column");
    keyed = keyed || is_sealed(i);
  }

  // Every column of a keyed file has a nonce of its own: a sealed one for
  // its cipher, a plain one for its tag.
  std::vector<Nonce> nonces(n, Nonce{});
  if (keyed)
    for (Nonce& nonce : nonces) SV_TRY(secure_random(nonce));

  // The head comes first: every body's tag or CRC is bound to it.
  ByteBuffer head;
  append_bytes(head, kEncryptedMagic);
  head.append(salt.data(), salt.size());
  put_le<4>(head, uint32_t(n));
  put_le<8>(head, rows);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = schema.column_names[i];
    put_le<4>(head, uint32_t(name.size()));
    append_bytes(head, name);
    put_le<1>(head, type_code(schema.column_types[i]));
    put_le<1>(head, uint8_t(is_sealed(i) ? 1 : 0));
    head.append(nonces[i].data(), kNonceBytes);
  }
  const uint32_t head_check = crc32c(head.span());
  put_le<4>(head, head_check);

  // Each column's body is built by its own worker: a sealed one enciphered
  // from the blocks straight into one buffer of its final size, a plain one
  // as references to the blocks' buffers (small parts copied) and its check.
  std::vector<ByteSegments> bodies(n);
  std::vector<Status> status(n);
  const std::thread::id caller = std::this_thread::get_id();
  parallel_each(n, [&](std::size_t i) {
    const PoolThreadCryptoRelease release(caller);
    const std::string& name = schema.column_names[i];
    std::vector<const Column*> pieces;
    pieces.reserve(frame.blocks.size());
    uint64_t piece_rows = 0;
    for (const Block& b : frame.blocks) {
      if (i >= b.columns.size()) {
        status[i] = make_error(ErrorKind::Internal, fmt::format("Column '{}': a block lacks it", name));
        return;
      }
      pieces.push_back(&b.columns[i]);
      piece_rows += b.columns[i].len;
    }
    if (piece_rows != rows) {
      status[i] = make_error(ErrorKind::Internal, fmt::format("Column '{}' holds {} rows, the frame {}", name,
                                                              piece_rows, rows));
      return;
    }
    auto plan = plan_gathered_payload(schema.column_types[i], pieces);
    if (!plan) {
      status[i] = make_error(plan.error_kind(), fmt::format("Column '{}': {}", name, plan.error()));
      return;
    }
    const EncryptedColumnBinding binding{head.span(), head_check, uint32_t(i)};
    const bool seal = is_sealed(i);
    const uint64_t len = plan->size + (keyed ? kTagBytes : kPlainCheckBytes);
    uint8_t len_bytes[8];
    for (int k = 0; k < 8; ++k) len_bytes[k] = uint8_t(len >> (8 * k));
    if (!seal) {
      SegmentPayloadSink out(bodies[i]);
      PlainBodySink sink(out);
      Status s = out.write(len_bytes, 8);
      if (s.ok() && keyed) s = sink.open_keyed(*key, nonces[i], binding);
      if (s.ok() && !keyed) sink.open_unkeyed(binding);
      if (s.ok()) s = write_gathered_payload(*plan, sink);
      if (s.ok()) s = sink.finish();
      out.finish();
      if (s.ok() && bodies[i].size() != 8 + len)
        s = make_error(ErrorKind::Internal, fmt::format("Column '{}': record size changed while writing", name));
      status[i] = std::move(s);
      return;
    }
    ByteBuffer body(std::size_t(8 + len));
    std::memcpy(body.data(), len_bytes, 8);
    SealingSink sink(body.data() + 8);
    Status s = sink.open(*key, nonces[i], binding);
    if (s.ok()) s = write_gathered_payload(*plan, sink);
    if (s.ok()) s = sink.finish();
    // The body is written to its last byte or not used at all.
    if (s.ok() && sink.position() != body.data() + body.size())
      s = make_error(ErrorKind::Internal, fmt::format("Column '{}': record size changed while sealing", name));
    if (!s.ok()) { status[i] = std::move(s); return; }
    bodies[i].own(std::move(body));
  });
  for (auto& s : status)
    if (!s.ok()) return s.take_error();

  EncryptedFileParts parts;
  parts.bytes.own(std::move(head));
  for (ByteSegments& b : bodies) parts.bytes.append(std::move(b));
  return parts;
}

namespace {

// Writes the parts under a temporary name beside `path`, then renames it over
// `path`. Nothing is left behind on failure.
Status write_parts_atomically(const EncryptedFileParts& parts, const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = fmt::format("{}.{}-{}.tmp", path, ::getpid(), counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    return make_error(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                      fmt::format("Cannot create '{}': {}", path, os_error_text(e)));
  }
  Status st = write_segments(fd, parts.bytes.segments());
  if (::close(fd) != 0 && st.ok()) st = make_error(ErrorKind::Io, os_error_text(errno));
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    st = make_error(ErrorKind::Io, fmt::format("Cannot create '{}': {}", path, os_error_text(e)));
  }
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Status write_srvn_encrypted(const Frame& frame, const std::string& path,
                            std::optional<std::string_view> sealed_columns, std::string_view password) {
  const Schema& schema = *frame.schema;
  std::vector<bool> sealed(schema.paired_count(), false);
  bool any_sealed = false;
  if (sealed_columns) {
    if (!utf8_valid(reinterpret_cast<const uint8_t*>(sealed_columns->data()), sealed_columns->size()))
      return make_error(ErrorKind::InvalidInput, "Columns to encrypt: " + utf8_error(*sealed_columns));
    SV_ASSIGN(auto names, parse_sealed_column_list(*sealed_columns));
    for (const std::string& name : names) {
      bool found = false;
      for (std::size_t i = 0; i < sealed.size(); ++i)
        if (schema.column_names[i] == name) {
          sealed[i] = true;
          found = true;
        }
      if (!found) return make_error(ErrorKind::NotFound, fmt::format("Column '{}' to encrypt not found", name));
      any_sealed = true;
    }
  }
  Salt salt;
  SV_TRY(secure_random(salt));
  std::optional<FileKey> key;
  if (any_sealed) {
    SV_ASSIGN(FileKey k, derive_file_key(password, salt));
    key.emplace(std::move(k));
  }
  SV_ASSIGN(auto parts, encode_encrypted_frame(frame, sealed, key ? &*key : nullptr, salt));
  key.reset();
  return write_parts_atomically(parts, path);
}

// ------------------------------------------------------------------ reading

namespace {

struct ColumnEntry {
  std::string name;
  ColumnType type;
  bool sealed = false;
  Nonce nonce{};
  std::span<const uint8_t> body;
};

// The fields of one column header after its name length: the first form
// reads them as it always has (codes 7..127 as Int64, a flag other than 1
// as plain); the second refuses what it never writes.
Status read_encrypted_column_header(std::span<const uint8_t> name, const uint8_t* fields, bool strict, ColumnEntry& e) {
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  if (!utf8_valid(name.data(), name.size())) return make_error(ErrorKind::Corrupt, utf8_error(text));
  e.name = std::string(text);
  const uint8_t code = fields[0];
  if (code & 0x80) {
    const unsigned scale = code & 0x7F;
    if (scale > kMaxDecimalScale)
      return make_error(ErrorKind::Unsupported, fmt::format("Column '{}' has Decimal scale {}; scales up to {} are supported",
                                                            e.name, scale, kMaxDecimalScale));
  }
  const auto type = type_from_code(code);
  if (strict && !type)
    return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has the unknown type code {}", e.name, code));
  // Codes 7..127 name no type and read as Int64 (the first form).
  e.type = type.value_or(ColumnType::int64());
  if (strict && fields[1] > 1)
    return make_error(ErrorKind::Corrupt, fmt::format("Column '{}' has the sealed flag {}", e.name, fields[1]));
  e.sealed = fields[1] == 1;
  std::memcpy(e.nonce.data(), fields + 2, kNonceBytes);
  return ok_status();
}

}  // namespace

Result<Frame> decode_encrypted_frame(std::span<const uint8_t> file, const FileKeySource& key_source) {
  const std::size_t size = file.size();
  if (size < 8) return eof();
  const bool bound = std::memcmp(file.data(), kEncryptedMagic.data(), 8) == 0;
  if (!bound && std::memcmp(file.data(), kEncryptedMagicV1.data(), 8) != 0)
    return make_error(ErrorKind::Corrupt, "Not a SRVNENC1 or SRVNENC2 file (magic mismatch)");
  if (size < kEncryptedHeaderBytes) return eof();
  Salt salt;
  std::memcpy(salt.data(), file.data() + 8, kSaltBytes);
  const uint32_t n = load_le32(file.data() + 24);
  const uint64_t rows = load_le64(file.data() + 28);

  std::size_t pos = kEncryptedHeaderBytes;
  auto left = [&] { return size - pos; };
  std::vector<ColumnEntry> cols;
  // Every header takes at least 18 bytes: reserve no more than the file holds.
  cols.reserve(std::min<std::size_t>(n, left() / 18));
  // Where each header's name starts (the second form reads the fields once
  // the head check has matched).
  std::vector<std::size_t> name_at;
  for (uint32_t i = 0; i < n; ++i) {
    if (left() < 4) return eof();
    const uint32_t name_len = load_le32(file.data() + pos);
    pos += 4;
    if (left() < name_len || left() - name_len < 14) return eof();
    ColumnEntry e;
    if (bound) {
      name_at.push_back(pos);
    } else {
      SV_TRY(read_encrypted_column_header(file.subspan(pos, name_len), file.data() + pos + name_len, false, e));
    }
    pos += name_len + 14;
    cols.push_back(std::move(e));
  }
  EncryptedColumnBinding binding;
  if (bound) {
    if (left() < kHeadCheckBytes) return eof();
    binding.head_check = load_le32(file.data() + pos);
    if (crc32c(file.data(), pos) != binding.head_check) return make_error(ErrorKind::Corrupt, "Header checksum mismatch");
    pos += kHeadCheckBytes;
    binding.head = file.first(pos);
    for (uint32_t i = 0; i < n; ++i) {
      const std::size_t at = name_at[i];
      const uint32_t name_len = load_le32(file.data() + at - 4);
      SV_TRY(read_encrypted_column_header(file.subspan(at, name_len), file.data() + at + name_len, true, cols[i]));
    }
  }
  bool any_sealed = false;
  for (const ColumnEntry& e : cols) any_sealed = any_sealed || e.sealed;
  for (ColumnEntry& e : cols) {
    if (left() < 8) return eof();
    const uint64_t body_len = load_le64(file.data() + pos);
    pos += 8;
    if (body_len > left()) return eof();
    e.body = file.subspan(pos, std::size_t(body_len));
    pos += std::size_t(body_len);
  }
  if (bound && pos != size)
    return make_error(ErrorKind::Corrupt, fmt::format("{} bytes follow the last column", size - pos));
  if (n == 0 && rows != 0)
    return make_error(ErrorKind::Corrupt, fmt::format("The file declares {} rows but no columns", rows));

  std::optional<FileKey> key;
  if (any_sealed) {
    SV_ASSIGN(FileKey k, key_source(salt));
    key.emplace(std::move(k));
  }

  std::vector<Column> columns(cols.size());
  std::vector<Status> status(cols.size());
  const std::thread::id caller = std::this_thread::get_id();
  parallel_each(cols.size(), [&](std::size_t i) {
    const PoolThreadCryptoRelease release(caller);
    const ColumnEntry& e = cols[i];
    EncryptedColumnBinding own = binding;
    own.index = uint32_t(i);
    auto read = [&]() -> Result<Column> {
      if (e.sealed) return open_sealed_column(*key, e.nonce, e.body, e.type, rows, bound ? &own : nullptr);
      if (!bound) return decode_column_payload(e.type, rows, e.body, PayloadErrorTexts::Fields);
      auto record = key ? verify_plain_tagged(*key, e.nonce, e.body, own) : verify_plain_crc(e.body, own, e.name);
      if (!record) return record.take_error();
      return decode_column_payload(e.type, rows, *record, PayloadErrorTexts::Fields);
    };
    auto c = read();
    if (c) columns[i] = std::move(c).value();
    else status[i] = c.take_error();
  });
  key.reset();
  for (auto& s : status)
    if (!s.ok()) return s.take_error();

  Block block;
  block.rows = rows;
  block.columns = std::move(columns);
  block.column_names.reserve(cols.size());
  for (ColumnEntry& e : cols) block.column_names.push_back(std::move(e.name));
  Frame frame = empty_frame();
  SV_TRY(add_block(frame, std::move(block)));
  return frame;
}

Result<Frame> read_srvn_encrypted(const std::string& path, std::string_view password) {
  auto mapped = MappedFile::open(path);
  if (!mapped) {
    Error e = mapped.take_error();
    e.message = fmt::format("Cannot open '{}': {}", path, e.message);
    return e;
  }
  return decode_encrypted_frame({mapped->data(), mapped->size()},
                                [&](const Salt& salt) { return derive_file_key(password, salt); });
}

}  // namespace sorvan
