/*
 * Loads latency results from a file, a run directory or a tree of run directories, and turns them
 * into the output of `runner --latency-report`. Each input's kind is found from its content
 * (recognise_text) and parsed by that tool's parser; raw tool output is then passed through
 * summarize(), while a latency.json document is used as from_json() reads it. A run directory
 * prefers analysis/latency.json, then raw tool files in its data directories in k_raw_names order,
 * then a stress-ng cyclic report in a runner log. run_latency_report() parses the arguments, gives
 * a stage path to the optional stage loader, or else loads every PATH, evaluates gates per record,
 * prints text or JSON and writes SVG or JUnit when asked. It returns 0, 1 when any gate fails, or
 * 2 on a usage, load or write error.
 */
#include "runner_impl/latency/latency_report.hpp"

#include <algorithm>
#include <charconv>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_run.hpp"
#include "runner_impl/latency/latency_svg.hpp"
#include "runner_impl/latency/oslat_parse.hpp"
#include "runner_impl/latency/rteval_summary_parse.hpp"
#include "runner_impl/latency/rtla_timerlat_parse.hpp"
#include "runner_impl/latency/stress_ng_cyclic_parse.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

namespace fs = std::filesystem;

// Run directories lie a few levels under a stage directory (pod, runner, sequence, run).
constexpr int k_max_scan_depth = 8;

// Raw files a run's data directory may hold, the preferred first.
constexpr const char* k_raw_names[] = {k_cyclictest_json, k_oslat_json, k_rteval_summary,
                                       k_cyclictest_hist};

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Same non-throwing check; is_regular_file follows symlinks, so a link to a file counts as a file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Only the first 4096 bytes are searched, so a large raw JSON file is not scanned in full: the
// first non-blank character must be '{' and both "metadata" and "tool" must appear as quoted keys.
bool looks_like_latency_document(std::string_view text) {
  const std::string_view head = text.substr(0, 4096);
  const auto first = head.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && head[first] == '{' &&
         head.find("\"metadata\"") != std::string_view::npos &&
         head.find("\"tool\"") != std::string_view::npos;
}

// cyclictest prints one row per bucket below its -h limit: the last row's bucket + 1.
int64_t histogram_rows(std::string_view text) {
  // Starting at -1 makes text without any numeric line give 0 rows.
  int64_t last = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    // Past the newline; on a last line without one, end equals size and pos becomes size + 1,
    // which ends the loop.
    pos = end + 1;
    int64_t v = 0;
    // Only a line that begins with a non-negative integer counts, so header lines such as "# Min
    // Latencies" are skipped; rows 000000 to 000099 give last = 99 and 100 rows.
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec == std::errc() && p != line.data() && v >= 0)
      last = std::max(last, v);
  }
  return last + 1;
}

std::expected<LatencyRecord, std::string> parse_text(const fs::path& file, std::string_view text,
                                                     InputKind kind) {
  // Raw kinds, Unknown included, go through parse_raw_text(), which reports an unrecognised kind
  // as an error; only a successful parse is summarized.
  if (kind != InputKind::LatencyDocument) {
    auto r = parse_raw_text(file, text, kind);
    if (r)
      summarize(*r);
    return r;
  }
  auto named = [&](const std::string& message) {
    return std::unexpected(fmt::format("{}: {}", file.string(), message));
  };
  // The nesting depth is checked before parsing, so input nested too deeply is refused with its
  // own message instead of reaching the parser.
  if (json_depth(text, k_max_json_depth) > k_max_json_depth)
    return named(fmt::format("nested deeper than {} levels", k_max_json_depth));
  // With exceptions turned off, invalid JSON yields a discarded value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded())
    return named("not valid JSON");
  auto r = from_json(doc);
  if (!r)
    return named(r.error());
  return *r;
}

// A raw tool output read as parse_raw_text() would, a cyclictest JSON document parsed where it
// was read (no copy of a large file).
std::expected<LatencyRecord, std::string> parse_raw_padded(const fs::path& file,
                                                           const PaddedText& text, InputKind kind) {
  // Only cyclictest JSON reads the padded buffer directly. Nothing is summarized here; load_file()
  // and load_run() do that afterwards.
  if (kind != InputKind::CyclictestJson)
    return parse_raw_text(file, text.view(), kind);
  auto r = parse_cyclictest_json(text);
  if (!r)
    return std::unexpected(fmt::format("{}: {}", file.string(), r.error().message));
  return std::move(*r);
}

