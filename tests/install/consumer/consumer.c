/* A C program built against an installed SorvaN: writes a small CSV, loads
 * it, runs SQL over it and checks the result. Exits 0 when every value is as
 * expected.
 *   consumer <scratch.csv> */
#include <stdio.h>
#include <string.h>

#include <sorvan.h>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "consumer.csv";
  FILE* f = fopen(path, "w");
  if (!f) return 2;
  fputs("region,units\nnorth,3\nsouth,5\nnorth,7\n", f);
  fclose(f);

  sorvan_frame* df = sorvan_load_manager_csv(path, "", "");
  if (!df) return 1;
  sorvan_frame* north = sorvan_sql_query(df, "SELECT SUM(units) AS u FROM t WHERE region = 'north'");
  const double units = north ? sorvan_agg_sum(north, "u") : -1.0;
  const int64_t rows = sorvan_get_row_count(df);
  const char* table = sorvan_manager_to_ascii(df, 5);
  int ok = rows == 3 && units == 10.0 && table != NULL && strstr(table, "south") != NULL;
  printf("rows %lld, north units %g: %s\n", (long long)rows, units, ok ? "ok" : "WRONG");
  sorvan_free_manager(north);
  sorvan_free_manager(df);
  return ok ? 0 : 1;
}
