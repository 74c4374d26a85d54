#pragma once

// The run_command tool: one shell command line of an AI agent run on this
// computer, with its exit code, bounded standard output and error, whether
// its time-out struck and how long it took; and stop_all(), which kills
// every command still running when the agent may no longer run commands.
// The commands of one owner (the agent feature) are a Commands: the registry
// of running commands and the keeper of finished ones.
//
//   agent::shell::Commands commands;
//   auto result = co_await agent::shell::run(commands, args);   // {"exit_code", "stdout", …} or an error text
//   agent::shell::stop_all(commands);                           // consent withdrawn or sign-out
//   commands.stop();                                            // at quit
//
// The command runs as "/bin/bash -c <command>" ("/bin/sh" without bash) in a
// process group of its own, with the PATH of the user's login shell
// (Commands::login_path, probed once per owner). Command text, standard
// input and output are never logged.
//
// Processes a command leaves in the background keep running until
// stop_all(), or past the owner's stop(). To make that safe, a shell that
// has exited stays unreaped while its process group has other members: its
// zombie holds the group id, so the group signal of stop_all() can never
// reach a reused id. The shell is reaped, and its entry leaves the registry,
// once the group is empty, or at the owner's stop() (its entry gone, no
// group signal reaches it any more). A process that leaves the group
// (setsid, or a group of its own) escapes stop_all().
//
// Thread-safety: run() on the runtime, any number at once (the command
// worker allows four); stop_all() from any thread, never blocks, and may be
// called with the account lock held; Commands::stop() from its owner's
// thread. The Commands must outlive every run() on it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory::agent::shell {

// The first bytes of a stream kept whole, and the last bytes after them.
inline constexpr std::size_t kHeadBytes = 48 * 1024;
inline constexpr std::size_t kTailBytes = 16 * 1024;
// One read of an output stream.
inline constexpr std::size_t kReadBytes = 8192;
inline constexpr std::int64_t kDefaultTimeoutSeconds = 60;
inline constexpr std::int64_t kMaxTimeoutSeconds = 600;
// How long a finished command's output readers are awaited, each: a process
// it left in the background may hold the pipe open for ever.
inline constexpr std::chrono::seconds kReaderGrace{2};
// How long the login shell may take to print its PATH.
inline constexpr std::chrono::seconds kProbeLimit{5};
// Around the PATH in the probe's output, so what the login files print does not mix in.
inline constexpr std::string_view kPathMarker = "_QUILLORY_PATH_";
inline constexpr std::string_view kEmptyCommandText = "The command is empty.";
inline constexpr std::string_view kNoHomeGiveCwdText = "This user has no home directory. Give `cwd`.";
inline constexpr std::string_view kNoHomeText = "This user has no home directory.";
inline constexpr std::string_view kLeftOpenLog = "account agent: a command left its output open";
inline constexpr std::string_view kStoppingLog = "account agent: consent is off — stopping the running commands";

// The bounded store of one output stream: the first kHeadBytes, then the
// last kTailBytes of the rest in a ring, and how many bytes came in all.
// Not locked: the reader and the run share it through a Stream.
class Capture {
 public:
  void push(std::string_view bytes);
  // The head and tail as text (each decoded on its own, invalid UTF-8 as
  // U+FFFD), with a note of the dropped byte count between them when bytes
  // were dropped; and whether any were.
  std::pair<std::string, bool> text() const;
  std::uint64_t received() const { return received_; }
  std::size_t head_size() const { return head_.size(); }
  std::size_t tail_size() const { return tail_len_; }

 private:
  std::string tail_bytes() const;
  std::string head_;
  std::vector<char> tail_;     // kTailBytes once used; ring of tail_len_ bytes from tail_start_
  std::size_t tail_start_ = 0, tail_len_ = 0;
  std::uint64_t received_ = 0;
};

// One output stream's Capture with its mutex, shared by its reader and the run.
struct Stream {
  std::mutex mu;  // held for one push or one text()
  Capture capture;
};

class Commands;

// One entry of a Commands' registry of running commands (RUNNING): the
// process id of a shell started by run() and not collected yet.
class Running {
 public:
  // Appends `pid` to the registry of `commands`.
  static Running add(Commands& commands, std::uint32_t pid);
  Running(Running&& o) noexcept : commands_(o.commands_), pid_(std::exchange(o.pid_, std::nullopt)) {}
  Running& operator=(Running&&) = delete;
  // Removes every entry equal to its id.
  ~Running();

