/*
 * Reads oslat results, either its JSON report or its text summary, into a LatencyRecord with one
 * "loop" series per CPU. Both paths gather per-CPU figures into CpuResult, in microseconds with
 * buckets keyed by their upper-edge label. to_series then turns each CpuResult into nanosecond
 * buckets keyed by lower edge and splits off the overflow, and check_max warns where a histogram
 * reaches past its reported maximum. The JSON path also reads the command line through oslat_args
 * for the bucket count, duration and -B. The text path feeds each line to read_text_line, which
 * keeps OslatText state across lines; a "Core:" row resets that state, so only the last block
 * counts.
 */
#include "runner_impl/latency/oslat_parse.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runner_impl/latency/parse_numbers.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// Bucket labels and figures above this (in us) are refused: no real run gets near it.
constexpr int64_t k_max_us = int64_t{1} << 40;

// Wraps a message as the error result that every step here returns.
std::unexpected<ParseError> fail(std::string message) {
  return std::unexpected(ParseError{std::move(message)});
}

// Accepts only text that is wholly a decimal integer, so "12us", a blank string or a value beyond
// int64_t gives none.
std::optional<int64_t> to_int(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return std::nullopt;
  return v;
}

// The same as to_int for doubles, and it also refuses infinities and NaN.
std::optional<double> to_double(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// What oslat measured on one CPU, as it reported it (microseconds, buckets by upper edge).
struct CpuResult {
  int32_t cpu = 0;
  // Both readers add into an existing entry, so a label that repeats for one CPU sums its counts.
  std::map<int64_t, uint64_t> buckets;  // label -> count
  // Each figure is empty when the source omitted it, and in JSON also when the value was out of
  // range.
  std::optional<int64_t> min_us;
  std::optional<double> avg_us;
  std::optional<int64_t> max_us;
};

// `overflow_label`: the last bucket, which holds the overflows; none when unknown (its row was
// omitted, so it was empty).
std::expected<Series, ParseError> to_series(const CpuResult& c,
                                            std::optional<int64_t> overflow_label) {
  Series s;
  s.cpu = c.cpu;
  s.context = "loop";
  // Each oslat bucket is 1 us wide, and label L becomes the bucket starting at (L - 1) * 1000 ns,
  // so label 5 holds [4000, 5000) ns.
  s.histogram.bucket_width_ns = 1000;
  if (overflow_label)
    s.histogram.overflow_from_ns = (*overflow_label - 1) * 1000;
  uint64_t total = 0;
  for (const auto& [label, count] : c.buckets) {
    // The check runs before the add so the running total cannot wrap, and a CPU whose counts pass
    // UINT64_MAX fails the whole parse.
    if (count > UINT64_MAX - total)
      return fail(fmt::format("cpu {}: the bucket counts overflow", c.cpu));
    total += count;
    // Every label at or above the overflow label goes to overflow. Zero-count buckets are dropped,
    // and the map's order leaves the kept buckets ascending.
    if (overflow_label && label >= *overflow_label)
      s.histogram.overflow += count;
    else if (count > 0)
      s.histogram.buckets.push_back({(label - 1) * 1000, count});
  }
  // The count is every sample, overflow included.
  s.count = total;
  // Minimum and maximum are checked against each other only when both are present.
  if (c.min_us && c.max_us && *c.min_us > *c.max_us)
    return fail(fmt::format("cpu {}: the minimum {} us is above the maximum {} us", c.cpu,
                            *c.min_us, *c.max_us));
  if (c.min_us)
    s.min_ns = *c.min_us * 1000;
  if (c.max_us) {
    s.max_ns = *c.max_us * 1000;
    // The maximum is oslat's own reading, not one read off a bucket edge, so it is flagged exact.
    s.max_exact = true;
  }
  if (c.avg_us)
    s.avg_ns = *c.avg_us * 1000.0;
  return s;
}

// Warns, without failing, when a CPU's highest nonzero bucket starts above its reported maximum,
// and the overflow is not compared. For example, a top label of 12 (lower edge 11000 ns) with a
// maximum of 9 us gives a warning.
void check_max(LatencyRecord& r) {
  for (const auto& s : r.series) {
    if (!s.max_ns || s.histogram.buckets.empty())
      continue;
    const int64_t highest = s.histogram.buckets.back().lower_ns;
    if (highest > *s.max_ns)
      r.warnings.push_back(
          fmt::format("cpu{} loop: the histogram has samples from {} but the maximum is {}", s.cpu,
                      format_us(highest), format_us(*s.max_ns)));
  }
}

// Gives an integer in 0..k_max_us, or none when the key is missing, is not an integer or is out of
// range. Callers treat none as absent, except for "cpu", whose absence fails.
std::optional<int64_t> json_us(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer())
    return std::nullopt;
  const int64_t v = it->get<int64_t>();
  return v >= 0 && v <= k_max_us ? std::optional<int64_t>(v) : std::nullopt;
}

