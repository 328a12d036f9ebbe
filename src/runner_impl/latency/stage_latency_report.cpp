/*
 * Builds the latency report of one stage and renders it in several forms.
 * build_stage_latency_report loads each pod's record from its run directory, decides its outcome
 * and evaluates its gates plus any extra ones; the resulting StageLatencyReport is then read by
 * the JSON, SVG, JUnit, text and status functions, which keep one pod per entry in the input's
 * order. write_stage_report writes the JSON, SVG and JUnit forms into a report directory beneath
 * the stage. stage_run_record instead merges the per-CPU series of all pods into one record,
 * refusing a CPU and context measured twice.
 */
#include "runner_impl/latency/stage_latency_report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <utility>

#include "runner_impl/latency/latency_report.hpp"
#include "runner_impl/latency/latency_svg.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {

namespace fs = std::filesystem;

namespace {

using oj = nlohmann::ordered_json;

// Pod names, reasons and paths pass through decode_utf8_lossy before going into JSON or markup.
std::string text(std::string_view t) {
  return shared::decode_utf8_lossy(t);
}

// The return after the switch covers a value outside the listed enumerators.
const char* outcome_name(PodOutcome o) {
  switch (o) {
    case PodOutcome::Measured:
      return "measured";
    case PodOutcome::Missing:
      return "missing";
    case PodOutcome::Failed:
      return "failed";
  }
  return "missing";
}

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "pass";
    case Verdict::Fail:
      return "fail";
    case Verdict::Undecidable:
      return "undecidable";
  }
  return "undecidable";
}

// E.g. a gate on figure max with limit 50 is named "max<=50us", in JSON and as the JUnit testcase
// name.
std::string gate_name(const Gate& g) {
  return fmt::format("{}<={}us", g.figure, g.limit_us);
}

// A pod's figures: the per-CPU series (the "all" series sums CPUs a pod was given together, so
// the per-CPU ones are what the pod x CPU testcases stand for).
std::vector<const Series*> per_cpu_series(const LatencyRecord& record) {
  // Series with a negative CPU, such as the "all" series, are left out.
  std::vector<const Series*> out;
  for (const auto& s : record.series)
    if (s.cpu >= 0)
      out.push_back(&s);
  return out;
}

void load_record(PodReport& r) {
  const StagePod& pod = r.pod;
  // Without a run directory the pod's own note, when it has one, becomes the reason.
  if (!pod.run_dir) {
    r.outcome = PodOutcome::Missing;
    r.reason = pod.run_dir_note.empty() ? "no run directory found" : pod.run_dir_note;
  } else {
    auto loaded = load_latency_inputs(*pod.run_dir);
    if (!loaded) {
      r.outcome = PodOutcome::Missing;
      r.reason = loaded.error();
    } else {
      // Only the first of the loaded inputs is kept as the pod's record.
      r.record = std::make_unique<LatencyRecord>(std::move(loaded->front().record));
    }
  }
  // A runner that ended badly fails the pod whatever its record says; the record still counts.
  if (pod.runner_status && *pod.runner_status != 0) {
    const std::string status = fmt::format("the runner ended with status {}", *pod.runner_status);
    // A missing pod keeps its reason after the status, e.g. "the runner ended with status 2; no
    // run directory found".
    r.reason = r.outcome == PodOutcome::Missing ? status + "; " + r.reason : status;
    r.outcome = PodOutcome::Failed;
  } else if (!pod.setting_error.empty()) {
    r.reason = pod.setting_error;
    r.outcome = PodOutcome::Failed;
  }
}

// Absent run id, status and run directory become JSON null rather than empty strings, and
// "latency" is null without a record.
oj pod_json(const PodReport& r) {
  const StagePod& p = r.pod;
  oj e;
  e["pod"] = text(p.pod);
  e["role"] = text(p.role);
  e["runner"] = text(p.runner);
  e["run_id"] = p.run_id.empty() ? oj(nullptr) : oj(text(p.run_id));
  e["placed_cpus"] = text(p.placed_cpus);
  e["outcome"] = outcome_name(r.outcome);
  e["reason"] = text(r.reason);
  e["runner_status"] = p.runner_status ? oj(*p.runner_status) : oj(nullptr);
  e["run_dir"] = p.run_dir ? oj(text(p.run_dir->string())) : oj(nullptr);
  oj gates = oj::array();
  for (const auto& g : p.gates)
    gates.push_back(gate_name(g));
  e["gates"] = std::move(gates);
  oj results = oj::array();
  for (const auto& g : r.results) {
    results.push_back(oj{{"cpu", g.series->cpu},
                         {"context", text(g.series->context)},
                         {"gate", gate_name(g.gate)},
                         {"verdict", verdict_name(g.verdict)},
                         {"message", text(g.message)}});
  }
  e["gate_results"] = std::move(results);
  if (!r.record) {
    e["latency"] = nullptr;
    return e;
  }
  oj doc = to_json(*r.record);
  // Each series names the pod and the CPUs it was given, so a series read alone still says
  // where it was measured.
  for (auto& s : doc["series"]) {
    s["pod"] = text(p.pod);
    s["placed_cpus"] = text(p.placed_cpus);
  }
  e["latency"] = std::move(doc);
  return e;
}

