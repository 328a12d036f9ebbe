/*
 * Tests the isolation audit, which reads kernel settings from /proc and /sys under a given root
 * and reports findings about the measurement CPUs versus the load CPUs. HostTree writes a
 * temporary root that describes a tuned 4-CPU host. Most tests build a fresh tree, overwrite one
 * or two files through put, call run_isolation_audit and then check the findings, the facts or the
 * JSON document. The tree must exist before any change is applied, because changes only replace or
 * add files inside it. The later tests cover parse_cpu_mask, the pre-run gate driven by
 * ISOLATION_AUDIT and ISOLATION_AUDIT_STRICT, the audit-only command's exit status and output, and
 * how the new settings appear in the environment defaults and allow-list.
 */
#include "runner_impl/isolation_audit.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/env_compose.hpp"
#include "runner_impl/isolation_audit_cli.hpp"
#include "runner_impl/run_observation.hpp"
#include "shared/fs.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using shared::CpuSet;
using ::testing::HasSubstr;

// A 4-CPU host tuned for measuring on CPUs 2-3 with loads on 0-1: nothing to report.
class HostTree {
 public:
  // The temporary directory becomes the root handed to the audit, so every file written below is
  // read in place of the real /proc and /sys.
  HostTree() : m_dir(*shared::TempDir::create("audit-")) {
    // All four CPUs are online, so both measurement CPUs have per-CPU files; shrinking this to 0-2
    // is what makes CPU 3 a cpu_offline finding.
    put("sys/devices/system/cpu/online", "0-3\n");
    // isolcpus carries both flags over 2-3, and the clean test expects them parsed into facts as
    // ["managed_irq", "domain"]; nohz_full and rcu_nocbs cover 2-3 and irqaffinity keeps IRQs on
    // the load CPUs.
    put("proc/cmdline",
        "BOOT_IMAGE=/vmlinuz isolcpus=managed_irq,domain,2-3 nohz_full=2-3 rcu_nocbs=2-3 "
        "irqaffinity=0-1 quiet\n");
    // This is a hex mask, not a list: 3 sets bits 0 and 1, i.e. CPUs 0-1, as the CpuMask test
    // confirms.
    put("proc/irq/default_smp_affinity", "3\n");
    // IRQs 24 and 0 stay on load CPUs; IRQ 30 gets no smp_affinity_list here, so it is only judged
    // once a case writes one.
    put("proc/irq/24/smp_affinity_list", "0-1\n");
    put("proc/irq/0/smp_affinity_list", "0\n");
    // One count column per CPU. IRQ 30 has 30 on CPU2 and 40 on CPU3, which gives the "70 counted
    // there" that the IRQ cases expect; the LOC row has a non-numeric id.
    put("proc/interrupts",
        "           CPU0       CPU1       CPU2       CPU3\n"
        "  0:         40          0          0          0   IO-APIC   2-edge      timer\n"
        " 24:        100        200          0          0   PCI-MSI 1-edge      eth0\n"
        " 30:          1          2         30         40   PCI-MSI 2-edge      nvme0\n"
        "LOC:       1000       1000       1000       1000   Local timer interrupts\n");
    // Per-CPU files are written only for measurement CPUs 2 and 3: each is its own only SMT
    // sibling, runs the performance governor, and has C1 disabled so that only POLL stays usable.
    for (int cpu : {2, 3}) {
      const std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu);
      put(base + "/topology/thread_siblings_list", std::to_string(cpu) + "\n");
      put(base + "/cpufreq/scaling_governor", "performance\n");
      put(base + "/cpuidle/state0/name", "POLL\n");
      put(base + "/cpuidle/state0/disable", "0\n");
      put(base + "/cpuidle/state1/name", "C1\n");
      put(base + "/cpuidle/state1/disable", "1\n");
    }
    // -1 turns RT throttling off; the rt_throttling case puts the limited value 950000 here.
    put("proc/sys/kernel/sched_rt_runtime_us", "-1\n");
    put("proc/sys/kernel/timer_migration", "0\n");
    // cgroup v1 with RT group scheduling; this process in a cgroup that holds a budget.
    put("proc/self/cgroup", "2:cpuacct:/rt.slice\n1:cpu:/rt.slice\n0::/\n");
    put("sys/fs/cgroup/cpu/cpu.rt_runtime_us", "950000\n");
    put("sys/fs/cgroup/cpu/rt.slice/cpu.rt_runtime_us", "100000\n");
    // Either marker shows PREEMPT_RT; a tuned variant removes this file and stays clean on the
    // version text alone.
    put("sys/kernel/realtime", "1\n");
    put("proc/sys/kernel/version", "#1 SMP PREEMPT_RT Thu Jan  1 00:00:00 UTC 2026\n");
    // Hex mask 3 keeps unbound workqueue work on CPUs 0-1; the spoiled case writes f, which also
    // covers 2-3.
    put("sys/devices/virtual/workqueue/cpumask", "3\n");
    put("proc/sys/kernel/nmi_watchdog", "0\n");
    // kthreadd (pid 2, parent 0) is allowed only on load CPUs, and ksoftirqd/2 is its child pinned
    // to CPU 2; a per-CPU thread bound like that must not be reported.
    kthread(2, 0, "kthreadd", "0-1");
    kthread(40, 2, "ksoftirqd/2", "2");  // per-CPU: bound where it belongs
  }

  // A process with a stat line (comm, parent) and a status file with its allowed CPUs.
  void kthread(int pid, int ppid, const std::string& comm, const std::string& allowed) const {
    // Builds "pid (comm) S ppid" and then zeros for fields 5 to 39, so the stat line has 39
    // space-separated fields after the comm.
    std::string stat = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
    for (int field = 5; field <= 39; ++field)
      stat += " 0";
    put("proc/" + std::to_string(pid) + "/stat", stat + "\n");
    // Cpus_allowed is always the hex f whatever is passed; only Cpus_allowed_list carries the
    // tested value, and the unbound-thread case names that list as its source.
    put("proc/" + std::to_string(pid) + "/status",
        "Name:\t" + comm + "\nCpus_allowed:\tf\nCpus_allowed_list:\t" + allowed + "\n");
  }

  // Creates missing parent directories and truncates an existing file, which is how a case
  // replaces a single tuned setting. It is const because it changes only files on disk, not the
  // object.
  void put(const std::string& rel, const std::string& content) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  const fs::path& root() const { return m_dir.path(); }

 private:
  shared::TempDir m_dir;
};

