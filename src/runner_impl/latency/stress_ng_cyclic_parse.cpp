/*
 * Turns stress-ng's cyclic stressor output into a LatencyRecord with one "thread" series.
 * parse_stress_ng_cyclic hands each line first to read_run_fact, which takes the command line and
 * version, and otherwise to read_log_line. A "sched" line opens a Block, later "cyclic:" lines
 * fill it through read_line, and a "run completed in" line moves it into CyclicLog::last. Once
 * every line is read, to_series checks the last completed block's figures and histogram against
 * each other. The series' CPU then comes from the caller, from a single-CPU --taskset, or is 0
 * with a warning.
 */
#include "runner_impl/latency/stress_ng_cyclic_parse.hpp"

#include <cmath>

#include <fmt/format.h>

#include "runner_impl/latency/parse_numbers.hpp"
#include "shared/cpu.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// Latencies and delays above this (ns, about 146 years) are refused.
constexpr int64_t k_max_ns = int64_t{1} << 62;
// stress-ng prints at most 250 rows; anything far beyond is not its output.
constexpr std::size_t k_max_rows = 1 << 16;

// Prefixes the line number to the message, and returns it as an unexpected that converts into any
// std::expected with a ParseError error.
std::unexpected<ParseError> fail(std::size_t line, std::string message) {
  return std::unexpected(ParseError{fmt::format("line {}: {}", line, message)});
}

// One "cyclic:" report, as far as it was read.
struct Block {
  std::size_t line = 0;  // where it started
  int64_t delay_ns = 0;
  uint64_t samples = 0;
  std::optional<double> mean_ns;
  std::optional<int64_t> min_ns;
  std::optional<int64_t> max_ns;
  // Each percent is scaled by 100 and rounded, paired with its latency, so "99.9%" is stored as
  // 9990.
  std::vector<std::pair<uint32_t, int64_t>> percentiles;
  std::optional<int64_t> width_ns;
  std::optional<uint64_t> shown_buckets;
  std::optional<uint64_t> all_buckets;
  // Set by the "latency (ns)" header and cleared by the first line after it that is not a row.
  bool in_rows = false;
  std::vector<Bucket> rows;
  // The sum of the row counts; to_series takes it from `samples` to get the overflow.
  uint64_t row_total = 0;
  // The sample count that the --cyclic-samples note names.
  std::optional<uint64_t> needed;
  bool completed = false;
};

// "A ns" -> A.
std::optional<int64_t> ns_value(std::string_view text) {
  // " 12345 ns " gives 12345; text without the " ns" suffix, a negative value or one above
  // k_max_ns gives nullopt.
  text = shared::trim_white_space(text);
  if (!text.ends_with(" ns"))
    return std::nullopt;
  auto v = parse_int(shared::trim_white_space(text.substr(0, text.size() - 3)));
  return v && *v >= 0 && *v <= k_max_ns ? v : std::nullopt;
}

// Negative counts are refused before the cast, so they cannot wrap to huge unsigned values.
std::optional<uint64_t> count_value(std::string_view text) {
  auto v = parse_int(text);
  return v && *v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(*v)) : std::nullopt;
}

// The text after "NAME:" up to the next ',' in `rest`, e.g. field(rest, "min").
std::optional<std::string_view> field(std::string_view rest, std::string_view name) {
  // Finds the first "NAME:" anywhere in `rest`, so field("min: 1000 ns, max: 5000 ns", "max")
  // gives " 5000 ns".
  const std::size_t at = rest.find(std::string(name) + ":");
  if (at == std::string_view::npos)
    return std::nullopt;
  std::string_view v = rest.substr(at + name.size() + 1);
  return v.substr(0, v.find(','));
}

