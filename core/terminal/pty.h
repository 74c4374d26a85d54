#pragma once

// The host's shells: the signed-in user's login shell in a pseudo-terminal,
// the threads that move its bytes and report its end, and the sweep that ends
// every process of its session once the terminal goes.
//
//   auto wake = std::make_shared<rt::Notify>();           // signalled whenever there is news
//   auto shell = pty::PtyProc::spawn(pty::ShellSpec::user_shell(), 80, 24, wake);
//   if (!shell) refuse("spawn:" + shell.error());         // "spawn:No such file or directory"
//   shell->write(keys);                                   // to the shell, by "term-write"
//   while (auto chunk = shell->try_read()) show(*chunk);  // from "term-read"; never waits
//   if (auto how = shell->exited()) …                     // "exit:0", "exit:143" (SIGTERM)
//   shell->stop();                                        // SIGHUP and SIGCONT to the session,
//                                                         // SIGKILL to what is left 1 s later
//
// Threads per shell: "term-read" (reads the terminal into a queue of 4
// chunks; it waits while the queue is full, which stops reading the shell),
// "term-write" (writes queued input), "term-wait" (notes the exit) and, for
// one second after stop(), "term-kill". The first two end with the PtyProc,
// the last two in the sweep after the grace. The shell is reaped only after
// that sweep: until then its pid, which is also its session's id, cannot be
// given to another process, so the sweep never signals a stranger. A process
// that leaves the shell's session itself (setsid) escapes the sweep.
// Thread-safety: a PtyProc belongs to one owner; its methods never block on
// the shell (a write queues, a read only tries).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"

namespace quillory_core::terminal::pty {

using Bytes = std::vector<std::uint8_t>;

// Output chunks held between the reader and the owner.
inline constexpr std::size_t kOutputChunks = 4;
// Largest read from the terminal, and so the largest output chunk.
inline constexpr std::size_t kReadChunk = 4096;
// How long the shell's session has after stop() to end on its own.
inline constexpr std::chrono::seconds kKillGrace{1};
// Exit code reported for a shell ended by a signal: 128 plus its number.
inline constexpr int kSignalExitBase = 128;

// What to start.
struct ShellSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::optional<std::string> cwd;

  // The user's login shell: SHELL when it names an executable file, else the
  // account's shell when executable, else "/bin/sh", with "-l"; in HOME when
  // that is an existing folder; with TERM "xterm-256color", COLORTERM
  // "truecolor" and, unless LC_ALL, LC_CTYPE or LANG is set to a non-empty
  // value, LANG "en_US.UTF-8".
  static ShellSpec user_shell();
};

class PtyProc {
 public:
  // Starts `shell` as the leader of a new session on a pseudo-terminal of
  // max(rows, 1) rows and max(cols, 1) columns. The threads signal
  // `wake_signal` after every output chunk, every write and at the exit.
  // `clock` times the grace of stop(). The error is the system's text
  // ("No such file or directory" for a program that does not exist, also
  // when exec fails in the child); nothing is left running then.
  static std::expected<PtyProc, std::string> spawn(const ShellSpec& shell, std::uint16_t cols, std::uint16_t rows,
                                                   std::shared_ptr<quillory_base::rt::Notify> wake_signal,
                                                   quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

  PtyProc(PtyProc&&) noexcept;
  PtyProc& operator=(PtyProc&&) noexcept;
  // stop() unless it ran, then ends the reader and writer.
  ~PtyProc();

  // "exit:" and the exit code (128 + the signal for a shell a signal ended;
  // "exit:1" when waiting failed); nothing while it runs.
  std::optional<std::string> exited() const;

  // Ends the shell and its session; only the first call does anything:
  // closes the output queue; SIGHUP, then SIGCONT, to every process group of
  // the shell's session, its terminal's foreground group and (while it runs)
  // the shell's own; SIGKILL to the shell; and after kKillGrace, SIGKILL to
  // every group still in the session, then the reader ends and the shell is
  // reaped. A process that has left the session with setsid() of its own is
  // not in it any more and escapes the sweep.
  void stop();
  bool stopped() const;

  // Queues `bytes` for the shell; false once the writer has ended (a write
  // error, or after the shell's terminal went away).
  bool write(Bytes bytes);
  // Bytes the writer has written to the terminal so far.
  std::uint64_t written() const;
  // The next output chunk (1 to kReadChunk bytes) without waiting: Empty
  // while the reader runs and has nothing, Closed once it has ended and
  // everything is taken (or after stop()).
  std::expected<Bytes, quillory_base::rt::TryRecvError> try_read();

  // Stores the size and gives it to the terminal (an error of that is the
  // system's text; the size is stored anyway).
  std::expected<void, std::string> resize(std::uint16_t cols, std::uint16_t rows);
  std::uint16_t cols() const;
  std::uint16_t rows() const;

  // The shell's process id.
  std::optional<std::uint32_t> pid() const;

 private:
  struct Impl;
  explicit PtyProc(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace session {

// The process ids listed under /proc (entries that read as a signed 32-bit
// decimal number); empty when /proc cannot be read.
std::vector<pid_t> pids();

// The process groups, sorted and without repeats, of every listed process
// whose session id is `sid`.
std::vector<pid_t> groups(pid_t sid);

}  // namespace session

}  // namespace quillory_core::terminal::pty
