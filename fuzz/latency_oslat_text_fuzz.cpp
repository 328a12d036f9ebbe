// libFuzzer target: any text as oslat's text summary.
#include "latency_fuzz.hpp"
#include "runner_impl/latency/oslat_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  tarnwell::fuzz::check_latency(parse_oslat_text(tarnwell::fuzz::as_text(data, size)));
  return 0;
}
