#include "engine/formats/parquet/column_decoder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine/base/shared_store.h"
#include "engine/formats/parquet/codec.h"
#include "engine/formats/parquet/encoding.h"
#include "engine/formats/parquet/page_values.h"
#include "engine/formats/parquet/value_builder.h"
#include "engine/io/file_util.h"

namespace sorvan::parquet {

namespace {

// The store a page was decompressed into, let go with the page (the blocks
// that borrow from it hold it on).
struct PageStore {
  SharedStore* s = nullptr;
  PageStore() = default;
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;
  ~PageStore() {
    if (s) s->release();
  }
};

// The text of a chunk's pieces before it moves to its final storage: the
// offsets (each piece's own, from 0) and bytes of every piece one after the
// other. A thread reuses them from chunk to chunk, so they cost no fresh
// pages.
struct TextWork {
  ByteBuffer bytes;
  Buffer<uint32_t> offs;
};

// Whole text pieces move to a shared store once their text reaches about
// this size: small enough that the work buffers stay warm and the allocator
// rounds a store up by little, large enough that a store holds many pieces.
inline constexpr std::size_t kTextStoreBytes = std::size_t{1} << 20;

// The rows of one chunk cut where the frame's blocks begin and end: the
// first piece completes the block the rows before the chunk left open (a
// whole block when they left none), then whole blocks, then the rest. A
// fixed-width piece is allocated when its first rows arrive, at its final
// size. Text pieces are built in the thread's TextWork; the whole blocks
// among them then share exactly sized stores (their slices 8-byte aligned),
// while a first or last piece that only completes a block elsewhere (it is
// copied into that block) gets storage of its own. A piece takes NULL marks
// only when a NULL lands in it.
class Pieces {
 public:
  Pieces(ColumnType dtype, uint64_t rows, uint64_t first_rows, uint64_t block_rows, TextWork& text)
      : dtype_(dtype), left_(rows), next_(std::min(first_rows, rows)), block_(block_rows), text_(text) {
    // Every piece but the first and the last is a whole block; rows already
    // decoded bound the count (a declared row count is not trusted).
    const auto guess = static_cast<std::size_t>(std::min<uint64_t>(rows / block_rows + 2, 1024));
    out_.reserve(guess);
    if (dtype.is_variable()) {
      spans_.reserve(guess);
      text_.bytes.clear();
      text_.offs.clear();
    }
  }

  // Appends rows [0, n) of a page column; `val` holds its NULL marks (or null).
  void take(const Column& page, const ByteBuffer* val, uint64_t n) {
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      copy(page, val, from, take, d);
      from += take;
      if (d.len == cap_) close(d);
    }
  }

  // Marks `take` rows just added to d as values, when d keeps NULL marks.
  static void mark_valid(Column& d, uint64_t take) {
    if (!d.validity) return;
    const std::size_t v0 = d.validity->size();
    d.validity->resize(v0 + take);
    std::memset(d.validity->data() + v0, 1, take);
  }

  // Appends n values without NULLs written in place by write(dst, from,
  // take): values [from, from + take) of the page at dst, `w` bytes each.
  template <class Write>
  void take_fixed(uint64_t n, std::size_t w, Write&& write) {
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      if (d.data.capacity() == 0) d.data.reserve(cap_ * w);
      const std::size_t at = d.data.size();
      d.data.resize(at + take * w);
      write(d.data.data() + at, from, take);
      mark_valid(d, take);
      d.len += take;
      from += take;
    }
  }

