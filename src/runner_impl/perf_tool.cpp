/*
 * Asks perf which events exist and builds the perf record arguments. The check functions share
 * missing_from, which asks a PerfProbe for "perf list" output and tests each name as a plain byte
 * substring of it. RealPerfProbe runs the configured program through a shared::Host, sending its
 * failure messages to the sink. build_perf_record_prefix puts "-o OUTPUT" directly before the
 * closing "--", the place apply_perf_buffer_size looks for when it inserts "-m".
 */
#include "runner_impl/perf_tool.hpp"

#include <string.h>  // memmem

#include "shared/host.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {
namespace {

std::vector<std::string> missing_from(const std::vector<std::string>& names,
                                      const std::vector<std::string>& list_args, PerfProbe& probe,
                                      const shared::MessageSink& sink) {
  // An empty name list never starts perf.
  if (names.empty())
    return {};
  const auto listing = probe.perf_list_output(list_args, sink);
  // When the listing cannot be had, every name counts as missing; the probe has already reported
  // why.
  if (!listing)
    return names;
  return names_missing_from_listing(names, *listing);
}

}  // namespace

std::optional<std::string> RealPerfProbe::perf_list_output(
    const std::vector<std::string>& extra_args, const shared::MessageSink& sink) {
  shared::SpawnRequest request;
  request.argv = {m_program, "list"};
  request.argv.insert(request.argv.end(), extra_args.begin(), extra_args.end());
  request.stdin_mode = shared::StreamMode::Null;
  request.stdout_mode = shared::StreamMode::Pipe;
  request.stderr_mode = shared::StreamMode::Pipe;
  // Nullopt from run_and_capture is taken to mean perf could not be started.
  const auto result = shared::run_and_capture(m_host, request);
  if (!result) {
    sink("ERROR: perf not found while validating events.");
    return std::nullopt;
  }
  // Death by a signal and a non-zero exit are both failures, and no listing is returned.
  if (result->status.signal != 0 || result->status.code != 0) {
    sink("ERROR: perf list failed; tracing may require elevated privileges.");
    sink("Hint: check kernel.perf_event_paranoid settings.");
    std::string out = shared::decode_utf8_lossy(result->out);
    // Drops only trailing line breaks so the sink does not receive a blank last line; the output
    // is passed on even when empty.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    sink(out);
    return std::nullopt;
  }
  return shared::decode_utf8_lossy(result->out);
}

bool RealPerfProbe::perf_on_search_path() {
  // The same lookup as the engine's required-tools check, so both agree on whether perf is there.
  if (m_program.find('/') != std::string::npos)
    return shared::find_program(m_host, m_program, "").has_value();
  return shared::which(m_host, m_program);
}

std::string perf_version_text(const std::string& program, shared::Host& host) {
  shared::SpawnRequest request;
  request.argv = {program, "--version"};
  request.stdin_mode = shared::StreamMode::Null;
  request.stdout_mode = shared::StreamMode::Pipe;
  // Standard error is discarded, so only the version line on standard output is returned.
  request.stderr_mode = shared::StreamMode::Null;
  const auto result = shared::run_and_capture(host, request);
  if (!result)
    return {};
  return std::string(shared::trim_white_space(shared::decode_utf8_lossy(result->out)));
}

std::vector<std::string> names_missing_from_listing(const std::vector<std::string>& names,
                                                    std::string_view listing) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    // Empty names are skipped so they never count as missing.
    if (name.empty())
      continue;
    // memmem compares raw bytes, so a name is present when it appears anywhere in the listing,
    // including inside a longer name or a description.
    if (memmem(listing.data(), listing.size(), name.data(), name.size()) == nullptr)
      missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> missing_tracepoints(const std::vector<std::string>& names,
                                             PerfProbe& probe, const shared::MessageSink& sink) {
  return missing_from(names, {"tracepoint"}, probe, sink);
}

std::vector<std::string> missing_perf_events(const std::vector<std::string>& names,
                                             PerfProbe& probe, const shared::MessageSink& sink) {
  return missing_from(names, {}, probe, sink);
}

std::vector<std::string> build_perf_record_prefix(const std::vector<std::string>& events,
                                                  const std::optional<std::string>& trace_cpus,
                                                  const std::optional<std::string>& callgraph,
                                                  const std::string& output_path) {
  // "-a" records all CPUs; "-C" below then limits recording to the listed ones.
  std::vector<std::string> argv = {"perf", "record", "-a"};
  for (const auto& event : events) {
    const auto name = shared::trim_white_space(event);
    // Blank or space-only events get no "-e", so no empty argument reaches perf.
    if (name.empty())
      continue;
    argv.emplace_back("-e");
    argv.emplace_back(name);
  }
  if (trace_cpus) {
    argv.emplace_back("-C");
    argv.push_back(*trace_cpus);
  }
  if (callgraph) {
    argv.emplace_back("--call-graph");
    argv.push_back(*callgraph);
  }
  argv.emplace_back("-o");
  argv.push_back(output_path);
  // "--" ends perf's options; the traced tool's argv is appended after it.
  argv.emplace_back("--");
  return argv;
}

}  // namespace tarnwell::runner_impl