// One line of a report; `rest` is what follows "cyclic:".
std::expected<void, ParseError> read_line(Block& b, std::string_view rest, std::size_t n) {
  const std::string_view t = shared::trim_white_space(rest);
  // Inside the histogram a line is an elided ".." row, a "lower count" row, or the end of the
  // rows, which then falls through to the keyword checks below.
  if (b.in_rows) {
    const auto words = blank_words(t);
    if (words.size() >= 2 && words[0] == ".." && words[1] == "..")
      return {};
    if (words.size() == 2 && parse_int(words[0])) {
      auto lower = parse_int(words[0]);
      auto count = count_value(words[1]);
      if (*lower < 0 || *lower > k_max_ns || !count)
        return fail(n, fmt::format("'{}' is not a latency and a count", t));
      // Rows must sit on multiples of the width and rise strictly: with width 1000, rows 0, 1000,
      // 3000 pass, while 2500 or a repeated 1000 fail.
      if (*lower % *b.width_ns != 0 || (!b.rows.empty() && *lower <= b.rows.back().lower_ns))
        return fail(
            n, fmt::format("bucket {} ns does not follow the {} ns steps", *lower, *b.width_ns));
      // Caps the row count and keeps row_total from wrapping past UINT64_MAX.
      if (b.rows.size() >= k_max_rows || *count > UINT64_MAX - b.row_total)
        return fail(n, "too many buckets or samples");
      b.row_total += *count;
      b.rows.push_back({*lower, *count});
      return {};
    }
    // The first line that is not a row ends the table and is read as an ordinary report line.
    b.in_rows = false;
  }
  if (t.starts_with("mean:")) {
    auto mean = field(t, "mean");
    std::string_view m = shared::trim_white_space(*mean);
    // The assignment inside the condition stores the mean, which must carry " ns" and be
    // non-negative.
    if (!m.ends_with(" ns") || !(b.mean_ns = parse_double(m.substr(0, m.size() - 3))) ||
        *b.mean_ns < 0)
      return fail(n, fmt::format("'{}' is not a mean", t));
  } else if (t.starts_with("min:")) {
    // The minimum and maximum come from one line and must both be present with min not above max.
    auto min = field(t, "min");
    auto max = field(t, "max");
    b.min_ns = min ? ns_value(*min) : std::nullopt;
    b.max_ns = max ? ns_value(*max) : std::nullopt;
    if (!b.min_ns || !b.max_ns || *b.min_ns > *b.max_ns)
      return fail(n, fmt::format("'{}' is not a minimum and a maximum", t));
  } else if (t.size() > 1 && t.find("%:") != std::string_view::npos &&
             std::isdigit(static_cast<unsigned char>(t[0]))) {
    // A line such as "99.9%: 120 ns": the percent must lie strictly between 0 and 100.
    const std::size_t pct = t.find("%:");
    auto q = parse_double(t.substr(0, pct));
    auto v = ns_value(t.substr(pct + 2));
    if (!q || *q <= 0 || *q >= 100 || !v)
      return fail(n, fmt::format("'{}' is not a percentile", t));
    b.percentiles.push_back({static_cast<uint32_t>(std::lround(*q * 100)), *v});
  } else if (t.starts_with("latency distribution (")) {
    // Skips the 22 characters of "latency distribution (", so the first remaining word is the
    // bucket width.
    const auto words = blank_words(t.substr(22));
    auto w = words.empty() ? std::nullopt : parse_int(words.front());
    if (!w || *w <= 0 || *w > k_max_ns)
      return fail(n, fmt::format("'{}' names no bucket width", t));
    b.width_ns = *w;
  } else if (t.starts_with("(for the first ")) {
    const auto words = blank_words(t);  // (for the first K buckets of T)
    // Expects exactly seven words, "(for the first K buckets of T)": words[3] is K and words[6] is
    // T with its ')' removed.
    auto shown = words.size() == 7 ? count_value(words[3]) : std::nullopt;
    auto all = words.size() == 7 && words[6].ends_with(")")
                   ? count_value(words[6].substr(0, words[6].size() - 1))
                   : std::nullopt;
    if (!shown || !all || *shown == 0 || *shown > k_max_rows)
      return fail(n, fmt::format("'{}' is not a bucket count", t));
    b.shown_buckets = *shown;
    b.all_buckets = *all;
  } else if (t.starts_with("latency (ns)")) {
    // Rows are only accepted after both the width and the bucket count lines.
    if (!b.width_ns || !b.shown_buckets)
      return fail(n, "histogram rows without their width and bucket count");
    b.in_rows = true;
  } else if (t.starts_with("Note: --cyclic-samples needed to be ")) {
    // Skips the fixed 36-character note prefix; the first word left is the needed count.
    const auto words = blank_words(t.substr(36));
    b.needed = words.empty() ? std::nullopt : count_value(words[0]);
    if (!b.needed)
      return fail(n, fmt::format("'{}' names no sample count", t));
  }
  // Lines this parser does not know are ignored.
  return {};
}

