#pragma once

// Test-only Host: records every spawn and answers it from a script (exit code, output lines, a
// signal that interrupts the run, how long it takes on the manual clock), keeps the machine's
// files in a directory of its own (so /proc and /sys are whatever a test puts there), a fixed
// environment and host facts, a manual clock, and captures what is printed. Nothing is started,
// signalled or slept for real.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/fs.hpp"
#include "shared/host.hpp"
#include "support/run_command.hpp"

namespace tarnwell::testing {

class FakeHost final : public shared::Host {
 public:
  // What one spawn of a program answers.
  struct Reply {
    int exit_code = 0;
    int signal = 0;  // non-zero: the child "was killed" by it
    std::vector<std::string> stdout_lines;
    std::vector<std::string> stderr_lines;
    std::optional<std::string> spawn_error;  // the spawn fails with this text
    int interrupt = 0;                       // delivered to the run's signals while it runs
    std::chrono::milliseconds takes{0};      // how far the clocks move until it exits
  };

  // A signal "sent" to a process group.
  struct Kill {
    pid_t pgid;
    int sig;
    bool operator==(const Kill&) const = default;
  };

  FakeHost() {
    std::filesystem::create_directories(m_root.path() / "usr/bin");
    m_terminal = m_root.path() / ".terminal";
    m_terminal_fd.reset(
        ::open(m_terminal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    m_env[shared::HostVar::Path] = "/usr/bin";
    m_env[shared::HostVar::Home] = "/root";
    m_env[shared::HostVar::Shell] = "/bin/bash";
  }

  // Script and setup.
  // Replies for spawns whose argv[0] is `program`, in order; the last repeats. Unscripted: exit 0.
  // A key of two words ("perf record") answers spawns with those first two arguments, before a
  // key of argv[0] alone does.
  void on(const std::string& program, std::vector<Reply> replies) {
    auto& q = m_replies[program];
    q.insert(q.end(), replies.begin(), replies.end());
  }
  // A file of the machine ("/proc/cmdline"); parents are created.
  void put_file(const std::string& path, const std::string& content) {
    const auto at = under_root(path);
    std::filesystem::create_directories(at.parent_path());
    auto written = shared::write_file_atomic(at, content);
    if (!written)
      throw std::runtime_error(written.error());
  }
  // An installed program: /usr/bin/<name> (on the default PATH).
  void install(const std::string& name) { put_file("/usr/bin/" + name, "#!/bin/true\n"); }
  void set_env(shared::HostVar var, std::optional<std::string> value) {
    if (value)
      m_env[var] = *value;
    else
      m_env.erase(var);
  }
  // A signal arriving now (to the run's signals, when installed).
  void deliver(int sig) {
    if (m_signals != nullptr)
      m_signals->arrive(sig);
  }

  // What happened.
  const std::vector<shared::SpawnRequest>& spawned() const { return m_spawned; }
  const std::vector<Kill>& kills() const { return m_kills; }
  std::vector<std::string> spawned_programs() const {
    std::vector<std::string> names;
    for (const auto& r : m_spawned)
      names.push_back(r.argv.empty() ? "" : r.argv[0]);
    return names;
  }
  std::chrono::milliseconds slept() const { return m_slept; }
  std::string out_text() const { return m_out.str(); }
  std::string err_text() const { return m_err.str(); }
  // What the tool's output mirror wrote to the terminal.
  std::string terminal_text() const { return shared::read_file(m_terminal).value_or(""); }

  // Host.
  std::expected<std::unique_ptr<shared::Process>, std::string> spawn(
      const shared::SpawnRequest& request) override {
    m_spawned.push_back(request);
    const std::string program = request.argv.empty() ? "" : request.argv[0];
    const Reply reply =
        request.argv.size() > 1 && m_replies.count(program + " " + request.argv[1]) != 0
            ? next_reply(program + " " + request.argv[1])
            : next_reply(program);
    if (reply.spawn_error)
      return std::unexpected(*reply.spawn_error);
    if (!shared::find_program(
            *this, program,
            m_env.count(shared::HostVar::Path) ? m_env[shared::HostVar::Path] : std::string()))
      return std::unexpected(std::string("No such file or directory"));
    return std::make_unique<FakeProcess>(*this, m_next_pid++, request, reply);
  }
  // A detached child has ended with its scripted status by the time it is reaped.
  std::expected<std::optional<shared::ExitStatus>, std::string> reap(pid_t pid, bool) override {
    auto it = m_detached.find(pid);
    if (it == m_detached.end())
      return std::unexpected(std::string("No child processes"));
    const shared::ExitStatus status = it->second;
    m_detached.erase(it);
    return std::optional<shared::ExitStatus>(status);
  }
  void kill_group(pid_t pgid, int sig) override { m_kills.push_back({pgid, sig}); }
  std::unique_ptr<shared::GroupWatch> watch_group(pid_t) override {
    return std::make_unique<NoWatch>();
  }
  std::unique_ptr<shared::RunSignals> handle_run_signals() override {
    return std::make_unique<FakeSignals>(*this);
  }
  const std::filesystem::path& root() const override { return m_root.path(); }
  std::expected<std::string, std::string> read_file(const std::string& path,
                                                    std::size_t max_bytes) override {
    return shared::read_file(under_root(path), max_bytes);
  }
  std::expected<std::vector<std::string>, std::string> list_dir(const std::string& path) override {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(under_root(path), ec))
      names.push_back(e.path().filename().string());
    if (ec)
      return std::unexpected(ec.message());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<shared::FileKind> file_kind(const std::string& path) override {
    std::error_code ec;
    const auto status = std::filesystem::status(under_root(path), ec);
    if (ec || !std::filesystem::exists(status))
      return std::nullopt;
    if (std::filesystem::is_regular_file(status))
      return shared::FileKind::Regular;
    if (std::filesystem::is_directory(status))
      return shared::FileKind::Directory;
    return shared::FileKind::Other;
  }
  std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                     std::string_view data) override {
    return shared::write_file_atomic(under_root(path), data);
  }
  std::chrono::system_clock::time_point wall_now() override { return m_wall + m_slept; }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::time_point{} + m_slept;
  }
  void sleep_for(std::chrono::milliseconds duration) override { m_slept += duration; }
  std::optional<std::string> env(shared::HostVar var) override {
    auto it = m_env.find(var);
    return it == m_env.end() ? std::nullopt : std::optional(it->second);
  }
  std::string host_name() override { return "fakehost"; }
  uid_t uid() override { return 0; }
  std::string kernel_release() override { return "6.1.0-fake"; }
  std::optional<int> available_cpu_count() override { return 4; }
  std::ostream& out() override { return m_out; }
  std::ostream& err() override { return m_err; }
  int terminal_fd() override { return m_terminal_fd.get(); }

