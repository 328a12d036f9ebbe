#pragma once

// The kernel command line (/proc/cmdline) read as the kernel itself reads it, and the CPU
// isolation parameters taken from it. The partition, the isolation audit and anything else that
// asks "what did the kernel isolate" use this one reader, so they cannot disagree.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/cpu.hpp"

namespace tarnwell::shared {

// One word of the command line: "name" or "name=value", double quotes removed as the kernel
// removes them (param="a b" is one word with the value a b).
struct KernelParam {
  std::string name;
  std::optional<std::string> value;  // nullopt: the word had no '='
  bool operator==(const KernelParam&) const = default;
};

// A CPU list parameter: the value as written and the CPUs it names, nullopt when the kernel
// refuses the list (it then applies nothing from it).
struct KernelCpuList {
  std::string text;
  std::optional<CpuSet> cpus;
  bool operator==(const KernelCpuList&) const = default;
};

// isolcpus=[flag,...,]cpu-list. Flags are the leading words of letters and '_' (nohz, domain,
// managed_irq; the kernel skips others with a notice); a leading word with any other character
// makes the kernel refuse the whole parameter. Without flags the kernel isolates as "domain".
struct KernelIsolcpus {
  std::string text;                // the value as written
  std::vector<std::string> flags;  // in the order written
  std::optional<CpuSet> cpus;      // nullopt: refused (bad flag word or bad list)
  bool has_flag(std::string_view flag) const;
  bool operator==(const KernelIsolcpus&) const = default;
};

struct KernelCmdline {
  std::string text;  // the command line as read
  // The kernel's own words, in order. A "--" word ends them: what follows goes to init.
  std::vector<KernelParam> params;
  std::vector<std::string> init_args;  // the words after "--"

  // The first isolcpus= and nohz_full=: the kernel keeps the first housekeeping set and refuses
  // a later one that differs ("nohz_full= must match isolcpus=").
  std::optional<KernelIsolcpus> isolcpus;
  std::optional<KernelCpuList> nohz_full;
  // The last rcu_nocbs= and irqaffinity=: each occurrence replaces the mask the one before set.
  std::optional<KernelCpuList> rcu_nocbs;
  std::optional<KernelCpuList> irqaffinity;

  // The value of the first kernel word named `name` that has one ('-' and '_' match each other
  // in names, as the kernel's parameter lookup has it); nullopt when there is none.
  std::optional<std::string> first_value(std::string_view name) const;
};

// Splits the text as the kernel does (words separated by white space, double quotes grouping),
// and reads the isolation parameters. Never fails: an unparseable value is kept as text.
KernelCmdline parse_kernel_cmdline(std::string_view text);

// The value of isolcpus= read as the kernel reads it.
KernelIsolcpus parse_isolcpus_value(std::string_view value);

// A kernel CPU list: pieces "N", "N-M" and the stride form "N-M:USED/GROUP" (of each GROUP CPUs
// from N on, the first USED; USED may be 0), separated by commas; empty pieces are passed over.
// Nullopt for anything else, a range whose end is below its start, or a CPU id over
// k_max_cpu_id.
std::optional<CpuSet> parse_kernel_cpu_list(std::string_view text);

// parse_kernel_cmdline of <root>/proc/cmdline. Error: "cannot read {path}: {reason}".
std::expected<KernelCmdline, std::string> read_kernel_cmdline(const std::filesystem::path& root);

}  // namespace tarnwell::shared
