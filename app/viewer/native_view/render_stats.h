#pragma once

// The reader of a renderer's status lines (its standard output): picture
// size, decoder, statistics, loss holds and, from the renderer's own window,
// clicks and focus changes. They become the UI events "play-dims",
// "play-decoder", "play-vstats" and "play-ready", log records, and calls
// into the keyboard capture.
//
//   namespace render_stats = quillory::native_view::render_stats;
//   auto sink = render_stats::app_sink(app, capture);   // capture: the app's keyboard capture
//   render_stats::start_render_reader(*play.readers, sink, play_id, child.take_stdout(), play.reader_id);
//   render_stats::start_vidsink_stats(*play.readers, sink, play_id, vidsink.take_stdout());
//
//   render_stats::protocol::sample("vidsink-fps 59.9 1920x1080 12.4 3.1");  // fps, size, mbps, decode ms
//
// Each reader is a thread of its own ("render-status") that owns the pipe,
// started in the set the caller gives (the play's readers), which joins it.
// It ends by itself, closing the pipe, at end of stream (the renderer
// exited), at a read error, or at a line that is not UTF-8. Lines
// are cut at 64 KiB (the rest of a longer line is dropped). A reused
// renderer keeps its reader: the play-id cell names the play it works for
// now, read once per line, and each new id gets its own "play-ready".
//
// Thread: any; the parsers are pure.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc/proc.h"
#include "base/rt/thread.h"

namespace quillory::shell {
class App;
}
namespace quillory::io_cmds {
class Capture;
}

namespace quillory::native_view::render_stats {

namespace protocol {

struct Size {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Size&) const = default;
};

// A parsed "vidsink-fps" line. decode_ms is the line's fourth number (the
// renderer writes its longest gap between two shown frames there); the UI
// shows it as the decode time.
struct Sample {
  double fps = 0;
  std::optional<Size> size;
  double mbps = 0;
  double decode_ms = 0;
  bool operator==(const Sample&) const = default;
};

// "<w>x<h>" with white space around it; each side an unsigned 32-bit
// decimal number with an optional "+". Nothing for an empty side, a second
// "x", a sign "-", inner spaces or an overflow.
std::optional<Size> dimensions(std::string_view text);

// A line that starts with "vidsink-fps " (exactly; case and the space
// matter): the white-space separated tokens fps, size, mbps, decode_ms; more
// tokens are ignored. A number that is absent, unparsable, negative,
// infinite or NaN is 0; a size that is absent or not dimensions() is none.
// Any other line: nothing.
std::optional<Sample> sample(std::string_view line);

}  // namespace protocol

// The payload of "play-dims": [id, w, h].
std::string dims_payload(std::uint64_t id, protocol::Size s);

// Where a reader's results go. The app's sink emits to every window and
// drives the keyboard capture; tests record the calls.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // An event with its JSON payload; failures are the sink's to drop.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
  // The user clicked into the renderer's own window ("ov engage").
  virtual void engage_render() = 0;
  // The renderer's own window gained or lost the focus ("ov focus 1|0").
  virtual void set_render_focused(bool focused) = 0;
};

// The sink of the running app: events to every window through the shell's
// main thread (dropped once the event loop has ended, so a reader may
// outlive the app's windows), and the render hooks of `capture` (the app's
// keyboard capture feature's): engage_render goes through the main thread
// too, so `capture` must outlive the event loop; the render focus goes to a
// share of its flags (kbdhook::linux::Hooks::shared_flags), which a reader
// may hold past the capture. Call it while `app` lives.
std::shared_ptr<StatusSink> app_sink(shell::App& app, io_cmds::Capture& capture);

// The play-id cell of a renderer that may serve several plays in turn.
using PlayIdCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Starts the reader of a renderer's standard output in `readers`. Lines are
// reported under the cell's id when there is a cell, else under `id`.
// Returns at once.
void start_render_reader(quillory_base::rt::ThreadSet& readers, std::shared_ptr<StatusSink> sink, std::uint64_t id,
                         quillory_base::proc::Fd out, PlayIdCell cell = nullptr);

// Starts the reader of the rotated, statistics-only renderer in `readers`:
// each statistics line becomes "play-vstats" for `id`; every other line is
// ignored.
void start_vidsink_stats(quillory_base::rt::ThreadSet& readers, std::shared_ptr<StatusSink> sink, std::uint64_t id,
                         quillory_base::proc::Fd out);

}  // namespace quillory::native_view::render_stats
