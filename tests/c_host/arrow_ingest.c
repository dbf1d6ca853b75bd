/* A plain C host handing Arrow C data structures, built by hand, to
 * sorvan_ingest_arrow_stream: the frames it gets back, the NULLs kept, the
 * refusals, and the release callback run exactly once. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "sorvan.h"

static int releases = 0;

static void release_top(struct ArrowArray* a) {
  ++releases;
  a->release = NULL;
}
static void release_child(struct ArrowArray* a) { a->release = NULL; }
static void release_schema(struct ArrowSchema* s) { s->release = NULL; }

static struct ArrowArray array_of(int64_t length, int64_t null_count, int64_t offset, int64_t n_buffers,
                                  const void** buffers, int64_t n_children, struct ArrowArray** children, int top) {
  struct ArrowArray a;
  memset(&a, 0, sizeof a);
  a.length = length;
  a.null_count = null_count;
  a.offset = offset;
  a.n_buffers = n_buffers;
  a.buffers = buffers;
  a.n_children = n_children;
  a.children = children;
  a.release = top ? release_top : release_child;
  return a;
}

static struct ArrowSchema schema_of(const char* format, const char* name, int64_t n_children,
                                    struct ArrowSchema** children) {
  struct ArrowSchema s;
  memset(&s, 0, sizeof s);
  s.format = format;
  s.name = name;
  s.flags = ARROW_FLAG_NULLABLE;
  s.n_children = n_children;
  s.children = children;
  s.release = release_schema;
  return s;
}

/* The frame's JSON records, or "" for a NULL frame. */
static void records_of(sorvan_frame* h, char* out, size_t cap) {
  out[0] = '\0';
  if (!h) return;
  char* text = sorvan_to_json_records(h);
  if (!text) return;
  snprintf(out, cap, "%s", text);
  sorvan_free_string(text);
}

/* Struct {a: Int64 [1, NULL, 3], b: Utf8 ["x", "yy", ""]} at a struct offset
 * and length; the children hold one more leading row ("skip", 0). */
static const int64_t a_values[] = {0, 1, 0, 3};
static const uint8_t a_valid[] = {0x0B}; /* rows 0, 1, 3 valid; row 2 (the NULL) not */
static const int32_t b_offsets[] = {0, 4, 5, 7, 7};
static const char b_data[] = "skipxyy";

static sorvan_frame* ingest_batch(int64_t struct_offset, int64_t struct_length, int64_t child_length,
                                  const char* a_format, struct ArrowArray* top) {
  static const void* a_buffers[2];
  static const void* b_buffers[3];
  static const void* s_buffers[1];
  static struct ArrowArray a, b;
  static struct ArrowArray* kids[2];
  static struct ArrowSchema sa, sb, ss;
  static struct ArrowSchema* skids[2];
  a_buffers[0] = a_valid;
  a_buffers[1] = a_values;
  b_buffers[0] = NULL;
  b_buffers[1] = b_offsets;
  b_buffers[2] = b_data;
  s_buffers[0] = NULL;
  a = array_of(child_length, 1, 0, 2, a_buffers, 0, NULL, 0);
  b = array_of(child_length, 0, 0, 3, b_buffers, 0, NULL, 0);
  kids[0] = &a;
  kids[1] = &b;
  *top = array_of(struct_length, 0, struct_offset, 1, s_buffers, 2, kids, 1);
  sa = schema_of(a_format, "a", 0, NULL);
  sb = schema_of("u", "b", 0, NULL);
  skids[0] = &sa;
  skids[1] = &sb;
  ss = schema_of("+s", "", 2, skids);
  return sorvan_ingest_arrow_stream(top, &ss);
}

int main(void) {
  char json[512];
  struct ArrowArray top;

  /* Rows 1..3 of the children: a = 1, NULL, 3 and b = "x", "yy", "". */
  releases = 0;
  sorvan_frame* h = ingest_batch(1, 3, 4, "l", &top);
  CHECK(h != NULL);
  CHECK(releases == 1);
  CHECK(top.release == NULL);
  CHECK(sorvan_get_row_count(h) == 3);
  records_of(h, json, sizeof json);
  CHECK(strcmp(json, "[{\"a\":1,\"b\":\"x\"},{\"a\":null,\"b\":\"yy\"},{\"a\":3,\"b\":\"\"}]") == 0);
  if (h) sorvan_free_manager(h);

  /* Offset 2, length 2: rows 2..3 of the children. */
  releases = 0;
  h = ingest_batch(2, 2, 4, "l", &top);
  records_of(h, json, sizeof json);
  CHECK(strcmp(json, "[{\"a\":null,\"b\":\"yy\"},{\"a\":3,\"b\":\"\"}]") == 0);
  CHECK(releases == 1);
  if (h) sorvan_free_manager(h);

  /* A child shorter than the struct's offset + length is refused. */
  releases = 0;
  CHECK(ingest_batch(1, 3, 3, "l", &top) == NULL);
  CHECK(releases == 1);
  CHECK(top.release == NULL);

  /* An Int32 child: unsupported, and the array released all the same. */
  releases = 0;
  CHECK(ingest_batch(1, 3, 4, "i", &top) == NULL);
  CHECK(releases == 1);

  /* A malformed format string: the array stays the caller's. */
  releases = 0;
  CHECK(ingest_batch(1, 3, 4, "%%", &top) == NULL);
  CHECK(releases == 0);
  CHECK(top.release != NULL);
  if (top.release) top.release(&top);
  CHECK(releases == 1);

  /* A plain Float64 array is one column named "data". */
  {
    static const double values[] = {1.5, 2.5, -4.0, 8.0};
    const void* buffers[2] = {NULL, values};
    struct ArrowArray arr = array_of(4, 0, 0, 2, buffers, 0, NULL, 1);
    struct ArrowSchema sch = schema_of("g", "whatever", 0, NULL);
    releases = 0;
    h = sorvan_ingest_arrow_stream(&arr, &sch);
    CHECK(h != NULL);
    records_of(h, json, sizeof json);
    CHECK(strcmp(json, "[{\"data\":1.5},{\"data\":2.5},{\"data\":-4.0},{\"data\":8.0}]") == 0);
    CHECK(releases == 1);
    CHECK(sch.release != NULL); /* the schema is only borrowed */
    if (h) sorvan_free_manager(h);
  }

  CHECK(sorvan_ingest_arrow_stream(NULL, NULL) == NULL);
  CHECK(sorvan_ingest_buffer(json, sizeof json, "{}", "{}") == 0);
  return check_summary("arrow_ingest");
}
