// libFuzzer target: any text as cyclictest --json output. The one-pass reader and the DOM reader
// must agree: the same record, or the same error, wherever the one-pass reader reads the input.
#include "latency_fuzz.hpp"
#include "runner_impl/latency/cyclictest_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  using tarnwell::fuzz::check;
  const std::string_view text = tarnwell::fuzz::as_text(data, size);
  tarnwell::fuzz::check_latency(parse_cyclictest_json(text));
  if (text.size() > k_max_input_bytes)
    return 0;
  const PaddedText padded(text);
  const auto dom = parse_cyclictest_json(padded, JsonReader::Dom);
  const auto one_pass = parse_cyclictest_json(padded, JsonReader::OnePass);
  if (one_pass)
    check(dom && to_json(*dom).dump() == to_json(*one_pass).dump() &&
          dom->warnings == one_pass->warnings);
  else if (one_pass.error().message != k_not_read_in_one_pass)
    check(!dom && dom.error().message == one_pass.error().message);
  return 0;
}
