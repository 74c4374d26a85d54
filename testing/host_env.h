#pragma once

// A HostEnv for tests of the host's admission: a manual clock, its own
// throttle and approved-peer tables, a session-link store in a temporary
// folder, recorded UI events, scripted approval windows, scripted account
// answers, and a privacy screen, a host silence, a clipboard service and
// annotations of its own on this machine's back-ends.
//
//   rt::Runtime runtime;
//   quillory_testing::host_env::FakeHostEnv env(runtime);
//   env.on_window = [&](std::uint64_t id) { env.respond(id, {.allowed = true}); };  // answers at once
//   auto pair = quillory_core::service::test_support::SessionPair::v6(env.manual);
//
// The windows take slots of the env's own open_popup_count, as the app's
// do, so the window cap is tested as it works.
//
// Thread-safety: every member may be used from the test thread and from
// the tasks under test at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/host/annot/annot.h"
#include "app/host/auth/host_env.h"
#include "app/host/clipboard/host.h"
#include "app/host/hosting/handlers/audio_redirect/audio_redirect.h"
#include "app/host/hosting/privacy/privacy.h"
#include "app/host/recording/host_side.h"
#include "app/host/session_links/session_links.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/account/account.h"
#include "app/shared/account/share.h"
#include "app/shared/account/trust.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/auth/approval.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/viewer/auth/viewer.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/session.h"
#include "core/connection/test_support.h"
#include "core/service/auth.h"
#include "core/service/node_transport.h"
#include "testing/temp_dir.h"

namespace quillory_testing::host_env {

namespace auth = quillory::auth;

struct Window {
  std::string peer;
  std::string mode;
  std::optional<auth::ViewerClaim> claim;
};

struct AccountCall {
  std::string method;
  std::string path;
  std::optional<json::Value> body;
};

// A viewer's end of a session with the host: its node, the session and the
// transport over it.
struct Viewer {
  std::shared_ptr<quillory_core::connection::node::Node> node;
  std::optional<quillory_core::connection::session::Session> session;
  std::optional<quillory_core::service::NodeTransport> t;
};

// Connects `v` straight to `host` on loopback and gives `password` once; the
// outcome. A viewer without a node gets one bound on `h`. Throws when no
// session comes up.
inline auth::OnceOutcome connect_viewer(quillory_core::connection::test_support::Harness& h,
                                        const quillory_core::connection::node::Node& host, Viewer& v,
                                        const std::string& password) {
  using quillory_core::connection::test_support::loopback;
  if (!v.node) v.node = h.bind({}, false);
  auto s = h.runtime.block_on(v.node->connect_direct_with(loopback(host.local_addr()->port()), {}, true));
  if (!s) throw std::runtime_error("connect failed");
  v.session.emplace(std::move(*s));
  v.t.emplace(*v.session);
  return h.runtime.block_on(auth::authenticate_once(*v.t, {.protocol = 6}, {password, false}));
}

class FakeHostEnv final : public auth::HostEnv {
 public:
  // `privacy`: the back-ends of its privacy screen (the real ones unless given).
  explicit FakeHostEnv(rt::Runtime& runtime, quillory::host::privacy::Backends privacy = {})
      : executor_(runtime.executor()),
        runtime_(runtime),
        throttles_(manual),
        preauth_(manual),
        links_(links_path(), manual),
        privacy_(std::move(privacy)) {
    app_state.account = &app_account;
  }
  // The recordings stop as the app's do, while the runtime runs.
  ~FakeHostEnv() override { runtime_.block_on(recordings_.stop()); }

  rt::ManualClock manual;
  // The clock of the recordings' announcements and watchdogs, apart from `manual`.
  rt::ManualClock recordings_clock;
  // The account the app's owners hand down; app_state points to it.
  quillory::account::Account app_account;
  quillory::state::AppState app_state;
  // The audit watch handed to the recordings (their Setup::audit), whose
  // queue gets their records; the state's own callers see none.
  quillory::audit_watch::Watch audit_watch{app_account, app_state};

  // Called (from the task under test) when a window opens; may respond().
  std::function<void(std::uint64_t id)> on_window;
  // Windows fail to open while set.
  bool fail_windows = false;
  bool guest = false;
  // While set, trust checks wait until trust_gate is notified.
  std::atomic<bool> hold_trust{false};
  rt::Notify trust_gate;
  // The trust answer per viewer key (Stranger when absent).
  std::map<std::array<std::uint8_t, 32>, quillory::account::trust::Peer> trust;
  // While set, trust checks and account calls go to the account client of
  // app/shared/account (the state account::load gave app_account, a test's account double)
  // instead of `trust` and `account`; the trust cache runs on `manual`.
  bool real_account = false;
  // The account server's answer to each call (an error text when unset).
  std::function<auth::CallResult(const AccountCall&)> account = [](const AccountCall&) {
    return auth::CallResult(std::unexpected(std::string("Cannot reach the account server (refused).")));
  };

