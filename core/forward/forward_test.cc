// The port-forwarding engine. End to end, both roles over the lossy session
// link and over a real session of two loopback nodes, with real TCP
// connections at both ends (an HTTP server among them); and each role alone
// against a scripted peer on a manual clock, for its limits, repeats and
// deadlines.
#include "core/forward/forward.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/http.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/forward/tcp_io.h"
#include "testing/account/account_double.h"
#include "testing/eventually.h"
#include "testing/lossy_link.h"
#include "testing/session_link.h"
#include "testing/tcp.h"

namespace quillory_core::forward {
namespace {

namespace data = quillory_core::service::wire::data;
using asio::ip::tcp;
using quillory_base::proc::Fd;
using quillory_testing::eventually;
using namespace std::chrono_literals;

// Long enough for a loaded machine to move a lossy bulk transfer.
constexpr auto kBulkLimit = std::chrono::milliseconds(240000);
constexpr auto kSlowLimit = std::chrono::milliseconds(30000);

Event opened(std::uint32_t id, std::string service) { return Event{Event::Opened{id, std::move(service)}}; }
Event refused(std::uint32_t id, std::string service, std::string reason) {
  return Event{Event::Refused{id, std::move(service), std::move(reason)}};
}
Event closed(std::uint32_t id, std::string reason) { return Event{Event::Closed{id, std::move(reason)}}; }

// What an engine reported; shared with its callback, so it outlives the engine.
struct Events {
  std::mutex mu;  // guards seen
  std::vector<Event> seen;

  static OnEvent sink(const std::shared_ptr<Events>& events) {
    return [events](Event e) {
      std::lock_guard lock(events->mu);
      events->seen.push_back(std::move(e));
    };
  }
  std::vector<Event> all() {
    std::lock_guard lock(mu);
    return seen;
  }
  bool has(const Event& e) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), e) != seen.end();
  }
  // The reason each connection ended with, by id.
  std::map<std::uint32_t, std::string> closes() {
    std::lock_guard lock(mu);
    std::map<std::uint32_t, std::string> out;
    for (const Event& e : seen)
      if (const auto* c = std::get_if<Event::Closed>(&e.event)) out[c->id] = c->reason;
    return out;
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [](const Event& e) { return std::holds_alternative<T>(e.event); }));
  }
};

// The host's services: each name a behaviour on the test's end of a fresh
// loopback connection (run on a thread of its own), or a real server's port.
class Services {
 public:
  using Serve = std::function<void(Fd test_end)>;

  Services() : state_(std::make_shared<State>()) {}
  ~Services() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(state_->mu);
      threads.swap(state_->threads);
    }
  }

  void add(const std::string& name, Serve serve) {
    std::lock_guard lock(state_->mu);
    state_->serve[name] = std::move(serve);
  }
  void add_port(const std::string& name, std::uint16_t port) {
    std::lock_guard lock(state_->mu);
    state_->ports[name] = port;
  }
  // The connector for the host engine: "unknown" for a name not added.
  ForwardHost::Connect connector() {
    return [state = state_](std::string service) { return dial(state, std::move(service)); };
  }
  // Connections dialled so far.
  std::size_t dialled() {
    std::lock_guard lock(state_->mu);
    return state_->dialled;
  }

 private:
  struct State {
    std::mutex mu;  // guards everything below
    std::map<std::string, Serve> serve;
    std::map<std::string, std::uint16_t> ports;
    std::vector<std::jthread> threads;
    std::size_t dialled = 0;
  };

  static asio::awaitable<std::expected<std::unique_ptr<Io>, std::string>> dial(std::shared_ptr<State> st,
                                                                              std::string service) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<Serve> serve;
    std::optional<std::uint16_t> port;
    {
      std::lock_guard lock(st->mu);
      ++st->dialled;
      if (auto it = st->serve.find(service); it != st->serve.end()) serve = it->second;
      if (auto it = st->ports.find(service); it != st->ports.end()) port = it->second;
    }
    if (port) {
      tcp::socket s(ex);
      boost::system::error_code ec;
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *port),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(std::string("target"));
      co_return tcp_io(std::move(s));
    }
    if (!serve) co_return std::unexpected(std::string("unknown"));
    auto pair = quillory_testing::tcp_pair(ex);
    {
      std::lock_guard lock(st->mu);
      st->threads.emplace_back([fn = *serve, fd = std::move(pair.test)]() mutable { fn(std::move(fd)); });
    }
    co_return tcp_io(std::move(pair.engine));
  }

  std::shared_ptr<State> state_;
};

// The viewer's local listener: every accepted connection goes to the engine
// for `service`.
asio::awaitable<void> accept_into(tcp::acceptor* acceptor, ForwardClient client, std::string service) {
  for (;;) {
    tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
    (void)client.open(service, tcp_io(std::move(s)));
  }
}

enum class Carrier { Lossy, Session };

struct RigOptions {
  Carrier carrier = Carrier::Lossy;
  quillory_testing::LinkProfile link{};
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::string refusal = "refused";
  // The first acknowledgement of each close to arrive, either way, is lost
  // as it arrives (after the link's own losses): the side that finished
  // first then has to answer its peer's repeat.
  bool lose_first_close_acks = false;
};

