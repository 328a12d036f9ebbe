/*
 * Records which CPU each thread of a process tree is on. A background thread reads /proc stat
 * files at a fixed rate and counts, per thread, the samples seen on each CPU. The tree is found by
 * walking parent links from an ancestor pid. Calls go construct, start, stop (the destructor also
 * stops), then threads() or own_threads(). The free functions judge those counts against the load
 * and measurement CPU sets, returning violations, warnings, a JSON document and a summary line.
 * Each thread is classed as load, measurement or other from its process name, and that class
 * decides which CPUs count as misplaced for it.
 */
#include "runner_impl/cpu_residency.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <set>

#include <fmt/format.h>

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;

namespace {

// Stat files are short; one read() and no stream machinery keeps a 64-thread sample cheap.
std::optional<std::string> read_small(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a tool forked while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::array<char, 1024> buf{};
  // One read of up to 1024 bytes; a longer file is cut short, and a cut stat line then lacks field
  // 39, so parse_task_stat refuses it. Zero bytes or an error gives nullopt.
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0)
    return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Numeric entries of a directory (processes of /proc, threads of /proc/PID/task).
std::vector<pid_t> numeric_entries(const std::string& dir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    pid_t id = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    // Only names that are wholly a positive number pass, so ".", ".." and named entries are
    // skipped.
    if (ec == std::errc() && p == name.data() + name.size() && id > 0)
      out.push_back(id);
  }
  ::closedir(d);
  return out;
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

std::string cpu_counts_text(const std::map<int32_t, uint64_t>& cpus) {
  std::string out;
  // Example: {0:12, 3:4} gives "0:12,3:4", with CPUs ascending as the map orders them.
  for (const auto& [cpu, n] : cpus)
    out += fmt::format("{}{}:{}", out.empty() ? "" : ",", cpu, n);
  return out;
}

// A rate rounded to a tenth, or null when there is none.
nlohmann::ordered_json rate_json(const std::optional<double>& rate) {
  if (!rate)
    return nullptr;
  // Example: 9.96 becomes 10.0 and 9.94 becomes 9.9.
  return std::round(*rate * 10) / 10;
}

shared::CpuSet keys(const std::map<int32_t, uint64_t>& cpus) {
  shared::CpuSet out;
  // The map's ordering makes the result ascending, as format_cpu_range callers and the binary
  // search in contains expect.
  for (const auto& [cpu, n] : cpus)
    out.push_back(cpu);
  return out;
}

}  // namespace

std::string_view thread_role_name(ThreadRole role) {
  switch (role) {
    case ThreadRole::Load:
      return "load";
    case ThreadRole::Measurement:
      return "measurement";
    case ThreadRole::Other:
      return "other";
  }
  // Reached only for a value outside the three enumerators.
  return "other";
}

ThreadRole classify_process(std::string_view name) {
  // Measurement tools match by prefix and are tested first, so a name matching one of them is
  // never classed by the plumbing list below.
  if (starts_with_any(name, {"cyclictest", "cyclicdeadline", "rtla", "timerlat", "osnoise", "oslat",
                             "hwlatdetect", "signaltest", "pmqtest", "ptsematest", "svsematest",
                             "sigwaittest"})) {
    return ThreadRole::Measurement;
  }
  static const std::set<std::string_view> k_plumbing = {
      "perf", "rteval", "tarnwell", "sh", "bash", "dash", "env", "timeout", "taskset", "sos"};
  // Plumbing names must match exactly, except the python prefix (python3 counts), so a name like
  // "bashx" is classed as load.
  if (k_plumbing.contains(name) || name.starts_with("python"))
    return ThreadRole::Other;
  // Every other process in the tree, known or not, counts as load.
  return ThreadRole::Load;
}