std::expected<LatencyRecord, std::string> load_file(const fs::path& file) {
  auto text = read_padded_file(file, k_max_input_bytes);
  if (!text)
    return std::unexpected(fmt::format("{}: {}", file.string(), text.error()));
  const InputKind kind = recognise_text(text->view());
  // Every kind except cyclictest JSON goes through parse_text(), which summarizes raw output
  // itself.
  if (kind != InputKind::CyclictestJson)
    return parse_text(file, text->view(), kind);
  auto r = parse_raw_padded(file, *text, kind);
  if (r)
    summarize(*r);
  return r;
}

// The record of one run directory, or nullopt when it holds none.
std::optional<std::expected<LoadedRecord, std::string>> load_run(const fs::path& run) {
  // A run's analysis/latency.json takes precedence over any raw tool output in that run.
  const fs::path doc = run / "analysis" / "latency.json";
  if (is_file(doc)) {
    auto r = load_file(doc);
    if (!r)
      return std::unexpected(r.error());
    return LoadedRecord{run.string(), std::move(*r)};
  }
  // nullopt means the run holds no results at all; the caller decides whether that counts as an
  // error.
  auto raw = load_run_results(run);
  if (!raw)
    return std::nullopt;
  if (!*raw)
    return std::unexpected(raw->error());
  // load_run_results() returns unsummarized records, so percentiles and the "all" series are added
  // here.
  summarize(**raw);
  return LoadedRecord{run.string(), std::move(**raw)};
}

// A percentile that is missing, unbounded or without a value prints "n/a"; a lower bound of
// 1170000 ns prints ">=1170us".
std::string figure_text(const Series& s, std::string_view name) {
  for (const auto& p : s.percentiles) {
    if (p.name != name)
      continue;
    if (p.bound == Bound::None || !p.value_ns)
      return "n/a";
    return (p.bound == Bound::Lower ? ">=" : "") + format_us(*p.value_ns);
  }
  return "n/a";
}

}  // namespace

// Calls the parser for `kind` and puts the file path before the ParseError message.
std::expected<LatencyRecord, std::string> parse_raw_text(const fs::path& file,
                                                         std::string_view text, InputKind kind) {
  auto done =
      [&](std::expected<LatencyRecord, ParseError> r) -> std::expected<LatencyRecord, std::string> {
    if (!r)
      return std::unexpected(fmt::format("{}: {}", file.string(), r.error().message));
    return std::move(*r);
  };
  switch (kind) {
    case InputKind::CyclictestJson:
      return done(parse_cyclictest_json(text));
    case InputKind::CyclictestText:
      // The text does not say -N: its figures are read as microseconds.
      return done(parse_cyclictest_histogram(text, histogram_rows(text), false));
    case InputKind::OslatJson:
      return done(parse_oslat_json(text));
    case InputKind::OslatText:
      return done(parse_oslat_text(text));
    case InputKind::StressNgCyclic:
      return done(parse_stress_ng_cyclic(text));
    case InputKind::RtevalSummary:
      return done(parse_rteval_summary(text));
    case InputKind::RtlaTimerlatHist:
      return done(parse_rtla_timerlat_hist(text));
    // Reached for Unknown and for the document and directory kinds, which are not raw text.
    default:
      return std::unexpected(fmt::format(
          "{}: not a latency record, cyclictest --json output, cyclictest histogram text, oslat "
          "output, stress-ng cyclic output, rtla timerlat hist output or an rteval summary.xml "
          "with "
          "measurements",
          file.string()));
  }
}