// Disjoint sets used by most tests; cases that need an overlap pass their own load set instead.
const CpuSet k_load{0, 1};
const CpuSet k_measurement{2, 3};

TEST(IsolationAudit, TunedHostIsClean) {
  HostTree host;
  const AuditReport report = run_isolation_audit(host.root(), k_load, k_measurement);
  // The streamed message is only evaluated when the expectation fails, so front() is only called
  // when findings is non-empty.
  EXPECT_TRUE(report.findings.empty()) << finding_log_line(report.findings.front());
  // facts is JSON; per-CPU facts such as the governor are keyed by the CPU number written as a
  // string.
  EXPECT_EQ(report.facts["cmdline"]["isolcpus_flags"], nlohmann::json({"managed_irq", "domain"}));
  EXPECT_EQ(report.facts["scaling_governor"]["2"], "performance");
}

// One spoiled setting and the single finding it must cause. A null change leaves the tree tuned,
// and load is passed to the audit as given. cpus is the expected range text, and message_part and
// remedy_part are substrings; the empty default remedy_part matches any remedy.
struct FindingCase {
  const char* name;
  std::function<void(const HostTree&)> change;
  CpuSet load;
  const char* check;
  AuditSeverity severity;
  const char* cpus;
  const char* source;
  const char* message_part;
  const char* remedy_part = "";
};

class AuditFindingTest : public ::testing::TestWithParam<FindingCase> {};

// Each case spoils one thing on the tuned host: exactly that finding must appear, naming the
// CPUs and the file.
TEST_P(AuditFindingTest, ReportsExactlyTheSpoiledSetting) {
  const FindingCase& c = GetParam();
  HostTree host;
  if (c.change)
    c.change(host);
  const AuditReport report = run_isolation_audit(host.root(), c.load, k_measurement);
  // Exactly one finding proves the change does not set off other checks, and the ASSERT guards the
  // [0] access below.
  ASSERT_EQ(report.findings.size(), 1u);
  const AuditFinding& f = report.findings[0];
  EXPECT_EQ(f.check, c.check);
  EXPECT_EQ(f.severity, c.severity);
  // Compared as text, e.g. the set {2, 3} formats as "2-3".
  EXPECT_EQ(shared::format_cpu_range(f.cpus), c.cpus);
  EXPECT_EQ(f.source, c.source);
  EXPECT_THAT(f.message, HasSubstr(c.message_part));
  // A remedy is required even when the case gives no remedy_part to look for.
  EXPECT_FALSE(f.remedy.empty());
  EXPECT_THAT(f.remedy, HasSubstr(c.remedy_part));
  // Only Info maps to "INFO"; Critical and Warning both log as "WARNING", e.g. "WARNING:
  // isolation: ... (CPU partition)" for the overlap case.
  EXPECT_EQ(finding_log_line(f),
            std::string(c.severity == AuditSeverity::Info ? "INFO" : "WARNING") +
                ": isolation: " + f.message + " (" + c.source + ")");
}

