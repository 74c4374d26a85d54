#pragma once

// For tests that run quillory-service: a private mount namespace with the
// daemon's files of its own (tmpfs over /run and /var/lib/quillory, a seat
// file, service.conf naming this test program, an /etc/group), the daemon as
// a child with its output collected, and clients as forked children that drop
// to a chosen user and groups. Test programs using it are NETNS, so the
// daemon's sockets live in a network namespace of their own too.
//
// Everything here runs on the test's main thread (the namespace belongs to
// it and to what it forks).

#include <grp.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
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

#include <fmt/format.h>

#include "testing/mountns.h"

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

// Runs `argv` to its end as `uid`, with `env` added ("NAME=value").
inline Output run_program(const std::vector<std::string>& argv, std::uint32_t uid = 0,
                          const std::vector<std::string>& env = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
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

// quillory-service --daemon as a child; its log lines are collected.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  ~Daemon() { kill(); }

  // Starts it and waits for "service: ready"; false when it does not come.
  bool start(std::vector<std::string> env = {"NO_COLOR=1", "QUILLORY_LOG=debug"}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      char* args[] = {const_cast<char*>(QUILLORY_SERVICE_EXE), const_cast<char*>("--daemon"), nullptr};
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
    return wait_for_line("service: ready");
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
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace quillory_desktop_helper::testing
