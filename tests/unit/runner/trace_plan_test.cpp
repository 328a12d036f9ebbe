/*
 * Tests the historical-trace planner, resolve_hist_conf_from_inputs, along with the perf wrapper
 * builder and the hint-trace argument and collection helpers. The Planner fixture wires a FakePerf
 * with canned tracepoint and event listings, a TraceCollection rooted at /runs/analysis and a
 * logger that records each line, and it forces SET_HIST_TRACE=y. Each test checks the returned
 * HistoricalConf, the 16-key trace_info map later written into the manifest, the exact log lines
 * and the perf listing calls made. Hint tests route module, threshold and file name through a
 * provider hook, then copy any produced file into the analysis directory.
 */
#include "runner_impl/trace_plan.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/probe_fakes.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

using Strings = std::vector<std::string>;
using ::testing::HasSubstr;

using testing::FakePerf;

// These five names cover every required and best-effort tracepoint of the default generic/min
// selection, so with this listing nothing is dropped.
const char* const k_all_tracepoints =
    "  sched:sched_switch    [Tracepoint event]\n"
    "  sched:sched_wakeup_new    [Tracepoint event]\n"  // also satisfies sched:sched_wakeup
    "  kmem:mm_page_alloc    [Tracepoint event]\n"
    "  kmem:mm_page_free    [Tracepoint event]\n"
    "  futex:futex_wait    [Tracepoint event]\n";

// A fresh Planner per case keeps perf calls, logs and the collection isolated from other cases.
struct Planner {
  FakePerf perf;
  Strings logged;
  TraceCollection collection{"rteval", "/runs/analysis", std::nullopt};

  // The plain event listing offers both cycles and cpu-clock, so userspace modes can choose a
  // default event unless a test overrides this listing.
  Planner() {
    perf.tracepoints = k_all_tracepoints;
    perf.events = "  cpu-clock    [Software event]\n  cycles    [Hardware event]\n";
  }
  // With the default load {0,1} and measurement {2,3} CPUs, the trace CPU list resolves to
  // "0,1,2,3".
  std::expected<HistoricalTracePlan, std::string> plan(shared::EnvMap env,
                                                       std::vector<int32_t> load = {0, 1},
                                                       std::vector<int32_t> meas = {2, 3}) {
    env.emplace("SET_HIST_TRACE", "y");
    return resolve_hist_conf_from_inputs(env, load, meas, collection, perf,
                                         [&](std::string_view l) { logged.emplace_back(l); });
  }
};

