// The outputs of a comparison: text, JSON, JUnit and the trend picture.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "runner_impl/latency/latency_compare.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

using shared::xml_escape;

// For example, cpu 3 gives "cpu3 " followed by the context, and any negative cpu gives "all ".
std::string series_name(int32_t cpu, const std::string& context) {
  return fmt::format("{} {}", cpu < 0 ? std::string("all") : fmt::format("cpu{}", cpu), context);
}

std::string upper(const char* s) {
  std::string u(s);
  // Only ASCII lowercase letters change; other bytes, including parts of UTF-8 sequences, pass
  // through.
  for (char& ch : u)
    ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  return u;
}

// Two significant digits, matching the reason texts built by decide.
std::string p_text(double p) {
  return fmt::format("{:.2g}", p);
}

// The adjusted p-value in the direction the figure moved.
double shown_p(const FigureComparison& f) {
  // A regressed or improved figure shows the p-value of its outcome's direction. Other figures
  // show the direction in which they moved.
  if (f.outcome == Outcome::Regressed)
    return f.adjusted_regression;
  if (f.outcome == Outcome::Improved)
    return f.adjusted_improvement;
  if (f.figure == "tail") {
    const auto r = f.rate_ratio();
    // A missing rate ratio (the baseline had no exceedances) or a ratio of 1 or more counts as the
    // regression side.
    return !r || *r >= 1 ? f.adjusted_regression : f.adjusted_improvement;
  }
  // A zero shift shows the regression p-value.
  return f.shift_ns() >= 0 ? f.adjusted_regression : f.adjusted_improvement;
}

// "+35us (+41.7%)", or for the tail "rate x2.50 above 120us (12/60000 -> 30/60000), pooled
// p99.9 120us -> 150us".
std::string effect_text(const FigureComparison& f) {
  if (f.figure == "tail") {
    const auto r = f.rate_ratio();
    // Called only for tested figures, for which a tested tail always has threshold_ns set. A
    // missing ratio prints "x inf", and a lower-bound candidate p99.9 is prefixed with ">=".
    return fmt::format(
        "rate {} above {} ({}/{} -> {}/{}, dispersion {:.1f}), pooled p99.9 {} -> {}{}",
        r ? fmt::format("x{:.2f}", *r) : std::string("x inf"), format_us(*f.threshold_ns),
        f.baseline_above, f.baseline_samples, f.candidate_above, f.candidate_samples, f.dispersion,
        format_us(*f.threshold_ns), f.candidate_p999_lower ? ">=" : "",
        f.candidate_p999_ns ? format_us(*f.candidate_p999_ns) : "n/a");
  }
  // Rounds to 0.1us by way of hundreds of ns: a shift of 35060 ns becomes 350.6, rounds to 351 and
  // prints as +35.1us.
  return fmt::format("{:+g}us ({:+.1f}%)", std::round(f.shift_ns() / 100) / 10, f.shift_pct());
}

std::string figure_text(const FigureComparison& f) {
  // Untested figures print only their reason; no effect or p-value exists for them.
  if (!f.tested)
    return fmt::format("{} inconclusive: {}", f.figure, f.reason);
  std::string text = fmt::format("{} {} {} p={}", f.figure, outcome_name(f.outcome), effect_text(f),
                                 p_text(shown_p(f)));
  if (!f.reason.empty())
    text += " (" + f.reason + ")";
  return text;
}

// Numbers of series per verdict, shared by the text summary and the JSON summary.
struct Counts {
  std::size_t regressed = 0, improved = 0, unchanged = 0, inconclusive = 0;
};

Counts count(const Comparison& c) {
  Counts n;
  for (const auto& s : c.series) {
    switch (s.verdict) {
      case Outcome::Regressed:
        ++n.regressed;
        break;
      case Outcome::Improved:
        ++n.improved;
        break;
      case Outcome::Unchanged:
        ++n.unchanged;
        break;
      case Outcome::Inconclusive:
        ++n.inconclusive;
        break;
    }
  }
  return n;
}

