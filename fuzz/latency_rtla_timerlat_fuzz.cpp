// libFuzzer target: any text as rtla timerlat hist output.
#include "latency_fuzz.hpp"
#include "runner_impl/latency/rtla_timerlat_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  tarnwell::fuzz::check_latency(parse_rtla_timerlat_hist(tarnwell::fuzz::as_text(data, size)));
  return 0;
}
