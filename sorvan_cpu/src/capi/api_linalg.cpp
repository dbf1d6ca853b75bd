// Exported linear algebra on frames.
#include "sorvan.h"

#include "engine/compute/linalg/linalg.h"
#include "capi/helper.h"

using namespace sorvan;

namespace {

// The frame-returning linear algebra functions share this. On failure it passes the function's
// name to the Linalg stage, and on success it hands the frame out as a new handle.
Frame* linalg_frame_or_line(Result<Frame> r, const char* function) {
  if (!r) return fail<Stage::Linalg>(r.error_value(), function);
  return into_handle(std::move(r).value());
}

}  // namespace

// cosine_sim returns a double, so its failures go through the value stages LinalgValueArgument and
// LinalgValue instead of the frame helper.
SORVAN_EXPORT double sorvan_cosine_sim(const sorvan_frame* a, const sorvan_frame* b) noexcept {
  if (!a || !b) return fail<Stage::LinalgValueArgument>();
  auto r = linalg::cosine_sim(*a, *b);
  if (!r) return fail<Stage::LinalgValue>(r.error_value(), "cosine_sim");
  return *r;
}

SORVAN_EXPORT sorvan_frame* sorvan_l1_normalize(const sorvan_frame* frame) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  return linalg_frame_or_line(linalg::l1_normalize(*frame), "l1_normalize");
}

SORVAN_EXPORT sorvan_frame* sorvan_l2_normalize(const sorvan_frame* frame) noexcept {
  if (!frame) return fail<Stage::NullArgument>();
  return linalg_frame_or_line(linalg::l2_normalize(*frame), "l2_normalize");
}

SORVAN_EXPORT sorvan_frame* sorvan_matmul(const sorvan_frame* a, const sorvan_frame* b) noexcept {
  if (!a || !b) return fail<Stage::NullArgument>();
  return linalg_frame_or_line(linalg::matmul(*a, *b), "matmul");
}

SORVAN_EXPORT sorvan_frame* sorvan_pca(const sorvan_frame* frame, int32_t components) noexcept {
  // A component count below 1 is refused together with null frames, under the same NullArgument
  // stage.
  if (!frame || components < 1) return fail<Stage::NullArgument>();
  return linalg_frame_or_line(linalg::pca(*frame, components), "pca");
}
