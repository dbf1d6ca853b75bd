// Processor time of the whole process (all threads, user + system), for the
// benchmark programs: on a shared machine it moves far less with the load
// than the wall time.
#pragma once

#include <sys/resource.h>

inline double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}
