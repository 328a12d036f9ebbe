/*
 * Checks the trace configuration path from raw input to events. parse_cli_and_env merges
 * command-line values over environment values over defaults into a TraceConfig. resolve_profile
 * turns that into layers plus required and best-effort events, collecting name errors.
 * evaluate_missing asks a probe which events the host lacks. Further tests cover trace mode and
 * userspace event rules, the trace CPU union, extra-argument splitting and the listing text.
 */
#include "runner_impl/trace_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::runner_impl {
namespace {

using Strings = std::vector<std::string>;

// The events of the micro_base layer, which is all the default tier uses.
const Strings k_micro_base_required = {"sched:sched_switch", "sched:sched_wakeup"};
const Strings k_micro_base_best_effort = {"sched:sched_wakeup_new", "kmem:mm_page_alloc",
                                          "kmem:mm_page_free"};

// Runs the two resolution steps in order, with an empty command line by default.
TraceProfileResolution resolve_env(const shared::EnvMap& env, const TraceCliArgs& cli = {}) {
  return resolve_profile(parse_cli_and_env(cli, env));
}

TEST(ParseCliAndEnv, DefaultsAndCommandLinePrecedence) {
  const TraceConfig d = parse_cli_and_env({}, {});
  EXPECT_EQ(d.profile, "generic");
  EXPECT_EQ(d.tier, "min");
  EXPECT_EQ(d.trace_mode, "os");
  EXPECT_EQ(d.perf_callgraph, "off");
  EXPECT_EQ(d.perf_user_event, "");
  EXPECT_EQ(d.perf_probes, "");
  EXPECT_FALSE(d.strict);

  // An empty TRACE_TIER does not override the default, and EVENTS holds an entry that is only
  // blanks.
  const shared::EnvMap env = {
      {"TRACE_PROFILE", "envp"}, {"TRACE_TIER", ""},    {"TRACE_ADDONS", "Futex, net_full"},
      {"EVENTS", "a:b, ,C:D"},   {"TRACE_STRICT", "Y"}, {"TRACE_MODE", "User"},
      {"PERF_CALLGRAPH", "fp"}};
  TraceCliArgs cli;
  // An empty command-line value falls back to the environment, while the non-empty tier below wins
  // over it.
  cli.profile = "";  // empty texts do not win
  cli.tier = "max";
  const TraceConfig c = parse_cli_and_env(cli, env);
  EXPECT_EQ(c.profile, "envp");
  EXPECT_EQ(c.tier, "max");
  EXPECT_EQ(c.addons_raw, "Futex, net_full");
  // Add-ons are trimmed and lowercased, and addons_raw keeps the text as given.
  EXPECT_EQ(c.addons, (Strings{"futex", "net_full"}));
  // The blank entry is dropped, and event names keep their case.
  EXPECT_EQ(c.events, (Strings{"a:b", "C:D"}));
  EXPECT_FALSE(c.strict) << "TRACE_STRICT must be exactly y";
  // The mode is stored as written; normalize_trace_mode deals with case later.
  EXPECT_EQ(c.trace_mode, "User");
  EXPECT_EQ(c.perf_callgraph, "fp");

  cli.strict = true;
  // Command-line events replace the environment's list instead of merging with it.
  cli.events = "x:y";
  const TraceConfig s = parse_cli_and_env(cli, env);
  EXPECT_TRUE(s.strict);
  EXPECT_EQ(s.events, (Strings{"x:y"}));
}

TEST(ParseCsv, TrimsDropsEmptyKeepsOrderCaseAndDuplicates) {
  // Entries are trimmed, empty ones dropped, and order, case and repeats kept.
  EXPECT_EQ(parse_csv(" A ,,b, A,"), (Strings{"A", "b", "A"}));
  EXPECT_EQ(parse_csv(""), Strings{});
  // Add-ons are lowercased as well, so "Futex" and "FUTEX" both become "futex".
  EXPECT_EQ(parse_addons("Futex, FUTEX ,Net_Full"), (Strings{"futex", "futex", "net_full"}));
}

TEST(ResolveProfile, DefaultTierIsMicroBase) {
  const auto r = resolve_env({});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.profile, "generic");
  EXPECT_EQ(r.tier, "min");
  EXPECT_EQ(r.layers, Strings{"micro_base"});
  EXPECT_EQ(r.required, k_micro_base_required);
  EXPECT_EQ(r.best_effort, k_micro_base_best_effort);
}

