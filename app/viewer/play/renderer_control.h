#pragma once

// Control lines the viewer writes to a play's renderer when it replaces the
// renderer (seed) or hands a parked renderer to a new play (reopen).
//
//   namespace control = quillory::play::renderer_control;
//   control::seed(*play.render_stdin, seed_copy);          // after a respawn
//   control::reopen(*parked.stdin, parked.game, play_game, sdp_path);
//
// The forms on a play's renderer-input holder lock it for the whole sequence,
// so no other control line of the play lands between two of its lines; they
// do nothing while the holder has no pipe. Each line is one write; a failed
// write (a renderer that exited, a closed pipe) is dropped and the next line
// is still tried; it raises no SIGPIPE, whether or not the process ignores it.
//
// Thread: any; writes block only while the renderer's input pipe is full.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shared/state/play_session.h"
#include "base/proc/proc.h"

namespace quillory::play::renderer_control {

using RenderInput = state::Locked<std::optional<quillory_base::proc::Fd>>;

// The environment variable that turns a renderer's frame pacing off (read at
// a play's start and at every respawn).
inline constexpr char kPaceEnv[] = "QUILLORY_PACE";

// Pacing for the value of QUILLORY_PACE: on when unset or not UTF-8, on for
// exactly "true", "on" or "1", off for every other value.
bool pace_from_env(const std::optional<std::string>& value);

// Writes, each only when present and in this order: "pace 1" or "pace 0",
// "fit <text>", "viewrect <x> <y> <w> <h>". Nothing present writes nothing;
// a fit text holding CR or LF is left out (it would split the line).
void seed(int fd, std::optional<bool> pace, const std::optional<std::string>& fit,
          const std::optional<state::ViewRect>& view_rect);
// The same from a play's RenderSeed, under the holder's mutex.
void seed(RenderInput& input, const state::RenderSeed& seed);

// Writes `line` (which ends with its line feed) to `fd` in one write, a
// short write completed; errors dropped, SIGPIPE held back. True when the
// whole line went out. The caller holds the renderer-input mutex.
bool write_line(int fd, std::string_view line);
// Writes `line` (which ends with its line feed) whole under the holder's
// mutex, when the holder has a pipe; a failed write is dropped.
void write_line(RenderInput& input, std::string_view line);

// Writes "mode game" or "mode remote" only when the parked renderer's mode
// differs from the new play's, then "reopen <sdp>" and "show".
void reopen(int fd, bool parked_game, bool game, const std::filesystem::path& sdp);
// The same under the holder's mutex.
void reopen(RenderInput& input, bool parked_game, bool game, const std::filesystem::path& sdp);

}  // namespace quillory::play::renderer_control
