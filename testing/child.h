#pragma once

// A child program for a test (a server double, Xvfb, a bus daemon), killed and
// reaped when dropped.
//
//   auto child = quillory_testing::Child::spawn({"dbus-daemon", "--session", "--print-address=5"}, {5});
//   if (!child) FAIL() << child.error();

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "testing/procfs.h"

namespace quillory_testing {

class Child {
 public:
  // Starts argv[0] from PATH. Descriptors in `keep_fds` stay open in the
  // child; every other descriptor of the test closes on exec.
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                 const std::vector<int>& keep_fds = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL if it has not gone within `grace`; reaps it.
  // Returns the wait status, or nothing if there was no child.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // Waits up to `limit` for the child to exit by itself.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Waits up to `limit` for `pid` to be gone (or a zombie); true if it went.
bool gone_within(pid_t pid, std::chrono::milliseconds limit);

// Makes this process the reaper of its orphaned descendants (they become its
// children when their parent exits), so end_children() can end them too.
void adopt_orphans();

// Ends every child of this process: SIGTERM, SIGKILL to those still running
// after `grace`, each reaped by its pid; repeated for children that were
// orphaned meanwhile. Returns how many were still running (zombies not
// counted). For the end of a test program: a Child still owned elsewhere
// would find its process gone.
int end_children(std::chrono::milliseconds grace);

// Reads one line from `fd` within `limit` (without the newline), or nothing.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit);

// What execve takes for `strings` (its argv or its envp): a pointer to each
// one's text and a final null. The strings must outlive it, unchanged.
inline std::vector<char*> exec_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace quillory_testing