struct Counts {
  std::size_t measured = 0;
  std::size_t missing = 0;
  std::size_t failed = 0;
};

// Each pod counts under exactly one of its three outcomes.
Counts count_outcomes(const StageLatencyReport& report) {
  Counts c;
  for (const auto& p : report.pods) {
    c.measured += p.outcome == PodOutcome::Measured ? 1 : 0;
    c.missing += p.outcome == PodOutcome::Missing ? 1 : 0;
    c.failed += p.outcome == PodOutcome::Failed ? 1 : 0;
  }
  return c;
}

// One testcase of the JUnit document.
struct Testcase {
  std::string classname;
  std::string name;
  Verdict verdict = Verdict::Pass;
  std::string message;
};

// The pod's testcases: a failing "measurement" case when it is missing or failed; one per
// (CPU, context, gate); without gates one "measured" case per (CPU, context), failing when the
// series holds no sample.
std::vector<Testcase> pod_testcases(const PodReport& r) {
  // A pod that is not measured gets a failing case first, and still gets its series cases when it
  // has a record.
  std::vector<Testcase> out;
  const std::string& pod = r.pod.pod;
  if (r.outcome != PodOutcome::Measured)
    out.push_back({pod, "measurement", Verdict::Fail,
                   fmt::format("{} {}: {}", pod, outcome_name(r.outcome), r.reason)});
  if (!r.record)
    return out;
  if (!r.results.empty()) {
    // Classnames join pod, series label and context with dots, so each (CPU, context) groups its
    // gates.
    for (const auto& g : r.results)
      out.push_back({fmt::format("{}.{}.{}", pod, series_label(*g.series), g.series->context),
                     gate_name(g.gate), g.verdict, g.message});
    return out;
  }
  // Gates evaluated to no results mean the record had no per-CPU series.
  if (!r.pod.gates.empty())
    return out;  // gates, but no per-CPU series: nothing to gate
  for (const Series* s : per_cpu_series(*r.record)) {
    const bool sampled = s->count > 0;
    out.push_back({fmt::format("{}.{}.{}", pod, series_label(*s), s->context), "measured",
                   sampled ? Verdict::Pass : Verdict::Fail,
                   sampled
                       ? std::string()
                       : fmt::format("{} {} {}: no samples", pod, series_label(*s), s->context)});
  }
  return out;
}

std::string testcase_xml(const Testcase& t) {
  std::string xml = fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"0\"",
                                xml_escape(t.classname), xml_escape(t.name));
  // A passing case is self-closing; a failure repeats its message as attribute and text, and
  // Undecidable becomes <skipped>.
  if (t.verdict == Verdict::Pass)
    return xml + "/>\n";
  xml += ">\n";
  if (t.verdict == Verdict::Fail)
    xml += fmt::format("      <failure message=\"{}\" type=\"latency\">{}</failure>\n",
                       xml_escape(t.message), xml_escape(t.message));
  else
    xml += fmt::format("      <skipped message=\"{}\"/>\n", xml_escape(t.message));
  return xml + "    </testcase>\n";
}

}  // namespace

StageLatencyReport build_stage_latency_report(const StageInput& input,
                                              const std::vector<Gate>& extra_gates) {
  // The report starts with no pods; they are added in input order.
  StageLatencyReport report{input.stage_name, input.stage_dir, {}};
  report.pods.reserve(input.pods.size());
  for (const auto& pod : input.pods) {
    PodReport r;
    r.pod = pod;
    // Extra gates are appended to each pod's own, so both lists are evaluated and reported.
    r.pod.gates.insert(r.pod.gates.end(), extra_gates.begin(), extra_gates.end());
    load_record(r);
    // Gates are evaluated only when a record loaded, even for a failed pod.
    if (r.record)
      r.results = evaluate_gates(*r.record, r.pod.gates);
    report.pods.push_back(std::move(r));
  }
  return report;
}

