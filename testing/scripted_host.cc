#include "testing/scripted_host.h"

#include <array>
#include <expected>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/compiler_bugs.h"
#include "base/rt/channel.h"
#include "base/rt/select.h"
#include "base/short_names.h"
#include "core/forward/forward.h"
#include "core/forward/tcp_io.h"
#include "core/service/auth.h"
#include "core/service/client.h"
#include "core/service/client_session.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/node_transport.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory_testing::scripted_host {

namespace conn = quillory_core::connection;
namespace service = quillory_core::service;
namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
namespace wire = quillory_core::service::wire;
namespace data = quillory_core::service::wire::data;
namespace engine = quillory_core::forward;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> send_msg(service::Transport& t, const service::Message& m) {
  const std::string json = service::to_json(m);
  (void)co_await t.send(service::Frame(json.begin(), json.end()));
}

// The engine's messages back into the session.
asio::awaitable<void> engine_out(service::Transport* t, rt::Receiver<wire::DataMsg>* out) {
  for (;;) {
    auto m = co_await out->recv();
    if (!m) co_return;
    (void)co_await service::client::send_data(*t, *m);
  }
}

// Every forwarded connection goes to `target`.
engine::ForwardHost::Connect to_target(tcp::endpoint target) {
  return [target](std::string) -> asio::awaitable<std::expected<std::unique_ptr<engine::Io>, std::string>> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::string("target"));
    co_return engine::tcp_io(std::move(s));
  };
}

asio::awaitable<void> host_in(conn::session::Session* s, service::Transport* t, Script* script, Seen* seen,
                              engine::HostEngine* host) {
  const service::Message pong = msg::Pong{};
  wire::StreamCaps caps;
  caps.features = script->features;
  const service::Message caps_msg = msg::StreamCaps{caps};
  for (;;) {
    auto p = co_await s->recv();
    if (!p) co_return;
    if (auto d = service::client::decode_data(*p)) {
      if (auto* claim = std::get_if<data::AgentClaim>(&*d)) {
        {
          std::lock_guard lock(seen->mu);
          seen->claims.push_back(claim->token);
        }
        if (script->claim_answer) {
          const wire::DataMsg answer = data::AgentClaimed{.error = *script->claim_answer};
          (void)co_await service::client::send_data(*t, answer);
        }
        continue;
      }
      host->on_msg(std::move(*d));
      continue;
    }
    auto m = service::dec(*p);
    if (!m) continue;
    if (std::holds_alternative<msg::QueryStreamCaps>(*m)) {
      {
        std::lock_guard lock(seen->mu);
        seen->asked_caps = true;
      }
      co_await send_msg(*t, caps_msg);
    } else if (std::holds_alternative<msg::Ping>(*m)) {
      {
        std::lock_guard lock(seen->mu);
        ++seen->pings;
      }
      if (script->answers_pings) co_await send_msg(*t, pong);
    } else if (std::holds_alternative<msg::Bye>(*m)) {
      std::lock_guard lock(seen->mu);
      seen->bye = true;
      co_return;
    }
  }
}

asio::awaitable<void> host_session(conn::session::Session s, Script script, std::shared_ptr<Seen> seen,
                                   tcp::endpoint target, rt::Clock* clock) {
  service::NodeTransport t(s);
  const service::Message ok = msg::Ok{}, denied = msg::Denied{}, need = msg::NeedPassword{};
  auto first = co_await sa::recv_first_auth(t);
  if (!first) co_return;
  bool hold = false;
  {
    std::lock_guard lock(seen->mu);
    hold = seen->hold;
    if (hold) ++seen->holding;
  }
  if (hold) co_await seen->release.notified();
  {
    std::lock_guard lock(seen->mu);
    ++seen->answered;
  }
  switch (script.auth) {
    case Script::Auth::Accept: co_await send_msg(t, ok); break;
    case Script::Auth::NeedPassword: co_await send_msg(t, need); break;
    case Script::Auth::Deny: co_await send_msg(t, denied); break;
    case Script::Auth::Silent: break;
  }
  auto [out_tx, out_rx] = rt::Channel<wire::DataMsg>::bounded(1024);
  // Named values: g++ 12 mishandles temporaries inside a co_await expression.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  engine::ForwardHost made{.check =
                               [seen] {
                                 std::lock_guard lock(seen->mu);
                                 return seen->forward_refusal;
                               },
                           .connect = to_target(target),
                           .on_event = [](engine::Event) {}};
  auto host = std::move(made).start(ex, std::move(out_tx), *clock);
  std::vector<asio::awaitable<void>> both;
  both.push_back(host_in(&s, &t, &script, seen.get(), &host));
  both.push_back(engine_out(&t, &out_rx));
  (void)co_await rt::first_of(std::move(both));
}

// Serves every session offered, one after the other, with `script`.
}  // namespace

asio::awaitable<void> serve_all(std::shared_ptr<conn::node::Node> node, Script script, std::shared_ptr<Seen> seen,
                                tcp::endpoint target, rt::Clock* clock) {
  for (;;) {
    auto next = co_await node->next_incoming();
    if (!next) co_return;
    auto s = std::move(*next).accept();
    if (!s) continue;
    {
      std::lock_guard lock(seen->mu);
      ++seen->sessions;
    }
    co_await host_session(std::move(*s), script, seen, target, clock);
  }
}

namespace {

// Echoes every connection until it ends.
asio::awaitable<void> echo_one(tcp::socket s) {
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}
}  // namespace

asio::awaitable<void> echo_server(tcp::acceptor* a, std::vector<rt::Task<void>>* conns) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    conns->push_back(rt::spawn(ex, echo_one(std::move(s)), "echo"));
  }
}

}  // namespace quillory_testing::scripted_host
QUILLORY_GCC12_COROUTINE_FRAMES_END
