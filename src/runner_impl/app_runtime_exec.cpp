#include "runner_impl/app_runtime_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "runner_impl/output_mirror.hpp"
#include "runner_impl/spike_scan.hpp"
#include "shared/fs.hpp"
#include "shared/group_guard.hpp"
#include "shared/process.hpp"
#include "shared/shell_words.hpp"
#include "shared/signal_forward.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;

namespace {

const std::string k_rule(50, '=');
// Capacity asked for the tool's output pipes (Linux's default pipe-max-size for unprivileged
// users).
constexpr int k_tool_pipe_size = 1024 * 1024;

std::optional<std::string> non_empty(const shared::EnvMap& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end() || it->second.empty())
    return std::nullopt;
  return it->second;
}

// Creates `path` with missing parents (0777 before the umask); an existing directory is fine.
std::expected<void, std::string> make_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return std::unexpected(ec.message());
  if (!fs::is_directory(path, ec))
    return std::unexpected(shared::errno_text(ENOTDIR));
  return {};
}

// True when `name` used as a path component list would leave the directory it is joined to.
bool leaves_parent(std::string_view name) {
  if (name.starts_with('/'))
    return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos)
      end = name.size();
    if (name.substr(start, end - start) == "..")
      return true;
    start = end + 1;
  }
  return false;
}

// n of a "run-<n>" entry name (optional "+", unsigned 32-bit decimal), or nullopt.
std::optional<uint64_t> run_number(std::string_view name) {
  if (!name.starts_with("run-"))
    return std::nullopt;
  name.remove_prefix(4);
  if (name.starts_with('+'))
    name.remove_prefix(1);
  if (name.empty())
    return std::nullopt;
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9')
      return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max())
      return std::nullopt;
  }
  return n;
}

uint64_t next_run_number(const std::string& batch_dir) {
  uint64_t largest = 0;
  DIR* dir = ::opendir(batch_dir.c_str());
  if (dir == nullptr)
    return 1;
  while (const dirent* entry = ::readdir(dir)) {
    if (auto n = run_number(entry->d_name))
      largest = std::max(largest, *n);
  }
  ::closedir(dir);
  return largest + 1;
}

// Creates `parent`/`name_for(k)` for k = first, first+1, ... until a name is free, so two runs
// racing for the same name end up in different directories. Returns the created path.
std::expected<std::string, std::string> create_exclusive(
    const std::string& parent, uint64_t first,
    const std::function<std::string(uint64_t)>& name_for) {
  constexpr uint64_t k_attempts = 10000;
  for (uint64_t k = first; k < first + k_attempts; ++k) {
    std::string path = fmt::format("{}/{}", parent, name_for(k));
    if (::mkdir(path.c_str(), 0777) == 0)
      return path;
    if (errno != EEXIST)
      return std::unexpected(shared::errno_text(errno));
  }
  return std::unexpected(shared::errno_text(EEXIST));
}

// Blocks `set` in the calling thread until restore() or destruction.
class SignalMaskBlock {
 public:
  explicit SignalMaskBlock(const sigset_t& set) { ::pthread_sigmask(SIG_BLOCK, &set, &m_old); }
  ~SignalMaskBlock() { restore(); }
  SignalMaskBlock(const SignalMaskBlock&) = delete;
  SignalMaskBlock& operator=(const SignalMaskBlock&) = delete;
  void restore() {
    if (m_active)
      ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    m_active = false;
  }

 private:
  sigset_t m_old;
  bool m_active = true;
};

// Reads and drops what `fd` delivers until end of stream or `state.stop`, so a tool is never
// blocked on a full pipe after its echo thread failed. Allocates nothing.
void discard_stream(int fd, const MirrorState& state) {
  char buf[4096];
  while (!state.stop.load()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR))
      return;
  }
}

// The two echo threads of one run. Destroying it stops and joins whatever was started.
class EchoThreads {
 public:
  EchoThreads(MirrorState& state, const std::string& log_file,
              const std::vector<SpikeDetectorTuple>& detectors)
      : m_state(state), m_log_file(log_file), m_detectors(detectors) {}
  ~EchoThreads() {
    stop();
    join();
  }
  EchoThreads(const EchoThreads&) = delete;
  EchoThreads& operator=(const EchoThreads&) = delete;