std::expected<Series, ParseError> to_series(const Block& b, std::size_t end_line,
                                            LatencyRecord& r) {
  Series s;
  s.context = "thread";
  s.count = b.samples;
  s.min_ns = b.min_ns;
  s.max_ns = b.max_ns;
  s.avg_ns = b.mean_ns;
  s.max_exact = true;
  // A report needs a min/max line and at least one percentile line; the mean may be absent.
  if (!b.min_ns || b.percentiles.empty())
    return fail(end_line, "the cyclic report ends before its figures");
  if (b.width_ns) {
    // The rows must reach the last shown bucket: with 100 shown buckets of 1000 ns, the last row
    // must start at 99000.
    if (!b.shown_buckets || b.rows.empty() ||
        b.rows.back().lower_ns != static_cast<int64_t>(*b.shown_buckets - 1) * *b.width_ns)
      return fail(end_line, "the cyclic report ends inside its histogram");
    if (b.row_total > b.samples)
      return fail(b.line, fmt::format("the histogram holds {} samples, more than the {} reported",
                                      b.row_total, b.samples));
    s.histogram.bucket_width_ns = *b.width_ns;
    // Buckets with no samples are left out of the series.
    for (const auto& row : b.rows)
      if (row.count > 0)
        s.histogram.buckets.push_back(row);
    s.histogram.overflow = b.samples - b.row_total;
    // With 10000 samples, 9990 in rows and 100 of 120 buckets shown at 1000 ns, the overflow is 10
    // and the limit 100000. An overflow must occur exactly when buckets are hidden, and the
    // maximum must then reach the limit.
    const int64_t limit = static_cast<int64_t>(*b.shown_buckets) * *b.width_ns;
    const bool beyond = *b.all_buckets > *b.shown_buckets;
    if (beyond != (s.histogram.overflow > 0) || (beyond && *b.max_ns < limit))
      return fail(b.line,
                  fmt::format("the histogram holds {} of {} samples in {} of {} buckets "
                              "(maximum {} ns): the counts disagree",
                              b.row_total, b.samples, *b.shown_buckets, *b.all_buckets, *b.max_ns));
    if (beyond)
      s.histogram.overflow_from_ns = limit;
  } else {
    // Without a histogram the series keeps stress-ng's own percentiles.
    s.reported = b.percentiles;
  }
  // When stress-ng needed more samples than it kept, the missing count is recorded and the maximum
  // stops being exact.
  if (b.needed && *b.needed > b.samples) {
    s.unrecorded = *b.needed - b.samples;
    s.max_exact = false;
    r.warnings.push_back(fmt::format(
        "stress-ng kept only the first {} of {} samples (--cyclic-samples): the maximum and the "
        "percentiles are lower bounds",
        b.samples, *b.needed));
  }
  return s;
}

