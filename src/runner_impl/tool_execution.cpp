#include "runner_impl/tool_execution.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "runner_impl/output_mirror.hpp"
#include "runner_impl/spike_scan.hpp"
#include "shared/shell_words.hpp"
#include "shared/signal_forward.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace {

const std::string k_rule(50, '=');
// Capacity asked for the tool's output pipes (Linux's default pipe-max-size for unprivileged
// users).
constexpr int k_tool_pipe_size = 1024 * 1024;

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
  explicit StopToolOnUnwind(const shared::RunSignals& forwarder)
      : m_forwarder(forwarder), m_exceptions(std::uncaught_exceptions()) {}
  ~StopToolOnUnwind() {
    if (std::uncaught_exceptions() > m_exceptions)
      m_forwarder.signal_group(SIGKILL);
  }
  StopToolOnUnwind(const StopToolOnUnwind&) = delete;
  StopToolOnUnwind& operator=(const StopToolOnUnwind&) = delete;

 private:
  const shared::RunSignals& m_forwarder;
  int m_exceptions;
};

// Sleeps `seconds` on the host's clock, waking early when a signal has come (looked at ten times
// a second).
void sleep_unless_signalled(shared::Host& host, uint64_t seconds,
                            const shared::RunSignals& signals) {
  // Capped so the duration cannot overflow; a century is as good as forever here.
  constexpr uint64_t k_max_sleep = 100ULL * 365 * 24 * 3600;
  const auto deadline = host.monotonic_now() + std::chrono::seconds(std::min(seconds, k_max_sleep));
  while (signals.first_signal() == 0) {
    const auto now = host.monotonic_now();
    if (now >= deadline)
      return;
    host.sleep_for(
        std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(100))));
  }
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

ExecutionResult execute_command(shared::Host& host, const std::vector<std::string>& argv,
                                const shared::EnvMap& env, const shared::MessageSink& log,
                                const std::string& log_file, const ExecOptions& options,
                                const std::vector<SpikeDetectorTuple>& detectors) {
  auto delay_it = env.find("DELAY");
  const uint64_t delay = delay_it == env.end() ? 0 : parse_delay_seconds(delay_it->second);
  // The run's signals count from here: one during the delay means the tool is not started.
  std::unique_ptr<shared::RunSignals> own_signals;
  if (options.signals == nullptr)
    own_signals = host.handle_run_signals();
  shared::RunSignals& forwarder = options.signals ? *options.signals : *own_signals;
  ExecutionResult result;
  if (delay > 0) {
    log(fmt::format("Pausing for {} seconds before test...", delay));
    sleep_unless_signalled(host, delay, forwarder);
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
  host.out().flush();

  // Until the tool's group is known and the echo threads exist, the signals wait: the threads
  // inherit the blocked mask and so never receive them, and one that arrives meanwhile is passed
  // on as soon as the mask is restored.
  SignalMaskBlock mask(shared::SignalForwarder::handled_signals());
  std::expected<std::unique_ptr<shared::Process>, std::string> child =
      std::unexpected(std::string("empty command"));
  if (!argv.empty()) {
    child = host.spawn(shared::SpawnRequest{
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
  shared::Process& tool = **child;
  forwarder.forward_to(tool.pid());
  result.started = true;
  const pid_t group = tool.pid();
  // Best effort: without it the tool itself still ends with us, only its children might not.
  const std::unique_ptr<shared::GroupWatch> guard = host.watch_group(group);
  if (options.after_spawn)
    options.after_spawn();

  shared::UniqueFd out = std::move(tool.stdout_pipe());
  shared::UniqueFd err = std::move(tool.stderr_pipe());
  // Room for a burst of output while an echo thread waits for a CPU (the tool runs on the
  // machine it loads), so the tool rarely blocks on us. Best effort: an unprivileged user may be
  // held to a smaller size.
  for (const int fd : {out.get(), err.get()})
    (void)::fcntl(fd, F_SETPIPE_SZ, k_tool_pipe_size);
  MirrorState state;
  state.terminal_fd = host.terminal_fd();
  EchoThreads echo(state, log_file, detectors);
  StopToolOnUnwind stop_on_unwind(forwarder);
  echo.start(out.get(), err.get());
  mask.restore();

  auto status = tool.wait();
  // After an abnormal end (the tool killed, the run interrupted) nothing of the group may run on:
  // stress-ng's workers end with their parent, but what rteval or a script started would not.
  const bool abnormal = !status || status->signal != 0 || forwarder.first_signal() != 0;
  const std::size_t leftovers = abnormal ? shared::kill_group_leftovers(host, group) : 0;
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

}  // namespace tarnwell::runner_impl
