#pragma once

// The app's one-shot calls to the root desktop service: each opens its own
// connection to /run/quillory/desktop.sock (checked to belong to root), sends
// one request, reads one reply and closes.
//
//   namespace client = quillory_desktop_helper::unix::client;
//   if (!client::available()) return;                 // no service: feature off
//   auto info = client::machine_info();
//   if (!info && unix::is_other_user(info.error())) …  // another user's screen
//
// Everything blocks the calling thread (connect, a write of up to 5 s, a read
// of up to 20 s): call from a blocking pool. Calls share nothing and may run
// concurrently, each on its own connection. Nothing is retried. The socket
// argument exists for tests; callers use the default.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix::client {

// The read time-out of every reply.
inline constexpr std::chrono::seconds kReplyTimeout{20};

// The "machine" reply's members unchanged.
using MachineInfo = protocol::MachineState;

// recv with kReplyTimeout, then: `err` "other_user" becomes PermissionDenied
// wrapping OtherUser with this process's real uid; any other `err` an Other
// error with its msg unchanged; every other reply is returned as it is.
std::expected<protocol::Reply, IoError> read_reply(const Stream& stream);

// True when anything exists at the socket path (symbolic links followed);
// false on any error of that look-up. Neither connects nor checks the owner.
bool available(const std::filesystem::path& socket = kSocketPath);

// `machine_info`; only a `machine` reply counts (any other: Other
// kUnexpectedAnswer).
std::expected<MachineInfo, IoError> machine_info(const std::filesystem::path& socket = kSocketPath);

// The four changes below succeed on any reply but `err`. The token is the
// account server's machine-enrolment token: never logged.
std::expected<void, IoError> enroll(const std::string& server, const std::string& token, const std::string& user,
                                    bool host, const std::filesystem::path& socket = kSocketPath);
std::expected<void, IoError> set_host(bool on, const std::filesystem::path& socket = kSocketPath);
std::expected<void, IoError> unenroll(const std::filesystem::path& socket = kSocketPath);
// Takes the list over; it is released also when the connection fails.
std::expected<void, IoError> set_tunnels(std::vector<protocol::TunnelTarget> targets,
                                         const std::filesystem::path& socket = kSocketPath);

}  // namespace quillory_desktop_helper::unix::client
