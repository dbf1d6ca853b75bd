// Principal components by power iteration with deflation.
//
// Means, covariances and scores skip NULL terms: a column's mean is that of
// its valid values, a covariance sums the rows where both columns hold a
// value (divided by that count less one), and a score adds the terms of the
// row's valid values (NULL when it has none). Sums run over fixed row ranges
// combined in order, so results do not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "engine/base/parallel.h"
#include "engine/compute/linalg/linalg.h"

namespace sorvan::linalg {

namespace {

constexpr int kIterations = 200;
constexpr double kTiny = 1e-12;
constexpr uint64_t kRangeRows = 1 << 16;
constexpr uint64_t kTile = 512;

// Upper triangle (j <= l) of the centred cross products, and of the counts of
// rows where both columns are valid (only when the matrix has NULLs).
struct CrossSums {
  std::vector<double> sum;    // c * c, row-major, upper triangle filled
  std::vector<double> count;  // the same, or empty
};

CrossSums cross_sums(const Matrix& x) {
  const std::size_t c = x.width();
  const uint64_t n = x.rows;
  const bool nulls = x.has_nulls();
  // Ranges fixed by n and c alone, so the combination order never changes.
  const uint64_t by_memory = std::max<uint64_t>(1, (uint64_t{1} << 21) / std::max<uint64_t>(1, c * c));
  const uint64_t ranges = std::max<uint64_t>(1, std::min<uint64_t>({64, (n + kRangeRows - 1) / kRangeRows, by_memory}));
  const uint64_t per = (n + ranges - 1) / ranges;
  std::vector<CrossSums> part(ranges);
  parallel_each(ranges, [&](std::size_t r) {
    CrossSums& out = part[r];
    out.sum.assign(c * c * 4, 0.0);  // four lanes per pair
    if (nulls) out.count.assign(c * c, 0.0);
    const uint64_t b = r * per, e = std::min(n, b + per);
    for (uint64_t t0 = b; t0 < e; t0 += kTile) {
      const uint64_t t1 = std::min(e, t0 + kTile);
      for (std::size_t j = 0; j < c; ++j) {
        const double* xj = x.cols[j].data();
        const uint8_t* vj = x.valid[j].size() ? x.valid[j].data() : nullptr;
        for (std::size_t l = j; l < c; ++l) {
          const double* xl = x.cols[l].data();
          const uint8_t* vl = x.valid[l].size() ? x.valid[l].data() : nullptr;
          double* lane = &out.sum[(j * c + l) * 4];
          if (!vj && !vl) {
            double s0 = lane[0], s1 = lane[1], s2 = lane[2], s3 = lane[3];
            uint64_t t = t0;
            for (; t + 4 <= t1; t += 4) {
              s0 += xj[t] * xl[t];
              s1 += xj[t + 1] * xl[t + 1];
              s2 += xj[t + 2] * xl[t + 2];
              s3 += xj[t + 3] * xl[t + 3];
            }
            for (; t < t1; ++t) s0 += xj[t] * xl[t];
            lane[0] = s0, lane[1] = s1, lane[2] = s2, lane[3] = s3;
            if (nulls) out.count[j * c + l] += static_cast<double>(t1 - t0);
          } else {
            double s = lane[0], cnt = 0;
            for (uint64_t t = t0; t < t1; ++t) {
              if ((vj && !vj[t]) || (vl && !vl[t])) continue;
              s += xj[t] * xl[t];
              cnt += 1;
            }
            lane[0] = s;
            out.count[j * c + l] += cnt;
          }
        }
      }
    }
  });
  CrossSums total;
  total.sum.assign(c * c, 0.0);
  if (nulls) total.count.assign(c * c, 0.0);
  for (const CrossSums& p : part)
    for (std::size_t j = 0; j < c; ++j)
      for (std::size_t l = j; l < c; ++l) {
        const double* lane = &p.sum[(j * c + l) * 4];
        total.sum[j * c + l] += (lane[0] + lane[1]) + (lane[2] + lane[3]);
        if (nulls) total.count[j * c + l] += p.count[j * c + l];
      }
  return total;
}

}  // namespace

Result<Frame> pca(const Frame& frame, int32_t components) {
  if (components < 1) return make_error(ErrorKind::InvalidInput, "number of components must be at least 1");
  SV_ASSIGN(Matrix x, read_matrix(frame));
  const std::size_t c = x.width();
  const uint64_t n = x.rows;
  if (c == 0 || n == 0) return empty_frame();
  const std::size_t kc = std::min<uint64_t>({static_cast<uint64_t>(components), c, n});

  // 1-2. Means of the valid values; centring (NULL slots stay 0.0).
  parallel_each(c, [&](std::size_t j) {
    double* v = x.cols[j].data();
    const uint8_t* ok = x.valid[j].size() ? x.valid[j].data() : nullptr;
    double s = 0.0;
    uint64_t cnt = 0;
    for (uint64_t r = 0; r < n; ++r) {
      if (ok && !ok[r]) continue;
      s += v[r];
      ++cnt;
    }
    const double mean = cnt ? s / static_cast<double>(cnt) : 0.0;
    for (uint64_t r = 0; r < n; ++r)
      if (!ok || ok[r]) v[r] -= mean;
  });

  // 3. Covariance.
  const CrossSums cs = cross_sums(x);
  std::vector<double> m(c * c, 0.0);
  for (std::size_t j = 0; j < c; ++j)
    for (std::size_t l = j; l < c; ++l) {
      const double cnt = cs.count.empty() ? static_cast<double>(n) : cs.count[j * c + l];
      const double d = cnt >= 2 ? cnt - 1 : 1.0;
      m[j * c + l] = m[l * c + j] = cs.sum[j * c + l] / d;
    }

  // 4. Power iteration with deflation.
  std::vector<std::vector<double>> comps(kc, std::vector<double>(c, 0.0));
  std::vector<double> w(c);
  for (std::size_t t = 0; t < kc; ++t) {
    std::vector<double>& u = comps[t];
    u[t] = 1.0;
    for (int it = 0; it < kIterations; ++it) {
      for (std::size_t i = 0; i < c; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < c; ++j) s += m[i * c + j] * u[j];
        w[i] = s;
      }
      double ss = 0.0;
      for (double v : w) ss += v * v;
      const double norm = std::sqrt(ss);
      if (norm < kTiny) break;
      for (std::size_t i = 0; i < c; ++i) u[i] = w[i] / norm;
    }
    double lambda = 0.0;
    for (std::size_t i = 0; i < c; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < c; ++j) s += m[i * c + j] * u[j];
      lambda += s * u[i];
    }
    for (std::size_t i = 0; i < c; ++i)
      for (std::size_t j = 0; j < c; ++j) m[i * c + j] -= lambda * u[i] * u[j];
  }

  // 5. Scores.
  Matrix out;
  out.rows = n;
  out.cols.resize(kc);
  out.valid.resize(kc);
  const bool nulls = x.has_nulls();
  for (std::size_t t = 0; t < kc; ++t) {
    out.names.push_back(fmt::format("pc{}", t + 1));
    out.cols[t].resize(n);
    if (nulls) out.valid[t].assign(n, 0);
  }
  parallel_for(n, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = 0; t < kc; ++t) {
      const std::vector<double>& u = comps[t];
      double* s = out.cols[t].data();
      if (!nulls) {
        const double* x0 = x.cols[0].data();
        for (std::size_t r = b; r < e; ++r) s[r] = x0[r] * u[0];
        for (std::size_t j = 1; j < c; ++j) {
          const double* xj = x.cols[j].data();
          const double uj = u[j];
          for (std::size_t r = b; r < e; ++r) s[r] += xj[r] * uj;
        }
        continue;
      }
      uint8_t* ok = out.valid[t].data();
      for (std::size_t r = b; r < e; ++r) s[r] = 0.0;
      for (std::size_t j = 0; j < c; ++j) {
        const double* xj = x.cols[j].data();
        const uint8_t* vj = x.valid[j].size() ? x.valid[j].data() : nullptr;
        const double uj = u[j];
        for (std::size_t r = b; r < e; ++r) {
          if (vj && !vj[r]) continue;
          s[r] = ok[r] ? s[r] + xj[r] * uj : xj[r] * uj;
          ok[r] = 1;
        }
      }
    }
  });
  return matrix_frame(std::move(out));
}

}  // namespace sorvan::linalg