  // Starts one thread per descriptor; throws std::system_error when a thread cannot be made.
  void start(int out_fd, int err_fd) {
    const int fds[2] = {out_fd, err_fd};
    for (int i = 0; i < 2; ++i) {
      m_threads[i] = std::thread([this, i, fd = fds[i]] {
        try {
          m_results[i] = mirror_stream(fd, m_log_file, m_state, m_detectors);
        } catch (...) {
          m_errors[i] = std::current_exception();
          discard_stream(fd, m_state);
        }
        std::lock_guard lock(m_mutex);
        m_finished[i] = true;
        m_done.notify_all();
      });
    }
  }
  // True when both threads have finished by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    return m_done.wait_until(lock, deadline, [this] { return all_finished(); });
  }
  // Tells the threads to stop at their next look at the pipe, even with bytes still coming.
  void stop() { m_state.stop.store(true); }
  // Joins both threads. After stop(), a thread still blocked in a read is interrupted, again and
  // again, since one that was just about to enter the read misses a single interruption.
  void join() {
    if (m_state.stop.load()) {
      std::unique_lock lock(m_mutex);
      while (!all_finished()) {
        for (int i = 0; i < 2; ++i) {
          if (m_threads[i].joinable() && !m_finished[i])
            interrupt_mirror_thread(m_threads[i].native_handle());
        }
        m_done.wait_for(lock, std::chrono::milliseconds(10), [this] { return all_finished(); });
      }
    }
    for (auto& t : m_threads) {
      if (t.joinable())
        t.join();
    }
  }
  const MirrorResult& result(int i) const { return m_results[i]; }
  // Rethrows what an echo thread threw (after join).
  void rethrow_failure() const {
    for (const auto& e : m_errors) {
      if (e)
        std::rethrow_exception(e);
    }
  }

 private:
  // Threads never started count as finished. Call with m_mutex held.
  bool all_finished() const {
    for (int i = 0; i < 2; ++i) {
      if (m_threads[i].joinable() && !m_finished[i])
        return false;
    }
    return true;
  }

  MirrorState& m_state;
  const std::string& m_log_file;
  const std::vector<SpikeDetectorTuple>& m_detectors;
  std::thread m_threads[2];
  MirrorResult m_results[2];
  std::exception_ptr m_errors[2];
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished[2] = {false, false};
};

// Kills the tool's process group when the run is left by an exception, so nothing waits for a
// tool that would run on (and none of it outlives us).
class StopToolOnUnwind {
 public:
  explicit StopToolOnUnwind(const shared::SignalForwarder& forwarder)
      : m_forwarder(forwarder), m_exceptions(std::uncaught_exceptions()) {}
  ~StopToolOnUnwind() {
    if (std::uncaught_exceptions() > m_exceptions)
      m_forwarder.signal_group(SIGKILL);
  }
  StopToolOnUnwind(const StopToolOnUnwind&) = delete;
  StopToolOnUnwind& operator=(const StopToolOnUnwind&) = delete;

 private:
  const shared::SignalForwarder& m_forwarder;
  int m_exceptions;
};

// Sleeps `seconds`, waking early when a signal has come (looked at ten times a second).
void sleep_unless_signalled(uint64_t seconds, const shared::SignalForwarder& forwarder) {
  // Capped so the duration cannot overflow; a century is as good as forever here.
  constexpr uint64_t k_max_sleep = 100ULL * 365 * 24 * 3600;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, k_max_sleep));
  while (forwarder.first_signal() == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(100)));
  }
}

// Kills what is still alive of process group `group` (its leader reaped or not); returns how many
// processes there were.
// How long sos may take to stop once a signal has been passed on to it.
constexpr std::chrono::seconds k_report_signal_grace{5};

std::size_t kill_group_leftovers(pid_t group) {
  const std::size_t alive = shared::live_group_members(group).size();
  if (alive > 0)
    (void)::kill(-group, SIGKILL);
  return alive;
}

// The first spike of the two streams: the one whose line reached the log first.
std::optional<std::size_t> first_spike(const MirrorResult& a, const MirrorResult& b) {
  if (!a.spike)
    return b.spike;
  if (!b.spike)
    return a.spike;
  return a.spike_batch <= b.spike_batch ? a.spike : b.spike;
}

}  // namespace

std::string format_timestamp_for_run_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  if (secs.count() < 0)
    return "19700101-000000";
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr)
    return "19700101-000000";
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_timestamp_for_run() {
  return format_timestamp_for_run_at(std::chrono::system_clock::now());
}

