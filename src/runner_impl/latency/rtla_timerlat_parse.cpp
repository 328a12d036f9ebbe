/*
 * Parses the text of `rtla timerlat hist` into a LatencyRecord in two phases. read_line sees each
 * line once and fills a TimerlatText: the unit and duration from comment lines, the columns from
 * the "Index" header, then bucket rows, footer rows and the optional "ALL:" block, all dispatched
 * through read_table_row. Lines before the header are ignored, and once "ALL:" is seen every later
 * table row belongs to that block. After the last line, parse_rtla_timerlat_hist turns each column
 * into a Series with column_series, which checks its totals, and check_all_block compares the
 * block with the columns, adding only warnings.
 */
#include "runner_impl/latency/rtla_timerlat_parse.hpp"

#include <map>

#include <fmt/format.h>

#include "runner_impl/latency/parse_numbers.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// Latencies above this many units are refused (2^52 ns is about 52 days).
constexpr int64_t k_max_value = int64_t{1} << 52;
// rtla prints one column per context per CPU; far beyond any host is not its output.
constexpr std::size_t k_max_columns = 3 * 8192;

std::unexpected<ParseError> fail(std::size_t line, std::string message) {
  return std::unexpected(ParseError{fmt::format("line {}: {}", line, message)});
}

// Everything read for one (CPU, context) column; bucket indices stay in the output's unit until
// column_series scales them. row_total is kept as rows are added so the overflow and "count:"
// checks need no second pass, and the footer figures stay empty until their row appears.
struct Column {
  int32_t cpu = 0;
  std::string context;
  std::vector<Bucket> rows;  // in units
  uint64_t row_total = 0;
  std::optional<uint64_t> over;
  std::optional<uint64_t> count;
  std::optional<int64_t> min;
  std::optional<int64_t> avg;
  std::optional<int64_t> max;
};

// Returns a static string or null, so callers can test the result for "not a context" and store it
// into a std::string.
const char* context_of(std::string_view prefix) {
  if (prefix == "IRQ")
    return "irq";
  if (prefix == "Thr")
    return "thread";
  if (prefix == "Usr")
    return "user";
  return nullptr;
}

// A footer value: a number, or "-" for a column without samples.
std::expected<std::optional<int64_t>, std::string> footer_value(std::string_view word) {
  // "-" is a valid value with no number, kept apart from an error by the outer expected.
  if (word == "-")
    return std::optional<int64_t>();
  auto v = parse_int(word);
  // Negative values and anything above 2^52 are refused, which keeps later multiplication by the
  // unit (at most 1000) inside int64_t.
  if (!v || *v < 0 || *v > k_max_value)
    return std::unexpected(fmt::format("'{}' is not a number", word));
  return v;
}

}  // namespace

bool looks_like_rtla_timerlat_hist(std::string_view text) {
  const std::size_t index = text.find("Index");
  if (index == std::string_view::npos)
    return false;
  // When the header is the last line, find returns npos and the length becomes huge; substr clamps
  // it, so the header runs to the end of the text.
  const std::string_view header = text.substr(index, text.find('\n', index) - index);
  return header.find("IRQ-") != std::string_view::npos ||
         header.find("Thr-") != std::string_view::npos;
}