// The CPU a stress-ng command line pins its stressors to with `--taskset`, when it is one.
std::optional<int32_t> taskset_cpu(std::string_view command) {
  // Only the first --taskset counts, and only when its list names exactly one CPU; a command line
  // that does not split into shell words gives nullopt.
  auto words = shared::split_shell_words(command);
  if (!words)
    return std::nullopt;
  for (std::size_t i = 0; i + 1 < words->size(); ++i) {
    if ((*words)[i] != "--taskset")
      continue;
    auto cpus = shared::parse_cpu_list((*words)[i + 1]);
    if (cpus && cpus->size() == 1)
      return cpus->front();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_stress_ng_cyclic(std::string_view text) {
  return text.find("] cyclic: sched ") != std::string_view::npos &&
         text.find("] cyclic: latency percentiles:") != std::string_view::npos;
}

namespace {

// The reports seen so far: the last complete one, the one being read, and where stress-ng said it
// had no latency information.
struct CyclicLog {
  // Replaced at each "run completed", so the last completed report wins.
  std::optional<Block> last;
  std::optional<Block> current;
  // The line of the most recent "no latency information" message.
  std::optional<std::size_t> no_info;
};

// The command line and version, from whichever line carries them; true when `line` was one.
bool read_run_fact(LatencyRecord& r, std::string_view line) {
  if (auto inv = line.find("] invoked with '"); inv != std::string_view::npos) {
    // Skips the 16 characters of "] invoked with '"; the command ends at the last "' by user", or
    // runs to the line's end when that is absent.
    const std::string_view cmd = line.substr(inv + 16);
    r.command_line = std::string(cmd.substr(0, cmd.rfind("' by user")));
    return true;
  }
  // A run log holds the command as it was started.
  if (line.starts_with("stress-ng ") && line.find(" --cyclic") != std::string_view::npos) {
    r.command_line = std::string(line);
    return true;
  }
  if (auto v = line.find("] stress-ng ");
      v != std::string_view::npos && line.starts_with("stress-ng: debug:")) {
    r.version = std::string(shared::trim_white_space(line.substr(v + 12)));
    return true;
  }
  return false;
}

std::expected<void, ParseError> read_log_line(CyclicLog& log, std::string_view line,
                                              std::size_t line_no) {
  auto& current = log.current;
  const std::size_t at = line.find("] cyclic: ");
  if (at == std::string_view::npos) {
    // Outside "cyclic:" lines only "run completed in" matters: it closes the open block and moves
    // it to `last`.
    if (current && line.find("run completed in ") != std::string_view::npos) {
      current->completed = true;
      log.last = std::move(current);
      current.reset();
    }
    return {};
  }
  // Skips the 10 characters of "] cyclic: ".
  const std::string_view rest = line.substr(at + 10);
  if (rest.find("no latency information available") != std::string_view::npos) {
    log.no_info = line_no;
    return {};
  }
  if (rest.starts_with("sched ")) {
    // "sched SCHED_FIFO: 100000 ns delay, 10000 samples"
    const auto words = blank_words(rest);
    // "sched SCHED_FIFO: 100000 ns delay, 10000 samples" splits into seven words, with the delay
    // at words[2] and the samples at words[5]. A new sched line drops any unfinished block.
    auto delay = words.size() == 7 ? parse_int(words[2]) : std::nullopt;
    auto samples = words.size() == 7 ? count_value(words[5]) : std::nullopt;
    if (!delay || *delay < 0 || *delay > k_max_ns || !samples || words[3] != "ns")
      return fail(line_no, fmt::format("'{}' is not a cyclic report's first line", rest));
    current = Block{};
    current->line = line_no;
    current->delay_ns = *delay;
    current->samples = *samples;
    return {};
  }
  // Report lines before any sched line are ignored.
  if (!current)
    return {};
  return read_line(*current, rest, line_no);
}

}  // namespace

std::expected<LatencyRecord, ParseError> parse_stress_ng_cyclic(std::string_view text,
                                                                std::optional<int32_t> cpu) {
  if (text.size() > k_max_input_bytes)
    return std::unexpected(ParseError{fmt::format("larger than {} bytes", k_max_input_bytes)});
  LatencyRecord r;
  r.tool = "stress-ng";
  r.source_unit = "ns";
  CyclicLog log;
  const auto lines = for_each_line(
      text, [&](std::string_view line, std::size_t n) -> std::expected<void, ParseError> {
        // A line taken as a run fact is not read as a report line.
        if (read_run_fact(r, line))
          return {};
        return read_log_line(log, line, n);
      });
  if (!lines)
    return std::unexpected(lines.error());
  // The line number that for_each_line returns stands for the end of the output in errors.
  const std::size_t line_no = *lines;
  const auto& current = log.current;
  const auto& last = log.last;
  const auto& no_info = log.no_info;
  // An unfinished report fails the parse even when an earlier complete one exists.
  if (current)
    return fail(line_no,
                "the output ends inside stress-ng's cyclic report (no \"run completed\" "
                "line)");
  if (!last) {
    if (no_info)
      return fail(*no_info,
                  "stress-ng's cyclic stressor reported no latency information (its default "
                  "SCHED_DEADLINE policy gives none here: use --cyclic-policy fifo)");
    return std::unexpected(ParseError{"no stress-ng cyclic report"});
  }
  auto series = to_series(*last, line_no, r);
  if (!series)
    return std::unexpected(series.error());
  // A CPU from the caller takes precedence over the command's --taskset.
  if (!cpu)
    cpu = taskset_cpu(r.command_line);
  if (cpu) {
    series->cpu = *cpu;
  } else {
    series->cpu = 0;
    r.warnings.push_back(
        "stress-ng does not say which CPU its cyclic instance ran on: the series is numbered 0");
  }
  // The interval is set only for whole microseconds: a 100000 ns delay gives 100, and 100500 ns
  // leaves it unset.
  if (last->delay_ns % 1000 == 0)
    r.interval_us = last->delay_ns / 1000;
  r.series.push_back(std::move(*series));
  return r;
}

}  // namespace tarnwell::runner_impl::latency