// An absent value becomes JSON null instead of being omitted, so every figure object has the same
// keys of its kind.
nlohmann::ordered_json optional_number(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// An absent percentile is null. A present one always has value_ns, null when it has no value, and
// bound.
nlohmann::ordered_json percentile_json(const std::optional<Percentile>& p) {
  if (!p)
    return nullptr;
  return {{"value_ns", p->value_ns ? nlohmann::ordered_json(*p->value_ns) : nullptr},
          {"bound", bound_name(p->bound)}};
}

// One entry per run of the side, null where the run lacks the series, so array index i is run i+1.
nlohmann::ordered_json runs_json(const std::vector<std::optional<RunFigures>>& runs) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : runs) {
    if (!r) {
      a.push_back(nullptr);
      continue;
    }
    a.push_back({{"p50", percentile_json(r->p50)},
                 {"p99", percentile_json(r->p99)},
                 {"p99.9", percentile_json(r->p999)},
                 {"max_ns", r->max_ns ? nlohmann::ordered_json(*r->max_ns) : nullptr},
                 {"max_exact", r->max_exact}});
  }
  return a;
}

}  // namespace

// Order: warnings, one line per series with its verdict padded to 13 columns and its name to 14,
// the one-sided series, then the summary.
std::string comparison_text(const Comparison& c) {
  std::string text;
  for (const auto& w : c.warnings)
    text += "WARNING: " + w + "\n";
  for (const auto& s : c.series) {
    text +=
        fmt::format("{:<13} {:<14}", upper(outcome_name(s.verdict)), series_name(s.cpu, s.context));
    for (std::size_t i = 0; i < s.figures.size(); ++i)
      text += (i ? " | " : " ") + figure_text(s.figures[i]);
    text += "\n";
  }
  for (const auto& o : c.one_sided)
    text += fmt::format("{:<13} {:<14} only in the {} runs\n", "NOT COMPARED",
                        series_name(o.cpu, o.context), o.in_baseline ? "baseline" : "candidate");
  const Counts n = count(c);
  text += fmt::format(
      "SUMMARY: {} series: {} regressed, {} improved, {} unchanged, {} inconclusive; {} baseline "
      "runs, {} candidate runs; {} tests per direction (Holm, alpha {:g})",
      c.series.size(), n.regressed, n.improved, n.unchanged, n.inconclusive,
      c.baseline_sources.size(), c.candidate_sources.size(), c.tests_per_direction, c.rule.alpha);
  // The one-sided count is appended only when there is at least one such series.
  if (!c.one_sided.empty())
    text += fmt::format("; {} series on one side only", c.one_sided.size());
  return text + "\n";
}

