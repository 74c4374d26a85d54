#pragma once

// Asks, before GTK and WebKitGTK are loaded, whether this machine's OpenGL ES
// driver is a software rasterizer and whether the NVIDIA driver is present.
// The GL question is answered by a short-lived child: the program re-executes
// itself with QUILLORY_GL_PROBE set, the child makes an off-screen GLES 2
// context through EGL (both libraries opened by name at run time), prints
// GL_RENDERER and exits; the parent waits for it at most three seconds. A
// child that runs out of time is killed, which is logged, and tried once
// more with a longer limit: on a loaded machine a time-out says nothing about
// the renderer.
//
//   int main() {
//     if (quillory::gl_probe::probe_child()) return 0;  // first thing in main
//     auto name = quillory::gl_probe::software_renderer();  // "llvmpipe (LLVM 15…)" or nothing
//   }
//
// Thread: the main thread, before any other thread exists (the parent forks).
// The application's logging is not set up yet: the kill lines go to
// standard error, where every logger writes until that logging takes over.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::gl_probe {

// Marks a process as the probe child; the parent sets it to "1".
inline constexpr const char kProbeEnv[] = "QUILLORY_GL_PROBE";
// A driver that hangs must not hold up the start for long.
inline constexpr std::chrono::seconds kProbeLimit{3};
// The second try after a time-out. Under load (tens of runnable threads) the
// child, which loads the whole program and then the driver, can take several
// times its quiet start; a driver that truly hangs costs the start at most
// kProbeLimit + kRetryLimit, once.
inline constexpr std::chrono::seconds kRetryLimit{10};
// Polling step of the parent while it waits for the child.
inline constexpr std::chrono::milliseconds kPollStep{10};
inline constexpr const char kNvidiaVersionPath[] = "/proc/driver/nvidia/version";

// The child's entry. False when QUILLORY_GL_PROBE is absent (nothing done).
// When present (any value, even empty) probes the renderer, prints it and a
// line feed to stdout if one was found, and returns true. Never fails: a
// missing library or symbol, no display or no context prints nothing.
bool probe_child();

struct ProbeOptions {
  // The program to start; empty means the running executable.
  std::string executable;
  std::chrono::milliseconds limit = kProbeLimit;
  std::chrono::milliseconds retry_limit = kRetryLimit;
};

// Runs the probe child and returns its renderer text (ASCII white space
// trimmed, case kept; the child writes invalid UTF-8 of the driver's name as
// one U+FFFD per maximal invalid subpart) when it names a software
// rasterizer. A child that has not exited within `limit` is killed and
// reaped, with the warning "gl_probe: probe child gave no answer within
// <limit> ms and was killed; trying once more for <retry_limit> ms", and a
// second child gets `retry_limit`; when that one is killed too (warning
// "gl_probe: probe child gave no answer within <retry_limit> ms either and
// was killed; the web view keeps hardware compositing") the answer is
// nothing. Nothing as well when the renderer is a hardware one, the child
// prints nothing or invalid UTF-8, or cannot start.
std::optional<std::string> software_renderer(const ProbeOptions& options = {});

// `output` without ASCII white space around it when, lower-cased in ASCII,
// it contains one of the software-rasterizer markers; else nothing.
std::optional<std::string> classify(std::string_view output);

// True when the NVIDIA driver's version file exists (metadata readable).
bool nvidia_driver(const char* version_path = kNvidiaVersionPath);

}  // namespace quillory::gl_probe
