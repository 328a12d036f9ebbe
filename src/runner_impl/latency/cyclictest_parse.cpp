#include "runner_impl/latency/cyclictest_parse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "runner_impl/latency/parse_numbers.hpp"
#include "shared/fs.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

std::unexpected<ParseError> fail(std::string message) {
  return std::unexpected(ParseError{std::move(message)});
}

std::optional<int64_t> to_int(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size())
    return std::nullopt;
  return v;
}

// What the command line says about units, the histogram limit and the interval.
struct CommandFacts {
  bool nsecs = false;
  std::optional<int64_t> limit;
  std::optional<int64_t> interval_us;
  std::string duration;
};

CommandFacts command_facts(std::string_view cmdline) {
  CommandFacts f;
  auto words = shared::split_shell_words(cmdline);
  if (!words)
    return f;
  const auto& w = *words;
  auto value_of = [&](size_t& i, std::string_view shrt,
                      std::string_view lng) -> std::optional<std::string> {
    const std::string& a = w[i];
    if (a == shrt || a == lng) {
      if (i + 1 < w.size())
        return w[++i];
      return std::nullopt;
    }
    if (a.starts_with(std::string(lng) + "="))
      return a.substr(lng.size() + 1);
    if (a.size() > 2 && a.starts_with(shrt) && !a.starts_with("--"))
      return a.substr(2);
    return std::nullopt;
  };
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == "-N" || w[i] == "--nsecs") {
      f.nsecs = true;
    } else if (auto h = value_of(i, "-h", "--histogram")) {
      f.limit = to_int(*h);
    } else if (auto hh = value_of(i, "-H", "--histofall")) {
      f.limit = to_int(*hh);
    } else if (auto iv = value_of(i, "-i", "--interval")) {
      f.interval_us = to_int(*iv);
    } else if (auto d = value_of(i, "-D", "--duration")) {
      f.duration = *d;
    }
  }
  return f;
}

// Threads that share a CPU become one series.
void add_or_merge(LatencyRecord& record, Series s) {
  for (auto& e : record.series) {
    if (e.cpu != s.cpu || e.context != s.context)
      continue;
    std::map<int64_t, uint64_t> sum;
    for (const auto& b : e.histogram.buckets)
      sum[b.lower_ns] += b.count;
    for (const auto& b : s.histogram.buckets)
      sum[b.lower_ns] += b.count;
    e.histogram.buckets.clear();
    for (const auto& [lower, count] : sum)
      e.histogram.buckets.push_back({lower, count});
    if (e.avg_ns && s.avg_ns && e.count + s.count > 0) {
      e.avg_ns =
          (*e.avg_ns * static_cast<double>(e.count) + *s.avg_ns * static_cast<double>(s.count)) /
          static_cast<double>(e.count + s.count);
    }
    e.count += s.count;
    e.histogram.overflow += s.histogram.overflow;
    if (s.min_ns)
      e.min_ns = e.min_ns ? std::min(*e.min_ns, *s.min_ns) : s.min_ns;
    if (s.max_ns)
      e.max_ns = e.max_ns ? std::max(*e.max_ns, *s.max_ns) : s.max_ns;
    e.max_exact = e.max_exact && s.max_exact;
    return;
  }
  record.series.push_back(std::move(s));
}

// A SAX reader that only remembers where parsing failed (no exception is thrown).
struct ErrorPosition : nlohmann::json_sax<nlohmann::json> {
  std::optional<std::size_t> byte;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    byte = position;
    return false;
  }
};

}  // namespace

std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit)
        return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::size_t> json_error_line(std::string_view text) {
  ErrorPosition sax;
  (void)nlohmann::json::sax_parse(text, &sax);
  if (!sax.byte)
    return std::nullopt;
  std::size_t line = 1;
  for (std::size_t i = 0; i < *sax.byte && i < text.size(); ++i)
    line += text[i] == '\n' ? 1 : 0;
  return line;
}

PaddedText::PaddedText(std::string_view text)
    : m_data(std::make_unique_for_overwrite<char[]>(text.size() + simdjson::SIMDJSON_PADDING)),
      m_size(text.size()) {
  std::memcpy(m_data.get(), text.data(), text.size());
  std::memset(m_data.get() + m_size, 0, simdjson::SIMDJSON_PADDING);
}

