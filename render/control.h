#pragma once

// Control lines: how the viewer steers a running renderer through its
// standard input, one line per command.
//
//   control::run(in, shared_state());   // control thread (main.cc), `in` over stdin
//   control::apply_line(state, "mode remote", mono_ms());   // PACE_CEIL = 3
//
// A line is a verb and its words, split at white space. Verbs are
// case-sensitive, 3 to 10 bytes long; unknown verbs, empty lines, malformed
// arguments and out-of-range values are ignored silently and the previous
// state stays. The verbs:
//   pace <word>     hide            show            hint [engage]
//   hold <ms>       mode <word>     toast <text>    banner [text]
//   cursor <x> <y>  reopen <sdp>    engaged <word>  maxdelay <µs>
//   rtt <number>    fit <word>      viewrect …      cursorimg <payload>
//   cursorhide
// The control thread only writes the shared state; it never touches X, EGL,
// GL or the decoder.

#include <cstdint>
#include <istream>
#include <span>
#include <string_view>

#include "render/state.h"

namespace quillory_render::control {

// Verb lengths outside this range are never looked up.
inline constexpr std::size_t kMinVerbBytes = 3;
inline constexpr std::size_t kMaxVerbBytes = 10;

// The verbs this renderer understands, in the order of the table above.
std::span<const std::string_view> verbs();

// Applies one line (its line feed already removed; a carriage return before
// it is removed here) at time `now_ms`. Returns false when the line was not
// valid UTF-8, true otherwise (applied or ignored).
bool apply_line(RendererState& state, std::string_view line, std::uint64_t now_ms);

// Reads `in` line by line and applies each line at once, in arrival order.
// Returns at end of input, on a read error or at a line that is not valid
// UTF-8; the state reached so far stays. Runs on the control thread.
void run(std::istream& in, RendererState& state);

}  // namespace quillory_render::control