// A viewer engine and a host engine over one carrier.
class Rig {
 public:
  explicit Rig(RigOptions o = {}) : options_(std::move(o)) {
    if (options_.carrier == Carrier::Lossy) {
      lossy_.emplace(runtime.executor(), quillory_testing::LossyLink::Options{
                                             .a_to_b = options_.link, .b_to_a = options_.link, .sealed = true,
                                             .capacity = 1024});
    } else {
      session_.emplace(runtime);
    }
    client_.emplace(ForwardClient::start(runtime.executor(), a_sender(), Events::sink(viewer_events)));
    auto refuse = options_.refuse;
    ForwardHost host{.check = [refuse, why = options_.refusal]() -> std::optional<std::string> {
                       if (refuse->load()) return why;
                       return std::nullopt;
                     },
                     .connect = services.connector(),
                     .on_event = Events::sink(host_events)};
    host_.emplace(std::move(host).start(runtime.executor(), b_sender()));
    auto to_a = [this](wire::DataMsg m) {
      std::lock_guard lock(ends_mu_);
      if (arrives(kViewer, m) && client_) client_->on_msg(std::move(m));
    };
    auto to_b = [this](wire::DataMsg m) {
      std::lock_guard lock(ends_mu_);
      if (arrives(kHost, m) && host_) host_->on_msg(std::move(m));
    };
    if (lossy_) lossy_->start(to_a, to_b);
    if (session_) session_->start(to_a, to_b);
  }
  ~Rig() {
    if (listener_) (void)runtime.block_on(listener_.stop());
    acceptor_.reset();
    lossy_.reset();
    session_.reset();
    std::lock_guard lock(ends_mu_);
    client_.reset();
    host_.reset();
  }

  ForwardClient client() {
    std::lock_guard lock(ends_mu_);
    return *client_;
  }
  void drop_client() {
    std::lock_guard lock(ends_mu_);
    client_.reset();
  }
  void drop_host() {
    std::lock_guard lock(ends_mu_);
    host_.reset();
  }
  // A new local connection forwarded to `service`: the test's end.
  Fd open(const std::string& service) {
    auto pair = quillory_testing::tcp_pair(runtime.executor());
    EXPECT_TRUE(client().open(service, tcp_io(std::move(pair.engine))));
    return std::move(pair.test);
  }
  // A local listener that forwards to `service`; its port.
  std::uint16_t listen(const std::string& service) {
    acceptor_.emplace(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener_ = rt::spawn(runtime, accept_into(&*acceptor_, client(), service), "listen");
    return acceptor_->local_endpoint().port();
  }
  void refuse(bool on) { options_.refuse->store(on); }
  // Acknowledgements of closes lost by lose_first_close_acks so far.
  std::size_t close_acks_lost() {
    std::lock_guard lock(ends_mu_);
    return close_acks_lost_[kViewer].size() + close_acks_lost_[kHost].size();
  }

  rt::Runtime runtime{{.worker_threads = 3, .name = "forward"}};
  std::shared_ptr<Events> viewer_events = std::make_shared<Events>();
  std::shared_ptr<Events> host_events = std::make_shared<Events>();
  Services services;

 private:
  static constexpr std::size_t kViewer = 0;
  static constexpr std::size_t kHost = 1;

  // Whether `m`, on its way to side `to`, reaches it. Under ends_mu_.
  bool arrives(std::size_t to, const wire::DataMsg& m) {
    if (!options_.lose_first_close_acks) return true;
    const std::size_t other = to == kViewer ? kHost : kViewer;
    if (const auto* c = std::get_if<data::FwdClose>(&m); c && c->seq != kRefusalSeq) {
      close_seqs_[other].try_emplace(c->id, c->seq);
      return true;
    }
    // An acknowledgement reaching `to` answers the close of `to`.
    const auto* a = std::get_if<data::FwdAck>(&m);
    if (a == nullptr) return true;
    const auto close = close_seqs_[to].find(a->id);
    if (close == close_seqs_[to].end() || a->ack <= close->second) return true;
    return !close_acks_lost_[to].insert(a->id).second;
  }

  rt::Sender<wire::DataMsg> a_sender() { return lossy_ ? lossy_->a_sender() : session_->a_sender(); }
  rt::Sender<wire::DataMsg> b_sender() { return lossy_ ? lossy_->b_sender() : session_->b_sender(); }

  RigOptions options_;
  std::optional<tcp::acceptor> acceptor_;
  rt::Task<void> listener_;
  std::mutex ends_mu_;  // guards the engines against the deliveries, and the two records below
  std::optional<ForwardClient> client_;
  std::optional<HostEngine> host_;
  // By the side that closed: the sequence number of each connection's close
  // as it arrived at the other side, and the connections whose close has
  // lost its first acknowledgement.
  std::array<std::map<std::uint32_t, std::uint32_t>, 2> close_seqs_;
  std::array<std::set<std::uint32_t>, 2> close_acks_lost_;
  std::optional<quillory_testing::LossyLink> lossy_;
  std::optional<quillory_testing::SessionLink> session_;
};

class ForwardEndToEnd : public testing::TestWithParam<Carrier> {
 protected:
  RigOptions options(quillory_testing::LinkProfile link = {}) { return RigOptions{.carrier = GetParam(), .link = link}; }
};

INSTANTIATE_TEST_SUITE_P(Carriers, ForwardEndToEnd, testing::Values(Carrier::Lossy, Carrier::Session),
                         [](const auto& info) { return info.param == Carrier::Lossy ? "LossyLink" : "RealSession"; });

TEST_P(ForwardEndToEnd, AnHttpGetReachesTheServerAndItsAnswerComesBack) {
  auto server = quillory_testing::account::AccountDouble::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->route("GET", "/hello", [](const quillory_testing::account::Request&) {
    return quillory_testing::account::Reply::text("hello through the session");
  });
  Rig rig(options({.drop = 0.02, .reorder = 0.02}));
  rig.services.add_port("web", (*server)->port());
  const std::uint16_t port = rig.listen("web");

  quillory_base::net::http::Client http({.user_agent = "forward-test"});
  auto answer = rig.runtime.block_on(
      http.send({.url = "http://127.0.0.1:" + std::to_string(port) + "/hello"}));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello through the session");
  EXPECT_EQ((*server)->count("GET", "/hello"), 1u);
  EXPECT_TRUE(rig.viewer_events->has(opened(1, "web")));
  EXPECT_TRUE(rig.host_events->has(opened(1, "web")));
  // Both ends finish the connection cleanly once the exchange is over.
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(closed(1, "closed")); }, kSlowLimit));
  EXPECT_TRUE(eventually([&] { return rig.host_events->has(closed(1, "closed")); }, kSlowLimit));
}

