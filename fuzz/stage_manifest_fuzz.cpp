// libFuzzer target: any text handed to parse_stage_manifest either fails with a message (never an
// exception or a crash) or yields a manifest that serializes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "system/stage_manifest.hpp"

namespace {

using tarnwell::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = tarnwell::system::parse_stage_manifest(text);
  if (!manifest) {
    check(!manifest.error().empty());
    return 0;
  }
  auto again =
      tarnwell::system::parse_stage_manifest(tarnwell::system::serialize_stage_manifest(*manifest));
  check(again.has_value() && *again == *manifest);
  return 0;
}