// Empty when the key is missing or its value is not a string.
std::string json_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Bucket count (-b) and duration (-D) from the command line; whether -B shifted the labels.
struct OslatArgs {
  // Used when no valid -b or --bucket-size value appears.
  int64_t buckets = 32;
  bool bias = false;
  std::string duration;
};

// Scans the words after the program name for -b/--bucket-size and -D/--duration in the separate
// ("-b 64"), joined ("-b64") and '=' ("--bucket-size=64") forms, and a later option overrides an
// earlier one. A command line that cannot be split gives the defaults.
OslatArgs oslat_args(std::string_view cmdline) {
  OslatArgs a;
  auto words = shared::split_shell_words(cmdline);
  if (!words)
    return a;
  const auto& w = *words;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view x = w[i];
    std::optional<std::string_view> b;
    std::optional<std::string_view> d;
    // A flag that ends the command line has no value word, so it sets nothing.
    if ((x == "-b" || x == "--bucket-size") && i + 1 < w.size())
      b = w[++i];
    else if (x.starts_with("--bucket-size="))
      b = x.substr(14);
    else if (x.starts_with("-b") && x.size() > 2 && !x.starts_with("--"))
      b = x.substr(2);
    else if ((x == "-D" || x == "--duration") && i + 1 < w.size())
      d = w[++i];
    else if (x.starts_with("--duration="))
      d = x.substr(11);
    else if (x.starts_with("-D") && x.size() > 2 && !x.starts_with("--"))
      d = x.substr(2);
    else if (x == "-B" || x == "--bias")
      a.bias = true;
    if (b) {
      // Bucket counts outside 1..1024 are ignored and leave the earlier value in place.
      if (auto v = to_int(*b); v && *v > 0 && *v <= 1024)
        a.buckets = *v;
    }
    // The duration is kept as written, without being parsed.
    if (d)
      a.duration = std::string(*d);
  }
  return a;
}

}  // namespace

bool looks_like_oslat_json(std::string_view text) {
  // Only the first 4096 bytes are inspected, so the markers must appear early.
  const std::string_view head = text.substr(0, 4096);
  const auto first = head.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || head[first] != '{' ||
      head.find("\"thread\"") == std::string_view::npos)
    return false;
  // The oslat name is looked for only from the "cmdline:" key to the end of its line, or to the
  // end of the head when no newline follows.
  const auto cmd = head.find("\"cmdline:\"");
  const auto cmd_end = head.find('\n', cmd);
  return head.find("\"freq\"") != std::string_view::npos ||
         (cmd != std::string_view::npos &&
          head.substr(cmd, cmd_end - cmd).find("oslat") != std::string_view::npos);
}

// All three markers must appear somewhere in the text, and their order and position are not
// checked.
bool looks_like_oslat_text(std::string_view text) {
  return text.find("Counter Freq:") != std::string_view::npos &&
         text.find("Maximum:") != std::string_view::npos &&
         text.find(" (us):") != std::string_view::npos;
}

