#pragma once

// What /proc says about a process a test started (or the test itself): its
// threads' names, the processes below it, whether one still runs, its
// processor time, the UDP sockets of its network namespace, its descriptor
// limit.
//
//   auto threads = quillory_testing::thread_names(pid);   // {"quillory", "rt-w0", …}
//   auto ticks = quillory_testing::cpu_ticks(pid);         // user + system, waited-for children's too
//   for (pid_t c : quillory_testing::descendants(pid)) EXPECT_TRUE(eventually([&] { return !process_alive(c); }));
//   for (pid_t p : quillory_testing::process_tree(pid)) …  // pid first, then its descendants
//   for (const auto& s : quillory_testing::udp_sockets(pid)) if (s.port == 1900) …
//   auto files = quillory_testing::open_files_limit(pid);  // {soft, hard}

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/files.h"

namespace quillory_testing {

// The names of the threads of `pid` (comm, without its newline); empty once
// the process is gone. The kernel lists a task folder by position, so a
// thread that ends during the listing can hide one that runs on: the list
// is read until two readings in a row agree.
inline std::vector<std::string> thread_names(pid_t pid = ::getpid()) {
  const auto read_once = [task_dir = std::filesystem::path("/proc") / std::to_string(pid) / "task"] {
    std::vector<std::pair<std::string, std::string>> tasks;  // (tid, name)
    std::error_code ec;
    for (std::filesystem::directory_iterator it(task_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = slurp(it->path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      tasks.emplace_back(it->path().filename().string(), std::move(name));
    }
    std::sort(tasks.begin(), tasks.end());
    return tasks;
  };
  auto tasks = read_once();
  for (int tries = 0; tries < 100; ++tries) {
    auto again = read_once();
    const bool settled = again == tasks;
    tasks = std::move(again);
    if (settled) break;
  }
  std::vector<std::string> names;
  for (auto& [tid, name] : tasks) names.push_back(std::move(name));
  return names;
}

// The parent of the process of a /proc entry (field 4 of its stat line);
// none once it is gone.
inline std::optional<pid_t> parent_of(const std::filesystem::path& proc_entry) {
  const std::string stat = slurp(proc_entry / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// The children of `pid` (of any of its threads), zombies included. Read from
// every process's parent id: /proc lists a child under the thread that
// forked it, and walking those lists while threads start and end can miss one.
inline std::vector<pid_t> children(pid_t pid = ::getpid()) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(entry.path()) == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The number after `name` ("VmRSS:", "Pss:") on its line of a /proc status or
// smaps_rollup text, in kB; 0 without that line.
inline long field_kib(const std::string& text, const char* name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::strtol(line.c_str() + std::strlen(name), nullptr, 10);
  }
  return 0;
}

// Every process below `pid`: its children, theirs, and so on.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children(p)) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// `pid` itself, then every process below it.
inline std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (pid_t c : descendants(pid)) out.push_back(c);
  return out;
}

// True while `pid` exists and has not ended (a zombie has ended).
inline bool process_alive(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The processor time `pid` has used, user and system, in clock ticks, with
// that of the children it has waited for: a child that ran and ended between
// two readings of a tree counts in its parent. None once the process is gone.
inline std::optional<long long> cpu_ticks(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The command name in parentheses may hold spaces: the fields are counted
  // from its end (the state is field 3; utime, stime, cutime, cstime 14–17).
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  long long sum = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i >= 14) sum += std::strtoll(field.c_str(), nullptr, 10);
  }
  return sum;
}

// One IPv4 UDP socket of a network namespace (a row of /proc/<pid>/net/udp).
struct UdpSocket {
  std::string local;     // the local address and port as the table writes them, "0100007F:0B54"
  std::uint16_t port = 0;
  unsigned long queued = 0;  // bytes waiting in its receive queue
};

// The IPv4 UDP sockets of the network namespace `pid` is in; empty once the
// process is gone.
inline std::vector<UdpSocket> udp_sockets(pid_t pid = ::getpid()) {
  std::vector<UdpSocket> out;
  std::istringstream table(slurp(std::filesystem::path("/proc") / std::to_string(pid) / "net" / "udp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.rfind(':');
    const auto queue_colon = queues.find(':');
    if (colon == std::string::npos || queue_colon == std::string::npos) continue;
    out.push_back(UdpSocket{local, static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
                            std::stoul(queues.substr(queue_colon + 1), nullptr, 16)});
  }
  return out;
}

// The soft and hard limits of open descriptors of `pid` (the "Max open files"
// row of /proc/<pid>/limits, as written there); none once it is gone.
inline std::optional<std::pair<std::string, std::string>> open_files_limit(pid_t pid = ::getpid()) {
  std::istringstream table(slurp(std::filesystem::path("/proc") / std::to_string(pid) / "limits"));
  constexpr std::string_view kRow = "Max open files";
  for (std::string line; std::getline(table, line);) {
    if (!line.starts_with(kRow)) continue;
    std::istringstream fields(line.substr(kRow.size()));
    std::string soft, hard;
    if (fields >> soft >> hard) return std::pair{soft, hard};
  }
  return std::nullopt;
}

}  // namespace quillory_testing