TEST_P(ForwardEndToEnd, OneHundredMegabytesEachWayArriveIntact) {
  constexpr std::uint64_t kBytes = 100ull << 20;
  // The harness loses one frame in twenty each way; the real session runs as
  // loopback gives it.
  const quillory_testing::LinkProfile loss{.drop = 0.05};
  std::atomic<std::uint64_t> host_got{0};
  std::atomic<bool> viewer_done{false};
  Rig rig(options(GetParam() == Carrier::Lossy ? loss : quillory_testing::LinkProfile{}));
  rig.services.add("bulk", [&](Fd fd) {
    std::jthread sender([&, raw = fd.get()] {
      quillory_testing::Pattern down(2);
      quillory_testing::send_pattern(raw, down, kBytes);
    });
    quillory_testing::Pattern up(1);
    host_got = quillory_testing::check_pattern(fd.get(), up, kBytes);
    sender.join();
    // Both directions are done once the viewer has what was sent down (the
    // close of a connection has its own time limit, which a slow drain of a
    // lossy link is not meant to race): the end of either ends the other.
    (void)eventually([&] { return viewer_done.load(); }, kBulkLimit);
  });
  Fd local = rig.open("bulk");
  std::uint64_t viewer_got = 0;
  {
    std::jthread sender([raw = local.get()] {
      quillory_testing::Pattern up(1);
      quillory_testing::send_pattern(raw, up, kBytes);
    });
    quillory_testing::Pattern down(2);
    viewer_got = quillory_testing::check_pattern(local.get(), down, kBytes);
    viewer_done = true;
  }
  EXPECT_EQ(viewer_got, kBytes);
  EXPECT_TRUE(eventually([&] { return host_got.load() == kBytes; }, kBulkLimit)) << host_got.load();
  local.reset();
  // Both ends close cleanly, also when the link loses the last
  // acknowledgement of the close.
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(closed(1, "closed")); }, kSlowLimit));
  EXPECT_TRUE(eventually([&] { return rig.host_events->has(closed(1, "closed")); }, kSlowLimit));
  EXPECT_FALSE(rig.viewer_events->has(closed(1, "lost")));
  EXPECT_FALSE(rig.host_events->has(closed(1, "lost")));
}

// Short connections, whichever end closes first: every close completes on
// both sides although the first acknowledgement of each close is lost, so
// the side that finished first answers its peer's repeat. The link also
// loses one frame in a hundred at random, no more: a close is given up
// after kCloseLimitMs, which from the initial time-out leaves its handshake
// about six tries (fewer on a loaded machine), one of them spent on the
// lost acknowledgement. At one frame in ten each way a connection loses
// them all about once in ten thousand: too often for a test of 64.
TEST(ForwardOverLoss, ShortConnectionsCloseCleanlyOnBothSidesWhicheverEndClosesFirst) {
  constexpr std::uint32_t kConnections = 32;
  constexpr std::uint64_t kRequest = 4000;
  const std::string answer = "answered";
  struct Case {
    const char* name;
    // The viewer's program ends its output; else the host's service closes after answering.
    bool viewer_first;
  };
  for (const Case& c :
       {Case{"the host's service closes first", false}, Case{"the viewer's program closes first", true}}) {
    std::atomic<std::uint32_t> intact{0};
    Rig rig(RigOptions{.carrier = Carrier::Lossy, .link = {.drop = 0.01}, .lose_first_close_acks = true});
    rig.services.add("svc", [&, viewer_first = c.viewer_first](Fd fd) {
      quillory_testing::Pattern request(7);
      if (quillory_testing::check_pattern(fd.get(), request, kRequest) == kRequest) ++intact;
      if (viewer_first) {
        (void)quillory_testing::read_to_end(fd.get());  // the viewer's end arrives
      } else {
        (void)quillory_testing::write_all(fd.get(), answer);
      }
    });
    std::vector<Fd> locals;
    for (std::uint32_t i = 0; i < kConnections; ++i) {
      locals.push_back(rig.open("svc"));
      quillory_testing::Pattern request(7);
      ASSERT_TRUE(quillory_testing::send_pattern(locals.back().get(), request, kRequest)) << c.name;
      if (c.viewer_first) {
        ASSERT_EQ(::shutdown(locals.back().get(), SHUT_WR), 0) << c.name;
      }
    }
    for (Fd& local : locals) {
      EXPECT_EQ(quillory_testing::read_to_end(local.get()), c.viewer_first ? "" : answer) << c.name;
    }
    EXPECT_TRUE(eventually([&] { return intact.load() == kConnections; }, kSlowLimit)) << c.name;
    // Every connection ends on both sides, each once, and "closed": one given
    // up shows here with its reason.
    std::map<std::uint32_t, std::string> all_closed;
    for (std::uint32_t id = 1; id <= kConnections; ++id) all_closed[id] = "closed";
    for (const auto& [side, events] :
         {std::pair{"viewer", rig.viewer_events}, std::pair{"host", rig.host_events}}) {
      EXPECT_TRUE(eventually([&] { return events->count<Event::Closed>() >= kConnections; }, kSlowLimit))
          << c.name << ", " << side;
      EXPECT_EQ(events->closes(), all_closed) << c.name << ", " << side;
      EXPECT_EQ(events->count<Event::Closed>(), kConnections) << c.name << ", " << side;
    }
    EXPECT_EQ(rig.close_acks_lost(), 2 * kConnections) << c.name;
  }
}