 private:
  Running(Commands& commands, std::uint32_t pid) : commands_(&commands), pid_(pid) {}
  Commands* commands_;
  std::optional<std::uint32_t> pid_;
};

// The agent's shell commands of one owner: the registry of running commands
// (RUNNING), how often stop_all() was called, and the keeper of the shells
// that have exited (or were killed) while their process group still has
// members: each stays unreaped and registered until the group is empty, then
// is reaped and its entry dropped. The keeper has one thread while it holds
// any.
class Commands {
 public:
  Commands() = default;
  // stop().
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Ends the tasks it keeps (cancelled, each waited for) and the keeper: its
  // thread is joined, the shells it holds are reaped (what is left in their
  // groups keeps running, out of stop_all()'s reach), and a shell handed
  // over later is reaped at once. Once or more; off the runtime's threads.
  void stop();

  // Keeps a task of a run that may outlive the run (its standard input's
  // feed, a reader whose grace ran out) until stop(); one handed over after
  // it is cancelled at once.
  void keep(quillory_base::rt::Task<void> task);

  // Hands over a shell whose run is over: reaped now when its group is
  // already empty (or after stop()), else kept.
  void settle(quillory_base::proc::Child child, Running guard);

  // The PATH of the user's login shell ($SHELL, else /bin/bash) that its
  // commands run with, probed on this owner's first call; a failed probe
  // gives none, for good. Blocking: later callers wait for the first one's
  // probe.
  std::optional<std::string> login_path();

 private:
  friend class Running;
  friend std::vector<std::uint32_t> running(const Commands& commands);
  friend void stop_all(Commands& commands);
  friend std::size_t stops(const Commands& commands);

  struct Held {
    quillory_base::proc::Child child;
    Running guard;
  };
  static bool done(Held& h);
  void keep_loop(std::stop_token stop);

  mutable std::mutex running_mu_;          // a leaf: held for one append, removal or copy
  std::vector<std::uint32_t> running_;     // RUNNING; guarded by running_mu_
  std::atomic<std::size_t> stop_calls_{0};
  std::once_flag path_once_;
  std::optional<std::string> path_;  // login_path(); written once, under path_once_
  // Guards held_, stopped_ and the keeper's start. Taken before running_mu_
  // (a dropped guard leaves the registry under it); the /proc reads under
  // it take no other lock.
  std::mutex keep_mu_;
  std::condition_variable_any keep_cv_;
  std::list<Held> held_;
  bool stopped_ = false;
  quillory_base::rt::SharedTaskSet tasks_{boost::asio::any_io_executor{}};  // keep(); they use nothing of this
  std::optional<quillory_base::rt::Thread> keeper_;  // last: joined before held_ goes
};

// A copy of the registry of `commands`, for tests and stop_all().
std::vector<std::uint32_t> running(const Commands& commands);

// Runs one command of `commands`: `args` holds `command` (required),
// `timeout_seconds`, `cwd` and `stdin`. The result object, or the error
// text: the missing argument's, kEmptyCommandText, working_dir()'s, or
// "<shell> did not start: <error>".
boost::asio::awaitable<std::expected<json::Value, std::string>> run(Commands& commands, json::Value args);

// The effective time-out of `timeout_seconds` (null when absent): 0 gives 1,
// above 600 gives 600, anything but a non-negative integer gives 60.
std::int64_t timeout_seconds(const json::Value& value);

// The working folder of a command: `cwd` trimmed, "~" and "~/…" under HOME,
// absent or empty the home folder; it must be an existing folder.
std::expected<std::string, std::string> working_dir(std::optional<std::string_view> cwd);

// One probe of `shell_program` -i -l -c, killed after `limit`: the PATH
// printed between the markers, trimmed, or none.
std::optional<std::string> probe_path(const std::string& shell_program, std::chrono::milliseconds limit);

// Reads `fd` into `stream` until its end or a read error (not reported).
boost::asio::awaitable<void> capture(quillory_base::proc::Fd fd, std::shared_ptr<Stream> stream);

// Kills the process group of every command registered in `commands`; logs
// kStoppingLog with their number, or nothing when none is registered.
void stop_all(Commands& commands);

// How often stop_all() was called on `commands` (its callers' tests count).
std::size_t stops(const Commands& commands);

}  // namespace quillory::agent::shell
