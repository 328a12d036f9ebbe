#include "runner_impl/system_report.hpp"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "shared/text.hpp"

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;

namespace {

// How long sos may take to stop once a signal has been passed on to it.
constexpr std::chrono::seconds k_report_signal_grace{5};

}  // namespace

void generate_system_report_standalone(shared::Host& host, const std::string& runner_name,
                                       const std::string& analysis_dir, const std::string& run_dir,
                                       const shared::EnvMap& /*env*/,
                                       const shared::MessageSink& log,
                                       shared::RunSignals* forwarder) {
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
  std::unique_ptr<shared::GroupWatch> guard;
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
          (void)shared::kill_group_leftovers(host, group.load());
          return;
        }
        stop_wake.wait_for(lock, std::chrono::milliseconds(100));
      }
    });
  }
  auto captured = shared::run_and_capture(
      host,
      shared::SpawnRequest{
          .argv = {"sos", "report", "--batch", "--tmp-dir", report_dir, "--name", report_name,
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
        guard = host.watch_group(pid);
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
      (void)shared::kill_group_leftovers(host, group.load());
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
