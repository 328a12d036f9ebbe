#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/env.hpp"
#include "shared/host.hpp"
#include "system/pod_env.hpp"
#include "system/system_plan.hpp"

namespace tarnwell::system {

// Why a command could not be run. Displays as "usage error: {}", "I/O error: {}" or
// "execution error: {}".
struct ExecError {
  enum class Kind { Usage, Io, Execution };
  Kind kind = Kind::Execution;
  std::string message;

  std::string display() const;
  bool operator==(const ExecError&) const = default;
};

struct CaptureOutput {
  int32_t status = 0;
  std::string stdout_text;  // decoded as UTF-8 (invalid bytes become U+FFFD) and trimmed
};

// The only way the system family starts processes, so command lines can be recorded in tests.
// Every argument list holds at least the program name, looked up on the search path.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Inherits all three streams and waits. A child ended by a signal yields 1.
  virtual std::expected<int32_t, ExecError> run(const std::vector<std::string>& argv) = 0;
  // Standard input from the null device, standard output captured, standard error inherited.
  virtual std::expected<CaptureOutput, ExecError> run_capture(
      const std::vector<std::string>& argv) = 0;
  // Starts the program detached (never waited for here) and returns its process id.
  virtual std::expected<uint32_t, ExecError> run_spawn(const std::vector<std::string>& argv) = 0;

  // For callers that run children side by side and reap them themselves. The defaults refuse
  // (usage case), so an executor that has no children of its own need not implement them.
  //
  // Starts the program as the leader of a new process group (group id = process id), standard
  // input from the null device, output and error inherited. The caller must reap it with
  // `try_reap` or `wait_child`.
  virtual std::expected<uint32_t, ExecError> spawn_group(const std::vector<std::string>& argv);
  // Reaps the child if it has ended: nullopt while it runs, else its status as `run` reports it
  // (a signal yields 1). A process that is not our child is an execution error.
  virtual std::expected<std::optional<int32_t>, ExecError> try_reap(uint32_t pid);
  // Waits for the child and reaps it; status as `try_reap`.
  virtual std::expected<int32_t, ExecError> wait_child(uint32_t pid);
};

// The production executor: every command goes through `host`.
class RealCommandExecutor final : public CommandExecutor {
 public:
  explicit RealCommandExecutor(shared::Host& host = shared::real_host()) : m_host(host) {}
  std::expected<int32_t, ExecError> run(const std::vector<std::string>& argv) override;
  std::expected<CaptureOutput, ExecError> run_capture(
      const std::vector<std::string>& argv) override;
  std::expected<uint32_t, ExecError> run_spawn(const std::vector<std::string>& argv) override;
  std::expected<uint32_t, ExecError> spawn_group(const std::vector<std::string>& argv) override;
  std::expected<std::optional<int32_t>, ExecError> try_reap(uint32_t pid) override;
  std::expected<int32_t, ExecError> wait_child(uint32_t pid) override;

 private:
  shared::Host& m_host;
};

// Where the runner configuration reaches a podman-run container ("file mode").
struct FileModeMounts {
  std::string host_mount_dir;      // host side of the run directory mount
  std::string container_base_dir;  // base run directory inside the container
  std::string configs_dir;         // the stage's configs/ directory on the host
  std::string config_name;         // the pod's configuration file name (CONFIG_NAME)
};

// The host directory that receives a pod's run tree: "{host mount dir}/{tool}-runner". podman
// refuses to bind-mount a directory that does not exist, so callers create it before
// `podman create`.
std::string file_mode_host_run_dir(const std::string& host_mount_dir, const std::string& tool_name);

// Creates `file_mode_host_run_dir` with all missing parents and returns it. The tool name becomes
// a path component and is checked; a failure is the I/O case ("cannot create {}: {}").
std::expected<std::string, ExecError> ensure_file_mode_host_run_dir(
    const std::string& host_mount_dir, const std::string& tool_name);

// "--privileged", "--pids-limit=0", "--cpuset-cpus" CPUS, the run-tree mount, the read-only
// configs mount, CONFIG_NAME and RUNNER, the backend arguments, the image, then the pod's args.
std::vector<std::string> build_podman_file_mode_core(const PlannedPod& pod,
                                                     const FileModeMounts& mounts,
                                                     const std::vector<std::string>& backend_args);

// "podman", "create", "--name", the container name, then `build_podman_file_mode_core`.
std::vector<std::string> build_podman_create_file_mode(
    const PlannedPod& pod, const FileModeMounts& mounts, const std::string& container_name,
    const std::vector<std::string>& backend_args);

// What the taskset backend starts for one pod: the runner on the host, pinned to its CPUs.
struct TasksetCommand {
  std::string cpuset;  // the pod's CPU list (derive_cpuset)
  std::string program = "tarnwell";
  std::string runner_name;
  std::string config_path;
  std::vector<std::string> extra_args;  // after the configuration path
  bool operator==(const TasksetCommand&) const = default;
};

// "taskset", "-c", the CPU list, the program, "runner", the runner name, "--config", the
// configuration path, then the extra arguments.
std::vector<std::string> build_taskset_argv(const TasksetCommand& command);

// kill [-SIGNAL] -- -GROUP: the external kill addressing the whole process group `group` (the
// default termination signal without `signal_number`; 0 only tests that the group has a member).
std::vector<std::string> build_kill_group_argv(uint32_t group, std::optional<int> signal_number);

// The union of LOAD_CPUS and MEASUREMENT_CPUS as a CPU list; an absent or unparsable list counts
// as empty, and no CPUs at all give "".
std::string derive_cpuset(const shared::EnvMap& env);
std::string derive_cpuset(const PodEnv& env);

// The arguments before the first "--", and those after it ("--" itself belongs to neither).
struct SplitArgs {
  std::vector<std::string> before;
  std::vector<std::string> after;
  bool operator==(const SplitArgs&) const = default;
};
SplitArgs split_at_double_dash(const std::vector<std::string>& args);

}  // namespace tarnwell::system
