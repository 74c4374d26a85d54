#pragma once

// The in-process encoder of an X11 host stream: a thread named
// "quillory-libav-host" grabs the X11 screen, converts and scales the
// pictures with libswscale, encodes them with libavcodec (NVENC or the
// software encoders) and sends RTP (payload type 96, packets of at most 1200
// bytes) to the stream's destination through libavformat's RTP muxer. Unlike
// an encoder child it takes live commands: a new bitrate, a key frame, a new
// loss-recovery mode.
//
// The screen is grabbed when it changes (damage_grab.h), at most once per
// frame interval of the stream: a still screen sends a frame only to settle
// its picture after a change (kSettleFrames), once every kRepeatAfter, and
// when a key frame is asked for; the RTP time stamps follow the grab times.
// The grab and conversion run on a capture thread of their own, so the next
// picture is grabbed while the last one encodes; the encoder takes the newest
// converted picture, and one it did not take in time is dropped, never queued.
// Only the rows that changed are grabbed and converted (picture_convert.h):
// a small change costs the grab and conversion of its rows, and the encode.
// Where the server reports no damage (or QUILLORY_LIBAV_GRAB is "x11grab")
// libavdevice's x11grab grabs every frame interval instead.
//
//   auto params = libav::Params::from_plan(plan);          // none: use the ffmpeg CLI
//   auto host = libav::LibavHost::start(*params, *ctx.threads);   // waits up to kReadyLimit
//   if (!host) fall_back(host.error());
//   (*host)->send(libav::Cmd::Bitrate{4000});              // never blocks
//   (*host)->stop();                                       // bounded by kStopLimit
//
// Log target quillory_app::host::libav.
// Thread-safety: a LibavHost may be shared; send() and alive() from any
// thread; stop() from one thread at a time (the slot's owner). Only the
// encoder thread touches the FFmpeg objects.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/rt/channel.h"
#include "base/rt/thread.h"
#include "core/pipeline/types.h"

namespace quillory::host::libav {

namespace pipeline = quillory_core::pipeline;
using pipeline::HwEncoder;
using pipeline::LossRecovery;
using pipeline::VCodec;

inline constexpr char kLogTarget[] = "quillory_app::host::libav";
// The OS keeps a thread name's first 15 characters: "quillory-libav-".
inline constexpr char kThreadName[] = "quillory-libav-host";
// The capture on change grabs and converts on a thread of its own, owned by
// the encoder thread.
inline constexpr char kCaptureThreadName[] = "quillory-grab";
// How long start() waits for the encoder thread to open everything.
inline constexpr auto kReadyLimit = std::chrono::seconds(5);
// How long stop() waits for the encoder thread. One frame interval plus the
// encoder flush fits in this at 15 fps and more; a thread stuck in a stalled
// X server (a read the interrupt callback cannot reach) is left to end by
// itself with everything it owns, so a restart never hangs on it; the thread
// set it runs in joins it when the stream's session has ended.
inline constexpr auto kStopLimit = std::chrono::milliseconds(150);
// RTP packets fit a session frame.
inline constexpr int kRtpPacketSize = 1200;
inline constexpr std::uint32_t kMinKbps = 200;
// Key-frame period of a low-latency stream unless QUILLORY_IDR_SEC says otherwise.
inline constexpr std::uint32_t kDefaultIdrSeconds = 10;
// The statistics line covers this many seconds.
inline constexpr auto kStatsWindow = std::chrono::seconds(2);
// Once the screen stayed still for kSettleAfter after a change, the unchanged
// picture goes out this many times more, one frame interval apart: a picture
// the rate control had to squeeze while it moved is sharpened, and a viewer
// that lost the change's last packets sees the gap at once and asks for them
// again. The wait keeps these frames out of the way of a page that changes
// at a lower rate than the ceiling (30 fps under a 60 fps ceiling): its next
// change never waits behind one of them.
inline constexpr int kSettleFrames = 2;
inline constexpr auto kSettleAfter = std::chrono::milliseconds(100);
// A still screen sends its picture again this often (a frame of a few dozen
// bytes): the viewer keeps seeing the stream alive and any loss in it.
inline constexpr auto kRepeatAfter = std::chrono::seconds(1);
// The capture's pace: at most one grab a frame interval on average, on a
// schedule of its own (`due`, a frame interval after the last grab's time on
// it, or after the grab itself when that came later), while a change may be
// grabbed up to half an interval before its time. A page drawing at the
// stream's rate, each picture a little early or late on the capture's
// schedule, is grabbed as each picture comes, instead of waiting for the
// schedule that its latest picture set; a screen changing all the time is
// grabbed exactly at the rate once that half interval is used up.
struct GrabPace {
  std::chrono::steady_clock::time_point due{};
  // When the next grab may start.
  std::chrono::steady_clock::time_point allowed(std::chrono::steady_clock::duration interval) const {
    return due - interval / 2;
  }
  // After a grab that started at `started`.
  void grabbed(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::duration interval) {
    due = std::max(due, started) + interval;
  }
};
// The capture and the encoder, when they sleep out the rest of a frame
// interval, look at the stop flag at least this often.
inline constexpr auto kStillPoll = std::chrono::milliseconds(50);

struct Params {
  std::string dest;     // host:port of the RTP destination
  std::string display;  // x11grab input: ":0" or ":0+1920,0"
  std::optional<std::pair<std::uint32_t, std::uint32_t>> capture_size;  // none: the whole display
  std::uint32_t width = 0, height = 0;  // even, at least 2
  std::uint32_t fps = 1;                // at least 1
  std::uint32_t kbps = kMinKbps;        // at least kMinKbps
  bool low_latency = false;
  VCodec codec = VCodec::H264;
  LossRecovery recovery = LossRecovery::Normal;
  HwEncoder encoder = HwEncoder::Software;  // Nvenc or Software

