#pragma once

// The service's screen capture through the kernel's mode setting (KMS): one
// ffmpeg child grabs the screen with kmsgrab, encodes H.264 (VA-API or
// software) and sends RTP to a relay on a loopback port, which forwards it
// to the client's loopback destination as one continuous stream.
//
//   auto kms = capture::Kms::start(1920, 1080, 60, 8000, "rtp://127.0.0.1:5004");
//   if (!kms) return reply_err(kms.error());     // "no ffmpeg with kmsgrab", no card, …
//   kms->keep_alive();                            // on each `state`: restarts a dead child
//   kms->set_bitrate(12000);                      // restarts for changes of a tenth or more
//   if (auto f = kms->fault()) tell(f->detail);   // children end without a picture
//
// A capture starts only on a card that exists and has a usable plane; a
// child that ends is restarted a second after its start once the capture has
// given a picture, and with a pause doubling up to kMaxRetryGap while it never
// has (so a machine that cannot capture is not asked again every second).
// The probes (which ffmpeg, which card, the screen size, the encoder) run on
// the caller's thread; ffmpeg is chosen once per process, the encoder once per
// card. Every child carries the parent-death signal, so none outlives the
// service. Errors are plain English sentences.
//
// Threads: a Kms is used by one thread at a time (the connection's, or the
// unattended host's stream worker). Per capture the relay thread "kms-rtp"
// runs, and an unnamed watcher of the current child's error output.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proc/owned.h"
#include "base/proc/proc.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "core/pipeline/types.h"

namespace quillory_desktop_helper::linux::capture {

namespace pipeline = quillory_core::pipeline;

// ---- Probes -----------------------------------------------------------------

inline constexpr const char kDrmClass[] = "/sys/class/drm";
// Where the DRM card devices are.
inline constexpr const char kDevDri[] = "/dev/dri";
inline constexpr std::chrono::seconds kScreenProbeLimit{8};
inline constexpr std::chrono::seconds kEncoderProbeLimit{10};
// How often a probe child is asked whether it has ended.
inline constexpr std::chrono::milliseconds kProbePoll{50};
// The output URL's packet size option, so that ffmpeg's RTP fits one datagram.
inline constexpr std::string_view kPacketSize = "pkt_size=1200";

// The ffmpeg paths to try, in order: $QUILLORY_SERVICE_FFMPEG, resources/ffmpeg
// and ffmpeg beside the running executable, /usr/lib/Quillory/resources/ffmpeg,
// /usr/bin/ffmpeg.
std::vector<std::string> ffmpeg_candidates();
// The first candidate that exists and lists "kmsgrab" in `-hide_banner -devices`.
std::optional<std::string> choose_ffmpeg(const std::vector<std::string>& candidates);
// choose_ffmpeg(ffmpeg_candidates()), decided on first use and kept for the
// life of the process (concurrent first callers wait for the one answer).
const std::optional<std::string>& ffmpeg();

struct ProbeRun {
  bool success = false;
  std::string err;  // the child's error output
};
// Runs `cmd` (stdin and stdout to nothing, stderr read by a helper thread)
// until it ends or `limit` passes: none when it cannot start, or when it is
// still running at the limit (it is killed and reaped).
std::optional<ProbeRun> run_with_timeout(proc::Command cmd, std::chrono::milliseconds limit);

// The DRM card of the screen ("/dev/dri/card1"): connected connectors under
// `drm_class`, enabled ones first, then by card name; "/dev/dri/card0" when
// none is connected or the directory cannot be read. The card's device is
// named under `dev_dri`.
std::string display_card(const std::filesystem::path& drm_class = kDrmClass,
                         const std::filesystem::path& dev_dri = kDevDri);

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// What one grabbed frame tells of the screen on a card.
struct ScreenProbe {
  // As screen_size below.
  std::optional<Size> size;
  // The grab said "No usable planes": the screen is off, or nothing is shown on this card.
  bool no_planes = false;
};
ScreenProbe probe_screen(const std::string& ffmpeg, const std::string& card);
// The screen size from one grabbed frame (the first "Video:" line of ffmpeg's
// error output); none when the probe fails, hangs past kScreenProbeLimit, or
// names no size of at least 64 on both sides.
std::optional<Size> screen_size(const std::string& ffmpeg, const std::string& card);
// The size on ffmpeg's first "Video:" line, as screen_size reads it.
std::optional<Size> parse_video_size(std::string_view err);

// The plan of one KMS encode; `url` gets "pkt_size=1200" unless it names a packet size.
pipeline::StreamPlan plan(const std::string& card, pipeline::HwEncoder encoder, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps, std::uint32_t kbps, const std::string& url);
// VA-API when a one-frame test encode on `card` with `ffmpeg` succeeds
// within kEncoderProbeLimit, else software. Not cached.
pipeline::HwEncoder test_encoder(const std::string& ffmpeg, const std::string& card);
// The encoder of `card`, decided once per card for the process: software when
// QUILLORY_KMS_ENCODER is "software" or there is no ffmpeg, else test_encoder.
pipeline::HwEncoder encoder_for(const std::string& card);

// ---- Relay ------------------------------------------------------------------

// The SSRC of everything the relay sends: "KMS" and 1.
inline constexpr std::uint32_t kRelaySsrc = 0x4B4D5301;
inline constexpr std::size_t kRelayBuffer = 2048;
inline constexpr std::chrono::milliseconds kRelayReadTimeout{500};
inline constexpr int kRelaySocketBuffer = 4 * 1024 * 1024;

// The relay's header rewriting: one output stream (SSRC kRelaySsrc) from the
// sequence of ffmpeg streams. The first stream keeps its numbers; each new
// input SSRC continues one sequence number after the last packet and the
// elapsed time (at least one 90 kHz tick) after its timestamp.
// Whether UDP port `port` of this network namespace belongs to a socket that
// process `pid` holds open (/proc/net/udp and /proc/<pid>/fd).
bool udp_port_owned_by(pid_t pid, std::uint16_t port);

class RelayStream {
 public:
  // Rewrites `datagram` in place when it is RTP version 2 of at least 12
  // bytes (true); anything else is left alone (false).
  bool rewrite(std::span<std::uint8_t> datagram, std::chrono::steady_clock::time_point now);

