/*
 * Reads an rteval XML summary into a LatencyRecord, taking per-core series from its cyclictest or
 * timerlat measurements. parse_rteval_summary caps the size, runs the xml_depth pre-scan to refuse
 * deep nesting, then parses with pugixml and finds the measurement node through measurements_of.
 * Each <core> goes through core_series, which converts statistics to nanoseconds, turns the 1 us
 * buckets into a histogram, and counts as overflow the samples the buckets lack. The <system>
 * element is checked the same way and compared against the sum of the cores.
 */
#include "runner_impl/latency/rteval_summary_parse.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "runner_impl/latency/parse_numbers.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// Latencies above this (ns, about 146 years) are refused.
constexpr double k_max_ns = 4.6e18;

std::unexpected<ParseError> fail(std::string message) {
  return std::unexpected(ParseError{std::move(message)});
}

std::size_t line_of(std::string_view text, std::ptrdiff_t offset) {
  const auto end = static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0));
  std::size_t line = 1;
  for (std::size_t i = 0; i < end && i < text.size(); ++i)
    line += text[i] == '\n' ? 1 : 0;
  return line;
}

// The module's measurements, where this rteval version puts them.
pugi::xml_node measurements_of(const pugi::xml_node& rteval, std::string& module) {
  // Looks in each <Measurements>, first directly and then under its <Profile>, trying cyclictest
  // before timerlat. A node counts only when it has a <core> or <system> child.
  for (pugi::xml_node m : rteval.children("Measurements")) {
    for (pugi::xml_node parent : {m, m.child("Profile")}) {
      for (const char* name : {"cyclictest", "timerlat"}) {
        if (pugi::xml_node node = parent.child(name);
            node && (node.child("core") || node.child("system"))) {
          // The matched name becomes part of the record's tool label, and an empty node is
          // returned when nothing matches.
          module = name;
          return node;
        }
      }
    }
  }
  return {};
}

// A statistics value in ns: the element's text in its unit ("us" when none).
std::expected<std::optional<double>, std::string> stat_ns(const pugi::xml_node& stats,
                                                          const char* name) {
  pugi::xml_node n = stats.child(name);
  // A missing element is not an error, and the figure is simply absent.
  if (!n)
    return std::optional<double>();
  const std::string_view unit = n.attribute("unit").as_string("us");
  // A missing unit attribute means us, and any unit other than us or ns fails.
  const double scale = unit == "us" ? 1000.0 : unit == "ns" ? 1.0 : 0.0;
  if (scale == 0.0)
    return std::unexpected(fmt::format("{}: unknown unit '{}'", name, unit));
  auto v = parse_double(shared::trim_white_space(n.text().as_string()));
  // For example, 12.5 with unit us gives 12500 ns. Negative values and values past k_max_ns fail.
  if (!v || *v < 0 || *v * scale > k_max_ns)
    return std::unexpected(fmt::format("{}: '{}' is not a latency", name, n.text().as_string()));
  return std::optional<double>(*v * scale);
}