  // Appends n values without NULLs, `w` bytes each, that lie in `store`
  // from byte `base` (aligned for them): a whole block borrows its values
  // from the store, any other piece (it completes a block or stays open for
  // the next rows) copies them into storage of its own.
  void take_stored_fixed(uint64_t n, std::size_t w, SharedStore& store, std::size_t base) {
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      const std::size_t at = base + static_cast<std::size_t>(from) * w;
      if (d.len == 0 && take == block_) {
        d.data = ByteBuffer::borrow(store, at, static_cast<std::size_t>(take) * w);
      } else {
        if (d.data.capacity() == 0) d.data.reserve(cap_ * w);
        d.data.append(store.data() + at, static_cast<std::size_t>(take) * w);
      }
      mark_valid(d, take);
      d.len += take;
      from += take;
    }
  }

  // Room in the open text piece for `take` more rows of `size` bytes: where
  // the bytes go, the offsets to fill, and the byte position (in the piece)
  // the first of them continues from.
  struct TextRoom {
    uint8_t* dst;
    uint32_t* od;
    uint32_t pos;
  };
  TextRoom text_room(uint64_t take, uint64_t size) {
    ByteBuffer& bytes = text_.bytes;
    Buffer<uint32_t>& offs = text_.offs;
    const std::size_t at = bytes.size();
    bytes.resize(at + size);
    const std::size_t o0 = offs.size();
    offs.resize(o0 + take);
    return {bytes.data() + at, offs.data() + o0, static_cast<uint32_t>(at - spans_.back().b0)};
  }

  // Appends n text values without NULLs, value i being dictionary entry
  // idx[i] (entries at o[k]..o[k+1] in bytes, none longer than `longest`).
  // Each piece is sized exactly. Entries of at most kShortEntryBytes (the
  // dictionary's bytes then have that much room after their end) are copied
  // that many bytes at a time, each copy overwriting the spill of the one
  // before.
  void take_dictionary_text(uint64_t n, const uint32_t* idx, const uint32_t* o, const uint8_t* bytes,
                            uint32_t longest) {
    const bool short_entries = longest <= kShortEntryBytes;
    uint64_t from = 0;
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      const uint32_t* ix = idx + from;
      if (short_entries) {
        ByteBuffer& text = text_.bytes;
        const std::size_t at = text.size();
        const std::size_t room = at + static_cast<std::size_t>(take) * longest + kShortEntryBytes;
        if (text.capacity() < room) text.reserve(std::max(room, text.capacity() * 2));
        Buffer<uint32_t>& offs = text_.offs;
        const std::size_t o0 = offs.size();
        offs.resize(o0 + take);
        uint32_t* od = offs.data() + o0;
        uint8_t* const start = text.data() + at;
        uint8_t* dst = start;
        uint32_t pos = static_cast<uint32_t>(at - spans_.back().b0);
        for (uint64_t i = 0; i < take; ++i) {
          const uint32_t s = o[ix[i]], len = o[ix[i] + 1] - s;
          std::memcpy(dst, bytes + s, kShortEntryBytes);
          dst += len;
          pos += len;
          od[i] = pos;
        }
        text.resize(at + static_cast<std::size_t>(dst - start));
      } else {
        uint64_t size = 0;
        for (uint64_t i = 0; i < take; ++i) size += o[ix[i] + 1] - o[ix[i]];
        auto [dst, od, pos] = text_room(take, size);
        for (uint64_t i = 0; i < take; ++i) {
          const uint32_t s = o[ix[i]], len = o[ix[i] + 1] - s;
          std::memcpy(dst, bytes + s, len);
          dst += len;
          pos += len;
          od[i] = pos;
        }
      }
      mark_valid(d, take);
      d.len += take;
      from += take;
      if (d.len == cap_) close(d);
    }
  }

  // Appends the n rows of a PLAIN text page straight from the page: value
  // j is page bytes [s[j] + 4, s[j + 1]) (see index_plain_text), given to
  // the rows whose definition level is 1 (every row when defs is null); the
  // other rows are NULL. Each piece is sized exactly.
  void take_plain_text(uint64_t n, const uint32_t* defs, const uint32_t* s, const uint8_t* page) {
    take_page_text(n, defs, s, page, nullptr, 0);
  }

  // The same for a page whose values were packed together in `store` from
  // byte `base` (pack_plain_text: value j then begins at base + s[j] - 4j):
  // a whole block borrows its bytes from the store instead of copying them.
  void take_packed_text(uint64_t n, const uint32_t* defs, const uint32_t* s, SharedStore& store, std::size_t base) {
    take_page_text(n, defs, s, nullptr, &store, base);
  }

  std::vector<Column> finish() {
    if (dtype_.is_variable()) store_text();
    return std::move(out_);
  }

 private:
  // Where a text piece lies in the TextWork: offsets [o0, o0 + len + 1),
  // bytes from b0 (none when its bytes are borrowed from a page's store).
  struct TextSpan {
    std::size_t o0, b0;
    bool borrowed = false;
  };

  void take_page_text(uint64_t n, const uint32_t* defs, const uint32_t* s, const uint8_t* page, SharedStore* store,
                      std::size_t base) {
    uint64_t from = 0;
    std::size_t j = 0;  // the next value
    while (from < n) {
      if (out_.empty() || out_.back().len == cap_) open();
      Column& d = out_.back();
      const uint64_t take = std::min(cap_ - d.len, n - from);
      const uint32_t* df = defs ? defs + from : nullptr;
      std::size_t count = take;
      if (df) {
        count = 0;
        for (uint64_t i = 0; i < take; ++i) count += df[i];
      }
      const uint64_t size = (s[j + count] - s[j]) - 4 * uint64_t{count};
      const bool borrow = store && d.len == 0 && take == block_;
      auto [dst, od, pos] = text_room(take, borrow ? 0 : size);
      if (store) {
        // Packed values: the piece's bytes are one run of the store.
        const std::size_t at = base + (s[j] - 4 * std::size_t{j});
        if (borrow) {
          d.data = ByteBuffer::borrow(*store, at, size);
          spans_.back().borrowed = true;
        } else if (size) {
          std::memcpy(dst, store->data() + at, size);
        }
        for (uint64_t i = 0; i < take; ++i) {
          if (!df || df[i]) {
            pos += s[j + 1] - s[j] - 4;
            ++j;
          }
          od[i] = pos;
        }
      } else if (!df) {
        const uint32_t* sj = s + j;
        for (uint64_t i = 0; i < take; ++i) {
          const uint32_t len = sj[i + 1] - sj[i] - 4;
          if (len) std::memcpy(dst, page + sj[i] + 4, len);
          dst += len;
          pos += len;
          od[i] = pos;
        }
        j += take;
      } else {
        for (uint64_t i = 0; i < take; ++i) {
          if (df[i]) {
            const uint32_t len = s[j + 1] - s[j] - 4;
            if (len) std::memcpy(dst, page + s[j] + 4, len);
            dst += len;
            pos += len;
            ++j;
          }
          od[i] = pos;
        }
      }
      mark_levels(d, df, take, count);
      d.len += take;
      from += take;
      if (d.len == cap_) close(d);
    }
  }

  static std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

  void open() {
    cap_ = next_;
    left_ -= cap_;
    next_ = std::min(block_, left_);
    out_.emplace_back(dtype_);
    if (dtype_.is_variable()) {
      spans_.push_back({text_.offs.size(), text_.bytes.size()});
      text_.offs.push_back(0);
    }
  }

  // A full text piece: once the whole pieces waiting would, with one more of
  // its size, outgrow a store, they move to stores.
  void close(const Column& d) {
    if (!dtype_.is_variable() || d.len != block_) return;
    const std::size_t size = store_bytes(out_.size() - 1);
    waiting_ += size;
    if (waiting_ + size > kTextStoreBytes - SharedStore::kHeader) store_text();
  }

  // The bytes text piece k takes in a store (0: it gets storage of its own).
  std::size_t store_bytes(std::size_t k) const {
    const Column& d = out_[k];
    if (d.len != block_) return 0;
    const std::size_t bytes = spans_[k].borrowed ? 0 : align8(text_.offs[spans_[k].o0 + d.len]);
    return align8((d.len + 1) * 4) + bytes;
  }

  // How much of `left` bytes of pieces the next store takes. The allocator
  // hands out a block above 512 KiB in whole multiples of 512 KiB and a
  // smaller one in multiples of 64 KiB: the pieces go to one store when that
  // rounds up by little, else the store holds just under a multiple of
  // 512 KiB and the rest goes to a smaller one.
  static std::size_t store_budget(std::size_t left) {
    constexpr std::size_t kGrain = std::size_t{512} << 10, kFine = std::size_t{64} << 10;
    const std::size_t whole = left + SharedStore::kHeader;
    if (whole <= kGrain) return left;
    if (whole > kTextStoreBytes) return kTextStoreBytes - SharedStore::kHeader;
    const std::size_t down = whole / kGrain * kGrain;
    if (down + kGrain - whole <= kFine) return left;
    return down - SharedStore::kHeader;
  }

  // Gives the text pieces not yet stored their final storage (see the class
  // comment) and empties the TextWork.
  void store_text() {
    const std::size_t k1 = out_.size();
    std::size_t left = 0;
    for (std::size_t k = stored_; k < k1; ++k) left += store_bytes(k);
    for (std::size_t k = stored_; k < k1;) {
      const std::size_t budget = store_budget(left);
      std::size_t e = k, size = 0;
      while (e < k1 && (size == 0 || size + store_bytes(e) <= budget)) size += store_bytes(e++);
      fill_store(k, e, size);
      left -= size;
      k = e;
    }
    stored_ = k1;
    waiting_ = 0;
    text_.offs.clear();
    text_.bytes.clear();
  }

  // Moves the text of pieces [k0, k1) out of the TextWork: the whole ones
  // into one new store of `size` bytes, the others into storage of their own.
  void fill_store(std::size_t k0, std::size_t k1, std::size_t size) {
    SharedStore* store = size ? SharedStore::create(size) : nullptr;
    std::size_t at = 0;
    for (std::size_t k = k0; k < k1; ++k) {
      Column& d = out_[k];
      const uint32_t* o = text_.offs.data() + spans_[k].o0;
      const uint8_t* bytes = text_.bytes.data() + spans_[k].b0;
      const std::size_t n = d.len + 1, nb = o[d.len];
      if (d.len == block_) {
        std::memcpy(store->data() + at, o, n * 4);
        d.offsets = Buffer<uint32_t>::borrow(*store, at, n);
        at += align8(n * 4);
        if (spans_[k].borrowed) continue;  // its bytes stay in the page's store
        if (nb) std::memcpy(store->data() + at, bytes, nb);
        d.data = ByteBuffer::borrow(*store, at, nb);
        at += align8(nb);
      } else {
        d.offsets.emplace(o, n);
        d.data = ByteBuffer(bytes, nb);
      }
    }
    if (store) store->release();
  }

  // NULL marks of `take` rows just added to d, `values` of them present:
  // defs[i] is 1 for a value, 0 for a NULL (null defs: all values). d gets
  // marks when its first NULL arrives.
  void mark_levels(Column& d, const uint32_t* defs, uint64_t take, uint64_t values) const {
    if (!defs || values == take) {
      mark_valid(d, take);
      return;
    }
    if (!d.validity) {
      d.validity.emplace();
      d.validity->reserve(cap_);
      d.validity->assign(d.len, 1);
    }
    const std::size_t v0 = d.validity->size();
    d.validity->resize(v0 + take);
    uint8_t* v = d.validity->data() + v0;
    for (uint64_t i = 0; i < take; ++i) v[i] = defs[i] ? 1 : 0;
  }

  void copy(const Column& s, const ByteBuffer* val, uint64_t from, uint64_t take, Column& d) {
    const uint64_t at = d.len;
    if (s.offsets) {
      const uint32_t* so = s.offsets->data() + from;
      const uint32_t lo = so[0], bytes = so[take] - lo;
      auto [dst, od, base] = text_room(take, bytes);
      if (bytes) std::memcpy(dst, s.data.data() + lo, bytes);
      for (uint64_t i = 0; i < take; ++i) od[i] = so[i + 1] - lo + base;
    } else {
      const std::size_t w = s.dtype.is_boolean() ? 1 : 8;
      if (d.data.capacity() == 0) d.data.reserve(cap_ * w);
      d.data.append(s.data.data() + from * w, take * w);
    }
    if (val) {
      const uint8_t* v = val->data() + from;
      if (d.validity) {
        d.validity->append(v, take);
      } else if (std::memchr(v, 0, take)) {
        d.validity.emplace();
        d.validity->reserve(cap_);
        d.validity->assign(at, 1);
        d.validity->append(v, take);
      }
    } else if (d.validity) {
      const std::size_t v0 = d.validity->size();
      d.validity->resize(v0 + take);
      std::memset(d.validity->data() + v0, 1, take);
    }
    d.len = at + take;
  }

  ColumnType dtype_;
  uint64_t left_, next_, block_;
  uint64_t cap_ = 0;
  std::vector<Column> out_;
  TextWork& text_;
  std::vector<TextSpan> spans_;  // text: one per piece of out_
  std::size_t stored_ = 0;       // text: pieces of out_ with their final storage
  std::size_t waiting_ = 0;      // text: store bytes of the whole pieces not yet stored
};