nlohmann::ordered_json comparison_json(const Comparison& c) {
  using oj = nlohmann::ordered_json;
  // Source paths, warnings, reasons and contexts go through decode_utf8_lossy before they become
  // JSON strings.
  auto text = [](std::string_view t) { return shared::decode_utf8_lossy(t); };
  oj doc;
  doc["rule"] = {{"alpha", c.rule.alpha},
                 {"min_runs", c.rule.min_runs},
                 {"min_relative_shift", c.rule.min_relative_shift},
                 {"tests_per_direction", c.tests_per_direction}};
  oj b = oj::array(), cand = oj::array(), warnings = oj::array();
  for (const auto& s : c.baseline_sources)
    b.push_back(text(s));
  for (const auto& s : c.candidate_sources)
    cand.push_back(text(s));
  for (const auto& w : c.warnings)
    warnings.push_back(text(w));
  doc["baseline"] = std::move(b);
  doc["candidate"] = std::move(cand);
  doc["warnings"] = std::move(warnings);
  oj series = oj::array();
  for (const auto& s : c.series) {
    oj figures = oj::array();
    for (const auto& f : s.figures) {
      oj e;
      e["figure"] = f.figure;
      e["outcome"] = outcome_name(f.outcome);
      e["reason"] = text(f.reason);
      e["tested"] = f.tested;
      // Tail figures carry the exceedance counts and the pooled candidate p99.9; run-level figures
      // carry the medians and shift. No figure carries both sets.
      if (f.figure == "tail") {
        e["threshold_ns"] = f.threshold_ns ? oj(*f.threshold_ns) : oj(nullptr);
        e["baseline_above"] = f.baseline_above;
        e["baseline_samples"] = f.baseline_samples;
        e["candidate_above"] = f.candidate_above;
        e["candidate_samples"] = f.candidate_samples;
        e["rate_ratio"] = optional_number(f.rate_ratio());
        e["dispersion"] = f.dispersion;
        e["candidate_pooled_p999_ns"] =
            f.candidate_p999_ns ? oj(*f.candidate_p999_ns) : oj(nullptr);
        // The label is "none" when no pooled candidate value was kept, otherwise "lower" or
        // "exact".
        e["candidate_pooled_p999_bound"] =
            f.candidate_p999_ns ? (f.candidate_p999_lower ? "lower" : "exact") : "none";
      } else {
        e["baseline_median_ns"] = optional_number(f.baseline_median_ns);
        e["candidate_median_ns"] = optional_number(f.candidate_median_ns);
        // Shifts are null for untested figures, where shift_ns would return a meaningless 0.
        e["shift_ns"] = f.tested ? oj(f.shift_ns()) : oj(nullptr);
        e["shift_pct"] = f.tested ? oj(f.shift_pct()) : oj(nullptr);
        e["exact"] = f.exact;
      }
      // P-values are written only for tested figures; the untested defaults of 1 would look like
      // real results.
      if (f.tested) {
        e["p_regression"] = f.p_regression;
        e["p_improvement"] = f.p_improvement;
        e["adjusted_p_regression"] = f.adjusted_regression;
        e["adjusted_p_improvement"] = f.adjusted_improvement;
        e["min_p_regression"] = f.min_p_regression;
        e["min_p_improvement"] = f.min_p_improvement;
      }
      figures.push_back(std::move(e));
    }
    series.push_back(
        {{"cpu", s.cpu < 0 ? oj("all") : oj(s.cpu)},
         {"context", text(s.context)},
         {"verdict", outcome_name(s.verdict)},
         {"baseline_runs", s.baseline_present},
         {"candidate_runs", s.candidate_present},
         {"figures", std::move(figures)},
         {"runs",
          {{"baseline", runs_json(s.baseline_runs)}, {"candidate", runs_json(s.candidate_runs)}}}});
  }
  doc["series"] = std::move(series);
  oj one_sided = oj::array();
  for (const auto& o : c.one_sided)
    one_sided.push_back({{"cpu", o.cpu < 0 ? oj("all") : oj(o.cpu)},
                         {"context", text(o.context)},
                         {"only_in", o.in_baseline ? "baseline" : "candidate"}});
  doc["one_sided"] = std::move(one_sided);
  const Counts n = count(c);
  doc["summary"] = {{"regressed", n.regressed},
                    {"improved", n.improved},
                    {"unchanged", n.unchanged},
                    {"inconclusive", n.inconclusive}};
  return doc;
}