std::expected<std::optional<Series>, std::string> core_series(const pugi::xml_node& core,
                                                              int32_t cpu, LatencyRecord& r) {
  Series s;
  s.cpu = cpu;
  s.context = "thread";
  const pugi::xml_node stats = core.child("statistics");
  // A missing statistics element is not an error: the core yields no series, but the caller still
  // counts it as seen.
  if (!stats) {
    r.warnings.push_back(
        fmt::format("cpu{}: rteval kept no statistics (it drops them when the maximum exceeds the "
                    "histogram): no figures",
                    cpu));
    return std::optional<Series>();
  }
  // The samples figure is required and becomes the series' count, and the histogram may hold fewer
  // samples, the rest being overflow.
  auto samples = parse_int(shared::trim_white_space(stats.child("samples").text().as_string()));
  if (!samples || *samples < 0)
    return std::unexpected(
        fmt::format("samples: '{}' is not a count", stats.child("samples").text().as_string()));
  s.count = static_cast<uint64_t>(*samples);
  auto min = stat_ns(stats, "minimum");
  auto max = stat_ns(stats, "maximum");
  auto mean = stat_ns(stats, "mean");
  // Any malformed statistic fails the whole core.
  for (auto* v : {&min, &max, &mean})
    if (!*v)
      return std::unexpected(v->error());
  if (*min && *max && **min > **max)
    return std::unexpected("minimum above maximum");
  // Minimum and maximum are rounded to whole nanoseconds, while the mean stays fractional.
  if (*min)
    s.min_ns = std::llround(**min);
  if (*max) {
    s.max_ns = std::llround(**max);
    s.max_exact = true;
  }
  s.avg_ns = *mean;
  const pugi::xml_node hist = core.child("histogram");
  if (!hist)
    return std::unexpected("no histogram");
  auto nbuckets = parse_int(hist.attribute("nbuckets").as_string());
  // Keeping nbuckets in 1..2^40 keeps nbuckets * 1000 well within int64_t.
  if (!nbuckets || *nbuckets <= 0 || *nbuckets > (int64_t{1} << 40))
    return std::unexpected(fmt::format("histogram: nbuckets '{}' is not a bucket count",
                                       hist.attribute("nbuckets").as_string()));
  std::map<int64_t, uint64_t> buckets;
  uint64_t total = 0;
  for (pugi::xml_node b : hist.children("bucket")) {
    auto index = parse_int(b.attribute("index").as_string());
    auto value = parse_int(b.attribute("value").as_string());
    // Each index must fall inside 0..nbuckets-1, and each value must be non-negative.
    if (!index || *index < 0 || *index >= *nbuckets || !value || *value < 0)
      return std::unexpected(fmt::format("bucket index '{}' value '{}' is not a bucket",
                                         b.attribute("index").as_string(),
                                         b.attribute("value").as_string()));
    if (buckets.contains(*index))
      return std::unexpected(fmt::format("bucket {} appears twice", *index));
    const auto count = static_cast<uint64_t>(*value);
    // The check runs before the add so the total cannot wrap.
    if (count > UINT64_MAX - total)
      return std::unexpected("the bucket counts overflow");
    total += count;
    // Zero counts still pass the checks but leave no bucket.
    if (count > 0)
      buckets[*index] = count;
  }
  // The reported samples bound the histogram, and the difference becomes the overflow below.
  if (total > s.count)
    return std::unexpected(
        fmt::format("the histogram holds {} samples, more than the {} reported", total, s.count));
  s.histogram.bucket_width_ns = 1000;
  for (const auto& [index, count] : buckets)
    s.histogram.buckets.push_back({index * 1000, count});
  s.histogram.overflow = s.count - total;
  s.histogram.overflow_from_ns = *nbuckets * 1000;
  // For example, 100 buckets put the overflow from 100000 ns. With 1000 samples and 990 in
  // buckets, 10 overflow, and a maximum under 100 us contradicts them and fails.
  if (s.histogram.overflow > 0 && s.max_ns && *s.max_ns < *s.histogram.overflow_from_ns)
    return std::unexpected(
        fmt::format("{} samples lie beyond the histogram's {} buckets, yet the maximum is {}",
                    s.histogram.overflow, *nbuckets, format_us(*s.max_ns)));
  return std::optional<Series>(std::move(s));
}

}  // namespace

// Measures element nesting by scanning tags without building a tree, and stops once the deepest
// level passes `limit`, so a too-deep text reports just over the limit. Comments, CDATA,
// processing instructions and declarations are skipped whole, closing tags step out, and
// self-closing tags add no level.
std::size_t xml_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    const std::size_t at = text.find(end, i);
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while (i < text.size() && deepest <= limit) {
    const std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos)
      break;
    i = lt + 1;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("!--")) {
      skip_past("-->");
    } else if (rest.starts_with("![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("?")) {
      skip_past("?>");
    } else if (rest.starts_with("!")) {
      skip_past(">");
    } else if (rest.starts_with("/")) {
      // A stray closing tag cannot take the depth below zero.
      depth -= depth > 0 ? 1 : 0;
      skip_past(">");
    } else {
      // An element: skip its attributes (quoted values may hold '>').
      char quote = 0;
      while (i < text.size() && (quote || text[i] != '>')) {
        if (quote && text[i] == quote)
          quote = 0;
        else if (!quote && (text[i] == '"' || text[i] == '\''))
          quote = text[i];
        ++i;
      }
      // A '/' just before '>' marks an empty element such as <bucket index="0"/>, which opens no
      // level.
      const bool empty = i > 0 && i < text.size() && text[i - 1] == '/';
      ++i;
      if (!empty)
        deepest = std::max(deepest, ++depth);
    }
  }
  return deepest;
}

