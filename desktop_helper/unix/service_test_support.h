#pragma once

// For tests that run quillory-service: a private mount namespace with the
// daemon's files of its own (tmpfs over /run and /var/lib/quillory, a seat
// file, service.conf naming this test program, an /etc/group), the daemon as
// a child with its output collected, and clients as forked children that drop
// to a chosen user and groups, or as processes of their own whose connection
// the test speaks on (PeerProcess). Test programs using it are NETNS, so the
// daemon's sockets live in a network namespace of their own too.
//
// Everything here runs on the test's main thread (the namespace belongs to
// it and to what it forks).

#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/magic.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include "base/short_names.h"
#include "desktop_helper/unix/socket.h"
#include "testing/mountns.h"
#include "testing/sanitizer.h"

namespace quillory_desktop_helper::testing {

inline constexpr std::uint32_t kUser = 1000;
inline constexpr std::uint32_t kWheel = 10;
inline constexpr const char kGroups[] = "root:x:0:\nwheel:x:10:\nusers:x:100:\nsudo-ish:x:27:\n";

inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline bool is_tmpfs(const char* path) {
  struct statfs st{};
  return ::statfs(path, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

inline std::expected<void, std::string> write_seat(const std::string& text) {
  return quillory_testing::place_file("/run/systemd/seats/seat0", text);
}

inline std::expected<void, std::string> write_conf(const std::string& text, mode_t mode = 0644) {
  return quillory_testing::place_file("/etc/quillory/service.conf", text, mode);
}

// The daemon's world: call first in a test; nothing it does reaches outside.
inline std::expected<void, std::string> enter_service_namespace(std::optional<std::uint32_t> seat_uid) {
  namespace t = quillory_testing;
  if (auto r = t::enter_private_mountns(); !r) return r;
  if (auto r = t::mount_tmpfs("/run"); !r) return r;
  if (auto r = t::mount_tmpfs("/var/lib/quillory", 0700); !r) return r;
  if (auto r = write_conf("# test\nallow_exe=" + self_exe() + "\n"); !r) return r;
  if (auto r = t::place_file("/etc/group", kGroups); !r) return r;
  if (seat_uid)
    if (auto r = write_seat(fmt::format("# seat\nACTIVE=c1\nACTIVE_UID={}\n", *seat_uid)); !r) return r;
  // The daemon writes under these two: refuse to go on unless both are ours.
  if (!is_tmpfs("/run") || !is_tmpfs("/var/lib/quillory")) return std::unexpected("the daemon's paths are not private");
  return {};
}

// The daemon's DRM devices: an empty /dev/dri of its own, holding a file
// that stands for card0 when `card` (the KMS stand-in of testing/kms_ffmpeg.h
// never opens it). Call after enter_service_namespace.
inline std::expected<void, std::string> place_dri(bool card) {
  if (auto r = quillory_testing::mount_tmpfs("/dev/dri"); !r) return r;
  if (card && !std::ofstream("/dev/dri/card0")) return std::unexpected("cannot make /dev/dri/card0");
  return {};
}

struct Output {
  int status = -1;  // wait status
  std::string out, err;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// Drops the calling (forked) process to `uid` with `groups`; false on failure.
inline bool become(std::uint32_t uid, const std::vector<gid_t>& groups) {
  if (::setgroups(groups.size(), groups.data()) != 0) return false;
  if (uid == 0) return true;
  return ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// A copy of the program `path` that every user may run, in `folder` under
// the namespace's own /tmp: the tree it was built in may lie in a folder only
// its owner can enter (under /root, or made by mktemp -d). The same folder
// and program again give the same copy.
inline std::expected<std::filesystem::path, std::string> reachable_copy(const std::filesystem::path& path,
                                                                       const std::string& folder = "programs") {
  const fs::path dir = fs::path("/tmp/reachable") / folder;
  const fs::path copy = dir / path.filename();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir.parent_path(), fs::perms(0755), ec);
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (!ec) fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms(0755), ec);
  if (ec) return std::unexpected(fmt::format("copy {} to {}: {}", path.string(), dir.string(), ec.message()));
  return copy;
}

// Runs `argv` to its end as `uid`, with `env` added ("NAME=value") and, when
// given, `input` as its standard input (a file read to its end, so a
// program that reads only part of it never blocks the test). For another
// user than root the program runs from its reachable_copy.
inline Output run_program(std::vector<std::string> argv, std::uint32_t uid = 0,
                          const std::vector<std::string>& env = {},
                          const std::optional<std::string>& input = std::nullopt) {
  if (uid != 0) {
    auto copy = reachable_copy(argv.at(0));
    if (!copy) {
      Output failed;
      failed.err = copy.error();
      return failed;
    }
    argv[0] = copy->string();
  }
  int in = -1;
  if (input) {
    in = ::memfd_create("stdin", MFD_CLOEXEC);
    if (in < 0 || ::write(in, input->data(), input->size()) != static_cast<ssize_t>(input->size()) ||
        ::lseek(in, 0, SEEK_SET) != 0)
      return {};
  }
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!become(uid, {})) ::_exit(126);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (in >= 0) ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  Output o;
  std::thread errs([&] { o.err = read_all(err[0]); });
  o.out = read_all(out[0]);
  errs.join();
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &o.status, 0);
  return o;
}

// Runs `fn` in a forked child as `uid` with `groups` and returns what it
// returned ("<cannot drop privileges>" or "<died>" when it could not).
inline std::string run_as(std::uint32_t uid, const std::vector<gid_t>& groups, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string result = become(uid, groups) ? fn() : "<cannot drop privileges>";
    (void)::write(p[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string result = read_all(p[0]);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "<died>";
  return result;
}

// Copies the socket peer program where another user may run it and allows
// the copy, next to this test program, in service.conf; gives the copy.
inline std::expected<std::filesystem::path, std::string> allow_socket_peer(const std::filesystem::path& program) {
  auto copy = reachable_copy(program, "allowed");
  if (!copy) return copy;
  if (auto r = write_conf("allow_exe=" + self_exe() + "\nallow_exe=" + copy->string() + "\n"); !r)
    return std::unexpected(r.error());
  return copy;
}

// A client of the daemon that is a process of its own: the socket peer
// program (testing/socket_peer.cc) started as `uid` with `groups` and exactly
// the environment `env`, which connects a socket of this test and waits. The
// test speaks on its own copy of the connection, which the daemon admits (or
// not) as that process's. Under AddressSanitizer the test's ASAN_OPTIONS go
// along, so that the program also runs with a library preloaded.
class PeerProcess {
 public:
  struct Options {
    std::filesystem::path program = {};  // the socket peer program, where `uid` may run it
    std::uint32_t uid = kUser;
    std::vector<gid_t> groups = {};
    std::vector<std::string> env = {};
    // Run in its place once connected (socket_peer's --exec).
    std::optional<std::filesystem::path> then_exec = {};
  };

  // Starts it and waits until it has connected; the error says what failed.
  static std::expected<std::unique_ptr<PeerProcess>, std::string> start(const Options& options) {
    std::unique_ptr<PeerProcess> p(new PeerProcess());
    p->conn_ = unix::Stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int ready[2], input[2];
    if (!p->conn_ || ::pipe2(ready, O_CLOEXEC) != 0) return std::unexpected("socket or pipe");
    if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected("pipe");
    std::vector<std::string> argv = {options.program.string(), std::to_string(kPeerFd), unix::kSocketPath,
                                     std::to_string(kReadyFd)};
    if (options.then_exec) {
      argv.push_back("--exec");
      argv.push_back(options.then_exec->string());
    }
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = options.env;
    if (quillory_testing::kAddressSanitized)
      if (const auto own = quillory_base::sys::env("ASAN_OPTIONS"))
        env_strings.push_back("ASAN_OPTIONS=" + std::string(*own));
    for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    p->pid_ = ::fork();
    if (p->pid_ == 0) {
      // The descriptors the program expects, by number: each source first
      // moved above them, so that no dup2 overwrites another's source, and
      // dup2 then leaves the targets open across exec.
      const auto high = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); };
      const int from[] = {high(input[0]), high(p->conn_.get()), high(ready[1])};
      if (::dup2(from[0], 0) < 0 || ::dup2(from[1], kPeerFd) < 0 || ::dup2(from[2], kReadyFd) < 0 ||
          !become(options.uid, options.groups))
        ::_exit(126);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(input[0]);
    p->input_ = input[1];
    char answer[256];
    ssize_t n;
    do n = ::read(ready[0], answer, sizeof answer);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    const std::string said = n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : "nothing";
    if (said != "ok") {
      int status = 0;
      ::close(std::exchange(p->input_, -1));
      ::waitpid(std::exchange(p->pid_, -1), &status, 0);
      return std::unexpected(fmt::format("{} said {} (wait status {})", options.program.string(), said, status));
    }
    return p;
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { end(); }

  const unix::Stream& conn() const { return conn_; }

  // Lets the process exit and reaps it; the connection stays with the test.
  void end() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  static constexpr int kPeerFd = 3;
  static constexpr int kReadyFd = 4;
  PeerProcess() = default;
  unix::Stream conn_;
  int input_ = -1;  // the program's standard input: closing it ends the program
  pid_t pid_ = -1;
};

// quillory-service --daemon (or another long-running mode) as a child; its
// log lines are collected.
class Daemon {
 public:
  Daemon() = default;
  // The mode and the line that says it is up (set before start).
  Daemon(std::string mode, std::string ready_line) : mode_(std::move(mode)), ready_(std::move(ready_line)) {}
  Daemon(const Daemon&) = delete;
  ~Daemon() { kill(); }

  // Its standard output and error a terminal instead of a pipe (set before start).
  bool on_terminal = false;

  // Starts it and waits for its ready line; false when it does not come.
  bool start(std::vector<std::string> env = {"NO_COLOR=1", "QUILLORY_LOG=debug"}) {
    int out[2];
    if (on_terminal) {
      termios raw{};
      ::cfmakeraw(&raw);
      if (::openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0) return false;
      for (int fd : out) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test program that dies takes its daemon along.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      char* args[] = {const_cast<char*>(QUILLORY_SERVICE_EXE), mode_.data(), nullptr};
      ::execv(args[0], args);
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
    return wait_for_line(ready_);
  }

  // Waits until a line containing `text` has been logged (at most `limit`).
  bool wait_for_line(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return has_locked(text) || closed_; }) && has_locked(text);
  }
  bool has_line(std::string_view text) {
    std::lock_guard lock(mu_);
    return has_locked(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  bool has_locked(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string mode_ = "--daemon";
  std::string ready_ = "service: ready";
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace quillory_desktop_helper::testing
