#pragma once

// The test CommandExecutor of the system family: answers each argument vector from a script and
// records every call, so command lines can be checked exactly without starting anything (a test
// that must start nothing checks that `calls()` stays empty).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/system_backends.hpp"

namespace tarnwell::testing {

using tarnwell::system::CaptureOutput;
using tarnwell::system::CommandExecutor;
using tarnwell::system::ExecError;

class ScriptedExecutor final : public CommandExecutor {
 public:
  enum class Op { Run, Capture, Spawn, SpawnGroup, TryReap, WaitChild };

  struct Call {
    Op op;
    std::vector<std::string> argv;  // empty for TryReap / WaitChild
    uint32_t pid = 0;               // TryReap / WaitChild
    bool operator==(const Call&) const = default;
  };

  // What one call answers: an ExecError, or a status with captured output (run / run_capture),
  // or a process id (run_spawn / spawn_group).
  struct Reply {
    int32_t status = 0;
    std::string stdout_text;
    uint32_t pid = 4242;
    std::optional<ExecError> error;
  };

  static Reply status(int32_t s, std::string out = "") {
    return Reply{s, std::move(out), 4242, {}};
  }
  static Reply fails(std::string message) {
    return Reply{0, "", 0, ExecError{ExecError::Kind::Execution, std::move(message)}};
  }

  // Queues replies for this exact argument vector; the last one repeats. Unscripted vectors answer
  // status 0 with no output (and pid 4242 for spawns).
  void on(const std::vector<std::string>& argv, std::vector<Reply> replies) {
    auto& q = m_replies[argv];
    q.insert(q.end(), replies.begin(), replies.end());
  }
  // Queues what `try_reap` of `pid` answers: nullopt = still running; the last one repeats.
  // Unscripted: running. `wait_child` answers the last queued status, else 0.
  void on_reap(uint32_t pid, std::vector<std::optional<int32_t>> replies) {
    auto& q = m_reaps[pid];
    q.insert(q.end(), replies.begin(), replies.end());
  }

  const std::vector<Call>& calls() const { return m_calls; }
  // The argument vectors of the recorded calls (TryReap / WaitChild left out).
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : m_calls)
      if (!c.argv.empty())
        out.push_back(c.argv);
    return out;
  }

  std::expected<int32_t, ExecError> run(const std::vector<std::string>& argv) override {
    Reply r = next(Op::Run, argv);
    if (r.error)
      return std::unexpected(*r.error);
    return r.status;
  }
  std::expected<CaptureOutput, ExecError> run_capture(
      const std::vector<std::string>& argv) override {
    Reply r = next(Op::Capture, argv);
    if (r.error)
      return std::unexpected(*r.error);
    return CaptureOutput{r.status, r.stdout_text};
  }
  std::expected<uint32_t, ExecError> run_spawn(const std::vector<std::string>& argv) override {
    Reply r = next(Op::Spawn, argv);
    if (r.error)
      return std::unexpected(*r.error);
    return r.pid;
  }
  std::expected<uint32_t, ExecError> spawn_group(const std::vector<std::string>& argv) override {
    Reply r = next(Op::SpawnGroup, argv);
    if (r.error)
      return std::unexpected(*r.error);
    return r.pid;
  }
  std::expected<std::optional<int32_t>, ExecError> try_reap(uint32_t pid) override {
    m_calls.push_back(Call{Op::TryReap, {}, pid});
    auto& q = m_reaps[pid];
    if (q.empty())
      return std::optional<int32_t>();
    auto r = q.front();
    if (q.size() > 1)
      q.pop_front();
    return r;
  }
  std::expected<int32_t, ExecError> wait_child(uint32_t pid) override {
    m_calls.push_back(Call{Op::WaitChild, {}, pid});
    auto& q = m_reaps[pid];
    return !q.empty() && q.back() ? *q.back() : 0;
  }

 private:
  Reply next(Op op, const std::vector<std::string>& argv) {
    m_calls.push_back(Call{op, argv, 0});
    auto it = m_replies.find(argv);
    if (it == m_replies.end() || it->second.empty())
      return Reply{};
    Reply r = it->second.front();
    if (it->second.size() > 1)
      it->second.pop_front();
    return r;
  }

  std::map<std::vector<std::string>, std::deque<Reply>> m_replies;
  std::map<uint32_t, std::deque<std::optional<int32_t>>> m_reaps;
  std::vector<Call> m_calls;
};

}  // namespace tarnwell::testing