bool looks_like_rteval_summary(std::string_view text) {
  // "<rteval" must be in the first 4096 bytes, while the Measurements and module tags may be
  // anywhere.
  const std::string_view head = text.substr(0, 4096);
  return head.find("<rteval") != std::string_view::npos &&
         text.find("<Measurements") != std::string_view::npos &&
         (text.find("<cyclictest") != std::string_view::npos ||
          text.find("<timerlat") != std::string_view::npos);
}

std::expected<LatencyRecord, ParseError> parse_rteval_summary(std::string_view text) {
  if (text.size() > k_max_xml_bytes)
    return fail(fmt::format("larger than {} bytes", k_max_xml_bytes));
  // The pre-scan runs before pugixml builds its tree, so a deeply nested text is refused before it
  // is parsed.
  if (xml_depth(text, k_max_xml_depth) > k_max_xml_depth)
    return fail(fmt::format("nested deeper than {} levels", k_max_xml_depth));
  pugi::xml_document doc;
  // No DOCTYPE node and no entity expansion beyond XML's own five: pugixml never reads a DTD.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed)
    return fail(fmt::format("line {}: not valid XML ({})", line_of(text, parsed.offset),
                            parsed.description()));
  const pugi::xml_node rteval = doc.child("rteval");
  if (!rteval)
    return fail("line 1: not an rteval report (no <rteval> element)");
  std::string module;
  const pugi::xml_node measured = measurements_of(rteval, module);
  if (!measured)
    return fail("no measurements (/rteval/Measurements/cyclictest or timerlat)");
  LatencyRecord r;
  r.tool = "rteval " + module;
  r.version = rteval.attribute("version").as_string();
  r.command_line = measured.attribute("command_line").as_string();
  // Records every core id, including cores that yield no series. This catches repeats and lets the
  // system check tell whether every core produced a series.
  std::map<int32_t, bool> seen;
  for (pugi::xml_node core : measured.children("core")) {
    const std::size_t line = line_of(text, core.offset_debug());
    auto id = parse_int(core.attribute("id").as_string());
    // Core ids must lie in 0..2^20.
    if (!id || *id < 0 || *id > (1 << 20))
      return fail(fmt::format("line {}: core id '{}' is not a CPU", line,
                              core.attribute("id").as_string()));
    const auto cpu = static_cast<int32_t>(*id);
    if (seen[cpu])
      return fail(fmt::format("line {}: core {} appears twice", line, cpu));
    seen[cpu] = true;
    auto s = core_series(core, cpu, r);
    if (!s)
      return fail(fmt::format("line {}: core {}: {}", line, cpu, s.error()));
    // Cores without statistics add no series.
    if (*s)
      r.series.push_back(std::move(**s));
  }
  if (seen.empty())
    return fail(
        fmt::format("line {}: no core measurements", line_of(text, measured.offset_debug())));
  // rteval's system figures sum the cores: checked like a core's, and a disagreement means a
  // damaged report.
  if (pugi::xml_node sys = measured.child("system"); sys) {
    // The system element goes through core_series with cpu -1 into a record that is then
    // discarded, so its warnings are lost while its errors still fail the parse.
    LatencyRecord scratch;
    auto all = core_series(sys, -1, scratch);
    if (!all)
      return fail(
          fmt::format("line {}: system: {}", line_of(text, sys.offset_debug()), all.error()));
    uint64_t cores = 0;
    for (const auto& s : r.series)
      cores += s.count;
    // The comparison runs only when the system had statistics and every core produced a series,
    // and a mismatch gives a warning rather than a failure.
    if (*all && r.series.size() == seen.size() && (*all)->count != cores)
      r.warnings.push_back(fmt::format("the system samples ({}) are not the sum of the cores' ({})",
                                       (*all)->count, cores));
  }
  return r;
}

}  // namespace tarnwell::runner_impl::latency