  // ---- what happened ----
  std::vector<quillory::events::SessionEvent> sessions() const { return locked(sessions_); }
  std::vector<std::string> passwords() const { return locked(passwords_); }
  int links_events() const { return locked(links_events_); }
  std::map<std::uint64_t, Window> windows() const { return locked(windows_); }
  std::vector<std::uint64_t> trust_asked() const { return locked(trust_asked_); }
  std::vector<AccountCall> calls() const { return locked(calls_); }
  // How often window `id` was told of a password that did not admit its viewer.
  int password_attempts(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = password_attempts_.find(id);
    return it == password_attempts_.end() ? 0 : it->second;
  }
  std::size_t prompts() {
    std::lock_guard lock(app_state.approvals_mu);
    return app_state.approvals.size();
  }
  const std::filesystem::path& links_file() const { return links_file_; }
  // The recordings' UI events (name, payload) since the last call, oldest first.
  std::vector<std::pair<std::string, std::string>> take_recording_events() {
    std::lock_guard lock(mu_);
    return std::exchange(recording_events_, {});
  }

  // The user's answer to prompt `id`, as respond_request gives it; false
  // when no such prompt waits.
  bool respond(std::uint64_t id, quillory::state::AuthDecision d) {
    auto tx = quillory::state::take_entry(app_state.approvals_mu, app_state.approvals, id);
    if (!tx) return false;
    d.view_only = d.view_only && d.allowed;
    (void)tx->send(d);
    return true;
  }
  // The prompt disappears without an answer.
  bool drop_prompt(std::uint64_t id) {
    return quillory::state::take_entry(app_state.approvals_mu, app_state.approvals, id).has_value();
  }

  // ---- HostEnv ----
  quillory::state::AppState& state() override { return app_state; }
  rt::Clock& clock() override { return manual; }
  auth::throttle::Throttles& throttles() override { return throttles_; }
  auth::preauth::Table& preauth() override { return preauth_; }
  std::atomic<std::uint64_t>& open_popup_count() override { return open_popup_count_; }
  std::atomic<std::uint64_t>& pending_auth() override { return pending_auth_; }
  boost::asio::any_io_executor executor() override { return executor_; }

  void emit_session(const quillory::events::SessionEvent& e) override { push(sessions_, e); }
  void emit_session_password(const std::string& pw) override { push(passwords_, pw); }
  void emit_session_links() override {
    std::lock_guard lock(mu_);
    ++links_events_;
  }

  std::optional<auth::WindowSlot> open_approval_window(std::uint64_t id, std::string_view peer,
                                                       std::string_view mode, const auth::ViewerClaim* claim) override {
    if (fail_windows) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      windows_[id] = Window{std::string(peer), std::string(mode),
                            claim ? std::optional<auth::ViewerClaim>(*claim) : std::nullopt};
    }
    open_popup_count_.fetch_add(1);
    if (on_window) on_window(id);
    return auth::WindowSlot([this, id] {
      open_popup_count_.fetch_sub(1);
      close_approval_window(id);
    });
  }
  void close_approval_window(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    windows_.erase(id);
  }
  void note_password_attempt(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    if (windows_.contains(id)) ++password_attempts_[id];
  }
  bool notify_chat() override { return true; }  // no desktop to ask: every chat line counts as asked

  bool is_guest() override { return guest; }
  boost::asio::awaitable<quillory::account::trust::Peer> trust_check(std::array<std::uint8_t, 32> key) override {
    push(trust_asked_, std::uint64_t{key[0]});
    if (hold_trust.load()) co_await trust_gate.notified();
    if (real_account)
      co_return co_await quillory::account::trust::check(quillory::account::of(app_state), key, trust_cache_);
    auto it = trust.find(key);
    co_return it == trust.end() ? quillory::account::trust::Peer{} : it->second;
  }
  boost::asio::awaitable<auth::CallResult> host_call(quillory_base::net::http::Method method, std::string path,
                                                     std::optional<json::Value> body) override {
    AccountCall call{std::string(quillory_base::net::http::to_string(method)), std::move(path), std::move(body)};
    push(calls_, call);
    if (real_account)
      co_return co_await quillory::account::share::host_call(quillory::account::of(app_state), method,
                                                             std::move(call.path), std::move(call.body));
    co_return account(call);
  }
  quillory::session_links::Store& links() override { return links_; }
  quillory::host::privacy::Control& privacy() override { return privacy_; }
  quillory::host::handlers::audio_redirect::Silence& silence() override { return silence_; }
  quillory::clipboard::host::Service& clipboard() override { return clipboard_; }
  quillory::recording::host_side::Recordings& recordings() override { return recordings_; }
  quillory::annot::Service& annotations() override { return annotations_; }
  quillory::sharebox::Service& shareboxes() override { return shareboxes_; }

