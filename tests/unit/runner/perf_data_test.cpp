// perf.data inspection on crafted files: every header field and record size that could point
// outside the file, and the verdict the engine logs for an unusable trace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "runner_impl/perf_data.hpp"
#include "runner_impl/run_observation.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

using ::testing::HasSubstr;

// Appends v least significant byte first; every 64-bit field of Crafted is written this way.
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A record: perf_event_header (type, misc 0, size) and zero bytes up to `size`.
std::string record(uint32_t type, uint16_t size) {
  // Header layout: a 4-byte type, 2 zero bytes for misc, then the 2-byte size, all little-endian,
  // followed by zero bytes up to size.
  std::string r;
  for (int i = 0; i < 4; ++i)
    r.push_back(static_cast<char>((type >> (8 * i)) & 0xff));
  r += std::string(2, '\0');
  r.push_back(static_cast<char>(size & 0xff));
  r.push_back(static_cast<char>(size >> 8));
  // A size under 8 still produces the full 8-byte header, with the smaller size written inside it.
  r.resize(std::max<std::size_t>(size, 8), '\0');
  return r;
}

// Only k_sample counts as a sample here: files made only of the other three types are reported as
// holding no samples.
constexpr uint32_t k_mmap = 1, k_comm = 3, k_sample = 9, k_finished_round = 68;

// A file as perf record writes it: header, one attribute entry (136 bytes) at 104, the data
// section after it. Fields can be overridden to craft a broken header.
struct Crafted {
  std::string magic = "PERFILE2";
  // With the defaults, the 104-byte header is followed by one 136-byte attribute entry, so the
  // data section starts at 240 = 104 + 136.
  uint64_t header_size = 104;
  uint64_t attr_size = 136;
  // Unset fields take those defaults in bytes(), and data_size defaults to the length of records.
  std::optional<uint64_t> attrs_offset, attrs_size, data_offset, data_size;
  std::string records;
  std::string trailing;  // bytes after the data section (perf's feature sections)

  std::string bytes() const {
    // The magic is cut or zero-padded to exactly 8 bytes, so "PERFFILE" replaces it entirely.
    std::string s = magic.substr(0, 8);
    s.resize(8, '\0');
    put64(s, header_size);
    put64(s, attr_size);
    put64(s, attrs_offset.value_or(104));
    put64(s, attrs_size.value_or(136));
    put64(s, data_offset.value_or(240));
    put64(s, data_size.value_or(records.size()));
    put64(s, 0);  // event types section
    put64(s, 0);
    // Pads the header to 104 bytes, leaving the feature bitmap all zero.
    s.resize(104, '\0');  // feature bitmap
    // The entry is always 136 filler bytes, whatever attr_size or attrs_size claim. That lets
    // those fields describe a layout other than the one written.
    s += std::string(136, 'a');
    return s + records + trailing;
  }
};

TEST(PerfData, CraftedFiles) {
  // The prelude is a 64-byte mmap record and a 40-byte comm record, neither of them a sample.
  const std::string prelude = record(k_mmap, 64) + record(k_comm, 40);
  const std::string features(300, 'f');
  // Worked offsets: the killed case has 64 + 40 + 48 = 152 bytes after the header. The truncated
  // case ends at 240 + 1048576 = 1048816 in a file of 240 + 104 = 344 bytes. A zero-size record
  // sits at 240 + 64 = 304.
  const struct Case {
    const char* name;
    std::string file;
    const char* problem;  // substring of the problem, or nullptr for a usable trace
    // Set only for the case whose header gives data size 0 while records follow it.
    bool unfinished = false;
  } cases[] = {
      {"samples after the prelude",
       Crafted{.records = prelude + record(k_sample, 48) + record(k_finished_round, 8),
               .trailing = features}
           .bytes(),
       nullptr},
      {"no sample in any record",
       Crafted{.records = prelude + record(k_finished_round, 8), .trailing = features}.bytes(),
       "perf recorded no samples (none in its 3 records)"},
      {"killed: data size 0 with data after it",
       Crafted{.data_size = 0, .records = prelude + record(k_sample, 48)}.bytes(),
       "perf did not finish it: the header's data size is 0 with 152 bytes after it", true},
      {"nothing recorded", Crafted{.data_size = 0}.bytes(),
       "perf recorded no data (the header's data size is 0)"},
      {"empty", "", "the file is empty"},
      {"shorter than a header", std::string("PERFILE2") + std::string(40, '\0'),
       "shorter than a perf.data header (48 bytes)"},
      {"not perf data", Crafted{.magic = "PERFFILE", .records = prelude}.bytes(),
       "no PERFILE2 magic"},
      {"unknown header size", Crafted{.header_size = 4096, .records = prelude}.bytes(),
       "header size 4096"},
      {"no events", Crafted{.attrs_size = 0, .records = prelude}.bytes(), "lists no events"},
      {"attribute section past the end",
       Crafted{.attrs_offset = UINT64_MAX - 8, .records = prelude}.bytes(),
       "sections outside the file"},
      {"data offset inside the header", Crafted{.data_offset = 16, .records = prelude}.bytes(),
       "sections outside the file"},
      {"data section past the end (truncated)",
       Crafted{.data_size = 1 << 20, .records = prelude}.bytes(),
       "truncated: the data section ends at byte 1048816 of a 344-byte file"},
      {"data size that overflows the offset",
       Crafted{.data_size = UINT64_MAX, .records = prelude}.bytes(), "truncated"},
      {"record of size 0", Crafted{.records = record(k_mmap, 64) + std::string(8, '\0')}.bytes(),
       "malformed record (size 0) at byte 304"},
      {"record running past the data section",
       Crafted{.data_size = 100, .records = record(k_mmap, 64) + record(k_sample, 48)}.bytes(),
       "ends inside a record at byte 304"},
      {"data section ending inside a record header",
       Crafted{.data_size = 68, .records = record(k_mmap, 64) + record(k_sample, 48)}.bytes(),
       "ends inside a record at byte 304"},
  };
  // One path is reused and truncated for every case.
  tarnwell::testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / "t.data";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    const PerfDataInspection got = inspect_perf_data(path);
    if (c.problem == nullptr) {
      // *got.problem is evaluated only when the check fails, which is exactly when problem is set.
      EXPECT_FALSE(got.problem) << *got.problem;
      EXPECT_TRUE(got.has_sample);
      // attrs_size 136 divided by attr_size 136 gives one event.
      EXPECT_EQ(got.events, 1u);
    } else {
      ASSERT_TRUE(got.problem);
      EXPECT_THAT(*got.problem, HasSubstr(c.problem));
    }
    // unfinished is checked for every case, including usable ones.
    EXPECT_EQ(got.unfinished, c.unfinished);
  }
  // A missing path and a directory are refused before any header is read.
  EXPECT_THAT(inspect_perf_data(tmp.path() / "missing").problem.value_or(""),
              HasSubstr("cannot be opened"));
  EXPECT_THAT(inspect_perf_data(tmp.path()).problem.value_or(""), HasSubstr("not a regular file"));
}

