/*
 * HostWrapper forwards each shared::Host call unchanged to a target Host that it holds by
 * reference, so a subclass overrides only the calls it needs and can reach the target's answer
 * through the base-class method. TerminalHost is such a subclass: it replaces terminal_fd and
 * wall_now and leaves everything else to the wrapped target. No state is kept besides the target
 * reference and TerminalHost's two fields.
 */
#pragma once

// A Host that passes every call on to another (the real one, usually), so a test overrides only
// what it must: the terminal, the clock's sleeps.

#include <chrono>
#include <vector>

#include "shared/host.hpp"

namespace tarnwell::testing {

class HostWrapper : public shared::Host {
 public:
  // Only a reference is stored, so the target must outlive the wrapper; with no argument it binds
  // to whatever shared::real_host() returns.
  explicit HostWrapper(shared::Host& target = shared::real_host()) : m_target(target) {}

  std::expected<std::unique_ptr<shared::Process>, std::string> spawn(
      const shared::SpawnRequest& request) override {
    return m_target.spawn(request);
  }
  std::expected<std::optional<shared::ExitStatus>, std::string> reap(pid_t pid,
                                                                     bool block) override {
    return m_target.reap(pid, block);
  }
  void kill_group(pid_t pgid, int sig) override { m_target.kill_group(pgid, sig); }
  std::unique_ptr<shared::GroupWatch> watch_group(pid_t pgid) override {
    return m_target.watch_group(pgid);
  }
  std::unique_ptr<shared::RunSignals> handle_run_signals() override {
    return m_target.handle_run_signals();
  }
  // The target's reference is passed straight through, so it stays valid only as long as the
  // target does.
  const std::filesystem::path& root() const override { return m_target.root(); }
  std::expected<std::string, std::string> read_file(const std::string& path,
                                                    std::size_t max_bytes) override {
    return m_target.read_file(path, max_bytes);
  }
  std::expected<std::vector<std::string>, std::string> list_dir(const std::string& path) override {
    return m_target.list_dir(path);
  }
  std::optional<shared::FileKind> file_kind(const std::string& path) override {
    return m_target.file_kind(path);
  }
  std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                     std::string_view data) override {
    return m_target.write_file_atomic(path, data);
  }
  std::chrono::system_clock::time_point wall_now() override { return m_target.wall_now(); }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return m_target.monotonic_now();
  }
  void sleep_for(std::chrono::milliseconds duration) override { m_target.sleep_for(duration); }
  std::optional<std::string> env(shared::HostVar var) override { return m_target.env(var); }
  std::string host_name() override { return m_target.host_name(); }
  uid_t uid() override { return m_target.uid(); }
  std::string kernel_release() override { return m_target.kernel_release(); }
  std::optional<int> available_cpu_count() override { return m_target.available_cpu_count(); }
  // Both streams are the target's own, so anything written through a wrapper lands where the
  // target would write it.
  std::ostream& out() override { return m_target.out(); }
  std::ostream& err() override { return m_target.err(); }
  int terminal_fd() override { return m_target.terminal_fd(); }

 private:
  // Being a reference, this makes the class non-assignable, and it can never be rebound to another
  // Host.
  shared::Host& m_target;
};

// The real host with the tool's mirrored output going to `terminal_fd`, and (optionally) a
// wall clock fixed at `now`.
class TerminalHost final : public HostWrapper {
 public:
  // HostWrapper is built with its default target here; fd 1 is standard output.
  explicit TerminalHost(int terminal_fd = 1) : m_terminal_fd(terminal_fd) {}
  int terminal_fd() override { return m_terminal_fd; }
  std::chrono::system_clock::time_point wall_now() override {
    // Until fix_wall_clock is called, m_now is empty and the wrapped clock answers; once set,
    // every call returns that same instant, while monotonic_now is left running.
    return m_now ? *m_now : HostWrapper::wall_now();
  }
  void set_terminal_fd(int fd) { m_terminal_fd = fd; }
  // Calling it again moves the fixed time; nothing here clears it back to the wrapped clock.
  void fix_wall_clock(std::chrono::system_clock::time_point now) { m_now = now; }

 private:
  int m_terminal_fd;
  std::optional<std::chrono::system_clock::time_point> m_now;
};

}  // namespace tarnwell::testing