// Buffers a thread reuses from chunk to chunk: they stay warm in its cache
// and cost no fresh pages. Larger ones (a large page, a hostile one) are let
// go after their chunk.
struct Scratch {
  ByteBuffer page;
  Buffer<uint32_t> defs;
  Builder b;
  TextWork text;

  void trim() {
    constexpr std::size_t kKeep = kScratchKeep;
    if (page.capacity() > kKeep) page = ByteBuffer();
    if (defs.capacity() * 4 > kKeep) defs = Buffer<uint32_t>();
    if (b.col.data.capacity() > kKeep) b.col.data = ByteBuffer();
    if (b.col.offsets && b.col.offsets->capacity() * 4 > kKeep) b.col.offsets.reset();
    if (b.col.validity && b.col.validity->capacity() > kKeep) b.col.validity.reset();
    if (t_indices.capacity() * 4 > kKeep) t_indices = Buffer<uint32_t>();
    if (t_starts.capacity() * 4 > kKeep) t_starts = Buffer<uint32_t>();
    if (text.bytes.capacity() > kKeep) text.bytes = ByteBuffer();
    if (text.offs.capacity() * 4 > kKeep) text.offs = Buffer<uint32_t>();
  }
};

thread_local Scratch t_scratch;

// The bytes of the n dictionary entries idx[i] (entries at o[k]..o[k+1]),
// summed in locals the compiler keeps in registers.
uint64_t dictionary_text_bytes(const uint32_t* idx, std::size_t n, const uint32_t* o) {
  uint64_t a = 0, b = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    a += o[idx[i] + 1] - o[idx[i]];
    b += o[idx[i + 1] + 1] - o[idx[i + 1]];
  }
  if (i < n) a += o[idx[i] + 1] - o[idx[i]];
  return a + b;
}

}  // namespace

