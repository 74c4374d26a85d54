#pragma once

// Where a frame's time goes inside the renderer, for latency benchmarks:
// with QUILLORY_FRAME_TIMES=1 in the environment every presented frame gets
// one diagnostic line
//
//   quillory-render: frame-times <pts_us> <read_us> <decoded_us> <queued_us> <drawn_us> <swapped_us>
//
// pts_us is the frame's time stamp in microseconds of its stream; the others
// are steady-clock (CLOCK_MONOTONIC) microseconds: its first packet read from
// the demuxer, the picture out of the decoder, in the frame queue, drawn
// (uploaded and the draw calls issued) and swapped. Without the variable every call returns at once.
//
//   frame_times::read(pkt->pts, pts_us);      // decode thread
//   frame_times::swapped(frame->pts);         // main thread, after the swap
//
// Any thread; a short lock per call while enabled.

#include <cstdint>

namespace quillory_render::frame_times {

bool enabled();

// The first packet of the frame with raw time stamp `pts` was read.
void read(std::int64_t pts, std::int64_t pts_us);
void decoded(std::int64_t pts);
void queued(std::int64_t pts);
void drawn(std::int64_t pts);
// Prints the frame's line and forgets it.
void swapped(std::int64_t pts);

}  // namespace quillory_render::frame_times