std::optional<std::expected<LatencyRecord, std::string>> load_run_results(const fs::path& run) {
  std::vector<fs::path> data_dirs;
  std::vector<fs::path> logs;
  std::error_code ec;
  // An error opening or reading the directory ends the loop quietly, leaving fewer candidates and
  // possibly no result.
  for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Every subdirectory except analysis counts as a data directory; only regular files ending in
    // "-runner.log" count as logs.
    if (p.filename() != "analysis" && is_dir(p))
      data_dirs.push_back(p);
    else if (p.filename().string().ends_with("-runner.log") && is_file(p))
      logs.push_back(p);
  }
  // Sorting makes the choice deterministic when several data directories hold candidate files.
  std::sort(data_dirs.begin(), data_dirs.end());
  std::sort(logs.begin(), logs.end());
  // The outer loop runs over file names, so a preferred kind in any data directory beats a less
  // preferred kind in an earlier one.
  for (const char* name : k_raw_names) {
    for (const auto& dir : data_dirs) {
      const fs::path file = dir / name;
      if (!is_file(file))
        continue;
      auto text = read_padded_file(file, k_max_input_bytes);
      if (!text)
        return std::unexpected(fmt::format("{}: {}", file.string(), text.error()));
      const InputKind kind = recognise_text(text->view());
      // A report that measured nothing (rteval with loads only) is no result.
      if (kind == InputKind::Unknown && std::string_view(name) == k_rteval_summary)
        continue;
      // The first file found settles the result: a read failure or a parse failure (an
      // unrecognised cyclictest or oslat file included) is returned as an error, and later
      // candidates are not tried.
      return parse_raw_padded(file, *text, kind);
    }
  }
  // stress-ng's cyclic stressor reports on the run's log only.
  for (const auto& log : logs) {
    // A log that cannot be read is skipped instead of being reported.
    auto text = shared::read_file(log, k_max_input_bytes);
    if (text && looks_like_stress_ng_cyclic(*text))
      return parse_raw_text(log, *text, InputKind::StressNgCyclic);
  }
  return std::nullopt;
}

// The first check that matches wins, so the order of the checks decides how ambiguous text is
// classified.
InputKind recognise_text(std::string_view text) {
  if (looks_like_latency_document(text))
    return InputKind::LatencyDocument;
  // oslat's JSON shares rt-tests' layout with cyclictest's: asked first.
  if (looks_like_oslat_json(text))
    return InputKind::OslatJson;
  if (looks_like_cyclictest_json(text))
    return InputKind::CyclictestJson;
  if (looks_like_rtla_timerlat_hist(text))
    return InputKind::RtlaTimerlatHist;
  if (looks_like_cyclictest_histogram(text))
    return InputKind::CyclictestText;
  if (looks_like_oslat_text(text))
    return InputKind::OslatText;
  if (looks_like_stress_ng_cyclic(text))
    return InputKind::StressNgCyclic;
  if (looks_like_rteval_summary(text))
    return InputKind::RtevalSummary;
  return InputKind::Unknown;
}

// A directory with an analysis subdirectory is a run; any other directory is a stage. A file that
// cannot be read is Unknown.
InputKind recognise_path(const fs::path& path) {
  if (is_dir(path))
    return is_dir(path / "analysis") ? InputKind::RunDirectory : InputKind::StageDirectory;
  auto text = shared::read_file(path, k_max_input_bytes);
  return text ? recognise_text(*text) : InputKind::Unknown;
}

std::expected<std::vector<LoadedRecord>, std::string> load_latency_inputs(const fs::path& path) {
  std::error_code ec;
  // Checked first so that a missing path gives a plain message instead of a parser or iterator
  // error.
  if (!fs::exists(path, ec))
    return std::unexpected(fmt::format("{}: No such file or directory", path.string()));
  std::vector<LoadedRecord> loaded;
  if (!is_dir(path)) {
    auto r = load_file(path);
    if (!r)
      return std::unexpected(r.error());
    loaded.push_back({path.string(), std::move(*r)});
    return loaded;
  }
  // A single run directory without results is an error here, unlike during the tree scan below.
  if (is_dir(path / "analysis")) {
    auto r = load_run(path);
    if (!r)
      return std::unexpected(fmt::format(
          "{}: no latency results (analysis/latency.json, a tool's output in a data directory, "
          "or stress-ng's cyclic report in the run log)",
          path.string()));
    if (!*r)
      return std::unexpected(r->error());
    loaded.push_back(std::move(**r));
    return loaded;
  }
  std::vector<fs::path> runs;
  fs::recursive_directory_iterator it(path, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Symlinked directories are neither recorded as runs nor entered.
    if (!it->is_directory(ec) || it->is_symlink(ec))
      continue;
    if (is_dir(it->path() / "analysis")) {
      runs.push_back(it->path());
      // A run's subdirectories are not searched for further runs.
      it.disable_recursion_pending();
    } else if (it.depth() >= k_max_scan_depth) {
      it.disable_recursion_pending();
    }
  }
  // An iteration error aborts the whole load, even when some runs were already found.
  if (ec)
    return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  std::sort(runs.begin(), runs.end());
  for (const auto& run : runs) {
    auto r = load_run(run);
    // A run without any results is skipped, but a run whose results fail to load aborts the load.
    if (!r)
      continue;  // a run that did not measure
    if (!*r)
      return std::unexpected(r->error());
    loaded.push_back(std::move(**r));
  }
  if (loaded.empty())
    return std::unexpected(
        fmt::format("{}: no run directory with latency results under it", path.string()));
  return loaded;
}

