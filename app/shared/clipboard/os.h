#pragma once

// The clipboard of the desktop this process runs on, as one item: read the
// current item (a file list first, then a text, then an image) and write one
// back. The X11 work is in os/linux.h; every call here blocks on X requests,
// each step bounded (linux::kNoProgress), so callers run it on the blocking
// pool or a thread of their own, never on the GTK main thread.
//
//   auto item = os::read(/*allow_image=*/false);   // nothing when the clipboard holds nothing usable
//   if (auto done = os::write(Text{"hello"}); !done) log(done.error());

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/shared/clipboard/model.h"
#include "app/shared/clipboard/os/linux.h"

namespace quillory::clipboard::os {

using model::Content;
using model::Files;
using model::Image;
using model::Text;

// The process's access to the X11 clipboard, through the helper threads it
// is given. Each call speaks X on a connection of its own, so a server that
// went away leaves error values and no broken handle behind; made once a
// display answers.
class Library {
 public:
  // The library on `helpers`, or "no X display".
  static std::expected<Library, std::string> open(linux::Helpers& helpers);
  // The CLIPBOARD as `target`; nothing when absent, refused or stalled.
  std::optional<std::string> get(std::string_view target);
  // The targets the owner lists; nothing when it does not answer TARGETS.
  std::optional<std::vector<std::string>> targets();
  std::expected<void, std::string> set_text(std::string text);
  std::expected<void, std::string> set_png(std::string png);
  std::expected<void, std::string> set_files(const std::vector<std::filesystem::path>& paths);
  // Equal when on the same helpers.
  bool operator==(const Library&) const = default;

 private:
  explicit Library(linux::Helpers& helpers) : helpers_(&helpers) {}
  linux::Helpers* helpers_;
};

// One process-wide lock around the library handle: every clipboard access
// of the process (the host's watcher and pastes, the viewer's, the text
// commands) waits for the others. Recursive, so a caller holding it may use
// a function that takes it again.
// It stays one per process rather than held by an owner: the desktop has
// one CLIPBOARD selection and this process one change watch of it, which
// owners that live apart (the host's service, the viewer's clipboard, the
// text commands and the agent's tools) all use, so their accesses must wait
// for this one lock.
// The slot also holds the X11 helper threads (owners of what this process
// wrote, the change watch), which every owner's accesses share as they share
// the lock; they are stopped and joined when the slot goes at the process's
// end.
struct ClipboardSlot {
  std::recursive_mutex mu;
  std::optional<Library> handle;  // guarded by mu; made on first use, never emptied
  // Last: its threads are stopped and joined before the rest goes.
  linux::Helpers helpers;
};
ClipboardSlot& CLIPBOARD();

// Runs `action(Library&)` with the lock held, making the handle first if
// there is none (its error when it cannot be made: the next call tries
// again). `action` returns a value or a std::expected with a text error.
template <class F>
auto with_clipboard(F&& action) {
  using R = std::invoke_result_t<F&, Library&>;
  ClipboardSlot& slot = CLIPBOARD();
  std::lock_guard lock(slot.mu);
  if (!slot.handle) {
    auto made = Library::open(slot.helpers);
    if (!made) {
      if constexpr (requires { typename R::error_type; }) {
        return R(std::unexpected(made.error()));
      } else {
        return std::expected<R, std::string>(std::unexpected(made.error()));
      }
    }
    slot.handle = *made;
  }
  if constexpr (requires { typename R::error_type; }) {
    return action(*slot.handle);
  } else {
    return std::expected<R, std::string>(action(*slot.handle));
  }
}

// The current item. Never fails: a kind that cannot be read counts as
// absent. A file list wins over everything; a text whose trimmed form is
// empty, or is one link starting "http" without white space, is held back
// while an image (when `allow_image`) is tried first; an image of more than
// encode::kMaxPixels pixels is logged and gives nothing at all.
std::optional<Content> read(bool allow_image);

// Puts `item` on the CLIPBOARD selection, served by an owner thread of this
// process until another client takes it. Errors: "no file" for an empty file
// list, the image encoder's text, or the X owner's error.
std::expected<void, std::string> write(const Content& item);
std::expected<void, std::string> write_files(const std::vector<std::filesystem::path>& paths);

// The change watch's counter (linux::Helpers::change_count of the process's
// slot, which starts the watch once) while the watch is live; nothing
// otherwise, so a value taken now compares equal to a later one only when no
// owner change came between.
std::optional<std::uint64_t> live_change_count();
// True while that watch listens (linux::Helpers::live); never starts it.
bool change_watch_live();

// Puts `item` on the clipboard as write() does and gives the change watch's
// count that includes this write's own change, so a later reading of the
// same count means the clipboard still holds what was written. The watch
// counts the change a little later on its own connection: the count is
// awaited for up to kOwnChangeWait (a blocking call). Nothing for the count
// while the watch is not live; write()'s errors.
std::expected<std::optional<std::uint64_t>, std::string> write_counted(const Content& item);
// Long enough for a loaded machine's watch thread to see our owner change;
// a write whose change is never seen only costs this much once.
inline constexpr std::chrono::milliseconds kOwnChangeWait{1000};

// `path` without its trailing "\r" and "\n" characters, all of them.
std::filesystem::path strip_line_end(const std::filesystem::path& path);

inline constexpr std::string_view kNoText = "the clipboard holds no text";
// The clipboard's text, or kNoText (or the handle's error); invalid UTF-8
// becomes U+FFFD.
std::expected<std::string, std::string> get_text();
// Puts `text` on the clipboard and returns at once; the handle's error.
std::expected<void, std::string> put_text(const std::string& text);

}  // namespace quillory::clipboard::os
