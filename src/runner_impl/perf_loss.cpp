/*
 * Turns perf's closing loss report into figures and a warning, and checks a PERF_MMAP_PAGES value
 * against what the host can map and lock before it goes into the recording prefix. scan_perf_loss
 * reads the log from an offset and passes each line to scan_perf_loss_line, which folds it into
 * one PerfLoss; perf_loss_warning then renders that. read_perf_buffer_host gathers host limits
 * from files under a root. apply_perf_buffer_size converts the value with perf_buffer_pages,
 * checks it against those limits in turn, and only then inserts "-m VALUE" into the plan.
 */
#include "runner_impl/perf_loss.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "shared/cpu.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace {

// The unsigned number at the start of `text`, and what follows it.
std::optional<uint64_t> leading_number(std::string_view& text) {
  // std::from_chars takes no leading space or '+', so empty or non-digit text gives nullopt and
  // leaves `text` untouched.
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc())
    return std::nullopt;
  // On success `text` is advanced past the digits, so the caller can test what follows, as in
  // "1234 samples".
  text.remove_prefix(static_cast<std::size_t>(p - text.data()));
  return n;
}

// "512 GiB", "2 MiB", "1.5 GiB".
std::string bytes_text(uint64_t bytes) {
  // Divides by 1024 until the value is below 1024 or TiB is reached; 1536 gives "1.5 KiB", and
  // {:.4g} keeps at most four significant digits.
  constexpr std::array<std::string_view, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.4g} {}", value, units[unit]);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  // Nullopt when shared::read_file gives nothing; surrounding white space, such as the file's
  // closing newline, is dropped.
  auto text = shared::read_file(path, 1 << 20);
  if (!text)
    return std::nullopt;
  return std::string(shared::trim_white_space(*text));
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Unlike leading_number, the whole text must be digits: "12" parses, "12k" or "" give nullopt.
  if (ec != std::errc() || p != text.data() + text.size())
    return std::nullopt;
  return n;
}

// The number after "MemTotal:" (kB) in /proc/meminfo, in bytes.
std::optional<uint64_t> mem_total_bytes(std::string_view meminfo) {
  const std::size_t at = meminfo.find("MemTotal:");
  if (at == std::string_view::npos)
    return std::nullopt;
  // 9 is the length of "MemTotal:"; the spaces after it are skipped before the number.
  std::string_view rest = meminfo.substr(at + 9);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  const auto kb = leading_number(rest);
  // Refuses a kB figure whose byte count would not fit in 64 bits instead of wrapping.
  if (!kb || *kb > UINT64_MAX / 1024)
    return std::nullopt;
  return *kb * 1024;
}

// The highest order of /proc/buddyinfo's first line: "Node 0, zone DMA c0 c1 ... cN".
std::optional<unsigned> buddy_max_order(std::string_view buddyinfo) {
  const std::size_t zone = buddyinfo.find("zone");
  if (zone == std::string_view::npos)
    return std::nullopt;
  // Takes what follows "zone" up to the end of that line; when there is no newline the length
  // passed to substr is huge, so substr stops at the end of the text.
  std::string_view line = buddyinfo.substr(zone + 4, buddyinfo.find('\n', zone) - zone - 4);
  unsigned words = 0;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    if (i == line.size())
      break;
    ++words;
    while (i < line.size() && line[i] != ' ')
      ++i;
  }
  // The zone name, then one count per order from 0.
  if (words < 2)
    return std::nullopt;
  // A line with a name and 11 counts has 12 words, giving order 10.
  return words - 2;
}

}  // namespace

void scan_perf_loss_line(std::string_view line, PerfLoss& loss) {
  const std::size_t at = line.find("Processed ");
  if (at == std::string_view::npos)
    return;
  // 10 is the length of "Processed ".
  std::string_view rest = line.substr(at + 10);
  const auto count = leading_number(rest);
  if (!count)
    return;
  if (rest.starts_with(" samples and lost ")) {
    // 18 is the length of " samples and lost "; then "3.50%!" must yield a number followed
    // straight away by '%'.
    rest.remove_prefix(18);
    double percent = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), percent);
    if (ec != std::errc() || std::string_view(p, rest.data() + rest.size()).find('%') != 0)
      return;
    loss.samples = *count;
    // Several reports keep the highest percentage, while the sample count is the last one seen.
    loss.lost_percent = std::max(loss.lost_percent.value_or(0.0), percent);
  } else if (rest.starts_with(" events and lost ")) {
    // 17 is the length of " events and lost ".
    rest.remove_prefix(17);
    const auto chunks = leading_number(rest);
    if (!chunks || !rest.starts_with(" chunks"))
      return;
    loss.events = *count;
    // Lost chunks add up across reports: lines losing 2 and 3 chunks give 5.
    loss.lost_chunks = loss.lost_chunks.value_or(0) + *chunks;
  }
}