namespace {

// A data page's values after decompression, with its definition levels read.
struct DataPage {
  std::size_t n = 0;       // rows of the page
  Bytes values;            // the encoded values (after the levels)
  Encoding enc{};          // their encoding
  bool have_defs = false;  // the scratch defs hold a level per row (else: no NULLs)
  PageStore held;          // the store the values were decompressed into, if any
};

// One column chunk decoded page by page and cut into the frame's blocks.
class ChunkDecoder {
 public:
  ChunkDecoder(const FileView& f, const Leaf& leaf, const ColumnMetaData& m, uint64_t rg_rows, uint64_t first_rows,
               uint64_t block_rows, const ReadOptions& opt, Scratch& sc)
      : f_(f),
        leaf_(leaf),
        m_(m),
        opt_(opt),
        sc_(sc),
        b_(sc.b),
        target_(rg_rows),
        block_rows_(std::max<uint64_t>(block_rows, 1)),
        pieces_(leaf.dtype, target_, first_rows, block_rows_, sc.text) {
    b_.leaf = &leaf;
    b_.opt = &opt;
    b_.col.dtype = leaf.dtype;
    b_.col.data.clear();
    b_.flushed = 0;
    if (b_.is_text()) {
      if (!b_.col.offsets) b_.col.offsets.emplace();
    } else {
      b_.col.offsets.reset();
    }
    // 8-byte values the engine keeps as the file stores them.
    direct8_ = !b_.is_text() && b_.width() == 8 && plain_width(leaf) == 8 &&
               (leaf.conv == Conv::I64 || leaf.conv == Conv::Double);
    plain_text_ = leaf.phys == PhysicalType::ByteArray && leaf.conv == Conv::Text;
  }

