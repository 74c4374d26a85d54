#pragma once

// One native operation on one element of the front window through the
// accessibility bus: the bus is asked once more whether the action would
// hit the element the agent saw (the same window in front, the element
// alive, usable, showing, uncovered at its centre, with its name and value
// unchanged), then the element is pressed (DoAction) or its text replaced
// (SetTextContents) and read back.
//
//   auto done = ax_linux::act(target, window, "CLICK", std::nullopt);   // or a sentence for the agent
//   ax_linux::act(target, window, "POINT", std::nullopt);               // the checks alone, nothing sent
//
// Success also means "sent, outcome not known" (no reply, an unclassified
// error after sending, or the deadline after sending): a warning is logged
// and the caller's before/after comparison decides. act blocks its thread
// for at most kActTime; each call opens its own connection and drops it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent/reader/ax.h"
#include "app/agent/reader/ax_linux.h"

namespace quillory::account::ax_linux {

// The whole operation, connecting included.
inline constexpr std::chrono::seconds kActTime{10};
// A write read back unchanged is read once more after this pause: some
// applications apply a write on their next main-loop turn.
inline constexpr std::chrono::milliseconds kReadBackPause{150};
// Objects compared with the target, from the one under its centre up.
inline constexpr std::size_t kMaxAncestry = 12;
// Point queries asked downwards from the window, each of the object the
// previous one answered (a toolkit may answer a window's query with its
// direct child only).
inline constexpr std::size_t kMaxDescent = 12;

inline constexpr std::string_view kActTimedOutText = "Native action timed out; observe before retrying.";
inline constexpr std::string_view kWindowChangedText = "STALE_OBSERVATION: focused window changed";
inline constexpr std::string_view kGoneText = "STALE_OBSERVATION: the element is gone; observe_ui again.";
inline constexpr std::string_view kDisappearedText = "The element disappeared";
inline constexpr std::string_view kUnavailableText = "The element is no longer available";
inline constexpr std::string_view kNoBoundsText = "The target has no current bounds";
inline constexpr std::string_view kNoHitTestText = "Cannot verify the target's visibility";
inline constexpr std::string_view kCoveredText = "The native target is covered; observe again or use the screen tools";
inline constexpr std::string_view kNowPasswordText =
    "STALE_OBSERVATION: the element is a password field now; observe_ui again.";
inline constexpr std::string_view kChangedText = "STALE_OBSERVATION: element changed";
inline constexpr std::string_view kUnsupportedText = "Unsupported native operation";
inline constexpr std::string_view kNotOfferedText = "The action is no longer offered";
inline constexpr std::string_view kRefusedActionText = "The application refused the action";
inline constexpr std::string_view kReadOnlyText = "The field is read-only";
inline constexpr std::string_view kNeedsTextText = "TYPE_TEXT needs text";
inline constexpr std::string_view kRefusedWriteText = "The application refused the write";
inline constexpr std::string_view kIgnoredWriteText = "The application ignored the write";

// What act_on tells its caller besides the result.
struct Progress {
  bool dispatched = false;  // set right before DoAction or SetTextContents is sent, never cleared
  bool expired = false;     // the deadline passed before the operation ended
};

// Runs act_on under a kActTime deadline (`within` in tests). Past the
// deadline: success with the warning "native action: no reply in time; the
// result is not known" once the request was sent, else kActTimedOutText.
// Blocks the calling thread; never call it on a shared runtime's thread.
std::expected<void, std::string> act(const ui::Target& target, const Node& window, std::string_view operation,
                                     const std::optional<std::string>& text,
                                     std::chrono::steady_clock::duration within = kActTime);

// The checks and the operation ("POINT": the checks alone; "CLICK";
// "TYPE_TEXT" with `text`) on a connection of its own bounded by
// `deadline`. The first failing check is the answer.
std::expected<void, std::string> act_on(const ui::Target& target, const Node& window, std::string_view operation,
                                        const std::optional<std::string>& text, Progress& progress,
                                        std::chrono::steady_clock::time_point deadline);

// The agent's sentence for a failed action or write call, when `fault`
// with the object's liveness `answer` (none: not known) has one: a closed
// application, a vanished or refusing element, a bus that sent nothing.
// None for NoReply and Other: the outcome is not known.
std::optional<std::string> write_verdict(Fault fault, std::optional<bool> answer);

// write_verdict of `fault`, asking `node` whether it lives only for
// Suspect; without a sentence it logs "Native action failed; execution may
// be uncertain. Observe before retrying." with the fault.
std::optional<std::string> failed_write(Bus& bus, const Node& node, Fault fault);

}  // namespace quillory::account::ax_linux
