// `tarnwell system render` against outputs that fail: standard output on /dev/full, and output
// files on a file system with no space left, where the old files must survive whole.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandOptions;
using tarnwell::testing::CommandResult;
using tarnwell::testing::run_command;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;

// A minimal profile with a single workload; rendering it to a directory produces
// out-load-r0.pod.yaml, the name the full-disk test relies on.
const char* const k_profile =
    "apiVersion: tarnwell.io/v1alpha1\n"
    "kind: SimulationProfile\n"
    "metadata:\n"
    "  name: out\n"
    "spec:\n"
    "  placement:\n"
    "    strategy: numa_percent_v1\n"
    "    scalePct: 50\n"
    "    topologySnapshot:\n"
    "      nodes:\n"
    "        node0: 0-3\n"
    "  workloads:\n"
    "  - name: load\n"
    "    runner: stress-ng\n"
    "    role: load\n"
    "    image: img\n";

class RenderOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    m_profile = m_tmp.path() / "p.yaml";
    std::ofstream(m_profile) << k_profile;
  }
  // Runs the built binary as "system render <profile>" followed by any extra arguments.
  CommandResult render(std::vector<std::string> extra, CommandOptions opts = {}) {
    std::vector<std::string> argv{TARNWELL_BINARY, "system", "render", m_profile.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_command(argv, opts);
  }
  TempDir m_tmp;
  fs::path m_profile;
};

TEST_F(RenderOutput, StandardOutputThatCannotBeWrittenIsAnError) {
  CommandOptions to_full;
  // Every write to /dev/full fails with ENOSPC, so render's standard output can never be written.
  to_full.stdout_file = "/dev/full";
  const CommandResult r = render({}, to_full);
  EXPECT_EQ(r.status, 1);
  // The exit status must be 1, with the errno text in the message.
  EXPECT_EQ(r.err, "Error: cannot write to standard output: No space left on device\n");
}

// A small tmpfs filled to the last block: a write that does not fit must leave the old file whole
// instead of truncating it first.
class RenderOutputFullDisk : public RenderOutput {
 protected:
  void SetUp() override {
    RenderOutput::SetUp();
    m_mount = m_tmp.path() / "full";
    fs::create_directory(m_mount);
    // Mounting needs privilege; without it the test is skipped, and m_mounted stays false so
    // TearDown does not unmount.
    if (::mount("tarnwell-test", m_mount.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    m_mounted = true;
    fs::create_directory(m_mount / "pods");
    // The old files are written before the filler, so they still fit on the 64k tmpfs.
    std::ofstream(m_mount / "all.yaml") << k_old;
    std::ofstream(m_mount / "pods" / "out-load-r0.pod.yaml") << k_old;
    // Fill every remaining block.
    std::ofstream filler(m_mount / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // The loop ends at the first write or flush that fails, which leaves no free block.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  void TearDown() override {
    // MNT_DETACH unmounts even if something still holds the mount open.
    if (m_mounted)
      ::umount2(m_mount.c_str(), MNT_DETACH);
  }
  static constexpr const char* k_old = "old content\n";
  fs::path m_mount;
  bool m_mounted = false;
};

TEST_F(RenderOutputFullDisk, OutFileAndOutDirKeepTheOldFiles) {
  const std::string file = (m_mount / "all.yaml").string();
  CommandResult r = render({"--out-file", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write '" + file + "': No space left on device\n");
  // The failed write must leave the old content whole, not truncated or partly replaced.
  EXPECT_EQ(slurp(file), k_old);

  const std::string dir = (m_mount / "pods").string();
  r = render({"--out-dir", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cannot write " + dir + "/out-load-r0.pod.yaml: No space left on device\n");
  EXPECT_EQ(slurp(m_mount / "pods" / "out-load-r0.pod.yaml"), k_old);

  // No temporary file is left behind either.
  std::vector<std::string> left;
  // Lists everything left on the mount; any extra name would be a temporary file that was not
  // cleaned up.
  for (const auto& entry : fs::recursive_directory_iterator(m_mount))
    left.push_back(entry.path().lexically_relative(m_mount).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"all.yaml", "filler", "pods", "pods/out-load-r0.pod.yaml"}));
}

}  // namespace
