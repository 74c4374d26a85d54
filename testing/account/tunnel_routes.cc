#include "testing/account/tunnel_routes.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/net/websocket.h"
#include "base/rt/channel.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "testing/locked.h"

namespace quillory_testing::account {

namespace tunnel = quillory_proto::tunnel;
using tunnel::mux::FrameBytes;

// ---- the REST routes

void TunnelRoutes::set_listing(json::Value listing) { set_locked(mu_, listing_, std::move(listing)); }

json::Value TunnelRoutes::listing() const { return copy_locked(mu_, listing_); }

void TunnelRoutes::set_reply(const std::string& method, std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  replies_[method] = std::move(reply);
}

std::vector<json::Value> TunnelRoutes::bodies(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(method);
  return it == bodies_.end() ? std::vector<json::Value>{} : it->second;
}

TunnelRoutes::TunnelRoutes(TunnelOptions options) : options_(std::move(options)) { set_socket_port(0); }

void TunnelRoutes::script(std::vector<Reply> replies) { upgrades_.script(std::move(replies)); }

void TunnelRoutes::set_socket_port(std::uint16_t port) {
  upgrades_.set_otherwise(port == 0 ? Reply::error(404, "no public tunnels") : Reply::relay(port));
}

std::size_t TunnelRoutes::upgrades() const { return upgrades_.upgrades(); }

// With mu_ held: the set reply of `method` after the credential check.
std::optional<Reply> TunnelRoutes::override_for(const std::string& method, const Request& r) {
  if (!r.bears(options_.session_token)) return Reply::error(401, "Sign in again.");
  bodies_[method].push_back(r.json().value_or(json::Value()));
  auto it = replies_.find(method);
  if (it != replies_.end() && it->second) return *it->second;
  return std::nullopt;
}

Reply TunnelRoutes::list(const Request& r) {
  std::lock_guard lock(mu_);
  if (auto set = override_for("GET", r)) return *set;
  return Reply::json(listing_);
}

// With mu_ held: the public address of the name `name` under the listing's domain.
std::string TunnelRoutes::public_url(const std::string& name) const {
  const json::Value domain = listing_.value("domain", json::Value());
  return "https://" + name + "." + (domain.is_string() ? domain.get<std::string>() : std::string("tunnels.example"));
}

Reply TunnelRoutes::create(const Request& r) {
  std::lock_guard lock(mu_);
  if (auto set = override_for("POST", r)) return *set;
  const json::Value body = r.json().value_or(json::Value::object());
  ++created_;
  const json::Value asked = body.value("name", json::Value());
  const std::string name = asked.is_string() ? asked.get<std::string>() : fmt::format("tunnel-{:04}", created_);
  json::Value t = {{"id", fmt::format("00000000-0000-4000-8000-{:012}", created_)},
                   {"name", name},
                   {"url", public_url(name)},
                   {"this_device", true},
                   {"enabled", true},
                   {"label", body.value("label", json::Value(""))},
                   {"host_header", body.value("host_header", json::Value())}};
  listing_["tunnels"].push_back(t);
  return Reply::json({{"tunnel", t}});
}

Reply TunnelRoutes::change(const Request& r) {
  std::lock_guard lock(mu_);
  if (auto set = override_for("PATCH", r)) return *set;
  const json::Value body = r.json().value_or(json::Value::object());
  for (auto& t : listing_["tunnels"]) {
    if (t.value("id", "") != r.param(0)) continue;
    for (const auto& [key, value] : body.items()) t[key] = value;
    if (auto name = body.find("name"); name != body.end() && name->is_string()) t["url"] = public_url(name->get<std::string>());
    return Reply::json({{"tunnel", t}});
  }
  return Reply::error(404, "no such tunnel");
}

Reply TunnelRoutes::remove(const Request& r) {
  std::lock_guard lock(mu_);
  if (auto set = override_for("DELETE", r)) return *set;
  auto& list = listing_["tunnels"];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value("id", "") == r.param(0)) {
      list.erase(it);
      return Reply::json(json::Value::object());
    }
  }
  return Reply::error(404, "no such tunnel");
}

Reply TunnelRoutes::log(const Request& r) {
  std::lock_guard lock(mu_);
  if (auto set = override_for("LOG", r)) return *set;
  return Reply::json({{"requests", json::Value::array({{{"at", 1}, {"method", "GET"}, {"path", "/"}, {"status", 200},
                                                         {"ms", 3}, {"client", "198.51.100.7"}, {"app", r.param(0)},
                                                         {"agent", "curl"}}})}});
}

Reply TunnelRoutes::upgrade(const Request& r) {
  const bool machine = options_.enrolments && r.bearer() == std::optional<std::string>(options_.enrolments->token());
  if (!machine && !r.bears(options_.session_token)) return Reply::error(401, "Sign in again.");
  return upgrades_.take(r);
}

