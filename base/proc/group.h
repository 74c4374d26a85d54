#pragma once

// Process groups of children that lead one (Command::own_process_group), for
// owners that must end what a child left behind in its group without ever
// signalling a group id that the system has given to someone else: the
// leader is kept unreaped (its zombie holds the id) until its group is empty.
//
//   auto exited = proc::peek_exit(child);              // none while it runs; it stays unreaped
//   if (exited && *exited && !proc::group_has_others(child.pid())) child.wait();
//   proc::signal_group(child.pid(), SIGKILL);          // while the leader is unreaped
//   auto fd = proc::exit_notifier(child);              // readable once it has exited
//
// Thread-safety: any thread; nothing here changes the Child.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "base/proc/proc.h"

namespace quillory_base::proc {

// Non-blocking Child::wait_unreaped(): how it ended once it has exited (it
// stays unreaped), nothing while it runs; an error for a child already
// reaped or an empty handle ("no child").
std::expected<std::optional<ExitStatus>, std::string> peek_exit(const Child& child);

// A descriptor that becomes readable once the child has exited (a pidfd),
// for waiting in an event loop; reading it is not needed. The error is the
// operating system's text, or "no child" for one already reaped.
std::expected<Fd, std::string> exit_notifier(const Child& child);

// Sends `sig` to the process group `group`. The caller keeps the group's
// leader unreaped so the id cannot name another group by then. False when
// nothing could be signalled.
bool signal_group(pid_t group, int sig);

// Whether a process other than `group` itself (its leader) that has not
// ended is a member of process group `group`, read from /proc. Zombie
// members do not count: one whose new parent never reaps it must not hold
// its group for ever.
bool group_has_others(pid_t group);

}  // namespace quillory_base::proc