 private:
  bool relayed_ = false;
  std::uint32_t last_ssrc_ = 0;
  std::uint16_t last_seq_ = 0;
  std::uint32_t last_ts_ = 0;
  std::chrono::steady_clock::time_point last_at_{};
  std::uint16_t seq_offset_ = 0;
  std::uint32_t ts_offset_ = 0;
};

// The relay thread "kms-rtp": datagrams from the one loopback sender the
// socket is armed for, rewritten by a RelayStream, go to `dest`. The sender is
// the first loopback source, after arm(), whose socket belongs to the armed
// child process, so no other local program can feed a viewer's stream;
// everything else is dropped, and nothing is heard before the first arm().
// Errors are ignored. Dropping the relay stops and joins the thread (at once:
// it is woken) and closes the socket.
class Relay {
 public:
  // `socket` is bound to 127.0.0.1. Failing to start the thread ends the
  // process (there is no capture without it).
  static std::unique_ptr<Relay> start(proc::Fd socket, const sockaddr_storage& dest);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // Lets the first loopback sender of process `child` in, in place of the
  // one pinned before (whose queued leftovers are dropped from then on).
  // Blocks until the relay thread has taken it.
  void arm(pid_t child);
  // Datagrams relayed so far (tests).
  std::uint64_t relayed() const;

 private:
  struct Shared;
  Relay() = default;
  static void run(proc::Fd socket, sockaddr_storage dest, std::shared_ptr<Shared> shared, std::stop_token stop);
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  quillory_base::rt::Thread thread_;  // last: joined first
};

// ---- Capture ----------------------------------------------------------------

inline constexpr std::uint32_t kMinFps = 15, kMaxFps = 60;
inline constexpr std::uint32_t kMinKbps = 500, kMaxKbps = 50000;
// A dead child is restarted no sooner than this after its start.
inline constexpr std::chrono::seconds kRestartGap{1};
// While a capture has never given a picture, the pause before each restart
// doubles from kRestartGap up to this: a machine whose grab or encoder always
// fails costs a child a minute, not one a second for as long as a viewer waits.
inline constexpr std::chrono::seconds kMaxRetryGap{60};
// A bitrate change restarts the child no sooner than this after its start.
inline constexpr std::chrono::seconds kBitrateGap{2};
// A blanked screen is woken at most this often.
inline constexpr std::chrono::seconds kWakeGap{5};
inline constexpr const char kNoUsablePlanes[] = "No usable planes";

inline constexpr const char kNoFfmpeg[] = "no ffmpeg with kmsgrab";
inline constexpr const char kBadDest[] = "a bad RTP destination";
inline constexpr const char kNotLocal[] = "the RTP destination is not local";
// The start errors of a machine with nothing to capture: the card path follows each.
inline constexpr std::string_view kNoCard = "no DRM device for the KMS capture: there is no ";
inline constexpr std::string_view kNoPlane = "no usable plane for the KMS capture (the screen stays off, or no screen shows) on ";

// Whether a start error says that this machine cannot capture its screen at
// all (no ffmpeg with kmsgrab, no card, no usable plane), as against a
// capture that failed to start.
bool no_capture_device(std::string_view start_error);

// What the error output of one child said, shared by its watcher thread and
// the Kms. Thread-safe.
class ChildErrors {
 public:
  // `encoder` is the ffmpeg name of the plan's encoder ("libx264"): lines
  // of that encoder count as the encoder's.
  explicit ChildErrors(std::string encoder) : encoder_(std::move(encoder)) {}
  // Takes one line of the child's error output.
  void note(std::string_view line);
  // Whether a line said "No usable planes"; take_screen_off also clears it.
  bool screen_off() const { return screen_off_.load(); }
  bool take_screen_off() { return screen_off_.exchange(false); }
  // The first line the child wrote (ffmpeg at log level error writes the
  // cause first); empty while it wrote none.
  std::string first_line() const;
  // Whether a line was about the encoder ("encoder" in it, or its own lines).
  bool encoder_failed() const;

