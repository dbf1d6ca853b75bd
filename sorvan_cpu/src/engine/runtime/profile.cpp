/*
 * Gathers machine facts from /proc, /sys and system calls (optionally under a test root), turns
 * them into hardware info, and maps that onto a memory profile of budget, chunk size, queue depth
 * and thread count. read_system_facts feeds detect_system, whose result compute_memory_profile
 * sizes, and derive_memory_profile also prints the report lines. The one process-wide profile
 * lives in a function-local static reached only through global_profile_locked, which every public
 * accessor here calls while holding global_profile_mutex. Resident memory is read from
 * /proc/self/status, with /proc/self/statm as the fallback.
 */
#include "engine/runtime/profile.h"

#include "engine/base/report.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace sorvan {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Returns an empty string when the file cannot be opened, so callers treat an absent file the same
// as empty text rather than as an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strips newlines, carriage returns, spaces and tabs from the end but only spaces and tabs from
// the front; e.g. "  x\n" becomes "x".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

std::string os_release_name(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test, so lines such as PRETTY_NAME= are skipped because they
    // do not start with NAME=.
    if (line.rfind("NAME=", 0) != 0) continue;
    std::string v = trim(line.substr(5));
    // Removes one matching pair of double or single quotes, so "'Linux'" becomes Linux; a lone or
    // mismatched quote is kept.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    // The first NAME= line wins; any later one is never read.
    return v;
  }
  return {};
}

// Upper-cases a label for the GPU scan: ASCII letters, plus the two non-ASCII
// letters whose capitals are ASCII (dotless i and long s).
std::string upper_label(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    // Subtracting 32 maps ASCII lower case to upper; every other byte passes through unchanged.
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 32));
    else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB1) { out.push_back('I'); ++i; }
    else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) { out.push_back('S'); ++i; }
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// The memory limit of the process's cgroup (v2: "memory.max" of the group
// /proc/self/cgroup names), 0 when there is none or it cannot be read.
uint64_t cgroup_memory_limit(const std::string& root) {
  std::istringstream groups(read_file(root + "/proc/self/cgroup"));
  std::string line;
  while (std::getline(groups, line)) {
    // Only the unified-hierarchy line starting "0::" is used; other controller lines are skipped,
    // and only the first such line is considered.
    if (line.rfind("0::", 0) != 0) continue;
    std::string path = trim(line.substr(3));
    // A path containing ".." yields 0 without any file being read.
    if (path.find("..") != std::string::npos) return 0;
    // The root group "/" maps to /sys/fs/cgroup/memory.max itself; a group "/a/b" maps to
    // /sys/fs/cgroup/a/b/memory.max.
    const std::string text = trim(read_file(root + "/sys/fs/cgroup" + (path == "/" ? "" : path) + "/memory.max"));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The text must be all digits: "max", an empty or missing file, or trailing characters all
    // give 0, which callers read as no limit.
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
  }
  return 0;
}

}  // namespace

