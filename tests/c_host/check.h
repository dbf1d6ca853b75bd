/* The check counter of the C host programs: CHECK counts a check and prints
 * each failed one; check_summary prints the tally and gives the exit code. */
#ifndef SORVAN_TESTS_C_HOST_CHECK_H
#define SORVAN_TESTS_C_HOST_CHECK_H

#include <stdio.h>

static int failures = 0;
static int checks = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static int check_summary(const char* program) {
  printf("%s: %d passed, %d failed\n", program, checks - failures, failures);
  return failures == 0 ? 0 : 1;
}

#endif
