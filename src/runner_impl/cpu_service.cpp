/*
 * Works out which CPUs carry load and which carry the measurement, driven by the environment map.
 * PARTITION other than "y" uses every CPU for both; PARTITION_TYPE ISOL takes the kernel command
 * line's isolated CPUs as measurement and the rest as load; CUSTOM parses LOAD_CPUS and
 * MEASUREMENT_CPUS and checks them against the online CPUs; AFFINITY narrows the process's allowed
 * CPUs by the online CPUs and the cpuset cgroup, then splits them by RUNNER_ROLE. Every host read
 * comes through a passed-in callable or a root path, so fabricated text or trees can stand in for
 * /proc and /sys. Progress, warnings and errors go to the sink; errors are also returned as the
 * expected's error text.
 */
#include "runner_impl/cpu_service.hpp"

#include <sched.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/cgroup.hpp"
#include "shared/fs.hpp"
#include "shared/kernel_cmdline.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace {

// /proc files report a size of zero, so they are read to the end rather than by size.
constexpr std::size_t k_max_proc_bytes = 4 * 1024 * 1024;

// Keeps empty pieces: "a\n\nb" gives "a", "", "b", and a trailing separator yields a final empty
// piece. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The CPUs this process may run on, else the online count when the affinity call fails or reports
// none; nullopt when both fail. Used only when /proc/cpuinfo cannot be read.
std::optional<int> available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0)
    return static_cast<int>(online);
  return std::nullopt;
}

// The path is captured as a raw pointer, so it must outlive the reader; the file is read anew on
// each call.
TextSource file_source(const char* path) {
  return [path]() { return shared::read_file(path, k_max_proc_bytes); };
}

// A count of zero or less gives an empty set.
shared::CpuSet iota_set(int n) {
  shared::CpuSet cpus;
  for (int i = 0; i < n; ++i)
    cpus.push_back(i);
  return cpus;
}

// Ids 0..n-1 for the n lines of /proc/cpuinfo that begin with "processor".
shared::CpuSet processor_positions(std::string_view cpuinfo) {
  // Ids come from position, not from the numbers after the colon: a cpuinfo listing processors 0,
  // 2 and 5 still gives {0, 1, 2}.
  int count = 0;
  for (std::string_view line : split(cpuinfo, '\n')) {
    // Strips a carriage return so CRLF text counts the same.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.starts_with("processor"))
      ++count;
  }
  return iota_set(count);
}

void report_sets(const CpuPartition& p, const shared::MessageSink& sink) {
  sink(fmt::format("Load CPUs: {}", format_cpu_brackets(p.load)));
  sink(fmt::format("Measurement CPUs: {}", format_cpu_brackets(p.measurement)));
}

// The cgroup v2 path ("0::/a/b" line) of /proc/self/cgroup text; nullopt without one.
std::optional<std::string> cgroup_v2_path(std::string_view text) {
  // The trimmed rest of the line: "0::/user.slice/x" gives "/user.slice/x". Only the first "0::"
  // line counts.
  for (std::string_view line : split(text, '\n'))
    if (line.starts_with("0::"))
      return std::string(shared::trim_white_space(line.substr(3)));
  return std::nullopt;
}

// The CPUs in `file`, tried in the cgroup's own directory and then at the mount point.
std::expected<CgroupCpuset, std::string> read_cpuset_file(const std::filesystem::path& mount,
                                                          const std::string& cgroup,
                                                          const char* file) {
  // With mount /sys/fs/cgroup and cgroup "/a/b" the cgroup's own file is tried first, then the one
  // at the mount; cgroup "/" leaves only the mount. A read failure moves on to the next candidate,
  // but a parse failure returns at once. When both reads fail, the error names the last path
  // tried.
  std::string last_error;
  std::vector<std::filesystem::path> candidates;
  const std::string relative = cgroup.starts_with('/') ? cgroup.substr(1) : cgroup;
  if (!relative.empty())
    candidates.push_back(mount / relative / file);
  candidates.push_back(mount / file);
  for (const auto& path : candidates) {
    auto text = shared::read_file(path, k_max_proc_bytes);
    if (!text) {
      last_error = fmt::format("cannot read {}: {}", path.string(), text.error());
      continue;
    }
    auto cpus = shared::parse_cpu_list(shared::trim_white_space(*text));
    if (!cpus)
      return std::unexpected(fmt::format("{}: {}", path.string(), cpus.error().display()));
    return CgroupCpuset{path.string(), std::move(*cpus)};
  }
  return std::unexpected(last_error);
}