TEST_P(ForwardEndToEnd, TheEndOfOneDirectionEndsTheWholeConnection) {
  // The server reads to the end of its input, then answers: the answer
  // never arrives, because the viewer's end of output closed the connection.
  std::atomic<bool> server_saw_end{false};
  std::string server_read;
  std::mutex server_mu;
  Rig rig(options());
  rig.services.add("half", [&](Fd fd) {
    std::string got = quillory_testing::read_to_end(fd.get());
    {
      std::lock_guard lock(server_mu);
      server_read = std::move(got);
    }
    server_saw_end = true;
    (void)quillory_testing::write_all(fd.get(), std::string("too late"));
  });
  Fd local = rig.open("half");
  ASSERT_TRUE(quillory_testing::write_all(local.get(), std::string("request body")));
  ::shutdown(local.get(), SHUT_WR);
  // All that was sent before the end arrived, then the server's input ended…
  ASSERT_TRUE(eventually([&] { return server_saw_end.load(); }, kSlowLimit));
  {
    std::lock_guard lock(server_mu);
    EXPECT_EQ(server_read, "request body");
  }
  // …and the viewer reads the end, without the late answer.
  EXPECT_EQ(quillory_testing::read_to_end(local.get()), "");
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(closed(1, "closed")); }, kSlowLimit));
  EXPECT_TRUE(eventually([&] { return rig.host_events->has(closed(1, "closed")); }, kSlowLimit));
}

TEST_P(ForwardEndToEnd, ACheckTurningToRefusalClosesBothSidesWithItsReason) {
  RigOptions o = options();
  o.refusal = "not-allowed";
  Rig rig(o);
  rig.services.add("echo", [](Fd fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!quillory_testing::write_all(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(buf), n))) return;
    }
  });
  Fd a = rig.open("echo");
  Fd b = rig.open("echo");
  ASSERT_TRUE(eventually([&] { return rig.viewer_events->count<Event::Opened>() == 2; }, kSlowLimit));
  rig.refuse(true);
  for (std::uint32_t id : {1u, 2u}) {
    EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(closed(id, "not-allowed")); }, kSlowLimit)) << id;
    EXPECT_TRUE(eventually([&] { return rig.host_events->has(closed(id, "not-allowed")); }, kSlowLimit)) << id;
  }
  EXPECT_EQ(quillory_testing::read_to_end(a.get()), "");
  // A new open is refused at once with the check's reason.
  Fd c = rig.open("echo");
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(refused(3, "echo", "not-allowed")); }, kSlowLimit));
  EXPECT_TRUE(rig.host_events->has(refused(3, "echo", "not-allowed")));
}

TEST_P(ForwardEndToEnd, AServiceTheHostCannotReachIsRefusedWithTheConnectorsReason) {
  Rig rig(options());
  Fd local = rig.open("nowhere");
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(refused(1, "nowhere", "unknown")); }, kSlowLimit));
  EXPECT_TRUE(rig.host_events->has(refused(1, "nowhere", "unknown")));
  EXPECT_EQ(quillory_testing::read_to_end(local.get()), "");
}

// A local end whose every write fails; reads wait until it is dropped.
class BrokenWriter final : public Io {
 public:
  explicit BrokenWriter(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~BrokenWriter() override { --*alive_; }
  asio::awaitable<std::size_t> read(std::span<std::uint8_t>) override {
    co_await never_.notified();
    co_return 0;
  }
  asio::awaitable<std::size_t> write(std::span<const std::uint8_t>) override { co_return 0; }
  void shutdown_write() override {}

 private:
  std::shared_ptr<std::atomic<int>> alive_;
  rt::Notify never_;
};

TEST_P(ForwardEndToEnd, AFailedWriteClosesTheLocalEndAndTheConnection) {
  Rig rig(options());
  // The host writes once the test has seen the viewer's end held.
  auto held_seen = std::make_shared<std::binary_semaphore>(0);
  rig.services.add("echo", [held_seen](Fd fd) {
    (void)held_seen->try_acquire_for(kSlowLimit);
    quillory_testing::write_all(fd.get(), std::string("to a broken end"));
  });
  auto alive = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(rig.client().open("echo", std::make_unique<BrokenWriter>(alive)));
  EXPECT_EQ(alive->load(), 1);
  held_seen->release();
  // The host's bytes cannot be written on the viewer: the local end is
  // dropped there and both sides end the connection, the viewer with its
  // reason.
  EXPECT_TRUE(eventually([&] { return alive->load() == 0; }, kSlowLimit));
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(closed(1, "closed")); }, kSlowLimit));
  EXPECT_TRUE(eventually([&] { return rig.host_events->has(closed(1, "closed")); }, kSlowLimit));
}

TEST_P(ForwardEndToEnd, DroppingAnEngineEndsItsConnectionsWithSession) {
  Rig rig(options());
  rig.services.add("hold", [](Fd fd) { (void)quillory_testing::read_to_end(fd.get()); });
  Fd a = rig.open("hold");
  Fd b = rig.open("hold");
  ASSERT_TRUE(eventually([&] { return rig.host_events->count<Event::Opened>() == 2; }, kSlowLimit));
  ASSERT_TRUE(eventually([&] { return rig.viewer_events->count<Event::Opened>() == 2; }, kSlowLimit));
  ForwardClient kept = rig.client();
  rig.drop_client();
  EXPECT_FALSE(kept.is_closed());  // a copy keeps the engine
  {
    ForwardClient gone = std::move(kept);
  }
  EXPECT_TRUE(eventually([&] { return rig.viewer_events->has(closed(1, "session")); }));
  EXPECT_TRUE(rig.viewer_events->has(closed(2, "session")));
  EXPECT_EQ(quillory_testing::read_to_end(a.get()), "");
  rig.drop_host();
  EXPECT_TRUE(eventually([&] { return rig.host_events->has(closed(1, "session")); }));
  EXPECT_TRUE(rig.host_events->has(closed(2, "session")));
}

