#include "runner_impl/cpu_service.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace {

// /proc files report a size of zero, so they are read to the end rather than by size.
constexpr std::size_t k_max_proc_bytes = 4 * 1024 * 1024;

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

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A cpu-list piece of the kernel command line: digits, optionally split by hyphens. Flag words
// (nohz, domain, managed_irq) and forms this program cannot express (2-10:2/5) fail.
bool is_plain_cpu_piece(std::string_view piece) {
  for (std::string_view part : split(piece, '-'))
    if (!all_ascii_digits(part))
      return false;
  return true;
}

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

TextSource file_source(const char* path) {
  return [path]() { return shared::read_file(path, k_max_proc_bytes); };
}

shared::CpuSet iota_set(int n) {
  shared::CpuSet cpus;
  for (int i = 0; i < n; ++i)
    cpus.push_back(i);
  return cpus;
}

// Ids 0..n-1 for the n lines of /proc/cpuinfo that begin with "processor".
shared::CpuSet processor_positions(std::string_view cpuinfo) {
  int count = 0;
  for (std::string_view line : split(cpuinfo, '\n')) {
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

}  // namespace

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

shared::CpuSet get_isolated_cpus_from_reader(const TextSource& cmdline,
                                             const shared::MessageSink& sink) {
  auto text = cmdline();
  if (!text) {
    sink("Error getting isolated CPUs: could not read cmdline");
    return {};
  }
  std::string_view line = *text;
  std::size_t at = line.find("isolcpus=");
  std::size_t key_len = std::string_view("isolcpus=").size();
  if (at == std::string_view::npos) {
    at = line.find("isolated_cpus=");
    key_len = std::string_view("isolated_cpus=").size();
  }
  if (at == std::string_view::npos)
    return {};
  std::string_view value = line.substr(at + key_len);
  value = value.substr(0, value.find(' '));
  value = shared::trim_white_space(value);

  std::string kept;
  for (std::string_view piece : split(value, ',')) {
    piece = shared::trim_white_space(piece);
    if (piece.empty() || !is_plain_cpu_piece(piece))
      continue;
    if (!kept.empty())
      kept += ',';
    kept += piece;
  }
  auto cpus = shared::parse_cpu_list(kept);
  if (!cpus)
    return {};
  return *cpus;
}

shared::CpuSet get_all_cpus(const shared::MessageSink& sink) {
  return get_all_cpus_from_reader(file_source("/proc/cpuinfo"), available_cpu_count, sink);
}

shared::CpuSet get_isolated_cpus(const shared::MessageSink& sink) {
  return get_isolated_cpus_from_reader(file_source("/proc/cmdline"), sink);
}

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

std::string format_cpu_brackets(const shared::CpuSet& cpus) {
  return fmt::format("[{}]", fmt::join(cpus, ", "));
}

std::expected<CpuPartition, std::string> partition_cpus_by_type(
    const shared::EnvMap& env, const shared::MessageSink& sink, const CpuReader& all_cpus,
    const CpuReader& isolated_cpus, const OnlineCpuReader& online_cpus) {
  auto get = [&env](const char* key, std::string fallback) {
    auto it = env.find(key);
    return it == env.end() ? fallback : it->second;
  };
  const std::string load_text = get("LOAD_CPUS", "");
  const std::string measurement_text = get("MEASUREMENT_CPUS", "");

  if (get("PARTITION", "y") != "y") {
    sink("CPU partitioning disabled. Using all CPUs for both loads and measurements.");
    shared::CpuSet all = all_cpus(sink);
    return CpuPartition{all, all};
  }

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

  sink(fmt::format("Error: Unknown PARTITION_TYPE: {}", type));
  return std::unexpected(fmt::format("Unknown PARTITION_TYPE: {}", type));
}

}  // namespace tarnwell::runner_impl