// std::set_difference needs both sets in ascending order; {1,2,3,5} minus {2,5} gives {1,3}.
shared::CpuSet set_minus(const shared::CpuSet& a, const shared::CpuSet& b) {
  shared::CpuSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::expected<CpuPartition, std::string> partition_by_affinity(const shared::EnvMap& env,
                                                               const shared::MessageSink& sink,
                                                               const OnlineCpuReader& online_cpus,
                                                               const AffinitySource& affinity) {
  sink("Partitioning CPUs by AFFINITY:");
  // Logs the text with an "Error: " prefix and returns it without the prefix.
  auto error = [&](std::string text) -> std::unexpected<std::string> {
    sink(fmt::format("Error: {}", text));
    return std::unexpected(std::move(text));
  };
  // A missing or empty RUNNER_ROLE means measurement; trimming and lowercasing let " Mixed "
  // through.
  const auto role_it = env.find("RUNNER_ROLE");
  const std::string role = shared::ascii_lower(shared::trim_white_space(
      role_it == env.end() || role_it->second.empty() ? "measurement" : role_it->second));
  if (role != "load" && role != "measurement" && role != "mixed")
    return error(fmt::format(
        "unknown RUNNER_ROLE '{}' for AFFINITY partitioning; expected load, measurement or mixed",
        role_it->second));

  // A missing reader is treated as a failed read, so partitioning fails.
  auto allowed = affinity.allowed ? affinity.allowed()
                                  : std::expected<shared::CpuSet, std::string>(
                                        std::unexpected(std::string("no affinity reader")));
  if (!allowed)
    return error(
        fmt::format("AFFINITY: cannot read the process's allowed CPUs: {}", allowed.error()));
  shared::CpuSet cpus = std::move(*allowed);
  if (cpus.empty())
    return error("AFFINITY: the process's allowed CPU set is empty");

  // Skipped when there is no reader or it answers nullopt. Allowed {0,1,2,3} with online {0,1,2}
  // warns about 3 and keeps {0,1,2}.
  if (const std::optional<shared::CpuSet> online = online_cpus ? online_cpus() : std::nullopt) {
    const shared::CpuSet offline = set_minus(cpus, *online);
    if (!offline.empty()) {
      sink(fmt::format("WARNING: AFFINITY: allowed CPUs {} are not online (online: {}); left out",
                       shared::format_cpu_range(offline), shared::format_cpu_range(*online)));
      cpus = set_minus(cpus, offline);
      if (cpus.empty())
        return error("AFFINITY: none of the process's allowed CPUs is online");
    }
  }

  // Recorded in the partition as where the CPUs came from.
  std::string source = "sched_getaffinity";
  auto cgroup = affinity.cgroup ? affinity.cgroup()
                                : std::expected<CgroupCpuset, std::string>(
                                      std::unexpected(std::string("no cgroup reader")));
  // Without a cgroup the run goes on with a warning rather than failing.
  if (!cgroup) {
    sink(
        fmt::format("WARNING: AFFINITY: no cpuset cgroup to cross-check with ({}); using the "
                    "allowed CPUs alone",
                    cgroup.error()));
  } else {
    source += fmt::format(", cross-checked with {}", cgroup->file);
    const shared::CpuSet outside = set_minus(cpus, cgroup->cpus);
    if (!outside.empty()) {
      sink(fmt::format(
          "WARNING: AFFINITY: allowed CPUs {} are outside the cgroup's {} ({}); "
          "left out",
          shared::format_cpu_range(outside), cgroup->file, shared::format_cpu_range(cgroup->cpus)));
      cpus = set_minus(cpus, outside);
      if (cpus.empty())
        return error(
            fmt::format("AFFINITY: the allowed CPUs and the cgroup's {} ({}) have no CPU in common",
                        cgroup->file, shared::format_cpu_range(cgroup->cpus)));
    }
  }
  sink(fmt::format("CPUs from {}: {} (RUNNER_ROLE={})", source, shared::format_cpu_range(cpus),
                   role));

  CpuPartition p;
  p.source = source;
  // A load runner gets every CPU as load and leaves measurement empty.
  if (role == "load") {
    p.load = cpus;
  } else if (cpus.size() == 1) {
    sink(
        fmt::format("WARNING: AFFINITY: only CPU {} is available; the measurement shares it "
                    "with the runner's own threads and the tool's helpers",
                    cpus.front()));
    p.measurement = cpus;
    if (role == "mixed")
      p.load = cpus;
  } else {
    // The lowest CPU is kept off the measurement: the runner's threads move there once the tool
    // runs, and a mixed run's load goes there too.
    p.measurement.assign(cpus.begin() + 1, cpus.end());
    // Allowed {2,3,4} gives measurement {3,4}; a mixed run also gets load {2}, a measurement run
    // leaves load empty.
    if (role == "mixed")
      p.load = {cpus.front()};
  }
  report_sets(p, sink);
  return p;
}

}  // namespace