// ---------------------------------------------------------------- one engine, scripted peer

// The messages an engine sent so far, taken from its session queue.
class Outbox {
 public:
  Outbox() {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(1 << 20);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  rt::Sender<wire::DataMsg> sender() const { return tx_; }
  void drop_sender() { tx_ = {}; }
  void close() { rx_.close(); }
  // Every message so far.
  const std::vector<wire::DataMsg>& all() {
    while (auto m = rx_.try_recv()) got_.push_back(std::move(*m));
    return got_;
  }
  template <class T>
  std::vector<T> of() {
    std::vector<T> out;
    for (const auto& m : all())
      if (const auto* x = std::get_if<T>(&m)) out.push_back(*x);
    return out;
  }

 private:
  rt::Sender<wire::DataMsg> tx_;
  rt::Receiver<wire::DataMsg> rx_;
  std::vector<wire::DataMsg> got_;
};

std::size_t opens_of(Outbox& out, std::uint32_t id) {
  std::size_t n = 0;
  for (const auto& o : out.of<data::FwdOpen>()) n += o.id == id ? 1 : 0;
  return n;
}

struct ViewerAlone {
  rt::ManualClock clock;  // outlives the runtime, which ends the engine's task as it goes
  rt::Runtime runtime{{.worker_threads = 2, .name = "viewer"}};
  Outbox out;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::optional<ForwardClient> client;
  std::vector<Fd> locals;

  ViewerAlone() { client.emplace(ForwardClient::start(runtime.executor(), out.sender(), Events::sink(events), clock)); }
  ~ViewerAlone() { client.reset(); }
  Fd open(const std::string& service) {
    auto pair = quillory_testing::tcp_pair(runtime.executor());
    EXPECT_TRUE(client->open(service, tcp_io(std::move(pair.engine))));
    return std::move(pair.test);
  }
  // The host answers the open of `id` for `service`: the connection is open.
  void host_answers(std::uint32_t id, const std::string& service) {
    ASSERT_TRUE(eventually([&] { return opens_of(out, id) >= 1; }));
    client->on_msg(data::FwdAck{id, 0, {}, 512});
    ASSERT_TRUE(eventually([&] { return events->has(opened(id, service)); }));
  }
  // Moves the clock by `ms` and waits until the engine sleeps again.
  void advance(std::uint64_t ms) {
    clock.advance(std::chrono::milliseconds(ms));
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
};

TEST(ForwardViewer, OpensFromIdOneRepeatEveryHalfSecondAndGiveUpAfterTwelve) {
  ViewerAlone v;
  Fd local = v.open("svc");
  ASSERT_TRUE(eventually([&] { return opens_of(v.out, 1) == 1; }));
  ASSERT_TRUE(v.clock.wait_for_timers(1));
  v.advance(499);
  EXPECT_EQ(opens_of(v.out, 1), 1u);
  v.advance(1);
  EXPECT_TRUE(eventually([&] { return opens_of(v.out, 1) == 2; }));
  for (int step = 0; step < 22; ++step) v.advance(500);  // 11,500 ms in all
  EXPECT_TRUE(eventually([&] { return opens_of(v.out, 1) == 24; }));
  v.advance(499);
  EXPECT_EQ(v.events->all(), std::vector<Event>{});
  v.clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return v.events->has(refused(1, "svc", "lost")); }));
  EXPECT_EQ(quillory_testing::read_to_end(local.get()), "");  // the local end closed with it
  Fd next = v.open("svc");
  EXPECT_TRUE(eventually([&] { return opens_of(v.out, 2) == 1; }));
}

TEST(ForwardViewer, TheSixtyFifthConnectionIsRefusedWithIdZeroAndNothingSent) {
  ViewerAlone v;
  for (std::uint32_t i = 0; i < kMaxConnections; ++i) v.locals.push_back(v.open("svc"));
  ASSERT_TRUE(eventually([&] { return v.out.of<data::FwdOpen>().size() == kMaxConnections; }));
  Fd extra = v.open("svc");
  EXPECT_TRUE(eventually([&] { return v.events->has(refused(0, "svc", "limit")); }));
  EXPECT_EQ(quillory_testing::read_to_end(extra.get()), "");
  EXPECT_EQ(v.out.of<data::FwdOpen>().size(), kMaxConnections);
  EXPECT_EQ(opens_of(v.out, kMaxConnections + 1), 0u);
}

TEST(ForwardViewer, TheHostsRefusalEndsAnOpeningConnectionAndIsIgnoredOnceItIsOpen) {
  ViewerAlone v;
  Fd first = v.open("a");
  Fd second = v.open("b");
  ASSERT_TRUE(eventually([&] { return v.out.of<data::FwdOpen>().size() == 2; }));
  // The host answers the second with an acknowledgement: it is open.
  v.client->on_msg(data::FwdAck{2, 0, {}, 512});
  EXPECT_TRUE(eventually([&] { return v.events->has(opened(2, "b")); }));
  v.client->on_msg(data::FwdClose{1, kRefusalSeq, "unknown"});
  v.client->on_msg(data::FwdClose{2, kRefusalSeq, "unknown"});
  EXPECT_TRUE(eventually([&] { return v.events->has(refused(1, "a", "unknown")); }));
  EXPECT_EQ(quillory_testing::read_to_end(first.get()), "");
  // The open one stands: the local end still carries bytes into the stream.
  ASSERT_TRUE(quillory_testing::write_all(second.get(), std::string("still open")));
  EXPECT_TRUE(eventually([&] {
    for (const auto& d : v.out.of<data::FwdData>())
      if (d.id == 2 && std::string(d.data.begin(), d.data.end()) == "still open") return true;
    return false;
  }));
  EXPECT_EQ(v.events->all(), (std::vector<Event>{opened(2, "b"), refused(1, "a", "unknown")}));
}

