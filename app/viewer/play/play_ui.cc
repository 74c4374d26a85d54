#include "app/viewer/play/play_ui.h"

#include "app/shared/events/events.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/files_window/files_window.h"
#include "app/viewer/native_view/render.h"
#include "app/viewer/native_view/surface.h"
#include "app/viewer/play/auto_fps.h"
#include "app/viewer/remote_terminal/remote_terminal.h"

namespace quillory::play {
namespace {

namespace render = quillory::native_view::render;

class AppUi final : public PlayUi {
 public:
  AppUi(shell::App& app, io_cmds::Capture& capture) : app_(&app), capture_(&capture) {}

  void destroy_native_container(std::uint64_t id) override { render::destroy_native_container(*app_, id); }
  void rename_native_container(std::uint64_t from, std::uint64_t to) override {
    render::rename_native_container(*app_, from, to);
  }
  void set_container_visible(std::uint64_t id, bool visible) override {
    render::set_container_visible(*app_, id, visible);
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> window_xid() override {
    co_return co_await render::window_xid(*app_);
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> create_native_container(std::uint64_t id) override {
    co_return co_await render::create_native_container(*app_, id);
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> container_xid(std::uint64_t id) override {
    co_return co_await render::container_xid(*app_, id);
  }
  boost::asio::awaitable<std::expected<void, std::string>> install_single_surface(std::uint64_t id,
                                                                                 std::string sdp) override {
    co_return co_await render::install_single_surface(*app_, id, std::move(sdp), status_sink());
  }
  boost::asio::awaitable<void> teardown_single_surface(std::uint64_t id) override {
    co_await render::teardown_single_surface(*app_, id);
  }
  void emit(std::string_view name, std::string payload_json) override {
    (void)events::emit_json(*app_, name, std::move(payload_json));
  }
  boost::asio::awaitable<std::uint32_t> auto_fps() override { co_return co_await client_auto_fps(*app_->main_thread()); }
  std::shared_ptr<native_view::render_stats::StatusSink> status_sink() override {
    if (!sink_) sink_ = native_view::render_stats::app_sink(*app_, *capture_);
    return sink_;
  }
  void close_files_window(std::uint64_t id) override { files_window::close(*app_, id); }
  void close_terminal_window(std::uint64_t id) override { remote_terminal::close_window(*app_, id); }

 private:
  shell::App* app_;
  io_cmds::Capture* capture_;
  std::shared_ptr<native_view::render_stats::StatusSink> sink_;  // made on first use, then only read
};

}  // namespace

std::shared_ptr<PlayUi> app_ui(shell::App& app, io_cmds::Capture& capture) {
  return std::make_shared<AppUi>(app, capture);
}

}  // namespace quillory::play
