#pragma once

// Starting child programs: the one place in the tree that forks.
//
//   proc::Command cmd("ffmpeg");
//   cmd.args({"-hide_banner", "-i", path}).stdout_to(proc::Stdio::Pipe).die_with_parent();
//   auto child = proc::spawn(cmd);          // std::expected<proc::Child, std::string>
//   auto line = proc::LineReader(child->take_stdout()).next_line();
//
// Every descriptor of this process is close-on-exec in the child except the
// standard ones and those a Command asks to pass on. Children are forked
// from the thread of a Spawner: the kernel ties the parent-death signal to
// the forking thread, so a child forked on a pool thread would die when that
// thread ends. spawn() uses the process's own Spawner, which is never ended.
//
// `Child` is a plain handle: dropping it neither kills nor reaps the child.
// Owners that must kill on drop wrap it (OwnedChild, owned.h); children
// nobody waits for are handed to reap_in_background().

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/thread.h"

namespace quillory_base::proc {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Pipe };

class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) { args_.push_back(std::move(a)); return *this; }
  Command& args(std::vector<std::string> a) { for (auto& x : a) args_.push_back(std::move(x)); return *this; }
  // Sets (or with nullopt removes) one variable of the child's environment;
  // the rest is inherited from this process.
  Command& env(std::string name, std::optional<std::string> value) {
    env_.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& env_clear() { env_clear_ = true; return *this; }
  Command& cwd(std::string dir) { cwd_ = std::move(dir); return *this; }
  Command& stdin_from(Stdio s) { stdin_ = s; return *this; }
  Command& stdout_to(Stdio s) { stdout_ = s; return *this; }
  Command& stderr_to(Stdio s) { stderr_ = s; return *this; }
  // The child gets `fd` of this process as descriptor `as`.
  Command& pass_fd(int fd, int as) { pass_.emplace_back(fd, as); return *this; }
  // SIGKILL to the child when this process dies; a child whose parent is
  // already gone at start exits with status 0 before running the program.
  Command& die_with_parent() { die_with_parent_ = true; return *this; }
  // The child leads a process group of its own (group id = its pid).
  Command& own_process_group() { own_group_ = true; return *this; }
  // The child leads a new session (and so a new process group).
  Command& new_session() { new_session_ = true; return *this; }
  // The child leads a new session whose controlling terminal is the terminal
  // `slave_fd` (the slave side of a pseudo-terminal pair), which also becomes
  // its standard input, output and error in place of the Stdio settings. The
  // caller keeps `slave_fd` open until spawn() returns; the child's copies
  // are the only ones it holds.
  Command& controlling_terminal(int slave_fd) {
    terminal_ = slave_fd;
    new_session_ = true;
    return *this;
  }
  // Signals the child starts with ignored (e.g. SIGTERM for a guard child).
  Command& ignore_signal(int sig) { ignored_.push_back(sig); return *this; }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The child's environment as this process would compute it.
  std::vector<std::string> environment() const;

 private:
  friend class Spawner;
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  bool env_clear_ = false;
  std::optional<std::string> cwd_;
  Stdio stdin_ = Stdio::Inherit, stdout_ = Stdio::Inherit, stderr_ = Stdio::Inherit;
  std::vector<std::pair<int, int>> pass_;
  bool die_with_parent_ = false, own_group_ = false, new_session_ = false;
  int terminal_ = -1;  // slave side of the controlling terminal, or none
  std::vector<int> ignored_;
};

// How a child ended, from its wait status.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  std::optional<int> code() const;    // exit code, if it exited
  std::optional<int> signal() const;  // the signal that ended it, if one did
  // "exit status: 1" / "signal: 9 (SIGKILL)"
  std::string to_string() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child() = default;  // closes pipe ends; never kills or waits

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }
  Fd take_stdout() { return std::move(out_); }
  Fd take_stderr() { return std::move(err_); }

  // Non-blocking check: the status once it has exited, nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocks until it exits.
  std::expected<ExitStatus, std::string> wait();
  // Blocks until it has exited and returns how, leaving it unreaped: until a
  // later wait() or try_wait() it stays a zombie, so its pid (and the process
  // group and session it led) cannot be given to another process meanwhile.
  // Nothing once `stop` is requested while it still runs. A child already
  // reaped gives its status. Does not change this handle, so it may run on
  // another thread while this one signals the child; the reaping call must
  // come after it has returned.
  std::expected<std::optional<ExitStatus>, std::string> wait_unreaped(std::stop_token stop = {}) const;
  // SIGKILL; an error when it cannot be sent (already reaped is not one).
  std::expected<void, std::string> kill();
  // Sends `sig` to the child alone (not its group). Nothing is sent to a child
  // already reaped (its pid may belong to another process by now); an error
  // only when the signal cannot be sent ("no child" for an empty handle).
  std::expected<void, std::string> signal(int sig);
  // Sends `sig` to the child's whole process group (for children that lead one).
  void kill_group(int sig);
  // Closes the pipe ends still held.
  void close_pipes();

 private:
  friend class Spawner;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Fd in_, out_, err_;
};