std::string fixed(double v, int decimals) {
  char buf[512];
  // The precision is passed at run time, so fixed(1.5, 2) gives "1.50".
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

SystemFacts read_system_facts(const std::string& root) {
  SystemFacts f;
  std::string rel = read_file(root + "/etc/os-release");
  // /usr/lib/os-release is tried when /etc/os-release is missing or empty; with neither, os_name
  // stays empty.
  if (rel.empty()) rel = read_file(root + "/usr/lib/os-release");
  f.os_name = os_release_name(rel);

  // The live branch: sysinfo, CPU affinity and the address-space rlimit have no file to stand for
  // them under a test root, so with a root only meminfo is read here.
  if (root.empty()) {
    struct sysinfo si {};
    // totalram is counted in units of mem_unit bytes, so the product is bytes.
    if (sysinfo(&si) == 0) f.total_memory = static_cast<uint64_t>(si.totalram) * si.mem_unit;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may run on, which can be fewer than
    // those online; sysconf is the fallback when the mask cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) == 0) f.cpu_count = CPU_COUNT(&set);
    if (f.cpu_count == 0) {
      long n = sysconf(_SC_NPROCESSORS_ONLN);
      f.cpu_count = n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    rlimit as{};
    // An unlimited RLIMIT_AS leaves memory_limit at 0, meaning no limit.
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) f.memory_limit = as.rlim_cur;
  } else {
    std::istringstream in(read_file(root + "/proc/meminfo"));
    std::string key;
    uint64_t kb = 0;
    while (in >> key) {
      // meminfo values are in kB; only the first MemTotal value is taken, times 1024.
      if (key == "MemTotal:" && (in >> kb)) { f.total_memory = kb * 1024; break; }
    }
  }
  // The cgroup limit joins any address-space limit by taking the smaller; e.g. an 8 GiB rlimit and
  // a 4 GiB cgroup give 4 GiB.
  if (const uint64_t cg = cgroup_memory_limit(root); cg > 0)
    f.memory_limit = f.memory_limit ? std::min(f.memory_limit, cg) : cg;

  // Sensor labels: one per temperature input of each hwmon device, as
  // "<device>" or "<device> <label>".
  std::string hw = root + "/sys/class/hwmon";
  // A missing hwmon directory leaves component_labels empty.
  if (DIR* d = opendir(hw.c_str())) {
    std::vector<std::string> devs;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("hwmon", 0) == 0) devs.push_back(n);
    }
    closedir(d);
    // Shorter names sort first, so hwmon2 precedes hwmon10, giving numeric order among devices.
    std::sort(devs.begin(), devs.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& dev : devs) {
      std::string base = hw + "/" + dev;
      std::string name = trim(read_file(base + "/name"));
      // A device without a readable name adds no label at all.
      if (name.empty()) continue;
      std::vector<std::string> labels;
      if (DIR* dd = opendir(base.c_str())) {
        std::vector<std::string> inputs;
        while (dirent* e = readdir(dd)) {
          std::string n = e->d_name;
          // Longer than 10 characters means at least one character between "temp" and "_input";
          // temp1_input is stored as its stem temp1.
          if (n.rfind("temp", 0) == 0 && n.size() > 10 && n.compare(n.size() - 6, 6, "_input") == 0)
            inputs.push_back(n.substr(0, n.size() - 6));
        }
        closedir(dd);
        // This sort is plain lexical, so temp10 comes before temp2, unlike the device order above.
        std::sort(inputs.begin(), inputs.end());
        for (const auto& in : inputs) {
          std::string label = trim(read_file(base + "/" + in + "_label"));
          // A sensor with a label file gives e.g. "coretemp Core 0"; without one it gives just the
          // device name.
          labels.push_back(label.empty() ? name : name + " " + label);
        }
      }
      // A named device with no temperature inputs still contributes one label, its name.
      if (labels.empty()) labels.push_back(name);
      for (auto& l : labels) f.component_labels.push_back(std::move(l));
    }
  }
  return f;
}

HardwareInfo detect_system(const SystemFacts& facts) {
  HardwareInfo hw;
  hw.os_name = facts.os_name.empty() ? "Unknown" : facts.os_name;
  // A process held to less than the machine's memory sizes its profile from
  // its limit, so its caps stop a call before an allocation fails.
  hw.total_memory = facts.total_memory;
  // The limit replaces the total when it is smaller or the total is unknown; e.g. 32 GiB of RAM
  // under a 4 GiB cgroup gives 4 GiB.
  if (facts.memory_limit && (hw.total_memory == 0 || facts.memory_limit < hw.total_memory))
    hw.total_memory = facts.memory_limit;
  hw.cpu_count = facts.cpu_count;
  // Labels are upper-cased before matching, so "nvidia" or "Radeon" match; the first label
  // containing any mark becomes gpu_name, and with no match gpu_name stays empty.
  static const char* const marks[] = {"NVIDIA", "GEFORCE", "RADEON", "AMD", "INTEL ARC"};
  for (const auto& label : facts.component_labels) {
    std::string up = upper_label(label);
    bool hit = false;
    for (const char* m : marks)
      if (up.find(m) != std::string::npos) { hit = true; break; }
    if (hit) { hw.gpu_name = label; break; }
  }
  return hw;
}

// Live detection: read_system_facts with its default empty root.
HardwareInfo detect_system() { return detect_system(read_system_facts()); }

