// libFuzzer target: any bytes as a file given to --latency-report: recognised by content, then
// read by its parser (a latency.json document through the schema) or refused with a message that
// names the file.
#include <filesystem>

#include "latency_fuzz.hpp"
#include "runner_impl/latency/latency_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tarnwell::runner_impl::latency;
  const std::string_view text = tarnwell::fuzz::as_text(data, size);
  const InputKind kind = recognise_text(text);
  if (kind == InputKind::LatencyDocument) {
    if (json_depth(text, k_max_json_depth) > k_max_json_depth)
      return 0;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_discarded()) {
      auto r = from_json(doc);
      if (r)
        tarnwell::fuzz::check(
            validate_latency_document(nlohmann::json::parse(to_json(*r).dump())).has_value());
    }
    return 0;
  }
  auto r = parse_raw_text("input", text, kind);
  if (!r)
    tarnwell::fuzz::check(r.error().starts_with("input: "));
  return 0;
}