std::expected<LatencyRecord, ParseError> parse_oslat_json(std::string_view text) {
  auto parsed = parse_bounded_json_object(text);
  if (!parsed)
    return std::unexpected(parsed.error());
  const nlohmann::json& doc = *parsed;
  LatencyRecord r;
  r.tool = "oslat";
  r.command_line = json_string(doc, "cmdline:");
  r.version = json_string(doc, "rt_test_version:");
  if (auto sys = doc.find("sysinfo"); sys != doc.end() && sys->is_object())
    r.kernel = json_string(*sys, "release");
  // The command line is the only place the bucket count, duration and bias can be found.
  const OslatArgs args = oslat_args(r.command_line);
  r.duration = args.duration;
  if (args.bias)
    r.warnings.push_back(
        "oslat ran with -B: its bucket labels include a bias the output does not record");
  const auto threads = doc.find("thread");
  if (threads == doc.end() || !threads->is_object() || threads->empty())
    return fail("no threads");
  std::vector<CpuResult> cpus;
  // All CPUs share one overflow label, the larger of the -b count and the highest label any thread
  // reports. With -b 32 and no thread reporting label 32, the overflow still starts at 31 us and
  // is empty.
  int64_t last_label = args.buckets;
  for (const auto& [key, t] : threads->items()) {
    if (!t.is_object())
      return fail(fmt::format("thread {}: not an object", key));
    CpuResult c;
    auto cpu = json_us(t, "cpu");
    // The cpu key is required and must fit int32, and json_us already refuses negatives.
    if (!cpu || *cpu > INT32_MAX)
      return fail(fmt::format("thread {}: no cpu", key));
    c.cpu = static_cast<int32_t>(*cpu);
    c.min_us = json_us(t, "min");
    c.max_us = json_us(t, "max");
    // A negative or non-numeric avg is dropped rather than failing the parse.
    if (auto avg = t.find("avg"); avg != t.end() && avg->is_number() && avg->get<double>() >= 0)
      c.avg_us = avg->get<double>();
    const auto h = t.find("histogram");
    if (h == t.end() || !h->is_object())
      return fail(fmt::format("thread {}: no histogram", key));
    for (const auto& [label, count] : h->items()) {
      auto l = to_int(label);
      // Labels start at 1 because label L is the upper edge of [L-1, L) us.
      if (!l || *l < 1 || *l > k_max_us)
        return fail(fmt::format("thread {}: '{}' is not a bucket", key, label));
      if (!count.is_number_unsigned())
        return fail(fmt::format("thread {}: bucket {}: not a count", key, label));
      // Labels such as "1" and "001" parse to the same key, so their counts are summed.
      c.buckets[*l] += count.get<uint64_t>();
      last_label = std::max(last_label, *l);
    }
    // Each CPU may appear in only one thread, and a repeat fails the parse.
    for (const auto& e : cpus)
      if (e.cpu == c.cpu)
        return fail(fmt::format("thread {}: cpu {} reported twice", key, c.cpu));
    cpus.push_back(std::move(c));
  }
  // Series come out in CPU order, whatever order the threads had.
  std::sort(cpus.begin(), cpus.end(), [](const auto& a, const auto& b) { return a.cpu < b.cpu; });
  for (const auto& c : cpus) {
    auto s = to_series(c, last_label);
    if (!s)
      return std::unexpected(s.error());
    r.series.push_back(std::move(*s));
  }
  check_max(r);
  return r;
}

namespace {

// Without -q oslat redraws its block with cursor codes: they are dropped, so the last block wins.
void strip_cursor_codes(std::string& line) {
  // Each ESC is erased together with an optional '[', its digit and ';' parameters, and the one
  // character after them. For example, ESC[2J goes as four characters and ESC[1;1H as six,
  // repeating until no ESC is left.
  for (std::size_t esc = line.find('\x1b'); esc != std::string::npos; esc = line.find('\x1b')) {
    std::size_t stop = esc + 1;
    if (stop < line.size() && line[stop] == '[') {
      ++stop;
      while (stop < line.size() &&
             (std::isdigit(static_cast<unsigned char>(line[stop])) || line[stop] == ';'))
        ++stop;
    }
    line.erase(esc, std::min(stop + 1, line.size()) - esc);
  }
}

// What the text has said so far; a "Core:" line starts a new block.
struct OslatText {
  // Emptied by each Core row. When it is nonempty a block header has been seen, so value rows are
  // read into it.
  std::vector<CpuResult> cpus;
  // The label of the current block's row marked "(including overflows)".
  std::optional<int64_t> overflow_label;
  std::string version;
  // Set once the current block's Maximum row is read, and the parse fails without it.
  bool seen_max = false;
};

// The values after a row's name, without the unit in brackets.
std::vector<std::string> row_words(std::string_view rest) {
  // Cutting at the first '(' drops the unit, so only the per-CPU values remain.
  rest = rest.substr(0, rest.find('('));  // "(us)", "(Mhz)", "(including overflows)"
  std::vector<std::string> words;
  // Splitting at tabs and then at spaces, with empty pieces dropped, makes mixed or repeated
  // separators give the same words.
  for (auto& w : shared::split_trimmed(rest, '\t'))
    for (auto& x : shared::split_trimmed(w, ' '))
      if (!x.empty())
        words.push_back(x);
  return words;
}

// Starts a new block by clearing the earlier block's CPUs, overflow label and Maximum flag. It
// then adds one empty CpuResult per CPU number, in the row's column order.
std::expected<void, ParseError> read_core_row(OslatText& state,
                                              const std::vector<std::string>& words,
                                              std::size_t line_no) {
  state.cpus.clear();
  state.overflow_label.reset();
  state.seen_max = false;
  for (const auto& w : words) {
    auto cpu = to_int(w);
    if (!cpu || *cpu < 0 || *cpu > INT32_MAX)
      return fail(fmt::format("line {}: '{}' is not a CPU", line_no, w));
    state.cpus.push_back({static_cast<int32_t>(*cpu), {}, {}, {}, {}});
  }
  return {};
}

// A bucket row ("NNN (us): counts") or a Minimum/Average/Maximum footer, one value per CPU.
std::expected<void, ParseError> read_value_row(OslatText& state, std::string_view name,
                                               const std::vector<std::string>& words,
                                               bool overflow_row, std::size_t line_no) {
  auto& cpus = state.cpus;
  const bool bucket_row = name.ends_with(" (us)");
  // Every row needs exactly one value per CPU of the Core row, because columns map to CPUs by
  // position.
  if (words.size() != cpus.size())
    return fail(fmt::format("line {}: {} values for {} CPUs", line_no, words.size(), cpus.size()));
  std::optional<int64_t> label;
  if (bucket_row) {
    // The name minus its " (us)" suffix is the label, so "032 (us)" gives 32.
    label = to_int(name.substr(0, name.size() - 5));
    if (!label || *label < 1 || *label > k_max_us)
      return fail(fmt::format("line {}: '{}' is not a bucket", line_no, name));
    if (overflow_row)
      state.overflow_label = *label;
  }
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (name == "Average") {
      auto v = to_double(words[i]);
      if (!v || *v < 0)
        return fail(fmt::format("line {}: '{}' is not a number", line_no, words[i]));
      cpus[i].avg_us = *v;
      continue;
    }
    auto v = to_int(words[i]);
    // Bucket counts may reach INT64_MAX, while Minimum and Maximum may reach only k_max_us.
    if (!v || *v < 0 || *v > (bucket_row ? INT64_MAX : k_max_us))
      return fail(fmt::format("line {}: '{}' is not a {}", line_no, words[i],
                              bucket_row ? "count" : "number"));
    if (bucket_row)
      cpus[i].buckets[*label] += static_cast<uint64_t>(*v);
    else if (name == "Minimum")
      cpus[i].min_us = *v;
    else
      cpus[i].max_us = *v;
  }
  state.seen_max = state.seen_max || name == "Maximum";
  return {};
}

