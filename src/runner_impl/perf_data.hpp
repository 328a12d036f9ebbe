#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwell::runner_impl {

// What a perf.data file (perf record -o FILE) holds, read from its header and a walk of the
// record headers of its data section. Nothing else of perf's format is interpreted.
struct PerfDataInspection {
  // Why the file cannot be used as a trace (one phrase, e.g. "perf recorded no samples ..."),
  // or nullopt when it holds samples (or the walk stopped at its limit before finding one).
  std::optional<std::string> problem;
  uint64_t file_size = 0;
  uint64_t data_size = 0;   // the header's data section size
  uint64_t events = 0;      // event attributes in the header
  uint64_t records = 0;     // records walked
  bool has_sample = false;  // a PERF_RECORD_SAMPLE was found
  // The header's data size was 0 while data followed it: perf never finished the file (it was
  // killed before it rewrote the header).
  bool unfinished = false;
};

// Inspects the file at `path`: the header (magic "PERFILE2", attribute and data sections inside
// the file) and the data section's records up to the first sample, reading at most `walk_limit`
// bytes of records (past it the file counts as holding samples). Safe on any input: every size
// and offset is checked against the file before it is used. Never fails; an unreadable file is a
// problem of its own.
PerfDataInspection inspect_perf_data(const std::filesystem::path& path,
                                     uint64_t walk_limit = 256ull << 20);

}  // namespace tarnwell::runner_impl
