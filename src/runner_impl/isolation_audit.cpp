/*
 * Audits a host, read under `root`, for things that can disturb latency measurements on the
 * measurement CPUs, and returns findings together with a JSON object of the facts it read.
 * run_isolation_audit builds an Auditor holding root, the load and measurement sets and the
 * report, then calls its checks in a fixed order. Each check reads /proc and /sys files, stores
 * what it read in report.facts, and adds findings with a severity, the affected CPUs, a source
 * path, a message and a remedy. cpuset_partitions must run before kernel_cmdline, because it fills
 * partition_isolated, which kernel_cmdline subtracts. Findings are then stable-sorted by severity,
 * and finding_log_line, has_critical_finding and audit_report_json turn the report into log lines,
 * a verdict and JSON.
 */
#include "runner_impl/isolation_audit.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "runner_impl/cpu_residency.hpp"
#include "runner_impl/cpu_service.hpp"
#include "shared/cgroup.hpp"
#include "shared/fs.hpp"
#include "shared/kernel_cmdline.hpp"
#include "shared/smt_siblings.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;

namespace {

using nlohmann::ordered_json;
using shared::CpuSet;

// Reads root/rel trimmed; nullopt when unreadable. /proc and /sys files are small.
std::optional<std::string> read_host(const fs::path& root, std::string_view rel) {
  // Reads are capped at 1 MiB.
  auto text = shared::read_file(root / rel, 1 << 20);
  if (!text)
    return std::nullopt;
  return std::string(shared::trim_white_space(*text));
}

std::string list_text(const CpuSet& cpus) {
  // Messages print "(none)" rather than an empty list.
  return cpus.empty() ? std::string("(none)") : shared::format_cpu_range(cpus);
}

// std::set_intersection needs both inputs sorted ascending and produces sorted output: {1,2,3} and
// {2,3,4} give {2,3}.
CpuSet intersect(const CpuSet& a, const CpuSet& b) {
  CpuSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The set difference of sorted inputs: {2,3,4} minus {3} gives {2,4}.
CpuSet difference(const CpuSet& a, const CpuSet& b) {
  CpuSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::optional<CpuSet> parse_list(std::string_view text) {
  // The error detail of the shared parser is dropped; callers only need to know whether the text
  // parsed.
  auto parsed = shared::parse_cpu_list(text);
  if (!parsed)
    return std::nullopt;
  return *parsed;
}

// The reference members point at run_isolation_audit's parameters, so an Auditor must not outlive
// that call.
struct Auditor {
  const fs::path& root;
  const CpuSet& load;
  const CpuSet& measurement;
  AuditReport report;
  // Filled by cpuset_partitions and read by kernel_cmdline, which is why the call order in
  // run_isolation_audit matters.
  CpuSet partition_isolated;  // CPUs of isolated cgroup v2 cpuset partitions

  void add(std::string check, AuditSeverity severity, CpuSet cpus, std::string source,
           std::string message, std::string remedy) {
    // Findings are appended in check order; run_isolation_audit reorders them by severity
    // afterwards.
    report.findings.push_back(AuditFinding{std::move(check), severity, std::move(cpus),
                                           std::move(source), std::move(message),
                                           std::move(remedy)});
  }

  // A CPU that is not online has no IRQ, frequency or idle files, so the per-CPU checks would pass
  // it by in silence; a run cannot measure on it at all.
  void offline() {
    const auto online = read_online_cpus(root);
    // If the online list cannot be read, no finding is made.
    if (!online)
      return;
    // With measurement {2,3,8} and online 0-7, missing is {8}.
    const CpuSet missing = difference(measurement, *online);
    if (missing.empty())
      return;
    add("cpu_offline", AuditSeverity::Critical, missing, "/sys/devices/system/cpu/online",
        fmt::format("measurement CPUs {} do not exist on this host (online: {})",
                    list_text(missing), list_text(*online)),
        "measure on online CPUs (MEASUREMENT_CPUS, or an isolcpus= list within them)");
  }

  void overlap() {
    // A CPU in both sets would carry the load and the measurement at once, so any shared CPU is
    // Critical.
    const CpuSet shared_cpus = intersect(load, measurement);
    if (shared_cpus.empty())
      return;
    add("cpu_overlap", AuditSeverity::Critical, shared_cpus, "CPU partition",
        fmt::format("load and measurement CPUs overlap on {}", list_text(shared_cpus)),
        "give LOAD_CPUS and MEASUREMENT_CPUS disjoint sets (PARTITION_TYPE=CUSTOM), or isolate "
        "the measurement CPUs with isolcpus= (PARTITION_TYPE=ISOL)");
  }

  // A cmdline list parameter: the measurement CPUs it leaves out are one finding.
  void cmdline_list(ordered_json& facts, std::string_view key,
                    const std::optional<shared::KernelCpuList>& value, AuditSeverity severity,
                    std::string remedy) {
    // An absent parameter is recorded as null. A parameter that is present but has no parsed CPUs
    // leaves covered empty, so every measurement CPU is reported as missing.
    facts[std::string(key)] = value ? ordered_json(value->text) : ordered_json(nullptr);
    const CpuSet covered = value && value->cpus ? *value->cpus : CpuSet{};
    const CpuSet missing = difference(measurement, covered);
    if (missing.empty())
      return;
    add(std::string(key), severity, missing, "/proc/cmdline",
        fmt::format("measurement CPUs {} are not in {}=", list_text(missing), key),
        std::move(remedy));
  }

  void kernel_cmdline() {
    ordered_json facts = ordered_json::object();
    const auto read = shared::read_kernel_cmdline(root);
    // Without a readable cmdline, none of the isolcpus, nohz_full, rcu_nocbs or irqaffinity checks
    // run.
    if (!read) {
      report.facts["cmdline"] = "unavailable";
      return;
    }
    const shared::KernelCmdline& cmdline = *read;
    facts["text"] = std::string(shared::trim_white_space(cmdline.text));
    const auto& isol = cmdline.isolcpus;
    facts["isolcpus"] = isol ? ordered_json(isol->text) : ordered_json(nullptr);
    facts["isolcpus_flags"] = isol ? isol->flags : std::vector<std::string>{};
    const CpuSet isolated = isol && isol->cpus ? *isol->cpus : CpuSet{};
    // An isolated cpuset partition isolates as isolcpus=domain does.
    const CpuSet not_isolated = difference(difference(measurement, isolated), partition_isolated);
    if (!not_isolated.empty()) {
      add("isolcpus", AuditSeverity::Warning, not_isolated, "/proc/cmdline",
          fmt::format("measurement CPUs {} are not isolated (isolcpus=)", list_text(not_isolated)),
          "boot with isolcpus=domain,managed_irq,<measurement CPUs>, or put them in an isolated "
          "cgroup v2 cpuset partition (cpuset.cpus.partition=isolated)");
    } else if (isol && !isol->has_flag("managed_irq")) {
      add("isolcpus_managed_irq", AuditSeverity::Info, measurement, "/proc/cmdline",
          fmt::format("isolcpus= covers {} without managed_irq: managed IRQs may still land there",
                      list_text(measurement)),
          "add the managed_irq flag to isolcpus=");
    }
    cmdline_list(facts, "nohz_full", cmdline.nohz_full, AuditSeverity::Info,
                 "boot with nohz_full=<measurement CPUs>");
    cmdline_list(facts, "rcu_nocbs", cmdline.rcu_nocbs, AuditSeverity::Info,
                 "boot with rcu_nocbs=<measurement CPUs>");
    const auto& irqaffinity = cmdline.irqaffinity;
    facts["irqaffinity"] = irqaffinity ? ordered_json(irqaffinity->text) : ordered_json(nullptr);
    // An irqaffinity= whose CPU list could not be parsed is recorded in the facts but yields no
    // finding.
    if (irqaffinity && irqaffinity->cpus) {
      const CpuSet hit = intersect(*irqaffinity->cpus, measurement);
      if (!hit.empty()) {
        add("irqaffinity", AuditSeverity::Warning, hit, "/proc/cmdline",
            fmt::format("irqaffinity= sends IRQs to measurement CPUs {}", list_text(hit)),
            "boot with irqaffinity=<housekeeping CPUs> only");
      }
    }
    report.facts["cmdline"] = std::move(facts);
  }

  // Per-IRQ counts on the measurement CPUs, from the CPU columns of /proc/interrupts.
  std::map<std::string, uint64_t> interrupt_counts(ordered_json& facts) {
    std::map<std::string, uint64_t> counts;
    // The cap is 16 MiB, because /proc/interrupts grows with both the CPU count and the IRQ count.
    auto text = shared::read_file(root / "proc/interrupts", 16 << 20);
    if (!text) {
      facts["interrupts"] = "unavailable";
      return counts;
    }
    // The header row ("CPU0 CPU1 ...") maps each count column to a CPU id; a word not starting
    // with "CPU" maps to -1, which never matches a measurement CPU.
    std::vector<int32_t> columns;  // CPU id of each count column
    std::size_t pos = 0;
    bool header = true;
    while (pos < text->size()) {
      std::size_t end = text->find('\n', pos);
      if (end == std::string::npos)
        end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      // pos moves past the newline; a last line without a newline ends the loop once pos passes
      // the size.
      pos = end + 1;
      std::vector<std::string_view> words;
      std::size_t w = 0;
      // Words are split on runs of space characters, and empty pieces are dropped.
      while (w < line.size()) {
        while (w < line.size() && line[w] == ' ')
          ++w;
        std::size_t e = line.find(' ', w);
        if (e == std::string_view::npos)
          e = line.size();
        if (e > w)
          words.push_back(line.substr(w, e - w));
        w = e;
      }
      if (header) {
        header = false;
        for (auto word : words) {
          int32_t id = -1;
          if (word.starts_with("CPU"))
            std::from_chars(word.data() + 3, word.data() + word.size(), id);
          columns.push_back(id);
        }
        continue;
      }
      // Only rows whose first word ends in ':' (such as "24:" or "NMI:") are IRQ rows.
      if (words.empty() || !words[0].ends_with(':'))
        continue;
      const std::string irq(words[0].substr(0, words[0].size() - 1));
      uint64_t on_measurement = 0;
      // Counts follow the label word, one per column; the first word that is not a whole number
      // ends the counts. With header "CPU0 CPU1 CPU2", the row "24: 5 7 9 PCI-MSI" and measurement
      // {1,2}, the sum is 7+9 = 16.
      for (std::size_t c = 0; c < columns.size() && c + 1 < words.size(); ++c) {
        uint64_t n = 0;
        auto [p, ec] =
            std::from_chars(words[c + 1].data(), words[c + 1].data() + words[c + 1].size(), n);
        if (ec != std::errc() || p != words[c + 1].data() + words[c + 1].size())
          break;
        if (std::binary_search(measurement.begin(), measurement.end(), columns[c]))
          on_measurement += n;
      }
      // The key drops the colon. irq_routing looks keys up by /proc/irq directory name, so only
      // numeric IRQs are ever matched.
      counts[irq] = on_measurement;
    }
    return counts;
  }

  void irqs() {
    ordered_json facts = ordered_json::object();
    // The default mask applies to IRQs set up later; it is a hex mask, not a list.
    if (auto mask = read_host(root, "proc/irq/default_smp_affinity")) {
      facts["default_smp_affinity"] = *mask;
      if (auto cpus = parse_cpu_mask(*mask)) {
        const CpuSet hit = intersect(*cpus, measurement);
        if (!hit.empty()) {
          add("default_irq_affinity", AuditSeverity::Warning, hit, "/proc/irq/default_smp_affinity",
              fmt::format("new IRQs may be routed to measurement CPUs {}", list_text(hit)),
              "write the housekeeping CPUs' mask to /proc/irq/default_smp_affinity, or boot with "
              "irqaffinity=<housekeeping CPUs>");
        }
      }
    } else {
      facts["default_smp_affinity"] = "unavailable";
    }
    const auto counts = interrupt_counts(facts);

    // IRQ directories in numeric order so the finding and the facts are stable.
    std::vector<std::pair<uint64_t, std::string>> irq_dirs;
    std::error_code ec;
    // The error_code form means an unreadable /proc/irq yields no entries. Names that are not
    // whole numbers, such as default_smp_affinity, are skipped.
    for (fs::directory_iterator it(root / "proc/irq", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      uint64_t n = 0;
      auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), n);
      if (err == std::errc() && p == name.data() + name.size())
        irq_dirs.emplace_back(n, name);
    }
    // Sorting on the numeric part puts "9" before "10".
    std::sort(irq_dirs.begin(), irq_dirs.end());
    irq_routing(irq_dirs, counts, facts);
    report.facts["irq"] = std::move(facts);
  }

  // "IRQ 24,30" with at most 16 numbers, then "and N more".
  static std::string irq_list_text(const std::vector<std::string>& names) {
    constexpr std::size_t k_shown = 16;
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < k_shown; ++i)
      shown += (i == 0 ? "" : ",") + names[i];
    if (names.size() > k_shown)
      shown += fmt::format(" and {} more", names.size() - k_shown);
    return shown;
  }

  // Where each IRQ really fires (effective_affinity_list, when the kernel has it) against where
  // it is allowed (smp_affinity_list); managed IRQs (IRQD_AFFINITY_MANAGED in debugfs) apart,
  // since they cannot be moved.
  void irq_routing(const std::vector<std::pair<uint64_t, std::string>>& irq_dirs,
                   const std::map<std::string, uint64_t>& counts, ordered_json& facts) {
    // A Group gathers, for one kind of finding, the IRQ names, the union of the measurement CPUs
    // they touch, and the sum of their counts.
    struct Group {
      std::vector<std::string> names;
      CpuSet cpus;
      uint64_t count = 0;
      void take(const std::string& name, const CpuSet& hit, uint64_t n) {
        names.push_back(name);
        cpus = shared::union_cpus(cpus, hit);
        count += n;
      }
    };
    Group routed, configured_only, allowed, managed;
    ordered_json listed = ordered_json::array();
    for (const auto& [n, name] : irq_dirs) {
      const auto list = read_host(root, fmt::format("proc/irq/{}/smp_affinity_list", name));
      const auto configured = list ? parse_list(*list) : std::nullopt;
      // IRQs whose allowed list cannot be read or parsed are left out entirely.
      if (!configured)
        continue;
      const auto effective_text =
          read_host(root, fmt::format("proc/irq/{}/effective_affinity_list", name));
      const auto effective = effective_text ? parse_list(*effective_text) : std::nullopt;
      const CpuSet allowed_hit = intersect(*configured, measurement);
      // Without an effective list, the allowed list stands in for where the IRQ fires; such IRQs
      // go to configured_only.
      const CpuSet routed_hit = effective ? intersect(*effective, measurement) : allowed_hit;
      if (allowed_hit.empty() && routed_hit.empty())
        continue;
      const auto count_it = counts.find(name);
      const uint64_t count = count_it == counts.end() ? 0 : count_it->second;
      // If debugfs is not mounted or readable, the IRQ counts as not managed.
      const bool is_managed = read_host(root, fmt::format("sys/kernel/debug/irq/irqs/{}", name))
                                  .value_or("")
                                  .find("AFFINITY_MANAGED") != std::string::npos;
      ordered_json entry{{"irq", name}, {"smp_affinity_list", *list}};
      entry["effective_affinity_list"] =
          effective_text ? ordered_json(*effective_text) : ordered_json(nullptr);
      entry["managed"] = is_managed;
      entry["count_on_measurement_cpus"] = count;
      listed.push_back(std::move(entry));
      // Managed IRQs come first whatever their lists say. An IRQ whose effective list avoids the
      // measurement CPUs while its allowed list reaches them goes to allowed: with smp 0-7,
      // effective 0 and measurement 4-7 it lands there.
      if (is_managed) {
        managed.take(name, shared::union_cpus(allowed_hit, routed_hit), count);
      } else if (!routed_hit.empty()) {
        (effective ? routed : configured_only).take(name, routed_hit, count);
      } else {
        allowed.take(name, allowed_hit, count);
      }
    }
    facts["irqs_on_measurement_cpus"] = std::move(listed);
    const std::string move_remedy =
        "move them with /proc/irq/N/smp_affinity_list (and stop or configure irqbalance to avoid "
        "the measurement CPUs); a managed IRQ (the write fails with EIO) cannot be moved: boot "
        "with isolcpus=managed_irq,<measurement CPUs>";
    // routed and configured_only share the check name "irq_affinity" and differ in source and
    // wording.
    if (!routed.names.empty()) {
      add("irq_affinity", AuditSeverity::Warning, routed.cpus,
          "/proc/irq/*/effective_affinity_list",
          fmt::format("{} IRQs are routed to measurement CPUs {} (IRQ {}; {} counted there so far "
                      "in /proc/interrupts)",
                      routed.names.size(), list_text(routed.cpus), irq_list_text(routed.names),
                      routed.count),
          move_remedy);
    }
    if (!configured_only.names.empty()) {
      add("irq_affinity", AuditSeverity::Warning, configured_only.cpus,
          "/proc/irq/*/smp_affinity_list",
          fmt::format("{} IRQs may fire on measurement CPUs {} (IRQ {}; {} counted there so far "
                      "in /proc/interrupts)",
                      configured_only.names.size(), list_text(configured_only.cpus),
                      irq_list_text(configured_only.names), configured_only.count),
          move_remedy);
    }
    if (!managed.names.empty()) {
      add("managed_irq", AuditSeverity::Warning, managed.cpus, "/sys/kernel/debug/irq/irqs/N",
          fmt::format("{} managed IRQs may fire on measurement CPUs {} (IRQ {}; {} counted there "
                      "so far in /proc/interrupts)",
                      managed.names.size(), list_text(managed.cpus), irq_list_text(managed.names),
                      managed.count),
          "managed IRQs cannot be moved through /proc/irq/N/smp_affinity_list (the kernel "
          "spreads them over the CPUs itself); boot with isolcpus=managed_irq,<measurement CPUs> "
          "to keep them off while a housekeeping CPU of their set is online");
    }
    if (!allowed.names.empty()) {
      add("irq_affinity_allowed", AuditSeverity::Info, allowed.cpus,
          "/proc/irq/*/smp_affinity_list",
          fmt::format("{} IRQs are allowed on measurement CPUs {} though routed elsewhere now "
                      "(IRQ {}): irqbalance or CPU hotplug may move them there",
                      allowed.names.size(), list_text(allowed.cpus), irq_list_text(allowed.names)),
          "restrict them with /proc/irq/N/smp_affinity_list to the housekeeping CPUs");
    }
  }

  // PREEMPT_RT: /sys/kernel/realtime holds 1 on such a kernel; the version text (uname -v)
  // names it too.
  void realtime_kernel() {
    ordered_json facts = ordered_json::object();
    const auto realtime = read_host(root, "sys/kernel/realtime");
    const auto version = read_host(root, "proc/sys/kernel/version");
    facts["realtime"] = realtime ? ordered_json(*realtime) : ordered_json(nullptr);
    facts["version"] = version ? ordered_json(*version) : ordered_json("unavailable");
    report.facts["kernel"] = std::move(facts);
    // No finding is made when realtime is "1", when the version cannot be read, or when the
    // version names PREEMPT_RT. The version guard also keeps the *version below readable.
    if (realtime == "1" || !version || version->find("PREEMPT_RT") != std::string::npos)
      return;
    add("kernel_preempt_rt", AuditSeverity::Warning, measurement, "/sys/kernel/realtime",
        fmt::format("the kernel is not PREEMPT_RT ({}): latencies on {} include what a fully "
                    "preemptible kernel would avoid",
                    *version, list_text(measurement)),
        "boot a PREEMPT_RT kernel (CONFIG_PREEMPT_RT=y, such as the distribution's -rt kernel)");
  }

  // cgroup v2 cpuset partitions: CPUs of an "isolated" partition are isolated like
  // isolcpus=domain; an invalid one isolates nothing.
  void cpuset_partitions() {
    ordered_json facts = ordered_json::object();
    const fs::path cgroup = root / "sys/fs/cgroup";
    std::error_code ec;
    // cgroup.controllers at the top exists only on the cgroup v2 unified hierarchy.
    if (!fs::exists(cgroup / "cgroup.controllers", ec)) {
      facts["v2"] = false;
      report.facts["cgroup_cpuset"] = std::move(facts);
      return;
    }
    facts["v2"] = true;
    ordered_json partitions = ordered_json::array();
    CpuSet invalid_cpus;
    std::vector<std::string> invalid_names;
    // Partitions live a few levels down at most; the walk is bounded all the same.
    constexpr int k_max_depth = 4;
    constexpr int k_max_dirs = 4096;
    int seen = 0;
    // A failing iterator stops the walk quietly, leaving whatever partitions were found so far.
    for (fs::recursive_directory_iterator it(cgroup, ec), end;
         !ec && it != end && seen < k_max_dirs; it.increment(ec)) {
      // Directories at the depth limit are still visited but not descended into.
      if (it.depth() >= k_max_depth)
        it.disable_recursion_pending();
      if (!it->is_directory(ec) || it->is_symlink(ec))
        continue;
      // Only non-symlink directories count toward the 4096 limit.
      ++seen;
      const auto state = read_host(it->path(), "cpuset.cpus.partition");
      // The prefix test also takes invalid states such as "isolated invalid (...)", which the
      // exact comparison below separates out.
      if (!state || !state->starts_with("isolated"))
        continue;
      // The path is recorded as seen from root with a leading slash, such as "/sys/fs/cgroup/rt".
      const std::string rel = "/" + fs::relative(it->path(), root, ec).generic_string();
      const auto cpus_text = read_host(it->path(), "cpuset.cpus.effective");
      const CpuSet cpus = cpus_text ? parse_list(*cpus_text).value_or(CpuSet{}) : CpuSet{};
      partitions.push_back(
          ordered_json{{"cgroup", rel}, {"partition", *state}, {"cpus", cpus_text.value_or("")}});
      if (*state == "isolated") {
        partition_isolated = shared::union_cpus(partition_isolated, cpus);
      } else {
        // For an invalid partition, the effective CPUs do not show what was meant, so the
        // requested cpuset.cpus decides which measurement CPUs are affected.
        const auto wanted = read_host(it->path(), "cpuset.cpus");
        const CpuSet hit =
            intersect(wanted ? parse_list(*wanted).value_or(CpuSet{}) : CpuSet{}, measurement);
        if (!hit.empty()) {
          invalid_cpus = shared::union_cpus(invalid_cpus, hit);
          invalid_names.push_back(rel);
        }
      }
    }
    facts["isolated"] = list_text(partition_isolated);
    facts["partitions"] = std::move(partitions);
    report.facts["cgroup_cpuset"] = std::move(facts);
    if (!invalid_names.empty()) {
      std::string names;
      for (const auto& n : invalid_names)
        names += (names.empty() ? "" : ", ") + n;
      add("cpuset_partition", AuditSeverity::Warning, invalid_cpus,
          "/sys/fs/cgroup/*/cpuset.cpus.partition",
          fmt::format("isolated cpuset partitions meant for measurement CPUs {} are invalid ({}): "
                      "those CPUs are not isolated",
                      list_text(invalid_cpus), names),
          "read the reason in cpuset.cpus.partition; an isolated partition needs exclusive CPUs "
          "(cpuset.cpus.exclusive) that its parent partition can give up");
    }
  }

  // Unbound workqueue work runs on the CPUs of this mask.
  void workqueue() {
    const auto mask = read_host(root, "sys/devices/virtual/workqueue/cpumask");
    report.facts["workqueue_cpumask"] = mask ? ordered_json(*mask) : ordered_json("unavailable");
    // An unreadable or unparsable mask gives the fact but no finding.
    const auto cpus = mask ? parse_cpu_mask(*mask) : std::nullopt;
    if (!cpus)
      return;
    const CpuSet hit = intersect(*cpus, measurement);
    if (hit.empty())
      return;
    add("workqueue_cpumask", AuditSeverity::Warning, hit, "/sys/devices/virtual/workqueue/cpumask",
        fmt::format("unbound workqueue work may run on measurement CPUs {} (cpumask {})",
                    list_text(hit), *mask),
        "write the housekeeping CPUs' mask to /sys/devices/virtual/workqueue/cpumask (or boot "
        "with workqueue.unbound_cpus=<housekeeping CPUs>)");
  }

  // Kernel threads (kthreadd and its children) allowed on a measurement CPU and on others: the
  // scheduler may put them there. Per-CPU threads (bound to one CPU) cannot be moved and are
  // left out.
  void kernel_threads() {
    std::vector<std::string> names;
    CpuSet hit_all;
    const std::string proc = (root / "proc").string();
    std::error_code ec;
    std::vector<std::pair<pid_t, std::string>> pids;
    for (fs::directory_iterator it(root / "proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      pid_t pid = 0;
      auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // Only directories named by a positive number, the process ids, are taken.
      if (err == std::errc() && p == name.data() + name.size() && pid > 0)
        pids.emplace_back(pid, name);
    }
    std::sort(pids.begin(), pids.end());
    for (const auto& [pid, name] : pids) {
      const auto stat = read_host(root, "proc/" + name + "/stat");
      const auto st = stat ? parse_task_stat(*stat) : std::nullopt;
      // PID 2 is taken as the kernel thread parent; it and its direct children (ppid 2) are
      // examined.
      if (!st || (pid != 2 && st->ppid != 2))
        continue;
      const auto status = read_host(root, "proc/" + name + "/status");
      if (!status)
        continue;
      // "Cpus_allowed_list:" is 18 characters long, which is where the offsets below come from.
      const std::size_t at = status->find("Cpus_allowed_list:");
      if (at == std::string::npos)
        continue;
      const std::size_t eol = status->find('\n', at);
      // When there is no newline, the npos length takes the rest of the text.
      const auto allowed = parse_list(shared::trim_white_space(std::string_view(*status).substr(
          at + 18, eol == std::string::npos ? eol : eol - at - 18)));
      // Threads allowed on a single CPU are treated as per-CPU and skipped.
      if (!allowed || allowed->size() < 2)
        continue;
      const CpuSet hit = intersect(*allowed, measurement);
      if (hit.empty())
        continue;
      names.push_back(st->comm);
      hit_all = shared::union_cpus(hit_all, hit);
    }
    // The count is recorded even when it is zero.
    report.facts["kernel_threads_on_measurement_cpus"] = names.size();
    if (names.empty())
      return;
    std::string shown;
    constexpr std::size_t k_shown = 8;
    for (std::size_t i = 0; i < names.size() && i < k_shown; ++i)
      shown += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > k_shown)
      shown += fmt::format(" and {} more", names.size() - k_shown);
    add("kernel_threads", AuditSeverity::Warning, hit_all, "/proc/*/status (Cpus_allowed_list)",
        fmt::format("{} unbound kernel threads may run on measurement CPUs {} ({})", names.size(),
                    list_text(hit_all), shown),
        "boot with isolcpus=domain,<measurement CPUs> (or nohz_full=) so kernel threads stay on "
        "housekeeping CPUs, or move them with taskset -pc <housekeeping CPUs> PID");
  }

  void nmi_watchdog() {
    const auto watchdog = read_host(root, "proc/sys/kernel/nmi_watchdog");
    report.facts["nmi_watchdog"] = watchdog ? ordered_json(*watchdog) : ordered_json("unavailable");
    if (!watchdog || *watchdog == "0")
      return;
    add("nmi_watchdog", AuditSeverity::Info, measurement, "/proc/sys/kernel/nmi_watchdog",
        fmt::format("the NMI watchdog is on: its periodic NMIs interrupt {}",
                    list_text(measurement)),
        "echo 0 > /proc/sys/kernel/nmi_watchdog (or boot with nmi_watchdog=0)");
  }

  void per_cpu() {
    ordered_json smt = ordered_json::object();
    ordered_json governors = ordered_json::object();
    ordered_json idle = ordered_json::object();
    CpuSet smt_hit, slow_governor, deep_idle;
    std::set<std::string> governor_names;
    std::set<std::string> state_names;
    for (int32_t cpu : measurement) {
      const std::string key = std::to_string(cpu);
      const std::string base = fmt::format("sys/devices/system/cpu/cpu{}", cpu);
      if (auto siblings = shared::read_thread_siblings(shared::cpu_sysfs_under(root), cpu)) {
        smt[key] = siblings->text;
        // The CPU itself is removed from its sibling list, and the rest is compared with the
        // load-only CPUs. With siblings 3,11, load {10,11} and measurement {3}, CPU 3 is hit.
        if (siblings->cpus &&
            !intersect(difference(*siblings->cpus, CpuSet{cpu}), difference(load, measurement))
                 .empty())
          smt_hit.push_back(cpu);
      }
      if (auto governor = read_host(root, base + "/cpufreq/scaling_governor")) {
        governors[key] = *governor;
        // Any governor other than "performance" counts; the set collects distinct names for the
        // message.
        if (*governor != "performance") {
          slow_governor.push_back(cpu);
          governor_names.insert(*governor);
        }
      }
      std::error_code ec;
      ordered_json enabled = ordered_json::array();
      std::vector<std::pair<int, std::string>> states;
      for (fs::directory_iterator it(root / base / "cpuidle", ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string dir = it->path().filename().string();
        int index = -1;
        // Only "stateN" directories are taken, sorted by their numeric N.
        if (!dir.starts_with("state") ||
            std::from_chars(dir.data() + 5, dir.data() + dir.size(), index).ec != std::errc())
          continue;
        states.emplace_back(index, dir);
      }
      std::sort(states.begin(), states.end());
      bool has_states = false;
      for (const auto& [index, dir] : states) {
        has_states = true;
        // A missing name file falls back to the directory name, and a missing disable file counts
        // as enabled.
        const std::string name = read_host(root, base + "/cpuidle/" + dir + "/name").value_or(dir);
        const std::string disabled =
            read_host(root, base + "/cpuidle/" + dir + "/disable").value_or("0");
        if (disabled != "0")
          continue;
        enabled.push_back(name);
        // POLL is the one state not treated as deep. The back() check adds each CPU only once,
        // because CPUs are visited one at a time.
        if (name != "POLL") {
          if (deep_idle.empty() || deep_idle.back() != cpu)
            deep_idle.push_back(cpu);
          state_names.insert(name);
        }
      }
      // Only CPUs with cpuidle states appear in the facts.
      if (has_states)
        idle[key] = std::move(enabled);
    }
    report.facts["smt_siblings"] = std::move(smt);
    report.facts["scaling_governor"] = std::move(governors);
    report.facts["cpuidle_enabled"] = std::move(idle);
    if (!smt_hit.empty()) {
      add("smt_sibling", AuditSeverity::Critical, smt_hit,
          "/sys/devices/system/cpu/cpuN/topology/thread_siblings_list",
          fmt::format("measurement CPUs {} share a core with load CPUs (SMT siblings)",
                      list_text(smt_hit)),
          "measure on cores whose siblings are idle or housekeeping, or disable SMT (nosmt)");
    }
    if (!slow_governor.empty()) {
      std::string names;
      for (const auto& g : governor_names)
        names += (names.empty() ? "" : ",") + g;
      add("scaling_governor", AuditSeverity::Warning, slow_governor,
          "/sys/devices/system/cpu/cpuN/cpufreq/scaling_governor",
          fmt::format("measurement CPUs {} use the {} frequency governor, not performance",
                      list_text(slow_governor), names),
          "cpupower -c <CPUs> frequency-set -g performance");
    }
    if (!deep_idle.empty()) {
      std::string names;
      for (const auto& s : state_names)
        names += (names.empty() ? "" : ",") + s;
      add("cpuidle", AuditSeverity::Warning, deep_idle, "/sys/devices/system/cpu/cpuN/cpuidle",
          fmt::format("measurement CPUs {} may enter deep idle states ({})", list_text(deep_idle),
                      names),
          "disable them (cpupower -c <CPUs> idle-set -D 0) or hold /dev/cpu_dma_latency at 0");
    }
  }

  // RT group scheduling (cgroup v1 cpu.rt_runtime_us): a thread may switch to SCHED_FIFO only
  // when its cpu cgroup holds a budget. The measurement inherits this process's cgroup. Inside a
  // container the controller's mount shows the container's own cgroup at its top, so the path
  // from /proc is tried first, then the top.
  void rt_group_budget(ordered_json& facts) {
    const auto cgroups = read_host(root, "proc/self/cgroup");
    const auto path = cgroups ? shared::cgroup_v1_path(*cgroups, "cpu") : std::nullopt;
    // Without a cgroup v1 cpu controller line, nothing is recorded in the facts.
    if (!path)
      return;  // cgroup v2 has no real-time group budget
    const fs::path mount = root / "sys/fs/cgroup/cpu";
    std::string_view rel = *path;
    // Leading slashes are stripped so the path joins under the mount. The root cgroup ("/")
    // becomes empty and reads the mount top.
    while (rel.starts_with('/'))
      rel.remove_prefix(1);
    std::optional<int64_t> runtime;
    std::string source = "/sys/fs/cgroup/cpu/cpu.rt_runtime_us";
    if (!rel.empty() && shared::is_safe_relative_path(rel)) {
      if (auto value = shared::read_rt_runtime_us(mount / rel)) {
        runtime = *value;
        source = fmt::format("/sys/fs/cgroup/cpu/{}/cpu.rt_runtime_us", rel);
      }
    }
    // Inside a container, the process's path may not exist under the mount, so the top of the
    // mount is read instead.
    if (!runtime) {
      if (auto value = shared::read_rt_runtime_us(mount))
        runtime = *value;
    }
    facts["cpu_cgroup"] = *path;
    facts["cpu_cgroup_rt_runtime_us"] =
        runtime ? ordered_json(std::to_string(*runtime)) : ordered_json("unavailable");
    // The finding needs a runtime read as exactly 0; an unread runtime compares unequal to 0 and
    // returns here.
    if (runtime != 0 || measurement.empty())
      return;
    add("rt_group_budget", AuditSeverity::Critical, measurement, source,
        fmt::format("RT group scheduling leaves the cpu cgroup {} without a real-time budget "
                    "(cpu.rt_runtime_us=0): the measurement on {} cannot run SCHED_FIFO",
                    *path, list_text(measurement)),
        "give the cgroup and its parents a budget (echo N > .../cpu.rt_runtime_us, parents "
        "first; tarnwell system apply does it for its podman pods), or run from the root cpu "
        "cgroup");
  }

  void scheduler() {
    ordered_json facts = ordered_json::object();
    const auto runtime = read_host(root, "proc/sys/kernel/sched_rt_runtime_us");
    facts["sched_rt_runtime_us"] = runtime ? ordered_json(*runtime) : ordered_json("unavailable");
    // Any value other than "-1", unparsable text included, counts as throttling on.
    if (runtime && *runtime != "-1") {
      add("rt_throttling", AuditSeverity::Warning, measurement,
          "/proc/sys/kernel/sched_rt_runtime_us",
          fmt::format("RT throttling is on (sched_rt_runtime_us={}): a busy RT thread on {} is "
                      "stopped each period",
                      *runtime, list_text(measurement)),
          "echo -1 > /proc/sys/kernel/sched_rt_runtime_us");
    }
    // The cgroup facts land in the same object and are stored under "sched".
    rt_group_budget(facts);
    const auto migration = read_host(root, "proc/sys/kernel/timer_migration");
    facts["timer_migration"] = migration ? ordered_json(*migration) : ordered_json("unavailable");
    if (migration && *migration != "0") {
      add("timer_migration", AuditSeverity::Info, measurement, "/proc/sys/kernel/timer_migration",
          fmt::format("timer migration is on: timers may move onto {}", list_text(measurement)),
          "echo 0 > /proc/sys/kernel/timer_migration");
    }
    report.facts["sched"] = std::move(facts);
  }
};

}  // namespace

std::string_view severity_name(AuditSeverity severity) {
  switch (severity) {
    case AuditSeverity::Info:
      return "info";
    case AuditSeverity::Warning:
      return "warning";
    case AuditSeverity::Critical:
      return "critical";
  }
  // Reached only by a value outside the enumerators.
  return "warning";
}

// Hex digits are read from the right, each adding four bits. "ff,00000001" gives CPU 0, then seven
// zero digits move the bit position to 32, then "ff" gives 32-39.
std::optional<shared::CpuSet> parse_cpu_mask(std::string_view text) {
  text = shared::trim_white_space(text);
  CpuSet cpus;
  int32_t bit = 0;
  bool any_digit = false;
  // From the last hex digit (CPU 0) backwards; commas only separate words.
  for (std::size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == ',')
      continue;
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Any character other than a hex digit or a comma rejects the whole mask.
      return std::nullopt;
    }
    any_digit = true;
    for (int b = 0; b < 4; ++b) {
      if ((v >> b) & 1) {
        // A set bit above k_max_cpu_id rejects the mask rather than truncating it.
        if (bit + b > shared::k_max_cpu_id)
          return std::nullopt;
        cpus.push_back(bit + b);
      }
    }
    bit += 4;
  }
  // Text that is empty or holds only commas is nullopt, not an empty set.
  if (!any_digit)
    return std::nullopt;
  // The result is sorted, which intersect and difference require.
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