// One line of oslat's text output into `state`.
std::expected<void, ParseError> read_text_line(OslatText& state, std::string line,
                                               std::size_t line_no) {
  // Cursor codes go first so that a redrawn row's name and values read cleanly.
  strip_cursor_codes(line);
  if (line.starts_with("oslat V ")) {
    state.version = std::string(shared::trim_white_space(std::string_view(line).substr(8)));
    return {};
  }
  // Lines without a colon are ignored, and the name is everything before the first colon.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos)
    return {};
  const std::string_view name = shared::trim_white_space(std::string_view(line).substr(0, colon));
  const std::string_view rest = std::string_view(line).substr(colon + 1);
  // The overflow marker must be looked for before row_words cuts at '(' and loses it.
  const bool overflow_row = rest.find("(including overflows)") != std::string_view::npos;
  const std::vector<std::string> words = row_words(rest);
  // A Core row is handled before the empty-state check, since it is what starts each block.
  if (name == "Core")
    return read_core_row(state, words, line_no);
  if (state.cpus.empty())
    return {};  // the banner
  const bool bucket_row = name.ends_with(" (us)");
  // Only bucket rows and these three footers carry per-CPU values.
  const bool footer = name == "Minimum" || name == "Average" || name == "Maximum";
  if (!bucket_row && !footer)
    return {};  // Counter Freq, Max-Min, Duration
  return read_value_row(state, name, words, overflow_row, line_no);
}

}  // namespace

std::expected<LatencyRecord, ParseError> parse_oslat_text(std::string_view text) {
  // The size is checked before any line is read.
  if (text.size() > k_max_input_bytes)
    return fail(fmt::format("larger than {} bytes", k_max_input_bytes));
  OslatText state;
  // Each line is copied because strip_cursor_codes edits it, and the first error stops the read
  // and is returned.
  const auto lines = for_each_line(text, [&](std::string_view line, std::size_t n) {
    return read_text_line(state, std::string(line), n);
  });
  if (!lines)
    return std::unexpected(lines.error());
  // The last line number, used in errors about what the file lacks.
  const std::size_t line_no = *lines;
  if (state.cpus.empty())
    return fail(fmt::format("line {}: no \"Core:\" line", line_no));
  if (!state.seen_max)
    return fail(fmt::format("line {}: the file ends before \"Maximum:\"", line_no));
  LatencyRecord r;
  r.tool = "oslat";
  r.version = state.version;
  for (const auto& c : state.cpus) {
    auto s = to_series(c, state.overflow_label);
    if (!s)
      return std::unexpected(s.error());
    r.series.push_back(std::move(*s));
  }
  check_max(r);
  return r;
}

}  // namespace tarnwell::runner_impl::latency