PerfLoss scan_perf_loss(const std::string& log_file, uint64_t offset) {
  PerfLoss loss;
  std::ifstream in(log_file, std::ios::binary);
  if (!in)
    return loss;
  // An offset past the end makes the first getline fail, so nothing is found.
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line))
    scan_perf_loss_line(line, loss);
  return loss;
}

std::string perf_loss_warning(const PerfLoss& loss) {
  if (!loss.any())
    return {};
  std::string figures;
  if (loss.lost_percent) {
    // Samples show as 0 when only a percentage was captured.
    figures =
        fmt::format("lost {:.2f}% of {} samples", *loss.lost_percent, loss.samples.value_or(0));
  }
  if (loss.lost_chunks) {
    // A ", " joins the chunk figures to the sample figures only when both are present.
    figures += fmt::format("{}lost {} chunks of {} events", figures.empty() ? "" : ", ",
                           *loss.lost_chunks, loss.events.value_or(0));
  }
  return fmt::format(
      "WARNING: perf lost trace data ({}); the trace is incomplete. Hint: enlarge perf's ring "
      "buffer with PERF_MMAP_PAGES (perf record -m, e.g. 1024 or 16M), or trace fewer events or "
      "CPUs.",
      figures);
}

PerfBufferHost read_perf_buffer_host(const std::filesystem::path& root) {
  PerfBufferHost host;
  // A failed sysconf keeps the default page size of 4096.
  if (const long page = ::sysconf(_SC_PAGESIZE); page > 0)
    host.page_size = static_cast<uint64_t>(page);
  if (auto buddy = read_trimmed(root / "proc/buddyinfo")) {
    if (auto order = buddy_max_order(*buddy))
      host.max_page_order = *order;
  }
  if (auto meminfo = read_trimmed(root / "proc/meminfo"))
    host.mem_total = mem_total_bytes(*meminfo);
  if (auto online = read_trimmed(root / "sys/devices/system/cpu/online")) {
    if (auto cpus = shared::parse_cpu_list(*online); cpus && !cpus->empty())
      host.online_cpus = static_cast<unsigned>(cpus->size());
  }
  const auto paranoid = read_trimmed(root / "proc/sys/kernel/perf_event_paranoid");
  const auto mlock_kb = read_trimmed(root / "proc/sys/kernel/perf_event_mlock_kb");
  // An unreadable or non-numeric perf_event_mlock_kb counts as 0 KiB.
  host.mlock_kb = mlock_kb ? parse_u64(*mlock_kb).value_or(0) : 0;
  // Root holds CAP_IPC_LOCK, which lifts the lock limits; so does perf_event_paranoid -1.
  if (::geteuid() != 0 && paranoid != "-1" && mlock_kb) {
    // 516 KiB on 8 online CPUs gives 516*1024*8 bytes, to which the soft RLIMIT_MEMLOCK is added;
    // if getrlimit fails only the perf_event_mlock_kb part remains.
    uint64_t lock = host.mlock_kb * 1024 * host.online_cpus;
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0)
      lock = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lock + limit.rlim_cur;
    host.unprivileged_lock_bytes = lock;
  }
  return host;
}

std::expected<uint64_t, std::string> perf_buffer_pages(std::string_view value, uint64_t page_size) {
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
    ++digits;
  const std::string_view suffix = value.substr(digits);
  // Accepts digits with at most one unit letter, either case: "512", "16M", "4k"; "", "M", "1.5M"
  // and "16MB" are refused.
  const bool valid =
      digits > 0 &&
      (suffix.empty() || (suffix.size() == 1 &&
                          std::string_view("BKMGbkmg").find(suffix[0]) != std::string_view::npos));
  const auto invalid = [&] {
    return std::unexpected(fmt::format(
        "Invalid PERF_MMAP_PAGES '{}': expected a page count or a size such as 512K or 16M",
        value));
  };
  if (!valid)
    return invalid();
  const auto number = parse_u64(value.substr(0, digits));
  if (!number)
    return invalid();
  uint64_t pages = *number;
  if (!suffix.empty()) {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so 'M' and 'm' select the
    // same shift; 'b' keeps shift 0, a byte count.
    const char unit = static_cast<char>(suffix[0] | 0x20);
    const unsigned shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : 0;
    // Refuses a size whose byte count plus the rounding to whole pages would overflow 64 bits.
    if (*number > (UINT64_MAX >> shift) - page_size)
      return invalid();
    // With 4096-byte pages, "16M" is 16777216 bytes and 4096 pages, and "5000B" rounds up to 2
    // pages.
    pages = ((*number << shift) + page_size - 1) / page_size;
  }
  // Bounds the count so std::bit_ceil's result still fits in 64 bits.
  if (pages > (uint64_t{1} << 62))
    return invalid();
  // "3" becomes 4 and "100K" (25 pages) becomes 32, as perf rounds; 0 stays 0.
  return pages == 0 ? 0 : std::bit_ceil(pages);
}