TEST(ResolveProfile, TierAndProfileNames) {
  struct Case {
    shared::EnvMap env;
    std::string tier;
    Strings errors;
    std::size_t best_effort_count;
  };
  // med adds 18 best-effort events to micro_base's 3, and max adds 15 more. A tier of only blanks
  // trims to empty and is refused, while an empty string means min. With an unknown profile, only
  // the profile error is reported, even though the tier and add-on are also bad. A blank profile
  // errors but keeps tier min.
  const Case cases[] = {
      {{{"TRACE_TIER", " MED "}}, "med", {}, 3 + 18},
      {{{"TRACE_TIER", "max"}}, "max", {}, 3 + 18 + 15},
      {{{"TRACE_TIER", "\xc2\xa0Max\xe3\x80\x80"}}, "max", {}, 3 + 18 + 15},  // Unicode blanks
      {{{"TRACE_TIER", ""}}, "min", {}, 3},
      {{{"TRACE_TIER", "   "}}, "", {"Unknown TRACE_TIER: "}, 0},
      {{{"TRACE_TIER", "huge"}}, "huge", {"Unknown TRACE_TIER: huge"}, 0},
      {{{"TRACE_PROFILE", "Other"}, {"TRACE_TIER", "huge"}, {"TRACE_ADDONS", "bogus"}},
       "huge",
       {"Unknown TRACE_PROFILE: other"},
       0},
      {{{"TRACE_PROFILE", " "}}, "min", {"Unknown TRACE_PROFILE: "}, 0},
  };
  for (const auto& c : cases) {
    const auto r = resolve_env(c.env);
    // Labels each case by its first environment value.
    SCOPED_TRACE(c.env.begin()->second);
    EXPECT_EQ(r.tier, c.tier);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.best_effort.size(), c.best_effort_count);
    if (!c.errors.empty()) {
      // On any error, nothing is resolved to trace.
      EXPECT_TRUE(r.required.empty() && r.layers.empty());
    }
  }
  // Layers are listed in tier order.
  EXPECT_EQ(resolve_env({{"TRACE_TIER", "max"}}).layers,
            (Strings{"micro_base", "micro_plus", "mono_base"}));
}

TEST(ResolveProfile, AddOnsAppendBestEffortAndCollectErrors) {
  const auto r = resolve_env({{"TRACE_ADDONS", "Futex, bogus,syscalls_min,also_bad"}});
  // All requested add-ons are kept in lowercase, but only known ones resolve. Each unknown one
  // adds its own error, in order.
  EXPECT_EQ(r.requested_addons, (Strings{"futex", "bogus", "syscalls_min", "also_bad"}));
  EXPECT_EQ(r.addons, (Strings{"futex", "syscalls_min"}));
  EXPECT_EQ(r.errors, (Strings{"Unknown TRACE_ADDON: bogus", "Unknown TRACE_ADDON: also_bad"}));
  EXPECT_EQ(r.required, k_micro_base_required);
  Strings expected = k_micro_base_best_effort;
  // Add-on events follow the tier's best-effort events in add-on order: seven futex events, then
  // the two raw syscall events.
  for (const char* name : {"futex:futex_wait", "futex:futex_wake", "futex:futex_wait_queue",
                           "futex:futex_wake_op", "futex:futex_requeue", "futex:futex_cmp_requeue",
                           "futex:futex_waitv", "raw_syscalls:sys_enter", "raw_syscalls:sys_exit"})
    expected.emplace_back(name);
  EXPECT_EQ(r.best_effort, expected);

  // Duplicates across tier and add-on are kept.
  const auto dup = resolve_env({{"TRACE_TIER", "max"}, {"TRACE_ADDONS", "block_full"}});
  // block_rq_issue comes once from the max tier and once from block_full.
  EXPECT_EQ(std::count(dup.best_effort.begin(), dup.best_effort.end(), "block:block_rq_issue"), 2);
}

TEST(ResolveProfile, ExplicitEventsWinOutright) {
  // With EVENTS set, the bad tier, profile and add-ons are never checked, and every explicit event
  // becomes required.
  const auto r = resolve_env({{"EVENTS", "sched:sched_switch, ,irq:irq_handler_entry"},
                              {"TRACE_TIER", "bogus"},
                              {"TRACE_PROFILE", "nope"},
                              {"TRACE_ADDONS", "bad"}});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.profile, "(explicit)");
  EXPECT_EQ(r.tier, "(explicit)");
  EXPECT_EQ(r.required, (Strings{"sched:sched_switch", "irq:irq_handler_entry"}));
  EXPECT_TRUE(r.best_effort.empty() && r.addons.empty() && r.requested_addons.empty() &&
              r.layers.empty());
}

