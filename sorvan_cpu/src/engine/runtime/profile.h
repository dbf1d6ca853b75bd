// Machine detection and the memory profile that sizes buffers, queues and
// thread pools.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvan {

// What the operating system tells us; read from /etc/os-release, sysinfo(2),
// the process's CPU affinity and /sys/class/hwmon. Tests build these by hand.
struct SystemFacts {
  std::string os_name;                      // empty when unknown
  uint64_t total_memory = 0;                // bytes
  uint64_t memory_limit = 0;                // the process's own limit in bytes (address space, cgroup); 0: none
  uint64_t cpu_count = 0;                   // logical CPUs this process may run on
  std::vector<std::string> component_labels;  // hardware sensor labels, in order
};

struct HardwareInfo {
  std::string os_name;
  uint64_t total_memory = 0;
  uint64_t cpu_count = 0;
  std::optional<std::string> gpu_name;
};

struct MemoryProfile {
  std::string name;
  uint64_t budget_bytes = 0;
  uint64_t chunk_size = 0;
  uint64_t queue_depth = 0;
  uint64_t threads = 1;
  bool gpu_detected = false;
  bool turbo = false;
};

// Under `root` (tests), /proc/meminfo, /proc/self/cgroup and /sys/fs/cgroup
// stand for the live system's; the address-space limit is read live only.
SystemFacts read_system_facts(const std::string& root = "");
HardwareInfo detect_system(const SystemFacts& facts);
HardwareInfo detect_system();

// The profile lines printed each time a profile is derived.
std::string profile_lines(const HardwareInfo& hw, const MemoryProfile& p);
// Derives the profile without printing (pure).
MemoryProfile compute_memory_profile(const HardwareInfo& hw, std::optional<double> manual_ratio);
// Derives the profile and prints its lines to stdout.
MemoryProfile derive_memory_profile(const HardwareInfo& hw, std::optional<double> manual_ratio);

// The system report JSON text.
std::string system_report_json(const MemoryProfile& p);

// The process-wide profile, created on first access.
std::mutex& global_profile_mutex();
// Caller must hold global_profile_mutex().
MemoryProfile& global_profile_locked();
// A copy taken under the mutex.
MemoryProfile read_global_profile();
// Replaces the stored profile (under the mutex).
void replace_global_profile(const MemoryProfile& p);
// Derives the profile again from the live system (printing its lines), with
// `manual_ratio` when given, stores it as the process-wide profile and
// returns it, all under the mutex.
MemoryProfile rederive_global_profile(std::optional<double> manual_ratio);

// Resident memory: the VmRSS line of a /proc/<pid>/status text, in bytes.
std::optional<uint64_t> parse_vmrss(const std::string& status_text);
uint64_t resident_memory_bytes();

// "%.{decimals}f" correctly rounded, ties to even.
std::string fixed(double v, int decimals);

}  // namespace sorvan