// Only lowercase "y" enables tracing, so "Y" leaves it off. Even disabled, trace_info carries all
// 16 keys with null or empty values.
TEST(ResolveHistConf, DisabledLogsNothingAndRunsNoPerf) {
  Planner p;
  const auto r =
      resolve_hist_conf_from_inputs({{"SET_HIST_TRACE", "Y"}}, {0}, {1}, p.collection, p.perf,
                                    [&](std::string_view l) { p.logged.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conf, HistoricalConf{});
  // Keys dump in sorted order, which makes this string comparison stable.
  EXPECT_EQ(nlohmann::json(r->trace_info).dump(),
            R"({"artifact_path":null,"backend":null,"enabled":false,"events":[],)"
            R"("events_override_raw":"","prefix":[],"reason":"","trace_addons":[],"trace_cpus":"",)"
            R"("trace_profile":null,"trace_strict":false,"trace_tier":null,)"
            R"("tracepoints_best_effort":[],"tracepoints_dropped":[],)"
            R"("tracepoints_missing_required":[],"tracepoints_required":[]})");
  EXPECT_EQ(r->trace_info.size(), 16u);
  EXPECT_TRUE(p.logged.empty());
  EXPECT_TRUE(p.perf.calls.empty());
}

// Default selection: required tracepoints come first and then the best-effort ones. The prefix is
// perf record -a, one -e per event, then -C with the CPU list, -o with the artifact path and a
// closing "--".
TEST(ResolveHistConf, DefaultSelectionBuildsPerfPrefixAndLogsDecisions) {
  Planner p;
  const auto r = p.plan({});
  ASSERT_TRUE(r) << r.error();
  const Strings events = {"sched:sched_switch", "sched:sched_wakeup", "sched:sched_wakeup_new",
                          "kmem:mm_page_alloc", "kmem:mm_page_free"};
  Strings prefix = {"perf", "record", "-a"};
  for (const auto& e : events) {
    prefix.push_back("-e");
    prefix.push_back(e);
  }
  for (const char* tail :
       {"-C", "0,1,2,3", "-o", "/runs/analysis/historical-trace-rteval.data", "--"})
    prefix.emplace_back(tail);

  // Positional fields: prefix argv, events, backend, artifact path, CPU list and the enabled flag.
  HistoricalConf expected_conf{
      prefix, events, "perf", "/runs/analysis/historical-trace-rteval.data", "0,1,2,3", true};
  EXPECT_EQ(r->conf, expected_conf);
  EXPECT_EQ(
      p.logged,
      (Strings{"Selected historical tracing backend: perf (reason=perf required (perf-only "
               "backend))",
               "Historical tracing events: sched:sched_switch,sched:sched_wakeup,"
               "sched:sched_wakeup_new,kmem:mm_page_alloc,kmem:mm_page_free",
               "Historical tracing profile: generic", "Historical tracing tier: min",
               "Historical tracing mode: os", "Historical tracing trace CPUs (-C): 0,1,2,3"}));
  const nlohmann::json expected_info = {
      {"artifact_path", "/runs/analysis/historical-trace-rteval.data"},
      {"backend", "perf"},
      {"enabled", true},
      {"events", events},
      {"events_override_raw", ""},
      {"prefix", prefix},
      {"reason", "perf required (perf-only backend)"},
      {"trace_addons", nlohmann::json::array()},
      {"trace_cpus", "0,1,2,3"},
      {"trace_profile", "generic"},
      {"trace_strict", false},
      {"trace_tier", "min"},
      {"tracepoints_best_effort",
       {"sched:sched_wakeup_new", "kmem:mm_page_alloc", "kmem:mm_page_free"}},
      {"tracepoints_dropped", nlohmann::json::array()},
      {"tracepoints_missing_required", nlohmann::json::array()},
      {"tracepoints_required", {"sched:sched_switch", "sched:sched_wakeup"}},
  };
  EXPECT_EQ(nlohmann::json(r->trace_info), expected_info);
  // Only the tracepoint listing is consulted, twice, in os mode; the plain event listing is not
  // used.
  EXPECT_EQ(p.perf.calls, (std::vector<Strings>{{"tracepoint"}, {"tracepoint"}}));
}

// A listing of bare space-separated names is also understood. Of the best-effort names, only
// kmem:mm_page_free is absent from it.
TEST(ResolveHistConf, MissingBestEffortIsDroppedUnlessStrict) {
  Planner p;
  p.perf.tracepoints = "sched:sched_switch sched:sched_wakeup_new kmem:mm_page_alloc";
  const auto r = p.plan({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(p.logged,
              ::testing::IsSupersetOf(
                  {"WARNING: Dropping missing best-effort tracepoints:", "  - kmem:mm_page_free"}));
  // The warning header and its indented item are the first two log lines, before any selection
  // lines.
  EXPECT_EQ(p.logged[0], "WARNING: Dropping missing best-effort tracepoints:");
  EXPECT_EQ(p.logged[1], "  - kmem:mm_page_free");
  EXPECT_THAT(r->conf.prefix, ::testing::Not(::testing::Contains("kmem:mm_page_free")));
  EXPECT_EQ(r->trace_info.at("tracepoints_dropped"), nlohmann::json({"kmem:mm_page_free"}));

  Planner strict;
  strict.perf.tracepoints = p.perf.tracepoints;
  // Under TRACE_STRICT the same gap becomes a failure. The logged header says "strict mode
  // enabled" while the returned message says "strict mode".
  EXPECT_EQ(strict.plan({{"TRACE_STRICT", "y"}}),
            std::unexpected(std::string("Missing best-effort tracepoints (strict mode)")));
  EXPECT_EQ(strict.logged, (Strings{"ERROR: Missing best-effort tracepoints (strict mode enabled):",
                                    "  - kmem:mm_page_free"}));
}

// Every case uses a fresh Planner, no measurement CPUs and load {0} unless overridden. The plan
// must stop with the given error after logging exactly the given lines.
TEST(ResolveHistConf, FailuresLogTheirExplanationAndStop) {
  struct Case {
    const char* name;
    shared::EnvMap env;
    std::function<void(Planner&)> setup;
    std::string error;
    Strings logged;
    std::vector<int32_t> load = {0};
  };
  // The add-on case shows that every unknown add-on is logged before failing. The no-CPU case
  // clears load, so the CPU union is empty. With the tracepoint listing reset, every EVENTS name,
  // even sched:sched_switch, is reported missing. TRACE_MODE is lowercased before validation, so
  // "Kernel" is reported as "kernel".
  const Case cases[] = {
      {"profile resolution",
       {{"TRACE_TIER", "big"}, {"TRACE_PROFILE", "x"}},
       {},
       "Trace profile resolution failed",
       {"ERROR: Unknown TRACE_PROFILE: x"}},
      {"add-on errors all logged",
       {{"TRACE_ADDONS", "a,b"}},
       {},
       "Trace profile resolution failed",
       {"ERROR: Unknown TRACE_ADDON: a", "ERROR: Unknown TRACE_ADDON: b"}},
      {"no trace cpus",
       {},
       {},
       "TRACE_CPUS resolves to an empty list",
       {"ERROR: TRACE_CPUS resolves to an empty list"},
       {}},
      {"perf not on path",
       {},
       [](Planner& p) { p.perf.on_path = false; },
       "perf is required for historical tracing",
       {"ERROR: perf is required for historical tracing, but was not found in PATH.",
        "Hint: install perf and ensure tracepoint events are available; check "
        "kernel.perf_event_paranoid."}},
      {"listing unavailable: required missing",
       {{"EVENTS", "sched:sched_switch,x:y"}},
       [](Planner& p) { p.perf.tracepoints.reset(); },
       "Missing required tracepoint events",
       {"ERROR: perf not found while validating events.",
        "ERROR: Missing required tracepoint events:", "  - sched:sched_switch", "  - x:y",
        "Hint: run `perf list tracepoint` to confirm event availability on this kernel."}},
      {"bad trace mode",
       {{"TRACE_MODE", "Kernel"}},
       {},
       "Unknown TRACE_MODE: kernel",
       {"ERROR: Unknown TRACE_MODE: kernel"}},
      {"user event in os mode",
       {{"PERF_USER_EVENT", "cycles"}},
       {},
       "Userspace tracing requires TRACE_MODE=os+user or TRACE_MODE=user",
       {"ERROR: Userspace tracing requires TRACE_MODE=os+user or TRACE_MODE=user"}},
      {"unknown call graph",
       {{"TRACE_MODE", "user"}, {"PERF_USER_EVENT", "cycles"}, {"PERF_CALLGRAPH", "stack"}},
       {},
       "Unknown PERF_CALLGRAPH: stack",
       {"ERROR: Unknown PERF_CALLGRAPH: stack"}},
      {"no default user event",
       {{"TRACE_MODE", "os+user"}},
       [](Planner& p) { p.perf.events = "task-clock"; },
       "Neither cycles nor cpu-clock are available for userspace profiling",
       {"ERROR: Neither cycles nor cpu-clock are available for userspace profiling."}},
      {"plain listing fails while choosing",
       {{"TRACE_MODE", "user"}},
       [](Planner& p) { p.perf.events.reset(); },
       "perf list failed",
       {"ERROR: perf not found while validating events."}},
      {"unknown probe",
       {{"TRACE_MODE", "os+user"}, {"PERF_PROBES", "probe_x:f"}},
       {},
       "Missing perf userspace events/probes",
       {"ERROR: Missing/invalid perf userspace events/probes:", "  - probe_x:f",
        "Hint: run `perf list` to confirm event availability on this kernel."}},
  };
  for (const auto& c : cases) {
    Planner p;
    if (c.setup)
      c.setup(p);
    EXPECT_EQ(p.plan(c.env, c.load, {}), std::unexpected(c.error)) << c.name;
    EXPECT_EQ(p.logged, c.logged) << c.name;
  }
  // Without perf on PATH the planner fails before any listing is attempted.
  Planner absent;
  absent.perf.on_path = false;
  (void)absent.plan({});
  EXPECT_TRUE(absent.perf.calls.empty()) << "no listing is attempted without perf";
}

TEST(ResolveHistConf, UserspaceModesChooseDefaultEvent) {
  Planner p;
  // "User" is lowercased to user mode, which uses the default userspace event instead of
  // tracepoints. Load {1} with no measurement CPUs gives -C 1, and --call-graph sits between -C
  // and -o.
  const auto r = p.plan({{"TRACE_MODE", "User"}, {"PERF_CALLGRAPH", "fp"}}, {1}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->conf.events, Strings{"cycles"});
  EXPECT_EQ(r->conf.prefix,
            (Strings{"perf", "record", "-a", "-e", "cycles", "-C", "1", "--call-graph", "fp", "-o",
                     "/runs/analysis/historical-trace-rteval.data", "--"}));
  EXPECT_THAT(p.logged, ::testing::IsSupersetOf({"Historical tracing mode: user",
                                                 "Userspace profiling events: cycles",
                                                 "Userspace callgraph: fp"}));

  // cycles is missing from this listing, so cpu-clock is chosen and an INFO line is logged first.
  Planner fallback;
  fallback.perf.events = "  cpu-clock    [Software event]\n";
  const auto f = fallback.plan({{"TRACE_MODE", "os+user"}, {"PERF_PROBES", "cpu-clock"}});
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(fallback.logged.front(),
            "INFO: cycles not available; falling back to cpu-clock for userspace profiling.");
  // The probe's cpu-clock is appended after the default cpu-clock, and the duplicate is kept
  // rather than merged.
  EXPECT_EQ(f->conf.events.back(), "cpu-clock");
  EXPECT_EQ(f->conf.events.size(), 5u + 2u);  // five tracepoints, the default and the probe
  EXPECT_EQ(f->trace_info.at("events").size(), 7u);
}

// Add-ons are logged as given. Without EVENTS, no "explicit" selection line appears.
TEST(ResolveHistConf, SelectionLinesForAddOnsAndExplicitEvents) {
  Planner addons;
  ASSERT_TRUE(addons.plan({{"TRACE_ADDONS", "futex,net_full"}}));
  EXPECT_THAT(addons.logged, ::testing::Contains("Historical tracing add-ons: futex,net_full"));
  EXPECT_THAT(addons.logged, ::testing::Not(::testing::Contains(HasSubstr("explicit"))));

  Planner explicit_events;
  // An EVENTS override replaces the profile, which is logged as "(explicit)". The raw text is
  // recorded untouched, spaces included.
  const auto r = explicit_events.plan({{"EVENTS", " sched:sched_switch "}});
  ASSERT_TRUE(r);
  EXPECT_THAT(explicit_events.logged,
              ::testing::IsSupersetOf({"Historical tracing profile: (explicit)",
                                       "Historical tracing selection: explicit EVENTS override"}));
  EXPECT_EQ(r->trace_info.at("events_override_raw"), " sched:sched_switch ");
}

// Event names are trimmed and blank ones skipped. With no CPU list, no -C pair is emitted. The
// artifact name follows historical-trace-<collection name>.data inside the collection's directory.
// Any backend other than perf is refused.
TEST(BuildHistoricalWrapper, OnlyPerfBackend) {
  const TraceCollection c{"stress-ng", "/x", std::nullopt};
  EXPECT_EQ(build_historical_wrapper(c, {"a:b", " ", " c:d "}, "perf", std::nullopt, std::nullopt),
            (Strings{"perf", "record", "-a", "-e", "a:b", "-e", "c:d", "-o",
                     "/x/historical-trace-stress-ng.data", "--"}));
  EXPECT_EQ(build_historical_wrapper(c, {"a:b"}, "ftrace", "0", std::nullopt),
            std::unexpected(std::string("Unsupported trace backend: ftrace")));
}

// trace_module_env names the environment variable the hint-trace code reads to find the active
// module.
RunnerDefinition rteval_like() {
  RunnerDefinition d;
  d.name = "rteval";
  d.data_dir_name = "rteval";
  d.trace_module_env = "MEASUREMENT_MODULE";
  return d;
}

// The provider records its last arguments and yields arguments only for timerlat. Since the
// cyclictest case is the last one to reach it, that is what seen holds after the loop.
TEST(HintTrace, BuildsArgumentsThroughProvider) {
  const auto definition = rteval_like();
  Strings seen;
  const HintProviderHook provider = [&](const std::string& module, const std::string& threshold,
                                        const std::string& file) {
    seen = {module, threshold, file};
    return module == "timerlat" ? Strings{"--timerlat-trace", file} : Strings{};
  };
  struct Case {
    const char* name;
    shared::EnvMap env;
    std::expected<Strings, shared::TraceConfigError> expected;
    std::optional<std::string> hint_file;
  };
  // The module is lowercased ("TimerLat" becomes timerlat) and an unset THRESHOLD reaches the
  // provider as "". The hint file hint-trace-<runner>-<module>.dat is set on the collection before
  // the provider is asked, so it stays set when the provider returns nothing. A module with path
  // components is rejected before any file is set.
  const Case cases[] = {
      {"disabled", {{"MEASUREMENT_MODULE", "timerlat"}}, Strings{}, std::nullopt},
      {"timerlat",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", "TimerLat"}, {"THRESHOLD", "50"}},
       Strings{"--timerlat-trace", "hint-trace-rteval-timerlat.dat"},
       "hint-trace-rteval-timerlat.dat"},
      {"no module",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", ""}},
       std::unexpected(shared::TraceConfigError(
           "Hint tracing requested but no active trace module was provided.")),
       std::nullopt},
      {"provider has nothing",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", "cyclictest"}},
       std::unexpected(shared::TraceConfigError(
           "Hint tracing is not currently supported for rteval/cyclictest.")),
       "hint-trace-rteval-cyclictest.dat"},
      {"module reaching outside the working directory",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", "../../etc/x"}},
       std::unexpected(
           shared::TraceConfigError("Invalid trace module for hint tracing: '../../etc/x'")),
       std::nullopt},
  };
  for (const auto& c : cases) {
    TraceCollection collection{"rteval", "/a", std::nullopt};
    Strings logged;
    const auto r =
        build_hint_trace_args_standalone(c.env, definition, collection, provider,
                                         [&](std::string_view l) { logged.emplace_back(l); });
    EXPECT_EQ(r, c.expected) << c.name;
    EXPECT_EQ(collection.hint_file, c.hint_file) << c.name;
    // Each failure logs its message exactly once, and a success logs nothing.
    EXPECT_EQ(logged, r ? Strings{} : Strings{r.error().message}) << c.name;
  }
  EXPECT_EQ(seen, (Strings{"cyclictest", "", "hint-trace-rteval-cyclictest.dat"}));

  // An empty provider hook is treated as providing nothing, so the request is reported as
  // unsupported for that collection and module.
  TraceCollection collection{"stress-ng", "/a", std::nullopt};
  EXPECT_EQ(
      build_hint_args(collection, true, "m", "", HintProviderHook{}),
      std::unexpected(std::string("Hint tracing is not currently supported for stress-ng/m.")));
}

// Without a hint_file collection stays silent. A named but missing file logs one note. An existing
// file is copied into the analysis directory, which is created first, with a header line. A
// destination under a regular file logs one error line instead of throwing.
TEST(HintTrace, CollectCopiesFileIntoAnalysisDirectory) {
  tarnwell::testing::TempDir tmp;
  Strings logged;
  const auto log = [&](std::string_view l) { logged.emplace_back(l); };
  const auto analysis = tmp.path() / "run" / "analysis";

  collect_hint_trace({"rteval", analysis.string(), std::nullopt}, log);
  EXPECT_TRUE(logged.empty());

  const auto source = tmp.path() / "hint-trace-rteval-timerlat.dat";
  const TraceCollection c{"rteval", analysis.string(), source.string()};
  collect_hint_trace(c, log);
  EXPECT_EQ(logged, Strings{"Hint tracing was enabled, but no hint trace file was produced "
                            "(threshold may not have been hit)."});

  logged.clear();
  std::ofstream(source) << "trace";
  collect_hint_trace(c, log);
  const auto dest = analysis / "hint-trace-rteval-timerlat.dat";
  EXPECT_EQ(logged, (Strings{"HINT TRACE:", "Hint trace copied to: " + dest.string()}));
  EXPECT_EQ(tarnwell::testing::slurp(dest), "trace");

  logged.clear();
  std::ofstream(tmp.path() / "blocker") << "";
  collect_hint_trace({"rteval", (tmp.path() / "blocker" / "sub").string(), source.string()}, log);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("Error copying hint trace data: "));
}

}  // namespace
}  // namespace tarnwell::runner_impl
