/* Arrow memory handed over through the Arrow C data interface (the
 * published, stable ABI for handing columnar data between libraries in one
 * process): its two structures and the export that takes them. The
 * structures' guard is the interface's own, so a host that already defines
 * them (from any Arrow library) keeps its definitions. The structures stand
 * alone (this header may be included by itself); the export is declared when
 * the header comes through sorvan.h, which defines the export macros.
 * Included by sorvan.h. */
#ifndef SORVAN_ARROW_C_DATA_H
#define SORVAN_ARROW_C_DATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

/* A type and its field name; children describe nested types. */
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

/* The buffers of one array; release == NULL marks a released structure. */
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#ifdef __cplusplus
}
#endif

#endif /* SORVAN_ARROW_C_DATA_H */

#if defined(SORVAN_H) && !defined(SORVAN_ARROW_C_DATA_EXPORTS_H)
#define SORVAN_ARROW_C_DATA_EXPORTS_H
SORVAN_C_BEGIN

/* New frame (caller frees with sorvan_free_manager) holding a copy of the
 * array: a struct array's children as columns named by its fields (its
 * offset and length select the rows; a NULL struct row is NULL in every
 * column), any other array as one column "data". Types: Boolean, Int64,
 * Float64, Timestamp in microseconds, Date32, Utf8, LargeUtf8; NULLs are kept.
 * The schema is borrowed. Once the schema has been read the array is moved in
 * (its release member set to NULL) and released exactly once before the call
 * returns; when the schema cannot be read the array stays the caller's.
 * NULL on failure: silent for NULL arguments, else one
 * "[SorvaN Arrow Bridge Error] ..." line. */
SORVAN_API sorvan_frame* sorvan_ingest_arrow_stream(struct ArrowArray* array, const struct ArrowSchema* schema) SORVAN_NOEXCEPT;

SORVAN_C_END
#endif /* SORVAN_ARROW_C_DATA_EXPORTS_H */