  // None when the ffmpeg command line is to be used: QUILLORY_LIBAV_HOST is
  // exactly "0", the plan asks for HDR or 4:4:4, does not capture with
  // x11grab, or its encoder is neither NVENC nor Software with a name for
  // the codec.
  static std::optional<Params> from_plan(const pipeline::StreamPlan& plan);
  bool operator==(const Params&) const = default;
};

namespace cmd {
struct Bitrate {
  std::uint32_t kbps = 0;
};
struct KeyFrame {};
struct Recovery {
  LossRecovery mode = LossRecovery::Normal;
};
struct Stop {};
}  // namespace cmd
using Cmd = std::variant<cmd::Bitrate, cmd::KeyFrame, cmd::Recovery, cmd::Stop>;

// The GOP size: with `low_latency` fps × the key-frame period (QUILLORY_IDR_SEC
// as an unsigned decimal with an optional "+", else kDefaultIdrSeconds for
// unset, unreadable, out-of-range or 0), without it 2 × fps; capped at
// INT32_MAX (also on overflow) and at least 1. `idr_sec` is the variable.
int gop_size(std::uint32_t fps, bool low_latency, std::optional<std::string_view> idr_sec);

// The forced key-frame schedule of the encoding loop. The first frame is
// always a key frame; KeyFrame forces the next one; in the short-GOP and
// intra-refresh modes one is forced whenever max(fps / 2, 1) frames followed
// the last.
class KeyFrames {
 public:
  KeyFrames(std::uint32_t fps, LossRecovery mode) : fps_(fps), mode_(mode) {}
  void force() { force_ = true; }
  // Whether the next frame is forced to be a key frame.
  bool forced() const { return force_; }
  void set_mode(LossRecovery mode) { mode_ = mode; }
  // Whether the next frame is a key frame; advances the count.
  bool next();

 private:
  std::uint32_t fps_;
  LossRecovery mode_;
  bool force_ = true;
  std::uint64_t since_ = 0;
};

// FFmpeg's name of the family's encoder for `codec` when the in-process
// encoder can run it (NVENC or Software), else none.
std::optional<std::string_view> encoder_name(HwEncoder encoder, VCodec codec);

// The software encoder's threads. A low-latency encode splits each picture
// among its threads and the picture is done when the last of them is: one
// thread a core (the library's own choice) waits on the busiest core of a
// loaded machine, while four keep 1080p60 within its frame interval and
// meet far fewer busy cores (the host benchmark sets the two side by side).
inline constexpr int kSoftwareEncoderThreads = 4;
// The thread count handed to the encoder: kSoftwareEncoderThreads for the
// software family (fewer on a smaller machine), the library's own choice
// (0) for NVENC.
int encoder_threads(HwEncoder encoder, unsigned cores);
// A picture split among more threads costs more CPU in total (each slice
// starts on its own and the threads meet at every picture), but each
// picture waits for the encoder a fraction as long: one software thread
// takes 6 to 8 ms for a 1280 × 720 picture, 10 or more on a loaded machine,
// which is most of the way from a change to the viewer's screen. A stream of
// at most kPixelsPerEncoderThread pixels a second (width × height × the
// frame-rate ceiling) gets one thread, one of at most
// kPixelsForTwoEncoderThreads two (1280 × 720 at 60: the wait halved for
// about a sixth more CPU), a larger one encoder_threads(encoder, cores);
// never more than that, and NVENC still 0.
inline constexpr std::uint64_t kPixelsPerEncoderThread = 1280ull * 720 * 30;
inline constexpr std::uint64_t kPixelsForTwoEncoderThreads = 1280ull * 720 * 60;
int encoder_threads(HwEncoder encoder, unsigned cores, std::uint32_t width, std::uint32_t height, std::uint32_t fps);

class LibavHost {
 public:
  // Starts the encoder thread in `threads` (the stream's, which joins it; a
  // stop request there ends it as Stop does) and waits (at most kReadyLimit)
  // until it runs. Errors: "encoder/codec pair has no ffmpeg encoder",
  // "thread spawn failed: …", the thread's setup failure text (for example
  // "x11grab open failed (:9): …"), "libav host did not become ready in time".
  static std::expected<std::shared_ptr<LibavHost>, std::string> start(Params params,
                                                                      quillory_base::rt::ThreadSet& threads);

  LibavHost(const LibavHost&) = delete;
  LibavHost& operator=(const LibavHost&) = delete;
  // stop().
  ~LibavHost();

  // Queues a command; ignored once the thread has ended.
  void send(Cmd command);
  // True while the encoder thread runs its setup or loop.
  bool alive() const;
  // Sends Stop and waits for the encoder thread, at most kStopLimit (then
  // it is left to end by itself). Returns at once for an ended thread; a
  // second call does nothing.
  void stop();

  const Params& params() const { return params_; }

  struct Shared;  // between the handle and its thread

 private:
  LibavHost(Params params, quillory_base::rt::Sender<Cmd> tx, std::shared_ptr<Shared> shared);

  Params params_;
  quillory_base::rt::Sender<Cmd> tx_;
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;  // stop() has run
};

}  // namespace quillory::host::libav