std::expected<CgroupCpuset, std::string> read_cgroup_cpuset(const std::filesystem::path& root) {
  const auto self = root / "proc/self/cgroup";
  auto text = shared::read_file(self, k_max_proc_bytes);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}", self.string(), text.error()));
  if (auto v1 = shared::cgroup_v1_path(*text, "cpuset"))
    return read_cpuset_file(root / "sys/fs/cgroup/cpuset", *v1, "cpuset.cpus");
  if (auto v2 = cgroup_v2_path(*text))
    return read_cpuset_file(root / "sys/fs/cgroup", *v2, "cpuset.cpus.effective");
  return std::unexpected(fmt::format("{} names no cpuset cgroup", self.string()));
}

// The root is captured by value, so the source may outlive the argument.
AffinitySource real_affinity_source(const std::filesystem::path& root) {
  AffinitySource source;
  source.allowed = shared::allowed_cpus_of_this_thread;
  source.cgroup = [root] { return read_cgroup_cpuset(root); };
  return source;
}

// When cpuinfo is unreadable the count comes from `available_count`, at least one: a nullopt count
// gives {0}, a count of 4 gives {0,1,2,3}.
shared::CpuSet get_all_cpus_from_reader(const TextSource& cpuinfo,
                                        const CpuCountSource& available_count,
                                        const shared::MessageSink& sink) {
  auto text = cpuinfo();
  if (!text) {
    sink(fmt::format("Error getting CPU count: {}", text.error()));
    const std::optional<int> n = available_count();
    return iota_set(n && *n > 0 ? *n : 1);
  }
  return processor_positions(*text);
}

// isolcpus= takes precedence over isolated_cpus=; a value naming no CPUs gives an empty set, which
// ISOL treats as no isolation.
shared::CpuSet get_isolated_cpus_from_reader(const TextSource& cmdline,
                                             const shared::MessageSink& sink) {
  auto text = cmdline();
  if (!text) {
    sink("Error getting isolated CPUs: could not read cmdline");
    return {};
  }
  const shared::KernelCmdline kernel = shared::parse_kernel_cmdline(*text);
  if (kernel.isolcpus)
    return kernel.isolcpus->cpus.value_or(shared::CpuSet{});
  // isolated_cpus= is not the kernel's, but older setups name the CPUs with it.
  if (auto older = kernel.first_value("isolated_cpus"))
    return shared::parse_isolcpus_value(*older).cpus.value_or(shared::CpuSet{});
  return {};
}

shared::CpuSet get_all_cpus(const shared::MessageSink& sink) {
  return get_all_cpus_from_reader(file_source("/proc/cpuinfo"), available_cpu_count, sink);
}

shared::CpuSet get_isolated_cpus(const shared::MessageSink& sink) {
  return get_isolated_cpus_from_reader(file_source("/proc/cmdline"), sink);
}

// Prefers the sysfs online list; an unreadable, unparsable or empty list falls back to the cpuinfo
// count, and nullopt when that yields nothing either.
std::optional<shared::CpuSet> read_online_cpus(const std::filesystem::path& root) {
  if (auto online = shared::read_file(root / "sys/devices/system/cpu/online", k_max_proc_bytes)) {
    auto cpus = shared::parse_cpu_list(shared::trim_white_space(*online));
    if (cpus && !cpus->empty())
      return *cpus;
  }
  if (auto cpuinfo = shared::read_file(root / "proc/cpuinfo", k_max_proc_bytes)) {
    shared::CpuSet cpus = processor_positions(*cpuinfo);
    if (!cpus.empty())
      return cpus;
  }
  return std::nullopt;
}

// {0, 2, 3} gives "[0, 2, 3]"; empty gives "[]".
std::string format_cpu_brackets(const shared::CpuSet& cpus) {
  return fmt::format("[{}]", fmt::join(cpus, ", "));
}