json::Value listed_tunnel(const ListedTunnel& tunnel) {
  return json::Value{{"id", tunnel.id},
                     {"name", tunnel.name},
                     {"url", "https://" + tunnel.name + ".tunnels.example"},
                     {"label", tunnel.label},
                     {"host_header", nullptr},
                     {"enabled", true},
                     {"device_id", tunnel.device_id},
                     {"device_name", tunnel.device_name},
                     {"this_device", tunnel.this_device},
                     {"detached", false},
                     {"online", true},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"last_used_at", nullptr},
                     {"month_bytes", 0}};
}

std::shared_ptr<TunnelRoutes> install_tunnel_routes(AccountDouble& server, TunnelOptions options) {
  auto routes = std::make_shared<TunnelRoutes>(std::move(options));
  std::weak_ptr<TunnelRoutes> weak = routes;
  auto to = [weak](Reply (TunnelRoutes::*member)(const Request&)) {
    return [weak, member](const Request& r) {
      auto routes = weak.lock();
      return routes ? ((*routes).*member)(r) : Reply::error(503, "gone");
    };
  };
  server.route("GET", "/v1/tunnels", to(&TunnelRoutes::list));
  server.route("POST", "/v1/tunnels", to(&TunnelRoutes::create));
  server.route("PATCH", "/v1/tunnels/{}", to(&TunnelRoutes::change));
  server.route("DELETE", "/v1/tunnels/{}", to(&TunnelRoutes::remove));
  server.route("GET", "/v1/tunnels/{}/log", to(&TunnelRoutes::log));
  server.route("GET", "/v1/tunnel", to(&TunnelRoutes::upgrade));
  return routes;
}

// ---- one session

namespace {

// The marker of a ping on the session's outgoing queue, beside real frames
// (5 bytes or more).
bool is_ping(const FrameBytes& f) { return f.empty(); }

constexpr auto kReadLimit = std::chrono::seconds(10);

}  // namespace

std::shared_ptr<TunnelSession::PeerStream> TunnelSession::open(std::uint32_t id, const TargetId& target) {
  return runtime_.block_on(peer_.open(id, target));
}

bool TunnelSession::send(PeerStream& s, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return runtime_.block_on(peer_.send(s, std::span<const std::uint8_t>(data, bytes.size())));
}

bool TunnelSession::close(PeerStream& s) { return runtime_.block_on(peer_.close(s)); }

std::string TunnelSession::read_all(PeerStream& s) {
  std::string out;
  for (;;) {
    auto next = runtime_.block_on(rt::timeout(kReadLimit, peer_.recv(s)));
    if (!next || !*next) return out;
    const FrameBytes& frame = **next;
    out.append(reinterpret_cast<const char*>(frame.data()) + tunnel::kHeaderSize, frame.size() - tunnel::kHeaderSize);
  }
}

int TunnelSession::reset_code(PeerStream& s, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (s.reset_code.load() < 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s.reset_code.load();
}

void TunnelSession::ping() { (void)runtime_.block_on(peer_.sender().send(FrameBytes{})); }

void TunnelSession::hang_up() {
  std::lock_guard lock(mu_);
  // Both loops of the session fail on the socket at once.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TunnelSession::set_socket(int fd) { set_locked(mu_, fd_, fd); }

bool TunnelSession::ended() const { return copy_locked(mu_, ended_); }

void TunnelSession::mark_ended() {
  std::lock_guard lock(mu_);
  ended_ = true;
  fd_ = -1;
}

// ---- the server

struct TunnelServer::Impl {
  static constexpr std::size_t kWorkers = 2;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = kWorkers, .blocking_threads = 1, .name = "tunsrv"}};
  std::mutex mu;  // guards the members below
  std::condition_variable changed;
  std::deque<std::shared_ptr<TunnelSession>> fresh;
  std::size_t count = 0;
  std::vector<rt::Task<void>> tasks;
  std::optional<rt::Task<void>> acceptor;
};