// One host setup: the events it lacks and what evaluate_missing should report.
struct MissingCase {
  const char* name;
  bool strict;
  Strings missing;  // what the host lacks
  Strings missing_required, missing_best_effort, enabled;
};

TEST(EvaluateMissing, StrictAndNonStrict) {
  const Strings req = {"r:1", "r:2"}, best = {"b:1", "b:2", "b:3"};
  // Without strict, everything stays enabled except missing best-effort events, and a missing
  // required event still stays enabled. With strict, only the required events are enabled.
  const MissingCase cases[] = {
      {"nothing missing", false, {}, {}, {}, {"r:1", "r:2", "b:1", "b:2", "b:3"}},
      {"nothing missing, strict", true, {}, {}, {}, {"r:1", "r:2", "b:1", "b:2", "b:3"}},
      {"best-effort missing", false, {"b:2"}, {}, {"b:2"}, {"r:1", "r:2", "b:1", "b:3"}},
      {"best-effort missing, strict", true, {"b:2"}, {}, {"b:2"}, {"r:1", "r:2"}},
      {"required missing", false, {"r:2"}, {"r:2"}, {}, {"r:1", "r:2", "b:1", "b:2", "b:3"}},
      {"required missing, strict", true, {"r:2"}, {"r:2"}, {}, {"r:1", "r:2"}},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The probe reports the names from its list that the host lacks, and counts its calls.
    const auto probe = [&](const Strings& names) {
      ++calls;
      Strings out;
      for (const auto& n : names)
        if (std::find(c.missing.begin(), c.missing.end(), n) != c.missing.end())
          out.push_back(n);
      return out;
    };
    const auto r = evaluate_missing(req, best, c.strict, probe);
    EXPECT_EQ(r.missing_required, c.missing_required) << c.name;
    EXPECT_EQ(r.missing_best_effort, c.missing_best_effort) << c.name;
    EXPECT_EQ(r.enabled, c.enabled) << c.name;
    // The required list and the best-effort list are probed once each.
    EXPECT_EQ(calls, 2) << c.name;
  }
  int calls = 0;
  const auto counting = [&](const Strings&) {
    ++calls;
    return Strings{};
  };
  EXPECT_EQ(evaluate_missing({"r:1"}, {}, false, counting).enabled, Strings{"r:1"});
  EXPECT_EQ(calls, 1) << "an empty list is never probed";
}

TEST(TraceMode, Normalization) {
  using K = TraceContractError::Kind;
  // Only nullopt and the empty string default to Os. Other text is trimmed and lowercased before
  // matching.
  EXPECT_EQ(normalize_trace_mode(std::nullopt), TraceMode::Os);
  EXPECT_EQ(normalize_trace_mode(""), TraceMode::Os);
  EXPECT_EQ(normalize_trace_mode(" OS+User "), TraceMode::OsUser);
  EXPECT_EQ(normalize_trace_mode("user"), TraceMode::User);
  const auto bad = normalize_trace_mode("Kernel");
  ASSERT_FALSE(bad);
  // The error carries the lowercased text.
  EXPECT_EQ(bad.error(), (TraceContractError{K::UnknownTraceMode, "kernel"}));
  EXPECT_EQ(bad.error().display(), "Unknown TRACE_MODE: kernel");
  // Only the empty text defaults; blanks are trimmed afterwards and name no mode.
  const auto blanks = normalize_trace_mode("  ");
  ASSERT_FALSE(blanks);
  EXPECT_EQ(blanks.error(), (TraceContractError{K::UnknownTraceMode, ""}));
  EXPECT_EQ(trace_mode_name(TraceMode::OsUser), "os+user");
}

