// Matrix product of two frames.
//
// The kernel works on tiles of result rows and groups of four result
// columns: the tile of four columns stays in the first-level cache while the
// inner index runs, and each A column slice is read once per group. Tasks
// are (row tile, column range) pairs; every cell adds its products in order
// of the inner index, so the result is the same whatever the thread count.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/linalg/linalg.h"

namespace sorvan::linalg {

namespace {

constexpr uint64_t kTileRows = 256;
constexpr std::size_t kTaskCols = 32;

// c[j][t0..t1) = sum over v of a[v][t] * b[j][v], for j in [j0, j1).
void dense_tile(const Matrix& a, const Matrix& b, Matrix& c, uint64_t t0, uint64_t t1, std::size_t j0,
                std::size_t j1) {
  const std::size_t k = a.width();
  const uint64_t len = t1 - t0;
  std::size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    double* c0 = c.cols[j].data() + t0;
    double* c1 = c.cols[j + 1].data() + t0;
    double* c2 = c.cols[j + 2].data() + t0;
    double* c3 = c.cols[j + 3].data() + t0;
    const double* b0 = b.cols[j].data();
    const double* b1 = b.cols[j + 1].data();
    const double* b2 = b.cols[j + 2].data();
    const double* b3 = b.cols[j + 3].data();
    {
      const double* x = a.cols[0].data() + t0;
      const double w0 = b0[0], w1 = b1[0], w2 = b2[0], w3 = b3[0];
      for (uint64_t t = 0; t < len; ++t) {
        c0[t] = x[t] * w0;
        c1[t] = x[t] * w1;
        c2[t] = x[t] * w2;
        c3[t] = x[t] * w3;
      }
    }
    for (std::size_t v = 1; v < k; ++v) {
      const double* x = a.cols[v].data() + t0;
      const double w0 = b0[v], w1 = b1[v], w2 = b2[v], w3 = b3[v];
      for (uint64_t t = 0; t < len; ++t) {
        const double xv = x[t];
        c0[t] += xv * w0;
        c1[t] += xv * w1;
        c2[t] += xv * w2;
        c3[t] += xv * w3;
      }
    }
  }
  for (; j < j1; ++j) {
    double* cj = c.cols[j].data() + t0;
    const double* bj = b.cols[j].data();
    const double* x0 = a.cols[0].data() + t0;
    for (uint64_t t = 0; t < len; ++t) cj[t] = x0[t] * bj[0];
    for (std::size_t v = 1; v < k; ++v) {
      const double* x = a.cols[v].data() + t0;
      const double w = bj[v];
      for (uint64_t t = 0; t < len; ++t) cj[t] += x[t] * w;
    }
  }
}

// The same when some operand is NULL: products with a NULL factor are left
// out; a cell with no product left is NULL.
void nullable_tile(const Matrix& a, const Matrix& b, Matrix& c, uint64_t t0, uint64_t t1, std::size_t j0,
                   std::size_t j1) {
  const std::size_t k = a.width();
  for (std::size_t j = j0; j < j1; ++j) {
    const uint8_t* bv = b.valid[j].size() ? b.valid[j].data() : nullptr;
    for (uint64_t t = t0; t < t1; ++t) {
      double s = 0.0;
      bool any = false;
      for (std::size_t v = 0; v < k; ++v) {
        if (bv && !bv[v]) continue;
        if (a.valid[v].size() && !a.valid[v][t]) continue;
        const double p = a.cols[v][t] * b.cols[j][v];
        s = any ? s + p : p;
        any = true;
      }
      c.cols[j][t] = any ? s : 0.0;
      if (!any) c.valid[j][t] = 0;
    }
  }
}

}  // namespace

Result<Frame> matmul(const Frame& a, const Frame& b) {
  const std::size_t k = a.schema->paired_count();
  uint64_t b_rows = 0;
  for (const auto& blk : b.blocks) b_rows += blk.rows;
  if (k != b_rows)
    return make_error(ErrorKind::InvalidInput,
                      fmt::format("matmul: inner dimension mismatch — A has {} columns, B has {} rows", k, b_rows));
  SV_TRY(check_numeric(a, k));
  SV_TRY(check_numeric(b, b.schema->paired_count()));
  uint64_t m_rows = 0;
  for (const auto& blk : a.blocks) m_rows += blk.rows;
  const std::size_t p = b.schema->paired_count();
  if (m_rows == 0 || k == 0 || p == 0) return empty_frame();
  SV_ASSIGN(Matrix ma, read_matrix(a));
  SV_ASSIGN(Matrix mb, read_matrix(b));
  const bool nulls = ma.has_nulls() || mb.has_nulls();
  Matrix c;
  c.rows = ma.rows;
  c.names = mb.names;
  c.cols.resize(p);
  c.valid.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    c.cols[j].resize(c.rows);
    if (nulls) c.valid[j].assign(c.rows, 1);
  }
  const uint64_t tiles = (c.rows + kTileRows - 1) / kTileRows;
  const std::size_t groups = (p + kTaskCols - 1) / kTaskCols;
  parallel_each(static_cast<std::size_t>(tiles) * groups, [&](std::size_t task) {
    const uint64_t tile = task / groups;
    const std::size_t g = task % groups;
    const uint64_t t0 = tile * kTileRows, t1 = std::min(c.rows, t0 + kTileRows);
    const std::size_t j0 = g * kTaskCols, j1 = std::min(p, j0 + kTaskCols);
    if (nulls) nullable_tile(ma, mb, c, t0, t1, j0, j1);
    else dense_tile(ma, mb, c, t0, t1, j0, j1);
  });
  return matrix_frame(std::move(c));
}

}  // namespace sorvan::linalg
