#include "app/host/hosting/app_env.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "app/host/annot/annot.h"
#include "app/host/clipboard/host.h"
#include "app/host/connections/connections.h"
#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "app/host/hosting/privacy/privacy.h"
#include "app/host/recording/host_side.h"
#include "app/host/session_links/session_links.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/shared/account/account.h"
#include "app/shared/account/share.h"
#include "app/shared/account/trust.h"
#include "app/shared/auth/approval.h"
#include "app/shared/events/events.h"
#include "app/shared/process/process.h"
#include "app/shared/state/app_file.h"
#include "base/short_names.h"

namespace quillory::host {

namespace {

class AppHostEnv final : public auth::HostEnv {
 public:
  AppHostEnv(shell::App& app, state::AppState& state, asio::any_io_executor executor,
             clipboard::os::Clipboard& os_clipboard)
      : app_(app),
        state_(state),
        executor_(std::move(executor)),
        links_(state::app_file(session_links::kFileName), rt::system_clock()),
        clipboard_(os_clipboard) {}

  state::AppState& state() override { return state_; }
  rt::Clock& clock() override { return rt::system_clock(); }
  auth::throttle::Throttles& throttles() override { return throttles_; }
  auth::preauth::Table& preauth() override { return preauth_; }
  std::atomic<std::uint64_t>& open_popup_count() override { return open_popup_count_; }
  std::atomic<std::uint64_t>& pending_auth() override { return pending_auth_; }
  asio::any_io_executor executor() override { return executor_; }

  void emit_session(const events::SessionEvent& event) override { (void)events::emit(app_, "session", event); }
  void emit_session_password(const std::string& password) override {
    (void)events::emit(app_, "session-password", password);
  }
  void emit_session_links() override { (void)events::emit_null(app_, "session-links"); }

  std::optional<auth::WindowSlot> open_approval_window(std::uint64_t id, std::string_view peer,
                                                       std::string_view mode, const auth::ViewerClaim* claim) override {
    auto guard = auth::open_approval_window(app_, open_popup_count_, id, peer, mode, claim);
    if (!guard) return std::nullopt;
    auto held = std::make_shared<auth::PopupSlotGuard>(std::move(*guard));
    return auth::WindowSlot([held]() mutable { held.reset(); });
  }
  void close_approval_window(std::uint64_t id) override { auth::close_approval_window(app_, id); }
  void note_password_attempt(std::uint64_t id) override {
    (void)events::emit_to(app_, auth::approval_label(id), "approve-pw", events::ApprovePw{.id = id, .pw = "bad"});
  }
  bool notify_chat() override { return chat_.notify(&app_); }

  bool is_guest() override { return account::is_guest(account::of(state_)); }
  asio::awaitable<account::trust::Peer> trust_check(std::array<std::uint8_t, 32> key) override {
    co_return co_await account::trust::check(account::of(state_), key, trust_);
  }
  asio::awaitable<auth::CallResult> host_call(quillory_base::net::http::Method method, std::string path,
                                              std::optional<quillory_base::json::Value> body) override {
    co_return co_await account::share::host_call(account::of(state_), method, std::move(path),
                                                 std::move(body));
  }

  session_links::Store& links() override { return links_; }
  privacy::Control& privacy() override { return privacy_; }
  handlers::audio_redirect::Silence& silence() override { return silence_; }
  clipboard::host::Service& clipboard() override { return clipboard_; }
  recording::host_side::Recordings& recordings() override { return recordings_; }
  annot::Service& annotations() override { return annotations_; }
  sharebox::Service& shareboxes() override { return shareboxes_; }

 private:
  shell::App& app_;
  state::AppState& state_;
  // The open approval windows and the sessions in admission of this host.
  // Their slots sit in the session tasks, which end with the runtime, before
  // this environment goes.
  std::atomic<std::uint64_t> open_popup_count_{0};
  std::atomic<std::uint64_t> pending_auth_{0};
  asio::any_io_executor executor_;
  session_links::Store links_;
  // The failure throttles of this host, on the real clock: one set for every
  // session and peer of this host, so that a guesser's counts span them all.
  auth::throttle::Throttles throttles_{rt::system_clock()};
  // The approved-peer memory, the account's trust answers and the chat
  // attention of this host; the sessions and the commands reach them
  // through this environment.
  auth::preauth::Table preauth_;
  account::trust::Cache trust_{rt::system_clock()};
  connections::ChatAttention chat_;
  // The privacy screen of this host's sessions. The privacy screen feature
  // shuts it down at the app's quit; dropped after the runtime, so no
  // posted request outlives it.
  privacy::Control privacy_;
  // The host's output silence of this host's sessions; dropped after the
  // runtime, so the releases its sessions left running end before it.
  handlers::audio_redirect::Silence silence_;
  // The clipboard service of this host's sessions; dropped after the
  // runtime, so their paste and drop tasks and guarded writes end before
  // it, and it joins its watcher thread before its tables go. It reads and
  // writes the app's desktop clipboard, which the app's owners drop after it.
  clipboard::host::Service clipboard_;
  // The host's recordings of this host's sessions, their events to every
  // window and their tasks on the runtime. The hosting feature stops them
  // at the app's quit; dropped after the runtime, so no session, task or
  // command reaches them once they have gone.
  recording::host_side::Recordings recordings_{
      {.emit = events::emitter(app_),
       .executor = executor_,
       .ffmpeg = process::bundled_bin(std::nullopt, "ffmpeg"),
       .audit = state_.audit_watch}};
  // The annotations of this host's sessions. The annotations feature stops
  // its ticker at the app's quit; dropped after the runtime, so no session
  // handler or command reaches it once it has gone.
  annot::Service annotations_;
  // The share boxes of this app's sessions, their events to every window
  // and their tasks on the runtime. The shareboxes feature stops those at
  // the app's quit; dropped after the runtime, so no session or command
  // reaches it once it has gone.
  sharebox::Service shareboxes_{events::emitter(app_), executor_};
};

}  // namespace

std::unique_ptr<auth::HostEnv> make_app_env(shell::App& app, state::AppState& state,
                                            const asio::any_io_executor& executor,
                                            clipboard::os::Clipboard& clipboard) {
  return std::make_unique<AppHostEnv>(app, state, executor, clipboard);
}

}  // namespace quillory::host
