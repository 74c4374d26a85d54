#pragma once

// The local drag of a drag-out: a GTK drag on this app's window, started
// while the user still holds the button, that offers the host's files as
// "text/uri-list" and "x-special/gnome-copied-files". The files are fetched
// on a thread of their own ("drag-out-pull") from the moment the drag
// starts; a drop target that asks for them waits for that, with the windows
// kept responsive. The end (dropped or not, and where over the web view) goes
// back through the drag's `ended`.
//
//   local::Source source(state.private_tmp);                    // the app's drag feature owns it
//   source.store_pending(std::move(drag));                      // any thread
//   main->post([&] { source.start_pending(web_view, zoom); });  // the GTK main thread
//
// X11 sessions only; the caller asks x11_session first. Thread: store_pending
// and cancel_local_drag on any thread (the pending drag's lock is held to
// swap it only); everything else on the GTK main thread, except the pull
// threads, each of which shares only the PullState of its drag.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shared/clipboard/pull.h"
#include "app/shared/dragdrop/os.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "base/rt/clock.h"
#include "base/rt/thread.h"

typedef struct _GtkWidget GtkWidget;

namespace quillory::dragdrop::x11::local {

// A requested drag older than this is not started any more: the user has
// long let go of the button.
inline constexpr std::chrono::seconds kPendingFresh{15};
// How long a drop target's request waits for the files of the host.
inline constexpr std::chrono::seconds kDataWait{120};
// The drag folders kept inside "drag-out" of the private temporary folder.
inline constexpr std::size_t kDragFolderKeep = 3;
inline constexpr std::string_view kDragFolder = "drag-out";

// The local drag source of one app: the drag requested and not yet started,
// and the pull threads of the drags it started. A pull thread outlives its
// drag: it goes on until every item is fetched or one fails, and the
// finished ones are joined when the next one starts. Dropping the Source
// joins the rest, so it must be dropped once every fetch can end: the app's
// goes after the runtime, whose end cancels the fetches the pulls wait on.
// The drags' folders are made in `tmp`, which outlives it (the app state's).
class Source {
 public:
  explicit Source(private_tmp::PrivateTmp& tmp) : tmp_(tmp) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Makes `drag` the pending drag, replacing one that had not started (which
  // is dropped without any callback).
  void store_pending(os::LocalDrag drag, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  // Drops the pending drag; a drag that has started goes on.
  void cancel_local_drag();

  // Takes the pending drag and, when it is at most kPendingFresh old, starts
  // it on the top level of `web_view`. `zoom` is the web view's zoom level
  // (the end position is divided by it). GTK main thread.
  void start_pending(GtkWidget* web_view, double zoom,
                     quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  // Starts `drag` at once when button 1 is still held; otherwise logs "drag:
  // the button went up before the local drag started" and drops it. Without
  // a drag folder or a GTK drag, `ended` is called (not dropped, no
  // position). A drop target's request waits kDataWait on `clock` for the
  // files, which must outlive the drag. GTK main thread.
  void begin(GtkWidget* web_view, double zoom, os::LocalDrag drag,
             quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

 private:
  using Pending = std::pair<os::LocalDrag, quillory_base::rt::Clock::time_point>;
  private_tmp::PrivateTmp& tmp_;
  std::mutex pending_mu_;  // a leaf lock, held to swap pending_
  std::optional<Pending> pending_;
  clipboard::pull::Folders folders_;    // the drags' folders in use, shared with each one's LiveFolder
  quillory_base::rt::ThreadSet pulls_;  // "drag-out-pull", one per started drag
};

// Names unique exactly (case-sensitive), the first kept: "a.txt", "a.txt"
// become "a.txt", "a (2).txt".
std::vector<std::string> unique_names(const std::vector<std::string>& names);
// "report.pdf", 2 → "report (2).pdf"; "notes" → "notes (2)"; ".bashrc" →
// ".bashrc (2)"; "archive.tar.gz" → "archive.tar (2).gz".
std::string numbered(std::string_view name, std::uint64_t n);

}  // namespace quillory::dragdrop::x11::local