std::expected<PaddedText, std::string> read_padded_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(shared::errno_text(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                       static_cast<uint64_t>(st.st_size) <= max_bytes;
  if (!regular) {
    // Directories, oversized, empty-looking (/proc) and special files: the shared reader's
    // checks and texts.
    ::close(fd);
    auto text = shared::read_file(path, max_bytes);
    if (!text)
      return std::unexpected(text.error());
    return PaddedText(*text);
  }
  // Read straight into the padded buffer; a file that grows meanwhile is read again.
  PaddedText out;
  const auto size = static_cast<std::size_t>(st.st_size);
  out.m_data = std::make_unique_for_overwrite<char[]>(size + simdjson::SIMDJSON_PADDING);
  std::size_t got = 0;
  int error = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.m_data.get() + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error = errno;
    if (n <= 0)
      break;  // an error, or the file shrank
    got += static_cast<std::size_t>(n);
  }
  bool grew = false;
  if (error == 0 && got == size) {
    char probe = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd, &probe, 1);
    } while (n < 0 && errno == EINTR);
    grew = n > 0;
  }
  ::close(fd);
  if (error != 0)
    return std::unexpected(shared::errno_text(error));
  if (grew) {
    auto text = shared::read_file(path, max_bytes);
    if (!text)
      return std::unexpected(text.error());
    return PaddedText(*text);
  }
  out.m_size = got;
  std::memset(out.m_data.get() + got, 0, simdjson::SIMDJSON_PADDING);
  return out;
}

bool looks_like_cyclictest_json(std::string_view text) {
  const std::string_view head = text.substr(0, 4096);
  const auto first = head.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && head[first] == '{' &&
         (head.find("\"cmdline:\"") != std::string_view::npos ||
          head.find("\"num_threads\"") != std::string_view::npos) &&
         head.find("\"latency\"") == std::string_view::npos;
}

bool looks_like_cyclictest_histogram(std::string_view text) {
  return text.find("# Histogram") != std::string_view::npos &&
         text.find("# Max Latencies:") != std::string_view::npos;
}

std::expected<nlohmann::json, ParseError> parse_bounded_json_object(std::string_view text) {
  if (text.size() > k_max_input_bytes)
    return fail(fmt::format("larger than {} bytes", k_max_input_bytes));
  if (json_depth(text, k_max_json_depth) > k_max_json_depth)
    return fail(fmt::format("nested deeper than {} levels", k_max_json_depth));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    // Name the line where a cut or garbled document stops making sense.
    if (auto line = json_error_line(text))
      return fail(fmt::format("line {}: not valid JSON", *line));
    return fail("line 1: not a JSON object");
  }
  return doc;
}

namespace {

// One thread's fields as read from the document (numbers in the source unit).
struct ThreadFields {
  std::string key;
  std::optional<int64_t> cpu;
  std::optional<int64_t> cycles;
  std::optional<double> min, max, avg;
  bool min_bad = false, max_bad = false, avg_bad = false;
  bool has_histogram = false;
  std::vector<Bucket> buckets;  // lower edge in the source unit
  // Found while the buckets are read (they are hot then), reported later in the checks' order.
  uint64_t bucket_sum = 0;
  std::optional<std::size_t> first_too_large;  // the first edge above k_max_value
  int64_t too_large_edge = 0;                  // that edge, as written
  std::optional<std::size_t> first_sum_overflow;
  bool sorted = true;
  bool empty_bucket = false;  // a bucket with a count of 0
  std::optional<std::string> bad_bucket;
  bool histogram_not_object = false;
  bool not_object = false;
};

namespace dom = simdjson::dom;

constexpr int64_t k_max_value = INT64_MAX / 1000;

// A bucket label: plain decimal digits are read directly (millions of them in a large
// document); anything else by to_int's rules.
std::optional<int64_t> bucket_label(std::string_view label) {
  if (!label.empty() && label.size() <= 18) {
    int64_t v = 0;
    for (const char c : label) {
      if (c < '0' || c > '9')
        return to_int(label);
      v = v * 10 + (c - '0');
    }
    return v;
  }
  return to_int(label);
}

// The buckets with their edges scaled to ns (an edge above k_max_value is kept as written: it is
// refused later).
void read_histogram(dom::element value, ThreadFields& t, int64_t unit_ns) {
  t.has_histogram = true;
  t.buckets.clear();
  t.bucket_sum = 0;
  t.first_too_large.reset();
  t.first_sum_overflow.reset();
  t.sorted = true;
  t.empty_bucket = false;
  dom::object h;
  if (value.get_object().get(h) != simdjson::SUCCESS) {
    t.histogram_not_object = true;
    return;
  }
  t.buckets.reserve(h.size());
  for (auto [edge, count] : h) {
    uint64_t n = 0;
    const auto lower = bucket_label(edge);
    if (!lower || *lower < 0 || count.get_uint64().get(n) != simdjson::SUCCESS) {
      if (!t.bad_bucket)
        t.bad_bucket = std::string(edge);
      continue;
    }
    const std::size_t i = t.buckets.size();
    const bool too_large = *lower > k_max_value;
    if (too_large && !t.first_too_large) {
      t.first_too_large = i;
      t.too_large_edge = *lower;
    }
    if (__builtin_add_overflow(t.bucket_sum, n, &t.bucket_sum) && !t.first_sum_overflow)
      t.first_sum_overflow = i;
    const int64_t scaled = too_large ? *lower : *lower * unit_ns;
    t.sorted = t.sorted && (i == 0 || t.buckets.back().lower_ns < scaled);
    t.empty_bucket = t.empty_bucket || n == 0;
    t.buckets.push_back({scaled, n});
  }
}

// A number field: its value, or `bad` set when it is there but not a number.
void read_number(dom::element v, std::optional<double>& out, bool& bad) {
  double d = 0;
  bad = v.get_double().get(d) != simdjson::SUCCESS;
  out = bad ? std::nullopt : std::optional<double>(d);
}

std::optional<int64_t> read_int(dom::element v) {
  int64_t i = 0;
  return v.get_int64().get(i) == simdjson::SUCCESS ? std::optional<int64_t>(i) : std::nullopt;
}

void read_thread(dom::element v, ThreadFields& t, int64_t unit_ns) {
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) {
    t.not_object = true;
    return;
  }
  for (auto [key, value] : obj) {
    if (key == "cpu") {
      t.cpu = read_int(value);
    } else if (key == "cycles") {
      t.cycles = read_int(value);
    } else if (key == "min") {
      read_number(value, t.min, t.min_bad);
    } else if (key == "max") {
      read_number(value, t.max, t.max_bad);
    } else if (key == "avg") {
      read_number(value, t.avg, t.avg_bad);
    } else if (key == "histogram") {
      read_histogram(value, t, unit_ns);
    }
  }
}

