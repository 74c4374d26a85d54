#pragma once

// The renderer's two outputs: status lines on standard output, read by the
// viewer, and diagnostics on standard error, copied into the viewer's log.
//
//   print_status(fmt::format("vidsink-dims {}x{}", w, h));
//   diag(fmt::format("selected decoder {} ({})", name, tier));
//   // stderr: "quillory-render: selected decoder h264 (software)"
//
// Each line is written as one unit; standard output is flushed after every
// status line. Any thread.

#include <string_view>

namespace quillory_render {

// The prefix of every diagnostic line.
inline constexpr std::string_view kDiagPrefix = "quillory-render: ";

// Writes `line` and a line feed to standard output and flushes.
void print_status(std::string_view line);

// Writes kDiagPrefix, `message` and a line feed to standard error.
void diag(std::string_view message);

}  // namespace quillory_render
