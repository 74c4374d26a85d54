#pragma once

// The board's account link: one WebSocket to the account server's /v1/link,
// signed in as the enrolled machine. The server says whether AI agents may
// control the computer behind the board, sends their tool commands (queued
// here for the command worker, answered with result frames) and asks the
// board to wake machines of its network by Wake-on-LAN.
//
//   agent::spawn(machine, board);           // "kvm-agent": the link for the life of the process
//
//   // in a test, on a runtime of its own:
//   auto agent = std::make_shared<agent::Agent>(screen, clock);
//   auto link = rt::spawn(runtime, agent::run(machine, agent), "link");
//
// The link reconnects for ever: 1, 2, 4 … 30 s after failures (plus up to a
// quarter of jitter), 1 s after a link that had been online, 60 s after a
// refusal (401, 409) without touching the back-off. The machine token goes
// only into a sensitive header; no log line holds it.
//
// Thread-safety: `Agent` is shared by the link and its worker; `allowed` is
// atomic and nothing else of it changes after construction. The link loop,
// `serve` and `handle` run on one task; `wake` blocks and runs on the
// blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/json/json.h"
#include "base/net/http.h"
#include "base/net/websocket.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "core/agent/actions.h"
#include "core/wake/wake.h"
#include "desktop_helper/linux/nanokvm/devices.h"

namespace quillory_desktop_helper::unix {
class Machine;
}
namespace quillory_desktop_helper::linux::nanokvm::local {
class Local;
}
namespace quillory_desktop_helper::linux::nanokvm::shot {
class Screen;
}

namespace quillory_desktop_helper::linux::nanokvm::agent {

// Queue sizes of one link: what a busy server can make the board hold.
inline constexpr std::size_t kOutgoing = 16;
inline constexpr std::size_t kCommands = 32;
// Neither side said anything for this long: the link is dead. Also bounds a
// send that does not finish (a stalled peer would otherwise hold the link).
inline constexpr std::chrono::seconds kSilenceLimit{70};
// How long the upgrade may take to bring its answer's head.
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::chrono::seconds kEnrolmentPoll{5};
inline constexpr std::chrono::seconds kRefusedWait{60};
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kConnectLimit{10};
// Wake-on-LAN: at most this many machines and broadcast addresses per frame.
inline constexpr std::size_t kMaxMacs = 8;
inline constexpr std::size_t kMaxBroadcasts = 8;
inline constexpr std::uint16_t kWakePorts[] = {9, 7};

inline constexpr std::string_view kBusyText = "This KVM is busy with other commands. Try again.";

// What the link and its worker share, for the life of the process.
struct Agent {
  explicit Agent(std::shared_ptr<shot::Screen> screen, Devices devices = {}, rt::Clock& clock = rt::system_clock())
      : screen(std::move(screen)), devices(std::move(devices)), clock(clock) {}

  // The screenshot source over the board's video.
  const std::shared_ptr<shot::Screen> screen;
  // Whether the account lets AI agents control this device: false until the
  // server says so, and again after every link end.
  std::atomic<bool> allowed{false};
  // The HID gadget's files, which the input thread opens.
  const Devices devices;
  // Every wait of the link and its worker.
  rt::Clock& clock;
};

// One tool call of a `command` frame.
struct Command {
  std::string id;     // "" when missing or not a text
  std::string name;   // the tool
  std::string agent;  // the calling AI agent
  json::Value args;   // as sent (null too); {} when missing