// The top-level fields: command line, version, kernel and the threads. `have_threads` tells a
// missing "thread" object from an empty one.
void read_root(dom::object root, LatencyRecord& r) {
  std::string cmdline_plain, version_plain;
  for (auto [key, value] : root) {
    std::string_view str;
    if (key == "cmdline:" || key == "cmdline" || key == "rt_test_version:" ||
        key == "rt_test_version") {
      if (value.get_string().get(str) != simdjson::SUCCESS)
        continue;
      (key == "cmdline:"           ? r.command_line
       : key == "cmdline"          ? cmdline_plain
       : key == "rt_test_version:" ? r.version
                                   : version_plain) = std::string(str);
    } else if (key == "sysinfo") {
      if (value["release"].get_string().get(str) == simdjson::SUCCESS)
        r.kernel = std::string(str);
    }
  }
  if (r.command_line.empty())
    r.command_line = cmdline_plain;
  if (r.version.empty())
    r.version = version_plain;
}

// The "thread" object (the last one, should the key repeat), read once the unit is known.
// `have_threads` tells a missing "thread" object from an empty one.
void read_threads(dom::object root, int64_t unit_ns, std::vector<ThreadFields>& threads,
                  bool& have_threads) {
  for (auto [key, value] : root) {
    dom::object obj;
    if (key != "thread" || value.get_object().get(obj) != simdjson::SUCCESS)
      continue;
    have_threads = true;
    threads.clear();
    for (auto [k, t] : obj) {
      ThreadFields fields;
      fields.key = std::string(k);
      read_thread(t, fields, unit_ns);
      threads.push_back(std::move(fields));
    }
  }
}

// min, max and avg in ns; a figure that is there but no latency is an error.
std::expected<void, ParseError> thread_figures(const ThreadFields& t, int64_t unit_ns, Series& s) {
  const std::string& key = t.key;
  auto scaled = [&](const char* name, const std::optional<double>& v,
                    bool bad) -> std::expected<std::optional<int64_t>, ParseError> {
    if (!v && !bad)
      return std::optional<int64_t>();
    if (bad || !std::isfinite(*v) || *v < 0 || *v > static_cast<double>(k_max_value))
      return fail(fmt::format("thread {}: \"{}\" is not a latency", key, name));
    return std::optional<int64_t>(std::llround(*v * static_cast<double>(unit_ns)));
  };
  auto mn = scaled("min", t.min, t.min_bad);
  auto mx = scaled("max", t.max, t.max_bad);
  auto av = scaled("avg", t.avg, t.avg_bad);
  if (!mn)
    return std::unexpected(mn.error());
  if (!mx)
    return std::unexpected(mx.error());
  if (!av)
    return std::unexpected(av.error());
  if (*mn && *mx && **mn > **mx)
    return fail(fmt::format("thread {}: \"min\" is above \"max\"", key));
  s.min_ns = *mn;
  s.max_ns = *mx;
  if (*av)
    s.avg_ns = static_cast<double>(**av);
  s.max_exact = s.max_ns.has_value();
  return {};
}

