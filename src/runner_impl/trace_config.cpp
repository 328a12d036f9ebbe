/*
 * Turns tracing settings from the command line and environment into the concrete perf event list
 * for a run. parse_cli_and_env gathers the raw texts. resolve_profile maps profile, tier and
 * add-ons onto the built-in tables below. evaluate_missing then trims that selection by what a
 * host probe reports, and build_runtime_user_events and compose_final_events merge in userspace
 * events according to the trace mode. The tables are function-local statics of string views over
 * literals, so lookups return views that live for the whole program, and the listing functions
 * read the same tables for --trace-list.
 */
#include "runner_impl/trace_config.hpp"

#include <array>

#include <fmt/format.h>

#include "shared/env.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {
namespace {

// One named group of tracepoints in a profile: `required` names go to the resolution's required
// list, `best_effort` names to its best-effort list.
struct Layer {
  std::string_view name;
  std::vector<std::string_view> required;
  std::vector<std::string_view> best_effort;
};

// A tier names the layers it pulls in, in the order their tracepoints are appended; the names are
// looked up among the chosen profile's layers.
struct Tier {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> layers;
};

// An optional extra whose tracepoints are only ever best-effort.
struct Addon {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> best_effort;
};

// A profile owns the layers that tiers refer to and the add-ons that may be requested by name.
struct Profile {
  std::string_view name;
  std::string_view description;
  std::vector<Layer> layers;
  std::vector<Addon> addons;
};

const std::vector<Tier>& tiers() {
  // Each tier extends the previous one, so "max" yields micro_base, micro_plus and mono_base in
  // that order.
  static const std::vector<Tier> table = {
      {"min", "micro_base only", {"micro_base"}},
      {"med", "micro_base + micro_plus", {"micro_base", "micro_plus"}},
      {"max", "micro_base + micro_plus + mono_base", {"micro_base", "micro_plus", "mono_base"}},
  };
  return table;
}

const std::vector<Profile>& profiles() {
  // Only the generic profile exists. Several add-ons repeat tracepoints from the layers
  // (block_full and mono_base both hold block:block_rq_issue), so a resolution's best-effort list
  // can hold the same name twice.
  static const std::vector<Profile> table = {{
      "generic",
      "Generic tracing profile for modern Linux kernels.",
      {
          {"micro_base",
           {"sched:sched_switch", "sched:sched_wakeup"},
           {"sched:sched_wakeup_new", "kmem:mm_page_alloc", "kmem:mm_page_free"}},
          {"micro_plus",
           {},
           {"irq:irq_handler_entry", "irq:irq_handler_exit", "softirq:softirq_entry",
            "softirq:softirq_exit", "softirq:softirq_raise", "timer:timer_start",
            "timer:timer_expire_entry", "timer:timer_expire_exit", "hrtimer:hrtimer_start",
            "hrtimer:hrtimer_expire_entry", "hrtimer:hrtimer_expire_exit",
            "workqueue:workqueue_execute_start", "workqueue:workqueue_execute_end",
            "sched:sched_stat_wait", "sched:sched_stat_iowait", "sched:sched_stat_blocked",
            "sched:sched_stat_runtime", "rcu:rcu_utilization"}},
          {"mono_base",
           {},
           {"vmscan:mm_vmscan_direct_reclaim_begin", "vmscan:mm_vmscan_direct_reclaim_end",
            "vmscan:mm_vmscan_kswapd_wake", "vmscan:mm_vmscan_kswapd_sleep", "block:block_rq_issue",
            "block:block_rq_complete", "writeback:writeback_start", "writeback:writeback_written",
            "writeback:writeback_queue", "writeback:writeback_exec", "net:net_dev_queue",
            "net:net_dev_xmit", "net:netif_receive_skb", "power:cpu_idle", "power:cpu_frequency"}},
      },
      {
          {"futex",
           "Synchronization/hand-off proxy (IPC-like). Disabled by default.",
           {"futex:futex_wait", "futex:futex_wake", "futex:futex_wait_queue", "futex:futex_wake_op",
            "futex:futex_requeue", "futex:futex_cmp_requeue", "futex:futex_waitv"}},
          {"syscalls_min",
           "Minimal syscall tracing (high volume).",
           {"raw_syscalls:sys_enter", "raw_syscalls:sys_exit"}},
          {"block_full",
           "Expanded block layer visibility.",
           {"block:block_rq_insert", "block:block_rq_issue", "block:block_rq_complete",
            "block:block_rq_requeue"}},
          {"net_full",
           "Expanded network stack visibility.",
           {"net:net_dev_queue", "net:net_dev_xmit", "net:netif_receive_skb", "net:netif_rx"}},
          {"mm_pressure_full",
           "Expanded memory pressure/reclaim visibility.",
           {"vmscan:mm_vmscan_direct_reclaim_begin", "vmscan:mm_vmscan_direct_reclaim_end",
            "vmscan:mm_vmscan_kswapd_wake", "vmscan:mm_vmscan_kswapd_sleep", "kmem:mm_page_alloc",
            "kmem:mm_page_free"}},
          {"fs_ext4",
           "Ext4-specific filesystem tracepoints.",
           {"ext4:ext4_sync_file_enter", "ext4:ext4_sync_file_exit", "ext4:ext4_writepages"}},
          {"fs_xfs",
           "XFS-specific filesystem tracepoints (best-effort).",
           {"xfs:xfs_log_force", "xfs:xfs_buf_submit", "xfs:xfs_file_read", "xfs:xfs_file_write"}},
          {"power_full",
           "Expanded power/idle/frequency visibility.",
           {"power:cpu_idle", "power:cpu_frequency", "power:cpu_idle_enter",
            "power:cpu_idle_exit"}},
      },
  }};
  return table;
}

// Copies each view into an owned string; the views point at literals, so they are valid while
// being copied.
void append(std::vector<std::string>& to, const std::vector<std::string_view>& from) {
  for (auto name : from)
    to.emplace_back(name);
}

// The text of `cli_value` when present and not empty, else the variable, else `fallback`.
std::string pick(const std::optional<std::string>& cli_value, const shared::EnvMap& env,
                 const std::string& key, std::string_view fallback) {
  // A present but empty command-line text counts as absent, whereas a variable set to the empty
  // string is returned as it is.
  if (cli_value && !cli_value->empty())
    return *cli_value;
  const auto it = env.find(key);
  return it != env.end() ? it->second : std::string(fallback);
}

}  // namespace

