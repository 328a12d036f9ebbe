// libFuzzer target: any text as stress-ng's cyclic report (or a run log holding one).
#include "latency_fuzz.hpp"
#include "runner_impl/latency/stress_ng_cyclic_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  tarnwell::fuzz::check_latency(parse_stress_ng_cyclic(tarnwell::fuzz::as_text(data, size)));
  return 0;
}
