/*
 * Checks how a machine's memory, core count and sensor labels become a memory profile, and how
 * those facts are read. machine() builds SystemFacts by hand and passes them through
 * detect_system; the resulting HardwareInfo feeds compute_memory_profile, or
 * derive_memory_profile, which also prints a summary to standard output. profile_lines returns
 * such summary lines as a string, and system_report_json renders a profile as one JSON line.
 * read_system_facts is pointed at a temporary directory laid out like a machine's root, so the OS
 * name, memory, sensor labels and cgroup limit can be fixed. It is also called once with no
 * argument, against the live machine.
 */
#include "engine/runtime/profile.h"

#include "test_util.h"

using namespace sorvan;

namespace {
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// Sets only the OS name, memory, core count and labels, leaving the other SystemFacts fields at
// their defaults. It runs detect_system so every case takes the same path as facts read from disk.
// With the default empty label list, no GPU can be found.
HardwareInfo machine(uint64_t mem, uint64_t cpus, std::vector<std::string> labels = {}) {
  SystemFacts f;
  f.os_name = "Debian GNU/Linux";
  f.total_memory = mem;
  f.cpu_count = cpus;
  f.component_labels = std::move(labels);
  return detect_system(f);
}
}  // namespace

TEST(Profile, TableOfMachines) {
  struct Case {
    uint64_t mem, cpus;
    std::optional<double> ratio;
    std::string name;
    uint64_t budget, chunk, queue, threads;
    bool turbo;
  };
  // Each row fixes the expected name, budget, chunk size, queue depth, threads and turbo flag.
  // Budgets: 16 GiB × 0.45 = 7730941132.8, kept as 7730941132; 128 GiB × 0.55 = 75591424409.6,
  // giving 75591424409; a 0.3 override gives 5153960755. Ratios of 0.9 and NaN both yield the
  // 45.0% profile. A negative ratio keeps its printed value but gets a 1 GiB budget, and 512 MiB
  // at 0.5 gives 429496729, which is 0.8 × 536870912.
  const std::vector<Case> cases = {
      {4 * GiB, 4, {}, "Survival (Low RAM)", GiB, 16 * MiB, 12, 3, false},
      {8 * GiB, 8, {}, "Conservative (8GB Standard)", 2 * GiB, 16 * MiB, 28, 7, false},
      {16 * GiB, 8, {}, "Balanced (Mid-Range)", 7730941132ull, 32 * MiB, 46, 7, true},
      {128 * GiB, 16, {}, "High-Performance (Workstation)", 75591424409ull, 64 * MiB, 225, 15, true},
      {2 * GiB, 1, {}, "Survival (Low RAM)", GiB, 16 * MiB, 4, 1, false},
      {16 * GiB, 8, 0.3, "Manual Override (30.0%)", 5153960755ull, 32 * MiB, 30, 7, true},
      {16 * GiB, 8, 0.9, "Manual Override (45.0%)", 7730941132ull, 32 * MiB, 46, 7, true},
      {16 * GiB, 8, -0.2, "Manual Override (-20.0%)", GiB, 16 * MiB, 16, 7, false},
      {512 * MiB, 2, 0.5, "Manual Override (45.0%)", 429496729ull, 16 * MiB, 4, 1, false},
      {16 * GiB, 8, std::numeric_limits<double>::quiet_NaN(), "Manual Override (45.0%)", 7730941132ull, 32 * MiB,
       46, 7, true},
      {0, 0, {}, "Survival (Low RAM)", GiB, 16 * MiB, 4, 1, false},
  };
  for (const auto& c : cases) {
    // Threads come out as cores minus one, but never below one (4→3, 16→15, 2→1, 1→1, 0→1). The
    // chunk grows with the budget: 16 MiB up to 2 GiB, 32 MiB at 7.2 GB, 64 MiB at the workstation
    // size.
    auto p = compute_memory_profile(machine(c.mem, c.cpus), c.ratio);
    // Several rows share a name, so the memory size is added to tell failing rows apart.
    SCOPED_TRACE(c.name + " " + std::to_string(c.mem));
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.budget_bytes, c.budget);
    EXPECT_EQ(p.chunk_size, c.chunk);
    EXPECT_EQ(p.queue_depth, c.queue);
    EXPECT_EQ(p.threads, c.threads);
    EXPECT_EQ(p.turbo, c.turbo);
    // No labels are passed, so no case may report a GPU.
    EXPECT_FALSE(p.gpu_detected);
  }
}