// One row per series in record order, with percentiles from figure_text(); a maximum the tool did
// not report itself gets ">=", as in ">=3066us".
std::string latency_table(const LatencyRecord& record) {
  constexpr std::string_view k_row = "{:<5} {:<7} {:>9} {:>9} {:>11} {:>11} {:>11} {:>9}\n";
  std::string text = fmt::format(fmt::runtime(k_row), "CPU", "CONTEXT", "N", "P50", "P99", "P99.9",
                                 "MAX", "OVERFLOW");
  for (const auto& s : record.series) {
    std::string max = s.max_ns ? format_us(*s.max_ns) : std::string("n/a");
    if (s.max_ns && !s.max_exact)
      max = ">=" + max;
    // cpu -1 marks the per-context "all" series.
    text += fmt::format(fmt::runtime(k_row), s.cpu < 0 ? "all" : std::to_string(s.cpu), s.context,
                        s.count, figure_text(s, "p50"), figure_text(s, "p99"),
                        figure_text(s, "p99.9"), max, s.histogram.overflow);
  }
  return text;
}

std::expected<ReportOptions, std::string> parse_report_args(const std::vector<std::string>& args) {
  ReportOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing i, so the loop does not also read it as a path; a
    // flag at the end is an error.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size())
        return std::unexpected(fmt::format("{} needs a value", a));
      return args[++i];
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--svg" || a == "--junit") {
      auto v = value();
      if (!v)
        return std::unexpected(v.error());
      (a == "--svg" ? o.svg_path : o.junit_path) = *v;
    } else if (a == "--gate") {
      auto v = value();
      if (!v)
        return std::unexpected(v.error());
      auto g = parse_gate(*v);
      if (!g)
        return std::unexpected(g.error());
      o.gates.push_back(*g);
    } else if (a.starts_with("-") && a != "-") {
      return std::unexpected(fmt::format("unknown option '{}'", a));
    } else {
      o.paths.push_back(a);
    }
  }
  if (o.paths.empty())
    return std::unexpected("no PATH given");
  return o;
}

namespace {

// A stage's report on the terminal (or its JSON document), its picture and JUnit when asked.
int32_t report_stage(const StageInput& input, const ReportOptions& opts, std::ostream& out,
                     std::ostream& err) {
  const StageLatencyReport report = build_stage_latency_report(input, opts.gates);
  if (opts.json)
    out << stage_report_json(report).dump(2) << "\n";
  else
    out << stage_report_text(report);
  // Each output path is paired with its renderer; an empty path is skipped, and the first failed
  // write returns 2 without attempting the rest.
  const std::pair<const std::string*, std::string (*)(const StageLatencyReport&)> files[] = {
      {&opts.svg_path, stage_report_svg}, {&opts.junit_path, stage_report_junit}};
  for (const auto& [path, render] : files) {
    if (path->empty())
      continue;
    if (auto w = shared::write_file_atomic(*path, render(report)); !w) {
      err << "Error: " << *path << ": " << w.error() << "\n";
      return 2;
    }
  }
  // Returned only after the terminal report is printed and every requested file is written.
  return stage_report_status(report);
}

}  // namespace

