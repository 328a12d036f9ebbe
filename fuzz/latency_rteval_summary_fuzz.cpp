// libFuzzer target: any bytes as rteval's summary.xml (pugixml underneath).
#include "latency_fuzz.hpp"
#include "runner_impl/latency/rteval_summary_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  tarnwell::fuzz::check_latency(parse_rteval_summary(tarnwell::fuzz::as_text(data, size)));
  return 0;
}