std::optional<TaskStat> parse_task_stat(std::string_view line) {
  const std::size_t open = line.find('(');
  // rfind takes the last ')' so a name that itself contains ')' stays whole: "42 (a) b) S 1 ..."
  // gives comm "a) b".
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  TaskStat st;
  st.comm = std::string(line.substr(open + 1, close - open - 1));
  // Fields after the comm start with field 3 (state).
  std::string_view rest = line.substr(close + 1);
  // field starts at 2 (the comm) and is bumped before each word, so the first word after ')' is
  // field 3 (state), then field 4 (parent pid) and field 39 (the CPU last run on).
  int field = 2;
  std::size_t pos = 0;
  bool have_ppid = false;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ')
      ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos)
      end = rest.size();
    // Happens only when trailing spaces end the line; it stops the scan with no field 39 found.
    if (end == pos)
      break;
    ++field;
    const std::string_view word = rest.substr(pos, end - pos);
    if (field == 4) {
      have_ppid =
          std::from_chars(word.data(), word.data() + word.size(), st.ppid).ec == std::errc();
    } else if (field == 39) {
      if (std::from_chars(word.data(), word.data() + word.size(), st.processor).ec != std::errc())
        return std::nullopt;
      // Parsing stops at field 39; a line whose parent pid did not parse is refused even when it
      // has a CPU.
      return have_ppid ? std::optional<TaskStat>(st) : std::nullopt;
    }
    pos = end;
  }
  return std::nullopt;
}

CpuResidencySampler::CpuResidencySampler(fs::path proc_root, pid_t ancestor, unsigned hz)
    : m_root(std::move(proc_root)), m_ancestor(ancestor), m_hz(hz == 0 ? 1 : hz) {}

CpuResidencySampler::~CpuResidencySampler() {
  // Stopping joins the sampling thread before the members it uses are destroyed.
  stop();
}

void CpuResidencySampler::rescan_processes() {
  const std::string root = m_root.string();
  // Maps each parent pid to the (pid, name) of its children, built from every readable /proc entry
  // in one pass and then walked breadth-first from the ancestor.
  std::map<pid_t, std::vector<std::pair<pid_t, std::string>>> children;
  for (pid_t pid : numeric_entries(root)) {
    auto text = read_small(fmt::format("{}/{}/stat", root, pid));
    if (!text)
      continue;
    if (auto st = parse_task_stat(*text))
      children[st->ppid].emplace_back(pid, st->comm);
  }
  // The list is rebuilt on each rescan, so exited processes drop out while their counts in
  // m_threads remain.
  m_processes.clear();
  // The ancestor (tarnwell) is watched as well: its threads on a measurement CPU disturb it too.
  if (auto text = read_small(fmt::format("{}/{}/stat", root, m_ancestor))) {
    if (auto st = parse_task_stat(*text))
      m_processes.emplace_back(m_ancestor, st->comm);
  }
  std::deque<pid_t> queue{m_ancestor};
  // seen stops a pid that is reached twice from being listed or walked again.
  std::set<pid_t> seen{m_ancestor};
  while (!queue.empty()) {
    const pid_t parent = queue.front();
    queue.pop_front();
    auto it = children.find(parent);
    if (it == children.end())
      continue;
    for (const auto& [pid, comm] : it->second) {
      if (!seen.insert(pid).second)
        continue;
      m_processes.emplace_back(pid, comm);
      queue.push_back(pid);
    }
  }
}

void CpuResidencySampler::sample_once(bool rescan) {
  if (rescan)
    rescan_processes();
  const std::string root = m_root.string();
  const auto now = std::chrono::steady_clock::now();
  for (auto& [pid, comm] : m_processes) {
    // try_emplace records the first time a pid is met and keeps that time on later passes; a
    // process younger than m_grace is not sampled yet.
    const auto first = m_first_seen.try_emplace(pid, now).first->second;
    if (now - first < m_grace)
      continue;
    // The process's name can change after exec (a shell or taskset becoming the tool).
    if (auto text = read_small(fmt::format("{}/{}/stat", root, pid))) {
      if (auto st = parse_task_stat(*text))
        comm = st->comm;
    }
    sample_threads(pid, comm, now);
  }
  // Counts passes, not thread readings.
  ++m_samples;
}

