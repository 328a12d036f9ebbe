#include "system/system_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "runner_impl/runner_registry.hpp"
#include "shared/cpu.hpp"
#include "shared/fs.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_topology.hpp"
#include "system/system_variants.hpp"

namespace tarnwell::system {
namespace {

using Kind = SystemRenderError::Kind;

std::unexpected<SystemRenderError> fail(Kind kind, std::string message) {
  return std::unexpected(SystemRenderError{kind, std::move(message)});
}

std::expected<std::string, SystemRenderError> read_profile(const std::filesystem::path& path) {
  auto text = shared::read_file(path);
  if (!text)
    return fail(Kind::Io, fmt::format("cannot read profile '{}': {}", path.string(), text.error()));
  return std::move(*text);
}

std::string workload_pod_name(const SimulationProfile& profile, std::string_view workload,
                              std::size_t replica) {
  return sanitize_k8s_name(fmt::format("{}-{}-r{}", profile.name, workload, replica));
}

std::string variant_pod_name(const RunnerVariantRenderProfile& profile, std::string_view variant) {
  return sanitize_k8s_name(fmt::format("{}-{}", profile.name, variant));
}

// Names that differ only in what sanitising removes (a_b and a-b, A and a) or a variant listed
// twice would give two pods of one name: podman refuses the second, and one file would replace
// the other. Checked before anything is placed or written.
std::expected<void, SystemRenderError> check_pod_names_unique(const ParsedProfile& profile) {
  std::unordered_map<std::string, std::size_t> owner;  // pod name -> workload or variant index
  auto collision = [&](std::string_view what, std::size_t index, std::string_view name,
                       const std::string& pod, std::size_t earlier, std::string_view earlier_name) {
    return fail(Kind::ProfileValidation,
                fmt::format("{}[{}] '{}': pod name '{}' is already used by {}[{}] '{}'", what,
                            index, name, pod, what, earlier, earlier_name));
  };
  if (const auto* sim = std::get_if<SimulationProfile>(&profile)) {
    for (std::size_t i = 0; i < sim->workloads.size(); ++i) {
      const WorkloadEntry& w = sim->workloads[i];
      for (std::size_t r = 0; r < w.replicas; ++r) {
        std::string pod = workload_pod_name(*sim, w.name, r);
        if (auto [it, fresh] = owner.emplace(pod, i); !fresh)
          return collision("workload", i, w.name, pod, it->second, sim->workloads[it->second].name);
      }
    }
    return {};
  }
  const auto& variants = std::get<RunnerVariantRenderProfile>(profile);
  if (!variants.variants)
    return {};  // all variants of the runner: each listed once by the registry
  const auto& names = *variants.variants;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string pod = variant_pod_name(variants, names[i]);
    if (auto [it, fresh] = owner.emplace(pod, i); !fresh)
      return collision("variants", i, names[i], pod, it->second, names[it->second]);
  }
  return {};
}

std::expected<ParsedProfile, SystemRenderError> parse(std::string_view text) {
  auto parsed = parse_profile(text);
  if (!parsed)
    return fail(Kind::ProfileParse, std::move(parsed.error()));
  if (auto unique = check_pod_names_unique(*parsed); !unique)
    return std::unexpected(unique.error());
  return std::move(*parsed);
}

// What every replica of one workload shares: resolved once, copied per pod.
struct WorkloadPlan {
  PodEnv env;  // without the CPU lists
  std::string tool_name;
};

// Resolves the environment and tool of each workload on first use, so a profile with many
// replicas pays for the registry lookups once per workload.
class WorkloadPlans {
 public:
  WorkloadPlans(const std::vector<WorkloadEntry>& workloads,
                const runner_impl::RunnerRegistry& registry)
      : m_workloads(workloads), m_registry(registry), m_plans(workloads.size()) {}

  std::expected<const WorkloadPlan*, SystemRenderError> get(std::size_t index) {
    auto& slot = m_plans[index];
    if (!slot) {
      const WorkloadEntry& w = m_workloads[index];
      auto env = resolve_workload_env(w.runner, w.variant, w.env, m_registry);
      if (!env)
        return fail(Kind::ProfileValidation, std::move(env.error()));
      slot = WorkloadPlan{PodEnv(*env), resolve_tool_name(w.runner, m_registry)};
    }
    return &*slot;
  }

