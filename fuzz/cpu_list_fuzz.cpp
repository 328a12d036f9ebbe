// libFuzzer target: arbitrary text as a CPU list. Parsing must return a sorted, duplicate-free set
// or an error, and every parsed set must survive format -> parse unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/cpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell::shared;
  // Long inputs only repeat what short ones find and make huge ranges slow to expand.
  if (size > 4096)
    return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_cpu_list(text);
  if (!parsed) {
    if (parsed.error().display().empty())
      __builtin_trap();
    return 0;
  }
  const CpuSet& set = *parsed;
  if (!std::is_sorted(set.begin(), set.end()) ||
      std::adjacent_find(set.begin(), set.end()) != set.end())
    __builtin_trap();
  for (int32_t id : set) {
    if (id < 0 || id > k_max_cpu_id)
      __builtin_trap();
  }
  auto again = parse_cpu_list(format_cpu_range(set));
  if (!again || *again != set)
    __builtin_trap();
  if (union_cpus(set, set) != set)
    __builtin_trap();
  return 0;
}
