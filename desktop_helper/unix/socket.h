#pragma once

// Frames on the app–service socket, written and read by both programs: a
// 4-byte length in host byte order (1 to 4096), then that many bytes of JSON
// holding one message (desktop_helper/protocol).
//
//   auto s = unix::connect(unix::kSocketPath);          // peer must be root
//   if (!s) return std::unexpected(s.error());
//   if (auto w = unix::send(*s, protocol::Request{protocol::MachineInfo{}}); !w) …
//   auto reply = unix::recv<protocol::Reply>(*s, std::chrono::seconds(20));
//
// Every function blocks its thread and keeps no state; a stream is used by
// one thread at a time. Errors: unix/error.h.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/proc/proc.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/error.h"

namespace quillory_desktop_helper::unix {

// One connected Unix stream socket, closed when dropped.
using Stream = quillory_base::proc::Fd;

// Where the root service listens.
inline constexpr const char kSocketPath[] = "/run/quillory/desktop.sock";

// The client's write time-out, set once by connect().
inline constexpr std::chrono::seconds kWriteTimeout{5};

// Connects to `path` and checks that the listening peer runs as root (uid 0,
// from SO_PEERCRED), then sets the 5-second write time-out. Fails with the
// connect error as it is (ENOENT: no service installed; ECONNREFUSED: a stale
// socket), with the OS error of reading the credentials or setting the
// time-out, or with PermissionDenied kNotRoot before anything is written.
std::expected<Stream, IoError> connect(const std::filesystem::path& path);

// Writes one frame holding the compact JSON of `message` in one write-all.
// JSON longer than 4096 bytes fails with InvalidData kFrameSize and writes
// nothing; write errors (EAGAIN after the write time-out, EPIPE) are returned
// as OS errors.
std::expected<void, IoError> send(const Stream& stream, const protocol::Request& message);
std::expected<void, IoError> send(const Stream& stream, const protocol::Reply& message);

// Writes one frame holding `json` as it is (the frame-size rule as above).
std::expected<void, IoError> send_text(const Stream& stream, std::string_view json);

// Reads one frame, the whole of it within `timeout` (EAGAIN when it passes,
// however the bytes trickle in), and returns its message. A length of 0 or over 4096 fails with
// InvalidData kFrameSize and nothing more is read; a close before the frame
// is complete with UnexpectedEof; a message that does not read with
// InvalidData (UnexpectedEof when the JSON ends too early) and the JSON
// reader's text. M is protocol::Request (the service) or protocol::Reply
// (the app).
template <class M>
std::expected<M, IoError> recv(const Stream& stream, std::chrono::milliseconds timeout);

// Sets the read (SO_RCVTIMEO) or write (SO_SNDTIMEO) time-out of a socket.
std::expected<void, IoError> set_read_timeout(const Stream& stream, std::chrono::milliseconds timeout);
std::expected<void, IoError> set_write_timeout(const Stream& stream, std::chrono::milliseconds timeout);

}  // namespace quillory_desktop_helper::unix
