/* A plain C host: proves the C interface links and behaves from C. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "sorvan.h"

static void* other_thread(void* arg) {
  (void)arg;
  const char* s = sorvan_get_system_report();
  return (s != NULL && strstr(s, "\"profile\"") != NULL) ? arg : NULL;
}

static void test_basics(void) {
  const char* v = sorvan_version();
  CHECK(v != NULL && strcmp(v, "Sorvan Marrowquill v0.3.1 The Lanterns") == 0);
  CHECK(strlen(v) == 38);
  CHECK(sorvan_legacy_ping(NULL) == -1);
  CHECK(sorvan_legacy_ping("c-host") == 1);
  CHECK(sorvan_get_row_count(NULL) == -1);
  CHECK(sorvan_get_schema_json(NULL) == NULL);
  CHECK(sorvan_slice_manager(NULL, 0, 1) == NULL);
  CHECK(sorvan_tail_manager(NULL, 1) == NULL);
  sorvan_free_manager(NULL);
  sorvan_free_string(NULL);
  sorvan_lazy_free_str(NULL);
  CHECK(sorvan_memory_usage() > 0);
}

static void test_thread_local_results(void) {
  const char* mine = sorvan_version();
  char copy[64];
  snprintf(copy, sizeof copy, "%s", mine);
  pthread_t t;
  void* ok = NULL;
  CHECK(pthread_create(&t, NULL, other_thread, &ok) == 0);
  pthread_join(t, &ok);
  CHECK(ok != NULL);
  /* Another thread's call leaves this thread's text alone. */
  CHECK(strcmp(mine, copy) == 0);
  /* The same thread's next call replaces it. */
  const char* report = sorvan_get_system_report();
  CHECK(report != NULL && strstr(report, "\"mode_turbo\"") != NULL);
}

static void test_napi_library_loads_without_node(void) {
  void* lib = dlopen(SORVAN_NAPI_LIB, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL);
  if (!lib) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return;
  }
  const char* (*version)(void) = (const char* (*)(void))dlsym(lib, "sorvan_version");
  CHECK(version != NULL);
  if (version) CHECK(strcmp(version(), "Sorvan Marrowquill v0.3.1 The Lanterns") == 0);
  dlclose(lib);
}

int main(void) {
  test_basics();
  test_thread_local_results();
  test_napi_library_loads_without_node();
  return check_summary("c_host");
}
