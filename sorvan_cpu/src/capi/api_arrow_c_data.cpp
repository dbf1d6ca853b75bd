// Exported import of Arrow memory handed over through the Arrow C data
// interface.
#include "sorvan.h"

#include "engine/formats/arrow/c_import.h"
#include "capi/helper.h"

using namespace sorvan;

SORVAN_EXPORT sorvan_frame* sorvan_ingest_arrow_stream(ArrowArray* array, const ArrowSchema* schema) noexcept {
  if (!array || !schema) return fail<Stage::NullArgument>();
  auto frame = arrow::ingest_c_data(*array, *schema);
  if (!frame) return fail<Stage::ArrowIngest>(frame.error_value());
  return into_handle(std::move(frame).value());
}
