/* The main road from C: load a CSV, filter it, sort it, aggregate it, render
 * it and write it back; the written file must equal a golden file. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "sorvan.h"

static char* slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* buf = malloc((size_t)n + 1);
  size_t got = fread(buf, 1, (size_t)n, f);
  buf[got] = 0;
  fclose(f);
  return buf;
}

int main(int argc, char** argv) {
  const char* out_path = argc > 1 ? argv[1] : "main_road_out.csv";
  sorvan_frame* df = sorvan_load_manager_csv(SORVAN_TEST_DATA_DIR "/main_road.csv", "", "");
  CHECK(df != NULL);
  if (!df) return 1;
  CHECK(sorvan_get_row_count(df) == 7);

  /* score > 50.0 */
  sorvan_frame* mask = sorvan_filter_compare_scalar(df, "score", 0, 1, 2, 50.0);
  CHECK(mask != NULL);
  sorvan_frame* kept = sorvan_apply_filter(df, mask, "filter_mask");
  CHECK(kept != NULL && sorvan_get_row_count(kept) == 4);
  sorvan_frame* sorted = sorvan_sort_values(kept, "score", 1);
  CHECK(sorted != NULL);

  CHECK(fabs(sorvan_agg_sum(sorted, "score") - 319.875) < 1e-9);
  CHECK(sorvan_agg_max(sorted, "score") == 91.0);
  CHECK(sorvan_agg_count(sorted, "id") == 4.0);

  const char* table = sorvan_manager_to_ascii(sorted, 10);
  CHECK(table != NULL && strstr(table, "gamma") != NULL);
  printf("%s\n", table);

  CHECK(sorvan_to_csv(sorted, out_path) == 1);
  char* got = slurp(out_path);
  char* want = slurp(SORVAN_TEST_DATA_DIR "/main_road_expected.csv");
  CHECK(got != NULL && want != NULL && strcmp(got, want) == 0);
  if (got && want && strcmp(got, want) != 0) fprintf(stderr, "--- got:\n%s--- want:\n%s", got, want);

  /* What was written reads back with the same rows. */
  sorvan_frame* back = sorvan_load_manager_csv(out_path, "", "");
  CHECK(back != NULL && sorvan_get_row_count(back) == 4);

  free(got);
  free(want);
  sorvan_free_manager(back);
  sorvan_free_manager(sorted);
  sorvan_free_manager(kept);
  sorvan_free_manager(mask);
  sorvan_free_manager(df);
  return check_summary("main_road");
}
