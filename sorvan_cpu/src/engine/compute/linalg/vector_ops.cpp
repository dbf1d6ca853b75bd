// Cosine similarity of first rows and row normalisation.
#include <algorithm>
#include <cmath>

#include "engine/base/parallel.h"
#include "engine/compute/linalg/linalg.h"

namespace sorvan::linalg {

// Only the first row of each frame is compared, over the first k columns both frames have. A
// column is skipped when either first-row cell is NULL. The result is 0.0 when either frame has no
// rows, k is 0, or either vector's norm is zero.
Result<double> cosine_sim(const Frame& a, const Frame& b) {
  const std::size_t k = std::min(a.schema->paired_count(), b.schema->paired_count());
  SV_TRY(check_numeric(a, k));
  SV_TRY(check_numeric(b, k));
  SV_ASSIGN(Matrix ma, read_matrix(a, 1));
  SV_ASSIGN(Matrix mb, read_matrix(b, 1));
  if (ma.rows == 0 || mb.rows == 0 || k == 0) return 0.0;
  double dot = 0.0, sa = 0.0, sb = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    if (ma.valid[i].size() && !ma.valid[i][0]) continue;
    if (mb.valid[i].size() && !mb.valid[i][0]) continue;
    const double x = ma.cols[i][0], y = mb.cols[i][0];
    dot += x * y;
    sa += x * x;
    sb += y * y;
  }
  // The two square roots are multiplied rather than taking the root of sa * sb, so the product of
  // the squared norms cannot overflow.
  const double d = std::sqrt(sb) * std::sqrt(sa);
  return d != 0.0 ? dot / d : 0.0;
}

namespace {

enum class Norm { L1, L2 };

// Rows per task; each task normalises its own row range and writes only those rows.
constexpr std::size_t kRowGrain = 1 << 14;

// Each row is divided by its L1 or L2 norm across all columns, with NULL cells left out of the
// norm. A row whose norm is 0 becomes all zeros.
Result<Frame> normalize(const Frame& frame, Norm kind) {
  SV_ASSIGN(Matrix m, read_matrix(frame));
  if (m.width() == 0 || m.rows == 0) return empty_frame();
  const std::size_t c = m.width();
  const bool nulls = m.has_nulls();
  auto ok = [&](std::size_t j, uint64_t r) { return m.valid[j].size() == 0 || m.valid[j][r] != 0; };
  parallel_for(m.rows, kRowGrain, [&](std::size_t b, std::size_t e) {
    const std::size_t len = e - b;
    Buffer<double> norm(len, 0.0);
    for (std::size_t j = 0; j < c; ++j) {
      const double* x = m.cols[j].data() + b;
      // This fast path is taken when the column has no flag buffer; the flagged path skips NULL
      // cells.
      if (!nulls || m.valid[j].size() == 0) {
        if (kind == Norm::L1) for (std::size_t i = 0; i < len; ++i) norm[i] += std::fabs(x[i]);
        else for (std::size_t i = 0; i < len; ++i) norm[i] += x[i] * x[i];
      } else {
        const uint8_t* v = m.valid[j].data() + b;
        for (std::size_t i = 0; i < len; ++i) {
          if (!v[i]) continue;
          norm[i] += kind == Norm::L1 ? std::fabs(x[i]) : x[i] * x[i];
        }
      }
    }
    if (kind == Norm::L2)
      for (std::size_t i = 0; i < len; ++i) norm[i] = std::sqrt(norm[i]);
    // A norm that overflowed (all values finite) or underflowed to 0 (some
    // value not 0) is taken again on values divided by the row's largest
    // magnitude; the row is then divided by that scale first.
    Buffer<double> scale(len, 1.0);
    for (std::size_t i = 0; i < len; ++i) {
      const double nv = norm[i];
      // Rescaling example for L2: the row (1e200, 1e200) squares to inf. Dividing by big = 1e200
      // gives (1, 1), so the norm is sqrt 2 and each value becomes 1e200 / 1e200 / sqrt 2 ≈ 0.707.
      if (!(std::isinf(nv) || nv == 0.0)) continue;
      const uint64_t r = b + i;
      double big = 0.0;
      for (std::size_t j = 0; j < c; ++j)
        if (ok(j, r)) big = std::max(big, std::fabs(m.cols[j][r]));
      // Rows that are all zero, or that hold an infinite or NaN value, keep their first norm.
      if (big == 0.0 || std::isinf(big) || std::isnan(big)) continue;
      double s = 0.0;
      for (std::size_t j = 0; j < c; ++j) {
        if (!ok(j, r)) continue;
        const double y = m.cols[j][r] / big;
        s += kind == Norm::L1 ? std::fabs(y) : y * y;
      }
      scale[i] = big;
      norm[i] = kind == Norm::L1 ? s : std::sqrt(s);
    }
    for (std::size_t j = 0; j < c; ++j) {
      double* x = m.cols[j].data() + b;
      for (std::size_t i = 0; i < len; ++i) {
        const double nv = norm[i];
        // A NULL slot holds 0.0, so it stays 0.0 here whatever the norm.
        x[i] = nv == 0.0 ? 0.0 : (scale[i] == 1.0 ? x[i] : x[i] / scale[i]) / nv;
      }
    }
  });
  // NULL cells keep their flag (their slot holds 0.0 already).
  return matrix_frame(std::move(m));
}

}  // namespace

Result<Frame> l1_normalize(const Frame& frame) { return normalize(frame, Norm::L1); }
Result<Frame> l2_normalize(const Frame& frame) { return normalize(frame, Norm::L2); }

}  // namespace sorvan::linalg