TEST(UserEvents, BuildRuntimeUserEvents) {
  using K = TraceContractError::Kind;
  struct Case {
    const char* name;
    TraceMode mode;
    std::string user_event, callgraph, probes;
    std::expected<RuntimeUserEvents, TraceContractError> expected;
  };
  // In Os mode a blank user event and no probes succeed, whatever the callgraph. Any user event or
  // probe is refused. In the user modes the user event is trimmed and comes before the comma-split
  // probes. The callgraph is lowercased, an empty callgraph means none, and an unknown one is
  // reported in lowercase. Probes of only blanks and commas count as no events.
  const Case cases[] = {
      {"os, nothing", TraceMode::Os, " ", "bogus", "", RuntimeUserEvents{}},
      {"os with user event", TraceMode::Os, "cycles", "off", "",
       std::unexpected(TraceContractError{K::UserspaceRequiresMode, {}})},
      {"os with probe", TraceMode::Os, "", "off", "probe_x:y",
       std::unexpected(TraceContractError{K::UserspaceRequiresMode, {}})},
      {"user, dwarf in upper case", TraceMode::User, " cycles ", "DWARF", "p:a, p:b",
       RuntimeUserEvents{{"cycles", "p:a", "p:b"}, "dwarf"}},
      {"os+user, empty callgraph is off", TraceMode::OsUser, "cpu-clock", "", "",
       RuntimeUserEvents{{"cpu-clock"}, std::nullopt}},
      {"unknown callgraph", TraceMode::OsUser, "cycles", "Stack", "",
       std::unexpected(TraceContractError{K::UnknownCallgraph, "stack"})},
      {"user without events", TraceMode::User, "", "off", " , ",
       std::unexpected(TraceContractError{K::UserModeRequiresEvents, {}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_runtime_user_events(c.mode, c.user_event, c.callgraph, c.probes), c.expected)
        << c.name;
  EXPECT_EQ((TraceContractError{K::UserspaceRequiresMode, {}}).display(),
            "Userspace tracing requires TRACE_MODE=os+user or TRACE_MODE=user");
  EXPECT_EQ((TraceContractError{K::UserModeRequiresEvents, {}}).display(),
            "TRACE_MODE=user requires userspace sampling or probes");
  EXPECT_EQ((TraceContractError{K::UnknownCallgraph, "stack"}).display(),
            "Unknown PERF_CALLGRAPH: stack");
}

TEST(UserEvents, ComposeFinalEvents) {
  const Strings tp = {"a:b"}, user = {"cycles"};
  // Os keeps only tracepoints, OsUser appends the user events after them, and User keeps only the
  // user events.
  EXPECT_EQ(compose_final_events(TraceMode::Os, tp, user), tp);
  EXPECT_EQ(compose_final_events(TraceMode::OsUser, tp, user), (Strings{"a:b", "cycles"}));
  EXPECT_EQ(compose_final_events(TraceMode::User, tp, user), user);
}

TEST(ResolveTraceCpus, UnionOrError) {
  // The two sets are merged, with the shared CPU 1 appearing once; two empty sets are an error.
  EXPECT_EQ(resolve_trace_cpus({0, 1}, {2, 1}), (shared::CpuSet{0, 1, 2}));
  EXPECT_EQ(resolve_trace_cpus({}, {}),
            std::unexpected(std::string("TRACE_CPUS resolves to an empty list")));
}

TEST(ParseExtraArgs, ShellWordsOrSplitterError) {
  EXPECT_EQ(parse_extra_args(""), Strings{});
  // Single quotes, escaped double quotes inside double quotes and backslash-escaped blanks follow
  // shell word rules.
  EXPECT_EQ(parse_extra_args(R"(--a 'b c' "d\"e" f\ g)"), (Strings{"--a", "b c", "d\"e", "f g"}));
  const auto bad = parse_extra_args("--x 'open");
  ASSERT_FALSE(bad);
  // An unbalanced quote yields an error with a non-empty message.
  EXPECT_FALSE(bad.error().empty());
}

TEST(TraceList, ListingLines) {
  const Strings expected = {
      "Trace profiles:",
      "  generic    - Generic tracing profile for modern Linux kernels.",
      "",
      "Trace tiers:",
      "  min        - micro_base only",
      "  med        - micro_base + micro_plus",
      "  max        - micro_base + micro_plus + mono_base",
      "",
      "Trace add-ons (generic profile):",
      "  futex          - Synchronization/hand-off proxy (IPC-like). Disabled by default.",
      "  syscalls_min   - Minimal syscall tracing (high volume).",
      "  block_full     - Expanded block layer visibility.",
      "  net_full       - Expanded network stack visibility.",
      "  mm_pressure_full - Expanded memory pressure/reclaim visibility.",
      "  fs_ext4        - Ext4-specific filesystem tracepoints.",
      "  fs_xfs         - XFS-specific filesystem tracepoints (best-effort).",
      "  power_full     - Expanded power/idle/frequency visibility.",
  };
  // The listing text is compared line for line, blank separator lines included.
  EXPECT_EQ(trace_list_lines(), expected);
  // A profile with no add-on table gives an empty list.
  EXPECT_TRUE(list_addons("other").empty());
}

}  // namespace
}  // namespace tarnwell::runner_impl