TEST(Profile, PrintedLinesAndReport) {
  auto hw = machine(16 * GiB, 8);
  testing::internal::CaptureStdout();
  // derive_memory_profile writes its summary while computing, so standard output is captured
  // around the call. 7730941132 / 2^30 = 7.2 prints as "7.20 GB".
  auto p = derive_memory_profile(hw, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sorvaN] System Detected: Debian GNU/Linux | RAM: 16.00 GB | Cores: 8\n"
            "[sorvaN] Profile: Balanced (Mid-Range) | Budget: 7.20 GB | Threads: 7\n"
            "[sorvaN] \xF0\x9F\x9A\x80 TURBO (Async Buffer) | ChunkSize: 32 MB | QueueDepth: 46 blocks\n");
  // The JSON uses the same two-decimal budget, and gives the chunk in whole MB (32 MiB → 32).
  EXPECT_EQ(system_report_json(p),
            R"J({"profile": "Balanced (Mid-Range)", "ram_budget_gb": 7.20, "threads": 7, "gpu_detected": false, "io_chunk_mb": 32, "mode_turbo": true})J");

  // Labels are written the way read_system_facts forms them: sensor name, a space, then the
  // sensor's label. The GPU name is the whole second label, the first one that matches.
  auto small = machine(4 * GiB, 4, {"coretemp Package id 0", "amdgpu edge", "nvme Composite"});
  EXPECT_EQ(small.gpu_name, std::optional<std::string>("amdgpu edge"));
  auto sp = compute_memory_profile(small, std::nullopt);
  EXPECT_TRUE(sp.gpu_detected);
  // When a GPU is present, two extra lines come between the system line and the profile line. The
  // 4 GiB machine gets the 1.00 GB budget and the lite mode line.
  EXPECT_EQ(profile_lines(small, sp),
            "[sorvaN] System Detected: Debian GNU/Linux | RAM: 4.00 GB | Cores: 4\n"
            "[sorvaN] \xF0\x9F\x8E\xAE Dedicated GPU Detected: amdgpu edge\n"
            "[sorvaN] \xF0\x9F\x92\xA1 TIP: Run 'sorvan gpu --update' to unlock GPU acceleration.\n"
            "[sorvaN] Profile: Survival (Low RAM) | Budget: 1.00 GB | Threads: 3\n"
            "[sorvaN] \xF0\x9F\x9B\xA1\xEF\xB8\x8F LITE (Sync Buffer) | ChunkSize: 16 MB | QueueDepth: 12 blocks\n");
}

TEST(Profile, GpuScanOrderAndCase) {
  // Sensor labels that match nothing leave gpu_name empty rather than set to an empty string.
  EXPECT_FALSE(machine(GiB, 1, {"acpitz", "coretemp Core 0"}).gpu_name.has_value());
  // The scan goes in label order and stops at the first match, so the later matching label is not
  // chosen.
  EXPECT_EQ(machine(GiB, 1, {"nvme", "GeForce RTX", "amdgpu"}).gpu_name, std::optional<std::string>("GeForce RTX"));
  // Dotless i upper-cases to I.
  EXPECT_EQ(machine(GiB, 1, {"\xC4\xB1ntel arc a770"}).gpu_name, std::optional<std::string>("\xC4\xB1ntel arc a770"));
}