  // The page loop over the chunk's bytes [pos, end) (held by f from f.at).
  Result<std::vector<Column>> run(std::size_t pos, const std::size_t end) {
    const uint8_t* const bytes = f_.p;
    while (done_ < target_) {
      if (pos >= end)
        return make_error(fmt::format("Column '{}': chunk ended after {} of {} values", leaf_.name, done_, target_));
      std::size_t hlen = 0;
      SV_ASSIGN(PageHeader h, read_page_header(bytes + (pos - f_.at), end - pos, hlen));
      if (h.compressed_size < 0 || h.uncompressed_size < 0)
        return make_error(fmt::format("Column '{}': negative page size", leaf_.name));
      pos += hlen;
      if (static_cast<std::size_t>(h.compressed_size) > end - pos)
        return make_error(
            fmt::format("Column '{}': page of {} bytes runs past the column chunk", leaf_.name, h.compressed_size));
      const uint8_t* payload = bytes + (pos - f_.at);
      const std::size_t plen = static_cast<std::size_t>(h.compressed_size);
      pos += plen;

      if (h.type == PageType::DictionaryPage) {
        SV_TRY(read_dictionary(h, payload, plen));
        continue;
      }
      if (h.type != PageType::DataPage && h.type != PageType::DataPageV2) continue;  // index pages
      DataPage page;
      if (h.type == PageType::DataPage) SV_TRY(read_v1(h, payload, plen, page));
      else SV_TRY(read_v2(h, payload, plen, page));
      SV_TRY(take(page));
    }
    return pieces_.finish();
  }

 private:
  // A PLAIN text page of at least a block's rows and of long values, whose
  // codec can write into memory laid out beforehand, is decompressed into a
  // store of its own; its values are then packed together in place and whole
  // blocks borrow their bytes from it. The thread then needs no page-sized
  // buffer beside the frame's text, and the text is copied once fewer. The
  // store keeps the room of the values' 4-byte lengths unused, so short
  // values (where that room is a large share) take the copying road.
  bool packs(Encoding e, std::size_t rows, std::size_t in, std::size_t out) const {
    return plain_text_ && e == Encoding::Plain && rows >= block_rows_ && out / kPackedValueBytes >= rows &&
           out <= UINT32_MAX && decompresses_into(m_.codec, in, out);
  }
  // A page of 8-byte PLAIN values of at least a block's rows, whose codec
  // can write into memory laid out beforehand, is decompressed into a store
  // of its own when it has no NULLs: its whole blocks then borrow their
  // values from it instead of copying them out of the thread's buffer.
  bool stores_fixed(Encoding e, std::size_t rows, std::size_t in, std::size_t out) const {
    return direct8_ && e == Encoding::Plain && rows >= block_rows_ && decompresses_into(m_.codec, in, out);
  }
  // Decompresses a page's values into the page store (`pad` bytes into it)
  // or the thread's buffer.
  Status inflate(PageStore& held, bool into_store, std::size_t pad, const uint8_t* in, std::size_t in_n,
                 std::size_t out_n, Bytes& values) {
    if (into_store) {
      held.s = SharedStore::create(pad + out_n);
      SV_TRY(decompress_into(m_.codec, in, in_n, out_n, held.s->data() + pad));
      values = Bytes{held.s->data() + pad, out_n};
      return ok_status();
    }
    SV_TRY(decompress(m_.codec, in, in_n, out_n, sc_.page));
    values = Bytes{sc_.page.data(), sc_.page.size()};
    return ok_status();
  }