// Writes the text with no trailing newline, unlike the constructor, so the parse must not depend
// on one.
void cmdline(const HostTree& h, const char* text) {
  h.put("proc/cmdline", text);
}

// The trailing lambda names each instance after FindingCase::name, so a failure reads as
// .../ReportsExactlyTheSpoiledSetting/overlap.
INSTANTIATE_TEST_SUITE_P(
    OneEach, AuditFindingTest,
    ::testing::Values(
        FindingCase{"overlap",
                    nullptr,
                    {0, 1, 2},
                    "cpu_overlap",
                    AuditSeverity::Critical,
                    "2",
                    "CPU partition",
                    "overlap on 2"},
        FindingCase{"not_isolated",
                    [](const HostTree& h) {
                      // isolcpus now covers only CPU 2 and loses the domain flag; only CPU 3 is
                      // reported, and the missing domain flag adds no finding of its own.
                      cmdline(h,
                              "isolcpus=managed_irq,2 nohz_full=2-3 rcu_nocbs=2-3 "
                              "irqaffinity=0-1");
                    },
                    k_load, "isolcpus", AuditSeverity::Warning, "3", "/proc/cmdline",
                    "CPUs 3 are not isolated"},
        FindingCase{"isolcpus_without_managed_irq",
                    [](const HostTree& h) {
                      // With no flags at all, isolcpus still isolates 2-3, so the only result is
                      // the Info about managed_irq.
                      cmdline(h, "isolcpus=2-3 nohz_full=2-3 rcu_nocbs=2-3 irqaffinity=0-1");
                    },
                    k_load, "isolcpus_managed_irq", AuditSeverity::Info, "2-3", "/proc/cmdline",
                    "without managed_irq"},
        FindingCase{"nohz_full",
                    [](const HostTree& h) {
                      // nohz_full leaves out CPU 3, which is the only CPU named in the finding.
                      cmdline(h,
                              "isolcpus=managed_irq,2-3 nohz_full=2 rcu_nocbs=2-3 "
                              "irqaffinity=0-1");
                    },
                    k_load, "nohz_full", AuditSeverity::Info, "3", "/proc/cmdline",
                    "not in nohz_full="},
        // Parameters after "--" belong to init and do not count.
        FindingCase{"rcu_nocbs_after_init_separator",
                    [](const HostTree& h) {
                      // Everything after " -- " is ignored, so both measurement CPUs lack
                      // rcu_nocbs even though the text names them.
                      cmdline(h,
                              "isolcpus=managed_irq,2-3 nohz_full=2-3 irqaffinity=0-1 -- "
                              "rcu_nocbs=2-3");
                    },
                    k_load, "rcu_nocbs", AuditSeverity::Info, "2-3", "/proc/cmdline",
                    "not in rcu_nocbs="},
        FindingCase{"irqaffinity",
                    [](const HostTree& h) {
                      // irqaffinity=0-2 lets IRQs reach measurement CPU 2; CPU 3 stays outside it
                      // and is not named.
                      cmdline(h,
                              "isolcpus=managed_irq,2-3 nohz_full=2-3 rcu_nocbs=2-3 "
                              "irqaffinity=0-2");
                    },
                    k_load, "irqaffinity", AuditSeverity::Warning, "2", "/proc/cmdline",
                    "measurement CPUs 2"},
        FindingCase{"default_irq_affinity",
                    [](const HostTree& h) { h.put("proc/irq/default_smp_affinity", "0000000c\n"); },
                    k_load, "default_irq_affinity", AuditSeverity::Warning, "2-3",
                    "/proc/irq/default_smp_affinity", "measurement CPUs 2-3"},
        // IRQ 30 counted 30 + 40 interrupts on CPUs 2 and 3.
        FindingCase{"irq_affinity",
                    [](const HostTree& h) { h.put("proc/irq/30/smp_affinity_list", "1-3\n"); },
                    k_load, "irq_affinity", AuditSeverity::Warning, "2-3",
                    "/proc/irq/*/smp_affinity_list",
                    "1 IRQs may fire on measurement CPUs 2-3 "
                    "(IRQ 30; 70 counted there"},
        // An offline CPU has no per-CPU files to check; it is named, not passed over.
        FindingCase{"offline_cpu",
                    [](const HostTree& h) { h.put("sys/devices/system/cpu/online", "0-2\n"); },
                    k_load, "cpu_offline", AuditSeverity::Critical, "3",
                    "/sys/devices/system/cpu/online",
                    "measurement CPUs 3 do not exist on this host (online: 0-2)"},
        FindingCase{"smt_sibling",
                    [](const HostTree& h) {
                      // The list "1,3" means CPU 3 shares a core with load CPU 1, which is
                      // Critical.
                      h.put("sys/devices/system/cpu/cpu3/topology/thread_siblings_list", "1,3\n");
                    },
                    k_load, "smt_sibling", AuditSeverity::Critical, "3",
                    "/sys/devices/system/cpu/cpuN/topology/thread_siblings_list",
                    "share a core with load CPUs"},
        FindingCase{"governor",
                    [](const HostTree& h) {
                      // Any governor other than the tuned one is named in the message, here
                      // "powersave".
                      h.put("sys/devices/system/cpu/cpu3/cpufreq/scaling_governor", "powersave\n");
                    },
                    k_load, "scaling_governor", AuditSeverity::Warning, "3",
                    "/sys/devices/system/cpu/cpuN/cpufreq/scaling_governor", "powersave"},
        FindingCase{"deep_idle",
                    [](const HostTree& h) {
                      // Enabling C1 on CPU 2 alone gives a finding for CPU 2 only, and the message
                      // names the state as "(C1)".
                      h.put("sys/devices/system/cpu/cpu2/cpuidle/state1/disable", "0\n");
                    },
                    k_load, "cpuidle", AuditSeverity::Warning, "2",
                    "/sys/devices/system/cpu/cpuN/cpuidle", "deep idle states (C1)"},
        FindingCase{
            "rt_throttling",
            [](const HostTree& h) { h.put("proc/sys/kernel/sched_rt_runtime_us", "950000\n"); },
            k_load, "rt_throttling", AuditSeverity::Warning, "2-3",
            "/proc/sys/kernel/sched_rt_runtime_us", "sched_rt_runtime_us=950000"},
        FindingCase{"rt_group_budget",
                    [](const HostTree& h) {
                      // The controllers field "cpu,cpuacct" still counts as the cpu controller;
                      // the expected source shows that the process path /user.slice is joined to
                      // the cpu mount, where a 0 budget is Critical.
                      h.put("proc/self/cgroup", "3:cpu,cpuacct:/user.slice\n");
                      h.put("sys/fs/cgroup/cpu/user.slice/cpu.rt_runtime_us", "0\n");
                    },
                    k_load, "rt_group_budget", AuditSeverity::Critical, "2-3",
                    "/sys/fs/cgroup/cpu/user.slice/cpu.rt_runtime_us",
                    "cgroup /user.slice without a real-time budget"},
        // In a container the controller's mount shows the container's own cgroup at its top.
        FindingCase{"rt_group_budget_in_container",
                    [](const HostTree& h) {
                      // No directory exists for the container's own path under the mount, so the
                      // top-level budget file, set to 0 here, is the one judged.
                      h.put("proc/self/cgroup", "1:cpu:/libpod_parent/libpod-abc\n");
                      h.put("sys/fs/cgroup/cpu/cpu.rt_runtime_us", "0\n");
                    },
                    k_load, "rt_group_budget", AuditSeverity::Critical, "2-3",
                    "/sys/fs/cgroup/cpu/cpu.rt_runtime_us", "cannot run SCHED_FIFO"},
        FindingCase{"timer_migration",
                    [](const HostTree& h) { h.put("proc/sys/kernel/timer_migration", "1\n"); },
                    k_load, "timer_migration", AuditSeverity::Info, "2-3",
                    "/proc/sys/kernel/timer_migration", "timer migration is on"},
        FindingCase{"not_preempt_rt",
                    [](const HostTree& h) {
                      // Both markers are gone: the realtime file is removed and the version text
                      // lacks PREEMPT_RT; the message quotes that version text in parentheses.
                      fs::remove(h.root() / "sys/kernel/realtime");
                      h.put("proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC @0\n");
                    },
                    k_load, "kernel_preempt_rt", AuditSeverity::Warning, "2-3",
                    "/sys/kernel/realtime", "not PREEMPT_RT (#1 SMP PREEMPT_DYNAMIC @0)",
                    "PREEMPT_RT kernel"},
        FindingCase{"invalid_cpuset_partition",
                    [](const HostTree& h) {
                      // A cgroup v2 root with the cpuset controller and a partition the kernel
                      // marks "isolated invalid" with an empty effective set; the finding names
                      // the cgroup directory as a host path. isolcpus is still on the cmdline, so
                      // no not-isolated finding follows.
                      h.put("sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
                      h.put("sys/fs/cgroup/rt/cpuset.cpus", "2-3\n");
                      h.put("sys/fs/cgroup/rt/cpuset.cpus.partition",
                            "isolated invalid (Cpu list in cpuset.cpus not exclusive)\n");
                      h.put("sys/fs/cgroup/rt/cpuset.cpus.effective", "\n");
                    },
                    k_load, "cpuset_partition", AuditSeverity::Warning, "2-3",
                    "/sys/fs/cgroup/*/cpuset.cpus.partition", "are invalid (/sys/fs/cgroup/rt)"},
        FindingCase{
            "workqueue_cpumask",
            [](const HostTree& h) { h.put("sys/devices/virtual/workqueue/cpumask", "f\n"); },
            k_load, "workqueue_cpumask", AuditSeverity::Warning, "2-3",
            "/sys/devices/virtual/workqueue/cpumask",
            "unbound workqueue work may run on measurement CPUs 2-3 (cpumask f)"},
        FindingCase{"unbound_kernel_thread",
                    [](const HostTree& h) { h.kthread(60, 2, "rcu_preempt", "0-3"); }, k_load,
                    "kernel_threads", AuditSeverity::Warning, "2-3",
                    "/proc/*/status (Cpus_allowed_list)",
                    "1 unbound kernel threads may run on measurement CPUs 2-3 (rcu_preempt)"},
        FindingCase{"nmi_watchdog",
                    [](const HostTree& h) { h.put("proc/sys/kernel/nmi_watchdog", "1\n"); }, k_load,
                    "nmi_watchdog", AuditSeverity::Info, "2-3", "/proc/sys/kernel/nmi_watchdog",
                    "NMI watchdog is on"},
        // Allowed on 0-3, but the kernel routes IRQ 30 to CPU 3 only.
        FindingCase{"irq_routed_to_measurement",
                    [](const HostTree& h) {
                      // Allowed on all CPUs but effectively routed to CPU 3 only: the finding
                      // names just CPU 3, takes its source from the effective list, and its remedy
                      // points to isolcpus=managed_irq.
                      h.put("proc/irq/30/smp_affinity_list", "0-3\n");
                      h.put("proc/irq/30/effective_affinity_list", "3\n");
                    },
                    k_load, "irq_affinity", AuditSeverity::Warning, "3",
                    "/proc/irq/*/effective_affinity_list",
                    "1 IRQs are routed to measurement CPUs 3 (IRQ 30; 70 counted there",
                    "isolcpus=managed_irq"},
        FindingCase{"irq_allowed_but_routed_elsewhere",
                    [](const HostTree& h) {
                      // Routed to load CPU 1 for now, so the IRQ is reported only as Info under
                      // its own check, naming both allowed measurement CPUs.
                      h.put("proc/irq/30/smp_affinity_list", "0-3\n");
                      h.put("proc/irq/30/effective_affinity_list", "1\n");
                    },
                    k_load, "irq_affinity_allowed", AuditSeverity::Info, "2-3",
                    "/proc/irq/*/smp_affinity_list",
                    "1 IRQs are allowed on measurement CPUs 2-3 though routed elsewhere now"},
        FindingCase{"managed_irq",
                    [](const HostTree& h) {
                      // The debugfs state with IRQD_AFFINITY_MANAGED makes this a managed_irq
                      // Warning instead of an irq_affinity one, even though isolcpus=managed_irq
                      // is already on the cmdline.
                      h.put("proc/irq/30/smp_affinity_list", "0-3\n");
                      h.put("proc/irq/30/effective_affinity_list", "2\n");
                      h.put("sys/kernel/debug/irq/irqs/30",
                            "handler:  handle_edge_irq\ndstate:   0x3640a200\n"
                            "            IRQD_AFFINITY_SET\n            IRQD_AFFINITY_MANAGED\n");
                    },
                    k_load, "managed_irq", AuditSeverity::Warning, "2-3",
                    "/sys/kernel/debug/irq/irqs/N", "1 managed IRQs may fire on measurement CPUs",
                    "cannot be moved through /proc/irq/N/smp_affinity_list (the kernel spreads "
                    "them over the CPUs itself); boot with isolcpus=managed_irq,"}),
    [](const auto& info) { return std::string(info.param.name); });

// Other ways to the same tuned host: no finding either.
TEST(IsolationAudit, TunedVariantsStayClean) {
  // Each variant runs on a fresh HostTree, so changes never add up; SCOPED_TRACE puts the
  // variant's name on any failure.
  const struct {
    const char* name;
    std::function<void(const HostTree&)> change;
  } cases[] = {
      {"PREEMPT_RT named only by the version text",
       [](const HostTree& h) { fs::remove(h.root() / "sys/kernel/realtime"); }},
      {"isolated by a cgroup v2 cpuset partition instead of isolcpus=",
       [](const HostTree& h) {
         // isolcpus is gone, and an isolated cpuset partition whose effective CPUs are 2-3 is
         // accepted as isolation instead.
         h.put("proc/cmdline", "nohz_full=2-3 rcu_nocbs=2-3 irqaffinity=0-1\n");
         h.put("sys/fs/cgroup/cgroup.controllers", "cpuset cpu\n");
         h.put("sys/fs/cgroup/rt/cpuset.cpus.partition", "isolated\n");
         h.put("sys/fs/cgroup/rt/cpuset.cpus.effective", "2-3\n");
       }},
      {"an IRQ allowed and routed on housekeeping CPUs only",
       [](const HostTree& h) {
         // IRQ 30 is both allowed and routed only on load CPUs, which must give no IRQ finding of
         // any kind.
         h.put("proc/irq/30/smp_affinity_list", "0-1\n");
         h.put("proc/irq/30/effective_affinity_list", "1\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostTree host;
    c.change(host);
    const AuditReport report = run_isolation_audit(host.root(), k_load, k_measurement);
    EXPECT_TRUE(report.findings.empty()) << finding_log_line(report.findings.front());
  }
  // A host with only the cpuset controller, checked for facts: the isolated CPUs read "2-3", and
  // the partition's cgroup is reported as the host path /sys/fs/cgroup/rt, without the temporary
  // root.
  HostTree host;
  host.put("sys/fs/cgroup/cgroup.controllers", "cpuset\n");
  host.put("sys/fs/cgroup/rt/cpuset.cpus.partition", "isolated\n");
  host.put("sys/fs/cgroup/rt/cpuset.cpus.effective", "2-3\n");
  const AuditReport report = run_isolation_audit(host.root(), k_load, k_measurement);
  EXPECT_EQ(report.facts["cgroup_cpuset"]["isolated"], "2-3");
  EXPECT_EQ(report.facts["cgroup_cpuset"]["partitions"][0]["cgroup"], "/sys/fs/cgroup/rt");
}

TEST(IsolationAudit, EmptyTreeGivesFactsNotCrashesAndFindingsOrderedBySeverity) {
  auto empty = shared::TempDir::create("audit-empty-");
  ASSERT_TRUE(empty);
  // Load {0, 1} and measurement {1} overlap on CPU 1; no file exists, so every file-based check
  // stays silent, and CPU 1 is not reported offline either.
  const AuditReport report = run_isolation_audit(empty->path(), {0, 1}, {1});
  ASSERT_EQ(report.findings.size(), 1u);  // only the overlap, which needs no host file
  EXPECT_EQ(report.findings[0].check, "cpu_overlap");
  // A fact whose file is missing is recorded as the string "unavailable" rather than left out.
  EXPECT_EQ(report.facts["cmdline"], "unavailable");

  // Two spoiled settings of different severity: timer_migration gives Info and the CPU 2 sibling 0
  // gives Critical, and the Critical one must come first.
  HostTree host;
  host.put("proc/sys/kernel/timer_migration", "1\n");
  host.put("sys/devices/system/cpu/cpu2/topology/thread_siblings_list", "0,2\n");
  const AuditReport two = run_isolation_audit(host.root(), k_load, k_measurement);
  ASSERT_EQ(two.findings.size(), 2u);
  EXPECT_EQ(two.findings[0].severity, AuditSeverity::Critical);
  EXPECT_EQ(two.findings[1].severity, AuditSeverity::Info);
}

TEST(IsolationAudit, JsonDocumentShape) {
  HostTree host;
  host.put("proc/sys/kernel/timer_migration", "1\n");
  const AuditReport report = run_isolation_audit(host.root(), k_load, k_measurement);
  // The document is an ordered_json, so its key order is part of what the test checks.
  const auto doc = audit_report_json(report, k_load, k_measurement);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "cpus", "facts", "summary", "findings"}));
  EXPECT_EQ(doc["cpus"], nlohmann::ordered_json({{"load", "0-1"}, {"measurement", "2-3"}}));
  // One Info finding is enough to make clean false, while the critical and warning counts stay 0.
  EXPECT_EQ(doc["summary"], nlohmann::ordered_json(
                                {{"clean", false}, {"critical", 0}, {"warning", 0}, {"info", 1}}));
  EXPECT_EQ(doc["findings"][0],
            nlohmann::ordered_json({{"check", "timer_migration"},
                                    {"severity", "info"},
                                    {"cpus", "2-3"},
                                    {"source", "/proc/sys/kernel/timer_migration"},
                                    {"message", report.findings[0].message},
                                    {"remedy", "echo 0 > /proc/sys/kernel/timer_migration"}}));
}

// Masks are hex and may be comma-separated 32-bit words, highest word first: "1,00000001" sets bit
// 32 and bit 0. "0" is a valid empty set, but non-hex or empty text gives nullopt.
TEST(CpuMask, ParsesKernelMasks) {
  EXPECT_EQ(parse_cpu_mask("3\n"), (CpuSet{0, 1}));
  // c is binary 1100, so bits 2 and 3 give CPUs 2 and 3.
  EXPECT_EQ(parse_cpu_mask("0000000c"), (CpuSet{2, 3}));
  EXPECT_EQ(parse_cpu_mask("1,00000001"), (CpuSet{0, 32}));
  EXPECT_EQ(parse_cpu_mask("0"), CpuSet{});
  EXPECT_EQ(parse_cpu_mask("xyz"), std::nullopt);
  EXPECT_EQ(parse_cpu_mask(""), std::nullopt);
}

// The run step: lines through the log, the JSON file, and the strict gate on critical findings.
TEST(AuditBeforeRun, LogsWritesAndGatesOnCriticalOnlyWhenStrict) {
  // The function returns an optional exit code: nullopt lets the run go on, and a value ends it
  // with that status.
  HostTree host;
  host.put("proc/sys/kernel/timer_migration", "1\n");
  auto analysis = shared::TempDir::create("audit-analysis-");
  ASSERT_TRUE(analysis);
  std::vector<std::string> lines;
  // The sink stores every logged line, so the test can count what the audit printed.
  const shared::MessageSink log = [&](std::string_view l) { lines.emplace_back(l); };
  const std::string dir = analysis->path().string();

  // Both audit and strict gating are on for the first calls.
  shared::EnvMap env{{"ISOLATION_AUDIT", "y"}, {"ISOLATION_AUDIT_STRICT", "y"}};
  // An info finding never stops the run, even when strict.
  EXPECT_EQ(audit_isolation_before_run(env, k_load, k_measurement, dir, log, host.root()),
            std::nullopt);
  // One finding gives one log line, and the report is written as isolation-audit.json in the
  // analysis directory.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("INFO: isolation: timer migration is on"));
  EXPECT_TRUE(fs::exists(analysis->path() / "isolation-audit.json"));

  // Overlapping sets are critical: strict ends the run with 2, not strict goes on.
  EXPECT_EQ(audit_isolation_before_run(env, {0, 1, 2}, k_measurement, dir, log, host.root()), 2);
  // With strict off, the same Critical overlap is logged but the run continues.
  env["ISOLATION_AUDIT_STRICT"] = "n";
  EXPECT_EQ(audit_isolation_before_run(env, {0, 1, 2}, k_measurement, dir, log, host.root()),
            std::nullopt);

  // Clearing the lines and removing the file lets the next call show that a disabled audit writes
  // nothing at all.
  lines.clear();
  fs::remove(analysis->path() / "isolation-audit.json");
  // With the audit off, even the overlapping sets give no line, no file and no exit code.
  env["ISOLATION_AUDIT"] = "n";
  EXPECT_EQ(audit_isolation_before_run(env, {0, 1, 2}, k_measurement, dir, log, host.root()),
            std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(analysis->path() / "isolation-audit.json"));
}

TEST(AuditOnly, StatusAndOutputFollowTheFindings) {
  HostTree host;
  const RunnerRegistry registry = build_registry();
  // The two callbacks replace host queries: one returns online CPUs 0-3 and the other isolated
  // CPUs 2-3, from which the command derives load 0-1 and measurement 2-3.
  AuditHost audit_host{host.root(),
                       [](const shared::MessageSink&) {
                         return CpuSet{0, 1, 2, 3};
                       },
                       [](const shared::MessageSink&) {
                         return CpuSet{2, 3};
                       }};
  std::ostringstream out, err;
  // ISOL partitioning from the injected isolated CPUs: load 0-1, measurement 2-3, a clean host.
  EXPECT_EQ(
      run_isolation_audit_only("stress-ng", {}, false, false, registry, {}, out, err, audit_host),
      0);
  // Clean host, exit 0, and one summary line giving both CPU sets and the finding count.
  EXPECT_EQ(out.str(), "Isolation audit of measurement CPUs 2-3 (load CPUs 0-1): 0 findings\n");

  // An Info-only finding already makes the audit-only command return 1; with the fourth argument
  // true and no runner given, the output is a JSON document.
  host.put("proc/sys/kernel/timer_migration", "1\n");
  std::ostringstream json_out;
  EXPECT_EQ(run_isolation_audit_only(std::nullopt, {}, false, true, registry, {}, json_out, err,
                                     audit_host),
            1);
  const auto doc = nlohmann::json::parse(json_out.str());
  EXPECT_EQ(doc["findings"][0]["check"], "timer_migration");

  // An unknown runner name returns 2 and writes the error to err rather than out.
  std::ostringstream ignored;
  EXPECT_EQ(
      run_isolation_audit_only("nosuch", {}, false, false, registry, {}, ignored, err, audit_host),
      2);
  EXPECT_THAT(err.str(), HasSubstr("Error: Runner 'nosuch' not found."));
}

}  // namespace
}  // namespace tarnwell::runner_impl