std::expected<CpuPartition, std::string> partition_cpus_by_type(const shared::EnvMap& env,
                                                                const shared::MessageSink& sink,
                                                                const CpuReader& all_cpus,
                                                                const CpuReader& isolated_cpus,
                                                                const OnlineCpuReader& online_cpus,
                                                                const AffinitySource& affinity) {
  // Only a missing key takes the fallback; a key set to an empty string returns empty.
  auto get = [&env](const char* key, std::string fallback) {
    auto it = env.find(key);
    return it == env.end() ? fallback : it->second;
  };
  const std::string load_text = get("LOAD_CPUS", "");
  const std::string measurement_text = get("MEASUREMENT_CPUS", "");

  // Only the exact text "y" keeps partitioning: an empty or "Y" PARTITION turns it off.
  if (get("PARTITION", "y") != "y") {
    sink("CPU partitioning disabled. Using all CPUs for both loads and measurements.");
    shared::CpuSet all = all_cpus(sink);
    return CpuPartition{all, all};
  }

  // Trimmed and upper-cased, so "isol" works; an empty type reaches the unknown-type error at the
  // end.
  const std::string type = shared::ascii_upper(shared::trim_white_space(get("PARTITION_TYPE", "")));
  if (type == "ISOL") {
    sink("Partitioning CPUs by ISOL:");
    const shared::CpuSet isolated = isolated_cpus(sink);
    if (isolated.empty()) {
      sink(
          "No isolated CPUs found in /proc/cmdline. Using all CPUs for both loads and "
          "measurements.");
      shared::CpuSet all = all_cpus(sink);
      return CpuPartition{all, all};
    }
    // Load is every CPU not isolated; binary_search needs `isolated` sorted. With all {0..3} and
    // isolated {2,3}: load {0,1}, measurement {2,3}. Isolated ids absent from `all` still go to
    // measurement.
    const shared::CpuSet all = all_cpus(sink);
    CpuPartition p;
    for (int32_t cpu : all)
      if (!std::binary_search(isolated.begin(), isolated.end(), cpu))
        p.load.push_back(cpu);
    p.measurement = isolated;
    report_sets(p, sink);
    return p;
  }

  if (type == "CUSTOM") {
    sink("Partitioning CPUs by CUSTOM:");
    if (load_text.empty() && measurement_text.empty()) {
      constexpr std::string_view k_msg =
          "at least one of LOAD_CPUS or MEASUREMENT_CPUS must be specified for CUSTOM "
          "partitioning.";
      sink(fmt::format("Error: {}", k_msg));
      return std::unexpected(std::string(k_msg));
    }
    // A given list must name CPUs that exist: rteval would otherwise measure on every CPU, and
    // taskset or the tool would fail late on an offline id.
    std::optional<std::optional<shared::CpuSet>> online;
    auto parse_given = [&](const char* name,
                           const std::string& text) -> std::expected<shared::CpuSet, std::string> {
      auto parsed = shared::parse_cpu_list(text);
      if (!parsed)
        return std::unexpected(fmt::format("Invalid {}: {}", name, parsed.error().display()));
      if (parsed->empty())
        return std::unexpected(fmt::format("Invalid {}: '{}' selects no CPU", name, text));
      if (!online)
        online = online_cpus ? online_cpus() : std::nullopt;
      if (*online) {
        shared::CpuSet missing;
        std::set_difference(parsed->begin(), parsed->end(), (*online)->begin(), (*online)->end(),
                            std::back_inserter(missing));
        if (!missing.empty())
          return std::unexpected(fmt::format(
              "Invalid {}: '{}' names CPUs that are not online on this host: {} (online: {})", name,
              text, shared::format_cpu_range(missing), shared::format_cpu_range(**online)));
      }
      return std::move(*parsed);
    };
    CpuPartition p;
    // Only the lists given are filled; the other stays empty, and a failure in either aborts the
    // whole partition.
    if (!load_text.empty()) {
      auto parsed = parse_given("LOAD_CPUS", load_text);
      if (!parsed)
        return std::unexpected(parsed.error());
      p.load = std::move(*parsed);
    }
    if (!measurement_text.empty()) {
      auto parsed = parse_given("MEASUREMENT_CPUS", measurement_text);
      if (!parsed)
        return std::unexpected(parsed.error());
      p.measurement = std::move(*parsed);
    }
    report_sets(p, sink);
    return p;
  }

  if (type == "AFFINITY")
    return partition_by_affinity(env, sink, online_cpus, affinity);

  // The sink gets the "Error: " prefix, the returned text does not.
  sink(fmt::format("Error: Unknown PARTITION_TYPE: {}", type));
  return std::unexpected(fmt::format("Unknown PARTITION_TYPE: {}", type));
}

}  // namespace tarnwell::runner_impl