 private:
  const std::string encoder_;
  std::atomic<bool> screen_off_{false};
  mutable std::mutex mu_;  // guards the two below
  std::string first_;
  bool encoder_failed_ = false;
};

// The output size for a request on a screen of `screen` (none: unknown);
// never above the screen, its aspect kept, even, at least 2; unknown screens
// give the request made even and at least 320 x 240.
Size output_size(Size request, std::optional<Size> screen);
// "rtp://" prefixes removed, the query cut, a loopback socket address:
// kBadDest, or kNotLocal for any address but 127.x.x.x and ::1.
std::expected<sockaddr_storage, std::string> parse_dest(std::string_view dest);
// encode_command's arguments for `plan` with "-vsync passthrough
// -force_key_frames expr:gte(t,n_forced*1)" before the first "-c:v".
std::vector<std::string> capture_args(const pipeline::StreamPlan& plan);
// Starts ffmpeg on `plan` (parent-death signal, stderr to a watcher thread
// that logs each line as "kms ffmpeg: …" and notes it in `errors`, run in
// `watchers`, which joins it after the child is gone).
std::expected<proc::OwnedChild, std::string> spawn(const std::string& ffmpeg, const pipeline::StreamPlan& plan,
                                                   std::shared_ptr<ChildErrors> errors,
                                                   quillory_base::rt::ThreadSet& watchers);

// Why a running capture gives no picture: its children end before their
// first packet.
struct Fault {
  // Whether ffmpeg's lines were about the encoder (else the grab failed).
  bool encoder = false;
  // The first error line of the last child that ended; may be empty.
  std::string detail;
};

// What a capture uses of the machine; tests point these at their own.
struct Options {
  quillory_base::rt::Clock* clock = nullptr;  // null: the system clock; must outlive the Kms
  std::filesystem::path drm_class = kDrmClass;
  std::filesystem::path dev_dri = kDevDri;
  // Jiggles the pointer to wake a blanked screen; empty: a fresh DesktopInput.
  // Returns the error text when no device could be made.
  std::function<std::expected<void, std::string>()> wake = {};
};

class Kms {
 public:
  // Checks the card and its planes, binds the relay socket, starts the relay
  // and the child. Errors: kNoFfmpeg, kNoCard or kNoPlane with the card,
  // kBadDest, kNotLocal, or the system's text of a socket, bind, time-out or
  // start failure. A grab that finds no usable plane wakes the screen and
  // looks once more before kNoPlane.
  static std::expected<Kms, std::string> start(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                              std::uint32_t kbps, std::string_view dest, Options options = {});
  Kms(Kms&&) noexcept;
  Kms& operator=(Kms&&) noexcept;
  // Kills and reaps the child, then stops the relay.
  ~Kms();

  // Kills the child and starts another on the current plan; a failure keeps
  // the dead child, `started` and the build generation ("kms: restart failed").
  void restart();
  // Restarts a child that has ended, at least kRestartGap after its start
  // (while the capture has never given a picture: after the doubling pause,
  // see kMaxRetryGap); wakes a blanked screen first and refits the size to
  // the screen.
  void keep_alive();
  // The request's rate clamped; a change of at least a tenth, at least
  // kBitrateGap after the last start, takes effect with a restart (true).
  bool set_bitrate(std::uint32_t kbps);

  std::uint32_t build_gen() const;
  const pipeline::StreamPlan& plan() const;
  std::uint16_t relay_port() const;
  // The running child's pid (tests); -1 when it has ended.
  pid_t child_pid();
  // Whether the current child reported no usable plane since the last keep_alive (tests).
  bool screen_off() const;
  // Whether any child has sent a packet.
  bool gave_picture() const;
  // Set once a child has ended while no child has sent a packet; nothing
  // while the capture works or its first child still runs.
  std::optional<Fault> fault() const;

 private:
  struct State;
  explicit Kms(std::unique_ptr<State> state);
  std::chrono::steady_clock::time_point now() const;
  void wake_screen();
  std::unique_ptr<State> state_;
};

}  // namespace quillory_desktop_helper::linux::capture
