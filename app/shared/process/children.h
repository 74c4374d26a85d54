#pragma once

// Ownership of the app's child programs. Every child has exactly one owner;
// an OwnedChild that is dropped kills and reaps its child. Encoder children of
// a host stream live in the stream's child list under a generation number, so
// a restart kills the old children and a late starter sees that its stream was
// superseded.
//
//   process::StreamChildren stream;                  // one per host session
//   process::Generation gen(stream);                 // taken when a start begins
//   auto child = process::OwnedChild::spawn(cmd);
//   auto published = gen.publish_encoder(std::move(*child));
//   process::drain_procs(stream);                    // restart or stream stop
//
// All of it is blocking code for the caller's thread or plain threads.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/proc/owned.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"

namespace quillory::process {

using quillory_base::proc::Child;
using quillory_base::proc::Command;

// The owner that kills on drop, its start counter and terminate_child live in
// base/proc (the service uses them too).
using quillory_base::proc::children_started;
using quillory_base::proc::OwnedChild;
using quillory_base::proc::terminate_child;

// The per-stream child list and its generation counter (one pair per host
// session). The list's mutex is held only for short list operations; children
// are killed after it is released.
struct StreamChildren {
  std::mutex mu;
  std::vector<Child> children;  // guarded by mu
  std::atomic<std::uint64_t> counter{0};
  // One thread per tracked child, waiting for it to end by itself: it is
  // reaped at once and stays listed (ended) until the next drain. Last
  // member: stopped and joined before the list goes.
  quillory_base::rt::ThreadSet reapers;
};

// Moves the child held by `owned` into a stream's child list; a child that
// ends by itself is reaped as it ends (no zombie waits for the next drain).
void track(OwnedChild owned, StreamChildren& list);

// Starts `program` with `args`, its standard output on the null device and
// the parent-death signal, and tracks it in `list`. On failure: "<program> failed to start: <system error>", nothing tracked.
std::expected<void, std::string> spawn_tracked(StreamChildren& list, const std::string& program,
                                               const std::vector<std::string>& args);

// Starts `cmd` and a thread named `thread_name` that waits for it, so a
// fire-and-forget child never stays a zombie. If the thread cannot start the
// child is terminated and that error returned.
std::expected<void, std::string> spawn_background(const Command& cmd, const std::string& thread_name);

// Bumps the generation and kills every child of the list (restart or stop).
void drain_procs(StreamChildren& list);

// One starter's view of a stream's child list.
class Generation {
 public:
  explicit Generation(std::shared_ptr<StreamChildren> list)
      : list_(std::move(list)), number_(list_->counter.load()) {}

  bool current() const { return list_->counter.load() == number_; }

  struct Published {
    pid_t pid;
    std::optional<quillory_base::proc::Fd> pidfd;  // absent when pidfd_open failed
  };
  // Appends a started child to the list if this generation is still current;
  // if it was superseded the child comes back (the caller drops it, killing it).
  std::variant<Published, OwnedChild> publish_encoder(OwnedChild child);
  // Removes and returns the child with `pid` if current and present.
  std::optional<OwnedChild> take(pid_t pid);
  // 1 exited, 0 still running (or the check failed), 2 superseded or not listed.
  int exited(pid_t pid);

  const std::shared_ptr<StreamChildren>& list() const { return list_; }

 private:
  std::shared_ptr<StreamChildren> list_;
  std::uint64_t number_;
};

// A starter's wait on the encoder child it started: returns when the child
// has ended or is no longer this starter's (drained by a restart), or when
// `stop` is requested: the starter's thread is being joined by the owner of
// its stream, which may be the last holder of the child too, so a starter
// that went on waiting would never be joined. The caller then ends the child.
class ParentLifetime {
 public:
  ParentLifetime(std::optional<quillory_base::proc::Fd> pidfd, Generation gen, pid_t pid)
      : pidfd_(std::move(pidfd)), gen_(std::move(gen)), pid_(pid) {}
  void wait(std::stop_token stop = {});

 private:
  static constexpr int kPollFallbackMs = 100;  // without a pidfd, check the list this often
  std::optional<quillory_base::proc::Fd> pidfd_;
  Generation gen_;
  pid_t pid_;
};

}  // namespace quillory::process
