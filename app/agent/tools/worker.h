#pragma once

// The command worker of one account-link connection: takes the agents'
// commands from the link's queue, applies the consent gates and the rule
// that a running UI task owns the desktop, runs screen and input tools one
// at a time (agent::run), runs up to 4 shell commands and 2 file transfers
// beside them (further ones wait their turn in arrival order), carries out
// the steps of running UI tasks between the agents' tools, and sends one
// "result" frame per command on the link's outgoing queue.
//
//   account::start_link(agent::link_worker(app_seams));   // the link task keeps the worker
//
// Every 100 ms without work the consent is read again; once it is off,
// every UI task is told to stop. Commands are taken before steps.
//
// Thread-safety: one task per connection; the shell, transfer and UI-task
// waiting tasks it starts are owned by it and end with it.

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/agent/tools/agent.h"
#include "base/rt/channel.h"

namespace quillory::agent {

// How often a quiet worker reads the consent again.
inline constexpr std::chrono::milliseconds kConsentSweep{100};
// How often the wait for a UI task's answer looks at the task.
inline constexpr std::chrono::milliseconds kTaskPoll{40};
inline constexpr std::size_t kShellPermits = 4;
inline constexpr std::size_t kTransferPermits = 2;

inline constexpr std::string_view kSideWorkText =
    "Wait for existing shell commands and file transfers to finish before starting a UI task";
inline constexpr std::string_view kDesktopOwnedText =
    "A UI task owns the desktop. Cancel it or wait for it to finish before sending input or commands.";
inline constexpr std::string_view kStepRefusedText = "Task stopped, expired, or agent consent was revoked";
inline constexpr std::string_view kShellOffText = "Commands are off on this machine. Use the screen tools.";
inline constexpr std::string_view kTransfersOffText =
    "File transfers are off on this machine: they need \"Allow AI agents to run commands\".";
inline constexpr std::string_view kNotSignedInText = "This machine is not signed in.";

// The loop; ends when the command queue closes or a send fails.
boost::asio::awaitable<void> worker(App app, rt::Receiver<Command> commands, rt::Sender<std::string> outgoing);

// The worker as the link starts it, over `app`.
account::link::Worker link_worker(App app);

}  // namespace quillory::agent
