/* Engine start-up (the memory profile and the optional GPU library) and the GPU operations, each with its
 * processor road when the library is absent. Included by sorvan.h. Columns read as numbers as in sorvan/arith.h:
 * Int64, Float64 and Decimal by value; any other type is refused with one stderr line. */
#ifndef SORVAN_GPU_H
#define SORVAN_GPU_H
SORVAN_C_BEGIN

/* Derives the memory profile and loads libsorvan_gpu.so from beside this library or the executable, once. */
SORVAN_API void sorvan_init_engine(void) SORVAN_NOEXCEPT;
/* New frame, Float64 column "gpu_abs" (GPU when loaded, else processor); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_abs(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* New frame, "gpu_exp"; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_exp(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* New frame, "gpu_log"; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_log(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* New frame, "gpu_sqrt"; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_sqrt(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;
/* New frame, "gpu_add": first + second column of one frame; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_add(const sorvan_frame* frame, const char* col_a, const char* col_b) SORVAN_NOEXCEPT;
/* New frame, "gpu_sub"; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_sub(const sorvan_frame* frame, const char* col_a, const char* col_b) SORVAN_NOEXCEPT;
/* New frame, "gpu_mul"; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_mul(const sorvan_frame* frame, const char* col_a, const char* col_b) SORVAN_NOEXCEPT;
/* New frame, "gpu_div"; NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_div(const sorvan_frame* frame, const char* col_a, const char* col_b) SORVAN_NOEXCEPT;
/* New frame: all rows ordered ascending by the column, NULL rows last in their order (reports on the GPU sort
 * kernel to stderr); NULL on failure. */
SORVAN_API sorvan_frame* sorvan_gpu_sort(const sorvan_frame* frame, const char* column) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif
