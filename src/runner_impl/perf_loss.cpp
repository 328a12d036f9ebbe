#include "runner_impl/perf_loss.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

namespace tarnwell::runner_impl {

namespace {

// The unsigned number at the start of `text`, and what follows it.
std::optional<uint64_t> leading_number(std::string_view& text) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc())
    return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(p - text.data()));
  return n;
}

}  // namespace

void scan_perf_loss_line(std::string_view line, PerfLoss& loss) {
  const std::size_t at = line.find("Processed ");
  if (at == std::string_view::npos)
    return;
  std::string_view rest = line.substr(at + 10);
  const auto count = leading_number(rest);
  if (!count)
    return;
  if (rest.starts_with(" samples and lost ")) {
    rest.remove_prefix(18);
    double percent = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), percent);
    if (ec != std::errc() || std::string_view(p, rest.data() + rest.size()).find('%') != 0)
      return;
    loss.samples = *count;
    loss.lost_percent = std::max(loss.lost_percent.value_or(0.0), percent);
  } else if (rest.starts_with(" events and lost ")) {
    rest.remove_prefix(17);
    const auto chunks = leading_number(rest);
    if (!chunks || !rest.starts_with(" chunks"))
      return;
    loss.events = *count;
    loss.lost_chunks = loss.lost_chunks.value_or(0) + *chunks;
  }
}

PerfLoss scan_perf_loss(const std::string& log_file, uint64_t offset) {
  PerfLoss loss;
  std::ifstream in(log_file, std::ios::binary);
  if (!in)
    return loss;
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
    figures =
        fmt::format("lost {:.2f}% of {} samples", *loss.lost_percent, loss.samples.value_or(0));
  }
  if (loss.lost_chunks) {
    figures += fmt::format("{}lost {} chunks of {} events", figures.empty() ? "" : ", ",
                           *loss.lost_chunks, loss.events.value_or(0));
  }
  return fmt::format(
      "WARNING: perf lost trace data ({}); the trace is incomplete. Hint: enlarge perf's ring "
      "buffer with PERF_MMAP_PAGES (perf record -m, e.g. 1024 or 16M), or trace fewer events or "
      "CPUs.",
      figures);
}

std::expected<void, std::string> apply_perf_buffer_size(const shared::EnvMap& env,
                                                        HistoricalTracePlan& plan) {
  auto it = env.find("PERF_MMAP_PAGES");
  if (it == env.end() || it->second.empty() || !plan.conf.enabled)
    return {};
  const std::string& value = it->second;
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
    ++digits;
  const std::string_view suffix = std::string_view(value).substr(digits);
  const bool valid =
      digits > 0 &&
      (suffix.empty() || (suffix.size() == 1 &&
                          std::string_view("BKMGbkmg").find(suffix[0]) != std::string_view::npos));
  if (!valid) {
    return std::unexpected(fmt::format(
        "Invalid PERF_MMAP_PAGES '{}': expected a page count or a size such as 512K or 16M",
        value));
  }
  auto& prefix = plan.conf.prefix;
  auto out = std::find(prefix.begin(), prefix.end(), "-o");
  out = prefix.insert(out, "-m");
  prefix.insert(out + 1, value);
  plan.trace_info["prefix"] = prefix;
  return {};
}

}  // namespace tarnwell::runner_impl
