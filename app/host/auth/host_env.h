#pragma once

// What the host's admission code needs of the running app, in one place:
// the shared state, the clock, the throttle and approved-peer tables, the UI
// events it sends, the approval window, the account calls, the privacy
// screen, the host silence and the host's clipboard service. The app's own
// is AppHostEnv
// (app/host/hosting/app_env.h); tests put a recording one with a scripted
// approval responder and a manual clock in its place.
//
//   auth::AppHostEnv env(app, state, co_await asio::this_coro::executor);
//   auto result = co_await auth::race_host_auth(env, peer, secrets, otp, transport);
//
// Thread-safety: every member may be called from any thread and from any
// task; none holds a lock of AppState when it returns.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/host/auth/preauth.h"
#include "app/host/auth/throttle.h"
#include "app/shared/account/trust.h"
#include "app/shared/auth/viewer_claim.h"
#include "app/shared/events/events.h"
#include "app/shared/state/state.h"
#include "base/json/json.h"
#include "base/net/http.h"
#include "base/rt/clock.h"

namespace quillory::session_links {
class Store;
}
namespace quillory::host::privacy {
class Control;
}
namespace quillory::host::handlers::audio_redirect {
class Silence;
}
namespace quillory::clipboard::host {
class Service;
}
namespace quillory::recording::host_side {
class Recordings;
}
namespace quillory::annot {
class Service;
}
namespace quillory::sharebox {
class Service;
}

namespace quillory::auth {

// One slot of an open approval window. Dropping it gives the slot back and
// closes the window when it is still open.
class WindowSlot {
 public:
  explicit WindowSlot(std::function<void()> release) : release_(std::move(release)) {}
  WindowSlot(WindowSlot&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  WindowSlot& operator=(WindowSlot&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  WindowSlot(const WindowSlot&) = delete;
  ~WindowSlot() { reset(); }

 private:
  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

  std::function<void()> release_;
};

// The answer of an account-server call: its JSON value, or the error text.
using CallResult = std::expected<quillory_base::json::Value, std::string>;

class HostEnv {
 public:
  virtual ~HostEnv() = default;

  virtual state::AppState& state() = 0;
  virtual quillory_base::rt::Clock& clock() = 0;
  // The failure throttles of this host, its own: one set for every session
  // and peer of this host.
  virtual throttle::Throttles& throttles() = 0;
  virtual preauth::Table& preauth() = 0;
  // The approval windows of this host open now, counted by
  // open_approval_window's slots (never below 0) and read against kPopupCap
  // (race.h): one count for every session of this host.
  virtual std::atomic<std::uint64_t>& open_popup_count() = 0;
  // The sessions of this host in admission now (host::PendingAuthSlot's
  // count, at most host::kMaxPendingAuth): one count for every session of
  // this host.
  virtual std::atomic<std::uint64_t>& pending_auth() = 0;
  // For tasks that outlive their caller (the link spend notice).
  virtual boost::asio::any_io_executor executor() = 0;

  // UI events; a failed emission is ignored.
  virtual void emit_session(const events::SessionEvent& event) = 0;
  virtual void emit_session_password(const std::string& password) = 0;
  virtual void emit_session_links() = 0;

  // Opens the approval window "approve-<id>" for `peer` in `mode` ("wait",
  // "link"), with what the viewer claims to be when `claim` is given, and
  // takes one of the window slots (one more in open_popup_count, given back
  // by the slot); nothing (no slot taken) when the window cannot be opened.
  virtual std::optional<WindowSlot> open_approval_window(std::uint64_t id, std::string_view peer,
                                                         std::string_view mode, const ViewerClaim* claim) = 0;
  // Closes that window when it is still open; does not wait.
  virtual void close_approval_window(std::uint64_t id) = 0;
  // Tells the open window "approve-<id>" that its viewer sent a password
  // that did not admit it: the window says so and gives its user the whole
  // countdown again, so that a viewer still typing is not denied by a
  // countdown that started before its last try. Nothing when it is closed.
  virtual void note_password_attempt(std::uint64_t id) = 0;
  // Asks for the host user's attention for an incoming chat line, at most
  // once per connections::kChatAttentionGap for all sessions together; true
  // when asked now.
  virtual bool notify_chat() = 0;

  // The account: guest mode, the trust answer for a viewer key, and an
  // account-server call with the account's credential.
  virtual bool is_guest() = 0;
  virtual boost::asio::awaitable<account::trust::Peer> trust_check(std::array<std::uint8_t, 32> key) = 0;
  virtual boost::asio::awaitable<CallResult> host_call(quillory_base::net::http::Method method, std::string path,
                                                       std::optional<quillory_base::json::Value> body) = 0;

  // The session links this host handed out.
  virtual session_links::Store& links() = 0;
  // The privacy screen of every session of this host.
  virtual host::privacy::Control& privacy() = 0;
  // The host's output silence that every session of this host shares.
  virtual host::handlers::audio_redirect::Silence& silence() = 0;
  // The clipboard service (watcher, echo guard, paste permits) that every
  // session of this host shares.
  virtual clipboard::host::Service& clipboard() = 0;
  // The host's recordings and the viewers' marks of every session of this
  // host.
  virtual recording::host_side::Recordings& recordings() = 0;
  // The annotations (stroke store, overlay ticker) of every session of this host.
  virtual annot::Service& annotations() = 0;
  // The share boxes of every session of this app, hosted and viewed (the
  // plays are handed them), with their resender and sends.
  virtual sharebox::Service& shareboxes() = 0;

  // The effects of a counted failure, on this env's state and events.
  FailureEffects failure_effects();
  // state().one_time_password's announcement through emit_session_password.
  state::Announce announce_password();
};

}  // namespace quillory::auth
