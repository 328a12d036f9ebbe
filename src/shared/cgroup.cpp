/*
 * Finds the cgroup v1 path that holds a given controller in /proc/PID/cgroup text, and reads a
 * cgroup's cpu.rt_runtime_us budget. cgroup_v1_path walks the lines as views without copying them.
 * read_rt_runtime_us reads the file with a 4096-byte cap through read_file, then hands the text to
 * parse_rt_value. Either failure becomes a message that names the file.
 */
#include "shared/cgroup.hpp"

#include <fmt/format.h>

#include <charconv>

#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::shared {

std::optional<std::string> cgroup_v1_path(std::string_view proc_cgroup_text,
                                          std::string_view controller) {
  while (!proc_cgroup_text.empty()) {
    const std::size_t end = proc_cgroup_text.find('\n');
    std::string_view line = proc_cgroup_text.substr(0, end);
    // When no newline is left (npos), this line is the last one and the loop ends after it.
    // Otherwise the rest begins just past the newline.
    proc_cgroup_text =
        end == std::string_view::npos ? std::string_view() : proc_cgroup_text.substr(end + 1);
    // A line without two colons is skipped rather than failing the parse. Only the first two
    // colons split the line, so a path that contains ':' is kept whole.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos)
      continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos)
      continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Controllers mounted together are listed with commas ("cpu,cpuacct").
    while (!controllers.empty()) {
      const std::size_t comma = controllers.find(',');
      // substr(0, npos) takes the whole remainder, so the last controller in the list is compared
      // too. For "4:cpu,cpuacct:/a" and "cpuacct", the first pass compares "cpu", the second
      // compares "cpuacct" and returns "/a".
      if (controllers.substr(0, comma) == controller)
        return std::string(trim_white_space(line.substr(second + 1)));
      if (comma == std::string_view::npos)
        break;
      controllers.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

std::optional<int64_t> parse_rt_value(std::string_view text) {
  text = trim_white_space(text);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // -1 is the lowest value accepted: " 950000\n" and "-1" pass, while "-2", "12x" and an empty
  // text give nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || value < -1)
    return std::nullopt;
  return value;
}

std::expected<int64_t, std::string> read_rt_runtime_us(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "cpu.rt_runtime_us";
  auto text = read_file(file, 4096);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error()));
  auto value = parse_rt_value(*text);
  if (!value)
    return std::unexpected(
        fmt::format("{}: not a number: '{}'", file.string(), trim_white_space(*text)));
  return *value;
}

}  // namespace tarnwell::shared
