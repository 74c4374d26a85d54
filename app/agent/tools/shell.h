#pragma once

// The run_command tool: one shell command line of an AI agent run on this
// computer, with its exit code, bounded standard output and error, whether
// its time-out struck and how long it took; and stop_all(), which kills
// every command still running when the agent may no longer run commands.
//
//   auto result = co_await agent::shell::run(args);   // {"exit_code", "stdout", …} or an error text
//   agent::shell::stop_all();                          // consent withdrawn or sign-out
//
// The command runs as "/bin/bash -c <command>" ("/bin/sh" without bash) in a
// process group of its own, with the PATH of the user's login shell
// (login_path, probed once per process). Command text, standard input and
// output are never logged.
//
// Processes a command leaves in the background keep running until
// stop_all(). To make that safe, a shell that has exited stays unreaped
// while its process group has other members: its zombie holds the group id,
// so the group signal of stop_all() can never reach a reused id. The shell is
// reaped, and its entry leaves the registry, once the group is empty. A
// process that leaves the group (setsid, or a group of its own) escapes
// stop_all().
//
// Thread-safety: run() on the runtime, any number at once (the command
// worker allows four); stop_all() from any thread, never blocks, and may be
// called with the account lock held.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/proc/proc.h"

namespace quillory::agent::shell {

namespace json = quillory_base::json;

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

// The registry of running commands (RUNNING): the process ids of the shells
// started by run() and not collected yet. A Running guard holds one entry.
class Running {
 public:
  // Appends `pid` to the registry.
  static Running add(std::uint32_t pid);
  Running(Running&& o) noexcept : pid_(std::exchange(o.pid_, std::nullopt)) {}
  Running& operator=(Running&&) = delete;
  // Removes every entry equal to its id.
  ~Running();

 private:
  explicit Running(std::uint32_t pid) : pid_(pid) {}
  std::optional<std::uint32_t> pid_;
};

// A copy of the registry, for tests and stop_all().
std::vector<std::uint32_t> running();

// Runs one command: `args` holds `command` (required), `timeout_seconds`,
// `cwd` and `stdin`. The result object, or the error text: the missing
// argument's, kEmptyCommandText, working_dir()'s, or "<shell> did not
// start: <error>".
boost::asio::awaitable<std::expected<json::Value, std::string>> run(json::Value args);

// The effective time-out of `timeout_seconds` (null when absent): 0 gives 1,
// above 600 gives 600, anything but a non-negative integer gives 60.
std::int64_t timeout_seconds(const json::Value& value);

// The working folder of a command: `cwd` trimmed, "~" and "~/…" under HOME,
// absent or empty the home folder; it must be an existing folder.
std::expected<std::string, std::string> working_dir(std::optional<std::string_view> cwd);

// The PATH of the user's login shell ($SHELL, else /bin/bash), probed on the
// first call in this process; a failed probe gives none, for good. Blocking:
// later callers wait for the first one's probe.
std::optional<std::string> login_path();

// One probe of `shell_program` -i -l -c, killed after `limit`: the PATH
// printed between the markers, trimmed, or none.
std::optional<std::string> probe_path(const std::string& shell_program, std::chrono::milliseconds limit);

// Reads `fd` into `stream` until its end or a read error (not reported).
boost::asio::awaitable<void> capture(quillory_base::proc::Fd fd, std::shared_ptr<Stream> stream);

// Kills the process group of every registered command; logs kStoppingLog
// with their number, or nothing when none is registered.
void stop_all();

// How often stop_all() was called in this process (its callers' tests count).
std::size_t stops();

}  // namespace quillory::agent::shell