TEST(ForwardViewer, AConnectionLostWhileClosingResetsItsLocalEnd) {
  ViewerAlone v;
  Fd local = v.open("svc");
  ASSERT_NO_FATAL_FAILURE(v.host_answers(1, "svc"));
  // The local program is done sending; the host never answers the close.
  ASSERT_EQ(::shutdown(local.get(), SHUT_WR), 0);
  ASSERT_TRUE(eventually([&] { return !v.out.of<data::FwdClose>().empty(); }));
  ASSERT_TRUE(v.clock.wait_for_timers(1));
  v.clock.advance(std::chrono::milliseconds(kCloseLimitMs));
  ASSERT_TRUE(eventually([&] { return v.events->has(closed(1, "lost")); }));
  // What the host sent may not all have arrived: the local end reads a reset,
  // never an end of input it would take for a complete answer.
  bool reset = false, ended = false;
  EXPECT_TRUE(eventually([&] {
    char byte = 0;
    const ssize_t n = ::recv(local.get(), &byte, 1, MSG_DONTWAIT);
    reset = n < 0 && errno == ECONNRESET;
    ended = n == 0;
    return reset || ended;
  }));
  EXPECT_TRUE(reset);
  EXPECT_FALSE(ended);
}

TEST(ForwardViewer, AConnectionThatClosedAnswersTheHostsRepeatsAgain) {
  ViewerAlone v;
  Fd local = v.open("svc");
  ASSERT_NO_FATAL_FAILURE(v.host_answers(1, "svc"));
  // The host sends a byte and closes; the viewer's own close follows, and
  // the host acknowledges it.
  v.client->on_msg(data::FwdData{1, 0, {'h'}});
  v.client->on_msg(data::FwdClose{1, 1, ""});
  EXPECT_EQ(quillory_testing::read_to_end(local.get()), "h");
  ASSERT_TRUE(eventually([&] { return !v.out.of<data::FwdClose>().empty(); }));
  EXPECT_EQ(v.out.of<data::FwdClose>()[0].seq, 0u);
  v.client->on_msg(data::FwdAck{1, 1, {}, 512});
  ASSERT_TRUE(eventually([&] { return v.events->has(closed(1, "closed")); }));
  // The viewer's last acknowledgement was lost: the host repeats its data
  // and its close, and hears that acknowledgement again.
  const std::size_t before = v.out.of<data::FwdAck>().size();
  v.client->on_msg(data::FwdData{1, 0, {'h'}});
  v.client->on_msg(data::FwdClose{1, 1, ""});
  EXPECT_TRUE(eventually([&] { return v.out.of<data::FwdAck>().size() > before; }));
  const data::FwdAck again = v.out.of<data::FwdAck>().back();
  EXPECT_EQ(again.id, 1u);
  EXPECT_EQ(again.ack, 2u);
  EXPECT_EQ(v.events->all(), (std::vector<Event>{opened(1, "svc"), closed(1, "closed")}));
}

// A local end that takes bytes only when the test lets it; reads wait until
// it is dropped.
class GatedEnd final : public Io {
 public:
  struct Shared {
    std::mutex mu;  // guards taken
    std::string taken;
    rt::Notify release;  // one write per permit
    std::atomic<int> alive{0};
  };
  explicit GatedEnd(std::shared_ptr<Shared> s) : s_(std::move(s)) { ++s_->alive; }
  ~GatedEnd() override { --s_->alive; }
  asio::awaitable<std::size_t> read(std::span<std::uint8_t>) override {
    co_await never_.notified();
    co_return 0;
  }
  asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    co_await s_->release.notified();
    std::lock_guard lock(s_->mu);
    s_->taken.append(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  void shutdown_write() override {}

 private:
  std::shared_ptr<Shared> s_;
  rt::Notify never_;
};

TEST(ForwardViewer, AClosedConnectionEndsOnlyOnceItsLocalEndTookEveryByte) {
  ViewerAlone v;
  auto local = std::make_shared<GatedEnd::Shared>();
  ASSERT_TRUE(v.client->open("svc", std::make_unique<GatedEnd>(local)));
  ASSERT_NO_FATAL_FAILURE(v.host_answers(1, "svc"));
  // The host sends two bytes and closes; the viewer's close follows and is
  // acknowledged, so the stream is finished…
  v.client->on_msg(data::FwdData{1, 0, {'a', 'b'}});
  v.client->on_msg(data::FwdClose{1, 1, ""});
  ASSERT_TRUE(eventually([&] { return !v.out.of<data::FwdClose>().empty(); }));
  v.client->on_msg(data::FwdAck{1, 1, {}, 512});
  const std::size_t acks = v.out.of<data::FwdAck>().size();
  v.client->on_msg(data::FwdClose{1, 1, ""});  // its answer shows the acknowledgement was handled
  ASSERT_TRUE(eventually([&] { return v.out.of<data::FwdAck>().size() > acks; }));
  // …but the local end has not taken the bytes: the connection stands.
  EXPECT_EQ(v.events->all(), std::vector<Event>{opened(1, "svc")});
  EXPECT_EQ(local->alive.load(), 1);
  local->release.notify_one();
  EXPECT_TRUE(eventually([&] { return v.events->has(closed(1, "closed")); }));
  EXPECT_TRUE(eventually([&] { return local->alive.load() == 0; }));
  std::lock_guard lock(local->mu);
  EXPECT_EQ(local->taken, "ab");
}

TEST(ForwardViewer, AClosedSessionQueueEndsTheEngine) {
  ViewerAlone v;
  Fd local = v.open("svc");
  ASSERT_TRUE(eventually([&] { return opens_of(v.out, 1) == 1; }));
  v.out.close();
  v.clock.advance(500ms);  // the repeated open finds the queue closed
  EXPECT_TRUE(eventually([&] { return v.events->has(closed(1, "session")); }));
  EXPECT_TRUE(eventually([&] { return v.client->is_closed(); }));
  auto pair = quillory_testing::tcp_pair(v.runtime.executor());
  EXPECT_FALSE(v.client->open("svc", tcp_io(std::move(pair.engine))));
  EXPECT_EQ(quillory_testing::read_to_end(pair.test.get()), "");  // refused: closed at once
}

// A connector whose "wait" services hang until released; others connect at once.
struct Dialer {
  struct Shared {
    std::mutex mu;  // guards everything below
    std::vector<Fd> test_ends;
    std::size_t calls = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<rt::Notify> release = std::make_shared<rt::Notify>();

