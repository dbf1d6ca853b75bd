// The libFuzzer entry points of the one fuzz program: pick the target named
// by the program's own name, then hand it every input.
#include "target.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvan::fuzz {
namespace {

// A function-local static, so targets registering from other files' static initializers find it
// built whatever their initialization order.
std::vector<std::pair<std::string, Entry>>& registry() {
  static std::vector<std::pair<std::string, Entry>> targets;
  return targets;
}

// Set once by LLVMFuzzerInitialize; that function exits when it stays null, so
// LLVMFuzzerTestOneInput calls it unchecked.
Entry chosen = nullptr;

}  // namespace

// Returns true so the macro can use the call to initialize a static bool at program start.
bool register_target(const char* name, Entry entry) {
  registry().emplace_back(name, entry);
  return true;
}

}  // namespace sorvan::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using namespace sorvan::fuzz;
  std::string_view name = (*argc > 0 && (*argv)[0] != nullptr) ? (*argv)[0] : "";
  // "/out/fuzz_csv_reader" loses its directory, then its prefix, leaving "csv_reader".
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  constexpr std::string_view kPrefix = "fuzz_";
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  // When two targets share a name, the last one registered wins.
  for (const auto& [target, entry] : registry())
    if (target == name) chosen = entry;
  if (chosen == nullptr) {
    auto& targets = registry();
    // Sorted only so the list printed below is alphabetical.
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::fprintf(stderr, "no fuzz target is named '%.*s'; run the program as fuzz_<target>, one of:\n",
                 static_cast<int>(name.size()), name.data());
    for (const auto& [target, entry] : targets) std::fprintf(stderr, "  fuzz_%s\n", target.c_str());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return sorvan::fuzz::chosen(data, size);
}
