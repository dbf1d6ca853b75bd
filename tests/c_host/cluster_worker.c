/* A cluster worker in its own process, for the cluster tests and the cluster
 * benchmark: starts the worker listener on the port given as the only
 * argument, prints "ready" and serves until its standard input closes (or it
 * is killed). Exits 3 when the listener does not start. Several workers on one
 * machine each take their share of the cores with
 * SORVAN_CLUSTER_WORKER_THREADS (threads per query; default every core). */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "sorvan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  long port = strtol(argv[1], NULL, 10);
  if (port < 0 || port > 65535) return 2;
  if (sorvan_cluster_worker_start((uint16_t)port) != 1) return 3;
  printf("ready\n");
  fflush(stdout);
  /* The reader of "ready" may go away; later output must not end the worker. */
  if (!freopen("/dev/null", "w", stdout)) return 4;
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  sorvan_cluster_worker_stop();
  return 0;
}