  // Definition levels (RLE, bit width 1) of n rows: into the scratch defs
  // unless every row has a value.
  Status read_levels(Bytes levels, std::size_t n, DataPage& page) {
    if (levels_all_one(levels, n)) return ok_status();
    sc_.defs.resize(n);
    auto r = decode_rle_hybrid(levels, 1, n, sc_.defs.data(), 2);
    if (!r.ok()) return make_error(fmt::format("Column '{}': definition levels: {}", leaf_.name, r.error()));
    page.have_defs = true;
    return ok_status();
  }

  Status read_dictionary(const PageHeader& h, const uint8_t* payload, std::size_t plen) {
    if (!h.dict) return make_error(fmt::format("Column '{}': dictionary page without its header", leaf_.name));
    if (h.dict->encoding != Encoding::Plain && h.dict->encoding != Encoding::PlainDictionary)
      return make_error(fmt::format("Column '{}': unsupported dictionary encoding {}", leaf_.name,
                                    static_cast<int>(h.dict->encoding)));
    SV_TRY(decompress(m_.codec, payload, plen, static_cast<std::size_t>(h.uncompressed_size), sc_.page));
    dict_.emplace();
    return decode_dictionary(leaf_, opt_, Bytes{sc_.page.data(), sc_.page.size()}, h.dict->num_values, *dict_);
  }

  // A version 1 data page: the whole page compressed, levels first.
  Status read_v1(const PageHeader& h, const uint8_t* payload, std::size_t plen, DataPage& page) {
    if (!h.v1) return make_error(fmt::format("Column '{}': data page without its header", leaf_.name));
    if (h.v1->num_values < 0) return make_error(fmt::format("Column '{}': negative value count", leaf_.name));
    const std::size_t n = page.n = static_cast<std::size_t>(h.v1->num_values);
    const Encoding enc = page.enc = h.v1->encoding;
    const auto usize = static_cast<std::size_t>(h.uncompressed_size);
    const bool fixed = stores_fixed(enc, n, plen, usize);
    // The values follow the definition levels (4 bytes of length, then
    // the levels): the store begins early enough that they land 8-byte
    // aligned, when the levels' length can be read beforehand.
    std::size_t pad = 0;
    uint8_t lead[4];
    if (fixed && leaf_.optional && peek_decompressed(m_.codec, payload, plen, 4, lead))
      pad = (8 - ((4 + std::size_t{load_le32(lead)}) & 7)) & 7;
    Bytes& values = page.values;
    SV_TRY(inflate(page.held, fixed || packs(enc, n, plen, usize), pad, payload, plen, usize, values));
    if (n > target_ - done_)
      return make_error(fmt::format("Column '{}': pages hold more values than the row group", leaf_.name));
    if (leaf_.optional) {
      if (h.v1->def_encoding != Encoding::Rle)
        return make_error(fmt::format("Column '{}': unsupported definition level encoding {}", leaf_.name,
                                      static_cast<int>(h.v1->def_encoding)));
      if (values.n < 4) return make_error(fmt::format("Column '{}': definition levels truncated", leaf_.name));
      uint32_t len = load_le32(values.p);
      if (len > values.n - 4)
        return make_error(fmt::format("Column '{}': definition levels exceed the page", leaf_.name));
      SV_TRY(read_levels(Bytes{values.p + 4, len}, n, page));
      values.p += 4 + len;
      values.n -= 4 + len;
    }
    return ok_status();
  }

