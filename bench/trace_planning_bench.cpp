// Historical-trace planning cost for the largest selection (tier max plus every add-on of the
// generic profile) against the host's real `perf list tracepoint` listing, captured at run time.
//
// The availability check does one substring pass over the listing per event. The reference is
// `grep -F -c -f events.txt` over the listing repeated as many times as the planner checks it,
// measured in the same run, so both sides cover the same listing bytes. Also prints how the cost
// grows with a listing four times as long (linear: about 4x).
// Usage: trace_planning_bench [iterations]   (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runner_impl/perf_tool.hpp"
#include "runner_impl/trace_config.hpp"
#include "shared/fs.hpp"
#include "shared/host.hpp"
#include "shared/process.hpp"

namespace {

using namespace tarnwell;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// One planning pass: resolve the selection, check it against the listing, compose the events.
std::size_t plan_once(const runner_impl::TraceProfileResolution& selection,
                      const std::string& listing) {
  const auto probe = [&](const std::vector<std::string>& names) {
    return runner_impl::names_missing_from_listing(names, listing);
  };
  const auto evaluation =
      runner_impl::evaluate_missing(selection.required, selection.best_effort, false, probe);
  const auto events =
      runner_impl::compose_final_events(runner_impl::TraceMode::Os, evaluation.enabled, {});
  return events.size();
}

double time_planning(const runner_impl::TraceProfileResolution& selection,
                     const std::string& listing, int iterations, std::size_t& sink) {
  const auto start = SteadyClock::now();
  for (int i = 0; i < iterations; ++i)
    sink += plan_once(selection, listing);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

  runner_impl::RealPerfProbe perf;
  const auto listing = perf.perf_list_output({"tracepoint"}, [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (!listing) {
    std::fprintf(stderr, "perf list tracepoint is not available here\n");
    return 1;
  }
  const auto lines = std::count(listing->begin(), listing->end(), '\n');

  std::vector<std::string> addons;
  for (const auto& a : runner_impl::list_addons("generic"))
    addons.push_back(a.name);
  const auto selection = runner_impl::resolve_profile_from_registry("generic", "max", addons, {});
  const std::size_t event_count = selection.required.size() + selection.best_effort.size();
  const auto missing = runner_impl::names_missing_from_listing(selection.best_effort, *listing);

  std::size_t sink = 0;
  time_planning(selection, *listing, std::max(1, iterations / 10), sink);  // warm up
  const double planner_s = time_planning(selection, *listing, iterations, sink);

  std::string longer;
  for (int i = 0; i < 4; ++i)
    longer += *listing;
  const double longer_s = time_planning(selection, longer, std::max(1, iterations / 4), sink) * 4;

  auto tmp = shared::TempDir::create("tarnwell-bench-");
  if (!tmp) {
    std::fprintf(stderr, "temporary directory: %s\n", tmp.error().c_str());
    return 1;
  }
  const auto events_path = tmp->path() / "events.txt";
  const auto listing_path = tmp->path() / "listing.txt";
  {
    std::ofstream events(events_path);
    for (const auto& e : selection.required)
      events << e << '\n';
    for (const auto& e : selection.best_effort)
      events << e << '\n';
    std::ofstream out(listing_path, std::ios::binary);
    for (int i = 0; i < iterations; ++i)
      out << *listing;
  }
  shared::SpawnRequest grep;
  grep.argv = {"grep", "-F", "-c", "-f", events_path.string(), listing_path.string()};
  grep.stdin_mode = shared::StreamMode::Null;
  grep.stdout_mode = shared::StreamMode::Pipe;
  double grep_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = SteadyClock::now();
    const auto run = shared::run_and_capture(grep);
    const double s = seconds_since(start);
    if (!run || run->status.code > 1) {
      std::fprintf(stderr, "grep failed\n");
      return 1;
    }
    grep_s = std::min(grep_s, s);
  }

  fmt::print("listing: {} lines, {} bytes; selection: {} events ({} required), {} missing here\n",
             lines, listing->size(), event_count, selection.required.size(), missing.size());
  fmt::print("planning: {} iterations in {:.3f} s = {:.0f} events/s ({:.1f} us per plan)\n",
             iterations, planner_s, event_count * iterations / planner_s,
             planner_s / iterations * 1e6);
  fmt::print("grep -F -c -f over the same bytes: {:.3f} s; planner/grep time ratio {:.2f}\n",
             grep_s, planner_s / grep_s);
  fmt::print("listing x4: {:.2f}x the time (linear growth is about 4x)\n", longer_s / planner_s);
  return sink == 0 ? 1 : 0;
}