  static asio::awaitable<std::expected<std::unique_ptr<Io>, std::string>> dial(std::shared_ptr<Shared> s,
                                                                              std::shared_ptr<rt::Notify> release,
                                                                              std::string service) {
    {
      std::lock_guard lock(s->mu);
      ++s->calls;
    }
    if (service == "wait") co_await release->notified();
    if (service == "refuse") co_return std::unexpected(std::string("target"));
    auto pair = quillory_testing::tcp_pair(co_await asio::this_coro::executor);
    std::lock_guard lock(s->mu);
    s->test_ends.push_back(std::move(pair.test));
    co_return tcp_io(std::move(pair.engine));
  }
  ForwardHost::Connect connector() {
    return [s = shared, r = release](std::string service) { return dial(s, r, std::move(service)); };
  }
  std::size_t calls() {
    std::lock_guard lock(shared->mu);
    return shared->calls;
  }
};

struct HostAlone {
  rt::ManualClock clock;  // outlives the runtime, which ends the engine's task as it goes
  rt::Runtime runtime{{.worker_threads = 2, .name = "host"}};
  Outbox out;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Dialer dialer;
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::optional<HostEngine> host;

  HostAlone() {
    host.emplace(ForwardHost{.check = [c = checks, r = refuse]() -> std::optional<std::string> {
                               ++*c;
                               if (r->load()) return std::string("refused");
                               return std::nullopt;
                             },
                             .connect = dialer.connector(),
                             .on_event = Events::sink(events)}
                     .start(runtime.executor(), out.sender(), clock));
  }
  ~HostAlone() { host.reset(); }
  std::vector<data::FwdClose> refusals_of(std::uint32_t id) {
    std::vector<data::FwdClose> r;
    for (const auto& c : out.of<data::FwdClose>())
      if (c.id == id && c.seq == kRefusalSeq) r.push_back(c);
    return r;
  }
  std::size_t acks_of(std::uint32_t id) {
    std::size_t n = 0;
    for (const auto& a : out.of<data::FwdAck>()) n += a.id == id ? 1 : 0;
    return n;
  }
  // The viewer closes the open connection `id`, which carried nothing; the
  // host's own close follows, and the viewer acknowledges it.
  void viewer_closes(std::uint32_t id) {
    host->on_msg(data::FwdClose{id, 0, ""});
    ASSERT_TRUE(eventually([&] {
      for (const auto& c : out.of<data::FwdClose>())
        if (c.id == id && c.seq == 0) return true;
      return false;
    }));
    host->on_msg(data::FwdAck{id, 1, {}, 512});
    ASSERT_TRUE(eventually([&] { return events->has(closed(id, "closed")); }));
  }
};

TEST(ForwardHostAlone, ARepeatedOpenIsAcknowledgedAgainIgnoredWhileDialingAndClosedOnceOver) {
  HostAlone h;
  h.host->on_msg(data::FwdOpen{7, "svc"});
  ASSERT_TRUE(eventually([&] { return h.events->has(opened(7, "svc")); }));
  ASSERT_TRUE(eventually([&] { return h.acks_of(7) == 1; }));  // the accepting side acknowledges at once
  h.host->on_msg(data::FwdOpen{7, "svc"});
  EXPECT_TRUE(eventually([&] { return h.acks_of(7) == 2; }));
  EXPECT_EQ(h.dialer.calls(), 1u);

  h.host->on_msg(data::FwdOpen{8, "wait"});
  ASSERT_TRUE(eventually([&] { return h.dialer.calls() == 2; }));
  h.host->on_msg(data::FwdOpen{8, "wait"});
  h.host->on_msg(data::FwdOpen{9, "refuse"});  // a later message shows the repeat was handled
  ASSERT_TRUE(eventually([&] { return h.refusals_of(9).size() == 1; }));
  EXPECT_EQ(h.dialer.calls(), 3u);
  EXPECT_EQ(h.refusals_of(8).size(), 0u);
  EXPECT_EQ(h.refusals_of(9)[0].reason, "target");
  EXPECT_TRUE(h.events->has(refused(9, "refuse", "target")));

  // Seen before: refused with "closed" and nothing reported.
  h.host->on_msg(data::FwdOpen{9, "refuse"});
  EXPECT_TRUE(eventually([&] { return h.refusals_of(9).size() == 2; }));
  EXPECT_EQ(h.refusals_of(9)[1].reason, "closed");
  EXPECT_EQ(h.dialer.calls(), 3u);
  EXPECT_EQ(h.events->count<Event::Refused>(), 1u);

  // The viewer closes 7; once that is over, its open is "closed" too.
  ASSERT_NO_FATAL_FAILURE(h.viewer_closes(7));
  h.host->on_msg(data::FwdOpen{7, "svc"});
  EXPECT_TRUE(eventually([&] { return h.refusals_of(7).size() == 1 && h.refusals_of(7)[0].reason == "closed"; }));
  h.dialer.release->notify_one();
  EXPECT_TRUE(eventually([&] { return h.events->has(opened(8, "wait")); }));
}

TEST(ForwardHostAlone, AConnectionThatClosedAnswersARepeatedCloseUntilItsLingerIsOver) {
  HostAlone h;
  h.host->on_msg(data::FwdOpen{7, "svc"});
  ASSERT_TRUE(eventually([&] { return h.events->has(opened(7, "svc")); }));
  ASSERT_NO_FATAL_FAILURE(h.viewer_closes(7));
  // The host's last acknowledgement was lost: each repeat of the viewer's
  // close is answered with it, until kLingerMs after the end.
  std::size_t acks = h.acks_of(7);
  for (const std::uint64_t step : {std::uint64_t{0}, kLingerMs - 1}) {
    h.clock.advance(std::chrono::milliseconds(step));
    h.host->on_msg(data::FwdClose{7, 0, ""});
    ASSERT_TRUE(eventually([&] { return h.acks_of(7) == acks + 1; })) << step;
    acks = h.acks_of(7);
    const data::FwdAck again = h.out.of<data::FwdAck>().back();
    EXPECT_EQ(again.id, 7u);
    EXPECT_EQ(again.ack, 1u);
  }
  h.clock.advance(1ms);
  h.host->on_msg(data::FwdClose{7, 0, ""});
  h.host->on_msg(data::FwdOpen{7, "svc"});  // a later message shows the repeat was handled
  ASSERT_TRUE(eventually([&] { return h.refusals_of(7).size() == 1; }));
  EXPECT_EQ(h.acks_of(7), acks);
  EXPECT_EQ(h.events->all(), (std::vector<Event>{opened(7, "svc"), closed(7, "closed")}));
}

TEST(ForwardHostAlone, SixtyThreeOpenAndOneDialingRefuseTheNextWithLimit) {
  HostAlone h;
  for (std::uint32_t id = 1; id <= kMaxConnections - 1; ++id) h.host->on_msg(data::FwdOpen{id, "svc"});
  ASSERT_TRUE(eventually([&] { return h.events->count<Event::Opened>() == kMaxConnections - 1; }));
  h.host->on_msg(data::FwdOpen{100, "wait"});
  ASSERT_TRUE(eventually([&] { return h.dialer.calls() == kMaxConnections; }));
  h.host->on_msg(data::FwdOpen{101, "svc"});
  EXPECT_TRUE(eventually([&] { return h.refusals_of(101).size() == 1; }));
  EXPECT_EQ(h.refusals_of(101)[0].reason, "limit");
  EXPECT_TRUE(h.events->has(refused(101, "svc", "limit")));
  EXPECT_EQ(h.dialer.calls(), kMaxConnections);
}

TEST(ForwardHostAlone, AfterOneHundredThousandIdsEveryNewOpenIsClosed) {
  HostAlone h;
  h.refuse->store(true);  // every open is refused by the check: cheap, and still a seen id
  constexpr std::uint32_t kBatch = 4000;
  for (std::uint32_t id = 1; id <= kMaxSeenIds; id += kBatch) {
    const std::uint32_t last = std::min<std::uint32_t>(id + kBatch - 1, kMaxSeenIds);
    for (std::uint32_t i = id; i <= last; ++i) h.host->on_msg(data::FwdOpen{i, "svc"});
    ASSERT_TRUE(eventually([&] { return h.out.of<data::FwdClose>().size() == last; }, kSlowLimit)) << last;
  }
  EXPECT_EQ(h.out.of<data::FwdClose>().back().reason, "refused");
  h.refuse->store(false);
  constexpr auto kNext = static_cast<std::uint32_t>(kMaxSeenIds + 1);
  h.host->on_msg(data::FwdOpen{kNext, "svc"});
  EXPECT_TRUE(eventually([&] { return h.refusals_of(kNext).size() == 1; }));
  EXPECT_EQ(h.refusals_of(kNext)[0].reason, "closed");
  EXPECT_EQ(h.dialer.calls(), 0u);
}

TEST(ForwardHostAlone, TheCheckIsAskedAgainAfterASecondAndShutsOpenConnectionsWithItsReason) {
  HostAlone h;
  h.host->on_msg(data::FwdOpen{1, "svc"});
  ASSERT_TRUE(eventually([&] { return h.events->has(opened(1, "svc")); }));
  ASSERT_TRUE(h.clock.wait_for_timers(1));
  const int asked = h.checks->load();
  h.refuse->store(true);
  h.clock.advance(999ms);
  ASSERT_TRUE(h.clock.wait_for_timers(1));
  EXPECT_EQ(h.checks->load(), asked);  // not before the second is over
  h.clock.advance(1ms);
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : h.out.of<data::FwdClose>())
      if (c.id == 1 && c.seq != kRefusalSeq && c.reason == "refused") return true;
    return false;
  }));
  EXPECT_EQ(h.checks->load(), asked + 1);
}

}  // namespace
}  // namespace quillory_core::forward