  static Command from_frame(const json::Value& frame);
};

// How one attempt ended.
struct Outcome {
  enum class Kind : std::uint8_t { Refused, Online, Failed };
  Kind kind = Kind::Failed;
  std::uint16_t status = 0;  // with Refused
  std::string error;         // with Failed
};

// The worker a link starts: takes commands in order, puts one result frame
// text per command on the outgoing queue, returns when either queue closes.
using Worker = std::function<boost::asio::awaitable<void>(std::shared_ptr<Agent>, rt::Receiver<Command>,
                                                          rt::Sender<std::string>)>;

// Starts "kvm-agent" with its own runtime of two workers, which makes the
// screenshot source and the Agent and runs the link loop. Returns at once;
// nothing (after the error event) when the thread cannot start.
std::optional<rt::Thread> spawn(std::shared_ptr<unix::Machine> machine, std::shared_ptr<local::Local> board,
                                Devices devices = {});

// The HTTP client of every attempt, built on first use, or why it cannot send.
std::expected<const quillory_base::net::http::Client*, std::string> client();

// The link loop: waits for the enrolment, then attempts, waits and
// attempts again. Never returns (cancel its task to stop it).
boost::asio::awaitable<void> run(std::shared_ptr<unix::Machine> machine, std::shared_ptr<Agent> agent);

// One connection from the upgrade request to the link's end. A plain
// http server is taken only on loopback.
boost::asio::awaitable<Outcome> attempt(std::shared_ptr<Agent> agent, std::string server, std::string token);

// Runs one open link until it ends; Online when a `welcome` came.
boost::asio::awaitable<Outcome> serve(quillory_base::net::websocket::Connection conn, std::shared_ptr<Agent> agent);

// Acts on one text frame of the server; never waits. `ex` runs the
// Wake-on-LAN sends on its blocking pool.
void handle(const std::shared_ptr<Agent>& agent, std::string_view text, rt::Sender<Command>& commands,
            rt::Sender<std::string>& outgoing, bool& online, const boost::asio::any_io_executor& ex);

// `allowed` from the `device` object of a frame: its `allow_agent` when that
// is a boolean, else false. Logs a change.
void set_consent(Agent& agent, const json::Value& device);

// The result frame of `command`: keys in alphabetical order, compact. Logs a
// failure.
std::string reply(const Command& command, const std::expected<json::Value, std::string>& outcome);

// The MAC addresses of a `wake` frame that parse, the first kMaxMacs.
std::vector<quillory_core::wake::Mac> macs_of(const json::Value& frame);
// Where its packets go: 255.255.255.255, then up to kMaxBroadcasts of its
// `broadcasts` (any IPv4 address but 0.0.0.0, loopback and multicast;
// duplicates kept).
std::vector<boost::asio::ip::address_v4> targets_of(const json::Value& frame);
// Sends the magic packets of a `wake` frame to every target on ports 9 and 7.
// Blocking.
void wake(const json::Value& frame);

// `d` plus a uniform random 0 to 25 % of it.
rt::Clock::duration with_jitter(rt::Clock::duration d);

// ---- the command worker and its tools

inline constexpr std::string_view kConsentOff = "AI agent control is off on this KVM.";
inline constexpr std::size_t kMaxBatch = 25;

// Width limits of a screenshot, in pixels.
inline constexpr std::uint32_t kDefaultMaxWidth = 1280;
inline constexpr std::uint32_t kMinMaxWidth = 320;
inline constexpr std::uint32_t kMaxMaxWidth = 3840;
// Key-frame waits: with a signal, and after the wake-up move brought it back.
inline constexpr std::chrono::seconds kKeyframeWait{4};
inline constexpr std::chrono::seconds kKeyframeWaitAfterWake{8};
// How long a woken display may take to bring its signal back, and how often
// the signal is looked at meanwhile.
inline constexpr std::chrono::seconds kWakeLimit{6};
inline constexpr std::chrono::milliseconds kSignalPoll{200};
inline constexpr std::uint64_t kMaxChangeWaitMs = 10000;
inline constexpr std::uint64_t kAfterActionChangeWaitMs = 1000;
// Views kept per link: the least recently used agent goes first.
inline constexpr std::size_t kMaxViews = 64;

// What the worker keeps of one AI agent's last screenshot: where it lay on
// the screen with its pixel size, its id, its brightness sample and the
// width limit it used.
struct View {
  std::optional<quillory_core::agent::actions::Frame> last;
  std::string id;
  std::vector<std::uint8_t> sample;
  std::uint32_t max_width = kDefaultMaxWidth;
};

// The views of the agents of one link, at most kMaxViews.
class Views {
 public:
  // The view of `agent`, now the most recently used; made new on first use,
  // pushing out the least recently used one when kMaxViews are held. The
  // reference stays valid until that view is pushed out.
  View& for_agent(const std::string& agent);
  std::size_t size() const { return views_.size(); }

