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

#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <string_view>
#include <vector>

#include "render/cursor_payload.h"
#include "render/state.h"

namespace quillory_render::control {

// Verb lengths outside this range are never looked up.
inline constexpr std::size_t kMinVerbBytes = 3;
inline constexpr std::size_t kMaxVerbBytes = 10;

// Room on a control line for everything but the cursor image's base64 text:
// the verb, four numbers, the white space between them and a carriage return.
inline constexpr std::size_t kLineFramingBytes = 4096;
// Longest control line read, without its line feed: the longest `cursorimg`
// line the cursor accepts and its framing. A longer line is dropped while it
// is read, so one endless line cannot grow the renderer.
inline constexpr std::size_t kMaxLineBytes = kMaxCursorBase64 + kLineFramingBytes;

// The verbs this renderer understands, in the order of the table above.
std::span<const std::string_view> verbs();

// Applies one line (its line feed already removed; a carriage return before
// it is removed here) at time `now_ms`. Returns false when the line was not
// valid UTF-8, true otherwise (applied or ignored).
bool apply_line(RendererState& state, std::string_view line, std::uint64_t now_ms);

enum class LineRead {
  Line,     // `line` holds the next line
  TooLong,  // the next line was longer than the maximum; it was read to its end and dropped
  End,      // no byte was left
};

// Reads the next line of `in` into `line`, without its line feed; the last
// line may lack one. `line` never grows past `max` bytes: a longer line is
// read on to its line feed (or the end of input) without being kept, and
// `line` is left empty. Bytes are taken one at a time from the stream's
// buffer, so the stream's own buffer is the only other memory used.
LineRead read_line(std::istream& in, std::vector<char>& line, std::size_t max);

// Reads `in` line by line (read_line with kMaxLineBytes) and applies each
// line at once, in arrival order; a line over the maximum is dropped with a
// diagnostic and the next line is read as usual. Returns at end of input, on
// a read error or at a line that is not valid UTF-8, with the number of lines
// dropped for their length; the state reached so far stays. Runs on the
// control thread.
std::size_t run(std::istream& in, RendererState& state);

}  // namespace quillory_render::control
