/*
 * Turns latency limits, given in settings or on the command line, into gates. It checks each gate
 * against each per-CPU series of a summarized record and renders the verdicts as a JUnit XML
 * document. gates_from_env and parse_gate both produce Gate values in whole microseconds, capped
 * so that multiplying by 1000 cannot overflow. evaluate_gates then compares in nanoseconds against
 * the percentiles and maximum the record already holds. Failures become JUnit failures and
 * undecidable results become skipped test cases, with totals at suite and document level counted
 * from the same verdicts.
 */
#include "runner_impl/latency/latency_gates.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tarnwell::runner_impl::latency {
namespace {

// Each setting name is paired with the figure it limits; this order is the order of the gates
// gates_from_env returns.
constexpr std::pair<const char*, const char*> k_gate_settings[] = {{"LATENCY_MAX_US", "max"},
                                                                   {"LATENCY_P99_US", "p99"},
                                                                   {"LATENCY_P999_US", "p99.9"},
                                                                   {"LATENCY_P9999_US", "p99.99"}};

// Accepts digits with an optional "us" suffix only, with no "ms" as parse_gate allows. Empty text,
// a sign, trailing characters or a value above INT64_MAX / 1000 are refused, so evaluate_gates can
// multiply by 1000 without overflow.
std::expected<int64_t, std::string> limit_value(std::string_view text) {
  if (text.ends_with("us"))
    text.remove_suffix(2);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0 || v > INT64_MAX / 1000 ||
      text.empty())
    return std::unexpected(fmt::format("'{}' is not a whole number of microseconds", text));
  return v;
}

// These are the figures settable through the environment; parse_gate also allows p50 and p90 on
// top of these.
bool known_figure(std::string_view f) {
  return f == "max" || f == "p99" || f == "p99.9" || f == "p99.99";
}

}  // namespace

// Unset or empty settings add no gate. The first unreadable value aborts the whole list, prefixed
// by its setting name, e.g. "LATENCY_P99_US: 'abc' is not a whole number of microseconds".
std::expected<std::vector<Gate>, std::string> gates_from_env(const shared::EnvMap& env) {
  std::vector<Gate> gates;
  for (const auto& [name, figure] : k_gate_settings) {
    const std::string value = shared::env_or(env, name, "");
    if (value.empty())
      continue;
    auto limit = limit_value(value);
    if (!limit)
      return std::unexpected(fmt::format("{}: {}", name, limit.error()));
    gates.push_back({figure, *limit});
  }
  return gates;
}

std::expected<Gate, std::string> parse_gate(std::string_view text) {
  // Every rejection quotes the whole original text, not just the part that failed.
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "gate '{}': expected FIGURE<=LIMIT, FIGURE one of max, p50, p90, p99, p99.9, p99.99 and "
        "LIMIT a whole number of microseconds, optionally followed by us or ms",
        text));
  };
  // Splits at the first "<="; everything after it must parse as the limit, so a second "<=" is
  // refused.
  const std::size_t op = text.find("<=");
  if (op == std::string_view::npos)
    return refuse();
  const std::string_view figure = text.substr(0, op);
  if (!known_figure(figure) && figure != "p50" && figure != "p90")
    return refuse();
  std::string_view limit = text.substr(op + 2);
  int64_t scale = 1;
  // An "ms" suffix scales to microseconds, so "max<=2ms" gives Gate{"max", 2000}.
  if (limit.ends_with("ms")) {
    scale = 1000;
    limit.remove_suffix(2);
  } else if (limit.ends_with("us")) {
    limit.remove_suffix(2);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), v);
  // The cap is divided by scale as well, so both v * scale and the later limit_us * 1000 stay
  // within int64_t.
  if (limit.empty() || ec != std::errc() || p != limit.data() + limit.size() || v < 0 ||
      v > INT64_MAX / 1000 / scale)
    return refuse();
  return Gate{std::string(figure), v * scale};
}

