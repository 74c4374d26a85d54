#include "app/viewer/controllers/rumble_selftest.h"

#include <chrono>
#include <thread>

#include "app/shared/logging/logging.h"
#include "app/viewer/controllers/pads.h"
#include "base/log/log.h"

namespace quillory::controllers {
namespace {

constexpr const char kTarget[] = "quillory::controllers";

}  // namespace

void run_rumble_selftest(PadService& service, const SelftestTimings& timings) {
  auto log = quillory_base::log::get(kTarget);
  log->info("rumble self-test: bringing up SDL2 controller subsystem");
  SdlPads* pads = service.get();
  if (pads == nullptr) {
    log->error("rumble self-test: SDL gamepad subsystem failed to start");
    return;
  }
  std::this_thread::sleep_for(timings.settle);
  log->info("rumble self-test: FULL rumble \u2192 slot 0 for 1.2 s (feel the pad now)");
  pads->send_rumble({.slot = 0, .low = 255, .high = 255});
  std::this_thread::sleep_for(timings.rumble);
  log->info("rumble self-test: stop");
  pads->send_rumble({.slot = 0, .low = 0, .high = 0});
  std::this_thread::sleep_for(timings.tail);
  log->info("rumble self-test: done");
  service.stop();
}

void rumble_selftest() {
  logging::init_stdout_only(spdlog::level::debug, "Unable to install global subscriber");
  PadService service;
  run_rumble_selftest(service, SelftestTimings{});
}

}  // namespace quillory::controllers
