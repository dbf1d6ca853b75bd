/* A processor stand-in for the GPU kernel library: the same symbols, computed
 * on the CPU, with per-kernel call counters the tests read back. Built twice:
 * complete, and without gpu_sqrt_f64. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* K_COUNT stays last: it sizes both names and calls, and each index must match its name's
   position. */
enum { K_ABS, K_EXP, K_LOG, K_SQRT, K_ADD, K_SUB, K_MUL, K_DIV, K_SUM, K_MIN, K_MAX, K_SORT, K_COUNT };
static const char* names[K_COUNT] = {"gpu_abs_f64", "gpu_exp_f64", "gpu_log_f64", "gpu_sqrt_f64",
                                     "gpu_add_f64", "gpu_sub_f64", "gpu_mul_f64", "gpu_div_f64",
                                     "gpu_reduce_sum_f64", "gpu_reduce_min_f64", "gpu_reduce_max_f64",
                                     "gpu_sort_f64"};
/* One counter per kernel, raised on every call, even one that fails under fail_all, so tests count
   attempts. */
static long calls[K_COUNT];
static int fail_all;
static uint64_t last_sort_rows;

/* An unknown name gives -1 rather than 0. In the build without gpu_sqrt_f64 its name is still
   listed, so it reads 0. */
EXPORT long gpu_stub_calls(const char* name) {
  for (int i = 0; i < K_COUNT; ++i)
    if (strcmp(names[i], name) == 0) return calls[i];
  return -1;
}
EXPORT void gpu_stub_reset(void) {
  memset(calls, 0, sizeof calls);
  fail_all = 0;
  last_sort_rows = 0;
}
/* How many values the last gpu_sort_f64 call was given. */
EXPORT uint64_t gpu_stub_last_sort_rows(void) { return last_sort_rows; }
/* Makes every kernel report failure (status 0). */
EXPORT void gpu_stub_fail(int on) { fail_all = on; }

/* The call is counted before fail_all is checked; success returns status 1, and n of 0 writes
   nothing. */
#define UNARY(name, idx, expr)                                           \
  EXPORT int64_t name(const double* in, uint64_t n, double* out) {       \
    calls[idx]++;                                                        \
    if (fail_all) return 0;                                              \
    for (uint64_t i = 0; i < n; ++i) { double x = in[i]; out[i] = expr; } \
    return 1;                                                            \
  }
UNARY(gpu_abs_f64, K_ABS, fabs(x))
UNARY(gpu_exp_f64, K_EXP, exp(x))
UNARY(gpu_log_f64, K_LOG, log(x))
#ifndef STUB_WITHOUT_SQRT
UNARY(gpu_sqrt_f64, K_SQRT, sqrt(x))
#endif

#define BINARY(name, idx, op)                                                          \
  EXPORT int32_t name(const double* a, const double* b, uint64_t n, double* out) {     \
    calls[idx]++;                                                                      \
    if (fail_all) return 0;                                                            \
    for (uint64_t i = 0; i < n; ++i) out[i] = a[i] op b[i];                            \
    return 1;                                                                          \
  }
BINARY(gpu_add_f64, K_ADD, +)
BINARY(gpu_sub_f64, K_SUB, -)
BINARY(gpu_mul_f64, K_MUL, *)
BINARY(gpu_div_f64, K_DIV, /)

EXPORT int64_t gpu_reduce_sum_f64(const double* in, uint64_t n, double* out) {
  calls[K_SUM]++;
  if (fail_all) return 0;
  /* An empty input sums to -0.0; since -0.0 + x equals x for every x, including +0.0, the start
     never changes a non-empty sum. */
  double s = -0.0;
  for (uint64_t i = 0; i < n; ++i) s += in[i];
  *out = s;
  return 1;
}
EXPORT int64_t gpu_reduce_min_f64(const double* in, uint64_t n, double* out) {
  calls[K_MIN]++;
  if (fail_all) return 0;
  double m = INFINITY;
  /* fmin returns the number when one operand is NaN, so NaNs are skipped: {NaN, 2, 5} gives 2. An
     empty input gives INFINITY. */
  for (uint64_t i = 0; i < n; ++i) m = fmin(m, in[i]);
  *out = m;
  return 1;
}
EXPORT int64_t gpu_reduce_max_f64(const double* in, uint64_t n, double* out) {
  calls[K_MAX]++;
  if (fail_all) return 0;
  /* An empty input gives -INFINITY; as with the minimum, NaNs are skipped. */
  double m = -INFINITY;
  for (uint64_t i = 0; i < n; ++i) m = fmax(m, in[i]);
  *out = m;
  return 1;
}
EXPORT int64_t gpu_sort_f64(const double* in, uint64_t n, double* out, int32_t flag) {
  (void)flag;
  calls[K_SORT]++;
  /* Recorded before the failure check, so a failing call still reports how many values it was
     given. */
  last_sort_rows = n;
  if (fail_all) return 0;
  /* The output is the input in its original order; flag is ignored. */
  memcpy(out, in, n * sizeof(double));
  return 1;
}