std::expected<RunPaths, std::string> create_folder_structure_for_tool(
    const std::string& tool_name, const std::string& data_dir_name, const shared::EnvMap& env) {
  return create_folder_structure_for_tool_explicit(tool_name, data_dir_name, env,
                                                   [] { return format_timestamp_for_run(); });
}

std::expected<RunPaths, std::string> create_folder_structure_for_tool_explicit(
    const std::string& tool_name, const std::string& data_dir_name, const shared::EnvMap& env,
    const std::function<std::string()>& timestamp) {
  auto base_it = env.find("BASE_RUN_DIR");
  if (base_it == env.end())
    return std::unexpected(std::string("BASE_RUN_DIR not set"));
  // An empty base would put the run tree at the file-system root.
  if (base_it->second.empty())
    return std::unexpected(std::string("BASE_RUN_DIR is empty; refusing to create runs at /"));
  const auto batch = non_empty(env, "BATCH_NAME");
  const auto run_id = non_empty(env, "RUN_ID");
  // Checked before anything exists on disk: these names come from configuration files and must
  // not steer the run directory out of the tool's base directory.
  for (const auto& [key, value] : {std::pair{"BATCH_NAME", batch}, std::pair{"RUN_ID", run_id}}) {
    if (value && leaves_parent(*value)) {
      return std::unexpected(fmt::format(
          "Invalid {} '{}': it must not be an absolute path or contain a '..' component", key,
          *value));
    }
  }

  const std::string base = fmt::format("{}/{}-runner", base_it->second, tool_name);
  if (auto r = make_dirs(base); !r) {
    return std::unexpected(fmt::format("Failed to create base dir: {}", r.error()));
  }
  RunPaths paths;
  paths.configs_dir = fmt::format("{}/configs", base);
  if (auto r = make_dirs(paths.configs_dir); !r) {
    return std::unexpected(fmt::format("Failed to create config dir: {}", r.error()));
  }

  std::expected<std::string, std::string> run_dir;
  if (batch) {
    const std::string batch_dir = fmt::format("{}/batches/{}", base, *batch);
    if (auto r = make_dirs(batch_dir); !r) {
      return std::unexpected(fmt::format("Failed to create batch dir: {}", r.error()));
    }
    run_dir = create_exclusive(batch_dir, next_run_number(batch_dir),
                               [](uint64_t n) { return fmt::format("run-{}", n); });
  } else {
    const std::string single_dir = fmt::format("{}/single", base);
    if (auto r = make_dirs(single_dir); !r) {
      return std::unexpected(fmt::format("Failed to create single dir: {}", r.error()));
    }
    if (run_id) {
      // An explicit run id names the same directory every time: reusing it is intended.
      run_dir = fmt::format("{}/run-{}", single_dir, *run_id);
      struct stat st {};
      paths.reused = ::lstat(run_dir->c_str(), &st) == 0;
      if (auto r = make_dirs(*run_dir); !r)
        run_dir = std::unexpected(r.error());
    } else {
      const std::string stamp = timestamp();
      run_dir = create_exclusive(single_dir, 1, [&stamp](uint64_t k) {
        return k == 1 ? fmt::format("run-{}", stamp) : fmt::format("run-{}-{}", stamp, k);
      });
    }
  }
  if (!run_dir) {
    return std::unexpected(fmt::format("Failed to create run dir: {}", run_dir.error()));
  }
  paths.run_dir = *run_dir;
  // Taken before anything in the directory changes: a run still using it keeps its log.
  auto lock = shared::FileLock::try_acquire(fs::path(paths.run_dir) / k_run_lock_name);
  if (!lock) {
    if (lock.error().kind == shared::FileLockError::Kind::Held) {
      return std::unexpected(fmt::format(
          "Run directory {} is in use by another run (pid {}); refusing to start a second run in "
          "it",
          paths.run_dir,
          lock.error().holder ? std::to_string(*lock.error().holder) : std::string("unknown")));
    }
    return std::unexpected(fmt::format("Failed to lock run dir: {}", lock.error().message));
  }
  paths.lock = std::make_shared<shared::FileLock>(std::move(*lock));

  if (auto r = make_dirs(fmt::format("{}/{}", paths.run_dir, data_dir_name)); !r) {
    return std::unexpected(fmt::format("Failed to create data dir: {}", r.error()));
  }
  paths.analysis_dir = fmt::format("{}/analysis", paths.run_dir);
  if (auto r = make_dirs(paths.analysis_dir); !r) {
    return std::unexpected(fmt::format("Failed to create analysis dir: {}", r.error()));
  }
  paths.log_file = fmt::format("{}/{}-runner.log", paths.run_dir, tool_name);
  const int fd = ::open(paths.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(fmt::format("Failed to create log file: {}", shared::errno_text(errno)));
  }
  ::close(fd);
  return paths;
}