  // A version 2 data page: levels uncompressed before the values, which
  // are compressed only when the page says so.
  Status read_v2(const PageHeader& h, const uint8_t* payload, std::size_t plen, DataPage& page) {
    if (!h.v2) return make_error(fmt::format("Column '{}': data page without its header", leaf_.name));
    const DataPageHeaderV2& v2 = *h.v2;
    if (v2.num_values < 0 || v2.def_levels_length < 0 || v2.rep_levels_length < 0 || v2.num_nulls < 0)
      return make_error(fmt::format("Column '{}': negative page field", leaf_.name));
    const std::size_t n = page.n = static_cast<std::size_t>(v2.num_values);
    const Encoding enc = page.enc = v2.encoding;
    if (n > target_ - done_)
      return make_error(fmt::format("Column '{}': pages hold more values than the row group", leaf_.name));
    std::size_t lev = static_cast<std::size_t>(v2.def_levels_length) + static_cast<std::size_t>(v2.rep_levels_length);
    if (lev > plen || lev > static_cast<std::size_t>(h.uncompressed_size))
      return make_error(fmt::format("Column '{}': levels exceed the page", leaf_.name));
    if (leaf_.optional && v2.def_levels_length > 0) {
      const Bytes levels{payload + v2.rep_levels_length, static_cast<std::size_t>(v2.def_levels_length)};
      SV_TRY(read_levels(levels, n, page));
    } else if (leaf_.optional && v2.num_nulls > 0) {
      return make_error(fmt::format("Column '{}': page has NULLs but no definition levels", leaf_.name));
    }
    const uint8_t* vp = payload + lev;
    std::size_t vn = plen - lev;
    std::size_t vexpected = static_cast<std::size_t>(h.uncompressed_size) - lev;
    if (vexpected == 0) {
      // An empty page: nothing to decompress (a codec may refuse zero bytes).
      page.values = Bytes{vp, 0};
    } else if (v2.is_compressed && m_.codec != Codec::Uncompressed) {
      SV_TRY(inflate(page.held, stores_fixed(enc, n, vn, vexpected) || packs(enc, n, vn, vexpected), 0, vp, vn,
                     vexpected, page.values));
    } else {
      if (vn != vexpected) return make_error(fmt::format("Column '{}': page size mismatch", leaf_.name));
      page.values = Bytes{vp, vn};
    }
    return ok_status();
  }

  // Block cutting: the page's rows go into the pieces by the cheapest road
  // its values allow.
  Status take(DataPage& page) {
    const std::size_t n = page.n;
    const Encoding enc = page.enc;
    const Bytes values = page.values;
    const bool have_defs = page.have_defs;
    Buffer<uint32_t>& defs = sc_.defs;
    std::size_t nn = n;
    if (have_defs) {
      nn = 0;
      for (std::size_t i = 0; i < n; ++i) nn += defs[i];
    }
    // Pages without NULLs of 8-byte values stored as the engine keeps them
    // (PLAIN, or dictionary indices) go straight into the blocks.
    if (nn == n && direct8_) {
      if (enc == Encoding::Plain) {
        if (nn > values.n / 8)
          return make_error(fmt::format("Column '{}': Page holds fewer than {} values", leaf_.name, nn));
        SV_TRY(b_.check_bytes(n * 8));
        const uint8_t* src = values.p;
        if (page.held.s && reinterpret_cast<std::uintptr_t>(src) % 8 == 0) {
          pieces_.take_stored_fixed(n, 8, *page.held.s, static_cast<std::size_t>(src - page.held.s->data()));
          return taken(n, n * 8);
        }
        pieces_.take_fixed(n, 8, [&](uint8_t* dst, uint64_t from, uint64_t take) {
          std::memcpy(dst, src + from * 8, take * 8);
        });
        return taken(n, n * 8);
      }
      if ((enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary) && dict_) {
        Buffer<uint32_t>& idx = t_indices;
        Status st = dictionary_indices(values, n, &*dict_, idx);
        if (!st.ok()) return make_error(fmt::format("Column '{}': {}", leaf_.name, st.error()));
        SV_TRY(b_.check_bytes(n * 8));
        const uint8_t* dv = dict_->values.data.data();
        const uint32_t* ix = idx.data();
        pieces_.take_fixed(n, 8, [&](uint8_t* dst, uint64_t from, uint64_t take) {
          for (uint64_t i = 0; i < take; ++i) std::memcpy(dst + 8 * i, dv + 8 * std::size_t{ix[from + i]}, 8);
        });
        return taken(n, n * 8);
      }
    }
    if (nn == n && b_.is_text() && (enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary) && dict_ &&
        n > 0) {
      Buffer<uint32_t>& idx = t_indices;
      Status st = dictionary_indices(values, n, &*dict_, idx);
      if (!st.ok()) return make_error(fmt::format("Column '{}': {}", leaf_.name, st.error()));
      const uint32_t* o = dict_->values.offsets->data();
      const uint64_t bytes = dictionary_text_bytes(idx.data(), n, o);
      SV_TRY(b_.check_bytes(bytes));
      if (b_.flushed + bytes > UINT32_MAX)
        return make_error(fmt::format("Column '{}': text exceeds 4 GiB in one row group", leaf_.name));
      pieces_.take_dictionary_text(n, idx.data(), o, dict_->values.data.data(), dict_->longest);
      return taken(n, bytes);
    }
    // PLAIN text pages go straight into the blocks, with or without NULLs.
    if (plain_text_ && enc == Encoding::Plain && values.n <= UINT32_MAX) {
      Buffer<uint32_t>& starts = t_starts;
      uint64_t bytes = 0;
      SV_TRY(index_plain_text(b_, values, nn, starts, bytes));
      if (page.held.s) {
        const std::size_t base = static_cast<std::size_t>(values.p - page.held.s->data());
        pack_plain_text(page.held.s->data() + base, starts.data(), nn);
        pieces_.take_packed_text(n, have_defs ? defs.data() : nullptr, starts.data(), *page.held.s, base);
      } else {
        pieces_.take_plain_text(n, have_defs ? defs.data() : nullptr, starts.data(), values.p);
      }
      return taken(n, bytes);
    }
    // A fresh page column.
    b_.col.data.clear();
    if (b_.is_text()) {
      b_.col.offsets->clear();
      b_.col.offsets->push_back(0);
    }
    b_.rows = 0;
    b_.has_nulls = false;
    Status st = decode_values(b_, enc, values, nn, dict_ ? &*dict_ : nullptr);
    if (!st.ok()) {
      if (st.error().rfind("Column '", 0) == 0) return st.take_error();
      return make_error(fmt::format("Column '{}': {}", leaf_.name, st.error()));
    }
    const bool from_dict = enc == Encoding::PlainDictionary || enc == Encoding::RleDictionary;
    if (!from_dict) SV_TRY(check_text(b_, 0));
    if (have_defs && nn != n) spread_nulls(b_, defs.data(), n, nn);
    if (b_.is_text() && b_.flushed + b_.col.data.size() > UINT32_MAX)
      return make_error(fmt::format("Column '{}': text exceeds 4 GiB in one row group", leaf_.name));
    b_.col.len = n;
    pieces_.take(b_.col, b_.has_nulls ? &*b_.col.validity : nullptr, n);
    const uint64_t bytes = b_.col.data.size();
    b_.col.data.clear();
    return taken(n, bytes);
  }

