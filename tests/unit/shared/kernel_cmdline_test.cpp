#include "shared/kernel_cmdline.hpp"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/fs.hpp"

namespace tarnwell::shared {
namespace {

using ::testing::ElementsAre;

// isolcpus= as the kernel takes it. The partition and the isolation audit once parsed it each
// their own way; the comments name the cases where one of them (or both) read it otherwise.
struct IsolcpusCase {
  const char* cmdline;
  bool present;
  std::optional<CpuSet> cpus;  // nullopt: the kernel refuses the value
  std::vector<std::string> flags;
};

class IsolcpusTest : public ::testing::TestWithParam<IsolcpusCase> {};

TEST_P(IsolcpusTest, ReadsIsolcpusAsTheKernelDoes) {
  const auto& c = GetParam();
  const KernelCmdline cmdline = parse_kernel_cmdline(c.cmdline);
  ASSERT_EQ(cmdline.isolcpus.has_value(), c.present) << c.cmdline;
  if (!c.present)
    return;
  EXPECT_EQ(cmdline.isolcpus->cpus, c.cpus) << c.cmdline;
  EXPECT_EQ(cmdline.isolcpus->flags, c.flags) << c.cmdline;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsolcpusTest,
    ::testing::Values(
        IsolcpusCase{"BOOT_IMAGE=/vmlinuz isolcpus=nohz,domain,2-5 quiet\n",
                     true,
                     CpuSet{2, 3, 4, 5},
                     {"nohz", "domain"}},
        IsolcpusCase{"ro isolcpus=managed_irq\n", true, CpuSet{}, {"managed_irq"}},
        // Init's words: the partition used to take this one.
        IsolcpusCase{"ro -- isolcpus=2-3\n", false, std::nullopt, {}},
        // Part of another word: the partition used to take this one.
        IsolcpusCase{"ro myisolcpus=2-3\n", false, std::nullopt, {}},
        // Tabs separate words: the partition used to read "2-3\tquiet" and find nothing.
        IsolcpusCase{"ro\tisolcpus=2-3\tquiet\n", true, CpuSet{2, 3}, {}},
        // The first one holds: the kernel refuses a later, different housekeeping set.
        IsolcpusCase{"isolcpus=2-3 isolcpus=4-5", true, CpuSet{2, 3}, {}},
        // Stride form: the partition dropped the piece, the audit refused the whole list.
        IsolcpusCase{"isolcpus=1,2-10:2/5,,8", true, CpuSet{1, 2, 3, 7, 8}, {}},
        // Flags only lead: both copies dropped "domain" and kept 2-3; the kernel isolates nothing.
        IsolcpusCase{"isolcpus=2-3,domain", true, std::nullopt, {}},
        // Any word of letters is a flag (an unknown one is skipped): the audit refused the list.
        IsolcpusCase{"isolcpus=Nohz,2", true, CpuSet{2}, {"Nohz"}},
        // A flag word with another character: the kernel refuses the parameter.
        IsolcpusCase{"isolcpus=dom4in,2", true, std::nullopt, {}},
        IsolcpusCase{"isolcpus=\"domain,2-3\"", true, CpuSet{2, 3}, {"domain"}},
        IsolcpusCase{"isolcpus=3-", true, std::nullopt, {}},
        IsolcpusCase{"isolcpus=3-1", true, std::nullopt, {}},
        IsolcpusCase{"isolcpus=0,70000", true, std::nullopt, {}},
        IsolcpusCase{"isolcpus=2:1/2", true, std::nullopt, {}},
        IsolcpusCase{"isolcpus=0-7:3/2", true, std::nullopt, {}}));

TEST(KernelCmdline, FirstHousekeepingSetHoldsAndTheLastMaskWins) {
  const KernelCmdline c = parse_kernel_cmdline(
      "nohz_full=2-3 nohz-full=4 rcu_nocbs=1 rcu-nocbs=2-3 irqaffinity=0 irqaffinity=0-1 "
      "rcu_nocbs=x\n");
  ASSERT_TRUE(c.nohz_full && c.rcu_nocbs && c.irqaffinity);
  EXPECT_EQ(*c.nohz_full, (KernelCpuList{"2-3", CpuSet{2, 3}}));
  EXPECT_EQ(*c.rcu_nocbs, (KernelCpuList{"x", std::nullopt}));
  EXPECT_EQ(*c.irqaffinity, (KernelCpuList{"0-1", CpuSet{0, 1}}));
}

TEST(KernelCmdline, SplitsWordsAndQuotesAsTheKernelDoes) {
  const KernelCmdline c =
      parse_kernel_cmdline("  a \"b c\" d=\"e f\" g= h=1=2 --x -- init=1 \"q r\"\n");
  EXPECT_THAT(c.params,
              ElementsAre(KernelParam{"a", std::nullopt}, KernelParam{"b c", std::nullopt},
                          KernelParam{"d", "e f"}, KernelParam{"g", ""}, KernelParam{"h", "1=2"},
                          KernelParam{"--x", std::nullopt}));
  EXPECT_THAT(c.init_args, ElementsAre("init=1", "\"q r\""));
  EXPECT_EQ(c.first_value("d"), "e f");
  EXPECT_EQ(c.first_value("a"), std::nullopt);
  EXPECT_EQ(c.first_value("init"), std::nullopt);
}

TEST(KernelCmdline, ReadsProcCmdlineUnderARoot) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("kernel_cmdline_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "proc");
  ASSERT_TRUE(write_file_atomic(root / "proc/cmdline", "ro isolcpus=domain,1\n"));
  auto c = read_kernel_cmdline(root);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->isolcpus);
  EXPECT_EQ(c->isolcpus->cpus, CpuSet{1});
  std::filesystem::remove_all(root);
  auto missing = read_kernel_cmdline(root);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(),
              ::testing::StartsWith("cannot read " + (root / "proc/cmdline").string()));
}

}  // namespace
}  // namespace tarnwell::shared