void CpuResidencySampler::sample_threads(pid_t pid, const std::string& comm,
                                         std::chrono::steady_clock::time_point now) {
  const std::string root = m_root.string();
  // Seconds since m_epoch; first_seen and last_seen store it, and achieved_rate uses their
  // difference.
  const double at = std::chrono::duration<double>(now - m_epoch).count();
  for (pid_t tid : numeric_entries(fmt::format("{}/{}/task", root, pid))) {
    auto text = read_small(fmt::format("{}/{}/task/{}/stat", root, pid, tid));
    if (!text)
      continue;
    auto st = parse_task_stat(*text);
    // A thread whose stat is unreadable, unparsable or has a negative CPU gets no sample this
    // pass.
    if (!st || st->processor < 0)
      continue;
    // Keyed by (pid, tid), so a thread keeps one record across passes and gains one count per pass
    // on the CPU it was on.
    auto [slot, added] = m_threads.try_emplace({pid, tid});
    ThreadResidency& t = slot->second;
    if (added)
      t.first_seen = at;
    t.last_seen = at;
    t.pid = pid;
    t.tid = tid;
    // The process's current name is preferred; the thread's own name stands in when that is empty,
    // and the role follows whichever is used.
    t.process = comm.empty() ? st->comm : comm;
    t.thread = st->comm;
    t.role = classify_process(t.process);
    ++t.cpus[st->processor];
  }
}

void CpuResidencySampler::loop() {
  // Example: hz 7 gives a period of 142857 µs, as the integer division drops the remainder.
  const auto period = std::chrono::microseconds(1'000'000 / m_hz);
  auto next = std::chrono::steady_clock::now();
  uint64_t tick = 0;
  // The lock guards only m_stopping and the wait; sample_once runs with it released, so stop() can
  // set the flag during a pass.
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    lock.unlock();
    // Processes are looked for on every tick of the first second (a tool forks its workers
    // early), then once a second: the /proc walk costs more than sampling known threads.
    sample_once(tick < m_hz || tick % m_hz == 0);
    ++tick;
    lock.lock();
    // next advances by whole periods from the start, so sampling time does not shift the schedule;
    // after an overrun the deadline is already past and the wait returns at once.
    next += period;
    // The predicate ends the wait as soon as stop() sets the flag, instead of at the next
    // deadline.
    m_wake.wait_until(lock, next, [this] { return m_stopping; });
  }
}

void CpuResidencySampler::start() {
  std::lock_guard lock(m_mutex);
  // A start while the thread already runs does nothing.
  if (m_thread.joinable())
    return;
  m_stopping = false;
  m_thread = std::thread([this] { loop(); });
}

void CpuResidencySampler::stop() {
  {
    std::lock_guard lock(m_mutex);
    // The flag is set under the lock, so the loop cannot check it and then begin waiting after the
    // notify has gone out.
    m_stopping = true;
  }
  m_wake.notify_all();
  // The joinable check lets the destructor call stop() again after an explicit stop.
  if (m_thread.joinable())
    m_thread.join();
}

std::vector<ThreadResidency> CpuResidencySampler::own_threads() const {
  std::vector<ThreadResidency> out;
  // Only the ancestor's own threads, not those of its descendants.
  for (const auto& [key, t] : m_threads)
    if (key.first == m_ancestor)
      out.push_back(t);
  return out;
}

std::vector<ThreadResidency> CpuResidencySampler::threads() const {
  std::vector<ThreadResidency> out;
  out.reserve(m_threads.size());
  for (const auto& [key, t] : m_threads)
    out.push_back(t);
  return out;
}

namespace {

bool contains(const shared::CpuSet& set, int32_t cpu) {
  // binary_search requires `set` to be sorted ascending.
  return std::binary_search(set.begin(), set.end(), cpu);
}

// A load or helper thread on a measurement-only CPU, or a measurement thread outside the
// measurement CPUs.
bool misplaced(ThreadRole role, int32_t cpu, const shared::CpuSet& load,
               const shared::CpuSet& measurement) {
  const bool in_measurement = contains(measurement, cpu);
  // A measurement thread is misplaced only when measurement CPUs are given; with none, no CPU
  // counts as outside them.
  if (role == ThreadRole::Measurement)
    return !measurement.empty() && !in_measurement;
  // Example: load 0-3 and measurement 2-5; a load thread on CPU 4 is misplaced, while on CPU 2 it
  // is not, because that CPU is also a load CPU.
  return in_measurement && !contains(load, cpu);
}

std::string_view role_label(ThreadRole role) {
  // Other is shown as "helper" in warnings, while JSON keeps the name from thread_role_name.
  return role == ThreadRole::Other ? "helper" : thread_role_name(role);
}

}  // namespace

