#pragma once

// One still image of this machine's desktop as JPEG bytes, with an optional
// tiny gray thumbnail that a caller compares byte by byte between shots to
// notice that the screen changed.
//
//   process::GrabSpec spec{.max_width = 1280, .quality = 4, .thumbnail = process::ThumbSize{64, 36}};
//   auto job = [&] {
//     return process::grab_desktop(runtime, state.private_tmp, "ffmpeg", spec, 20s, std::nullopt);
//   };
//   auto shot = co_await rt::spawn_blocking(std::move(job));   // never on a runtime worker
//   if (!shot) log->warn("agent: {}", shot.error());           // a sentence for the user
//
// On X11 one ffmpeg run reads the screen with x11grab. Under Wayland a
// screenshot tool picked by the desktop (gnome-screenshot, spectacle, grim)
// writes a PNG that ffmpeg converts; when the tool fails or leaves no image,
// the desktop portal's Screenshot interface is asked, which shows the owner
// of this machine a dialog. Every file lives in the private temporary
// directory and is removed before grab_desktop returns.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/runtime.h"

namespace quillory::process {

// The wanted part of the screen as fractions of its width and height.
struct Crop {
  double x = 0, y = 0, width = 1, height = 1;
};

struct ThumbSize {
  std::uint32_t width = 0, height = 0;
};

// What to produce.
struct GrabSpec {
  Crop crop;
  std::uint32_t max_width = 0;  // the JPEG is scaled down to at most this many pixels (at least 16)
  std::uint32_t quality = 4;    // ffmpeg's -q:v scale: 2 best … 31 worst (clamped)
  std::optional<ThumbSize> thumbnail;
};

// A rectangle of the X11 screen in pixels; limits what x11grab reads. Not
// used under Wayland, where only the crop selects a part of the screen.
struct Region {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

struct Grab {
  std::vector<std::uint8_t> jpeg;
  // width × height bytes of 8-bit gray, top row first; empty when none was
  // asked for or ffmpeg wrote none.
  std::vector<std::uint8_t> thumbnail;
};

// Narrowest scaled width ffmpeg is asked for; the quality range of -q:v.
inline constexpr std::uint32_t kMinGrabWidth = 16;
inline constexpr std::uint32_t kBestQuality = 2;
inline constexpr std::uint32_t kWorstQuality = 31;

// The text when the portal's dialog was not answered within the budget.
inline constexpr std::string_view kPortalTimedOut =
    "screen grab timed out (screenshot portal): "
    "the owner must allow screenshots in the dialog on the screen of this machine";

// Takes the grab within `budget`, its files in `tmp`. Errors are sentences for the user:
//   "screen grab temp file: <error>", run_until's texts with the label
//   "ffmpeg", "screen grab output unreadable: <error>", kPortalTimedOut,
//   "the screenshot portal failed: <error>",
//   "the screenshot portal gave no file: <uri>".
// Blocks the calling thread, which must not be a thread of `runtime` (the
// portal step runs there and is waited for); call it on the blocking pool.
std::expected<Grab, std::string> grab_desktop(quillory_base::rt::Runtime& runtime,
                                              private_tmp::PrivateTmp& tmp, const std::string& ffmpeg,
                                              const GrabSpec& spec, std::chrono::nanoseconds budget,
                                              const std::optional<Region>& region);

// The Wayland step of grab_desktop: an image file of the desktop, written by
// the desktop's screenshot tool (see wayland_tool) into the private temporary
// directory `tmp`, or the portal's file when the tool fails or leaves no image; the
// caller removes it. Errors: "screen grab temp file: <error>" and the portal's
// texts of grab_desktop. Blocks like grab_desktop.
std::expected<std::filesystem::path, std::string> wayland_grab(
    quillory_base::rt::Runtime& runtime, private_tmp::PrivateTmp& tmp,
    std::chrono::steady_clock::time_point deadline);

// ffmpeg's input arguments for the X11 screen `display`: the whole screen, or
// `region` of it.
std::vector<std::string> x11_input_args(std::string_view display, const std::optional<Region>& region);

// DISPLAY, or ":0.0" when it is unset or not UTF-8.
std::string x11_display();

// The ffmpeg arguments after the program: quiet, overwriting, `input`, then
// the JPEG output to `jpeg` and, with `thumb`, the gray thumbnail of the same
// frame to it.
std::vector<std::string> grab_args(const std::vector<std::string>& input, const GrabSpec& spec,
                                   const std::filesystem::path& jpeg,
                                   const std::optional<std::filesystem::path>& thumb);

// A desktop screenshot tool and its arguments, writing a PNG to its output.
struct ShotTool {
  std::string program;
  std::vector<std::string> args;
};

// The tool for the desktop named by XDG_CURRENT_DESKTOP (`desktop`, matched
// without regard to ASCII case): gnome-screenshot when it names GNOME,
// spectacle for KDE, grim otherwise. All three include the pointer.
ShotTool wayland_tool(std::string_view desktop, const std::filesystem::path& out);

// Asks the desktop portal on the session bus for a screenshot without
// interaction and waits for its answer; the URI of the saved image, or the
// portal's error ("cancelled", "denied or failed (code 2)", a D-Bus error's
// text). Only a Response sent by the connection that answered the request is
// taken. The exchange runs on a thread of its own with its own bus
// connection; cancelling the awaiting task withdraws the request (the
// portal's dialog is closed) and joins that thread, which takes a few local
// writes.
boost::asio::awaitable<std::expected<std::string, std::string>> portal_grab();

// The local file a portal URI names: a file: URI whose host is absent or
// "localhost", with a path; the path percent-decoded. Nothing for anything
// else (another host, another scheme, no path, a NUL byte in the path).
std::optional<std::filesystem::path> portal_file(std::string_view uri);

}  // namespace quillory::process