 private:
  std::list<std::pair<std::string, View>> views_;  // least recently used first
};

// The change wait a screenshot's `wait_change_ms` asks for, at most
// kMaxChangeWaitMs; `otherwise` when it is missing, negative or not a whole
// number.
std::uint64_t change_wait_ms(const json::Value& args, std::uint64_t otherwise);

// The region of a screenshot: a part of the last screenshot when `region` is
// given, the last one's region after an action, else the whole picture.
std::expected<quillory_core::agent::actions::Frame, std::string> frame_of(
    std::optional<quillory_core::agent::actions::Frame> last, const json::Value& args, bool after_action);

// Nudges the mouse to wake a sleeping display and waits up to kWakeLimit for
// the HDMI signal.
boost::asio::awaitable<std::expected<void, std::string>> wake_display(std::shared_ptr<Agent> agent);

// The screenshot tool: a fresh key frame, cropped and scaled to a JPEG,
// optionally repeated until the picture changes. Updates `view` on success.
boost::asio::awaitable<std::expected<json::Value, std::string>> screenshot(std::shared_ptr<Agent> agent, View& view,
                                                                           const json::Value& args);

// The screenshot an input tool takes when `args.screenshot` is true (an
// empty object otherwise): the last region, waiting for a change.
boost::asio::awaitable<std::expected<json::Value, std::string>> after_action(std::shared_ptr<Agent> agent,
                                                                             View& view, const json::Value& args);

// Takes commands in order and answers each with `reply` on `outgoing`,
// waiting for room there. Returns when either queue closes.
boost::asio::awaitable<void> worker(std::shared_ptr<Agent> agent, rt::Receiver<Command> commands,
                                    rt::Sender<std::string> outgoing);

// One command: the consent, the keys a KVM cannot honour and the screenshot
// id are checked, then the tool runs. Its result object, or why it failed.
boost::asio::awaitable<std::expected<json::Value, std::string>> run_command(const std::shared_ptr<Agent>& agent,
                                                                            View& view, const Command& command);

// Up to 25 input actions, all built before the first one plays. A failure
// while playing is a success with `error`, `completed_actions` and
// `total_actions`.
boost::asio::awaitable<std::expected<json::Value, std::string>> batch(const std::shared_ptr<Agent>& agent,
                                                                      View& view, const json::Value& args);

// The steps of one input tool against the last screenshot, with the board's
// own refusals (a horizontal wheel, characters a US keyboard cannot type).
std::expected<quillory_core::agent::actions::Script, std::string> prepare(
    std::optional<quillory_core::agent::actions::Frame> last, std::string_view tool, const json::Value& args);

// ---- the input thread

inline constexpr std::string_view kInputStopped = "the input thread stopped";
inline constexpr std::string_view kNotReady =
    "the USB keyboard and mouse of the KVM are not ready (/dev/hidg0, /dev/hidg2)";
// Quiet time after which the HID devices are closed (held keys released).
inline constexpr std::chrono::seconds kInputIdle{60};
// Longest sleep inside a wait step: how soon withdrawn consent stops a list.
inline constexpr std::chrono::milliseconds kConsentSlice{50};

// Plays `steps` on the agent's HID gadget through "kvm-agent-input" (started
// on first use) and waits for the answer without blocking a runtime thread.
// An aborted caller's list is still played, up to its consent checks.
boost::asio::awaitable<std::expected<void, std::string>> play(quillory_core::agent::actions::Script steps,
                                                              std::shared_ptr<Agent> agent);

// How long "kvm-agent-input" waits without a request before it closes the
// devices, from its next wait on (kInputIdle by default); for tests.
void set_input_idle(std::chrono::milliseconds idle);

// The link's worker from now on (the tools' worker by default); tests put a
// stand-in in its place.
void set_worker(Worker worker);

}  // namespace quillory_desktop_helper::linux::nanokvm::agent