std::string_view trace_mode_name(TraceMode mode) {
  switch (mode) {
    case TraceMode::Os:
      return "os";
    case TraceMode::OsUser:
      return "os+user";
    case TraceMode::User:
      return "user";
  }
  return "os";
}

std::string TraceContractError::display() const {
  switch (kind) {
    case Kind::UnknownTraceMode:
      return fmt::format("Unknown TRACE_MODE: {}", value);
    case Kind::UnknownCallgraph:
      return fmt::format("Unknown PERF_CALLGRAPH: {}", value);
    case Kind::UserspaceRequiresMode:
      return "Userspace tracing requires TRACE_MODE=os+user or TRACE_MODE=user";
    case Kind::UserModeRequiresEvents:
      return "TRACE_MODE=user requires userspace sampling or probes";
  }
  return {};
}

TraceConfig parse_cli_and_env(const TraceCliArgs& cli, const shared::EnvMap& env) {
  TraceConfig config;
  config.profile = pick(cli.profile, env, "TRACE_PROFILE", "generic");
  config.tier = pick(cli.tier, env, "TRACE_TIER", "");
  // Unlike the profile, an empty tier from either source becomes "min" here; an empty profile
  // stays empty until resolve_profile maps it to "generic".
  if (config.tier.empty())
    config.tier = "min";
  config.addons_raw = pick(cli.addons, env, "TRACE_ADDONS", "");
  // Add-on names are lower-cased at parse time because the registry compares them exactly and
  // resolve_profile does not normalise them again.
  config.addons = parse_addons(config.addons_raw);
  config.events_raw = pick(cli.events, env, "EVENTS", "");
  config.events = parse_csv(config.events_raw);
  // Strict is on when either source asks for it; the command line cannot switch it off.
  config.strict = cli.strict || shared::env_flag(env, "TRACE_STRICT");
  // Mode, probes, user event and call graph come from the environment only and are stored
  // unchecked; normalize_trace_mode and build_runtime_user_events validate them later.
  config.trace_mode = shared::env_or(env, "TRACE_MODE", "os");
  config.perf_probes = shared::env_or(env, "PERF_PROBES", "");
  config.perf_user_event = shared::env_or(env, "PERF_USER_EVENT", "");
  config.perf_callgraph = shared::env_or(env, "PERF_CALLGRAPH", "off");
  return config;
}

