#include "runner_impl/runner_context.hpp"

#include <cerrno>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "runner_impl/app_config_editor.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"

namespace tarnwell::runner_impl {

namespace {

// One open/write/close per message so the tool's echo threads can append between messages.
// The line goes out in a single write so it is never split by another appender. Error: the
// system's text.
std::expected<void, std::string> append_line(const std::string& path, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  return shared::append_file(path, line);
}

}  // namespace

shared::MessageSink make_log_function(std::string log_file, std::ostream& out,
                                      std::shared_ptr<RunWrites> writes) {
  return [path = std::move(log_file), &out, writes = std::move(writes)](std::string_view message) {
    auto appended = append_line(path, message);
    // The loss is said once, on the terminal only (the file is what failed).
    if (!appended && writes && writes->record(path, appended.error())) {
      out << fmt::format("WARNING: Could not write to the log file {}: {}", path, appended.error())
          << '\n';
    }
    out << message << '\n' << std::flush;
  };
}

ApplyConfigOpsFn make_apply_config_ops(shared::MessageSink log, bool plan_only) {
  return
      [log = std::move(log), plan_only](const std::string& path, const std::vector<ConfigOp>& ops) {
        apply_ops_to_file_standalone(path, ops, log, plan_only);
      };
}

RunnerContext make_runner_context(std::string run_dir, std::string analysis_dir,
                                  std::string configs_dir, std::string log_file,
                                  std::string data_dir_name, shared::EnvMap env, std::ostream& out,
                                  std::shared_ptr<RunWrites> writes) {
  const bool plan_only = shared::env_flag(env, "PLAN_ONLY");
  shared::MessageSink log = make_log_function(log_file, out, std::move(writes));
  ApplyConfigOpsFn apply = make_apply_config_ops(log, plan_only);
  return RunnerContext{
      .run_dir = std::move(run_dir),
      .analysis_dir = std::move(analysis_dir),
      .configs_dir = std::move(configs_dir),
      .log_file = std::move(log_file),
      .data_dir_name = std::move(data_dir_name),
      .log = std::move(log),
      .apply_config_ops = std::move(apply),
      .env = std::move(env),
      .plan_only = plan_only,
  };
}

}  // namespace tarnwell::runner_impl