std::vector<GateResult> evaluate_gates(const LatencyRecord& record,
                                       const std::vector<Gate>& gates) {
  std::vector<GateResult> results;
  // Only per-CPU series are gated; the merged "all" series (cpu < 0) is skipped.
  for (const auto& s : record.series) {
    if (s.cpu < 0)
      continue;
    for (const auto& g : gates) {
      GateResult r{&s, g, Verdict::Pass, ""};
      // Limits are in microseconds and record values in nanoseconds, so 2ms becomes 2000us here
      // and then 2,000,000 ns.
      const int64_t limit_ns = g.limit_us * 1000;
      std::optional<int64_t> value;
      bool lower = false;
      std::string why;
      if (g.figure == "max") {
        value = s.max_ns;
        // A maximum that is not exact is treated like a lower-bound percentile.
        lower = !s.max_exact;
        if (!value)
          why = "no maximum recorded";
      } else {
        // A figure absent from the series leaves value empty and why blank, which yields an
        // undecidable result; if several percentiles share the name, the last one wins.
        for (const auto& p : s.percentiles) {
          if (p.name == g.figure) {
            // A None bound means there is no usable value, even if value_ns is set; the
            // percentile's reason becomes the explanation.
            value = p.bound == Bound::None ? std::nullopt : p.value_ns;
            lower = p.bound == Bound::Lower;
            why = p.reason;
          }
        }
      }
      const std::string figure =
          value ? fmt::format("{}{}{}", g.figure, lower ? ">=" : "=", format_us(*value)) : "";
      if (!value) {
        r.verdict = Verdict::Undecidable;
        r.message = fmt::format("{} {} {}: {}", series_label(s), s.context, g.figure, why);
      } else if (*value > limit_ns) {
        r.verdict = Verdict::Fail;
        r.message = fmt::format("{} {} {} exceeds the limit of {}us", series_label(s), s.context,
                                figure, g.limit_us);
      } else if (lower) {
        r.verdict = Verdict::Undecidable;
        r.message = fmt::format("{} {} {} is only a lower bound, at or below the limit of {}us",
                                series_label(s), s.context, figure, g.limit_us);
      } else {
        r.message = fmt::format("{} {} {} within the limit of {}us", series_label(s), s.context,
                                figure, g.limit_us);
      }
      results.push_back(std::move(r));
    }
  }
  return results;
}

namespace {

// Holds the Fail and Undecidable tallies; passes are whatever remains of results.size().
struct GateCounts {
  std::size_t failures = 0;
  std::size_t skipped = 0;
};

GateCounts count_verdicts(const std::vector<GateResult>& results) {
  GateCounts c;
  for (const auto& r : results) {
    c.failures += r.verdict == Verdict::Fail ? 1 : 0;
    c.skipped += r.verdict == Verdict::Undecidable ? 1 : 0;
  }
  return c;
}

// Builds one testsuite; suite.record and suite.results must be non-null. The record's metadata
// becomes escaped properties.
std::string junit_testsuite(const JunitSuite& suite) {
  const LatencyRecord& record = *suite.record;
  const std::vector<GateResult>& results = *suite.results;
  const GateCounts counts = count_verdicts(results);
  std::string xml = fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\" "
      "time=\"0\">\n",
      xml_escape(suite.name), results.size(), counts.failures, counts.skipped);
  xml += "    <properties>\n";
  const std::pair<const char*, const std::string*> props[] = {
      {"tool", &record.tool},
      {"version", &record.version},
      {"kernel", &record.kernel},
      {"plan_fingerprint", &record.plan_fingerprint},
      {"command_line", &record.command_line}};
  for (const auto& [name, value] : props) {
    xml += fmt::format("      <property name=\"{}\" value=\"{}\"/>\n", name, xml_escape(*value));
  }
  xml += "    </properties>\n";
  for (const auto& r : results) {
    const std::string classname =
        fmt::format("latency.{}.{}", series_label(*r.series), r.series->context);
    // The test case name looks like "p99<=100us"; the limit is always shown in microseconds, even
    // for a gate given in ms.
    const std::string name = fmt::format("{}<={}us", r.gate.figure, r.gate.limit_us);
    xml += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"0\"",
                       xml_escape(classname), xml_escape(name));
    // Passing cases are self-closing. Failures carry the message both as an attribute and as body
    // text, and undecidable cases become <skipped>.
    if (r.verdict == Verdict::Pass) {
      xml += "/>\n";
      continue;
    }
    xml += ">\n";
    if (r.verdict == Verdict::Fail) {
      xml += fmt::format("      <failure message=\"{}\" type=\"latency\">{}</failure>\n",
                         xml_escape(r.message), xml_escape(r.message));
    } else {
      xml += fmt::format("      <skipped message=\"{}\"/>\n", xml_escape(r.message));
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n";
  return xml;
}

}  // namespace

// Totals are summed over every suite before any suite is written, so the root attributes equal the
// sum of the suite attributes.
std::string junit_xml(const std::vector<JunitSuite>& suites) {
  std::size_t tests = 0;
  GateCounts total;
  for (const auto& s : suites) {
    const GateCounts c = count_verdicts(*s.results);
    tests += s.results->size();
    total.failures += c.failures;
    total.skipped += c.skipped;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += fmt::format(
      "<testsuites name=\"tarnwell latency\" tests=\"{}\" failures=\"{}\" errors=\"0\" "
      "skipped=\"{}\" time=\"0\">\n",
      tests, total.failures, total.skipped);
  for (const auto& s : suites)
    xml += junit_testsuite(s);
  xml += "</testsuites>\n";
  return xml;
}

// Single-record form; the JunitSuite holds pointers to the arguments, which are used only during
// this call.
std::string junit_xml(const LatencyRecord& record, const std::vector<GateResult>& results,
                      std::string_view run_name) {
  return junit_xml({JunitSuite{&record, &results, std::string(run_name)}});
}

}  // namespace tarnwell::runner_impl::latency
