#pragma once

// The renderer's command line. It is never rejected: bad or missing values
// fall back to their defaults.
//
//   quillory-render [--wid <window>] [--mode remote|game] [--pace 1|0] <sdp path>
//   quillory-render --probe
//
//   auto opts = cli::parse_args(args, quillory_base::sys::env("QUILLORY_PACE"));
//   if (opts.probe) …
//
// Options are matched exactly ("--mode=remote" is not an option), in any
// order with the SDP path. An option that is the last argument is ignored.
// Other arguments beginning with "--" are ignored, but a value after them
// counts as a positional argument. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "render/state.h"

namespace quillory_render::cli {

struct Options {
  bool probe = false;    // "--probe" anywhere: print the probe line and exit
  bool version = false;  // "--version" anywhere: print the version and exit
  std::optional<std::string> sdp_path;  // the first positional argument
  std::uint64_t wid = 0;                // X window to embed into; 0 = own window
  bool pace = true;
  std::uint64_t pace_ceil = kGamePaceCeil;
};

// Reads the arguments after the program name. `pace_env` is the value of
// QUILLORY_PACE, or nothing when it is unset; it decides pacing when "--pace"
// is absent (unset: on).
Options parse_args(std::span<const std::string_view> args, std::optional<std::string_view> pace_env);

// Reads a "--wid" value: every leading "0x" removed, then hexadecimal (an
// optional "+"), else decimal; anything else, or an empty text, is 0.
std::uint64_t parse_wid(std::string_view text);

}  // namespace quillory_render::cli