// The thread ("quillory-spawn") that children are forked from, and the
// queue of spawns it works through. Children started with die_with_parent()
// get their signal when that thread ends, that is when the Spawner is
// destroyed; spawn() therefore uses one that lives as long as the process.
// spawn() may be called from any thread; the destructor must not run while a
// spawn() on the same Spawner is in progress.
class Spawner {
 public:
  Spawner();
  // Ends the thread (it is idle: spawns wait for their answer) and joins it.
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts `cmd` on this Spawner's thread; see proc::spawn.
  std::expected<Child, std::string> spawn(const Command& cmd);

 private:
  static std::expected<Child, std::string> fork_exec(const Command& cmd);
  void run(std::stop_token stop);

  std::mutex mu_;  // guards jobs_
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  rt::Thread thread_;  // last: starts after, and is joined before, what it uses
};

// Starts `cmd` from the process's Spawner. The error is the operating
// system's text ("No such file or directory") when the program cannot be run.
std::expected<Child, std::string> spawn(const Command& cmd);

// Waits for children nobody else waits for, so they never stay zombies: each
// on a thread of its own, named as asked, that closes the child's pipes and
// reaps it when it exits. reap() may be called from any thread. Destroying a
// Reaper stops the threads still waiting (their children are left unreaped)
// and joins them; it does not wait for any child to exit.
class Reaper {
 public:
  Reaper() = default;
  ~Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Hands `child` to a new thread named `thread_name`; the error is the text
  // of a thread that could not start.
  std::expected<void, std::string> reap(Child child, const std::string& thread_name);
  // Threads that have not seen their child exit yet.
  std::size_t waiting() const { return threads_.running(); }

 private:
  rt::ThreadSet threads_;
};

// reap() on the process's Reaper, which ends its threads when the process
// exits (static destruction); not to be called after that has begun.
std::expected<void, std::string> reap_in_background(Child child, const std::string& thread_name);

// Reads lines from a descriptor (a child's output) with bounded memory.
//
// A line longer than `max_line` bytes (without its "\n" or "\r\n") is cut:
// at most its first `max_line` bytes are returned and the rest, up to the
// next line feed, is read and dropped, so a child printing one endless line
// costs at most about 2 * max_line bytes here; the line after it arrives
// whole. What was dropped is counted in cut_lines() and cut_bytes(). The
// reusable buffer is also replaced when it has grown beyond kMaxKeptCapacity.
//
// Blocking; one thread at a time. A non-blocking descriptor that has nothing
// to read yet gives the EAGAIN error.
class LineReader {
 public:
  static constexpr std::size_t kMaxKeptCapacity = 65536;  // a one-off long line must not pin memory
  // Longer lines are cut. No line a child prints for us to parse (progress,
  // xrandr, the GL renderer) comes near it.
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  // `max_line` is at least 1 (0 is taken as 1).
  explicit LineReader(Fd fd, std::size_t max_line = kDefaultMaxLine)
      : fd_(std::move(fd)), max_line_(max_line == 0 ? 1 : max_line) {}
  // The next line without "\n" or "\r\n" (a last line without a line feed
  // is returned as it is); nothing at end of stream; an error for a read
  // failure or a line that is not UTF-8. A cut line is cut before the UTF-8
  // sequence the limit falls in (text::truncate_bytes), so a valid line stays
  // valid.
  std::expected<std::optional<std::string>, std::string> next_line();
  // The same without the UTF-8 check, for output that may hold any bytes.
  std::expected<std::optional<std::string>, std::string> next_raw_line();

  // Whether the line last returned ended with its line feed: false for a
  // last line that the end of the stream cut off, and before any line.
  bool line_ended() const { return line_ended_; }

  // How many lines were cut so far, and how many bytes they lost in all.
  std::uint64_t cut_lines() const { return cut_lines_; }
  std::uint64_t cut_bytes() const { return cut_bytes_; }
  std::size_t max_line() const { return max_line_; }
  std::size_t buffer_capacity() const { return line_.capacity(); }
  int fd() const { return fd_.get(); }

 private:
  bool fill();
  // The next line; a cut one cut before a UTF-8 lead byte when `utf8`.
  std::expected<std::optional<std::string>, std::string> read_line(bool utf8);
  Fd fd_;
  std::size_t max_line_;
  std::string line_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool line_ended_ = false;
  int error_ = 0;
  std::uint64_t cut_lines_ = 0, cut_bytes_ = 0;
};

}  // namespace quillory_base::proc
