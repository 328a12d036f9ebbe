#include "runner_impl/spike_scan.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;

// Two detectors whose order matters: "LOW" beats "HIGH" inside one line, but the first matching
// line decides whatever detector it holds.
const std::vector<SpikeDetectorTuple> k_detectors = {
    {{"LOW", "cr\rx"}, 20, "low"},
    {{"HIGH", "two\nlines"}, 30, "high"},
};

std::optional<std::size_t> scan_in_pieces(std::string_view stream, std::size_t piece) {
  SpikeScanner scanner(k_detectors);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (scanner.feed(stream.substr(at, piece)))
      return scanner.match();
  }
  return scanner.finish();
}

// The stream scan and the scan of a log holding the same bytes after earlier run lines must give
// the same answer however the stream was cut.
TEST(SpikeScanner, AgreesWithTheLogScanOnEveryCut) {
  const std::string long_line(3 * 1024 * 1024, 'x');
  const struct {
    const char* name;
    std::string stream;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"nothing", "a\nb\n", std::nullopt},
      {"empty stream", "", std::nullopt},
      {"one match", "a\nsaw HIGH here\nb\n", 1},
      {"first matching line decides", "HIGH\nLOW\n", 1},
      {"detector order within a line", "HIGH and LOW\n", 0},
      {"final line without line feed", "a\nlast LOW", 0},
      {"pattern with a line feed never matches", "two\nlines\n", std::nullopt},
      {"CR before LF is not part of the line", "cr\r\nx\n", std::nullopt},
      {"CR inside a line matches", "cr\rx\n", 0},
      {"CR at the end of the final line belongs to it", "cr\r", std::nullopt},
      {"match inside a long line", long_line + "HIGH" + long_line + "\nLOW\n", 1},
      {"long line: later lower detector wins", long_line + "HIGH" + long_line + "LOW\n", 0},
      {"match across a long line's pieces", std::string(1024 * 1024 - 2, 'y') + "HIGH\n", 1},
      {"long final line without line feed", long_line + "LOW", 0},
  };
  testing::TempDir tmp;
  const std::string earlier = "earlier run line with LOW and HIGH\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = tmp.path() / "run.log";
    std::ofstream(log, std::ios::binary) << earlier << c.stream;
    EXPECT_EQ(find_first_spike(log.string(), earlier.size(), k_detectors), c.expected);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.stream.size()}) {
      if (piece == 0 || (piece < 3 && c.stream.size() > 100000))
        continue;
      SCOPED_TRACE(piece);
      EXPECT_EQ(scan_in_pieces(c.stream, piece), c.expected);
    }
  }
  // The offset rule: what the log held before the tool's output does not count.
  const fs::path log = tmp.path() / "run.log";
  std::ofstream(log, std::ios::binary) << earlier << "clean\n";
  EXPECT_EQ(find_first_spike(log.string(), 0, k_detectors), 0u);
  EXPECT_EQ(find_first_spike(log.string(), earlier.size(), k_detectors), std::nullopt);
}

TEST(SpikeScanner, NoDetectorsOrUnreadableLogFindNothing) {
  SpikeScanner none({});
  EXPECT_FALSE(none.scanning());
  EXPECT_FALSE(none.feed("LOW\n"));
  EXPECT_EQ(none.finish(), std::nullopt);
  EXPECT_EQ(find_first_spike("/nonexistent/run.log", 0, k_detectors), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::runner_impl
