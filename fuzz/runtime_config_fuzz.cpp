// libFuzzer target: any text handed to parse_runtime_config_str either fails with a message of
// the documented kinds or yields a configuration that keeps its rules; the slide never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "system/system_runtime_config.hpp"

namespace {

using tarnwell::fuzz::check;

using namespace tarnwell::system;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse_runtime_config_str(text);
  if (!config) {
    check(!config.error().message.empty());
    check(config.error().kind == SystemRenderError::Kind::ProfileParse ||
          config.error().kind == SystemRenderError::Kind::ProfileValidation);
    return 0;
  }
  check(!config->scale_pct || (*config->scale_pct >= 0 && *config->scale_pct <= 100));
  check(!config->use_snapshot || config->snapshot_nodes.has_value());

  CpuPools pools{{0, 1, 2, 3, 4}, {5, 6, 7}};
  apply_slide(pools, *config);
  check(pools.load.size() == 5 && pools.measurement.size() == 3);
  return 0;
}