 private:
  std::filesystem::path links_path() {
    links_file_ = dir_.path() / "dev.quillory.app" / "session_links.json";
    return links_file_;
  }
  template <class T>
  T locked(const T& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  template <class T, class V>
  void push(std::vector<T>& list, V v) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(v));
  }

  // This host's open approval windows and sessions in admission; their slots
  // sit in the tasks under test, which end before this env goes.
  std::atomic<std::uint64_t> open_popup_count_{0};
  std::atomic<std::uint64_t> pending_auth_{0};
  boost::asio::any_io_executor executor_;
  rt::Runtime& runtime_;
  TempDir dir_;
  std::filesystem::path links_file_;
  auth::throttle::Throttles throttles_;
  auth::preauth::Table preauth_;
  quillory::session_links::Store links_;
  quillory::account::trust::Cache trust_cache_{manual};
  // On the system clock, as the app's: a state watch paces itself by it.
  quillory::host::privacy::Control privacy_;
  quillory::host::handlers::audio_redirect::Silence silence_;
  // The desktop's clipboard of this host's clipboard service: made before it, dropped after it.
  quillory::clipboard::os::Clipboard os_clipboard_;
  quillory::clipboard::host::Service clipboard_{os_clipboard_};
  quillory::annot::Service annotations_;
  quillory::sharebox::Service shareboxes_{{}, executor_};  // its events go nowhere

  mutable std::mutex mu_;
  std::vector<quillory::events::SessionEvent> sessions_;  // guarded by mu_
  std::vector<std::string> passwords_;                    // guarded by mu_
  int links_events_ = 0;                                  // guarded by mu_
  std::map<std::uint64_t, Window> windows_;               // guarded by mu_
  std::map<std::uint64_t, int> password_attempts_;        // guarded by mu_
  std::vector<std::uint64_t> trust_asked_;                // guarded by mu_
  std::vector<AccountCall> calls_;                        // guarded by mu_
  std::vector<std::pair<std::string, std::string>> recording_events_;  // guarded by mu_
  // Last, so that it goes first: its events reach the members above.
  quillory::recording::host_side::Recordings recordings_{
      {.emit =
           [this](std::string_view name, std::string payload) {
             push(recording_events_, std::pair{std::string(name), std::move(payload)});
           },
       .executor = executor_,
       .clock = &recordings_clock,
       .audit = &audit_watch}};
};

// Stops the host's incoming-session loop `loop`, then every session task it
// left among `state`'s owned tasks (and with them their input and capture
// back-ends), waiting on `runtime` for each.
inline void stop_incoming(rt::Runtime& runtime, rt::Task<void>& loop, quillory::state::AppState& state) {
  (void)runtime.block_on(loop.stop());
  auto tasks = quillory::state::take(state.owned_tasks_mu, state.owned_tasks);
  for (auto& t : tasks) (void)runtime.block_on(t.stop());
}

// The viewer's whole password exchange on `t`: PakeStart, the host's reply,
// PakeConfirm. Whether the host's proof matched; nothing when the host did
// not reply with its share or the exchange broke.
inline boost::asio::awaitable<std::optional<bool>> viewer_pake(quillory_core::service::Transport& t,
                                                               auth::SecretKind kind, std::string secret,
                                                               std::string link = "") {
  namespace svc_auth = quillory_core::service::auth;
  auto started = co_await svc_auth::send_pake_start(t, kind, std::move(secret), std::move(link));
  if (!started) co_return std::nullopt;
  auto reply = co_await svc_auth::recv_host_auth(t);
  auto* r = std::get_if<svc_auth::PakeReply>(&reply);
  if (r == nullptr) co_return std::nullopt;
  auto done = co_await std::move(*started).finish(r->yb, r->tag);
  if (!done) co_return std::nullopt;
  co_return *done;
}

}  // namespace quillory_testing::host_env
