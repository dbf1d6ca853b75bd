// Sets the memory budget of the process profile for one test and puts the
// profile back afterwards.
#pragma once

#include <cstdint>

#include "engine/runtime/profile.h"

namespace sorvan::test {

class BudgetScope {
 public:
  explicit BudgetScope(uint64_t budget_bytes) : saved_(read_global_profile()) {
    MemoryProfile p = saved_;
    p.budget_bytes = budget_bytes;
    replace_global_profile(p);
  }
  ~BudgetScope() { replace_global_profile(saved_); }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  MemoryProfile saved_;
};

}  // namespace sorvan::test