AuditReport run_isolation_audit(const fs::path& root, const CpuSet& load,
                                const CpuSet& measurement) {
  Auditor a{root, load, measurement, {}};
  a.report.facts = ordered_json::object();
  a.report.facts["online_cpus"] =
      read_host(root, "sys/devices/system/cpu/online").value_or("unavailable");
  // cpuset_partitions must come before kernel_cmdline, because it fills partition_isolated.
  a.offline();
  a.overlap();
  a.realtime_kernel();
  a.cpuset_partitions();
  a.kernel_cmdline();
  a.irqs();
  a.per_cpu();
  a.scheduler();
  a.workqueue();
  a.kernel_threads();
  a.nmi_watchdog();
  // Findings with the larger enum value come first; the stable sort keeps check order among
  // findings of equal severity.
  std::stable_sort(a.report.findings.begin(), a.report.findings.end(),
                   [](const AuditFinding& x, const AuditFinding& y) {
                     return static_cast<int>(x.severity) > static_cast<int>(y.severity);
                   });
  return std::move(a.report);
}

std::string finding_log_line(const AuditFinding& finding) {
  // Critical findings are also printed as WARNING; only Info gets the INFO label.
  return fmt::format("{}: isolation: {} ({})",
                     finding.severity == AuditSeverity::Info ? "INFO" : "WARNING", finding.message,
                     finding.source);
}

