/*
 * Builds the cluster Pod YAML of a placed pod. It asks for as many CPUs as its load and
 * measurement sets hold together, rewrites its environment so the runner works on whatever cpuset
 * it is given, and adds a mounted results volume. kubernetes_pod_from_rendered reads the sets back
 * from a rendered pod's environment and feeds the set-based kubernetes_pod_yaml, which counts the
 * CPUs and delegates to the count-based overload. KubernetesDocument serializes one such pod with
 * fixed names and zero CPUs, cuts the text into five pieces around those fields, and append
 * splices a real name and count back in.
 */
#include "system/kubernetes_pod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>

#include "shared/cpu.hpp"
#include "shared/yaml.hpp"

namespace tarnwell::system {
namespace {

constexpr std::string_view k_default_base_run_dir = "/var/log/tarnwell";

// A missing or unparsable list gives an empty set, so such a pod counts no CPUs for that role.
shared::CpuSet cpus_of(const PlannedPod& pod, std::string_view name) {
  auto parsed = shared::parse_cpu_list(pod.env.value_or_empty(name));
  return parsed ? std::move(*parsed) : shared::CpuSet{};
}

// greater_equal finds the first pair that is out of order or repeated, so {1,3,3} fails and
// {1,3,5} passes.
bool strictly_ascending(const shared::CpuSet& cpus) {
  return std::adjacent_find(cpus.begin(), cpus.end(), std::greater_equal<>()) == cpus.end();
}

// The pod name written into a KubernetesDocument's text, where each pod's own goes. Written
// plain, so the fill-ins are found by the layout alone.
constexpr std::string_view k_name_stand_in = "x";
// These literals fix the indentation the serializer must produce; of() returns nullopt whenever
// the text does not match them.
constexpr std::string_view k_name_line = "\nmetadata:\n  name: ";
constexpr std::string_view k_container_line = "\n  containers:\n  - name: ";
constexpr std::string_view k_requests_cpu = "\n    resources:\n      requests:\n        cpu: ";

}  // namespace

// std::set_union requires both sets sorted and counts a shared CPU once. For example, load {0,1,2}
// with measurement {2,3} gives {0,1,2,3}, a cpu count of 4.
Resources kubernetes_resources(const shared::CpuSet& load, const shared::CpuSet& measurement,
                               const KubernetesSettings& settings) {
  shared::CpuSet placed;
  std::set_union(load.begin(), load.end(), measurement.begin(), measurement.end(),
                 std::back_inserter(placed));
  return Resources{static_cast<int64_t>(placed.size()), settings.memory};
}

int64_t placed_cpu_count(const shared::CpuSet& load, const shared::CpuSet& measurement) {
  // Unsorted or repeating inputs take the size of union_cpus instead of the merge below, which
  // would miscount them.
  if (!strictly_ascending(load) || !strictly_ascending(measurement))
    return static_cast<int64_t>(shared::union_cpus(load, measurement).size());
  // Sorted without repeats (as placement leaves them): the union's size without building it.
  std::size_t common = 0;
  // A merge walk that counts the CPUs present in both sets. For example, load {0,1,2} with
  // measurement {1,2,5} gives common 2 and a result of 3+3-2 = 4.
  for (auto l = load.begin(), m = measurement.begin(); l != load.end() && m != measurement.end();) {
    if (*l < *m) {
      ++l;
    } else if (*m < *l) {
      ++m;
    } else {
      ++common;
      ++l;
      ++m;
    }
  }
  return static_cast<int64_t>(load.size() + measurement.size() - common);
}

WorkloadRole role_from_placement(const shared::CpuSet& load, const shared::CpuSet& measurement) {
  // An empty measurement set gives Load even when load is also empty.
  if (measurement.empty())
    return WorkloadRole::Load;
  return load.empty() ? WorkloadRole::Measurement : WorkloadRole::Mixed;
}

PodYaml kubernetes_pod_yaml(const PlannedPod& pod, WorkloadRole role, const shared::CpuSet& load,
                            const shared::CpuSet& measurement, std::string_view results_dir,
                            const KubernetesSettings& settings) {
  return kubernetes_pod_yaml(pod, role, kubernetes_resources(load, measurement, settings).cpu,
                             results_dir, settings);
}

PodYaml kubernetes_pod_yaml(const PlannedPod& pod, WorkloadRole role, int64_t cpus,
                            std::string_view results_dir, const KubernetesSettings& settings) {
  // Only the copy is edited, so the caller's pod keeps its CPU lists; the cluster pod carries just
  // a CPU count.
  PlannedPod cluster = pod;
  cluster.env.erase("LOAD_CPUS");
  cluster.env.erase("MEASUREMENT_CPUS");
  cluster.env.set("PARTITION", "y");
  cluster.env.set("PARTITION_TYPE", "AFFINITY");
  cluster.env.set("RUNNER_ROLE", role_name(role));
  cluster.env.set("BASE_RUN_DIR", results_dir);
  // Without --penv the runner ignores its environment; a profile that sets the command runs
  // something else and keeps its arguments as written.
  if (!cluster.command) {
    // For example, no args with tool T gives {"--penv", T}; {"a"} gives {"--penv","a"}; args
    // already led by --penv are kept. With no args and no tool the result is just {"--penv"}.
    std::vector<std::string> args = cluster.args.value_or(std::vector<std::string>{});
    // Without arguments the runner would have no name to start; the pod's tool is it.
    if (args.empty() && !cluster.tool_name.empty())
      args.push_back(cluster.tool_name);
    if (args.empty() || args.front() != "--penv")
      args.insert(args.begin(), "--penv");
    cluster.args = std::move(args);
  }
  PodYaml out = planned_pod_to_pod_yaml(cluster);
  Volume results;
  results.name = std::string(k_results_volume);
  if (settings.results_claim)
    results.claim_name = settings.results_claim;
  else
    results.empty_dir = true;
  out.spec.volumes.push_back(std::move(results));
  // Every container gets the same mount and the same resources, with requests equal to limits.
  for (Container& c : out.spec.containers) {
    c.volume_mounts.push_back(VolumeMount{std::string(k_results_volume), std::string(results_dir)});
    c.resources = Resources{cpus, settings.memory};
  }
  return out;
}

std::string_view kubernetes_results_dir(const PlannedPod& pod) {
  // An empty BASE_RUN_DIR is treated like an unset one.
  const std::string_view base = pod.env.value_or_empty("BASE_RUN_DIR");
  return base.empty() ? k_default_base_run_dir : base;
}

PodYaml kubernetes_pod_from_rendered(const PlannedPod& pod, const KubernetesSettings& settings) {
  const shared::CpuSet load = cpus_of(pod, "LOAD_CPUS");
  const shared::CpuSet measurement = cpus_of(pod, "MEASUREMENT_CPUS");
  return kubernetes_pod_yaml(pod, role_from_placement(load, measurement), load, measurement,
                             kubernetes_results_dir(pod), settings);
}

std::optional<KubernetesDocument> KubernetesDocument::of(const PodYaml& cluster_pod) {
  const auto& containers = cluster_pod.spec.containers;
  // Any other shape is refused here, and its pods are written in full by serialize_pod_yaml.
  if (containers.size() != 1 || !containers.front().resources ||
      containers.front().name != cluster_pod.metadata.name)
    return std::nullopt;
  // A copy is serialized with k_name_stand_in in both name fields and cpu 0, so the fill-in
  // positions can be found by searching the text.
  PodYaml shape = cluster_pod;
  shape.metadata.name = std::string(k_name_stand_in);
  shape.spec.containers.front().name = std::string(k_name_stand_in);
  shape.spec.containers.front().resources->cpu = 0;
  const auto text = serialize_pod_yaml(shape);
  if (!text)
    return std::nullopt;
  // Line breaks in the text are all structure (a scalar that holds one is written quoted, with
  // \n), and no key deeper than metadata's and spec's own sits at these indentations.
  const std::string memory = shared::yaml::format_scalar(containers.front().resources->memory);
  // The memory line appears twice, once under requests and once under limits. tail is the exact
  // expected ending, so ends_with also proves that resources come last, with cpu before memory.
  const std::string memory_line = fmt::format("\n        memory: {}\n", memory);
  const std::string tail =
      fmt::format("{}0{}      limits:\n        cpu: 0{}", k_requests_cpu, memory_line, memory_line);
  // A position counts only if the fixed name there is followed directly by a newline, that is, the
  // field holds exactly that name.
  const auto stand_in_at = [&](std::size_t pos) {
    return pos != std::string::npos &&
           std::string_view(*text).substr(pos).starts_with(fmt::format("{}\n", k_name_stand_in));
  };
  // first is the offset just past the metadata "name: ", and second is searched from there so it
  // finds the container name after it.
  std::size_t first = text->find(k_name_line);
  if (first != std::string::npos)
    first += k_name_line.size();
  std::size_t second = stand_in_at(first) ? text->find(k_container_line, first) : std::string::npos;
  if (second != std::string::npos)
    second += k_container_line.size();
  // The size check ensures the container name ends before the tail starts, so the five pieces
  // cannot overlap.
  if (!stand_in_at(second) || !text->ends_with(tail) ||
      text->size() - tail.size() < second + k_name_stand_in.size())
    return std::nullopt;
  // cpu is the offset of the requests cpu value: the start of the tail plus the length of its
  // requests prefix.
  const std::size_t cpu = text->size() - tail.size() + k_requests_cpu.size();
  KubernetesDocument doc;
  // The pieces are: the text up to the metadata name; the text between the two names; the text
  // from after the container name through the requests "cpu: "; the memory line and limits header;
  // and the final memory line. The fixed names and the two zeros are left out.
  doc.m_parts[0] = text->substr(0, first);
  doc.m_parts[1] =
      text->substr(first + k_name_stand_in.size(), second - first - k_name_stand_in.size());
  doc.m_parts[2] =
      text->substr(second + k_name_stand_in.size(), cpu - second - k_name_stand_in.size());
  doc.m_parts[3] = fmt::format("{}      limits:\n        cpu: ", memory_line);
  doc.m_parts[4] = memory_line;
  return doc;
}

void KubernetesDocument::append(std::string& out, std::string_view pod_name, int64_t cpus) const {
  // The name is formatted as a YAML scalar, so a name that needs quoting is written the way the
  // serializer writes it, and the same form is used in both places.
  const std::string name = shared::yaml::format_scalar(pod_name);
  char digits[24];
  // 24 chars hold any int64_t including its sign (at most 20), so to_chars cannot run out of room.
  const auto counted = std::to_chars(digits, digits + sizeof digits, cpus);
  const std::string_view count(digits, static_cast<std::size_t>(counted.ptr - digits));
  out += m_parts[0];
  out += name;
  out += m_parts[1];
  out += name;
  out += m_parts[2];
  out += count;
  out += m_parts[3];
  out += count;
  out += m_parts[4];
}

// The size append writes is this plus twice the formatted name's length plus twice the count's
// digits.
std::size_t KubernetesDocument::fixed_size() const {
  std::size_t size = 0;
  for (const std::string& part : m_parts)
    size += part.size();
  return size;
}

}  // namespace tarnwell::system
