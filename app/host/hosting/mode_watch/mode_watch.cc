#include "app/host/hosting/mode_watch/mode_watch.h"

#include <mutex>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/pipeline/command.h"

namespace quillory::host::mode_watch {

boost::asio::awaitable<std::optional<Size>> display_size(std::uint32_t idx) {
  co_return co_await rt::spawn_blocking([idx]() -> std::optional<Size> {
    const auto displays = quillory_core::pipeline::linux_displays();
    if (idx >= displays.size()) return std::nullopt;
    return Size{displays[idx].width, displays[idx].height};
  });
}

bool ModeWatch::enqueue(const Sample& c, wire::StreamReq request, rt::Sender<wire::StreamReq>& queue) {
  if (c.display_idx != request.display_idx) {
    armed = false;
    return false;
  }
  quillory_base::log::get("quillory_app::host::mode_watch")
      ->info("host display mode changed -> restarting capture display_idx={} w={} h={}", c.display_idx, c.width,
             c.height);
  auto sent = queue.try_send(std::move(request));
  if (sent) {
    *this = ModeWatch{.armed = true, .display_idx = c.display_idx, .width = c.width, .height = c.height};
    return false;
  }
  return sent.error() == rt::TrySendError::Closed;
}

namespace {

std::optional<wire::StreamReq> current(RequestSlot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.value;
}

}  // namespace

boost::asio::awaitable<void> watch(rt::Sender<wire::StreamReq> queue, std::shared_ptr<RequestSlot> slot,
                                   rt::Clock& clock, SizeOf size_of) {
  ModeWatch base;
  for (;;) {
    co_await rt::sleep_for(clock, kCycle);
    if (queue.is_closed()) co_return;
    const auto req = current(*slot);
    if (!req) continue;
    const std::uint32_t idx = req->display_idx;
    const auto size = co_await size_of(idx);
    if (!size) continue;
    if (!base.armed || base.display_idx != idx) {
      base = ModeWatch{.armed = true, .display_idx = idx, .width = size->first, .height = size->second};
      continue;
    }
    if (size->first == base.width && size->second == base.height) continue;
    const Sample candidate{.display_idx = idx, .width = size->first, .height = size->second};
    co_await rt::sleep_for(clock, kConfirm);
    const auto again = co_await size_of(idx);
    if (!again || *again != *size) continue;
    auto request = current(*slot);
    if (!request) continue;
    if (base.enqueue(candidate, std::move(*request), queue)) co_return;
  }
}

state::OwnedTask spawn(rt::Runtime& runtime, rt::Sender<wire::StreamReq> queue, std::shared_ptr<RequestSlot> slot,
                       rt::Clock& clock) {
  return rt::spawn(runtime, watch(std::move(queue), std::move(slot), clock), "mode-watch");
}

}  // namespace quillory::host::mode_watch
