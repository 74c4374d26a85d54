#include "app/viewer/play/startup.h"

#include <system_error>
#include <utility>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::play::startup {
namespace {

struct Cleanup {
  std::vector<rt::Task<void>> stops;  // slot order: player, renderer, audio decoder
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> socket;
  std::shared_ptr<PlayUi> ui;
  std::uint64_t play_id = 0;
  bool surface = false;
  bool parked = false;
};

boost::asio::awaitable<void> run_cleanup(Cleanup c) {
  for (auto& stop : c.stops) (void)co_await stop.join();  // a failed stop is no reason to skip the rest
  std::error_code ec;
  for (const auto& f : c.files) std::filesystem::remove(f, ec);
  if (c.socket) std::filesystem::remove(*c.socket, ec);
  if (c.surface && c.ui) co_await c.ui->teardown_single_surface(c.play_id);
  if (!c.parked && c.ui) c.ui->destroy_native_container(c.play_id);
}

}  // namespace

Startup::Startup(PlayContext ctx, std::uint64_t play_id, bool game, std::unique_ptr<viewer::Viewer> relay_set)
    : relays(std::move(relay_set)), ctx_(std::move(ctx)), play_id_(play_id), game_(game) {}

Startup::~Startup() {
  if (auto task = begin_cleanup()) task->detach();
}

std::optional<rt::Task<void>> Startup::begin_cleanup() {
  if (!armed_) return std::nullopt;
  armed_ = false;
  relays.reset();
  bool parked = false;
  if (resident) {
    return_resident(ctx_, std::move(*resident));
    resident.reset();
    parked = true;
  }
  if (renderer) {
    parked = park_resident_renderer(ctx_, play_id_, std::move(*renderer), stdin_holder, cell, game_, readers);
    renderer.reset();
  }
  Cleanup c;
  for (auto* slot : {&mpv, &renderer, &audio}) {
    if (*slot) c.stops.push_back(stop_render_child_blocking(ctx_.executor, std::move(**slot)));
    slot->reset();
  }
  c.files = take_sdp_files(*sdp_files);
  c.socket = std::exchange(mpv_socket, std::nullopt);
  c.ui = ctx_.ui;
  c.play_id = play_id_;
  c.surface = surface_installed || surface_requested;
  c.parked = parked;
  return rt::spawn(ctx_.executor, run_cleanup(std::move(c)), "play-cleanup");
}

}  // namespace quillory::play::startup