 private:
  const std::vector<WorkloadEntry>& m_workloads;
  const runner_impl::RunnerRegistry& m_registry;
  std::vector<std::optional<WorkloadPlan>> m_plans;
};

PlannedPod workload_pod(const SimulationProfile& profile, const WorkloadEntry& workload,
                        std::size_t replica, const WorkloadPlan& plan, PodEnv env) {
  return build_planned_pod(workload_pod_name(profile, workload.name, replica), plan.tool_name,
                           workload.image, std::move(env), profile.pod_defaults,
                           workload.pod_overrides, workload.container_overrides);
}

PlannedPod variant_pod(const RunnerVariantRenderProfile& profile, std::string_view variant,
                       const std::string& tool_name, PodEnv env) {
  return build_planned_pod(variant_pod_name(profile, variant), tool_name, profile.image,
                           std::move(env), profile.pod_defaults, std::nullopt, std::nullopt);
}

// Workload name -> index of the first workload (document order) with that name; duplicates all
// resolve to it.
std::map<std::string_view, std::size_t> first_workload_by_name(
    const std::vector<WorkloadEntry>& workloads) {
  std::map<std::string_view, std::size_t> out;
  for (std::size_t i = 0; i < workloads.size(); ++i)
    out.emplace(workloads[i].name, i);
  return out;
}

// What the cluster form of a rendered pod needs of its placement, taken while placing so the CPU
// lists are not read back from the environment. Pods of one shape (the replicas of one workload)
// differ only in name and CPUs, so in one role they share their written document.
struct ClusterPlacement {
  std::size_t shape = 0;
  WorkloadRole role = WorkloadRole::Load;
  int64_t cpus = 0;
};

ClusterPlacement cluster_placement(std::size_t shape, const shared::CpuSet& load,
                                   const shared::CpuSet& measurement) {
  return ClusterPlacement{shape, role_from_placement(load, measurement),
                          placed_cpu_count(load, measurement)};
}

// Both keys are always present and replace any value of the same name.
void set_cpu_lists(PodEnv& env, std::string_view load, std::string_view measurement) {
  env.set("LOAD_CPUS", load);
  env.set("MEASUREMENT_CPUS", measurement);
}

// With `cluster`, also each pod's ClusterPlacement, in pod order.
std::expected<std::vector<PlannedPod>, SystemRenderError> plan_simulation(
    const SimulationProfile& profile, const CpuPools& pools,
    const runner_impl::RunnerRegistry& registry, std::vector<ClusterPlacement>* cluster) {
  const auto instances = expand_workload_instances(profile.workloads);
  bool wants_load = false, wants_measurement = false;
  for (const auto& instance : instances) {
    wants_load |= instance.role != WorkloadRole::Measurement;
    wants_measurement |= instance.role != WorkloadRole::Load;
  }
  if (wants_measurement && pools.measurement.empty())
    return fail(Kind::ProfileValidation,
                "measurement pool is empty but measurement workloads are defined; increase "
                "scalePct or reduce hkPerNumaMin");
  if (wants_load && pools.load.empty())
    return fail(Kind::ProfileValidation, "load pool is empty but load workloads are defined");

  auto assignments = allocate_replicas(pools, instances);
  if (!assignments)
    return fail(Kind::ProfileValidation, std::move(assignments.error()));

  const auto first_by_name = first_workload_by_name(profile.workloads);

  WorkloadPlans plans(profile.workloads, registry);
  std::vector<PlannedPod> pods;
  pods.reserve(assignments->size());
  for (const auto& a : *assignments) {
    const std::size_t index = first_by_name.at(a.workload_name);
    auto plan = plans.get(index);
    if (!plan)
      return std::unexpected(plan.error());
    PodEnv env = (*plan)->env;
    set_cpu_lists(env, shared::format_cpu_range(a.load_cpus),
                  shared::format_cpu_range(a.measurement_cpus));
    pods.push_back(
        workload_pod(profile, profile.workloads[index], a.replica_index, **plan, std::move(env)));
    if (cluster)
      cluster->push_back(cluster_placement(index, a.load_cpus, a.measurement_cpus));
  }
  return pods;
}

std::expected<std::vector<PlannedPod>, SystemRenderError> plan_variants(
    const RunnerVariantRenderProfile& profile, const CpuPools& pools,
    const runner_impl::RunnerRegistry& registry, std::vector<ClusterPlacement>* cluster) {
  auto variants = expand_variants(profile.runner, profile.variants, registry);
  if (!variants)
    return fail(Kind::ProfileValidation, std::move(variants.error()));
  // No allocation: every variant pod receives both whole pools.
  const std::string load = shared::format_cpu_range(pools.load);
  const std::string measurement = shared::format_cpu_range(pools.measurement);
  const std::string tool = resolve_tool_name(profile.runner, registry);
  std::vector<PlannedPod> pods;
  pods.reserve(variants->size());
  for (const auto& variant : *variants) {
    auto env = resolve_workload_env(profile.runner, variant, {}, registry);
    if (!env)
      return fail(Kind::ProfileValidation, std::move(env.error()));
    PodEnv pod_env(*env);
    set_cpu_lists(pod_env, load, measurement);
    pods.push_back(variant_pod(profile, variant, tool, std::move(pod_env)));
    // Each variant has an environment of its own: a shape per pod.
    if (cluster)
      cluster->push_back(cluster_placement(pods.size() - 1, pools.load, pools.measurement));
  }
  return pods;
}

const PlacementConfig& placement_of(const ParsedProfile& profile) {
  return std::visit([](const auto& p) -> const PlacementConfig& { return p.placement; }, profile);
}

// The size of the whole stream, from evenly spaced sample documents plus an eighth for longer
// names and CPU lists. Reserving it once keeps the text from being grown by doubling, which
// copies the text and keeps up to twice its size resident.
std::size_t estimate_yaml_size(const std::vector<PlannedPod>& pods) {
  constexpr std::size_t k_samples = 64;
  const std::size_t step = std::max<std::size_t>(1, pods.size() / k_samples);
  std::size_t bytes = 0, count = 0;
  for (std::size_t i = step / 2; i < pods.size(); i += step) {
    if (auto text = serialize_pod_yaml(planned_pod_to_pod_yaml(pods[i]))) {
      bytes += 4 + text->size();
      ++count;
    }
  }
  if (count == 0)
    return 0;
  const std::size_t total = bytes / count * pods.size();
  return total + total / 8;
}

std::expected<std::string, SystemRenderError> pods_to_yaml(const std::vector<PlannedPod>& pods) {
  // One document at a time, so only one manifest tree is alive besides the output text.
  std::string out;
  out.reserve(estimate_yaml_size(pods));
  for (const auto& pod : pods) {
    auto text = serialize_pod_yaml(planned_pod_to_pod_yaml(pod));
    if (!text)
      return fail(Kind::Io, std::move(text.error()));
    out += "---\n";
    out += *text;
  }
  return out;
}

// The cluster form of every pod: the document of each shape and role written once (the first
// pod of it), then filled in with each pod's name and CPU count. A document whose layout is not
// the expected one is written in full for every pod.
std::expected<std::string, SystemRenderError> cluster_pods_to_yaml(
    const std::vector<PlannedPod>& pods, const std::vector<ClusterPlacement>& placements,
    const KubernetesSettings& settings) {
  // (shape, role) -> its document; nullopt when it is written in full per pod.
  std::map<std::pair<std::size_t, WorkloadRole>, std::optional<KubernetesDocument>> written;
  std::vector<const std::optional<KubernetesDocument>*> of_pod(pods.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < pods.size(); ++i) {
    const ClusterPlacement& at = placements[i];
    auto [found, fresh] = written.try_emplace({at.shape, at.role});
    if (fresh)
      found->second = KubernetesDocument::of(kubernetes_pod_yaml(
          pods[i], at.role, at.cpus, kubernetes_results_dir(pods[i]), settings));
    of_pod[i] = &found->second;
    // Two names and two counts of at most 20 digits besides the written parts.
    if (found->second)
      size += 4 + found->second->fixed_size() + 2 * pods[i].pod_name.size() + 40;
  }
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pods.size(); ++i) {
    out += "---\n";
    if (const auto& document = *of_pod[i]) {
      document->append(out, pods[i].pod_name, placements[i].cpus);
      continue;
    }
    auto text =
        serialize_pod_yaml(kubernetes_pod_yaml(pods[i], placements[i].role, placements[i].cpus,
                                               kubernetes_results_dir(pods[i]), settings));
    if (!text)
      return fail(Kind::Io, std::move(text.error()));
    out += *text;
  }
  return out;
}

}  // namespace