uint64_t parse_delay_seconds(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return 0;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return 0;
    n = n * 10 + digit;
  }
  return n;
}

ExecutionResult execute_command(const std::vector<std::string>& argv, const shared::EnvMap& env,
                                const shared::MessageSink& log, const std::string& log_file,
                                const std::vector<SpikeDetectorTuple>& detectors) {
  return execute_command_explicit(argv, env, log, log_file, ExecOptions{}, detectors);
}

ExecutionResult execute_command_explicit(const std::vector<std::string>& argv,
                                         const shared::EnvMap& env, const shared::MessageSink& log,
                                         const std::string& log_file, const ExecOptions& options,
                                         const std::vector<SpikeDetectorTuple>& detectors) {
  auto delay_it = env.find("DELAY");
  const uint64_t delay = delay_it == env.end() ? 0 : parse_delay_seconds(delay_it->second);
  // The run's signals count from here: one during the delay means the tool is not started.
  std::optional<shared::SignalForwarder> own_forwarder;
  if (options.forwarder == nullptr)
    own_forwarder.emplace();
  shared::SignalForwarder& forwarder = options.forwarder ? *options.forwarder : *own_forwarder;
  ExecutionResult result;
  if (delay > 0) {
    log(fmt::format("Pausing for {} seconds before test...", delay));
    if (options.sleep_seconds) {
      options.sleep_seconds(delay);
    } else {
      sleep_unless_signalled(delay, forwarder);
    }
  }
  if (forwarder.first_signal() != 0) {
    result.exit_code = 1;
    result.interrupted_by = forwarder.first_signal();
    log(fmt::format("WARNING: Run interrupted by {}; the tool was not started",
                    shared::signal_name(result.interrupted_by)));
    return result;
  }
  log(k_rule);
  log("COMMAND TO RUN:");
  log(shared::join_shell_words(argv));
  log(k_rule);

  struct stat st {};
  if (::stat(log_file.c_str(), &st) == 0)
    result.output_offset = static_cast<uint64_t>(st.st_size);

  // Anything the log function left buffered must reach the terminal before the tool's lines.
  std::fflush(stdout);
  std::cout.flush();

  // Until the tool's group is known and the echo threads exist, the signals wait: the threads
  // inherit the blocked mask and so never receive them, and one that arrives meanwhile is passed
  // on as soon as the mask is restored.
  SignalMaskBlock mask(shared::SignalForwarder::handled_signals());
  std::expected<shared::ChildProcess, std::string> child =
      std::unexpected(std::string("empty command"));
  if (!argv.empty()) {
    child = shared::spawn_process(shared::SpawnRequest{
        .argv = argv,
        .stdin_mode = shared::StreamMode::Inherit,
        .stdout_mode = shared::StreamMode::Pipe,
        .stderr_mode = shared::StreamMode::Pipe,
        .new_process_group = true,
        // Whatever ends us (SIGKILL included) ends the tool; the guard below ends its children.
        .parent_death_signal = SIGKILL,
    });
  }
  if (!child) {
    mask.restore();
    log(fmt::format("Error executing command: {}", child.error()));
    log("Continuing with file copying despite the error");
    result.exit_code = 1;
    result.interrupted_by = forwarder.first_signal();
    return result;
  }
  forwarder.forward_to(child->pid());
  result.started = true;
  const pid_t group = child->pid();
  // Best effort: without it the tool itself still ends with us, only its children might not.
  auto guard = shared::GroupGuard::start(group);
  if (options.after_spawn)
    options.after_spawn();

  shared::UniqueFd out = std::move(child->stdout_pipe());
  shared::UniqueFd err = std::move(child->stderr_pipe());
  // Room for a burst of output while an echo thread waits for a CPU (the tool runs on the
  // machine it loads), so the tool rarely blocks on us. Best effort: an unprivileged user may be
  // held to a smaller size.
  for (const int fd : {out.get(), err.get()})
    (void)::fcntl(fd, F_SETPIPE_SZ, k_tool_pipe_size);
  MirrorState state;
  state.terminal_fd = options.terminal_fd;
  EchoThreads echo(state, log_file, detectors);
  StopToolOnUnwind stop_on_unwind(forwarder);
  echo.start(out.get(), err.get());
  mask.restore();

  auto status = child->wait();
  // After an abnormal end (the tool killed, the run interrupted) nothing of the group may run on:
  // stress-ng's workers end with their parent, but what rteval or a script started would not.
  const bool abnormal = !status || status->signal != 0 || forwarder.first_signal() != 0;
  const std::size_t leftovers = abnormal ? kill_group_leftovers(group) : 0;
  // The tool has exited; whatever still holds its output gets the drain limit, no more.
  const bool drained = echo.wait_until(std::chrono::steady_clock::now() + options.drain_limit);
  if (!drained)
    echo.stop();
  echo.join();
  echo.rethrow_failure();
  // Recorded before anything else is logged: a log that lost the tool's output is reported once,
  // below, and not again by the log function's own failing lines.
  const bool report_log_loss =
      !state.log_error.empty() &&
      (options.writes == nullptr || options.writes->record(log_file, state.log_error));
  if (forwarder.first_signal() != 0)
    forwarder.signal_group(SIGKILL);  // nothing of an interrupted run outlives it
  forwarder.stop_forwarding();
  if (guard)
    guard->dismiss();

  if (!status) {
    log(fmt::format("Error waiting for command: {}", status.error()));
    result.exit_code = 1;
  } else {
    result.exit_code = status->reported();
  }
  if (!drained) {
    log(fmt::format(
        "WARNING: A process started by the tool kept its output open after the tool exited; "
        "stopped mirroring it after {} ms",
        options.drain_limit.count()));
  }
  if (leftovers > 0) {
    log(fmt::format("WARNING: {} process(es) of the tool's group outlived it; killed them",
                    leftovers));
  }
  if (report_log_loss) {
    log(fmt::format("WARNING: Could not write the tool's output to the log file {}: {}", log_file,
                    state.log_error));
  }
  result.log_error = state.log_error;
  result.spike = first_spike(echo.result(0), echo.result(1));
  result.interrupted_by = forwarder.first_signal();
  if (result.interrupted_by != 0) {
    log(fmt::format("WARNING: Run interrupted by {}{}", shared::signal_name(result.interrupted_by),
                    forwarder.escalated() ? "; a second signal killed the tool with SIGKILL"
                                          : "; the signal was passed on to the tool"));
  }
  return result;
}

