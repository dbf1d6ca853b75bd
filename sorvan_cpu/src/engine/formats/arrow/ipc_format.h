// What the Arrow IPC stream encoder (ipc_encoder.cpp) and decoder
// (ipc_decoder.cpp) share: the format's constants (Message.fbs / Schema.fbs),
// the field ids of the tables read and written, and a parallel copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/base/parallel.h"

namespace sorvan::arrow_ipc {

inline constexpr int16_t kMetadataV4 = 3;
inline constexpr int16_t kMetadataV5 = 4;

enum MessageHeader : uint8_t { kHeaderSchema = 1, kHeaderDictionaryBatch = 2, kHeaderRecordBatch = 3 };

enum ArrowType : uint8_t {
  kTypeNull = 1, kTypeInt = 2, kTypeFloatingPoint = 3, kTypeBinary = 4, kTypeUtf8 = 5, kTypeBool = 6,
  kTypeDecimal = 7, kTypeDate = 8, kTypeTime = 9, kTypeTimestamp = 10, kTypeInterval = 11, kTypeList = 12,
  kTypeStruct = 13, kTypeUnion = 14, kTypeFixedSizeBinary = 15, kTypeFixedSizeList = 16, kTypeMap = 17,
  kTypeDuration = 18, kTypeLargeBinary = 19, kTypeLargeUtf8 = 20, kTypeLargeList = 21, kTypeRunEndEncoded = 22,
  kTypeBinaryView = 23, kTypeUtf8View = 24, kTypeListView = 25, kTypeLargeListView = 26,
};

inline constexpr int16_t kPrecisionHalf = 0;  // the format's default
inline constexpr int16_t kPrecisionSingle = 1;
inline constexpr int16_t kPrecisionDouble = 2;
inline constexpr int16_t kDateUnitDay = 0;
inline constexpr int16_t kDateUnitMillisecond = 1;  // the format's default
inline constexpr int16_t kTimeUnitSecond = 0;       // the format's default for Timestamp
inline constexpr int16_t kTimeUnitMillisecond = 1;  // ... for Time and Duration
inline constexpr int16_t kTimeUnitMicrosecond = 2;
inline constexpr int16_t kTimeUnitNanosecond = 3;

// Field ids of the tables read and written.
namespace msg { inline constexpr uint16_t version = 0, header_type = 1, header = 2, body_length = 3; }
namespace schema { inline constexpr uint16_t endianness = 0, fields = 1; }
namespace field { inline constexpr uint16_t name = 0, nullable = 1, type_type = 2, type = 3, dictionary = 4, children = 5; }
namespace batch { inline constexpr uint16_t length = 0, nodes = 1, buffers = 2, compression = 3, variadic = 4; }
namespace dict_batch { inline constexpr uint16_t id = 0, data = 1, is_delta = 2; }
namespace dict_encoding { inline constexpr uint16_t id = 0, index_type = 1; }

inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;

inline uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// n bytes from src to dst, in chunks of 4 MiB on the pool.
inline void copy_parallel(uint8_t* dst, const uint8_t* src, uint64_t n) {
  constexpr uint64_t kChunk = 4 << 20;
  parallel_for((n + kChunk - 1) / kChunk, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const uint64_t from = k * kChunk;
      std::memcpy(dst + from, src + from, std::min(kChunk, n - from));
    }
  });
}

}  // namespace sorvan::arrow_ipc