std::expected<LatencyRecord, std::string> stage_run_record(const StageLatencyReport& report,
                                                           std::vector<std::string>& notes) {
  std::optional<LatencyRecord> merged;
  std::vector<std::string> fingerprints;
  std::set<std::pair<int32_t, std::string>> seen;
  for (const auto& p : report.pods) {
    // Pods that are not measured are noted, but a failed pod with a record still contributes its
    // series.
    if (p.outcome != PodOutcome::Measured)
      notes.push_back(fmt::format("{}: pod {} {}: {}", report.stage_dir.string(), p.pod.pod,
                                  p.outcome == PodOutcome::Missing ? "missing" : "failed",
                                  p.reason));
    if (!p.record)
      continue;
    const LatencyRecord& r = *p.record;
    if (!merged) {
      // The first record is copied as the template for tool and other fields, then its series
      // dropped so they are added back with the duplicate check.
      merged = r;
      merged->series.clear();
    } else if (merged->threshold_us != r.threshold_us) {
      // The threshold survives only while every record agrees on it.
      merged->threshold_us.reset();
    }
    // Distinct fingerprints are kept in first-seen order and joined below, e.g. "a+b".
    if (std::find(fingerprints.begin(), fingerprints.end(), r.plan_fingerprint) ==
        fingerprints.end())
      fingerprints.push_back(r.plan_fingerprint);
    for (const auto& w : r.warnings)
      merged->warnings.push_back(fmt::format("pod {}: {}", p.pod.pod, w));
    for (const auto& s : r.series) {
      if (s.cpu < 0)
        continue;
      // The set holds (CPU, context) pairs, so a second series for the same pair, from any pod,
      // fails the merge.
      if (!seen.emplace(s.cpu, s.context).second)
        return std::unexpected(fmt::format("{}: cpu{} {} is measured by more than one pod",
                                           report.stage_dir.string(), s.cpu, s.context));
      merged->series.push_back(s);
    }
  }
  if (!merged)
    return std::unexpected(
        fmt::format("{}: no measurement pod of the stage measured", report.stage_dir.string()));
  merged->plan_fingerprint = fmt::format("{}", fmt::join(fingerprints, "+"));
  // summarize runs once on the merged series, after all pods are added.
  summarize(*merged);
  return std::move(*merged);
}

oj stage_report_json(const StageLatencyReport& report) {
  const Counts c = count_outcomes(report);
  oj doc;
  doc["report"] = "tarnwell stage latency";
  doc["schema_version"] = 1;
  doc["stage"] = text(report.stage_name);
  doc["stage_dir"] = text(report.stage_dir.string());
  doc["measurement_pods"] = report.pods.size();
  doc["measured"] = c.measured;
  doc["missing"] = c.missing;
  doc["failed"] = c.failed;
  oj pods = oj::array();
  for (const auto& p : report.pods)
    pods.push_back(pod_json(p));
  doc["pods"] = std::move(pods);
  return doc;
}

// Each pod with a record becomes one titled source; a failed pod's title carries its reason.
std::string stage_report_svg(const StageLatencyReport& report) {
  std::vector<std::pair<std::string, const LatencyRecord*>> sources;
  for (const auto& p : report.pods)
    if (p.record)
      sources.emplace_back(
          fmt::format("{} (CPUs {}{})", p.pod.pod, p.pod.placed_cpus,
                      p.outcome == PodOutcome::Failed ? ", failed: " + p.reason : ""),
          p.record.get());
  if (!sources.empty())
    return latency_svg(sources, true);  // titled by its pod even when it is the only one
  // Nothing was measured: the picture says so, naming each pod and why.
  std::string body;
  // Without any source, lines are drawn 20 units apart from y 24, and the height is the last y
  // plus 16, e.g. two pods give y 64 and height 80.
  int y = 24;
  body += fmt::format("<text x=\"8\" y=\"{}\" font-size=\"14\">{}: no measurement</text>\n", y,
                      xml_escape(text(report.stage_name)));
  for (const auto& p : report.pods) {
    y += 20;
    body += fmt::format("<text x=\"8\" y=\"{}\" font-size=\"12\">{} {}: {}</text>\n", y,
                        xml_escape(text(p.pod.pod)), outcome_name(p.outcome),
                        xml_escape(text(p.reason)));
  }
  return fmt::format(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {1}\" width=\"{0}\" "
             "height=\"{1}\" font-family=\"sans-serif\">\n<rect width=\"100%\" "
             "height=\"100%\" fill=\"white\"/>\n",
             900, y + 16) +
         body + "</svg>\n";
}

