/*
 * Splits kernel command-line text into words the way the kernel does and extracts its CPU
 * isolation settings. parse_kernel_cmdline skips white space, lets next_word cut one word at a
 * time, and moves everything after a bare "--" into init_args. Other words land in params, and
 * isolcpus, nohz_full, rcu_nocbs and irqaffinity values are also parsed as CPU lists, where each
 * comma piece is expanded by add_piece, then sorted and deduplicated.
 */
#include "shared/kernel_cmdline.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "shared/fs.hpp"

namespace tarnwell::shared {

namespace {

// The kernel's isspace: blank, tab, line feed, vertical tab, form feed, carriage return.
bool is_space(char c) {
  // '\t' to '\r' are codes 9 through 13, the five control characters listed above.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names compare with '-' and '_' taken as the same character.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '-' ? '_' : a[i];
    const char y = b[i] == '-' ? '_' : b[i];
    if (x != y)
      return false;
  }
  return true;
}

// One word from `pos` on, as the kernel's argument splitter takes it: a leading double quote
// opens a quoted word, quotes toggle grouping, the first '=' (not at the start) ends the name, and
// a quote opening the value or closing the word is dropped.
struct RawWord {
  std::string raw;
  KernelParam param;
};

// Example: at `a="b c" d` the blank inside the quotes does not end the word, so the word is `a="b
// c"` and pos stops at the blank after it; the name is a, and the value's opening and closing
// quotes are dropped, leaving b c.
RawWord next_word(std::string_view text, std::size_t& pos) {
  const std::size_t begin = pos;
  bool in_quote = false;
  bool quoted = false;
  if (pos < text.size() && text[pos] == '"') {
    ++pos;
    in_quote = quoted = true;
  }
  const std::size_t start = pos;
  // Zero also means no '=' seen yet, so an '=' at the word's first character never splits it:
  // "=a=b" gives name "=a" and value "b".
  std::size_t equals = 0;
  std::size_t i = 0;
  for (; start + i < text.size(); ++i) {
    const char c = text[start + i];
    if (is_space(c) && !in_quote)
      break;
    if (equals == 0 && c == '=')
      equals = i;
    if (c == '"')
      in_quote = !in_quote;
  }
  std::string_view word = text.substr(start, i);
  pos = start + i;
  RawWord out;
  out.raw = std::string(text.substr(begin, pos - begin));
  // A final quote is removed only when the word or its value began with one; an unopened final
  // quote stays in the text.
  const bool closing_quote = i > 0 && word.back() == '"';
  if (equals == 0) {
    if (quoted && closing_quote)
      word.remove_suffix(1);
    out.param.name = std::string(word);
    return out;
  }
  out.param.name = std::string(word.substr(0, equals));
  std::string_view value = word.substr(equals + 1);
  bool value_quoted = false;
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    value_quoted = true;
  }
  if ((value_quoted || quoted) && closing_quote && !value.empty() && value.back() == '"')
    value.remove_suffix(1);
  out.param.value = std::string(value);
  return out;
}

// Digits only, so signs and blanks are refused before from_chars; a number too long for int32_t
// fails there as out of range.
std::optional<int32_t> cpu_number(std::string_view text) {
  int32_t n = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > k_max_cpu_id)
    return std::nullopt;
  return n;
}

// "N", "N-M" or "N-M:USED/GROUP" into `out`; false when the kernel's list parser would refuse
// it.
bool add_piece(std::string_view piece, CpuSet& out) {
  // Example: "0-7:2/4" keeps the first 2 of every 4 CPUs from 0, giving 0, 1, 4 and 5; without a
  // stride used and group stay 1 and the whole range is kept.
  int32_t used = 1;
  int32_t group = 1;
  if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
    const std::string_view stride = piece.substr(colon + 1);
    const std::size_t slash = stride.find('/');
    if (slash == std::string_view::npos)
      return false;
    auto u = cpu_number(stride.substr(0, slash));
    auto g = cpu_number(stride.substr(slash + 1));
    // Refusing a group of 0 also keeps the modulo below from dividing by zero.
    if (!u || !g || *g == 0 || *u > *g)
      return false;
    used = *u;
    group = *g;
    piece = piece.substr(0, colon);
    if (piece.find('-') == std::string_view::npos)
      return false;  // the stride needs a range
  }
  const std::size_t dash = piece.find('-');
  auto first = cpu_number(piece.substr(0, dash));
  // A piece without '-' names one CPU: first and last are the same.
  auto last = dash == std::string_view::npos ? first : cpu_number(piece.substr(dash + 1));
  if (!first || !last || *last < *first)
    return false;
  for (int32_t cpu = *first; cpu <= *last; ++cpu)
    if ((cpu - *first) % group < used)
      out.push_back(cpu);
  return true;
}

