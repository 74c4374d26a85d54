#pragma once

// A test's hostile side as another local user: a forked child that becomes
// that user (its uid as gid, no supplementary groups) and runs a function
// whose text comes back to the test. The test runs as root to do this.
//
//   QUILLORY_REQUIRE(::geteuid() == 0, "becoming another user needs root");
//   const std::string seen = quillory_testing::run_as(quillory_testing::kOtherUser, [&] {
//     return quillory_testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
//   });
//
// The child is a fork of a process with threads: `fn` should keep to system
// calls and plain library code (no logging, no runtime of the parent's, no
// lock another thread may have held) and ends with _exit, never returning
// into the test.

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

namespace quillory_testing {

// A user id of no one on the machine, other than the test's.
inline constexpr std::uint32_t kOtherUser = 1001;

// Runs `fn` in a forked child as `uid` and returns what it returned;
// "<cannot become N>" when the child could not drop to `uid`, "<died>" when
// it did not end normally.
inline std::string run_as(std::uint32_t uid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid < 0) return "<fork>";
  if (pid == 0) {
    ::close(p[0]);
    const bool became = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
    const std::string result = became ? fn() : "<cannot become " + std::to_string(uid) + ">";
    for (std::size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(p[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "<died>";
  return result;
}

}  // namespace quillory_testing
