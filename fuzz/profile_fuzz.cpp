// libFuzzer target: any text handed to parse_profile either fails with a message or yields a
// model that satisfies the validation rules.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "system/system_profile.hpp"

namespace {

using tarnwell::fuzz::check;

using namespace tarnwell::system;

// Placement rules shared by both profile kinds: the strategy must pass validate_strategy again and
// scale_pct must lie in 0..100 inclusive, so 100 passes and 101 stops the run.
void check_placement(const PlacementConfig& placement) {
  check(validate_strategy(placement.strategy).has_value());
  check(placement.scale_pct >= 0 && placement.scale_pct <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The name check runs on every input, including ones parse_profile rejects; the result may be
  // empty, otherwise it must fit 63 characters and have no hyphen at either end.
  std::string name = sanitize_k8s_name(text);
  check(name.size() <= 63);
  check(name.empty() || (name.front() != '-' && name.back() != '-'));

  auto parsed = parse_profile(text);
  if (!parsed) {
    check(!parsed.error().empty());
    return 0;
  }
  // Anything that is not a SimulationProfile is taken as a RunnerVariantRenderProfile by std::get
  // below.
  if (const auto* sim = std::get_if<SimulationProfile>(&*parsed)) {
    check(validate_backend(sim->backend).has_value());
    check_placement(sim->placement);
    check(!sim->workloads.empty());
    for (const WorkloadEntry& w : sim->workloads) {
      check(!w.name.empty() && !w.runner.empty() && !w.image.empty());
      check(w.replicas >= 1);
    }
  } else {
    const auto& rv = std::get<RunnerVariantRenderProfile>(*parsed);
    check(validate_backend(rv.backend).has_value());
    check_placement(rv.placement);
    check(!rv.runner.empty() && !rv.image.empty());
    // variants may be absent, but when present it must hold at least one entry.
    check(!rv.variants || !rv.variants->empty());
  }
  return 0;
}