namespace {

// What the output has said so far.
struct TimerlatText {
  // Empty until a "# Time unit is" line; the parser then falls back to microseconds with a
  // warning.
  std::optional<int64_t> unit_ns;
  std::string duration;
  std::vector<Column> cols;
  // Values are kept per context in the order of all_contexts; "-" is stored as an empty optional.
  std::map<std::string, std::vector<std::optional<int64_t>>> all;  // "ALL:" rows by name
  std::vector<std::string> all_contexts;
  bool in_all = false;
  // Set only after a complete "max:" row, so output cut off before it is refused.
  bool seen_max = false;
};

using Words = std::vector<std::string_view>;

// "Index IRQ-000 Thr-000 [Usr-000] ...": one column per (CPU, context).
std::expected<void, ParseError> read_index_header(TimerlatText& t, const Words& words,
                                                  std::size_t line_no) {
  auto& cols = t.cols;
  // A second header would leave the bucket rows already read matched to the wrong columns.
  if (!cols.empty())
    return fail(line_no, "a second \"Index\" header");
  // words[0] is "Index", so the count here is the number of columns.
  if (words.size() - 1 > k_max_columns)
    return fail(line_no, "too many columns");
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    const std::size_t dash = w.find('-');
    // Only a three-letter prefix directly followed by '-' is tried, e.g. "Thr-012" gives "thread"
    // and CPU text "012"; "Thread-1" gets no context and is refused below.
    const char* context = dash == 3 ? context_of(w.substr(0, 3)) : nullptr;
    auto cpu = context ? parse_int(w.substr(4)) : std::nullopt;
    // A CPU number must lie in 0..2^20, which also makes the int32_t cast below lossless.
    if (!cpu || *cpu < 0 || *cpu > (1 << 20))
      return fail(line_no, fmt::format("'{}' is not a column (IRQ-, Thr- or Usr-CPU)", w));
    // The duplicate check is linear per column, quadratic overall, which the column limit keeps
    // bounded.
    for (const auto& c : cols)
      if (c.cpu == *cpu && c.context == context)
        return fail(line_no, fmt::format("'{}' appears twice", w));
    cols.push_back({.cpu = static_cast<int32_t>(*cpu), .context = context});
  }
  return {};
}

// "ALL:" then its contexts: the rows that follow sum the columns of each context.
std::expected<void, ParseError> read_all_header(TimerlatText& t, const Words& words,
                                                std::size_t line_no) {
  // From here on every row is read as part of the "ALL:" block, never as a table row.
  t.in_all = true;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const char* context = context_of(words[i]);
    if (!context)
      return fail(line_no, fmt::format("'{}' is not a context", words[i]));
    // context_of has already turned "IRQ" into "irq", so these names match Series::context when
    // summing.
    t.all_contexts.emplace_back(context);
  }
  return {};
}

bool is_footer(std::string_view name) {
  return name == "over:" || name == "count:" || name == "min:" || name == "avg:" || name == "max:";
}

// "over:", "count:", "min:", "avg:" or "max:" with one value per column.
std::expected<void, ParseError> read_footer_row(TimerlatText& t, const Words& words,
                                                std::size_t line_no) {
  const std::string_view name = words[0];
  // read_table_row has checked that the row has exactly one value per column, so words[i + 1]
  // exists.
  for (std::size_t i = 0; i < t.cols.size(); ++i) {
    auto v = footer_value(words[i + 1]);
    if (!v)
      return fail(line_no, v.error());
    Column& c = t.cols[i];
    // Counts must be numbers; only min, avg and max may be "-" for a column without samples.
    if ((name == "over:" || name == "count:") && !*v)
      return fail(line_no, fmt::format("'-' where a count belongs"));
    if (name == "over:")
      c.over = static_cast<uint64_t>(**v);
    else if (name == "count:")
      c.count = static_cast<uint64_t>(**v);
    else
      (name == "min:" ? c.min : name == "avg:" ? c.avg : c.max) = *v;
  }
  t.seen_max = t.seen_max || name == "max:";
  return {};
}

// A bucket row: its index, then one count per column, in increasing bucket order.
std::expected<void, ParseError> read_bucket_row(TimerlatText& t, const Words& words,
                                                std::size_t line_no) {
  auto index = parse_int(words[0]);
  // Bucket indices share the footer's bound, so index * unit cannot overflow later.
  if (!index || *index < 0 || *index > k_max_value)
    return fail(line_no, fmt::format("'{}' is not a bucket", words[0]));
  for (std::size_t i = 0; i < t.cols.size(); ++i) {
    Column& c = t.cols[i];
    auto count = parse_int(words[i + 1]);
    if (!count || *count < 0)
      return fail(line_no, fmt::format("'{}' is not a count", words[i + 1]));
    // Each column gets the same index per row, so this refuses any index not above the previous
    // one, e.g. 5 after 5 or 3 after 4.
    if (!c.rows.empty() && *index <= c.rows.back().lower_ns)
      return fail(line_no, fmt::format("bucket {} does not follow bucket {}", *index,
                                       c.rows.back().lower_ns));
    // Checked before the addition, so row_total never wraps.
    if (static_cast<uint64_t>(*count) > UINT64_MAX - c.row_total)
      return fail(line_no, "the bucket counts overflow");
    c.row_total += static_cast<uint64_t>(*count);
    c.rows.push_back({*index, static_cast<uint64_t>(*count)});
  }
  return {};
}