 private:
  class FakeSignals;

  // A child whose output is already in its pipes (at most a pipe's capacity per stream).
  class FakeProcess final : public shared::Process {
   public:
    FakeProcess(FakeHost& host, pid_t pid, const shared::SpawnRequest& request, Reply reply)
        : m_host(host), m_pid(pid), m_reply(std::move(reply)) {
      if (request.stdout_mode == shared::StreamMode::Pipe)
        m_out = filled_pipe(m_reply.stdout_lines);
      if (request.stderr_mode == shared::StreamMode::Pipe)
        m_err = filled_pipe(m_reply.stderr_lines);
      if (request.stdin_mode == shared::StreamMode::Pipe)
        m_in = filled_pipe({});
    }
    pid_t pid() const override { return m_pid; }
    shared::UniqueFd& stdin_pipe() override { return m_in; }
    shared::UniqueFd& stdout_pipe() override { return m_out; }
    shared::UniqueFd& stderr_pipe() override { return m_err; }
    std::expected<shared::ExitStatus, std::string> wait() override {
      if (m_waited)
        return std::unexpected(std::string("No child processes"));
      m_waited = true;
      m_host.m_slept += m_reply.takes;
      if (m_reply.interrupt != 0)
        m_host.deliver(m_reply.interrupt);
      return shared::ExitStatus{.code = m_reply.exit_code, .signal = m_reply.signal};
    }

    pid_t detach() override {
      m_waited = true;
      m_host.m_detached[m_pid] = {.code = m_reply.exit_code, .signal = m_reply.signal};
      return m_pid;
    }

   private:
    static shared::UniqueFd filled_pipe(const std::vector<std::string>& lines) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
      shared::UniqueFd read_end(fds[0]), write_end(fds[1]);
      std::string text;
      for (const auto& line : lines)
        text += line + "\n";
      if (!shared::write_all(write_end.get(), text))
        throw std::runtime_error("fake output does not fit a pipe");
      return read_end;
    }

    FakeHost& m_host;
    pid_t m_pid;
    Reply m_reply;
    bool m_waited = false;
    shared::UniqueFd m_in, m_out, m_err;
  };

  class FakeSignals final : public shared::RunSignals {
   public:
    explicit FakeSignals(FakeHost& host) : m_host(host) { m_host.m_signals = this; }
    ~FakeSignals() override { m_host.m_signals = nullptr; }
    void arrive(int sig) {
      if (m_first == 0)
        m_first = sig;
      ++m_count;
      pass_on();
    }
    void forward_to(pid_t pgid) override {
      m_group = pgid;
      pass_on();
    }
    void stop_forwarding() override { m_group = 0; }
    void signal_group(int sig) const override {
      if (m_group > 0)
        m_host.kill_group(m_group, sig);
    }
    int first_signal() const override { return m_first; }
    bool escalated() const override { return m_count > 1; }

   private:
    void pass_on() {
      if (m_group <= 0 || m_count == 0)
        return;
      if (m_sent_to != m_group) {
        m_sent_to = m_group;
        m_host.kill_group(m_group, m_first);
      }
      if (m_count > 1)
        m_host.kill_group(m_group, SIGKILL);
    }
    FakeHost& m_host;
    pid_t m_group = 0;
    pid_t m_sent_to = 0;
    int m_first = 0;
    int m_count = 0;
  };

  struct NoWatch final : shared::GroupWatch {
    void dismiss() override {}
  };

  std::filesystem::path under_root(const std::string& path) const {
    return m_root.path() / std::filesystem::path(path).relative_path();
  }
  Reply next_reply(const std::string& program) {
    auto it = m_replies.find(program);
    if (it == m_replies.end() || it->second.empty())
      return Reply{};
    Reply r = it->second.front();
    if (it->second.size() > 1)
      it->second.pop_front();
    return r;
  }

  TempDir m_root;
  std::filesystem::path m_terminal;
  shared::UniqueFd m_terminal_fd;
  std::map<std::string, std::deque<Reply>> m_replies;
  std::map<shared::HostVar, std::string> m_env;
  std::vector<shared::SpawnRequest> m_spawned;
  std::vector<Kill> m_kills;
  std::map<pid_t, shared::ExitStatus> m_detached;
  std::ostringstream m_out, m_err;
  FakeSignals* m_signals = nullptr;
  pid_t m_next_pid = 70001;
  std::chrono::milliseconds m_slept{0};
  std::chrono::system_clock::time_point m_wall{std::chrono::seconds{1767225600}};  // 2026-01-01
};

}  // namespace tarnwell::testing
