#pragma once

// Children with one owner that kills them, and short children under a
// deadline (probes, listings). Both programs use these: the app through
// app/shared/process, the service for its capture and probes.
//
//   auto child = proc::OwnedChild::spawn(cmd);       // killed and reaped when dropped
//   proc::probe::Pending pending(std::move(*child));
//   auto status = proc::probe::wait(pending, deadline, 50ms);   // none: still running
//   std::string out = proc::run_for_output(proc::Command("pactl"), 5s);
//   auto ran = proc::run_captured(proc::Command("tar").args({"-xzf", archive}), 60s);   // out, err, status
//
// Blocking code for the caller's thread; nothing here is shared but the
// start counter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/proc/proc.h"

namespace quillory_base::proc {

// How many children OwnedChild::spawn has started in this process (failed
// starts not counted). Tests read it to tell whether a call ran a program.
std::uint64_t children_started();

// SIGKILL, then wait; errors of both steps are ignored.
void terminate_child(Child& child);

class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(Child child) : child_(std::move(child)) {}
  OwnedChild(OwnedChild&&) noexcept = default;
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  // Kills and reaps the child still held, and closes its pipes.
  ~OwnedChild();

  static std::expected<OwnedChild, std::string> spawn(const Command& cmd);

  bool has_child() const { return child_.has_value(); }
  // The held child; calling it on an empty OwnedChild is a bug.
  Child& get();

  // Runs `step` on the child, then gives it up: the caller owns a plain child
  // that is no longer killed on drop.
  Child handoff(const std::function<void(Child&)>& step);

 private:
  std::optional<Child> child_;
};

namespace probe {

// A probe child: killed and reaped when dropped unless it exited first.
class Pending {
 public:
  explicit Pending(OwnedChild child) : child_(std::move(child)) {}
  OwnedChild& child() { return child_; }

 private:
  OwnedChild child_;
};

// Polls the child every `interval` until `deadline`: its exit status (the
// child is released), nothing if the deadline passed or `stop` was requested
// first (the caller's owner ends it), or the wait's error.
std::expected<std::optional<ExitStatus>, std::string> wait(Pending& pending,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           std::chrono::milliseconds interval,
                                                           const std::stop_token& stop = {});

}  // namespace probe

inline constexpr auto kOutputPollInterval = std::chrono::milliseconds(50);

// Most of a child's standard output run_for_output keeps: the listings it
// reads (encoders, devices, audio sources) are a few kilobytes; a child that
// writes without end must not grow the caller.
inline constexpr std::size_t kMaxOutputBytes = 1 << 20;

// Runs `cmd` with the null device as stdin and stderr and returns its
// standard output, invalid UTF-8 replaced by U+FFFD. The exit status is not
// looked at. Output past kMaxOutputBytes is read and dropped, with a warning
// that counts the bytes dropped. Empty when the program cannot start, or when
// it has not closed its output and exited within `limit` (it is then killed
// and reaped). Blocking; any thread.
std::string run_for_output(Command cmd, std::chrono::milliseconds limit);

// What a finished child left: both output streams as read (bytes, not
// checked as UTF-8) and how it ended.
struct Captured {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Why run_captured has no Captured: the program did not start (`text` is the
// operating system's error), or reading or waiting failed, or the limit passed
// first (the child is then killed and reaped).
struct RunError {
  enum class Kind { Start, Wait, TimedOut };
  Kind kind = Kind::Start;
  std::string text;
};

// Runs `cmd` with the null device as stdin, reads its standard output and
// standard error to their ends (each kept up to kMaxOutputBytes, the rest read
// and dropped) and waits for it to exit, within `limit` when one is given.
// The exit status is returned, not judged. Blocking; any thread.
std::expected<Captured, RunError> run_captured(Command cmd,
                                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quillory_base::proc