// The thread's buckets (scaled to ns as they were read) moved into `s`, checked, sorted and empty
// ones dropped. Returns the samples they hold.
std::expected<uint64_t, ParseError> thread_histogram(ThreadFields& t, int64_t unit_ns, Series& s) {
  const std::string& key = t.key;
  if (!t.has_histogram)
    return 0;
  if (t.histogram_not_object)
    return fail(fmt::format("thread {}: \"histogram\" is not an object", key));
  if (t.bad_bucket)
    return fail(
        fmt::format("thread {}: histogram bucket \"{}\" is not a count", key, *t.bad_bucket));
  // The first offending bucket decides, an edge out of range before a sum that overflows.
  if (t.first_too_large && (!t.first_sum_overflow || *t.first_too_large <= *t.first_sum_overflow))
    return fail(
        fmt::format("thread {}: histogram bucket \"{}\" is not a count", key, t.too_large_edge));
  if (t.first_sum_overflow)
    return fail(fmt::format("thread {}: histogram counts overflow", key));
  auto& out = s.histogram.buckets;
  out = std::move(t.buckets);
  // cyclictest writes its buckets in order; anything else is sorted, and a bucket named
  // twice is refused rather than guessed at.
  if (!t.sorted) {
    std::sort(out.begin(), out.end(),
              [](const Bucket& a, const Bucket& b) { return a.lower_ns < b.lower_ns; });
    for (std::size_t i = 1; i < out.size(); ++i)
      if (out[i].lower_ns == out[i - 1].lower_ns)
        return fail(fmt::format("thread {}: histogram bucket {} appears twice", key,
                                out[i].lower_ns / unit_ns));  // named as written
  }
  // cyclictest writes only buckets that hold samples; any others are dropped.
  if (t.empty_bucket)
    std::erase_if(out, [](const Bucket& b) { return b.count == 0; });
  return t.bucket_sum;
}

// One thread as a series: its CPU, figures, histogram and overflow (cycles - sum(histogram)).
std::expected<Series, ParseError> thread_series(ThreadFields& t, const CommandFacts& facts) {
  const int64_t unit_ns = facts.nsecs ? 1 : 1000;
  const std::string& key = t.key;
  if (t.not_object)
    return fail(fmt::format("thread {}: not an object", key));
  const auto& cpu = t.cpu;
  const auto& cycles = t.cycles;
  if (!cpu || *cpu < 0 || *cpu > 1 << 20)
    return fail(fmt::format("thread {}: no valid \"cpu\"", key));
  if (!cycles || *cycles < 0)
    return fail(fmt::format("thread {}: no valid \"cycles\"", key));
  Series s;
  s.cpu = static_cast<int32_t>(*cpu);
  s.context = "thread";
  s.histogram.bucket_width_ns = unit_ns;
  if (facts.limit)
    s.histogram.overflow_from_ns = *facts.limit * unit_ns;
  if (auto ok = thread_figures(t, unit_ns, s); !ok)
    return std::unexpected(ok.error());
  auto sum = thread_histogram(t, unit_ns, s);
  if (!sum)
    return std::unexpected(sum.error());
  const auto total = static_cast<uint64_t>(*cycles);
  if (*sum > total) {
    return fail(fmt::format("thread {}: the histogram holds {} samples but cycles is {}", key, *sum,
                            total));
  }
  if (facts.limit) {
    s.histogram.overflow = total - *sum;
  } else if (*sum != 0 && *sum != total) {
    return fail(fmt::format(
        "thread {}: the histogram holds {} samples but cycles is {} and no limit is known", key,
        *sum, total));
  }
  s.count = total;
  return s;
}

// The on-demand reader: it reads the document as cyclictest writes it in one pass, without
// building simdjson's DOM (its tape and string copies cost more than the reading itself on a
// large histogram). It visits every value, so it checks the whole document as the DOM parse
// would; anything it is not sure to read exactly as the DOM reader does (a key with an escape,
// a field named twice, a value of an unexpected type, a bucket label that is not plain digits,
// any error) makes it give up, and the DOM reader then reads the document and gives its result
// or its error.
namespace od = simdjson::ondemand;

// Deeper than this, the DOM reader decides (it refuses documents nested beyond k_max_json_depth).
constexpr int k_fast_max_depth = 16;

