#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner_impl/runner_definition.hpp"

namespace tarnwell::runner_impl {

// Scans the log file from byte `offset` line by line (lines as the output mirror writes them:
// split at "\n", a "\r" before it dropped, a final line without "\n" included) and returns the
// index of the detector that the first matching line matches: the first line in which any
// pattern occurs as a case-sensitive substring decides, and within that line detectors are tried
// in order. nullopt when no line matches, the list is empty or the file cannot be read. Bytes that
// are not valid UTF-8 do not stop the scan, so a spike printed after them is still found. A line
// longer than 1 MiB is read in overlapping pieces, so memory stays bounded however long it is.
std::optional<std::size_t> find_first_spike(const std::string& log_file, uint64_t offset,
                                            const std::vector<SpikeDetectorTuple>& detectors);

}  // namespace tarnwell::runner_impl