namespace tarnwell::runner_impl {
namespace {

// The run-check settings are ordinary vocabulary: defaults, allow-list, suggestions, spellings.
TEST(RunCheckSettings, InDefaultsAllowListAndSuggestions) {
  // The new settings have defaults: audit on, strict off, CPU_RESIDENCY_HZ 10, and an empty
  // PERF_MMAP_PAGES.
  const shared::EnvMap defaults = build_environment_defaults({}, {});
  EXPECT_EQ(defaults.at("ISOLATION_AUDIT"), "y");
  EXPECT_EQ(defaults.at("ISOLATION_AUDIT_STRICT"), "n");
  EXPECT_EQ(defaults.at("CPU_RESIDENCY_HZ"), "10");
  EXPECT_EQ(defaults.at("PERF_MMAP_PAGES"), "");
  // The allow-list is built from the defaults, so a misspelt name is rejected and the nearest
  // known name is suggested; the callback is a no-op here.
  const EnvAllowList allow = build_env_allowlist(defaults);
  auto rejected =
      validate_and_filter_env({{"ISOLATION_AUDT", "n"}}, allow, [](std::string_view) {});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(),
            "Unknown environment variable(s): ISOLATION_AUDT (did you mean: ISOLATION_AUDIT)");
  // " No " is accepted and stored as "n", and PERF_MMAP_PAGES takes a size with a unit such as
  // 16M.
  auto accepted = validate_and_filter_env({{"ISOLATION_AUDIT", " No "}, {"PERF_MMAP_PAGES", "16M"}},
                                          allow, [](std::string_view) {});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->at("ISOLATION_AUDIT"), "n");
}

}  // namespace
}  // namespace tarnwell::runner_impl