MemoryProfile compute_memory_profile(const HardwareInfo& hw, std::optional<double> manual_ratio) {
  MemoryProfile p;
  const uint64_t R = hw.total_memory;
  // Clamps a double into the uint64 range: NaN and values at or below zero give 0, and values at
  // or above 2^64 saturate to UINT64_MAX.
  const auto trunc_u64 = [](double x) -> uint64_t {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
  };
  if (manual_ratio) {
    double r = *manual_ratio;
    // A manual ratio is capped at 0.45 and NaN reads as 0.45; smaller values, even negative ones,
    // pass through to the floor below.
    double rc = std::isnan(r) ? 0.45 : std::min(r, 0.45);
    uint64_t a = trunc_u64(rc * static_cast<double>(R));
    // The manual budget never drops below 1 GiB on machines above 1 GiB, or 80% of RAM on smaller
    // ones; e.g. ratio 0.1 on 8 GiB gives 0.8 GiB, raised to 1 GiB.
    uint64_t floor = R > kGiB ? kGiB : trunc_u64(0.8 * static_cast<double>(R));
    p.budget_bytes = std::max(a, floor);
    // The name shows the capped ratio, so a requested 0.6 reads "Manual Override (45.0%)".
    p.name = fmt::format("Manual Override ({}%)", fixed(rc * 100.0, 1));
  } else if (R <= 4 * kGiB) {
    p.name = "Survival (Low RAM)";
    p.budget_bytes = kGiB;
  } else if (R <= 8 * kGiB) {
    p.name = "Conservative (8GB Standard)";
    p.budget_bytes = 2 * kGiB;
  } else if (R <= 64 * kGiB) {
    p.name = "Balanced (Mid-Range)";
    p.budget_bytes = trunc_u64(0.45 * static_cast<double>(R));
  } else {
    p.name = "High-Performance (Workstation)";
    p.budget_bytes = trunc_u64(0.55 * static_cast<double>(R));
  }
  // One CPU is left over with a minimum of one thread: 8 CPUs give 7, while 0 or 1 CPU gives 1.
  p.threads = std::max<uint64_t>(hw.cpu_count, 2) - 1;
  const uint64_t B = p.budget_bytes;
  uint64_t D;
  // D is the per-block size the queue depth divides by: 64, 128 or 256 MiB by budget tier,
  // alongside chunk sizes of 16, 32 or 64 MiB.
  if (B <= 2 * kGiB) { p.chunk_size = 16 * kMiB; D = 1ull << 26; }
  else if (B <= 16 * kGiB) { p.chunk_size = 32 * kMiB; D = 1ull << 27; }
  else { p.chunk_size = 64 * kMiB; D = 1ull << 28; }
  p.turbo = B > 4 * kGiB;
  if (p.turbo) {
    // Turbo depth is 80% of the budget over D, at least 10; e.g. a 7.2 GiB budget with D of 128
    // MiB gives 46.
    uint64_t q = trunc_u64(0.8 * static_cast<double>(B)) / D;
    p.queue_depth = std::max<uint64_t>(q, 10);
  } else {
    uint64_t q = B / D;
    // Lite depth is the budget over D, clamped between 4 and four per thread; e.g. 2 GiB over 64
    // MiB gives 32, cut to 28 with 7 threads.
    p.queue_depth = std::clamp<uint64_t>(q, 4, std::max<uint64_t>(4, 4 * p.threads));
  }
  p.gpu_detected = hw.gpu_name.has_value();
  return p;
}

std::string profile_lines(const HardwareInfo& hw, const MemoryProfile& p) {
  std::string out;
  out += fmt::format("[sorvaN] System Detected: {} | RAM: {} GB | Cores: {}\n", hw.os_name,
                     fixed(static_cast<double>(hw.total_memory) / kGiB, 2), hw.cpu_count);
  if (hw.gpu_name) {
    out += fmt::format("[sorvaN] \xF0\x9F\x8E\xAE Dedicated GPU Detected: {}\n", *hw.gpu_name);
    // The tip line appears only when a GPU label was found and the budget is at most 4 GiB.
    if (p.budget_bytes <= 4 * kGiB)
      out += "[sorvaN] \xF0\x9F\x92\xA1 TIP: Run 'sorvan gpu --update' to unlock GPU acceleration.\n";
  }
  out += fmt::format("[sorvaN] Profile: {} | Budget: {} GB | Threads: {}\n", p.name,
                     fixed(static_cast<double>(p.budget_bytes) / kGiB, 2), p.threads);
  out += fmt::format("[sorvaN] {} | ChunkSize: {} MB | QueueDepth: {} blocks\n",
                     p.turbo ? "\xF0\x9F\x9A\x80 TURBO (Async Buffer)" : "\xF0\x9F\x9B\xA1\xEF\xB8\x8F LITE (Sync Buffer)",
                     p.chunk_size / kMiB, p.queue_depth);
  return out;
}

