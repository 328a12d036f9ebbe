// libFuzzer target: any text as oslat --json output.
#include "latency_fuzz.hpp"
#include "runner_impl/latency/oslat_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  tarnwell::fuzz::check_latency(parse_oslat_json(tarnwell::fuzz::as_text(data, size)));
  return 0;
}