TEST(PerfData, WalkStopsAtItsLimitAndCountsTheFileAsHoldingSamples) {
  std::string records;
  // 1100 records of 1000 bytes make 1,100,000 bytes, more than 1,048,576. The sample at the end is
  // therefore found only after a buffer refill.
  for (int i = 0; i < 1100; ++i)  // more than one 1 MiB read
    records += record(k_mmap, 1000);
  records += record(k_sample, 48);
  tarnwell::testing::TempDir tmp;
  const auto path = tmp.path() / "big.data";
  std::ofstream(path, std::ios::binary) << Crafted{.records = records}.bytes();
  EXPECT_TRUE(inspect_perf_data(path).has_sample);  // found across the walk's buffer refills
  // A limit of 10,000 bytes stops the walk after ten 1000-byte records, before the sample, and
  // stopping there is not a problem.
  const PerfDataInspection limited = inspect_perf_data(path, 10'000);
  EXPECT_FALSE(limited.problem);
  EXPECT_FALSE(limited.has_sample);
  EXPECT_EQ(limited.records, 10u);
}

TEST(PerfData, UnusableTraceIsNamedWithItsCause) {
  tarnwell::testing::TempDir tmp;
  // The path appears in both the warning and the error, so expected messages are built from it.
  const std::string path = (tmp.path() / "historical-trace-stress-ng.data").string();
  // Tracing is enabled and points at path, which each case rewrites.
  const TraceInfoMap info = {{"enabled", true}, {"artifact_path", path}};
  const struct {
    const char* name;
    std::string file;
    shared::EnvMap env;
    int interrupted_by;
    const char* warning;  // nullptr: usable, nothing logged
  } cases[] = {
      {"cut by a second signal",
       Crafted{.data_size = 0, .records = record(k_sample, 48)}.bytes(),
       {},
       SIGINT,
       "perf did not finish it: the header's data size is 0 with 48 bytes after it (perf was "
       "killed before it wrote its header); the run was interrupted by SIGINT and a second signal "
       "killed perf with the tool"},
      {"no samples with a huge ring buffer",
       Crafted{.records = record(k_comm, 40)}.bytes(),
       {{"PERF_MMAP_PAGES", "1048576"}},
       0,
       "perf recorded no samples (none in its 1 records); PERF_MMAP_PAGES=1048576 may be more than "
       "perf can map on this host"},
      {"usable", Crafted{.records = record(k_sample, 48)}.bytes(), {}, 0, nullptr},
      {"plan only", "", {{"PLAN_ONLY", "y"}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    std::vector<std::string> logged;
    const auto log = [&](std::string_view l) { logged.emplace_back(l); };
    const auto checked = check_historical_trace(c.env, info, c.interrupted_by, log);
    if (c.warning == nullptr) {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_FALSE(checked);
    // The returned error is the short text of the ERROR line; the cause appears only in the
    // WARNING logged before it.
    EXPECT_EQ(checked.error(), "Historical artifact unusable at " + path);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "WARNING: historical trace " + path + " is unusable: " + c.warning,
                          "ERROR: Historical artifact unusable at " + path}));
  }
  // A missing file is the missing-artifact check's to report; tracing off checks nothing.
  std::filesystem::remove(path);
  // After removal, the check passes without logging anything; the callback fails the test if it is
  // ever called.
  EXPECT_TRUE(check_historical_trace({}, info, 0, [](std::string_view) { FAIL(); }));
  // With tracing disabled and no artifact_path, nothing is checked and nothing is logged.
  EXPECT_TRUE(
      check_historical_trace({}, {{"enabled", false}}, 0, [](std::string_view) { FAIL(); }));
}

}  // namespace
}  // namespace tarnwell::runner_impl