// A key's text when it holds no escape; none otherwise (stage 1 has checked that the string is
// closed, so the first quote ends it).
std::optional<std::string_view> plain_key(od::raw_json_string key) {
  const char* const start = key.raw();
  const char* p = start;
  while (*p != '"') {
    if (*p == '\\')
      return std::nullopt;
    ++p;
  }
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// Calls `fn(key, value)` for each field of `object` in order; false as soon as a field cannot be
// read, its key is not plain (the DOM reader unescapes it) or `fn` returns false.
template <class Fn>
bool each_field(od::object& object, Fn&& fn) {
  for (auto f : object) {
    od::field field;
    if (std::move(f).get(field) != simdjson::SUCCESS)
      return false;
    const auto key = plain_key(field.key());
    if (!key || !fn(*key, field.value()))
      return false;
  }
  return true;
}

// Walks a value that is not read, checking it as the DOM parse would.
bool check_value(od::value v, int depth) {
  od::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS)
    return false;
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (depth >= k_fast_max_depth || v.get_object().get(o) != simdjson::SUCCESS)
        return false;
      return each_field(
          o, [depth](std::string_view, od::value field) { return check_value(field, depth + 1); });
    }
    case od::json_type::array: {
      od::array a;
      if (depth >= k_fast_max_depth || v.get_array().get(a) != simdjson::SUCCESS)
        return false;
      for (auto e : a) {
        od::value element;
        if (std::move(e).get(element) != simdjson::SUCCESS || !check_value(element, depth + 1))
          return false;
      }
      return true;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s) == simdjson::SUCCESS;
    }
    case od::json_type::number: {
      od::number n;
      return v.get_number().get(n) == simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b) == simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null = false;
      return v.is_null().get(is_null) == simdjson::SUCCESS && is_null;
    }
  }
  return false;
}

// A number as the DOM parse types it (int64, uint64 or double); false when the value is no
// number, or not a valid one.
bool fast_number(od::value v, od::number& out) {
  od::json_type type;
  return v.type().get(type) == simdjson::SUCCESS && type == od::json_type::number &&
         v.get_number().get(out) == simdjson::SUCCESS;
}

// The DOM's get_int64: a signed integer, none for other numbers.
bool fast_int(od::value v, std::optional<int64_t>& out) {
  od::number n;
  if (!fast_number(v, n))
    return false;
  out = n.is_int64() ? std::optional<int64_t>(n.get_int64()) : std::nullopt;
  return true;
}

// The DOM's get_double: any number, integers converted. A float's value comes from get_double:
// get_number leaves it at 0 when it has more than 19 significant digits (its slow path writes
// into a copy), though it accepts and refuses exactly as the DOM parse does.
bool fast_double(od::value v, std::optional<double>& out, bool& bad) {
  od::number n;
  if (!fast_number(v, n))
    return false;
  double d = 0;
  if (n.is_double() && v.get_double().get(d) != simdjson::SUCCESS)
    return false;
  out = n.is_int64()    ? static_cast<double>(n.get_int64())
        : n.is_uint64() ? static_cast<double>(n.get_uint64())
                        : d;
  bad = false;
  return true;
}

// The buckets as read_histogram reads them; labels must be plain digits and counts unsigned
// integers.
bool fast_histogram(od::value v, ThreadFields& t, int64_t unit_ns, std::size_t expected) {
  t.has_histogram = true;
  od::object h;
  if (v.get_object().get(h) != simdjson::SUCCESS)
    return false;
  t.buckets.reserve(expected);
  for (auto f : h) {
    od::field field;
    if (std::move(f).get(field) != simdjson::SUCCESS)
      return false;
    // Up to 18 digits (as bucket_label reads them directly), then the closing quote.
    const char* p = field.key().raw();
    const char* const start = p;
    int64_t lower = 0;
    while (*p >= '0' && *p <= '9' && p - start < 18)
      lower = lower * 10 + (*p++ - '0');
    if (*p != '"' || p == start)
      return false;
    uint64_t n = 0;
    if (field.value().get_uint64().get(n) != simdjson::SUCCESS)
      return false;
    const std::size_t i = t.buckets.size();
    const bool too_large = lower > k_max_value;
    if (too_large && !t.first_too_large) {
      t.first_too_large = i;
      t.too_large_edge = lower;
    }
    if (__builtin_add_overflow(t.bucket_sum, n, &t.bucket_sum) && !t.first_sum_overflow)
      t.first_sum_overflow = i;
    const int64_t scaled = too_large ? lower : lower * unit_ns;
    t.sorted = t.sorted && (i == 0 || t.buckets.back().lower_ns < scaled);
    t.empty_bucket = t.empty_bucket || n == 0;
    t.buckets.push_back({scaled, n});
  }
  return true;
}

