// The SRVN block source: a file's row groups handed out as blocks.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/result.h"
#include "engine/formats/srvn/file.h"
#include "engine/pipeline/block_stream.h"

namespace sorvan {

// The blocks of a file, one per row group, up to `limit` rows (UINT64_MAX
// reads all): types from the footer codes (Decimal keeps its scale, Json
// stays Json), texts repaired as read_srvn_rows does, NULL marks of the
// chunks that store them. The source owns the file. Fails at once on an
// unknown type code or a row-group structure that does not add up.
Result<std::unique_ptr<BlockSource>> open_srvn_source(SrvnFile file, uint64_t limit);

}  // namespace sorvan
