// Bytes through the whole tunnel carrier (the account server's WebSocket,
// the multiplexer, the pipe and the target's TCP socket) against the same
// exchanges over plain loopback TCP with the same echoing target: one
// stream, 64 streams at once, and the added latency of one small request.
//
//   quillory_app_account_tunnel_carry_benchmark
//   # ends with "ratio tunnel_one_stream …", "ratio tunnel_64_streams …",
//   # "ratio tunnel_request_p50 …" and the p50 figures
//
// Runs in a private network namespace of its own with only loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/shared/account/account.h"
#include "app/shared/account/tunnels.h"
#include "app/shared/state/state.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/account/tunnel_routes.h"
#include "testing/bench/ratio.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace {

using namespace quillory_base::short_names;
namespace account = quillory::account;
namespace tunnels = quillory::account::tunnels;
using asio::ip::tcp;
using quillory_testing::account::TunnelSession;
using PeerStream = TunnelSession::PeerStream;

constexpr std::size_t kExchange = 64 * 1024;  // within one stream's window both ways
constexpr std::size_t kStreams = 64;
constexpr std::size_t kRequest = 200;  // a small HTTP request and its answer
constexpr int kLatencyRounds = 2000;
constexpr const char* kToken = "bench-session";

quillory_proto::tunnel::TargetId tunnel_id() {
  quillory_proto::tunnel::TargetId id{};
  id[0] = 0x7a;
  return id;
}

// Echoes every connection back until its end.
asio::awaitable<void> echo(tcp::socket s) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)w;
    if (wec) co_return;
  }
}

asio::awaitable<void> echo_server(tcp::acceptor& acceptor, std::vector<rt::Task<void>>& conns) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    conns.push_back(rt::spawn(acceptor.get_executor(), echo(std::move(s)), "echo"));
  }
}

// The app with a signed-in account and one tunnel to the echo target, its
// socket online at the tunnel server.
struct World {
  quillory_testing::TempDir dir;
  rt::Runtime targets{{.worker_threads = 2, .name = "target"}};
  rt::Runtime app_runtime{{.worker_threads = 2, .name = "app"}};
  quillory::state::AppState state;
  account::Account account;
  tcp::acceptor acceptor{targets.executor()};
  std::vector<rt::Task<void>> echo_conns;
  std::optional<rt::Task<void>> echo_task;
  std::unique_ptr<quillory_testing::account::AccountDouble> account_server;
  std::shared_ptr<quillory_testing::account::TunnelRoutes> routes;
  std::unique_ptr<quillory_testing::account::TunnelServer> tunnel_server;
  std::unique_ptr<account::Attachment> lent;
  std::shared_ptr<TunnelSession> session;
  std::uint16_t echo_port = 0;

  World() {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    echo_port = acceptor.local_endpoint().port();
    echo_task.emplace(rt::spawn(targets.executor(), echo_server(acceptor, echo_conns), "echo-server"));

    auto started = quillory_testing::account::AccountDouble::start();
    if (!started) throw std::runtime_error(started.error());
    account_server = std::move(*started);
    routes = quillory_testing::account::install_tunnel_routes(*account_server, {.session_token = kToken});
    auto tunnel = quillory_testing::account::TunnelServer::start();
    if (!tunnel) throw std::runtime_error(tunnel.error());
    tunnel_server = std::move(*tunnel);
    routes->set_socket_port(tunnel_server->port());

    const auto account_file = dir.path() / "account.json";
    std::ofstream(account_file) << R"({"server": ")" << account_server->url() << R"(", "token": ")" << kToken
                                << R"(", "user": {"id": "u1", "email": "b@example.test"}})";
    account::load(account, account_file);
    lent = account.attach({.state = &state, .executor = app_runtime.executor()});
    tunnels::with_state(account, [&](tunnels::TunnelState& st) {
      st.tunnels.push_back({tunnels::uuid_text(tunnel_id()), "127.0.0.1", echo_port, false, true, "u1"});
    });
    tunnels::ensure_socket(account);
    session = tunnel_server->next_session();
    if (!session) throw std::runtime_error("the tunnel socket did not come up");
  }
  ~World() { tunnels::internal::reset(account); }
};

World& world() {
  static World w;
  return w;
}

// ---- one exchange each way

asio::awaitable<bool> tcp_round(tcp::socket& s, const std::vector<char>& out, std::vector<char>& in) {
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)w;
  if (wec) co_return false;
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(in.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  (void)r;
  co_return !rec;
}

asio::awaitable<bool> tunnel_round(TunnelSession& session, PeerStream& s, const std::vector<std::uint8_t>& out) {
  auto& peer = session.peer();
  const bool sent = co_await peer.send(s, out);
  if (!sent) co_return false;
  std::size_t got = 0;
  while (got < out.size()) {
    auto frame = co_await peer.recv(s);
    if (!frame) co_return false;
    got += frame->size() - quillory_proto::tunnel::kHeaderSize;
  }
  co_return true;
}

