#pragma once

// What /proc says about a process a test started (or the test itself): its
// threads' names, the processes below it, whether one still runs.
//
//   auto threads = quillory_testing::thread_names(pid);   // {"quillory", "rt-w0", …}
//   for (pid_t c : quillory_testing::descendants(pid)) EXPECT_TRUE(eventually([&] { return !process_alive(c); }));

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testing/files.h"

namespace quillory_testing {

// The names of the threads of `pid` (comm, without its newline); empty once
// the process is gone.
inline std::vector<std::string> thread_names(pid_t pid = ::getpid()) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

// The children of `pid` (of any of its threads), zombies included.
inline std::vector<pid_t> children(pid_t pid = ::getpid()) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(
           std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream list(slurp(task.path() / "children"));
    for (pid_t c; list >> c;) out.push_back(c);
  }
  return out;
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

// True while `pid` exists and has not ended (a zombie has ended).
inline bool process_alive(pid_t pid) {
  const std::string stat = slurp(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace quillory_testing