bool has_critical_finding(const AuditReport& report) {
  return std::any_of(report.findings.begin(), report.findings.end(),
                     [](const AuditFinding& f) { return f.severity == AuditSeverity::Critical; });
}

nlohmann::ordered_json audit_report_json(const AuditReport& report, const CpuSet& load,
                                         const CpuSet& measurement) {
  ordered_json doc;
  doc["version"] = 1;
  doc["cpus"] = {{"load", shared::format_cpu_range(load)},
                 {"measurement", shared::format_cpu_range(measurement)}};
  doc["facts"] = report.facts;
  // Counts are keyed by severity_name, so every severity has an entry even when it is zero.
  std::map<std::string_view, int> counts{{"critical", 0}, {"warning", 0}, {"info", 0}};
  ordered_json findings = ordered_json::array();
  for (const auto& f : report.findings) {
    ++counts[severity_name(f.severity)];
    findings.push_back(ordered_json{{"check", f.check},
                                    {"severity", severity_name(f.severity)},
                                    {"cpus", shared::format_cpu_range(f.cpus)},
                                    {"source", f.source},
                                    {"message", f.message},
                                    {"remedy", f.remedy}});
  }
  // "clean" is true only with no findings at all, Info findings included.
  doc["summary"] = {{"clean", report.findings.empty()},
                    {"critical", counts["critical"]},
                    {"warning", counts["warning"]},
                    {"info", counts["info"]}};
  doc["findings"] = std::move(findings);
  return doc;
}

}  // namespace tarnwell::runner_impl