// Each fact comes from its own file under the given root, so a fake tree fixes every value read.
TEST(Profile, FactsFromAMachineTree) {
  sorvan::test::TempDir root;
  std::filesystem::create_directories(root.path() / "etc");
  std::filesystem::create_directories(root.path() / "proc");
  std::filesystem::create_directories(root.path() / "sys/class/hwmon/hwmon0");
  std::filesystem::create_directories(root.path() / "sys/class/hwmon/hwmon1");
  // NAME is taken as the OS name, not PRETTY_NAME, even though PRETTY_NAME comes first in the
  // file.
  sorvan::test::write_file(root.file("etc/os-release"), "PRETTY_NAME=\"Debian 12\"\nNAME=\"Debian GNU/Linux\"\n");
  // MemTotal is given in kB and converted ×1024; other meminfo lines such as MemFree are ignored.
  sorvan::test::write_file(root.file("proc/meminfo"), "MemTotal:       16384000 kB\nMemFree: 1 kB\n");
  sorvan::test::write_file(root.file("sys/class/hwmon/hwmon0/name"), "coretemp\n");
  sorvan::test::write_file(root.file("sys/class/hwmon/hwmon0/temp1_input"), "40000\n");
  sorvan::test::write_file(root.file("sys/class/hwmon/hwmon0/temp1_label"), "Package id 0\n");
  sorvan::test::write_file(root.file("sys/class/hwmon/hwmon1/name"), "amdgpu\n");
  sorvan::test::write_file(root.file("sys/class/hwmon/hwmon1/temp1_input"), "50000\n");
  sorvan::test::write_file(root.file("sys/class/hwmon/hwmon1/temp1_label"), "edge\n");
  // Each hwmon directory contributes its name file joined by a space to its temp1_label, giving
  // "coretemp Package id 0" and similar.
  auto f = read_system_facts(root.path().string());
  EXPECT_EQ(f.os_name, "Debian GNU/Linux");
  EXPECT_EQ(f.total_memory, 16384000ull * 1024);
  // Labels keep directory order, hwmon0 before hwmon1.
  EXPECT_EQ(f.component_labels, (std::vector<std::string>{"coretemp Package id 0", "amdgpu edge"}));
  EXPECT_EQ(detect_system(f).gpu_name, std::optional<std::string>("amdgpu edge"));

  // With no root, the live machine is read. Its values vary, so only their being nonzero is
  // checked.
  auto live = read_system_facts();
  EXPECT_GT(live.total_memory, 0u);
  EXPECT_GT(live.cpu_count, 0u);
}

// A process held to less memory than the machine has (a cgroup limit here;
// an address-space limit is read live) sizes its profile from the limit.
TEST(Profile, MemoryLimitOfTheProcessCapsTheMachinesMemory) {
  // One cgroup layout, described by the text of /proc/self/cgroup and of the group's memory.max,
  // with the limit read_system_facts should report (0 when none).
  struct LimitCase {
    const char* what;
    const char* cgroup;      // /proc/self/cgroup text
    const char* max;         // memory.max text of that group ("" : no file)
    uint64_t want_limit;
  };
  // "max" means unlimited and gives 0. The root group "/" reads sys/fs/cgroup/memory.max itself. A
  // missing cgroup file, a v1-only line and a path with ".." all give 0, even though the last one
  // has a memory.max written at sys/fs/x outside the cgroup tree.
  const LimitCase cases[] = {
      {"a limited group", "0::/ci/job\n", "2147483648\n", 2147483648ull},
      {"no limit", "0::/ci/job\n", "max\n", 0},
      {"root group", "0::/\n", "1073741824\n", 1073741824ull},
      {"no group file", "", "", 0},
      {"cgroup v1 only", "4:memory:/x\n", "", 0},
      {"a path climbing out", "0::/../x\n", "1024\n", 0},
  };
  for (const LimitCase& c : cases) {
    sorvan::test::TempDir root;
    std::filesystem::create_directories(root.path() / "proc/self");
    sorvan::test::write_file(root.file("proc/meminfo"), "MemTotal:       16384000 kB\n");
    // An empty C string means the case has no cgroup file at all.
    if (*c.cgroup) sorvan::test::write_file(root.file("proc/self/cgroup"), c.cgroup);
    if (*c.max) {
      // substr(3) drops the "0::" prefix and pop_back drops the trailing newline. This holds only
      // because every case that writes a memory.max has a cgroup text of that form.
      std::string group = std::string(c.cgroup).substr(3);
      group.pop_back();
      std::filesystem::create_directories(root.path() / ("sys/fs/cgroup" + group));
      // The root group maps to sys/fs/cgroup/memory.max without a doubled slash.
      sorvan::test::write_file(root.file("sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/memory.max"), c.max);
    }
    const SystemFacts f = read_system_facts(root.path().string());
    EXPECT_EQ(f.memory_limit, c.want_limit) << c.what;
    // A set limit replaces the machine total. For example, 2147483648 is used in place of 16384000
    // × 1024 = 16777216000.
    EXPECT_EQ(detect_system(f).total_memory, c.want_limit ? c.want_limit : 16384000ull * 1024) << c.what;
  }
  // A limit above the machine's memory changes nothing; with no known total
  // the limit stands in for it.
  SystemFacts big;
  // The limit (64 GiB) is above the total (8 GiB), so the smaller total is kept.
  big.total_memory = 8ull << 30;
  big.memory_limit = 64ull << 30;
  EXPECT_EQ(detect_system(big).total_memory, 8ull << 30);
  // With the total zero, the limit becomes the total.
  big.total_memory = 0;
  EXPECT_EQ(detect_system(big).total_memory, 64ull << 30);
}
