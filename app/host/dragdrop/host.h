#pragma once

// The host side of file drag-and-drop with a viewer, on this computer's X11
// display: a viewer's drop (DropFiles) is pulled into a fresh folder of the
// cache's "drops" and dropped through XDND where the viewer let go; a
// viewer's drag out of the video (DragOut) offers the files a host
// application drags at that moment; the end of the viewer's drag (DragEnd)
// may let go of the host's button.
//
//   auto on_clip = clipboard::host::make_on_clip(service, app, peer, sid, tx, policy, files,
//                                                dragdrop::host::make_drag(inject), place);
//   auto features = dragdrop::host_features();  // {"drop", "drag-out"} on X11
//
// A viewer is not trusted: the drop point must be finite (then clamped to the
// video), the counts are bounded before anything is fetched, the clipboard
// policy is asked at the message and again before the files are dropped, and
// the clipboard handler passes these messages only while the session has the
// files right. A DragEnd is acted on once per seq.
//
// Locks: each Ctx's `ends_mu`, the PasteSlots' mutex and the offer store's
// own; leaf locks, never held together, never across a co_await. Lines that
// a viewer can repeat at will (failed drops, drag ends, drag-out requests)
// are written at a bounded rate per session, with the count of those left
// out.
// Log target quillory_app::dragdrop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/host/clipboard/host.h"
#include "app/shared/dragdrop/internal/log.h"
#include "base/log/limited.h"
#include "base/rt/shared_task_set.h"

namespace quillory::dragdrop {

// The drag-and-drop features of this host: "drop" and "drag-out" in an X11
// session, none otherwise.
std::vector<std::string> host_features();

}  // namespace quillory::dragdrop

namespace quillory::dragdrop::host {

namespace wire = quillory_core::service::wire;
using clipboard::host::DataSender;
using clipboard::host::PolicyFn;
// Applies one event to this desktop as the session's viewer input.
using InputFn = std::function<void(const wire::InputEvent& event)>;

inline constexpr std::uint32_t kDropCount = clipboard::host::kFilesCount;
inline constexpr std::uint64_t kDropTotal = clipboard::host::kFilesTotal;
// A drag-out names its top-level entries in one message.
inline constexpr std::size_t kMaxTopEntries = 32;
// The pointer is given this long to arrive before the window under it is
// looked up.
inline constexpr std::chrono::milliseconds kSettle{60};
// Between the Escape that cancels the host's drag and the button release,
// so the source handles the cancel first.
inline constexpr std::chrono::milliseconds kReleasePause{100};
// DragEnd seqs remembered per session.
inline constexpr std::size_t kEndsKept = 64;

inline constexpr std::string_view kNotX11 = "this computer cannot take a drop of files";
inline constexpr std::string_view kBadPoint = "a bad drop point";
inline constexpr std::string_view kNobodyTook = "nothing at that place took the files";

// The drag context of one session, shared by its handler and the tasks it
// starts (which may unwind after the handler is gone).
struct Ctx {
  clipboard::host::Service* service = nullptr;  // the session's: permits, app filter, drop source; never null
  clipboard::host::AppHandle app;
  std::string peer;
  DataSender tx;
  PolicyFn policy;
  std::shared_ptr<clipboard::offers::Offers> offers;
  std::shared_ptr<clipboard::host::PasteSlots> pastes;
  InputFn inject;
  std::uint64_t sid = 0;
  clipboard::host::Place place;
  // Whether this host can take drops and give drags (x11::x11_session).
  std::function<bool()> x11;

  std::mutex ends_mu;  // guards ends; a leaf lock
  std::deque<std::uint32_t> ends;  // the last kEndsKept DragEnd seqs acted on

  // The lines a viewer can make this session write with every message it
  // sends, each at a bounded rate (they lock themselves).
  quillory_base::log::LimitedLine drop_failed{internal::logger()};
  quillory_base::log::LimitedLine drag_ended{internal::logger()};
  quillory_base::log::LimitedLine drag_asked{internal::logger()};
  quillory_base::log::LimitedLine drag_refused{internal::logger()};
  quillory_base::log::LimitedLine drag_no_entries{internal::logger()};
};

// The factory make_on_clip takes: each session's Ctx with `inject`, whose
// handler is on_msg with a task set of its own (dropping the handler cancels
// the tasks it started); in an X11 session it starts the drag watch of the
// service (DragParts::service) before the session's first press.
// `session_is_x11` stands in for x11::x11_session (whose answer is fixed for
// the process) where a test plays another session type.
clipboard::host::MakeDrag make_drag(InputFn inject, std::function<bool()> session_is_x11 = {});

// Handles DropFiles, DragOut and DragEnd (the rest is dropped). Never waits:
// its own answers are queued without waiting (dropped when the channel is
// full or closed) and the work runs in tasks it starts in `tasks`.
void on_msg(const std::shared_ptr<Ctx>& ctx, quillory_base::rt::SharedTaskSet& tasks, wire::DataMsg msg);

// The drop after the checks of on_msg: the report text ("N files in
// <folder>", the pull folder that keeps the dropped items, so that the host
// user can see where they went) or the error text its ClipDone carries.
boost::asio::awaitable<std::expected<std::string, std::string>> receive_drop(std::shared_ptr<Ctx> ctx,
                                                                             std::uint32_t clip, double x, double y,
                                                                             std::uint32_t count,
                                                                             std::uint64_t total);

// Moves the pointer to (x, y) of the video and drops `paths` there: true
// when a window took them.
boost::asio::awaitable<std::expected<bool, std::string>> drop_at(std::shared_ptr<Ctx> ctx,
                                                                 std::vector<std::filesystem::path> paths, double x,
                                                                 double y);

// The answer to DragOut `seq`: the offer of the files dragged on this
// display, or the empty answer.
boost::asio::awaitable<wire::data::DragOffer> on_drag_out(std::shared_ptr<Ctx> ctx, std::uint32_t seq);

// The DragOffer of `prepared`, stored in the session's offer store; none
// (nothing stored) without top-level entries or with more than
// kMaxTopEntries.
std::optional<wire::data::DragOffer> offer_msg(Ctx& ctx, std::uint32_t seq, clipboard::offers::Prepared prepared);

// DragOffer for `seq` with nothing in it.
wire::data::DragOffer empty_answer(std::uint32_t seq);

}  // namespace quillory::dragdrop::host
