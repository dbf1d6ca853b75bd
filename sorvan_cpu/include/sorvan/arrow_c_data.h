/* The two structures of the Arrow C data interface (the published, stable
 * ABI for handing columnar data between libraries in one process), as
 * sorvan_ingest_arrow_stream takes them. The guard is the interface's own, so
 * a host that already defines the structures (from any Arrow library) keeps
 * its definitions. Included by sorvan/ingest.h. */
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
