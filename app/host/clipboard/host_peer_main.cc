// The host side of one session for the viewer clipboard's two-display
// tests: the host's clipboard handler (watcher, offers, pastes) on this
// process's DISPLAY, speaking the line format of line_peer_test_support.h
// over the stream socket on descriptor 3. Notes it understands:
//
//   key <code> <0|1>   → "injected <code> <0|1> <kind> <digest>": the key as the host
//                        injects it, with what this clipboard holds at that moment
//                        (kind "none", "text", "image" or "files"; the digest of the
//                        text, of the pixels, or of the paths joined by newlines)
//   copy-png <path>    → the PNG's picture put on this clipboard as an image, as
//                        another program of this desktop would copy it
//   silent             → from now on the viewer's data messages are dropped unread,
//                        as by a host that stopped answering (notes still work)
//
// The program ends when the other side closes the socket. Logs go to
// standard error.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>

#include "app/host/clipboard/host.h"
#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/line_peer_test_support.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/clipboard/os/linux.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/temp_dir.h"

namespace {

namespace clipboard = quillory::clipboard;
using namespace quillory_base::short_names;
using clipboard::testing_support::digest;

std::string held_now(clipboard::os::Clipboard& os_clipboard) {
  auto item = clipboard::os::read(os_clipboard, /*allow_image=*/true);
  if (!item) return "none 0";
  return std::visit(quillory_base::Overload{
                        [](const clipboard::model::Text& t) { return "text " + std::to_string(digest(t.text)); },
                        [](const clipboard::model::Image& i) {
                          return "image " + std::to_string(digest(std::string_view(
                                                reinterpret_cast<const char*>(i.rgba.data()), i.rgba.size())));
                        },
                        [](const clipboard::model::Files& f) {
                          std::string joined;
                          for (const auto& p : f.paths) joined += p.string() + "\n";
                          return "files " + std::to_string(digest(joined));
                        },
                    },
                    static_cast<const clipboard::model::Content::variant&>(*item));
}

void copy_png(clipboard::os::Clipboard& os_clipboard, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string png(std::istreambuf_iterator<char>(in), {});
  auto rgba = clipboard::encode::rgba_from_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  if (!rgba) return;
  (void)clipboard::os::write(os_clipboard,
                             clipboard::model::Image{.width = rgba->width, .height = rgba->height, .rgba = rgba->rgba});
}

}  // namespace

int main() {
  // The app's shell connects to the display on its main thread before any
  // clipboard thread runs, and so does this stand-in. libXau keeps the name
  // of the authority file in a static buffer without a lock: the first two
  // connections of a process, made at once (the watch's first read and its
  // change watch), can free it under each other and corrupt the heap.
  (void)clipboard::os::linux::display_reachable();
  // This desktop's clipboard, made before the service that reads and writes
  // it; both before the runtime, so they outlive the sessions' tasks.
  clipboard::os::Clipboard os_clipboard;
  clipboard::host::Service service(os_clipboard);
  quillory::file_send::Service sends;  // the session's part sends and the answers to them
  quillory::private_tmp::PrivateTmp private_tmp(rt::system_clock());  // the pastes' work folders
  rt::Runtime runtime;
  quillory_testing::TempDir work;
  std::function<void(quillory::clipboard::host::wire::DataMsg)> on_clip;
  std::atomic<bool> silent{false};
  clipboard::testing_support::LinePeer* self = nullptr;
  clipboard::testing_support::LinePeer peer(
      runtime, sends, service.transfers(), quillory_base::proc::Fd(3), work.path() / "saves",
      work.path() / "spool",
      [&](clipboard::host::wire::DataMsg m) {
        if (on_clip && !silent.load()) on_clip(std::move(m));
      },
      [&](std::string line) {
        if (line.starts_with("key ")) self->note("injected " + line.substr(4) + " " + held_now(os_clipboard));
        if (line.starts_with("copy-png ")) copy_png(os_clipboard, line.substr(9));
        if (line == "silent") silent.store(true);
      });
  self = &peer;
  std::filesystem::create_directories(work.path() / "saves");
  std::filesystem::create_directories(work.path() / "spool");
  on_clip = clipboard::host::make_on_clip(
      service,
      clipboard::host::AppHandle{
          .emit = [](std::string_view name, std::string) { std::cerr << "event " << name << std::endl; },
          .folders = {},
          .cache_dir = [dir = work.path()]() -> std::expected<std::filesystem::path, std::string> {
            return dir;
          },
          .private_tmp = &private_tmp},
      "Viewer", 1, peer.tx(), []() -> std::expected<void, std::string> { return {}; }, [] { return true; },
      {}, {.executor = runtime.executor(), .sends = &sends});
  peer.start();
  peer.wait_closed();
  return 0;
}
