// The values of one Parquet data page decoded by its encoding (PLAIN,
// dictionary indices, RLE booleans, the delta encodings, BYTE_STREAM_SPLIT),
// dictionary pages, NULLs spread by definition levels, and the walk of PLAIN
// text pages that the chunk decoder copies or borrows without a builder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/formats/parquet/encoding.h"
#include "engine/formats/parquet/metadata.h"
#include "engine/formats/parquet/value_builder.h"

namespace sorvan::parquet {

// Text dictionary entries of at most this many bytes are copied this many
// bytes at a time: the dictionary's bytes have this much room after their
// end, and the copies' targets must too.
inline constexpr std::size_t kShortEntryBytes = 16;

struct Dictionary {
  Column values;  // engine-format values
  uint64_t count = 0;
  uint32_t longest = 0;  // text: the longest entry's bytes
};

// Decodes a dictionary page of n values.
Status decode_dictionary(const Leaf& leaf, const ReadOptions& opt, Bytes in, int32_t n, Dictionary& dict);

// Where each PLAIN text value of a page begins, reused from page to page.
extern thread_local Buffer<uint32_t> t_starts;

// Walks the `nn` PLAIN byte-array values of a text page without copying
// them: starts[i] is where value i's 4-byte length begins, starts[nn] where
// the last value ends, so value i is page bytes [starts[i] + 4,
// starts[i + 1]). The checks, their order and their messages are those of
// decoding the page into a builder: the byte limit, every length against the
// page's end, then UTF-8 (ASCII-only pages pass with one scan), then the
// 4 GiB bound of a row group's text. `bytes` is the values' total size.
Status index_plain_text(const Builder& b, Bytes in, std::size_t nn, Buffer<uint32_t>& starts, uint64_t& bytes);

// The average bytes a PLAIN text value (its 4-byte length included) must
// take in a page for the page to keep the values as their store: the
// lengths' unused room is then at most 1/16 of it.
inline constexpr std::size_t kPackedValueBytes = 64;

// Moves the `nn` PLAIN values of a text page (value j at bytes [s[j] + 4,
// s[j + 1]), see index_plain_text) together, in order, to the page's start:
// value j then begins at s[j] - 4j.
void pack_plain_text(uint8_t* page, const uint32_t* s, std::size_t nn);

// Dictionary indices of a page, reused by the thread from page to page.
extern thread_local Buffer<uint32_t> t_indices;

// Decodes the `nn` dictionary indices of a page into idx, each checked
// against the dictionary's size.
Status dictionary_indices(Bytes in, std::size_t nn, const Dictionary* dict, Buffer<uint32_t>& idx);

// Decodes `nn` non-null values of one page and appends them densely.
Status decode_values(Builder& b, Encoding enc, Bytes in, std::size_t nn, const Dictionary* dict);

// Spreads the `nn` values just appended over the page's `n` rows by their
// definition levels (1 = value present).
void spread_nulls(Builder& b, const uint32_t* defs, std::size_t n, std::size_t nn);

}  // namespace sorvan::parquet