namespace {

boost::asio::awaitable<void> read_frames(ws::Connection& conn, rt::Sender<FrameBytes> to_peer) {
  for (;;) {
    auto reading = conn.read();
    auto got = co_await std::move(reading);
    if (!got) co_return;
    if (!got->binary) continue;
    FrameBytes bytes(got->data.begin(), got->data.end());
    const bool sent = static_cast<bool>(co_await to_peer.send(std::move(bytes)));
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> write_frames(ws::Connection& conn, rt::Receiver<FrameBytes> from_peer) {
  while (auto frame = co_await from_peer.recv()) {
    if (is_ping(*frame)) {
      auto pinging = conn.ping();
      const bool pinged = static_cast<bool>(co_await std::move(pinging));
      if (!pinged) co_return;
      continue;
    }
    auto sending = conn.send_binary(std::as_bytes(std::span(*frame)));
    const bool sent = static_cast<bool>(co_await std::move(sending));
    if (!sent) co_return;
  }
}

}  // namespace

std::expected<std::unique_ptr<TunnelServer>, std::string> TunnelServer::start() {
  auto impl = std::make_unique<Impl>();
  auto listener = ws::Listener::bind(impl->runtime.executor(), "127.0.0.1", 0);
  if (!listener) return std::unexpected("tunnel server: " + listener.error());
  const auto port = listener->port();
  Impl* raw = impl.get();
  auto accept_loop = [](Impl* impl, ws::Listener listener) -> boost::asio::awaitable<void> {
    for (;;) {
      auto accepting = listener.accept();
      auto socket = co_await std::move(accepting);
      if (!socket) continue;
      auto session_task = [](Impl* impl, boost::asio::ip::tcp::socket socket) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        const int fd = socket.native_handle();
        auto shaking = ws::handshake(std::move(socket), [](const ws::UpgradeRequest&) { return true; });
        auto conn = co_await std::move(shaking);
        if (!conn) co_return;
        auto [out_tx, out_rx] = rt::Channel<FrameBytes>::bounded(tunnel::mux::test_support::kLinkFrames);
        auto [in_tx, in_rx] = rt::Channel<FrameBytes>::bounded(tunnel::mux::test_support::kLinkFrames);
        auto session = std::make_shared<TunnelSession>(impl->runtime, std::move(out_tx));
        session->set_socket(fd);
        auto ex = co_await boost::asio::this_coro::executor;
        // The dispatcher holds the session: cancelled with this task, it may
        // still be unwinding in the session's peer after this frame is gone.
        auto dispatch = [](std::shared_ptr<TunnelSession> session,
                           rt::Receiver<FrameBytes> from_device) -> boost::asio::awaitable<void> {
          co_await session->peer().dispatch(std::move(from_device));
        };
        auto dispatching = rt::spawn(ex, dispatch(session, std::move(in_rx)), "tunnel-dispatch");
        {
          std::lock_guard lock(impl->mu);
          impl->fresh.push_back(session);
          ++impl->count;
        }
        impl->changed.notify_all();
        try {
          co_await (read_frames(*conn, std::move(in_tx)) || write_frames(*conn, std::move(out_rx)));
        } catch (const std::exception&) {
          // Both loops failed on the socket at once: the session ends as well.
        }
        co_await dispatching.join();
        session->mark_ended();
      };
      std::lock_guard lock(impl->mu);
      std::erase_if(impl->tasks, [](const rt::Task<void>& t) { return t.is_finished(); });
      impl->tasks.push_back(rt::spawn(impl->runtime.executor(), session_task(impl, std::move(*socket)), "tunnel-session"));
    }
  };
  raw->acceptor.emplace(rt::spawn(raw->runtime.executor(), accept_loop(raw, std::move(*listener)), "tunnel-accept"));
  return std::unique_ptr<TunnelServer>(new TunnelServer(std::move(impl), port));
}

TunnelServer::TunnelServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

TunnelServer::~TunnelServer() {
  // A cancelled coroutine may still be running on a worker, and they use
  // `mu`, `fresh` and `tasks`, which die before the runtime that joins the
  // workers: wait for each to end, the acceptor first so that it adds no
  // session behind the wait.
  std::optional<rt::Task<void>> acceptor;
  {
    std::lock_guard lock(impl_->mu);
    acceptor.swap(impl_->acceptor);
  }
  if (acceptor) (void)impl_->runtime.block_on(acceptor->stop());
  std::vector<rt::Task<void>> tasks;
  {
    std::lock_guard lock(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  for (auto& t : tasks) (void)impl_->runtime.block_on(t.stop());
}

std::shared_ptr<TunnelSession> TunnelServer::next_session(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->fresh.empty(); })) return nullptr;
  auto s = impl_->fresh.front();
  impl_->fresh.pop_front();
  return s;
}

std::size_t TunnelServer::sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

std::shared_ptr<void> TunnelServer::freeze() {
  struct Hold {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t holding = 0;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  // One waiting handler per worker: while the first holds its thread, the
  // next is taken by another, until all of them are held.
  for (std::size_t i = 0; i < Impl::kWorkers; ++i) {
    boost::asio::post(impl_->runtime.executor(), [hold] {
      std::unique_lock lock(hold->mu);
      ++hold->holding;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return hold->released; });
    });
  }
  std::unique_lock lock(hold->mu);
  hold->changed.wait(lock, [&] { return hold->holding == Impl::kWorkers; });
  return std::shared_ptr<void>(nullptr, [hold](void*) {
    std::lock_guard released(hold->mu);
    hold->released = true;
    hold->changed.notify_all();
  });
}

}  // namespace quillory_testing::account