// Test cases are built first, because the totals must be known for the testsuites and testsuite
// headers.
std::string comparison_junit(const Comparison& c) {
  std::size_t tests = 0, failures = 0, skipped = 0;
  std::string cases;
  for (const auto& s : c.series) {
    const std::string classname =
        fmt::format("latency.compare.{}.{}",
                    s.cpu < 0 ? std::string("all") : fmt::format("cpu{}", s.cpu), s.context);
    for (const auto& f : s.figures) {
      ++tests;
      cases += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"0\"",
                           xml_escape(classname), xml_escape(f.figure));
      // The failure message is both the attribute and the element text.
      if (f.outcome == Outcome::Regressed) {
        ++failures;
        const std::string message = "regressed: " + figure_text(f);
        cases += fmt::format(
            ">\n      <failure message=\"{}\" type=\"latency-regression\">{}</failure>\n"
            "    </testcase>\n",
            xml_escape(message), xml_escape(message));
      } else if (f.outcome == Outcome::Inconclusive) {
        ++skipped;
        cases += fmt::format(">\n      <skipped message=\"{}\"/>\n    </testcase>\n",
                             xml_escape("inconclusive: " + f.reason));
      } else {
        // Unchanged and improved figures are passing test cases with no body.
        cases += "/>\n";
      }
    }
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format(
      "<testsuites name=\"tarnwell latency compare\" tests=\"{0}\" failures=\"{1}\" errors=\"0\" "
      "skipped=\"{2}\" time=\"0\">\n"
      "  <testsuite name=\"latency compare\" tests=\"{0}\" failures=\"{1}\" errors=\"0\" "
      "skipped=\"{2}\" time=\"0\">\n",
      tests, failures, skipped);
  xml += "    <properties>\n";
  xml += fmt::format("      <property name=\"baseline_runs\" value=\"{}\"/>\n",
                     c.baseline_sources.size());
  xml += fmt::format("      <property name=\"candidate_runs\" value=\"{}\"/>\n",
                     c.candidate_sources.size());
  xml += fmt::format("      <property name=\"alpha\" value=\"{:g}\"/>\n", c.rule.alpha);
  // Each warning becomes a numbered property, starting at warning1.
  for (std::size_t i = 0; i < c.warnings.size(); ++i)
    xml += fmt::format("      <property name=\"warning{}\" value=\"{}\"/>\n", i + 1,
                       xml_escape(shared::decode_utf8_lossy(c.warnings[i])));
  xml += "    </properties>\n" + cases + "  </testsuite>\n</testsuites>\n";
  return xml;
}

