#pragma once

// The board's USB audio gadget: the UAC2 function "uac2.usb0" of the gadget
// "g0". The board adds the function (a USB microphone towards the attached
// computer) once its microphone setting is on; this module turns that
// setting on once and remembers it in "audio.json", and adds the other
// direction, a USB speaker, by enabling the function's capture side and
// binding the gadget again. The keeper thread "kvm-audio-keeper" does that
// every 10 s while no viewer streams (update::LIVE is zero).
//
// The HID functions (the attached computer's keyboard and mouse) sit on the
// same gadget, so a bind the controller refuses must never leave it
// unbound: add_speaker binds the HID functions alone when the controller
// keeps refusing the gadget with its audio function, and the keeper binds
// an unbound gadget it left again, and adds the speaker again later, each
// with a growing wait (Repairs).
//
//   auto keeper = uac::spawn(board, state_dir, uac::Gadget{});  // none when QUILLORY_KVM_AUDIO=0
//   if (uac::speaker_ready(gadget)) … record the USB speaker …
//
// Every path comes from a Gadget, so tests use a folder in place of
// configfs, a manual clock for the waits and a seam for the writes.
//
// Thread-safety: mic_ready and speaker_ready only read files and the
// environment, from any thread (while add_speaker is between its unbind and
// its bind they say false). add_speaker blocks; the keeper runs one at a time.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "desktop_helper/linux/nanokvm/local.h"

namespace quillory_desktop_helper::linux::nanokvm::uac {

// Relative to the gadget directory.
inline constexpr const char kFunction[] = "functions/uac2.usb0";
inline constexpr const char kLink[] = "configs/c.1/uac2.usb0";
inline constexpr const char kUdc[] = "UDC";
inline constexpr const char kStateFile[] = "audio.json";

// The host detaches from a gadget it sees unbound only after a moment.
inline constexpr auto kUnbindSettle = std::chrono::milliseconds(300);
// A controller may refuse a bind for a while after the unbind. The
// attempts are made twice over at most: with the audio function, then
// without it.
inline constexpr int kBindAttempts = 5;
inline constexpr auto kBindRetry = std::chrono::milliseconds(500);
inline constexpr auto kRoundEvery = std::chrono::seconds(10);
// The longest wait of the keeper between two binds of a gadget it left
// unbound: the attached computer has no keyboard or mouse meanwhile, and a
// bind attempt takes nothing away.
inline constexpr auto kRebindMax = std::chrono::seconds(80);
// The longest wait between two attempts to add the speaker to a gadget that
// had to be bound without its audio function: every attempt takes the
// keyboard and mouse away for a moment.
inline constexpr auto kReaddMax = std::chrono::minutes(10);
// How long turn_on gives the board to add the function (40 x 250 ms).
inline constexpr int kFunctionPolls = 40;
inline constexpr auto kFunctionPoll = std::chrono::milliseconds(250);

// The content of audio.json.
struct State {
  bool mic_turned_on = false;
};
constexpr auto json_shape(json::Tag<State>) {
  return json::record("State", json::req("mic_turned_on", &State::mic_turned_on));
}

// Writes `bytes` to `file` whole; the system's text on failure.
using WriteFile = std::function<std::expected<void, std::string>(const std::filesystem::path& file,
                                                                 std::string_view bytes)>;
std::expected<void, std::string> write_file(const std::filesystem::path& file, std::string_view bytes);

// Where the gadget is, and the seams of its tests.
struct Gadget {
  std::filesystem::path dir = "/sys/kernel/config/usb_gadget/g0";
  std::filesystem::path controllers = "/sys/class/udc";
  quillory_base::rt::Clock* clock = nullptr;  // null: the system clock
  WriteFile write = write_file;
};

// Whether QUILLORY_KVM_AUDIO is exactly "0".
bool audio_off();

// One configfs file relative to the gadget directory, trimmed; none when it
// cannot be read.
std::optional<std::string> read(const Gadget& gadget, std::string_view name);

// The USB microphone is usable: audio on, the function's link resolves and
// the gadget is bound to a controller.
bool mic_ready(const Gadget& gadget);
// mic_ready and the capture channel mask is "3".
bool speaker_ready(const Gadget& gadget);

// Unbinds the gadget, writes the capture attributes, links the function and
// binds again (always, once the unbind worked; see rebind). The first error
// of the link and attribute steps wins over a bind error; "bind: " and the
// system's text when the gadget with its audio function did not bind, also
// when the HID functions then bound alone. Blocking.
std::expected<void, std::string> add_speaker(const Gadget& gadget);

// Binds the gadget to its controller (the one UDC names, else the first
// listed): kBindAttempts, kBindRetry apart; when all are refused and the
// audio function is linked, the link is taken out and the HID functions are
// bound alone, kBindAttempts more; when those are refused too, the link is
// put back and the gadget stays unbound. "bind: " and the system's text of
// the fifth attempt with the audio function when that did not bind; "no USB
// device controller" when there is none. Blocking.
std::expected<void, std::string> rebind(const Gadget& gadget);

// The gadget is bound to a controller (UDC is not empty).
bool bound(const Gadget& gadget);
// The audio function's link in configuration 1 exists.
bool linked(const Gadget& gadget);

// A retry whose wait doubles from kRoundEvery up to a limit.
struct Backoff {
  std::optional<quillory_base::rt::Clock::time_point> due;  // none: nothing to retry
  quillory_base::rt::Clock::duration wait{};

  bool pending() const { return due.has_value(); }
  // Pending and due at `now`.
  bool ready(quillory_base::rt::Clock::time_point now) const { return due && now >= *due; }
  // One more failure at `now`: the next attempt after the doubled wait
  // (kRoundEvery the first time), at most `limit`.
  void failed(quillory_base::rt::Clock::time_point now, quillory_base::rt::Clock::duration limit);
  void clear() { *this = Backoff{}; }
};

// What the keeper remembers between passes: the repairs it owes after its
// own add_speaker met a refused bind. Everything else is read again from
// configfs at every pass.
struct Repairs {
  Backoff bind;   // the gadget was left unbound: bind it again
  Backoff audio;  // the gadget was bound without its audio function: add the speaker again
};

// mic_turned_on of audio.json in `state_dir`; false on any failure.
bool load(const std::filesystem::path& state_dir);
// Replaces audio.json in `state_dir`; failures are ignored.
void save(const std::filesystem::path& state_dir, const State& state);

// One pass of the keeper: first bind again a gadget that an earlier pass
// left unbound (also while a viewer streams: binding takes nothing away),
// once its wait in `repairs` is over; then, only while update::LIVE is
// zero, turn the board's microphone on once, and add the speaker when the
// function lacks it or an earlier pass had to bind the gadget without it
// (then once its wait is over).
boost::asio::awaitable<void> round(local::Local& board, const std::filesystem::path& state_dir,
                                   const Gadget& gadget, Repairs& repairs);

// The whole set-up at once, ignoring LIVE and audio.json: microphone on,
// up to 10 s for the function, then the speaker.
boost::asio::awaitable<std::expected<void, std::string>> turn_on(local::Local& board,
                                                                 const std::filesystem::path& state_dir,
                                                                 const Gadget& gadget);

// Starts "kvm-audio-keeper" (its own one-worker runtime: round every 10 s,
// with Repairs of its own), owned by the caller for the life of the
// process. None when the audio is off (logged once) or the thread cannot
// start.
std::optional<quillory_base::rt::Thread> spawn(std::shared_ptr<local::Local> board, std::filesystem::path state_dir,
                                               Gadget gadget = {});

}  // namespace quillory_desktop_helper::linux::nanokvm::uac