  // n rows of `bytes` bytes taken into the blocks.
  Status taken(uint64_t n, uint64_t bytes) {
    b_.flushed += bytes;
    done_ += n;
    return ok_status();
  }

  const FileView& f_;
  const Leaf& leaf_;
  const ColumnMetaData& m_;
  const ReadOptions& opt_;
  Scratch& sc_;
  Builder& b_;
  const uint64_t target_;      // rows of the row group
  const uint64_t block_rows_;  // rows of a whole block (at least 1)
  bool direct8_ = false;
  bool plain_text_ = false;
  std::optional<Dictionary> dict_;
  Pieces pieces_;
  uint64_t done_ = 0;  // rows of the chunk decoded so far
};

Result<std::vector<Column>> decode_chunk_pieces(const FileView& f, const Leaf& leaf, const ColumnChunk& cc,
                                               int64_t rg_rows, uint64_t first_rows, uint64_t block_rows,
                                               const ReadOptions& opt, Scratch& sc) {
  if (!cc.file_path.empty()) return make_error(fmt::format("Column '{}': column data in another file is not supported", leaf.name));
  if (!cc.meta) return make_error(fmt::format("Column '{}': column metadata missing", leaf.name));
  const ColumnMetaData& m = *cc.meta;
  if (m.type != leaf.phys) return make_error(fmt::format("Column '{}': chunk type does not match the schema", leaf.name));
  if (m.num_values != rg_rows)
    return make_error(fmt::format("Column '{}': chunk holds {} values for {} rows", leaf.name, m.num_values, rg_rows));
  int64_t start = m.data_page_offset;
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start)
    start = *m.dictionary_page_offset;
  if (start < 4 || m.total_compressed_size < 0 || static_cast<uint64_t>(start) > f.n ||
      static_cast<uint64_t>(m.total_compressed_size) > f.n - static_cast<uint64_t>(start))
    return make_error(fmt::format("Column '{}': chunk range lies outside the file", leaf.name));
  std::size_t pos = static_cast<std::size_t>(start);
  const std::size_t end = pos + static_cast<std::size_t>(m.total_compressed_size);
  if (pos < f.at || end - f.at > f.held)
    return make_error(ErrorKind::Internal, fmt::format("Column '{}': chunk bytes were not read", leaf.name));
  ChunkDecoder decoder(f, leaf, m, static_cast<uint64_t>(rg_rows), first_rows, block_rows, opt, sc);
  return decoder.run(pos, end);
}

}  // namespace

Result<std::vector<Column>> decode_chunk(const FileView& f, const Leaf& leaf, const ColumnChunk& cc, int64_t rg_rows,
                                         uint64_t first_rows, uint64_t block_rows, const ReadOptions& opt) {
  Scratch& sc = t_scratch;
  auto r = decode_chunk_pieces(f, leaf, cc, rg_rows, first_rows, block_rows, opt, sc);
  sc.trim();
  return r;
}

}  // namespace sorvan::parquet