bool fast_thread(od::value v, ThreadFields& t, int64_t unit_ns, std::size_t expected) {
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS)
    return false;
  unsigned seen = 0;
  return each_field(obj, [&](std::string_view key, od::value value) {
    const unsigned bit = key == "cpu"         ? 1u
                         : key == "cycles"    ? 2u
                         : key == "min"       ? 4u
                         : key == "max"       ? 8u
                         : key == "avg"       ? 16u
                         : key == "histogram" ? 32u
                                              : 0u;
    if ((seen & bit) != 0)
      return false;  // named twice: the DOM reader keeps the last
    seen |= bit;
    return bit == 1u    ? fast_int(value, t.cpu)
           : bit == 2u  ? fast_int(value, t.cycles)
           : bit == 4u  ? fast_double(value, t.min, t.min_bad)
           : bit == 8u  ? fast_double(value, t.max, t.max_bad)
           : bit == 16u ? fast_double(value, t.avg, t.avg_bad)
           : bit == 32u ? fast_histogram(value, t, unit_ns, expected)
                        : check_value(value, 3);
  });
}

// The DOM reader takes the first "release" of each "sysinfo" object, when it is a string.
bool fast_sysinfo(od::value v, LatencyRecord& r) {
  od::object sysinfo;
  if (v.get_object().get(sysinfo) != simdjson::SUCCESS)
    return false;
  bool first_release = true;
  return each_field(sysinfo, [&](std::string_view key, od::value value) {
    if (key == "release" && first_release) {
      first_release = false;
      od::json_type type;
      if (value.type().get(type) != simdjson::SUCCESS)
        return false;
      if (type == od::json_type::string) {
        std::string_view release;
        if (value.get_string().get(release) != simdjson::SUCCESS)
          return false;
        r.kernel = std::string(release);
        return true;
      }
    }
    return check_value(value, 2);
  });
}

// The "thread" object, each thread's edges scaled by `unit_ns`.
bool fast_threads(od::value v, std::vector<ThreadFields>& threads, int64_t unit_ns) {
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS)
    return false;
  std::size_t expected = 0;  // buckets: as many as the thread before
  return each_field(obj, [&](std::string_view key, od::value value) {
    ThreadFields fields;
    fields.key = std::string(key);
    if (!fast_thread(value, fields, unit_ns, expected))
      return false;
    expected = fields.buckets.size();
    threads.push_back(std::move(fields));
    return true;
  });
}

// The whole document in one pass, or false (the DOM reader then decides). The threads' edges
// are scaled with the unit the command line read so far gives; should a later command line
// change it, the DOM reader reads the document again.
bool read_fast(const PaddedText& padded, LatencyRecord& r, std::vector<ThreadFields>& threads,
               bool& have_threads) {
  const std::string_view text = padded.view();
  od::parser parser;
  od::document doc;
  if (parser.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING).get(doc) !=
      simdjson::SUCCESS)
    return false;
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS)
    return false;
  std::string cmdline_plain, version_plain;
  std::optional<bool> nsecs_read;  // the unit the threads were read with
  const bool read = each_field(root, [&](std::string_view key, od::value value) {
    if (key == "cmdline:" || key == "cmdline" || key == "rt_test_version:" ||
        key == "rt_test_version") {
      std::string_view str;
      if (value.get_string().get(str) != simdjson::SUCCESS)
        return false;
      (key == "cmdline:"           ? r.command_line
       : key == "cmdline"          ? cmdline_plain
       : key == "rt_test_version:" ? r.version
                                   : version_plain) = std::string(str);
      return true;
    }
    if (key == "sysinfo")
      return fast_sysinfo(value, r);
    if (key != "thread")
      return check_value(value, 1);
    if (have_threads)
      return false;  // named twice: the DOM reader keeps the last
    have_threads = true;
    nsecs_read = command_facts(r.command_line.empty() ? cmdline_plain : r.command_line).nsecs;
    return fast_threads(value, threads, *nsecs_read ? 1 : 1000);
  });
  if (!read)
    return false;
  // Nothing may follow the object.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return false;
  if (r.command_line.empty())
    r.command_line = cmdline_plain;
  if (r.version.empty())
    r.version = version_plain;
  return !nsecs_read || *nsecs_read == command_facts(r.command_line).nsecs;
}

}  // namespace

std::expected<LatencyRecord, ParseError> parse_cyclictest_json(std::string_view text) {
  if (text.size() > k_max_input_bytes)
    return fail(fmt::format("larger than {} bytes", k_max_input_bytes));
  return parse_cyclictest_json(PaddedText(text));
}

