// libFuzzer target: any text as cyclictest's -h/-H histogram text, with a limit taken from the
// first byte (so the overflow rules see small and large limits) and -N from the second.
#include "latency_fuzz.hpp"
#include "runner_impl/latency/cyclictest_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  if (size < 2)
    return 0;
  const int64_t limit = data[0];
  const bool nsecs = data[1] & 1;
  tarnwell::fuzz::check_latency(
      parse_cyclictest_histogram(tarnwell::fuzz::as_text(data + 2, size - 2), limit, nsecs));
  return 0;
}