std::expected<int32_t, std::string> analyze_execution(
    const ExecutionResult& executed, const std::vector<SpikeDetectorTuple>& detectors,
    const TraceInfoMap& trace_info, const shared::MessageSink& log, const std::string& runner_name,
    const shared::EnvMap& env) {
  if (auto enforced = enforce_historical_artifact_explicit(env, log, trace_info); !enforced) {
    return std::unexpected(enforced.error());
  }
  if (executed.spike && *executed.spike < detectors.size()) {
    const auto& [patterns, code, message] = detectors[*executed.spike];
    log(message);
    return code;
  }
  if (executed.exit_code != 0) {
    log(fmt::format("{} exited with code {}", runner_name, executed.exit_code));
    return executed.exit_code;
  }
  if (!executed.log_error.empty()) {
    log(fmt::format("{} completed, but its output is missing from the log", runner_name));
    return 1;
  }
  if (executed.files_lost) {
    log(fmt::format("{} completed, but the run's log or analysis files could not all be written",
                    runner_name));
    return 1;
  }
  if (executed.interrupted_by != 0) {  // a tool that stops cleanly on a signal did not complete
    log(fmt::format("{} stopped after {}", runner_name,
                    shared::signal_name(executed.interrupted_by)));
    return 0;
  }
  log(fmt::format("{} completed successfully", runner_name));
  return 0;
}

std::expected<int32_t, std::string> analyze_exit_code(
    int32_t exit_code, const std::string& log_file, uint64_t output_offset,
    const std::vector<SpikeDetectorTuple>& detectors, const TraceInfoMap& trace_info,
    const shared::MessageSink& log, const std::string& runner_name, const shared::EnvMap& env) {
  if (auto enforced = enforce_historical_artifact_explicit(env, log, trace_info); !enforced) {
    return std::unexpected(enforced.error());
  }
  if (auto index = find_first_spike(log_file, output_offset, detectors)) {
    const auto& [patterns, code, message] = detectors[*index];
    log(message);
    return code;
  }
  if (exit_code == 0) {
    log(fmt::format("{} completed successfully", runner_name));
  } else {
    log(fmt::format("{} exited with code {}", runner_name, exit_code));
  }
  return exit_code;
}