namespace {

// Panel geometry in px: each panel is 640 by 250, which leaves a plot area of 556 by 170 inside
// these margins.
constexpr int k_panel_w = 640;
constexpr int k_panel_h = 250;
constexpr int k_left = 64;
constexpr int k_right = 20;
constexpr int k_top = 44;
constexpr int k_bottom = 36;

struct Line {
  const char* label;
  const char* colour;
};

// Index i matches run_value's index: 0 p50, 1 p99, 2 p99.9, 3 max.
constexpr Line k_lines[] = {
    {"p50", "#1f77b4"}, {"p99", "#ff7f0e"}, {"p99.9", "#d62728"}, {"max", "#555555"}};

// A run's figure i (p50, p99, p99.9, max) and whether it is only a lower bound.
std::optional<std::pair<int64_t, bool>> run_value(const RunFigures& r, std::size_t i) {
  // max is a lower bound when it is not exact. Percentiles without a value, or with bound None,
  // are not plotted.
  if (i == 3) {
    if (!r.max_ns)
      return std::nullopt;
    return std::make_pair(*r.max_ns, !r.max_exact);
  }
  const auto& p = i == 0 ? r.p50 : i == 1 ? r.p99 : r.p999;
  if (!p || !p->value_ns || p->bound == Bound::None)
    return std::nullopt;
  return std::make_pair(*p->value_ns, p->bound == Bound::Lower);
}

std::string decade_label(int d) {
  // d is a power of ten in ns, and every three decades is the next unit, capped at s. For example,
  // d = 4 gives "10us" and d = 10 gives "10s".
  static constexpr const char* k_units[] = {"ns", "us", "ms", "s"};
  const int unit = std::clamp(d / 3, 0, 3);
  int value = 1;
  for (int i = 0; i < d - unit * 3; ++i)
    value *= 10;
  return fmt::format("{}{}", value, k_units[unit]);
}

void trend_panel(std::string& svg, const SeriesComparison& s, int oy) {
  // All runs of the series, baseline first, one x slot each; oy is the panel's top edge within the
  // picture.
  std::vector<const std::optional<RunFigures>*> runs;
  for (const auto& r : s.baseline_runs)
    runs.push_back(&r);
  for (const auto& r : s.candidate_runs)
    runs.push_back(&r);
  const int x0 = k_left, plot_w = k_panel_w - k_left - k_right;
  const int plot_h = k_panel_h - k_top - k_bottom, y0 = oy + k_top + plot_h;
  double lo = 1e300, hi = 1;
  for (const auto* r : runs) {
    for (std::size_t i = 0; i < 4 && r->has_value(); ++i) {
      if (auto v = run_value(**r, i)) {
        // Values below 1 ns are raised to 1 so that log10 stays defined.
        lo = std::min(lo, std::max(1.0, static_cast<double>(v->first)));
        hi = std::max(hi, static_cast<double>(v->first));
      }
    }
  }
  // With no values at all, lo is still 1e300; resetting it gives an axis from 1ns to 10ns.
  if (lo > hi)
    lo = 1;
  const int d_lo = static_cast<int>(std::floor(std::log10(lo)));
  // The axis spans at least one decade, so y_of never divides by zero. For example, values from
  // 45000 to 2.3e6 ns give decades 4 to 7, which is 10us to 10ms.
  const int d_hi = std::max(d_lo + 1, static_cast<int>(std::ceil(std::log10(hi))));
  const auto n = static_cast<double>(runs.size());
  // Run i sits in the middle of the i-th of n equal slots.
  auto x_of = [&](std::size_t i) { return x0 + (static_cast<double>(i) + 0.5) / n * plot_w; };
  auto y_of = [&](int64_t ns) {
    const double l = std::log10(std::max(1.0, static_cast<double>(ns)));
    return y0 - (l - d_lo) / (d_hi - d_lo) * plot_h;
  };
  svg += fmt::format(
      "<rect x=\"2\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#fafafa\" stroke=\"#ccc\"/>\n",
      oy + 2, k_panel_w - 4, k_panel_h - 4);
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" font-size=\"13\" font-weight=\"bold\">{}: {}</text>\n", x0, oy + 20,
      xml_escape(series_name(s.cpu, s.context)), upper(outcome_name(s.verdict)));
  // Legend.
  for (std::size_t i = 0; i < 4; ++i) {
    // Four legend entries 60 px apart, starting 240 px left of the right margin.
    const int lx = k_panel_w - k_right - 240 + static_cast<int>(i) * 60;
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"{3}\" stroke-width=\"2\"/>"
        "<text x=\"{4}\" y=\"{5}\" font-size=\"10\">{6}</text>\n",
        lx, oy + 16, lx + 14, k_lines[i].colour, lx + 18, oy + 20, k_lines[i].label);
  }
  svg += fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"10\">open circle: a lower bound</text>\n",
                     k_panel_w - k_right - 240, oy + 34);
  // Axes: decades on y, runs on x.
  svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#333\"/>\n", x0,
                     y0, x0 + plot_w);
  svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#333\"/>\n", x0,
                     y0, y0 - plot_h);
  for (int d = d_lo; d <= d_hi; ++d) {
    const double y = y0 - static_cast<double>(d - d_lo) / (d_hi - d_lo) * plot_h;
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#ddd\"/>"
        "<text x=\"{3}\" y=\"{4:.1f}\" font-size=\"10\" text-anchor=\"end\">{5}</text>\n",
        x0, y, x0 + plot_w, x0 - 4, y + 3, decade_label(d));
  }
  // At most about 20 labels: 45 runs give a step of 2. Candidate labels restart at c1.
  const std::size_t step = std::max<std::size_t>(1, runs.size() / 20);
  const std::size_t nb = s.baseline_runs.size();
  for (std::size_t i = 0; i < runs.size(); i += step) {
    const std::size_t number = i < nb ? i + 1 : i - nb + 1;
    svg += fmt::format(
        "<text x=\"{:.1f}\" y=\"{}\" font-size=\"9\" text-anchor=\"middle\">{}{}</text>\n", x_of(i),
        y0 + 12, i < nb ? "b" : "c", number);
  }
  // The divider falls on the boundary between the last baseline slot and the first candidate slot.
  const double divider = x0 + static_cast<double>(nb) / n * plot_w;
  svg += fmt::format(
      "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#000\" "
      "stroke-dasharray=\"4,3\"/>"
      "<text x=\"{3:.1f}\" y=\"{4}\" font-size=\"10\" text-anchor=\"end\">baseline</text>"
      "<text x=\"{5:.1f}\" y=\"{4}\" font-size=\"10\">candidate</text>\n",
      divider, y0, y0 - plot_h, divider - 4, y0 + 26, divider + 4);
  // One polyline per figure and side through the runs that have it (the sides are not joined:
  // they are not a sequence); lower bounds as open circles.
  for (std::size_t f = 0; f < 4; ++f) {
    std::string marks;
    // Baseline and candidate runs form separate polylines. The circles of both are gathered in
    // marks and appended after the lines, so they are drawn on top.
    for (const auto& [from, to] : {std::pair{std::size_t{0}, nb}, std::pair{nb, runs.size()}}) {
      std::string points;
      for (std::size_t i = from; i < to; ++i) {
        if (!runs[i]->has_value())
          continue;
        const auto v = run_value(**runs[i], f);
        if (!v)
          continue;
        points += fmt::format("{:.1f},{:.1f} ", x_of(i), y_of(v->first));
        marks += fmt::format(
            "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2.5\" fill=\"{}\" stroke=\"{}\"/>", x_of(i),
            y_of(v->first), v->second ? "none" : k_lines[f].colour, k_lines[f].colour);
      }
      if (!points.empty())
        svg += fmt::format(
            "<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"1.2\"/>", points,
            k_lines[f].colour);
    }
    svg += marks + "\n";
  }
}

}  // namespace