std::expected<LatencyRecord, ParseError> parse_cyclictest_json(const PaddedText& padded,
                                                               JsonReader reader) {
  // simdjson: a 256-thread, 20,000-bucket document is ~60 MB, which nlohmann's DOM reads an
  // order of magnitude slower, and simdjson's own DOM about twice as slowly as its on-demand
  // front end.
  const std::string_view text = padded.view();
  if (text.size() > k_max_input_bytes)
    return fail(fmt::format("larger than {} bytes", k_max_input_bytes));
  LatencyRecord r;
  r.tool = "cyclictest";
  std::vector<ThreadFields> threads;
  bool have_threads = false;
  if (reader == JsonReader::Dom || !read_fast(padded, r, threads, have_threads)) {
    if (reader == JsonReader::OnePass)
      return fail(std::string(k_not_read_in_one_pass));
    r = LatencyRecord{};
    r.tool = "cyclictest";
    threads.clear();
    have_threads = false;
    dom::parser parser;
    // The parser refuses deeper nesting itself.
    if (parser.allocate(text.size(), k_max_json_depth) != simdjson::SUCCESS)
      return fail("out of memory");
    dom::object root;
    if (const auto error = parser.parse(text.data(), text.size(), false).get_object().get(root);
        error != simdjson::SUCCESS) {
      if (error == simdjson::DEPTH_ERROR)
        return fail(fmt::format("nested deeper than {} levels", k_max_json_depth));
      // Name the line where a cut or garbled document stops making sense.
      if (auto line = json_error_line(text))
        return fail(fmt::format("line {}: not valid JSON", *line));
      return fail("line 1: not a JSON object");
    }
    read_root(root, r);
    read_threads(root, command_facts(r.command_line).nsecs ? 1 : 1000, threads, have_threads);
  }
  const CommandFacts facts = command_facts(r.command_line);
  r.source_unit = facts.nsecs ? "ns" : "us";
  r.interval_us = facts.interval_us;
  r.duration = facts.duration;
  if (!have_threads)
    return fail("no \"thread\" object");
  for (ThreadFields& t : threads) {
    auto s = thread_series(t, facts);
    if (!s)
      return std::unexpected(s.error());
    add_or_merge(r, std::move(*s));
  }
  if (r.series.empty())
    return fail("no threads");
  return r;
}

namespace {

// What cyclictest's histogram text has said so far: rows per column (bucket lower edge in ns,
// count) and the footers' per-thread values.
struct HistogramText {
  std::vector<std::vector<std::pair<int64_t, uint64_t>>> rows;  // per column
  std::vector<int64_t> mins, maxs, avgs, totals, overflows;
  bool seen_max = false;
};

std::expected<void, ParseError> footer_values(std::string_view rest, std::size_t line_no,
                                              std::vector<int64_t>& out) {
  for (const auto& word : shared::split_trimmed(rest, ' ')) {
    if (word.empty())
      continue;
    auto v = to_int(word);
    if (!v || *v < 0 || *v > INT64_MAX / 1000)
      return fail(fmt::format("line {}: '{}' is not a number", line_no, word));
    out.push_back(*v);
  }
  return {};
}

// A "# ..." line: the footers are read (each at most once), other comments passed over.
std::expected<void, ParseError> read_footer(HistogramText& h, std::string_view line,
                                            std::size_t line_no) {
  struct Footer {
    std::string_view prefix;
    std::vector<int64_t>* out;
  };
  const Footer footers[] = {{"# Total:", &h.totals},
                            {"# Min Latencies:", &h.mins},
                            {"# Avg Latencies:", &h.avgs},
                            {"# Max Latencies:", &h.maxs},
                            {"# Histogram Overflows:", &h.overflows}};
  for (const auto& f : footers) {
    if (line.starts_with(f.prefix)) {
      if (!f.out->empty())
        return fail(fmt::format("line {}: '{}' seen twice", line_no, f.prefix));
      if (auto ok = footer_values(line.substr(f.prefix.size()), line_no, *f.out); !ok)
        return std::unexpected(ok.error());
      h.seen_max = h.seen_max || f.out == &h.maxs;
    }
  }
  return {};
}

// A row: the bucket's lower edge, then one count per column (every row the same number).
std::expected<void, ParseError> read_row(HistogramText& h, std::string_view line,
                                         std::size_t line_no, int64_t unit_ns) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start)
      fields.push_back(line.substr(start, i - start));
  }
  auto bucket = to_int(fields.front());
  if (!bucket || *bucket < 0 || *bucket > INT64_MAX / 1000)
    return fail(fmt::format("line {}: '{}' is not a bucket", line_no, fields.front()));
  auto& rows = h.rows;
  if (rows.empty())
    rows.resize(fields.size() - 1);
  if (fields.size() - 1 != rows.size())
    return fail(fmt::format("line {}: {} counts where earlier rows have {}", line_no,
                            fields.size() - 1, rows.size()));
  for (std::size_t c = 1; c < fields.size(); ++c) {
    auto n = to_int(fields[c]);
    if (!n || *n < 0)
      return fail(fmt::format("line {}: '{}' is not a count", line_no, fields[c]));
    if (*n > 0)
      rows[c - 1].push_back({*bucket * unit_ns, static_cast<uint64_t>(*n)});
  }
  return {};
}

