// libFuzzer target: arbitrary bytes as a runner configuration file. The loader must answer every
// input with either an environment map or one error message, never a crash or a hang; what it
// loads is then checked against the built-in vocabulary, which exercises the suggestion search on
// arbitrary names.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner_impl/config_service.hpp"
#include "runner_impl/env_compose.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell::runner_impl;
  static const EnvAllowList allowlist = build_env_allowlist(build_environment_defaults({}, {}));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 0;
  const tarnwell::shared::MessageSink sink = [&lines](std::string_view) { ++lines; };
  auto loaded = load_config_env_from_text(text, "fuzz.yaml", sink);
  if (!loaded) {
    if (loaded.error().empty())
      __builtin_trap();  // every failure must say something
    return 0;
  }
  if (lines == 0)
    __builtin_trap();  // a loaded file is always announced
  auto filtered = validate_and_filter_env(std::move(loaded->env), allowlist, sink);
  (void)filtered;
  return 0;
}
