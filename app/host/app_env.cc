#include "app/host/app_env.h"

#include <memory>
#include <mutex>

#include "app/account/account.h"
#include "app/account/share.h"
#include "app/account/trust.h"
#include "app/auth/approval.h"
#include "app/events/events.h"
#include "app/session_links/session_links.h"
#include "app/state/app_file.h"

namespace quillory::host {

namespace asio = boost::asio;
namespace rt = quillory_base::rt;

namespace {

class AppHostEnv final : public auth::HostEnv {
 public:
  AppHostEnv(shell::App& app, state::AppState& state, asio::any_io_executor executor)
      : app_(app),
        state_(state),
        executor_(std::move(executor)),
        links_(state::app_file(session_links::kFileName), rt::system_clock()) {}

  state::AppState& state() override { return state_; }
  rt::Clock& clock() override { return rt::system_clock(); }
  auth::throttle::Throttles& throttles() override { return auth::throttle::process(); }
  auth::preauth::Table& preauth() override { return auth::preauth::TABLE(); }
  asio::any_io_executor executor() override { return executor_; }

  void emit_session(const events::SessionEvent& event) override { (void)events::emit(app_, "session", event); }
  void emit_session_password(const std::string& password) override {
    (void)events::emit(app_, "session-password", password);
  }
  void emit_session_links() override { (void)events::emit_null(app_, "session-links"); }

  std::optional<auth::WindowSlot> open_approval_window(std::uint64_t id, std::string_view peer,
                                                       std::string_view mode) override {
    auto guard = auth::open_approval_window(app_, id, peer, mode);
    if (!guard) return std::nullopt;
    auto held = std::make_shared<auth::PopupSlotGuard>(std::move(*guard));
    return auth::WindowSlot([held]() mutable { held.reset(); });
  }
  void close_approval_window(std::uint64_t id) override { auth::close_approval_window(app_, id); }

  bool is_guest() override { return account::is_guest(); }
  asio::awaitable<account::trust::Peer> trust_check(std::array<std::uint8_t, 32> key) override {
    co_return co_await account::trust::check(key);
  }
  asio::awaitable<auth::CallResult> host_call(quillory_base::net::http::Method method, std::string path,
                                              std::optional<quillory_base::json::Value> body) override {
    co_return co_await account::share::host_call(method, std::move(path), std::move(body));
  }

  session_links::Store& links() override { return links_; }

 private:
  shell::App& app_;
  state::AppState& state_;
  asio::any_io_executor executor_;
  session_links::Store links_;
};

}  // namespace

std::unique_ptr<auth::HostEnv> make_app_env(shell::App& app, state::AppState& state,
                                            const asio::any_io_executor& executor) {
  return std::make_unique<AppHostEnv>(app, state, executor);
}

}  // namespace quillory::host
