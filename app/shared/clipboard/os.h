#pragma once

// The clipboard of the desktop this process runs on, as one item: read the
// current item (a file list first, then a text, then an image) and write one
// back. The X11 work is in os/linux.h; every call here blocks on X requests,
// each step bounded (linux::kNoProgress), so callers run it on the blocking
// pool or a thread of their own, never on the GTK main thread.
//
//   os::Clipboard clipboard;                                  // the app's owners keep one
//   auto item = os::read(clipboard, /*allow_image=*/false);  // nothing when it holds nothing usable
//   if (auto done = os::write(clipboard, Text{"hello"}); !done) log(done.error());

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

// The clipboard of this process's desktop as one object: one lock around the
// library handle, and the X11 helper threads (owners of what it wrote, its
// change watch). Every access through one object (the host's watcher and
// pastes, the viewer's, the text commands, the agent's tools) waits for the
// others on its lock; the lock is recursive, so a caller holding it may use a
// function that takes it again. The desktop has one CLIPBOARD selection, so
// the app keeps one object (its owners build it before every user and drop
// it after them) and hands it to each user; a test makes its own. Dropping it
// stops and joins its helper threads: a text it still serves goes with it.
struct Clipboard {
  Clipboard() = default;
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  std::recursive_mutex mu;
  std::optional<Library> handle;  // guarded by mu; made on first use, never emptied
  // Last: its threads are stopped and joined before the rest goes.
  linux::Helpers helpers;
};

// Runs `action(Library&)` with the lock of `clipboard` held, making its
// handle first if there is none (its error when it cannot be made: the next
// call tries again). `action` returns a value or a std::expected with a text
// error.
template <class F>
auto with_clipboard(Clipboard& clipboard, F&& action) {
  using R = std::invoke_result_t<F&, Library&>;
  std::lock_guard lock(clipboard.mu);
  if (!clipboard.handle) {
    auto made = Library::open(clipboard.helpers);
    if (!made) {
      if constexpr (requires { typename R::error_type; }) {
        return R(std::unexpected(made.error()));
      } else {
        return std::expected<R, std::string>(std::unexpected(made.error()));
      }
    }
    clipboard.handle = *made;
  }
  if constexpr (requires { typename R::error_type; }) {
    return action(*clipboard.handle);
  } else {
    return std::expected<R, std::string>(action(*clipboard.handle));
  }
}

// The current item. Never fails: a kind that cannot be read counts as
// absent. A file list wins over everything; a text whose trimmed form is
// empty, or is one link starting "http" without white space, is held back
// while an image (when `allow_image`) is tried first; an image of more than
// encode::kMaxPixels pixels is logged and gives nothing at all.
std::optional<Content> read(Clipboard& clipboard, bool allow_image);

// Puts `item` on the CLIPBOARD selection, served by an owner thread of
// `clipboard` until another client takes it (or `clipboard` goes). Errors:
// "no file" for an empty file list, the image encoder's text, or the X
// owner's error.
std::expected<void, std::string> write(Clipboard& clipboard, const Content& item);
std::expected<void, std::string> write_files(Clipboard& clipboard, const std::vector<std::filesystem::path>& paths);

// The change watch's counter (linux::Helpers::change_count of `clipboard`,
// which starts the watch once) while the watch is live; nothing
// otherwise, so a value taken now compares equal to a later one only when no
// owner change came between.
std::optional<std::uint64_t> live_change_count(Clipboard& clipboard);
// True while that watch listens (linux::Helpers::live); never starts it.
bool change_watch_live(Clipboard& clipboard);

// Puts `item` on the clipboard as write() does and gives the change watch's
// count that includes this write's own change, so a later reading of the
// same count means the clipboard still holds what was written. The watch
// counts the change a little later on its own connection: the count is
// awaited for up to kOwnChangeWait (a blocking call). Nothing for the count
// while the watch is not live; write()'s errors.
std::expected<std::optional<std::uint64_t>, std::string> write_counted(Clipboard& clipboard, const Content& item);
// Long enough for a loaded machine's watch thread to see our owner change;
// a write whose change is never seen only costs this much once.
inline constexpr std::chrono::milliseconds kOwnChangeWait{1000};

// `path` without its trailing "\r" and "\n" characters, all of them.
std::filesystem::path strip_line_end(const std::filesystem::path& path);

inline constexpr std::string_view kNoText = "the clipboard holds no text";
// The clipboard's text, or kNoText (or the handle's error); invalid UTF-8
// becomes U+FFFD.
std::expected<std::string, std::string> get_text(Clipboard& clipboard);
// Puts `text` on the clipboard and returns at once; the handle's error.
std::expected<void, std::string> put_text(Clipboard& clipboard, const std::string& text);

}  // namespace quillory::clipboard::os