std::expected<void, std::string> apply_perf_buffer_size(const shared::EnvMap& env,
                                                        HistoricalTracePlan& plan,
                                                        const PerfBufferHost* host) {
  auto it = env.find("PERF_MMAP_PAGES");
  // Does nothing, and refuses nothing, when the variable is unset or empty or when historical
  // tracing is off.
  if (it == env.end() || it->second.empty() || !plan.conf.enabled)
    return {};
  const std::string& value = it->second;
  // Without a supplied host this reads the live system through read_perf_buffer_host.
  const PerfBufferHost facts = host != nullptr ? *host : read_perf_buffer_host();
  const auto pages = perf_buffer_pages(value, facts.page_size);
  if (!pages)
    return std::unexpected(pages.error());
  if (*pages > 0) {
    const uint64_t bytes = *pages * facts.page_size;
    // With 4096-byte pages and order 10 this is 4 MiB / 16 = 262144 pages per CPU.
    const uint64_t max_pages = (facts.page_size << facts.max_page_order) / 16;
    if (*pages > max_pages) {
      return std::unexpected(fmt::format(
          "PERF_MMAP_PAGES '{}' asks perf for {} pages ({}) per CPU, more than the kernel maps "
          "for one perf ring buffer: at most {} pages ({}) per CPU here",
          value, *pages, bytes_text(bytes), max_pages, bytes_text(max_pages * facts.page_size)));
    }
    // Starts from the online CPU count and uses the plan's "trace_cpus" list instead when it is a
    // string that parses to a non-empty CPU list.
    unsigned cpus = facts.online_cpus;
    if (auto traced = plan.trace_info.find("trace_cpus");
        traced != plan.trace_info.end() && traced->second.is_string()) {
      if (auto list = shared::parse_cpu_list(traced->second.get<std::string>());
          list && !list->empty()) {
        cpus = static_cast<unsigned>(list->size());
      }
    }
    const uint64_t total = bytes * cpus;
    // Refused when the whole request reaches or passes MemTotal; an unknown MemTotal skips this
    // check.
    if (facts.mem_total && total >= *facts.mem_total) {
      return std::unexpected(fmt::format(
          "PERF_MMAP_PAGES '{}' asks perf for {} pages ({}) on each of {} traced CPUs, {} in all: "
          "more than the host's memory ({}, MemTotal in /proc/meminfo)",
          value, *pages, bytes_text(bytes), cpus, bytes_text(total), bytes_text(*facts.mem_total)));
    }
    if (facts.unprivileged_lock_bytes && total > *facts.unprivileged_lock_bytes) {
      return std::unexpected(fmt::format(
          "PERF_MMAP_PAGES '{}' asks perf for {} in all on {} traced CPUs, more than an "
          "unprivileged perf may lock: {} (perf_event_mlock_kb {} KiB per online CPU plus "
          "RLIMIT_MEMLOCK); run as root or raise /proc/sys/kernel/perf_event_mlock_kb",
          value, bytes_text(total), cpus, bytes_text(*facts.unprivileged_lock_bytes),
          facts.mlock_kb));
    }
  }
  // The user's original text, not the rounded page count, is what perf receives, including "0".
  auto& prefix = plan.conf.prefix;
  auto out = std::find(prefix.begin(), prefix.end(), "-o");
  // "-m" goes just before "-o", or at the end when there is no "-o"; the iterator insert returns
  // is what places the value straight after it.
  out = prefix.insert(out, "-m");
  prefix.insert(out + 1, value);
  // Keeps the trace information's copy of the prefix the same as the prefix that will run.
  plan.trace_info["prefix"] = prefix;
  return {};
}

}  // namespace tarnwell::runner_impl