std::string SystemRenderError::display() const {
  switch (kind) {
    case Kind::Usage:
      return "usage error: " + message;
    case Kind::ProfileParse:
      return "profile parse error: " + message;
    case Kind::ProfileValidation:
      return "profile validation error: " + message;
    case Kind::Topology:
      return "topology error: " + message;
    case Kind::Io:
      return "I/O error: " + message;
  }
  return message;
}

std::vector<WorkloadInstance> expand_workload_instances(
    const std::vector<WorkloadEntry>& workloads) {
  std::size_t total = 0;
  for (const auto& w : workloads)
    total += w.replicas;
  std::vector<WorkloadInstance> out;
  out.reserve(total);
  for (const auto& w : workloads)
    for (std::size_t r = 0; r < w.replicas; ++r)
      out.push_back(WorkloadInstance{w.name, r, w.role});
  return out;
}

std::expected<CpuPools, SystemRenderError> placement_pools(const PlacementConfig& placement,
                                                           const NumaTopology& topology) {
  // Only the SMT strategy needs the siblings; the others never read them.
  SmtSiblings siblings;
  if (placement.strategy == k_smt_strategy) {
    auto found = placement_smt_siblings(placement, topology);
    if (!found)
      return fail(Kind::Topology, std::move(found.error()));
    siblings = std::move(*found);
  }
  auto pools = compute_pools_for_strategy(placement.strategy, topology, placement.scale_pct,
                                          placement.hk_per_numa_min, siblings);
  if (!pools)
    return fail(Kind::ProfileValidation, std::move(pools.error()));
  return std::move(*pools);
}