MemoryProfile derive_memory_profile(const HardwareInfo& hw, std::optional<double> manual_ratio) {
  MemoryProfile p = compute_memory_profile(hw, manual_ratio);
  std::string text = profile_lines(hw, p);
  // One write per line, so concurrent output never splits a line.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    report_line(ReportChannel::Info, std::string_view(text).substr(start, end - start));
    // end + 1 steps past the newline; because the text ends in a newline, the loop stops without
    // writing an empty line.
    start = end + 1;
  }
  return p;
}

std::string system_report_json(const MemoryProfile& p) {
  // Doubled braces are fmt's literal braces; ram_budget_gb is the two-decimal text written as a
  // bare number.
  return fmt::format(
      "{{\"profile\": \"{}\", \"ram_budget_gb\": {}, \"threads\": {}, \"gpu_detected\": {}, \"io_chunk_mb\": {}, "
      "\"mode_turbo\": {}}}",
      p.name, fixed(static_cast<double>(p.budget_bytes) / kGiB, 2), p.threads, p.gpu_detected ? "true" : "false",
      p.chunk_size / kMiB, p.turbo ? "true" : "false");
}

std::mutex& global_profile_mutex() {
  static std::mutex m;
  return m;
}

MemoryProfile& global_profile_locked() {
  // Function-local static: exactly one thread runs the detection; the others wait.
  static MemoryProfile profile = derive_memory_profile(detect_system(), std::nullopt);
  return profile;
}

// Returns a copy, so the caller holds no reference into the stored profile once the lock is
// released.
MemoryProfile read_global_profile() {
  std::lock_guard<std::mutex> lock(global_profile_mutex());
  return global_profile_locked();
}

void replace_global_profile(const MemoryProfile& p) {
  std::lock_guard<std::mutex> lock(global_profile_mutex());
  global_profile_locked() = p;
}

MemoryProfile rederive_global_profile(std::optional<double> manual_ratio) {
  std::lock_guard<std::mutex> lock(global_profile_mutex());
  // Detection and printing run while the mutex is held, so readers wait and then see the new
  // profile. If the stored profile was never created, the assignment below first runs the default
  // detection, printing its lines too.
  MemoryProfile profile = derive_memory_profile(detect_system(), manual_ratio);
  global_profile_locked() = profile;
  return profile;
}

std::optional<uint64_t> parse_vmrss(const std::string& status_text) {
  std::size_t start = 0;
  // The <= lets a final line without a trailing newline be examined; the break below ends the
  // loop.
  while (start <= status_text.size()) {
    std::size_t nl = status_text.find('\n', start);
    std::string line = status_text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream in(line);
      std::string a, b;
      // Only the label and the number are read; the unit after the number is not checked.
      if (in >> a >> b) {
        std::string_view num = b;
        if (!num.empty() && num[0] == '+') num.remove_prefix(1);
        uint64_t v = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), v);
        // Rejects empty, non-numeric or trailing-character values and any count whose byte value
        // would overflow; a malformed line falls through and later lines are still searched. E.g.
        // "VmRSS:  1234 kB" gives 1263616.
        if (!num.empty() && r.ec == std::errc() && r.ptr == num.data() + num.size() && v <= UINT64_MAX / 1024)
          return v * 1024;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

uint64_t resident_memory_bytes() {
  if (auto v = parse_vmrss(read_file("/proc/self/status"))) return *v;
  // Fallback: resident pages from statm.
  std::istringstream in(read_file("/proc/self/statm"));
  uint64_t size = 0, resident = 0;
  // statm's second field is resident pages, times the page size for bytes; 0 when both sources
  // fail.
  if (in >> size >> resident) return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return 0;
}

}  // namespace sorvan
