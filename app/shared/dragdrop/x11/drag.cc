#include "app/shared/dragdrop/x11/drag.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "app/shared/clipboard/encode.h"
#include "app/shared/dragdrop/internal/log.h"
#include "app/shared/dragdrop/x11/conn.h"
#include "app/shared/dragdrop/x11/drop.h"
#include "base/proc/wake.h"
#include "base/rt/thread.h"
#include "base/text/text.h"

namespace quillory::dragdrop::x11::drag {

namespace {

using conn::Conn;
using internal::logger;

std::uint32_t selection_owner(const Conn& c, std::uint32_t selection) {
  auto* reply = xcb_get_selection_owner_reply(c.c(), xcb_get_selection_owner(c.c(), selection), nullptr);
  if (reply == nullptr) return XCB_NONE;
  const std::uint32_t owner = reply->owner;
  std::free(reply);
  return owner;
}

// True when another client holds the pointer, as a drag source does.
bool pointer_held(const Conn& c) {
  auto* reply = xcb_grab_pointer_reply(
      c.c(),
      xcb_grab_pointer(c.c(), 0, c.root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                       XCB_CURRENT_TIME),
      nullptr);
  if (reply == nullptr) return false;
  const std::uint8_t status = reply->status;
  std::free(reply);
  if (status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_pointer(c.c(), XCB_CURRENT_TIME);
    xcb_flush(c.c());
  }
  return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

std::vector<std::filesystem::path> existing(std::vector<std::filesystem::path> paths) {
  std::erase_if(paths, [](const std::filesystem::path& p) {
    std::error_code ec;
    return !std::filesystem::exists(p, ec);
  });
  return paths;
}

using Result = std::expected<std::vector<std::filesystem::path>, std::string>;

// The conversion of the drag selection into the own window's property.
Result convert(const Conn& c, std::uint32_t selection) {
  const std::uint32_t property = c.atom("QUILLORY_DRAG_FILES");
  xcb_convert_selection(c.c(), c.window(), selection, c.atom("text/uri-list"), property, XCB_CURRENT_TIME);
  xcb_flush(c.c());
  const auto until = std::chrono::steady_clock::now() + kAnswerWait;
  conn::Event note;
  while (auto event = c.next_event(until)) {
    if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
    const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
    if (n.selection == selection && n.requestor == c.window()) {
      note = std::move(event);
      break;
    }
  }
  if (!note) return std::unexpected(std::string(kNoAnswer));
  if (reinterpret_cast<const xcb_selection_notify_event_t&>(*note).property == XCB_NONE) {
    logger()->info("drag: the drag source gives no file list");
    return {};
  }
  auto got = c.prop(c.window(), property, XCB_GET_PROPERTY_TYPE_ANY, true);
  if (!got) return {};
  if (got->type == c.atom("INCR")) return std::unexpected(std::string(kTooLong));
  if (got->format != 8) return {};
  auto paths = existing(clipboard::encode::parse_uri_list(quillory_base::text::from_utf8_lossy(got->bytes)));
  logger()->info("drag: the files of the drag on this computer (n: {})", paths.size());
  return paths;
}

}  // namespace

Watch::~Watch() = default;

// Opens its own connection and counts new owners until `stop` (or until the
// server goes).
void Watch::count_owners(const std::stop_token& stop) {
  auto c = Conn::open();
  if (!c) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c->c(), &xcb_xfixes_id);
  if (ext == nullptr || ext->present == 0) {
    logger()->info("drag: no XFixes, the drag of files has no owner watch");
    return;
  }
  auto* version = xcb_xfixes_query_version_reply(c->c(), xcb_xfixes_query_version(c->c(), 1, 0), nullptr);
  std::free(version);
  const std::uint32_t selection = c->atom("XdndSelection");
  xcb_xfixes_select_selection_input(c->c(), c->window(), selection,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  xcb_flush(c->c());
  live_.store(true);
  const std::uint8_t notify = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
  const quillory_base::proc::WakeFd wake(stop);
  while (auto event = c->next_event_or_stop(wake)) {
    if ((event->response_type & 0x7f) != notify) continue;
    const auto& note = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(*event);
    if (note.owner != XCB_NONE) count_.fetch_add(1);
  }
}

void Watch::start() {
  std::call_once(started_, [this] {
    try {
      thread_ = quillory_base::rt::Thread("drag-xfixes", [this](std::stop_token stop) { count_owners(stop); });
    } catch (const std::system_error& e) {
      logger()->info("drag: the owner watch cannot start (e: {})", e.what());
    }
  });
}

void Watch::note_press() {
  start();
  press_.store(live_.load() ? count_.load() : kNoPress);
}

Result Watch::drag_files(const drop::Source& own) const {
  auto c = Conn::open();
  if (!c) return std::unexpected(std::string("no X display"));
  const std::uint32_t selection = c->atom("XdndSelection");
  const std::uint32_t owner = selection_owner(*c, selection);
  if (owner == XCB_NONE || owner == own.window()) return {};
  const std::uint64_t press = press_.load();
  if (press != kNoPress && live_.load() && count_.load() == press) {
    logger()->info("drag: no new drag since the last press");
    return {};
  }
  if (!pointer_held(*c)) {
    logger()->info("drag: the drag selection has an owner, but no drag runs");
    return {};
  }
  return convert(*c, selection);
}

}  // namespace quillory::dragdrop::x11::drag
