// Every fuzz target of the tree is one entry of a single libFuzzer program.
// A target file registers its entry under its own name; the program runs the
// entry named by the name it was started under (fuzz_<name>, a link to the
// program that the build makes for each target), so each target is still run,
// reproduced and minimised on its own: `fuzz_csv_reader corpus/`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// Called once per target while the program starts; returns true.
bool register_target(const char* name, Entry entry);

}  // namespace sorvan::fuzz

#define SORVAN_FUZZ_TARGET(name)                                                             \
  static int sorvan_fuzz_entry_##name(const uint8_t* data, size_t size);                    \
  [[maybe_unused]] static const bool sorvan_fuzz_registered_##name =                        \
      ::sorvan::fuzz::register_target(#name, sorvan_fuzz_entry_##name);                     \
  static int sorvan_fuzz_entry_##name
