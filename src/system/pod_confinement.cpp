/*
 * Gives real-time containers a cgroup v1 RT budget and starts kube-play pods confined to it.
 * prepare_rt_budget runs once per apply: it converts every budget into the root's period, shares
 * what remains free among the real-time containers (at most a tenth of the period each) and raises
 * podman's parent cgroup to cover them. pod_confinement turns that result plus the pod's env into
 * per-pod settings. play_confined_pod creates the pod stopped, writes the pod cgroup's budget,
 * initialises and updates each container, then starts the pod, removing it on any failure.
 * check_own_rt_budget covers runners started on the host.
 */
#include "system/pod_confinement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "shared/fs.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"
#include "system/podman_tool.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

// The period every budget is compared in; the kernel compares runtime/period ratios.
std::optional<int64_t> read_period(const fs::path& dir) {
  // Reads at most 4096 bytes. An unreadable, unparsable or non-positive period gives nullopt, and
  // callers fall back to another period.
  auto text = shared::read_file(dir / "cpu.rt_period_us", 4096);
  if (!text)
    return std::nullopt;
  auto value = shared::parse_rt_value(*text);
  return value && *value > 0 ? value : std::nullopt;
}

// A budget in `period` terms: -1 (no limit) is the whole period; another period is scaled.
int64_t in_period(int64_t runtime, std::optional<int64_t> own_period, int64_t period) {
  // Example: a runtime of 50000 under its own period of 500000 becomes 100000 in a 1000000 period.
  // Multiplying before dividing keeps the integer precision.
  if (runtime < 0)
    return period;
  if (!own_period || *own_period == period)
    return runtime;
  return runtime * period / *own_period;
}

// What the child cgroups of `dir` hold, in `period` terms; `skip` (a child name) left out.
int64_t children_runtime(const fs::path& dir, int64_t period, std::string_view skip = {}) {
  // Only direct children are summed. A directory error ends the walk with the partial sum, and a
  // child without a readable runtime adds nothing.
  int64_t sum = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->path().filename() == skip)
      continue;
    if (auto runtime = shared::read_rt_runtime_us(it->path()))
      sum += in_period(*runtime, read_period(it->path()), period);
  }
  return sum;
}

// cgroupfs files take one write of the whole value; O_TRUNC keeps a fabricated tree's plain file
// exact. The kernel's refusal (EINVAL: the parent's budget is too small) comes back as the
// system's text.
std::expected<void, std::string> write_rt_runtime(const fs::path& dir, int64_t runtime) {
  const fs::path file = dir / "cpu.rt_runtime_us";
  shared::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(
        fmt::format("cannot open {}: {}", file.string(), shared::errno_text(errno)));
  if (auto written = shared::write_all(fd.get(), std::to_string(runtime)); !written)
    return std::unexpected(
        fmt::format("cannot write {} to {}: {}", runtime, file.string(), written.error()));
  // The fd is released and closed here, so an error reported by close is returned instead of lost
  // in the destructor.
  if (::close(fd.release()) != 0)
    return std::unexpected(fmt::format("cannot write {} to {}: {}", runtime, file.string(),
                                       shared::errno_text(errno)));
  return {};
}

ExecError io_error(std::string message) {
  return ExecError{ExecError::Kind::Io, std::move(message)};
}

// The cgroup directory a "/a/b" path (as podman or /proc report it) names under `cpu_root`;
// nullopt for a path that would leave it.
std::optional<fs::path> cgroup_dir(const fs::path& cpu_root, std::string_view path) {
  // Leading slashes are stripped, so "/" or "" names the root itself and "/a/b" names
  // cpu_root/a/b. Anything is_safe_relative_path refuses gives nullopt.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  if (path.empty())
    return cpu_root;
  if (!shared::is_safe_relative_path(path))
    return std::nullopt;
  return cpu_root / path;
}

}  // namespace

bool has_rt_group_scheduling(const fs::path& cpu_root) {
  std::error_code ec;
  // A stat error counts as no RT group scheduling.
  return fs::exists(cpu_root / "cpu.rt_runtime_us", ec);
}

bool is_realtime_role(const std::optional<std::string>& role) {
  // An absent role compares unequal to both strings and gives false.
  return role == "measurement" || role == "mixed";
}