std::vector<std::string> parse_csv(std::string_view text) {
  std::vector<std::string> pieces;
  // Example: " a, ,b," yields "a" and "b", because the blank middle piece and the empty tail after
  // the last comma are dropped. An empty text yields one empty piece, which is dropped, so the
  // result is empty.
  while (true) {
    const auto comma = text.find(',');
    const auto piece = shared::trim_white_space(text.substr(0, comma));
    if (!piece.empty())
      pieces.emplace_back(piece);
    // The piece after the final comma is stored before this test, so text after the last comma is
    // not lost.
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::vector<std::string> parse_addons(std::string_view text) {
  auto pieces = parse_csv(text);
  for (auto& piece : pieces)
    piece = shared::ascii_lower(piece);
  return pieces;
}

TraceProfileResolution resolve_profile(const TraceConfig& config) {
  // The emptiness test comes before trimming, so a name of blanks only stays unknown.
  const std::string profile = config.profile.empty()
                                  ? std::string("generic")
                                  : shared::ascii_lower(shared::trim_white_space(config.profile));
  // Both names are trimmed and lower-cased here, so " Med " resolves to "med"; add-ons were
  // already lower-cased by parse_addons.
  const std::string tier = config.tier.empty()
                               ? std::string("min")
                               : shared::ascii_lower(shared::trim_white_space(config.tier));
  return resolve_profile_from_registry(profile, tier, config.addons, config.events);
}

TraceProfileResolution resolve_profile_from_registry(std::string_view profile,
                                                     std::string_view tier,
                                                     const std::vector<std::string>& addons,
                                                     const std::vector<std::string>& events) {
  TraceProfileResolution r;
  // Explicit events bypass the registry: they all become required, nothing is best-effort, and
  // profile, tier and add-ons are neither checked nor recorded.
  if (!events.empty()) {
    r.profile = "(explicit)";
    r.tier = "(explicit)";
    r.required = events;
    return r;
  }
  r.profile = std::string(profile);
  r.tier = std::string(tier);
  r.requested_addons = addons;

  const Profile* found_profile = nullptr;
  // Linear scan that keeps the last match; the names in the tables are distinct, so at most one
  // matches.
  for (const auto& p : profiles())
    if (p.name == profile)
      found_profile = &p;
  // An unknown profile returns at once, so the tier goes unchecked and only one error is reported.
  if (found_profile == nullptr) {
    r.errors.push_back(fmt::format("Unknown TRACE_PROFILE: {}", profile));
    return r;
  }
  const Tier* found_tier = nullptr;
  for (const auto& t : tiers())
    if (t.name == tier)
      found_tier = &t;
  if (found_tier == nullptr) {
    r.errors.push_back(fmt::format("Unknown TRACE_TIER: {}", tier));
    return r;
  }

  // Example: tier "med" yields layers micro_base and micro_plus, two required sched events and 3 +
  // 18 = 21 best-effort tracepoints.
  for (auto layer_name : found_tier->layers) {
    const Layer* layer = nullptr;
    for (const auto& l : found_profile->layers)
      if (l.name == layer_name)
        layer = &l;
    // A layer the tier names but the profile lacks is reported and skipped. The other layers still
    // resolve, so the result carries partial lists alongside the error.
    if (layer == nullptr) {
      r.errors.push_back(
          fmt::format("Profile '{}' missing layer: {}", found_profile->name, layer_name));
      continue;
    }
    r.layers.emplace_back(layer_name);
    append(r.required, layer->required);
    append(r.best_effort, layer->best_effort);
  }
  // Add-ons resolve in request order and duplicates are kept, so an add-on requested twice appends
  // its tracepoints twice. requested_addons keeps every name asked for, while addons receives only
  // the known ones, and an unknown name does not stop the rest.
  for (const auto& name : addons) {
    const Addon* addon = nullptr;
    for (const auto& a : found_profile->addons)
      if (a.name == name)
        addon = &a;
    if (addon == nullptr) {
      r.errors.push_back(fmt::format("Unknown TRACE_ADDON: {}", name));
      continue;
    }
    r.addons.push_back(name);
    append(r.best_effort, addon->best_effort);
  }
  return r;
}

MissingEvaluation evaluate_missing(const std::vector<std::string>& required,
                                   const std::vector<std::string>& best_effort, bool strict,
                                   const TracepointProbeFn& probe) {
  MissingEvaluation result;
  // The probe is not called for an empty list, so it never receives an empty request.
  if (!required.empty())
    result.missing_required = probe(required);
  if (!best_effort.empty())
    result.missing_best_effort = probe(best_effort);
  // Required tracepoints are enabled even when the probe reports some of them missing; acting on
  // missing_required is left to the caller. In strict mode one missing name of either kind keeps
  // every best-effort name out.
  result.enabled = required;
  if (strict) {
    if (result.missing_required.empty() && result.missing_best_effort.empty())
      result.enabled.insert(result.enabled.end(), best_effort.begin(), best_effort.end());
    return result;
  }
  // Reported names are matched by value: a duplicate listed twice is missing both times.
  for (const auto& name : best_effort) {
    bool missing = false;
    for (const auto& m : result.missing_best_effort)
      if (m == name)
        missing = true;
    if (!missing)
      result.enabled.push_back(name);
  }
  return result;
}

std::expected<TraceMode, TraceContractError> normalize_trace_mode(
    std::optional<std::string_view> text) {
  // Example: " OS+User " trims and lower-cases to "os+user" and gives OsUser; an absent or empty
  // text gives Os without error.
  const std::string mode = (!text || text->empty())
                               ? std::string("os")
                               : shared::ascii_lower(shared::trim_white_space(*text));
  if (mode == "os")
    return TraceMode::Os;
  if (mode == "os+user")
    return TraceMode::OsUser;
  if (mode == "user")
    return TraceMode::User;
  // The error carries the normalised text, not the original one.
  return std::unexpected(TraceContractError{TraceContractError::Kind::UnknownTraceMode, mode});
}

std::expected<RuntimeUserEvents, TraceContractError> build_runtime_user_events(
    TraceMode mode, std::string_view user_event, std::string_view callgraph,
    std::string_view probes) {
  const auto probe_list = parse_csv(probes);
  const auto event = shared::trim_white_space(user_event);
  RuntimeUserEvents result;
  // In os mode any userspace request is a contradiction. It is checked before the call graph, so
  // the call-graph text is ignored entirely in this mode.
  if (mode == TraceMode::Os) {
    if (!event.empty() || !probe_list.empty())
      return std::unexpected(
          TraceContractError{TraceContractError::Kind::UserspaceRequiresMode, {}});
    return result;
  }
  // The user event is placed before the probes, and the probes keep their CSV order and case.
  if (!event.empty())
    result.events.emplace_back(event);
  result.events.insert(result.events.end(), probe_list.begin(), probe_list.end());
  // An empty call graph means "off". A text of blanks only is not empty, trims to the empty name
  // and is reported as an unknown call graph.
  const std::string graph = shared::ascii_lower(
      shared::trim_white_space(callgraph.empty() ? std::string_view("off") : callgraph));
  // Only fp, dwarf and lbr set a call graph; "off" leaves it unset.
  if (graph == "fp" || graph == "dwarf" || graph == "lbr")
    result.callgraph = graph;
  else if (graph != "off")
    return std::unexpected(TraceContractError{TraceContractError::Kind::UnknownCallgraph, graph});
  // This is checked after the call graph, so a bad call graph is reported first even when user
  // mode also has no events.
  if (mode == TraceMode::User && result.events.empty())
    return std::unexpected(
        TraceContractError{TraceContractError::Kind::UserModeRequiresEvents, {}});
  return result;
}

std::vector<std::string> compose_final_events(TraceMode mode,
                                              const std::vector<std::string>& enabled_tracepoints,
                                              const std::vector<std::string>& user_events) {
  // In os+user mode the tracepoints come first and the userspace events follow; duplicates are not
  // removed.
  switch (mode) {
    case TraceMode::Os:
      return enabled_tracepoints;
    case TraceMode::User:
      return user_events;
    case TraceMode::OsUser: {
      auto all = enabled_tracepoints;
      all.insert(all.end(), user_events.begin(), user_events.end());
      return all;
    }
  }
  // Reached only for a value outside the enumerators, which is treated like os.
  return enabled_tracepoints;
}

std::expected<shared::CpuSet, std::string> resolve_trace_cpus(
    const std::vector<int32_t>& load_cpus, const std::vector<int32_t>& measurement_cpus) {
  // Fails only when the two inputs together name no CPU.
  auto cpus = shared::union_cpus(load_cpus, measurement_cpus);
  if (cpus.empty())
    return std::unexpected(std::string("TRACE_CPUS resolves to an empty list"));
  return cpus;
}

std::expected<std::vector<std::string>, std::string> parse_extra_args(std::string_view text) {
  // An empty text yields no words without calling the splitter; a text of blanks only still goes
  // to it.
  if (text.empty())
    return std::vector<std::string>{};
  return shared::split_shell_words(text);
}

std::vector<TraceListEntry> list_profiles() {
  std::vector<TraceListEntry> out;
  for (const auto& p : profiles())
    out.push_back({std::string(p.name), std::string(p.description)});
  return out;
}

std::vector<TraceListEntry> list_tiers() {
  std::vector<TraceListEntry> out;
  for (const auto& t : tiers())
    out.push_back({std::string(t.name), std::string(t.description)});
  return out;
}

std::vector<TraceListEntry> list_addons(std::string_view profile) {
  std::vector<TraceListEntry> out;
  // The profile name is matched exactly, with no trimming or lower-casing, so an unknown name
  // gives an empty list.
  for (const auto& p : profiles())
    if (p.name == profile)
      for (const auto& a : p.addons)
        out.push_back({std::string(a.name), std::string(a.description)});
  return out;
}

std::vector<std::string> trace_list_lines() {
  // Names are padded to ten columns (fourteen for add-ons) and left-aligned, as fmt does for
  // strings, e.g. "  min        - micro_base only".
  std::vector<std::string> lines = {"Trace profiles:"};
  for (const auto& e : list_profiles())
    lines.push_back(fmt::format("  {:10} - {}", e.name, e.description));
  lines.emplace_back("");
  lines.emplace_back("Trace tiers:");
  for (const auto& e : list_tiers())
    lines.push_back(fmt::format("  {:10} - {}", e.name, e.description));
  lines.emplace_back("");
  lines.emplace_back("Trace add-ons (generic profile):");
  // Add-ons are listed for the generic profile only, whatever profile a run selects.
  for (const auto& e : list_addons("generic"))
    lines.push_back(fmt::format("  {:14} - {}", e.name, e.description));
  return lines;
}

}  // namespace tarnwell::runner_impl