std::string comparison_svg(const Comparison& c, std::size_t max_panels) {
  // The "all" series first, then the series that moved.
  std::vector<const SeriesComparison*> drawn;
  std::size_t left_out = 0;
  // Pass 0 takes the "all" series and pass 1 the per-CPU series that regressed or improved.
  // Anything past max_panels is counted in left_out instead of being drawn.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& s : c.series) {
      const bool all = s.cpu < 0;
      const bool moved = s.verdict == Outcome::Regressed || s.verdict == Outcome::Improved;
      if (pass == 0 ? !all : (all || !moved))
        continue;
      if (drawn.size() < max_panels)
        drawn.push_back(&s);
      else
        ++left_out;
    }
  }
  const int footer = 30;
  // Each drawn panel adds 250 px, and 30 px more hold the footnote.
  const int height = static_cast<int>(drawn.size()) * k_panel_h + footer;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {1}\" width=\"{0}\" "
      "height=\"{1}\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" "
      "fill=\"white\"/>\n",
      k_panel_w, height);
  for (std::size_t i = 0; i < drawn.size(); ++i)
    trend_panel(svg, *drawn[i], static_cast<int>(i) * k_panel_h);
  std::string footnote = fmt::format("{} baseline runs, {} candidate runs",
                                     c.baseline_sources.size(), c.candidate_sources.size());
  if (left_out > 0)
    footnote += fmt::format("; {} more series regressed or improved (not drawn)", left_out);
  // Without panels, the picture holds only the footnote.
  if (drawn.empty())
    footnote += "; no series to draw";
  svg += fmt::format("<text x=\"10\" y=\"{}\" font-size=\"11\">{}</text>\n",
                     static_cast<int>(drawn.size()) * k_panel_h + 20, xml_escape(footnote));
  return svg + "</svg>\n";
}

}  // namespace tarnwell::runner_impl::latency