std::expected<RtBudget, std::string> prepare_rt_budget(const fs::path& cpu_root,
                                                       std::size_t realtime_containers) {
  RtBudget out;
  if (realtime_containers == 0 || !has_rt_group_scheduling(cpu_root))
    return out;
  out.applies = true;
  // A period of 1000000 us is assumed when the root's cannot be read.
  const int64_t period = read_period(cpu_root).value_or(1000000);
  auto root_runtime = shared::read_rt_runtime_us(cpu_root);
  if (!root_runtime)
    return std::unexpected(root_runtime.error());
  // A root runtime of -1 (unlimited) counts as the whole period.
  const int64_t root = in_period(*root_runtime, period, period);

  const fs::path parent = cpu_root / k_podman_parent_cgroup;
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    // podman makes it with its first container; made here it is the same cgroup.
    fs::create_directory(parent, ec);
    if (ec)
      return std::unexpected(
          fmt::format("cannot create the cgroup {}: {}", parent.string(), ec.message()));
  }
  auto current = shared::read_rt_runtime_us(parent);
  if (!current)
    return std::unexpected(current.error());
  // `others` covers the root's children except podman's cgroup; `held` covers podman's existing
  // children. The root's own tasks are not subtracted.
  const int64_t others = children_runtime(cpu_root, period, k_podman_parent_cgroup);
  const int64_t held = children_runtime(parent, period);
  const int64_t free = root - others - held;
  const auto n = static_cast<int64_t>(realtime_containers);
  // A tenth of the period each is ample for a measurement (cyclictest wakes for microseconds a
  // millisecond) and leaves budget for the next apply's pods while these pods still exist.
  out.container_runtime_us = free > 0 ? std::min(free / n, period / 10) : 0;
  // A free of zero or less yields 0, so it always reaches this refusal.
  if (out.container_runtime_us < k_min_container_rt_runtime_us) {
    return std::unexpected(fmt::format(
        "RT group scheduling is on ({}/cpu.rt_runtime_us) and {} real-time container{} need at "
        "least {} us each, but podman's cgroup {} can get only {} us of the host's {} us per {} "
        "us ({} us are held by other cgroups, {} us by podman's existing containers)",
        cpu_root.string(), n, n == 1 ? "" : "s", k_min_container_rt_runtime_us,
        k_podman_parent_cgroup, free > 0 ? free : 0, root, period, others, held));
  }
  const int64_t wanted = held + n * out.container_runtime_us;
  const int64_t before = in_period(*current, read_period(parent), period);
  // The parent's budget is only ever raised, never lowered, and `change` is recorded only when
  // something was written.
  if (before < wanted) {
    if (auto written = write_rt_runtime(parent, wanted); !written)
      return std::unexpected(fmt::format("cannot give podman's cgroup {} a real-time budget: {}",
                                         k_podman_parent_cgroup, written.error()));
    out.change = RtBudgetChange{std::string(k_podman_parent_cgroup), before, wanted};
  }
  return out;
}

std::string rt_budget_warning(const RtBudget& budget) {
  if (!budget.change)
    return "";
  return fmt::format(
      "WARNING: gave podman's cgroup {} a real-time budget of {} us (cpu.rt_runtime_us, was {}) "
      "so measurement pods can run SCHED_FIFO",
      budget.change->cgroup, budget.change->after_us, budget.change->before_us);
}

std::string rt_refusal_message(std::string_view error) {
  return fmt::format(
      "measurement pods would run without real-time priority, so none was started: {}", error);
}

PodConfinement pod_confinement(const shared::EnvMap& env, bool realtime, const RtBudget& budget,
                               const fs::path& cpu_root) {
  PodConfinement c;
  c.cpuset = derive_cpuset(env);
  // A non-real-time pod, or a host where the budget does not apply, leaves rt_runtime_us empty, so
  // no runtime is given.
  if (realtime && budget.applies)
    c.rt_runtime_us = budget.container_runtime_us;
  c.cpu_cgroup_root = cpu_root;
  return c;
}

std::vector<std::string> podman_create_confinement_args(const PodConfinement& c) {
  if (!c.rt_runtime_us)
    return {};
  return {fmt::format("--cpu-rt-runtime={}", *c.rt_runtime_us)};
}