std::string stage_report_junit(const StageLatencyReport& report) {
  // Cases are built first because the totals go into the opening <testsuites> tag; cases[i]
  // belongs to report.pods[i].
  std::vector<std::vector<Testcase>> cases;
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t skipped = 0;
  for (const auto& p : report.pods) {
    cases.push_back(pod_testcases(p));
    for (const auto& t : cases.back()) {
      ++tests;
      failures += t.verdict == Verdict::Fail ? 1 : 0;
      skipped += t.verdict == Verdict::Undecidable ? 1 : 0;
    }
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format(
      "<testsuites name=\"tarnwell stage latency {}\" tests=\"{}\" failures=\"{}\" errors=\"0\" "
      "skipped=\"{}\" time=\"0\">\n",
      xml_escape(text(report.stage_name)), tests, failures, skipped);
  // Each pod's suite repeats the count for its own cases; errors are always 0.
  for (std::size_t i = 0; i < report.pods.size(); ++i) {
    const PodReport& p = report.pods[i];
    std::size_t f = 0;
    std::size_t s = 0;
    for (const auto& t : cases[i]) {
      f += t.verdict == Verdict::Fail ? 1 : 0;
      s += t.verdict == Verdict::Undecidable ? 1 : 0;
    }
    xml += fmt::format(
        "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\" "
        "time=\"0\">\n",
        xml_escape(text(p.pod.pod)), cases[i].size(), f, s);
    xml += "    <properties>\n";
    // Fields a pod lacks are written as empty property values.
    const std::pair<const char*, std::string> props[] = {
        {"pod", p.pod.pod},
        {"run_id", p.pod.run_id},
        {"placed_cpus", p.pod.placed_cpus},
        {"outcome", outcome_name(p.outcome)},
        {"run_dir", p.pod.run_dir ? p.pod.run_dir->string() : std::string()},
        {"tool", p.record ? p.record->tool : std::string()},
        {"plan_fingerprint", p.record ? p.record->plan_fingerprint : std::string()}};
    for (const auto& [name, value] : props)
      xml += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", name,
                         xml_escape(text(value)));
    xml += "    </properties>\n";
    for (const auto& t : cases[i])
      xml += testcase_xml(t);
    xml += "  </testsuite>\n";
  }
  xml += "</testsuites>\n";
  return xml;
}

std::string stage_report_summary(const StageLatencyReport& report) {
  const Counts c = count_outcomes(report);
  // The plural follows the pod count, e.g. "1 measurement pod: ..." but "3 measurement pods: ...".
  return fmt::format("{} measurement pod{}: {} measured, {} missing, {} failed", report.pods.size(),
                     report.pods.size() == 1 ? "" : "s", c.measured, c.missing, c.failed);
}

std::string stage_report_text(const StageLatencyReport& report) {
  std::string out = fmt::format("stage {}: {}\n", report.stage_name, report.stage_dir.string());
  for (const auto& p : report.pods) {
    out += fmt::format("\npod {} ({}, CPUs {}): {}", p.pod.pod, p.pod.role, p.pod.placed_cpus,
                       outcome_name(p.outcome));
    if (!p.reason.empty())
      out += ": " + p.reason;
    out += "\n";
    // Pods without a record show only their outcome line.
    if (!p.record)
      continue;
    out += fmt::format("{}: {}{}\n", p.pod.run_dir ? p.pod.run_dir->string() : std::string(),
                       p.record->tool, p.record->version.empty() ? "" : " " + p.record->version);
    for (const auto& w : p.record->warnings)
      out += "WARNING: " + w + "\n";
    out += latency_table(*p.record);
    // Gate results other than Pass are listed after the table.
    for (const auto& g : p.results)
      if (g.verdict != Verdict::Pass)
        out += (g.verdict == Verdict::Fail ? "FAIL: " : "UNDECIDED: ") + g.message + "\n";
  }
  return out + "\n" + stage_report_summary(report) + "\n";
}

// Returns 1 for any pod not measured or any failed gate; undecidable gates alone still give 0.
int32_t stage_report_status(const StageLatencyReport& report) {
  for (const auto& p : report.pods) {
    if (p.outcome != PodOutcome::Measured)
      return 1;
    for (const auto& g : p.results)
      if (g.verdict == Verdict::Fail)
        return 1;
  }
  return 0;
}

std::expected<fs::path, std::string> write_stage_report(const StageLatencyReport& report) {
  const fs::path& stage = report.stage_dir;
  const std::string dir = k_stage_report_dir;
  // The report directory is created before any file is written.
  if (auto made = shared::create_directories_beneath(stage, dir); !made)
    return std::unexpected(fmt::format("{}: {}", (stage / dir).string(), made.error().message));
  const std::pair<const char*, std::string> files[] = {
      {k_stage_report_json, stage_report_json(report).dump(2) + "\n"},
      {k_stage_report_svg, stage_report_svg(report)},
      {k_stage_report_junit, stage_report_junit(report)}};
  // Files are written one at a time, each atomically; the first failure stops the loop and files
  // already written stay.
  for (const auto& [name, data] : files) {
    const std::string rel = dir + "/" + name;
    if (auto w = shared::write_file_atomic_beneath(stage, rel, data); !w)
      return std::unexpected(fmt::format("{}: {}", (stage / rel).string(), w.error().message));
  }
  return stage / dir;
}

}  // namespace tarnwell::runner_impl::latency
