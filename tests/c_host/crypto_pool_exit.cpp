/* Pool threads that sealed or opened columns of an encrypted file must hold
 * no OpenSSL state when they end. They end as the process exits, while
 * OpenSSL's own exit clean-up runs, and a thread freeing its OpenSSL state
 * then frees memory the clean-up frees too (a double free, at random).
 *
 * The host counts OpenSSL's allocations and frees through its own memory
 * functions (set before the library loads: its dependencies set OpenSSL up
 * as they load), writes a file of many sealed columns and reads it with a
 * wrong password (every column's tag fails on the pool), then ends the
 * pool's threads and waits for them: none of them may free OpenSSL memory
 * while it ends. Exit status 0: clean; 1: a pool thread ended holding
 * OpenSSL state; 77: no pool thread took part (a single-core machine);
 * other: the host could not run.
 * Usage: sorvan_crypto_pool_exit <libsorvan.so> <file> */
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <tbb/global_control.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "sorvan.h"

// The library's own function, looked up in the library loaded here.
#define SORVAN_SYMBOL(lib, fn) reinterpret_cast<decltype(&fn)>(dlsym(lib, #fn))

namespace {

pthread_t g_main;
std::atomic<bool> g_ending{false};
std::atomic<uint64_t> g_pool_allocs{0};  // by threads other than main, before the end
std::atomic<uint64_t> g_ending_frees{0};  // by threads other than main, while the pool ends

bool off_main() { return !pthread_equal(pthread_self(), g_main); }

void note_alloc() {
  if (off_main() && !g_ending.load()) g_pool_allocs.fetch_add(1);
}
void note_free() {
  if (off_main() && g_ending.load()) g_ending_frees.fetch_add(1);
}

void* counted_malloc(size_t n, const char*, int) {
  note_alloc();
  return std::malloc(n);
}
void* counted_realloc(void* p, size_t n, const char*, int) {
  note_alloc();
  if (n == 0) note_free();
  return std::realloc(p, n);
}
void counted_free(void* p, const char*, int) {
  if (p) note_free();
  std::free(p);
}

// Rows of 48 columns, text and numbers, enough that each column's cipher
// work outlasts a pool thread's wake-up.
std::string rows_json() {
  std::string s;
  char cell[64];
  for (int r = 0; r < 6000; ++r) {
    s += '{';
    for (int c = 0; c < 48; ++c) {
      if (c % 2 == 0) std::snprintf(cell, sizeof cell, "%s\"c%d\":\"value %d of column %d\"", c ? "," : "", c, r, c);
      else std::snprintf(cell, sizeof cell, ",\"c%d\":%d", c, r * c);
      s += cell;
    }
    s += "}\n";
  }
  return s;
}

std::string every_column() {
  std::string s = "[";
  for (int c = 0; c < 48; ++c) s += (c ? ",\"c" : "\"c") + std::to_string(c) + "\"";
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_main = pthread_self();
  // Before the first OpenSSL allocation of the process.
  if (CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) != 1) {
    std::fputs("OpenSSL allocated before main: cannot count its memory\n", stderr);
    return 3;
  }
  // Taken before the pool starts, so the pool can be ended and waited for.
  tbb::task_scheduler_handle pool{tbb::attach{}};
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  auto read_json = SORVAN_SYMBOL(lib, sorvan_read_json_bytes);
  auto write_encrypted = SORVAN_SYMBOL(lib, sorvan_write_srvn_encrypted);
  auto read_encrypted = SORVAN_SYMBOL(lib, sorvan_read_srvn_encrypted);
  auto free_frame = SORVAN_SYMBOL(lib, sorvan_free_manager);
  if (!read_json || !write_encrypted || !read_encrypted || !free_frame) return 3;
  const char* path = argv[2];

  const std::string rows = rows_json();
  sorvan_frame* f = read_json(reinterpret_cast<const uint8_t*>(rows.data()), rows.size());
  if (!f) return 4;
  if (write_encrypted(f, path, every_column().c_str(), "pw") != 1) return 5;
  // A wrong password fails every column's tag on the pool, where OpenSSL
  // starts its state for a thread as the failure is cleared.
  for (int round = 0; round < 2; ++round)
    if (read_encrypted(path, "not the password")) return 6;
  free_frame(f);
  std::remove(path);

  g_ending.store(true);
  if (!tbb::finalize(pool, std::nothrow)) {
    std::fputs("the pool could not be ended\n", stderr);
    return 7;
  }
  g_ending.store(false);

  const uint64_t took_part = g_pool_allocs.load(), freed = g_ending_frees.load();
  std::printf("OpenSSL allocations on pool threads: %llu; frees while they ended: %llu\n",
              static_cast<unsigned long long>(took_part), static_cast<unsigned long long>(freed));
  if (freed != 0) {
    std::fputs("pool threads ended holding OpenSSL state\n", stderr);
    return 1;
  }
  return took_part == 0 ? 77 : 0;
}