namespace {

// The steps after `podman kube play --start=false`; a non-zero status or an error ends them.
std::expected<int32_t, ExecError> confine_and_start(CommandExecutor& executor,
                                                    const std::string& pod_name,
                                                    const PodConfinement& c) {
  auto listed = executor.run_capture(podman::list_pod_containers(pod_name));
  if (!listed)
    return std::unexpected(listed.error());
  if (listed->status != 0)
    return listed->status;
  const std::vector<std::string> containers = podman::app_containers_from_ps(*listed);

  // The pod cgroup receives the budget of all its containers before any update, because a
  // container's --cpu-rt-runtime is refused while its parent holds none. An empty cgroup text is
  // rejected even though cgroup_dir would map it to the root.
  if (c.rt_runtime_us && !containers.empty()) {
    auto cgroup = executor.run_capture(podman::inspect_pod_cgroup(pod_name));
    if (!cgroup)
      return std::unexpected(cgroup.error());
    if (cgroup->status != 0)
      return cgroup->status;
    const auto dir = cgroup_dir(c.cpu_cgroup_root, cgroup->stdout_text);
    if (!dir || cgroup->stdout_text.empty())
      return std::unexpected(
          io_error(fmt::format("podman reported no usable cgroup for pod {}: "
                               "'{}'",
                               pod_name, cgroup->stdout_text)));
    const int64_t pod_budget = *c.rt_runtime_us * static_cast<int64_t>(containers.size());
    if (auto written = write_rt_runtime(*dir, pod_budget); !written)
      return std::unexpected(io_error(
          fmt::format("cannot give pod {} a real-time budget: {}", pod_name, written.error())));
  }

  // Initialised first: podman 4.3 updates only a container that runc knows.
  const bool anything_to_set = !c.cpuset.empty() || c.rt_runtime_us;
  // Each container gets init then update, and the first failure or non-zero status ends the whole
  // loop.
  for (const auto& container : containers) {
    if (!anything_to_set)
      break;
    for (const auto& argv : {podman::init_container(container),
                             podman::update_container(container, c.cpuset, c.rt_runtime_us)}) {
      // Captured: podman echoes the container's name, which says nothing to the user.
      auto status = executor.run_capture(argv);
      if (!status)
        return std::unexpected(status.error());
      if (status->status != 0)
        return status->status;
    }
  }
  // The pod is started even when there was nothing to set.
  auto started = executor.run_capture(podman::start_pod(pod_name));
  if (!started)
    return std::unexpected(started.error());
  return started->status;
}

}  // namespace

std::expected<int32_t, ExecError> play_confined_pod(CommandExecutor& executor,
                                                    const std::string& pod_file,
                                                    const std::string& pod_name,
                                                    const std::vector<std::string>& backend_args,
                                                    const PodConfinement& c) {
  auto played = executor.run(podman::kube_play_created(pod_file, backend_args));
  // A failed or non-zero kube play returns directly, with no pod removal.
  if (!played || *played != 0)
    return played;
  auto started = confine_and_start(executor, pod_name, c);
  // The removal's own result is ignored; the caller sees the failure from confine_and_start.
  if (!started || *started != 0)
    (void)executor.run(podman::rm_pod(pod_name));
  return started;
}

std::expected<void, std::string> check_own_rt_budget(const fs::path& cpu_root,
                                                     std::string_view proc_self_cgroup) {
  if (!has_rt_group_scheduling(cpu_root))
    return {};
  const auto path = shared::cgroup_v1_path(proc_self_cgroup, "cpu");
  // Without a v1 cpu entry in the text there is nothing to check.
  if (!path)
    return {};
  const auto dir = cgroup_dir(cpu_root, *path);
  if (!dir)
    return std::unexpected(fmt::format("this process's cpu cgroup '{}' is not usable", *path));
  auto runtime = shared::read_rt_runtime_us(*dir);
  if (!runtime)
    return std::unexpected(runtime.error());
  // Any non-zero runtime, including -1, passes.
  if (*runtime != 0)
    return {};
  return std::unexpected(fmt::format(
      "RT group scheduling is on and this process's cpu cgroup {} has no real-time budget "
      "({}/cpu.rt_runtime_us is 0), so the runners it starts cannot run SCHED_FIFO; give that "
      "cgroup and its parents a budget (echo N > .../cpu.rt_runtime_us, parents first) or start "
      "tarnwell from the root cpu cgroup (echo $$ > {}/cgroup.procs)",
      *path, dir->string(), cpu_root.string()));
}

}  // namespace tarnwell::system