std::optional<double> achieved_rate(const std::vector<ThreadResidency>& threads, unsigned hz) {
  if (threads.empty() || hz == 0)
    return std::nullopt;
  const double period = 1.0 / hz;
  double sum = 0;
  std::size_t counted = 0;
  for (const auto& t : threads) {
    uint64_t n = 0;
    for (const auto& [cpu, k] : t.cpus)
      n += k;
    if (n == 0)
      continue;
    // Adding one period counts the interval of the first sample. Example: 21 samples over 2.0 s at
    // 10 Hz gives 21 / 2.1 = 10 per second. Threads with no samples stay out of the average.
    sum += static_cast<double>(n) / (std::max(0.0, t.last_seen - t.first_seen) + period);
    ++counted;
  }
  if (counted == 0)
    return std::nullopt;
  return sum / static_cast<double>(counted);
}

shared::CpuSet residency_violations(const std::vector<ThreadResidency>& threads,
                                    const shared::CpuSet& load, const shared::CpuSet& measurement) {
  std::set<int32_t> cpus;
  for (const auto& t : threads) {
    // A measurement thread outside its CPUs gets a warning but does not make a CPU a violation.
    if (t.role == ThreadRole::Measurement)
      continue;
    for (const auto& [cpu, n] : t.cpus) {
      if (misplaced(t.role, cpu, load, measurement))
        cpus.insert(cpu);
    }
  }
  // The std::set leaves the CPUs sorted and unique.
  return shared::CpuSet(cpus.begin(), cpus.end());
}

std::vector<std::string> residency_warnings(const std::vector<ThreadResidency>& threads,
                                            const shared::CpuSet& load,
                                            const shared::CpuSet& measurement, unsigned hz) {
  std::vector<std::string> out;
  // Example: at 100 Hz an achieved rate of 40 warns and 50 does not.
  if (const auto rate = achieved_rate(threads, hz); rate && *rate * 2 < hz) {
    out.push_back(fmt::format(
        "WARNING: residency: sampled {:.1f} times a second per thread, less than half the "
        "requested {} Hz (CPU_RESIDENCY_HZ): short visits to other CPUs may have been missed",
        *rate, hz));
  }
  for (const auto& t : threads) {
    shared::CpuSet bad;
    uint64_t bad_samples = 0;
    uint64_t all_samples = 0;
    for (const auto& [cpu, n] : t.cpus) {
      all_samples += n;
      if (misplaced(t.role, cpu, load, measurement)) {
        bad.push_back(cpu);
        bad_samples += n;
      }
    }
    if (bad.empty())
      continue;
    // Load and helper threads are reported for landing on measurement CPUs, measurement threads
    // for leaving them.
    if (t.role != ThreadRole::Measurement) {
      out.push_back(fmt::format(
          "WARNING: residency: {} thread {} of {} (pid {}, tid {}) seen on measurement CPUs {} "
          "in {} of {} samples",
          role_label(t.role), t.thread, t.process, t.pid, t.tid, shared::format_cpu_range(bad),
          bad_samples, all_samples));
    } else {
      out.push_back(fmt::format(
          "WARNING: residency: measurement thread {} of {} (pid {}, tid {}) seen outside the "
          "measurement CPUs on {} in {} of {} samples",
          t.thread, t.process, t.pid, t.tid, shared::format_cpu_range(bad), bad_samples,
          all_samples));
    }
  }
  return out;
}