std::expected<RenderResult, SystemRenderError> render_from_str(
    std::string_view text, const std::optional<KubernetesSettings>& cluster) {
  const auto registry = runner_impl::build_registry();
  auto profile = parse(text);
  if (!profile)
    return std::unexpected(profile.error());
  const PlacementConfig& placement = placement_of(*profile);

  auto topology = resolve_topology({placement.topology_snapshot}, placement.cpuset_limit);
  if (!topology)
    return fail(Kind::Topology, std::move(topology.error()));
  auto pools = placement_pools(placement, *topology);
  if (!pools)
    return std::unexpected(std::move(pools.error()));

  RenderResult result;
  std::vector<ClusterPlacement> placements;
  std::vector<ClusterPlacement>* wanted = cluster ? &placements : nullptr;
  auto pods = std::visit(
      [&](const auto& p) -> std::expected<std::vector<PlannedPod>, SystemRenderError> {
        result.profile_name = p.name;
        result.backend = p.backend;
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, SimulationProfile>)
          return plan_simulation(p, *pools, registry, wanted);
        else
          return plan_variants(p, *pools, registry, wanted);
      },
      *profile);
  if (!pods)
    return std::unexpected(pods.error());
  auto yaml = cluster ? cluster_pods_to_yaml(*pods, placements, *cluster) : pods_to_yaml(*pods);
  if (!yaml)
    return std::unexpected(yaml.error());
  result.pods = std::move(*pods);
  result.yaml = std::move(*yaml);
  return result;
}

std::expected<RenderResult, SystemRenderError> render_from_path(
    const std::filesystem::path& path, const std::optional<KubernetesSettings>& cluster) {
  auto text = read_profile(path);
  if (!text)
    return std::unexpected(text.error());
  return render_from_str(*text, cluster);
}

std::expected<TemplateRenderResult, SystemRenderError> render_template_from_str(
    std::string_view text) {
  const auto registry = runner_impl::build_registry();
  auto profile = parse(text);
  if (!profile)
    return std::unexpected(profile.error());

  TemplateRenderResult result;
  if (const auto* sim = std::get_if<SimulationProfile>(&*profile)) {
    result.placement = sim->placement;
    result.profile_name = sim->name;
    result.backend = sim->backend;
    const auto first_by_name = first_workload_by_name(sim->workloads);
    WorkloadPlans plans(sim->workloads, registry);
    for (const auto& instance : expand_workload_instances(sim->workloads)) {
      const std::size_t index = first_by_name.at(instance.workload_name);
      auto plan = plans.get(index);
      if (!plan)
        return std::unexpected(plan.error());
      result.templates.push_back(TemplatePod{
          workload_pod(*sim, sim->workloads[index], instance.replica_index, **plan, (*plan)->env),
          instance.workload_name, instance.replica_index, instance.role});
    }
    return result;
  }

  const auto& variant_profile = std::get<RunnerVariantRenderProfile>(*profile);
  result.placement = variant_profile.placement;
  result.profile_name = variant_profile.name;
  result.backend = variant_profile.backend;
  auto variants = expand_variants(variant_profile.runner, variant_profile.variants, registry);
  if (!variants)
    return fail(Kind::ProfileValidation, std::move(variants.error()));
  const std::string tool = resolve_tool_name(variant_profile.runner, registry);
  for (std::size_t i = 0; i < variants->size(); ++i) {
    const std::string& variant = (*variants)[i];
    auto env = resolve_workload_env(variant_profile.runner, variant, {}, registry);
    if (!env)
      return fail(Kind::ProfileValidation, std::move(env.error()));
    result.templates.push_back(
        TemplatePod{variant_pod(variant_profile, variant, tool, PodEnv(*env)), variant, i,
                    WorkloadRole::Mixed});
  }
  return result;
}

std::expected<TemplateRenderResult, SystemRenderError> render_template_from_path(
    const std::filesystem::path& path) {
  auto text = read_profile(path);
  if (!text)
    return std::unexpected(text.error());
  return render_template_from_str(*text);
}

}  // namespace tarnwell::system
