#pragma once

// The decode thread: turns the RTP stream an SDP file describes into decoded
// frames waiting in the frame queue (render/frame_route.h) for the presenter.
// It opens the stream with retries, decodes with a validated decoder
// (render/decode.h) from the first key frame on, falls back to the next
// decoder when one swallows data without pictures, withholds frames during a
// loss hold and switches to another SDP file on `reopen`.
//
//   rt::Thread decoder = video::start_decode(shared_state(), "/tmp/video-….sdp");  // main, once
//   …
//   // dropping `decoder` sets STOP and joins the thread
//
// Status lines: "vidsink-dec <name> <sw|hw> <tier>" at each decoder open and
// "vidsink-hold <keyframe|deadline> <frames> <ms>" at the end of each hold.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/rt/thread.h"
#include "render/decode.h"
#include "render/state.h"

namespace quillory_render::video {

// Attempts at opening a stream, this far apart: an SDP file written a few
// hundred milliseconds late is still found.
inline constexpr int kOpenAttempts = 8;
inline constexpr std::uint64_t kOpenRetryMs = 100;
// A decoder that takes this many packets without a picture is replaced.
inline constexpr std::uint32_t kZeroOutputPackets = 120;
// Between streams the thread looks for a new `reopen` this often.
inline constexpr std::uint64_t kReviveCheckMs = 200;

// Reads QUILLORY_QCAP into QCAP and starts the decode thread
// ("render-decode") on `sdp_path`. The returned thread owns it: dropping it
// sets STOP (a stop request of the thread does the same), which the loops
// below and the stream's interrupt callback follow, and then joins it — at
// the latest after one retry or revive pause or one decoder validation.
// Main thread, once, only when the command line names a path; `state` must
// outlive the returned thread.
[[nodiscard]] quillory_base::rt::Thread start_decode(RendererState& state, std::string sdp_path);

// Runs streams until video::STOP: `sdp_path` first, then every path a
// `reopen` asks for. The body of the decode thread.
void decode_thread(RendererState& state, std::string sdp_path);

// Opens and decodes one stream until its end, a switch request or a stop.
void decode_once(RendererState& state, const std::string& sdp_path);

// Prints "vidsink-hold <reason> <frames> <ms>" (ms from `start_ms` to
// `now_ms`, 0 when `start_ms` is 0) and its diagnostic.
void report_hold_end(std::string_view reason, std::uint64_t frames, std::uint64_t start_ms, std::uint64_t now_ms);

// Prints "vidsink-dec <name> <sw|hw> <tier>" and its diagnostic.
void announce_decoder(const decode::Candidate& candidate);

// The status line of a hold's end, without its line feed.
std::string hold_line(std::string_view reason, std::uint64_t frames, std::uint64_t start_ms, std::uint64_t now_ms);
// The status line of a decoder open, without its line feed.
std::string decoder_line(const decode::Candidate& candidate);

// FFmpeg's interrupt callback for the stream: abort on stop, on a pending
// switch and once a switch deadline has passed.
int intr_cb(void* state);

// Empties the frame queue.
void clear_frames();

}  // namespace quillory_render::video