KernelCpuList cpu_list_param(const std::string& value) {
  return KernelCpuList{value, parse_kernel_cpu_list(value)};
}

}  // namespace

bool KernelIsolcpus::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Words without '=' are passed over even when their name matches.
std::optional<std::string> KernelCmdline::first_value(std::string_view name) const {
  for (const auto& p : params)
    if (p.value && same_name(p.name, name))
      return p.value;
  return std::nullopt;
}

std::optional<CpuSet> parse_kernel_cpu_list(std::string_view text) {
  CpuSet cpus;
  std::size_t start = 0;
  // The <= runs one more pass after the last comma so the final piece is read; empty text yields
  // an empty set, not nullopt.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos)
      comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    if (!piece.empty() && !add_piece(piece, cpus))
      return std::nullopt;
    start = comma + 1;
  }
  // Pieces may overlap or come out of order: "3,1-3" gives 1, 2, 3.
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

KernelIsolcpus parse_isolcpus_value(std::string_view value) {
  KernelIsolcpus out;
  out.text = std::string(value);
  std::string_view rest = value;
  // Flag words lead; the CPU list starts at the first piece that does not begin with a letter.
  while (!rest.empty() && is_alpha(rest.front())) {
    const std::size_t comma = rest.find(',');
    const std::string_view word = rest.substr(0, comma);
    if (!std::all_of(word.begin(), word.end(), [](char c) { return is_alpha(c) || c == '_'; }))
      return out;  // "isolcpus: Invalid flag": nothing isolated
    out.flags.emplace_back(word);
    // A flag with no comma after it leaves an empty list, which parses to an empty set: "nohz"
    // isolates no CPUs.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  out.cpus = parse_kernel_cpu_list(rest);
  return out;
}

KernelCmdline parse_kernel_cmdline(std::string_view text) {
  KernelCmdline out;
  out.text = std::string(text);
  std::size_t pos = 0;
  bool to_init = false;
  while (true) {
    while (pos < text.size() && is_space(text[pos]))
      ++pos;
    if (pos >= text.size())
      break;
    RawWord word = next_word(text, pos);
    if (to_init) {
      out.init_args.push_back(std::move(word.raw));
      continue;
    }
    // Only a bare "--" switches to init arguments; "--=x" stays a kernel word.
    if (!word.param.value && word.param.name == "--") {
      to_init = true;
      continue;
    }
    const KernelParam& p = out.params.emplace_back(std::move(word.param));
    if (!p.value)
      continue;
    // The emptiness checks keep the first isolcpus and nohz_full; rcu_nocbs and irqaffinity are
    // reassigned each time, so the last wins.
    if (same_name(p.name, "isolcpus") && !out.isolcpus)
      out.isolcpus = parse_isolcpus_value(*p.value);
    else if (same_name(p.name, "nohz_full") && !out.nohz_full)
      out.nohz_full = cpu_list_param(*p.value);
    else if (same_name(p.name, "rcu_nocbs"))
      out.rcu_nocbs = cpu_list_param(*p.value);
    else if (same_name(p.name, "irqaffinity"))
      out.irqaffinity = cpu_list_param(*p.value);
  }
  return out;
}

std::expected<KernelCmdline, std::string> read_kernel_cmdline(const std::filesystem::path& root) {
  const std::filesystem::path path = root / "proc/cmdline";
  auto text = read_file(path, 1 << 20);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error()));
  return parse_kernel_cmdline(*text);
}

}  // namespace tarnwell::shared