int32_t run_latency_report(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const StageLoader* stage_loader) {
  constexpr const char* k_usage =
      "Usage: runner --latency-report [--json] [--svg FILE] [--junit FILE] [--gate EXPR]... "
      "PATH...\n";
  auto opts = parse_report_args(args);
  if (!opts) {
    err << "Error: --latency-report: " << opts.error() << "\n" << k_usage;
    return 2;
  }
  // Each path is offered to the stage loader; nullopt means the path is no stage, and a loader
  // error stops the command.
  if (stage_loader != nullptr && *stage_loader) {
    for (const auto& p : opts->paths) {
      auto stage = (*stage_loader)(p);
      if (!stage)
        continue;
      if (!*stage) {
        err << "Error: " << stage->error() << "\n";
        return 2;
      }
      if (opts->paths.size() != 1) {
        err << "Error: --latency-report: " << p
            << " is a stage; a stage's report is made on its own (give it as the only PATH)\n";
        return 2;
      }
      return report_stage(**stage, *opts, out, err);
    }
  }
  // All inputs are loaded before anything is printed, so one failing PATH produces no partial
  // report.
  std::vector<LoadedRecord> loaded;
  for (const auto& p : opts->paths) {
    auto r = load_latency_inputs(p);
    if (!r) {
      err << "Error: " << r.error() << "\n";
      return 2;
    }
    for (auto& e : *r)
      loaded.push_back(std::move(e));
  }

  // results[i] belongs to loaded[i]; the text, JUnit and status steps rely on this alignment.
  std::vector<std::vector<GateResult>> results;
  results.reserve(loaded.size());
  for (const auto& l : loaded)
    results.push_back(evaluate_gates(l.record, opts->gates));

  if (opts->json) {
    // A single record prints as a bare latency document; several print as an array of {source,
    // latency} objects.
    if (loaded.size() == 1) {
      out << to_json(loaded.front().record).dump(2) << "\n";
    } else {
      nlohmann::ordered_json all = nlohmann::ordered_json::array();
      for (const auto& l : loaded)
        all.push_back(
            {{"source", shared::decode_utf8_lossy(l.source)}, {"latency", to_json(l.record)}});
      out << all.dump(2) << "\n";
    }
  } else {
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      const LatencyRecord& r = loaded[i].record;
      out << (i ? "\n" : "") << loaded[i].source << ": " << r.tool
          << (r.version.empty() ? "" : " " + r.version) << "\n";
      for (const auto& w : r.warnings)
        out << "WARNING: " << w << "\n";
      out << latency_table(r);
      for (const auto& g : results[i]) {
        // Only failed and undecided gates are printed; passing gates stay silent.
        if (g.verdict != Verdict::Pass)
          out << (g.verdict == Verdict::Fail ? "FAIL: " : "UNDECIDED: ") << g.message << "\n";
      }
    }
  }

  // Only a Fail sets status 1; an Undecided gate leaves the status at 0.
  int32_t status = 0;
  for (const auto& rs : results)
    for (const auto& g : rs)
      status = g.verdict == Verdict::Fail ? 1 : status;

  // Written after the report is printed, so a failed write returns 2 even though the output is
  // already complete.
  if (!opts->svg_path.empty()) {
    std::vector<std::pair<std::string, const LatencyRecord*>> sources;
    for (const auto& l : loaded)
      sources.emplace_back(l.source, &l.record);
    if (auto w = shared::write_file_atomic(opts->svg_path, latency_svg(sources)); !w) {
      err << "Error: " << opts->svg_path << ": " << w.error() << "\n";
      return 2;
    }
  }
  if (!opts->junit_path.empty()) {
    std::vector<JunitSuite> suites;
    // The suites hold pointers into loaded and results, which stay valid because neither vector
    // changes after this point.
    for (std::size_t i = 0; i < loaded.size(); ++i)
      suites.push_back({&loaded[i].record, &results[i], "latency " + loaded[i].source});
    if (auto w = shared::write_file_atomic(opts->junit_path, junit_xml(suites)); !w) {
      err << "Error: " << opts->junit_path << ": " << w.error() << "\n";
      return 2;
    }
  }
  return status;
}

}  // namespace tarnwell::runner_impl::latency
