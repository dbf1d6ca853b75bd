/* The demo: drives the engine through its C interface on a real CSV file:
 * load, filter, sort, aggregate, render, and write CSV and SRVN. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorvan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <file.csv> [out-dir]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const char* out_dir = argc > 2 ? argv[2] : ".";
  printf("%s\n", sorvan_version());

  /* The two empty strings are passed as given; a NULL result means the load failed. */
  sorvan_frame* df = sorvan_load_manager_csv(path, "", "");
  if (!df) {
    fprintf(stderr, "could not load %s\n", path);
    return 1;
  }
  printf("loaded %s: %lld rows, schema %s\n", path, (long long)sorvan_get_row_count(df), sorvan_get_schema_json(df));

  /* amount > 900 */
  sorvan_frame* mask = sorvan_filter_compare_scalar(df, "amount", 0, 1, 2, 900.0);
  /* Each step runs only if the one before returned a frame, so a NULL anywhere makes the chain
     yield NULL and the single check of `sorted` covers the filter mask, the filter and the sort. */
  sorvan_frame* big = mask ? sorvan_apply_filter(df, mask, "filter_mask") : NULL;
  sorvan_frame* sorted = big ? sorvan_sort_values(big, "amount", 1) : NULL;
  if (!sorted) {
    fprintf(stderr, "filter/sort failed\n");
    return 1;
  }
  printf("amount > 900: %lld rows; sum %.2f, mean %.4f, max %.2f\n", (long long)sorvan_get_row_count(sorted),
         sorvan_agg_sum(sorted, "amount"), sorvan_agg_mean(sorted, "amount"), sorvan_agg_max(sorted, "amount"));
  printf("%s\n", sorvan_manager_to_ascii(sorted, 8));

  /* snprintf cuts any longer path to fit the 4096 bytes, so a very long out-dir gives a truncated
     file name rather than an overflow. */
  char out[4096];
  snprintf(out, sizeof out, "%s/top.csv", out_dir);
  printf("wrote %s: %lld\n", out, (long long)sorvan_to_csv(sorted, out));
  snprintf(out, sizeof out, "%s/all.srvn", out_dir);
  /* The SRVN file gets the whole loaded frame, not the filtered rows, and its row count is then
     read back from the written file. */
  long long written = (long long)sorvan_to_srvn(df, out);
  printf("wrote %s: %lld (%lld rows in file)\n", out, written, (long long)sorvan_srvn_count(out));
  printf("resident memory: %lld bytes\n", (long long)sorvan_memory_usage());

  /* Frees the four handles in reverse order of creation, each exactly once. */
  sorvan_free_manager(sorted);
  sorvan_free_manager(big);
  sorvan_free_manager(mask);
  sorvan_free_manager(df);
  return 0;
}
