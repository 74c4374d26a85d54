#pragma once

// Starting a play's renderer: its loopback port, its video SDP file, its
// command line and environment, and its diagnostics copied into the log.
//
//   namespace spawn = quillory::native_view::spawn;
//   auto port = spawn::free_udp_port();                       // P and P + 1 free now
//   auto sdp = spawn::write_sdp(state.private_tmp, *port, "h264");  // <private tmp>/video-<16 hex>.sdp
//   auto child = spawn::spawn_render(program, *sdp, wid, /*game=*/false, /*pace=*/true, *play.readers);
//   // child->stdin_pipe(), child->take_stdout(): the caller's; stderr is already being logged
//
// The renderer binds the SDP's port on 127.0.0.1, and its demuxer binds
// P + 1 for RTCP as well, so both must be free. Every child started here gets
// SIGKILL when the app dies (base/proc's die_with_parent, tied to the
// process's spawn thread, so a renderer outlives the pool thread that asked
// for it).
//
// Thread: any; spawn_render, spawn_vidsink and write_sdp block only for the
// process start and the small file write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/private_tmp/private_tmp.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"

namespace quillory::native_view::spawn {

using quillory_base::proc::Child;
using quillory_base::proc::Command;

// Attempts of free_udp_port before it gives up: each takes a port the system
// hands out, so only a nearly full port range makes them all fail.
inline constexpr int kPortAttempts = 64;

// An even port P (at most 65534) such that UDP ports P and P + 1 could both be
// bound on every address at the moment of the call; nothing when no such pair
// turned up in kPortAttempts tries or no socket could be made. Not reserved:
// another program may take it before the renderer binds it.
std::optional<std::uint16_t> free_udp_port();

// The video SDP text for `port` and `codec`, CR LF lines: "av1" is AV1,
// "h265" and "hevc" are H.265, any other text (the test is exact and
// case-sensitive) is H.264 with "a=fmtp:96 packetization-mode=1". The
// connection line names 127.0.0.1: every play's stream comes over loopback.
std::string video_sdp(std::uint16_t port, std::string_view codec);

// Writes video_sdp into a new file "video-<16 hex>.sdp" of the private
// temporary directory `tmp` (create-new, 0600, no symbolic link followed) and
// returns its path. Each call makes a new file, owned by the caller, who
// removes it when the play ends. A failed write leaves no file.
private_tmp::Result<std::filesystem::path> write_sdp(private_tmp::PrivateTmp& tmp, std::uint16_t port,
                                                     std::string_view codec);

// The renderer's command: `program`, the SDP path, "--wid 0x<hex>" only with
// a window id, "--mode game|remote", "--pace on|off"; all three standard
// streams on pipes, the renderer library and NVIDIA offload environment, and
// death with the app.
Command render_command(const std::string& program, const std::filesystem::path& sdp, std::optional<std::uint64_t> wid,
                       bool game, bool pace);

// The rotated, statistics-only renderer's command: the SDP path, "--wid"
// as above, "--rotate <degrees>" only when `rotation` is not a multiple of
// 360 (the value as given: 450 stays "450"), and "--stats" last. Only its
// standard output is a pipe; standard input and error are the app's.
Command vidsink_command(const std::string& program, const std::filesystem::path& sdp,
                        std::optional<std::uint64_t> wid, std::uint32_t rotation);

// Starts render_command. The child's standard error is handed to
// pipe_stderr_to_tracing, its reader in `readers`, before it is returned; its
// standard input and output are the caller's. Dropping the returned handle
// does not kill the renderer: its owner stops it. Nothing (and no log line)
// when it cannot be started.
std::optional<Child> spawn_render(const std::string& program, const std::filesystem::path& sdp,
                                  std::optional<std::uint64_t> wid, bool game, bool pace,
                                  quillory_base::rt::ThreadSet& readers);

// Starts vidsink_command; nothing when it cannot be started.
std::optional<Child> spawn_vidsink(const std::string& program, const std::filesystem::path& sdp,
                                   std::optional<std::uint64_t> wid, std::uint32_t rotation);

// ---- the external player ---------------------------------------------------

inline constexpr char kBufSizeEnv[] = "QUILLORY_BUFSZ";
inline constexpr char kOsdEnv[] = "QUILLORY_OSD";
// The receive buffer of the external player's demuxer without a valid
// QUILLORY_BUFSZ.
inline constexpr std::uint32_t kMpvDefaultBufSize = 262144;

// QUILLORY_BUFSZ's value (nothing when unset) as an unsigned 32-bit decimal
// number with an optional "+"; kMpvDefaultBufSize for anything else (a word,
// a negative number, an overflow).
std::uint32_t mpv_buffer_size(std::optional<std::string_view> value);

// The path of play `id`'s player IPC socket, "quillory-mpv-<id>.sock" in
// the private temporary directory `tmp`, whose mode keeps other users from
// creating it first or connecting to it. Nothing is created.
private_tmp::Result<std::filesystem::path> mpv_socket_path(private_tmp::PrivateTmp& tmp, std::uint64_t id);

// The external player's command: "mpv" from the search path with the
// low-latency options, the demuxer options (buffer size from `bufsz`, the
// value of QUILLORY_BUFSZ; the RTP sockets bound to 127.0.0.1), the IPC
// socket, the six on-screen statistics options when `osd` (QUILLORY_OSD is
// present, any value), then "--wid=0x<hex>" and "--gpu-context=x11egl" with a
// window id or "--geometry=1280x720" and "--title=Quillory" without one, and
// the SDP path last. Standard streams are the app's; the NVIDIA offload
// environment and death with the app.
Command mpv_command(const std::filesystem::path& sdp, std::optional<std::uint64_t> wid,
                    const std::filesystem::path& socket, std::optional<std::string_view> bufsz, bool osd);

// Starts mpv_command with QUILLORY_BUFSZ and QUILLORY_OSD from the
// environment; nothing (and no log line) when it cannot be started.
std::optional<Child> spawn_mpv(const std::filesystem::path& sdp, std::optional<std::uint64_t> wid,
                               const std::filesystem::path& socket);

// What one child's standard error may put into the log: lines are cut at
// kStderrLineBytes; after kStderrLines lines or kStderrBytes bytes one line
// says the rest is not logged, and the rest is read and dropped.
inline constexpr std::size_t kStderrLineBytes = 1024;
inline constexpr std::size_t kStderrLines = 200;
inline constexpr std::size_t kStderrBytes = 32 * 1024;

// A latency benchmark asks the renderer for one line of times per frame by
// setting this variable to "1"; the lines start with kFrameTimesLine.
inline constexpr char kFrameTimesEnv[] = "QUILLORY_FRAME_TIMES";
inline constexpr std::string_view kFrameTimesLine = "quillory-render: frame-times ";

// Takes `child`'s standard error pipe, if it has one, and copies each of its
// lines (without "\n" or "\r\n"; an empty line stays an empty message) to
// the log at debug level under the target "quillory_render", within the
// bounds above, on a thread of its own ("render-stderr") in `readers`, which
// joins it. While kFrameTimesEnv is "1" (read at the call) the renderer's
// frame-times lines go to the log at info level, every one of them and
// outside the bounds: they were asked for. The thread owns the pipe; it ends, closing it, at end of stream
// (the renderer exited), at a read error or at a line that is not UTF-8.
// A child without the pipe is left untouched.
void pipe_stderr_to_tracing(Child& child, quillory_base::rt::ThreadSet& readers);

}  // namespace quillory::native_view::spawn