// A row of the table or of the "ALL:" block, its width checked.
std::expected<void, ParseError> read_table_row(TimerlatText& t, const Words& words,
                                               std::size_t line_no) {
  // Inside "ALL:" the width is the number of contexts named on its header, otherwise the number of
  // columns.
  const std::size_t want = t.in_all ? t.all_contexts.size() : t.cols.size();
  if (words.size() - 1 != want)
    return fail(line_no, fmt::format("{} values for {} columns", words.size() - 1, want));
  if (t.in_all) {
    // Rows are keyed by their first word, e.g. "count:"; only the "count:" row is read later.
    auto& row = t.all[std::string(words[0])];
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto v = footer_value(words[i]);
      if (!v)
        return fail(line_no, v.error());
      row.push_back(*v);
    }
    return {};
  }
  if (is_footer(words[0]))
    return read_footer_row(t, words, line_no);
  return read_bucket_row(t, words, line_no);
}

std::expected<void, ParseError> read_line(TimerlatText& t, std::string_view line,
                                          std::size_t line_no) {
  // The prefix is 15 characters, so substr(15) is the unit text quoted in the error.
  if (line.starts_with("# Time unit is ")) {
    if (line.find("(us)") != std::string_view::npos)
      t.unit_ns = 1000;
    else if (line.find("(ns)") != std::string_view::npos)
      t.unit_ns = 1;
    else
      return fail(line_no, fmt::format("unknown time unit '{}'", line.substr(15)));
    return {};
  }
  if (line.starts_with("# Duration:")) {
    // "# Duration:" is 11 characters; the remainder is kept as free text without parsing.
    t.duration = std::string(shared::trim_white_space(line.substr(11)));
    return {};
  }
  const auto words = blank_words(line);
  // Any word starting with '#' marks a comment, whatever follows it.
  if (words.empty() || words[0].starts_with("#"))
    return {};
  if (words[0] == "Index")
    return read_index_header(t, words, line_no);
  // A line that is not "Index" before the columns exist is skipped, so "ALL:" before the header is
  // ignored too.
  if (t.cols.empty())
    return {};  // a banner before the table
  if (words[0] == "ALL:")
    return read_all_header(t, words, line_no);
  return read_table_row(t, words, line_no);
}