// Thread `t`'s series from its column and footers; the rows must sum to "# Total:".
std::expected<Series, ParseError> histogram_series(const HistogramText& h, std::size_t t,
                                                   int64_t limit, int64_t unit_ns,
                                                   const std::vector<int32_t>& cpus) {
  Series s;
  s.cpu = t < cpus.size() ? cpus[t] : static_cast<int32_t>(t);
  s.histogram.bucket_width_ns = unit_ns;
  s.histogram.overflow_from_ns = limit * unit_ns;
  uint64_t sum = 0;
  std::map<int64_t, uint64_t> merged;
  for (const auto& [lower, n] : h.rows[t]) {
    merged[lower] += n;
    sum += n;
  }
  for (const auto& [lower, n] : merged)
    s.histogram.buckets.push_back({lower, n});
  if (t < h.overflows.size())
    s.histogram.overflow = static_cast<uint64_t>(h.overflows[t]);
  if (t < h.totals.size() && static_cast<uint64_t>(h.totals[t]) != sum) {
    return fail(
        fmt::format("thread {}: \"# Total:\" says {} but the rows sum to {}", t, h.totals[t], sum));
  }
  s.count = sum + s.histogram.overflow;
  if (h.mins[t] > h.maxs[t])
    return fail(
        fmt::format("thread {}: the minimum {} is above the maximum {}", t, h.mins[t], h.maxs[t]));
  s.min_ns = h.mins[t] * unit_ns;
  s.max_ns = h.maxs[t] * unit_ns;
  s.max_exact = true;
  if (t < h.avgs.size())
    s.avg_ns = static_cast<double>(h.avgs[t] * unit_ns);
  return s;
}

}  // namespace

std::expected<LatencyRecord, ParseError> parse_cyclictest_histogram(
    std::string_view text, int64_t limit, bool nsecs, const std::vector<int32_t>& cpus) {
  if (text.size() > k_max_input_bytes)
    return fail(fmt::format("larger than {} bytes", k_max_input_bytes));
  const int64_t unit_ns = nsecs ? 1 : 1000;
  HistogramText h;
  const auto lines = for_each_line(
      text, [&](std::string_view line, std::size_t n) -> std::expected<void, ParseError> {
        if (!line.empty() && line.back() == '\r')
          line.remove_suffix(1);
        if (line.empty())
          return {};
        if (line[0] == '#')
          return read_footer(h, line, n);
        if (line[0] >= '0' && line[0] <= '9')
          return read_row(h, line, n, unit_ns);
        return {};  // a "T: 0 ..." summary or tool chatter
      });
  if (!lines)
    return std::unexpected(lines.error());
  const std::size_t line_no = *lines;
  if (!h.seen_max)
    return fail(fmt::format("line {}: the file ends before \"# Max Latencies:\"", line_no));
  // -H adds a summary column to the rows and to some footers, never to "# Min Latencies:".
  const std::size_t threads = h.mins.size();
  if (threads == 0 || (h.maxs.size() != threads && h.maxs.size() != threads + 1) ||
      (h.rows.size() != threads && h.rows.size() != threads + 1))
    return fail(fmt::format("line {}: the footer names {} threads, the rows have {} columns",
                            line_no, threads, h.rows.size()));
  LatencyRecord r;
  r.tool = "cyclictest";
  r.source_unit = nsecs ? "ns" : "us";
  if (cpus.empty())
    r.warnings.push_back(
        "the histogram text names threads, not CPUs: series are numbered by thread");
  for (std::size_t t = 0; t < threads; ++t) {
    auto s = histogram_series(h, t, limit, unit_ns, cpus);
    if (!s)
      return std::unexpected(s.error());
    add_or_merge(r, std::move(*s));
  }
  return r;
}

}  // namespace tarnwell::runner_impl::latency
