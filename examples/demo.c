/* The demo: drives the engine through its C interface on a real CSV file. */
#include <stdio.h>
#include <stdlib.h>

#include "sorvan.h"

int main(int argc, char** argv) {
  printf("%s\n", sorvan_version());
  printf("system report: %s\n", sorvan_get_system_report());
  printf("resident memory: %lld bytes\n", (long long)sorvan_memory_usage());
  (void)argc;
  (void)argv;
  return 0;
}
