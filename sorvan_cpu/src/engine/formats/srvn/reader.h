// Reading SRVN columnar files: footer lookup (file.h), the row groups'
// structure and staging (chunks.h), chunk decoding (decode.h), the
// piece-by-piece chunk reader (chunk_reader.h), the block source
// (block_source.h), and the column statistics computed straight from a file
// (column_stats.h). Readers include this header for all of them.
//
// Files are hostile input: every length and offset is checked against the
// row-group area before use, decompressed sizes are capped by what the row
// group's row count implies, and a file whose structure does not add up
// (truncated, unknown group tag, row totals that disagree with the footer)
// is an error rather than a partial result.
#pragma once

#include "engine/formats/srvn/block_source.h"
#include "engine/formats/srvn/chunk_reader.h"
#include "engine/formats/srvn/chunks.h"
#include "engine/formats/srvn/column_stats.h"
#include "engine/formats/srvn/decode.h"
#include "engine/formats/srvn/file.h"
