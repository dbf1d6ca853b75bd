/* A C host that writes an SRVN file and exits while the library's worker
 * threads (the compression pool) exist: under AddressSanitizer with
 * detect_leaks=1 the exit must be clean. Usage: sorvan_srvn_exit <out.srvn> */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "sorvan.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* rows = "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":3,\"b\":\"z\"}\n";
  sorvan_frame* f = sorvan_read_json_bytes((const uint8_t*)rows, strlen(rows));
  if (!f) return 3;
  int64_t rc = sorvan_to_srvn(f, argv[1]);
  sorvan_free_manager(f);
  if (rc != 1) {
    fprintf(stderr, "sorvan_to_srvn returned %lld\n", (long long)rc);
    return 4;
  }
  return sorvan_srvn_count(argv[1]) == 3 ? 0 : 5;
}