nlohmann::ordered_json residency_json(const std::vector<ThreadResidency>& threads, uint64_t samples,
                                      unsigned hz, const shared::CpuSet& load,
                                      const shared::CpuSet& measurement) {
  using nlohmann::ordered_json;
  struct Process {
    ThreadRole role = ThreadRole::Other;
    std::set<std::pair<pid_t, pid_t>> threads;
    std::map<int32_t, uint64_t> cpus;
  };
  std::map<std::string, Process> by_name;
  ordered_json thread_list = ordered_json::array();
  for (const auto& t : threads) {
    Process& p = by_name[t.process];
    // One entry per process name: processes sharing a name across pids are merged, and the role is
    // the last thread's, which comes from the same name.
    p.role = t.role;
    // Threads are counted as distinct (pid, tid) pairs, so the merged entry counts every thread
    // once.
    p.threads.insert({t.pid, t.tid});
    ordered_json cpus = ordered_json::object();
    for (const auto& [cpu, n] : t.cpus) {
      p.cpus[cpu] += n;
      cpus[std::to_string(cpu)] = n;
    }
    // Each thread's own rate comes from passing it alone as a one-element list.
    const auto rate = achieved_rate({t}, hz);
    thread_list.push_back(ordered_json{{"pid", t.pid},
                                       {"tid", t.tid},
                                       {"process", t.process},
                                       {"thread", t.thread},
                                       {"role", thread_role_name(t.role)},
                                       {"samples_per_second", rate_json(rate)},
                                       {"cpus", std::move(cpus)}});
  }
  ordered_json processes = ordered_json::object();
  for (const auto& [name, p] : by_name) {
    ordered_json cpus = ordered_json::object();
    for (const auto& [cpu, n] : p.cpus)
      cpus[std::to_string(cpu)] = n;
    processes[name] = ordered_json{{"role", thread_role_name(p.role)},
                                   {"threads", p.threads.size()},
                                   {"cpu_list", shared::format_cpu_range(keys(p.cpus))},
                                   {"cpus", std::move(cpus)}};
  }
  ordered_json doc;
  doc["version"] = 1;
  doc["rate_hz"] = hz;
  doc["achieved_hz"] = rate_json(achieved_rate(threads, hz));
  doc["samples"] = samples;
  doc["cpus"] = {{"load", shared::format_cpu_range(load)},
                 {"measurement", shared::format_cpu_range(measurement)}};
  doc["processes"] = std::move(processes);
  doc["threads"] = std::move(thread_list);
  // Warnings and violations are computed from the same thread list and CPU sets as the counts
  // above, so the document agrees with itself.
  doc["warnings"] = residency_warnings(threads, load, measurement, hz);
  doc["violations"] = shared::format_cpu_range(residency_violations(threads, load, measurement));
  return doc;
}

void add_runner_residency(nlohmann::ordered_json& doc, const std::vector<ThreadResidency>& own) {
  using nlohmann::ordered_json;
  std::map<int32_t, uint64_t> all;
  ordered_json thread_list = ordered_json::array();
  for (const auto& t : own) {
    ordered_json cpus = ordered_json::object();
    for (const auto& [cpu, n] : t.cpus) {
      all[cpu] += n;
      cpus[std::to_string(cpu)] = n;
    }
    thread_list.push_back(ordered_json{{"tid", t.tid}, {"cpus", std::move(cpus)}});
  }
  ordered_json cpus = ordered_json::object();
  for (const auto& [cpu, n] : all)
    cpus[std::to_string(cpu)] = n;
  // The pid is the first thread's, or 0 when no thread of the runner was seen.
  doc["runner"] = ordered_json{{"pid", own.empty() ? 0 : own.front().pid},
                               {"threads", own.size()},
                               {"cpu_list", shared::format_cpu_range(keys(all))},
                               {"cpus", std::move(cpus)},
                               {"thread_cpus", std::move(thread_list)}};
}

std::string residency_summary_line(const std::vector<ThreadResidency>& threads, uint64_t samples,
                                   unsigned hz) {
  std::map<std::string, std::map<int32_t, uint64_t>> by_name;
  for (const auto& t : threads) {
    for (const auto& [cpu, n] : t.cpus)
      by_name[t.process][cpu] += n;
  }
  std::string parts;
  for (const auto& [name, cpus] : by_name)
    parts += fmt::format("{}{} on {}", parts.empty() ? "" : "; ", name, cpu_counts_text(cpus));
  const auto rate = achieved_rate(threads, hz);
  return fmt::format("INFO: CPU residency: {} samples at {} Hz{}, {} threads: {}", samples, hz,
                     rate ? fmt::format(" (achieved {:.1f} per second per thread)", *rate) : "",
                     threads.size(), parts.empty() ? "(no threads seen)" : parts);
}

std::expected<unsigned, std::string> parse_residency_hz(std::string_view text) {
  unsigned hz = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), hz);
  // from_chars for an unsigned value takes no sign, so "-1" and "+5" are refused, as are overflow
  // and trailing text; 0 is accepted.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || hz > 1000) {
    return std::unexpected(fmt::format(
        "WARNING: CPU_RESIDENCY_HZ '{}' is not a whole number from 0 to 1000; CPU residency "
        "sampling is off",
        text));
  }
  return hz;
}

}  // namespace tarnwell::runner_impl