// One column as a series (figures times `u` ns), its totals checked against its buckets.
std::expected<Series, ParseError> column_series(const Column& c, int64_t u, std::size_t line_no) {
  // Names the column in errors, e.g. "cpu3 irq".
  const std::string label = fmt::format("cpu{} {}", c.cpu, c.context);
  if (!c.count || !c.over)
    return fail(line_no, fmt::format("{}: no \"count:\" or \"over:\" row", label));
  // "count:" must equal the buckets plus "over:", e.g. buckets holding 998 with over 2 need count
  // 1000; the first test keeps the sum from wrapping.
  if (c.row_total > UINT64_MAX - *c.over || c.row_total + *c.over != *c.count)
    return fail(line_no, fmt::format("{}: the buckets hold {} and over: {}, but count: is {}",
                                     label, c.row_total, *c.over, *c.count));
  if (c.min && c.max && *c.min > *c.max)
    return fail(line_no,
                fmt::format("{}: the minimum {} is above the maximum {}", label, *c.min, *c.max));
  // With samples, min and max must be numbers; a column with count 0 may leave them as "-".
  if (*c.count > 0 && (!c.min || !c.max))
    return fail(line_no,
                fmt::format("{}: {} samples without a minimum and maximum", label, *c.count));
  Series s;
  s.cpu = c.cpu;
  s.context = c.context;
  s.count = *c.count;
  // Every bucket is one unit wide: 1000 ns for microseconds, 1 ns for nanoseconds.
  s.histogram.bucket_width_ns = u;
  int64_t highest = -1;
  for (const auto& b : c.rows) {
    // Empty buckets are dropped; highest ends as the index of the last bucket holding samples.
    if (b.count > 0) {
      s.histogram.buckets.push_back({b.lower_ns * u, b.count});
      highest = b.lower_ns;
    }
  }
  if (!c.rows.empty())
    s.histogram.overflow_from_ns = (c.rows.back().lower_ns + 1) * u;
  s.histogram.overflow = *c.over;
  if (*c.count > 0) {
    s.min_ns = *c.min * u;
    s.max_ns = *c.max * u;
    s.max_exact = true;
    if (c.avg)
      s.avg_ns = static_cast<double>(*c.avg * u);
    // The maximum is refused when a sampled bucket lies above it, or when there is overflow yet it
    // lies below the overflow edge, e.g. rows to 99, over 3 and max 50.
    if (highest > *c.max || (*c.over > 0 && !c.rows.empty() && *c.max < c.rows.back().lower_ns + 1))
      return fail(line_no,
                  fmt::format("{}: the maximum {} disagrees with the buckets", label, *c.max));
  }
  return s;
}

// The newer "ALL:" block sums the columns of each context: a disagreement is a warning.
void check_all_block(const TimerlatText& t, LatencyRecord& r) {
  // Only the "count:" row is compared; without one, or without an "ALL:" block, nothing is
  // checked.
  auto it = t.all.find("count:");
  if (it == t.all.end())
    return;
  for (std::size_t i = 0; i < t.all_contexts.size(); ++i) {
    uint64_t sum = 0;
    for (const auto& s : r.series)
      sum += s.context == t.all_contexts[i] ? s.count : 0;
    // A "-" count or a mismatch becomes a warning, never an error.
    if (!it->second[i] || static_cast<uint64_t>(*it->second[i]) != sum)
      r.warnings.push_back(
          fmt::format("ALL {}: count is not the sum of the CPUs' ({})", t.all_contexts[i], sum));
  }
}

}  // namespace

std::expected<LatencyRecord, ParseError> parse_rtla_timerlat_hist(std::string_view text) {
  // The size bound is applied before any line is read.
  if (text.size() > k_max_input_bytes)
    return std::unexpected(ParseError{fmt::format("larger than {} bytes", k_max_input_bytes)});
  LatencyRecord r;
  r.tool = "rtla timerlat";
  TimerlatText t;
  const auto lines = for_each_line(
      text, [&](std::string_view line, std::size_t n) { return read_line(t, line, n); });
  if (!lines)
    return std::unexpected(lines.error());
  // for_each_line's value is used as the line number for errors about the end of the input.
  const std::size_t line_no = *lines;
  r.duration = t.duration;
  if (t.cols.empty())
    return fail(line_no, "no \"Index\" header");
  if (!t.seen_max)
    return fail(line_no, "the output ends before its \"max:\" row");
  if (!t.unit_ns) {
    t.unit_ns = 1000;
    r.warnings.push_back("no \"# Time unit\" line (--no-header): read as microseconds");
  }
  // Any unit other than 1 ns is reported as "us", the only other value read_line sets.
  r.source_unit = *t.unit_ns == 1 ? "ns" : "us";
  for (const Column& c : t.cols) {
    // The first column that fails its checks fails the whole parse.
    auto s = column_series(c, *t.unit_ns, line_no);
    if (!s)
      return std::unexpected(s.error());
    r.series.push_back(std::move(*s));
  }
  check_all_block(t, r);
  return r;
}

}  // namespace tarnwell::runner_impl::latency