bool which_in_path(std::string_view program, std::optional<std::string_view> path_value) {
  if (!path_value)
    return false;
  std::string_view rest = *path_value;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate =
        dir.empty() ? std::string(program) : fmt::format("{}/{}", dir, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return true;
    if (colon == std::string_view::npos)
      return false;
    rest.remove_prefix(colon + 1);
  }
}

bool which(std::string_view program) {
  const char* path = std::getenv("PATH");
  return which_in_path(program,
                       path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
}

void generate_system_report_standalone(const std::string& runner_name,
                                       const std::string& analysis_dir, const std::string& run_dir,
                                       const shared::EnvMap& env, const shared::MessageSink& log,
                                       shared::SignalForwarder* forwarder) {
  generate_system_report_explicit(runner_name, analysis_dir, run_dir, env, log, "sos", forwarder);
}

void generate_system_report_explicit(const std::string& runner_name,
                                     const std::string& analysis_dir, const std::string& run_dir,
                                     const shared::EnvMap& /*env*/, const shared::MessageSink& log,
                                     const std::string& sos_program,
                                     shared::SignalForwarder* forwarder) {
  log("Generating system report...");
  const std::string report_dir = (fs::path(analysis_dir) / "system_report").string();
  std::error_code ec;
  fs::create_directories(report_dir, ec);

  std::string_view run_name = run_dir;
  while (run_name.size() > 1 && run_name.ends_with('/'))
    run_name.remove_suffix(1);
  const std::string report_name =
      fmt::format("{}-{}", runner_name, fs::path(run_name).filename().string());

  // sos starts many commands of its own: with a forwarder they share its group, which a signal
  // reaches whole and which ends with us.
  const bool grouped = forwarder != nullptr;
  std::optional<shared::GroupGuard> guard;
  std::atomic<pid_t> group{0};
  // sos shuts down gracefully on a signal, waiting for the plugin commands it runs, and some of
  // those outlast any patience: once a signal has been passed on, the group gets a grace period
  // and then SIGKILL, so an interrupted run ends promptly.
  std::mutex stop_mutex;
  std::condition_variable stop_wake;
  bool report_done = false;
  std::thread stopper;
  if (grouped) {
    stopper = std::thread([&] {
      std::unique_lock lock(stop_mutex);
      std::optional<std::chrono::steady_clock::time_point> signalled;
      while (!report_done) {
        const auto now = std::chrono::steady_clock::now();
        if (!signalled && forwarder->first_signal() != 0)
          signalled = now;
        if (signalled && now - *signalled >= k_report_signal_grace && group.load() > 0) {
          (void)kill_group_leftovers(group.load());
          return;
        }
        stop_wake.wait_for(lock, std::chrono::milliseconds(100));
      }
    });
  }
  auto captured = shared::run_and_capture(
      shared::SpawnRequest{
          .argv = {sos_program, "report", "--batch", "--tmp-dir", report_dir, "--name", report_name,
                   "--no-report"},
          // Batch mode asks nothing; a closed input keeps it from ever waiting on the terminal.
          .stdin_mode = shared::StreamMode::Null,
          .stdout_mode = shared::StreamMode::Pipe,
          .stderr_mode = shared::StreamMode::Pipe,
          .new_process_group = grouped,
          .parent_death_signal = grouped ? SIGKILL : 0,
      },
      [&](pid_t pid) {
        if (!grouped)
          return;
        group = pid;
        if (auto started = shared::GroupGuard::start(pid))
          guard.emplace(std::move(*started));
        forwarder->forward_to(pid);
      });
  if (grouped) {
    {
      std::lock_guard lock(stop_mutex);
      report_done = true;
    }
    stop_wake.notify_all();
    stopper.join();
    if (group.load() > 0 && forwarder->first_signal() != 0)
      (void)kill_group_leftovers(group.load());
    forwarder->stop_forwarding();
    if (guard)
      guard->dismiss();
  }
  if (!captured) {
    log(fmt::format("Error generating system report: {}", captured.error()));
    return;
  }
  std::string output = captured->out;
  if (!captured->out.empty() && !captured->err.empty() && !captured->out.ends_with('\n')) {
    output.push_back('\n');
  }
  output += captured->err;
  log(shared::decode_utf8_lossy(output));
  if (captured->status.reported() != 0) {
    log(fmt::format("Warning: sosreport exited with code {}", captured->status.reported()));
  } else {
    log("System report generated successfully");
  }
}

}  // namespace tarnwell::runner_impl
