// WHERE and HAVING conditions as row masks, in three-valued logic: a
// comparison with a NULL operand (a NULL cell or the NULL literal) is unknown,
// NOT of unknown stays unknown, and only rows where the whole condition is
// true are kept.
#pragma once

#include <cstdint>
#include <string_view>
#include "engine/base/buffer.h"
#include "engine/base/result.h"
#include "engine/frame/frame.h"
#include "engine/sql/parser/ast.h"

namespace sorvan {

// Row mask of a condition over the whole frame: one byte per row, 1 where the
// condition holds, 0 where it fails or is unknown. Filter with filter_frame
// (engine/compute/compare.h). Chains of AND / OR of any length are evaluated
// in a loop. `clause` names the condition's clause in the errors ("Unsupported
// {clause} expression: {expression}").
Result<ByteBuffer> eval_where_mask(const Frame& frame, const sql::Expr& cond, std::string_view clause = "WHERE");

}  // namespace sorvan