asio::awaitable<tcp::socket> tcp_connect(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  co_return s;
}

std::uint32_t next_stream_id() {
  static std::uint32_t id = 0;
  return ++id;
}

// ---- the benchmarks

void BM_TcpOneStream(benchmark::State& state) {
  auto& w = world();
  auto s = w.targets.block_on(tcp_connect(w.echo_port));
  std::vector<char> out(kExchange, 'x'), in(kExchange);
  for (auto _ : state) {
    if (!w.targets.block_on(tcp_round(s, out, in))) state.SkipWithError("the TCP exchange failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExchange * 2));
}

void BM_TunnelOneStream(benchmark::State& state) {
  auto& w = world();
  auto s = w.session->open(next_stream_id(), tunnel_id());
  std::vector<std::uint8_t> out(kExchange, 'x');
  for (auto _ : state) {
    if (!w.session->runtime().block_on(tunnel_round(*w.session, *s, out))) state.SkipWithError("the tunnel failed");
  }
  (void)w.session->close(*s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExchange * 2));
}

asio::awaitable<bool> tcp_many(std::vector<tcp::socket>& sockets, const std::vector<char>& out,
                               std::vector<std::vector<char>>& ins) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::Task<bool>> rounds;
  for (std::size_t i = 0; i < sockets.size(); ++i) rounds.push_back(rt::spawn(ex, tcp_round(sockets[i], out, ins[i])));
  bool ok = true;
  for (auto& r : rounds) ok = (co_await r.join()).value_or(false) && ok;
  co_return ok;
}

asio::awaitable<bool> tunnel_many(TunnelSession& session, std::vector<std::shared_ptr<PeerStream>>& streams,
                                  const std::vector<std::uint8_t>& out) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::Task<bool>> rounds;
  for (auto& s : streams) rounds.push_back(rt::spawn(ex, tunnel_round(session, *s, out)));
  bool ok = true;
  for (auto& r : rounds) ok = (co_await r.join()).value_or(false) && ok;
  co_return ok;
}

void BM_TcpManyStreams(benchmark::State& state) {
  auto& w = world();
  std::vector<tcp::socket> sockets;
  for (std::size_t i = 0; i < kStreams; ++i) sockets.push_back(w.targets.block_on(tcp_connect(w.echo_port)));
  std::vector<char> out(kExchange, 'x');
  std::vector<std::vector<char>> ins(kStreams, std::vector<char>(kExchange));
  for (auto _ : state) {
    if (!w.targets.block_on(tcp_many(sockets, out, ins))) state.SkipWithError("a TCP exchange failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreams * kExchange * 2));
}

void BM_TunnelManyStreams(benchmark::State& state) {
  auto& w = world();
  std::vector<std::shared_ptr<PeerStream>> streams;
  for (std::size_t i = 0; i < kStreams; ++i) streams.push_back(w.session->open(next_stream_id(), tunnel_id()));
  std::vector<std::uint8_t> out(kExchange, 'x');
  for (auto _ : state) {
    if (!w.session->runtime().block_on(tunnel_many(*w.session, streams, out))) state.SkipWithError("the tunnel failed");
  }
  for (auto& s : streams) (void)w.session->close(*s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreams * kExchange * 2));
}

BENCHMARK(BM_TcpOneStream)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TunnelOneStream)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TcpManyStreams)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_TunnelManyStreams)->Repetitions(5)->MinTime(0.3)->UseRealTime();

// ---- the added latency of one small request

template <class Round>
double p50_us(Round round) {
  std::vector<double> us;
  us.reserve(kLatencyRounds);
  for (int i = 0; i < kLatencyRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!round()) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return us[us.size() / 2];
}

void report_latency() {
  auto& w = world();
  auto socket = w.targets.block_on(tcp_connect(w.echo_port));
  std::vector<char> out(kRequest, 'r'), in(kRequest);
  const double direct = p50_us([&] { return w.targets.block_on(tcp_round(socket, out, in)); });
  auto s = w.session->open(next_stream_id(), tunnel_id());
  std::vector<std::uint8_t> request(kRequest, 'r');
  const double tunnel = p50_us([&] { return w.session->runtime().block_on(tunnel_round(*w.session, *s, request)); });
  if (direct <= 0 || tunnel <= 0) {
    std::printf("tunnel request latency: the exchange failed\n");
    return;
  }
  std::printf("tunnel request latency p50: direct %.1f us, through the tunnel %.1f us, added %.1f us (load %s)\n",
              direct, tunnel, tunnel - direct, quillory_testing::bench::load_average().c_str());
  std::printf("ratio tunnel_request_p50 %.3f\n", direct / tunnel);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return 1;
  }
  const int rc = quillory_testing::bench::run_and_report(
      argc, argv,
      {{"tunnel_one_stream", "BM_TcpOneStream", "BM_TunnelOneStream"},
       {"tunnel_64_streams", "BM_TcpManyStreams", "BM_TunnelManyStreams"}});
  report_latency();
  return rc;
}
