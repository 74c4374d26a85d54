// The unattended host's session service end to end, in a private network
// namespace (loopback only): viewers are peer nodes that connect directly to
// the host's node, the account server is the scripted one, and the test
// back-end's capturer streams a real encoder's test pattern (or a few fixed
// RTP packets) to the media forwarder's port.
#include "desktop_helper/unix/host/session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/media.h"
#include "core/service/node_transport.h"
#include "desktop_helper/unix/hex.h"
#include "desktop_helper/unix/machine.h"
#include "proto/wire.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/host_account_api.h"
#include "testing/log_capture.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"
#include "testing/udp.h"

namespace quillory_desktop_helper::unix::host {
namespace {

namespace service = quillory_core::service;
namespace msg = quillory_core::service::msg;
namespace smedia = quillory_core::service::media;
namespace svc_auth = quillory_core::service::auth;
using quillory_core::connection::node::Node;
using quillory_testing::udp_port_free;
using quillory_core::connection::session::Session;
using quillory_core::connection::test_support::Harness;
using quillory_core::connection::test_support::loopback;
using quillory_testing::eventually;
using quillory_testing::ScriptedAccountApi;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char kLogger[] = "quillory_desktop_helper::unix::host";

Bytes rtp(std::uint16_t seq) {
  Bytes p(12 + 40, 0xAB);
  p[0] = 0x80;
  p[1] = kVideoPayloadType;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  return p;
}

void send_udp(int fd, std::uint16_t port, const Bytes& p) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// What the test back-end was asked to do, for the test to read.
struct Record {
  std::mutex mu;  // guards the vectors
  std::vector<std::pair<wire::StreamReq, std::uint16_t>> sets;
  std::vector<std::pair<bool, std::uint16_t>> sound_sets;
  std::vector<wire::InputEvent> inputs;
  std::vector<Bytes> mic_chunks;
  int mic_ends = 0;
  std::vector<int> encoder_pids;
  // What the capturer and the sink say keeps them from working.
  std::string capture_trouble, input_trouble;
  std::atomic<int> capturers{0}, sounds{0}, sinks{0}, keep_alives{0};

  template <class F>
  auto read(F fn) {
    std::lock_guard lock(mu);
    return fn(*this);
  }
};

enum class Feed : std::uint8_t { Encoder, Packets };

// Streams the test pattern through ffmpeg (or the RTP packets 0 to 9) to the
// forwarder's video port on the first set.
class TestCapturer final : public Capturer {
 public:
  TestCapturer(std::shared_ptr<Record> rec, Feed feed) : rec_(std::move(rec)), feed_(feed) { rec_->capturers++; }
  ~TestCapturer() override {
    if (encoder_) encoder_->stop(500ms);
    rec_->capturers--;
  }
  void keep_alive() override { rec_->keep_alives++; }
  std::string trouble() const override {
    std::lock_guard lock(rec_->mu);
    return rec_->capture_trouble;
  }
  void set(const wire::StreamReq& req, std::uint16_t video_port) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->sets.emplace_back(req, video_port);
    }
    if (started_) return;
    started_ = true;
    if (feed_ == Feed::Packets) {
      // From one socket: the intake keeps to its first sender.
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      for (std::uint16_t s = 0; s < 10; ++s) send_udp(fd, video_port, rtp(s));
      ::close(fd);
      return;
    }
    const std::string url = "rtp://127.0.0.1:" + std::to_string(video_port) + "?pkt_size=1200";
    auto child = quillory_testing::Child::spawn(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
         "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15", "-payload_type",
         "96", "-f", "rtp", url});
    if (!child) return;
    std::lock_guard lock(rec_->mu);
    rec_->encoder_pids.push_back(child->pid());
    encoder_.emplace(std::move(*child));
  }

 private:
  std::shared_ptr<Record> rec_;
  Feed feed_;
  bool started_ = false;
  std::optional<quillory_testing::Child> encoder_;
};

class TestSound final : public SoundCapture {
 public:
  explicit TestSound(std::shared_ptr<Record> rec) : rec_(std::move(rec)) { rec_->sounds++; }
  ~TestSound() override { rec_->sounds--; }
  void set(bool on, std::uint16_t audio_port) override {
    std::lock_guard lock(rec_->mu);
    rec_->sound_sets.emplace_back(on, audio_port);
  }

 private:
  std::shared_ptr<Record> rec_;
};

class TestSink final : public InputSink {
 public:
  explicit TestSink(std::shared_ptr<Record> rec) : rec_(std::move(rec)) { rec_->sinks++; }
  ~TestSink() override { rec_->sinks--; }
  void apply(const wire::InputEvent& event) override {
    std::lock_guard lock(rec_->mu);
    rec_->inputs.push_back(event);
  }
  std::string trouble() const override {
    std::lock_guard lock(rec_->mu);
    return rec_->input_trouble;
  }

 private:
  std::shared_ptr<Record> rec_;
};

class TestMic final : public MicSink {
 public:
  explicit TestMic(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}
  void play(std::span<const std::uint8_t> chunk) override {
    std::lock_guard lock(rec_->mu);
    rec_->mic_chunks.emplace_back(chunk.begin(), chunk.end());
  }
  void end() override {
    std::lock_guard lock(rec_->mu);
    ++rec_->mic_ends;
  }

 private:
  std::shared_ptr<Record> rec_;
};

class TestBackend final : public Backend {
 public:
  explicit TestBackend(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}
  Feed feed = Feed::Encoder;
  std::string host_name() override { return "test-host"; }
  ScreenSize screen_size() override { return {1280, 720}; }
  std::unique_ptr<Capturer> capturer() override { return std::make_unique<TestCapturer>(rec_, feed); }
  std::unique_ptr<InputSink> input() override { return std::make_unique<TestSink>(rec_); }
  std::string encoder() override { return "test-encoder"; }
  std::vector<std::string> features() override { return {"extra"}; }
  std::unique_ptr<SoundCapture> sound() override { return std::make_unique<TestSound>(rec_); }
  std::unique_ptr<MicSink> mic() override { return std::make_unique<TestMic>(rec_); }

 private:
  std::shared_ptr<Record> rec_;
};

// One viewer: its session and what arrived on it.
struct Viewer {
  explicit Viewer(Session s) : session(std::move(s)) {}
  Session session;
  std::vector<Bytes> video;             // RTP packets of kind 1, in arrival order
  std::vector<service::Message> messages;  // decoded messages, in arrival order
};

wire::StreamReq media_request() {
  wire::StreamReq req;
  req.media_over_session = true;
  req.audio_port = 5004;
  req.transmit_audio = true;
  req.width = 320;
  req.height = 240;
  return req;
}

class SessionService : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = quillory_testing::capture_logs(kLogger);
    logs->take();
    auto m = Machine::open(dir.path() / "state");
    ASSERT_TRUE(m.has_value());
    machine = *m;
    ASSERT_TRUE(machine->enroll("http://127.0.0.1:9", "tok", "user", true).has_value());
    ctx = std::make_shared<Ctx>("http://127.0.0.1:9", "tok", machine, backend, api, clock);
    host_node = h.bind({}, false);
    viewer_node = h.bind({}, false);
  }
  void TearDown() override {
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) EXPECT_TRUE(eventually([&] { return t.is_finished(); }));
    tasks.clear();
    earlier.clear();
    ctx.reset();
    // The session threads hold the back-end until they have ended.
    EXPECT_TRUE(eventually([&] { return backend.use_count() == 1; }, 10s));
  }

  // A viewer from `from` (the shared viewer node by default) connects to the
  // host; the host serves the offer with serve_session.
  std::unique_ptr<Viewer> connect(std::shared_ptr<Node> from = nullptr) {
    if (!from) from = viewer_node;
    auto s = h.runtime.block_on(from->connect_direct_with(loopback(host_node->local_addr()->port()), {}, true));
    if (!s) {
      ADD_FAILURE() << "no session: " << quillory_core::connection::to_string(s.error());
      return nullptr;
    }
    auto offer = h.runtime.block_on(host_node->next_incoming());
    if (!offer) {
      ADD_FAILURE() << "no offer";
      return nullptr;
    }
    tasks.push_back(rt::spawn(h.runtime, serve_session(ctx, std::move(*offer)), "host-session"));
    return std::make_unique<Viewer>(std::move(*s));
  }

  void send(Viewer& v, service::Message m) {
    auto sent = h.runtime.block_on(service::send(std::move(m), v.session));
    ASSERT_TRUE(sent.has_value());
  }
  void authenticate(Viewer& v) { send(v, msg::Auth{""}); }

  // Reads the viewer's payloads for at most `limit` of real time until one
  // decodes to a message that `want` takes; video packets are kept on the way.
  std::optional<service::Message> wait_for(Viewer& v, const std::function<bool(const service::Message&)>& want,
                                           std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) return std::nullopt;
      auto got = h.runtime.block_on(rt::timeout(rt::system_clock(), left, v.session.recv()));
      if (!got || !*got) return std::nullopt;
      Bytes& p = **got;
      if (!p.empty() && p[0] == smedia::kVideoKind) {
        v.video.emplace_back(p.begin() + 1, p.end());
        continue;
      }
      auto m = service::dec(p);
      if (!m) continue;
      v.messages.push_back(*m);
      if (want(*m)) return m;
    }
  }
  template <class M>
  std::optional<M> wait_for(Viewer& v, std::chrono::milliseconds limit = 10s) {
    auto m = wait_for(v, [](const service::Message& m) { return std::holds_alternative<M>(m); }, limit);
    if (!m) return std::nullopt;
    return std::get<M>(*m);
  }
  // The host's answer to the viewer's authentication: Ok, Denied or nothing.
  std::string verdict(Viewer& v, std::chrono::milliseconds limit = 10s) {
    auto m = wait_for(
        v, [](const service::Message& m) { return std::holds_alternative<msg::Ok>(m) || std::holds_alternative<msg::Denied>(m); },
        limit);
    if (!m) return "nothing";
    return std::holds_alternative<msg::Ok>(*m) ? "Ok" : "Denied";
  }
  // A viewer from the shared viewer node that authenticated and was let in;
  // null, with the failure reported, when it was not.
  std::unique_ptr<Viewer> admitted() {
    auto v = connect();
    if (!v) return nullptr;
    authenticate(*v);
    if (const std::string said = verdict(*v); said != "Ok") {
      ADD_FAILURE() << "the host's verdict: " << said;
      return nullptr;
    }
    return v;
  }
  // Video packets until `pred` holds for them.
  bool video_until(Viewer& v, const std::function<bool(const std::vector<Bytes>&)>& pred,
                   std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred(v.video)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      (void)wait_for(v, [](const service::Message&) { return false; }, 200ms);
    }
    return true;
  }
  // A viewer node on 127.0.0.`last`.
  std::shared_ptr<Node> bind_at(int last) {
    const auto addr = boost::asio::ip::make_address("127.0.0." + std::to_string(last));
    auto n = Node::bind_with_identity_creds(h.runtime, boost::asio::ip::udp::endpoint(addr, 0), h.relay->addr(),
                                            quillory_core::crypto::Identity::generate(), {}, "viewer",
                                            quillory_core::config::NetworkMode::Auto, rt::system_clock());
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
  }
  std::string short_key() const {
    return hex(std::span<const std::uint8_t>(viewer_node->identity().public_key.data(), 4));
  }
  bool logged(const std::string& line) {
    return eventually([&] {
      auto all = logs->lines();
      return std::find(all.begin(), all.end(), line) != all.end();
    });
  }

  rt::ManualClock clock;  // first: every sleeper on it goes before it does
  quillory_testing::TempDir dir;
  Harness h;
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>(rec);
  std::shared_ptr<ScriptedAccountApi> api = std::make_shared<ScriptedAccountApi>();
  std::shared_ptr<Machine> machine;
  std::shared_ptr<Ctx> ctx;
  // Lives a test replaced while their sessions still ran. Each is dropped here,
  // after its sessions: the last holder joins the sessions' threads, which a
  // runtime worker must not do while those threads wait on the workers.
  std::vector<std::shared_ptr<Ctx>> earlier;
  std::shared_ptr<Node> host_node, viewer_node;
  std::shared_ptr<quillory_testing::LogCapture> logs;
  std::vector<rt::Task<void>> tasks;
};

std::vector<std::uint16_t> seqs_of(const std::vector<Bytes>& packets, std::size_t from = 0) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = from; i < packets.size(); ++i) {
    out.push_back(quillory_proto::wire::get_be16(&packets[i][2]));
  }
  return out;
}

TEST_F(SessionService, AMemberIsAdmittedAndTheViewerDecodesTheTestPattern) {
  api->set_trust(TrustMember{.view_only = false});
  auto v = admitted();
  ASSERT_TRUE(v);
  EXPECT_TRUE(logged("host: a session of the account key=" + short_key() + " trust=member"));
  EXPECT_EQ(api->asked_keys(), std::vector<PeerKey>{viewer_node->identity().public_key});
  EXPECT_EQ(ctx->pending.load(), 0u);

  send(*v, msg::QueryStreamCaps{});
  auto caps = wait_for<msg::StreamCaps>(*v);
  ASSERT_TRUE(caps);
  const wire::StreamCaps want{.codecs = {"h264"},
                              .encoders = {"test-encoder"},
                              .features = {"mos", "nack", "extra"},
                              .displays = {wire::DisplayInfo{.idx = 0,
                                                             .name = "Screen",
                                                             .width = 1280,
                                                             .height = 720,
                                                             .primary = true,
                                                             .modes = {},
                                                             .virtual_screen = false}}};
  EXPECT_EQ(caps->caps, want);
  send(*v, msg::QueryWindows{});
  auto windows = wait_for<msg::Windows>(*v);
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->windows.empty());

  send(*v, msg::StartStream{media_request()});
  ASSERT_TRUE(wait_for<msg::Ok>(*v));
  quillory_testing::RtpVideoDecoder decoder;
  std::vector<quillory_testing::DecodedFrame> pictures;
  std::size_t fed = 0;
  ASSERT_TRUE(video_until(*v, [&](const std::vector<Bytes>& video) {
    for (; fed < video.size(); ++fed) {
      for (auto& f : decoder.feed(video[fed])) pictures.push_back(f);
    }
    return pictures.size() >= 3;
  }));
  EXPECT_EQ(pictures[0].width, 320);
  EXPECT_EQ(pictures[0].height, 240);
  EXPECT_TRUE(pictures[0].key);
  rec->read([](Record& r) {
    ASSERT_EQ(r.sets.size(), 1u);
    EXPECT_TRUE(r.sets[0].first.media_over_session);
    ASSERT_EQ(r.sound_sets.size(), 1u);
    EXPECT_TRUE(r.sound_sets[0].first);  // an audio port and transmit_audio
    EXPECT_NE(r.sound_sets[0].second, r.sets[0].second);
  });

  // The policy came at once, as a data message.
  const bool policy = std::any_of(v->messages.begin(), v->messages.end(), [](const service::Message& m) {
    auto* d = std::get_if<msg::Data>(&m);
    return d && d->data == wire::DataMsg(wire::data::SessionPolicy{.view_only = false, .revision = 1});
  });
  EXPECT_TRUE(policy);
}

TEST_F(SessionService, TheAccountsAnswerDecidesAdmission) {
  struct Case {
    const char* name;
    ScriptedAccountApi::TrustAnswer answer;
    const char* verdict;
    const char* log;  // after "key=<key>"
    bool enrolled_after;
  };
  const std::vector<Case> cases = {
      {"the account", TrustAccount{}, "Ok", "host: a session of the account key=%k trust=account", true},
      {"a member", TrustMember{}, "Ok", "host: a session of the account key=%k trust=member", true},
      {"a view-only member", TrustMember{.view_only = true}, "Ok",
       "host: a session of the account key=%k trust=member (view only)", true},
      {"another account", TrustNo{}, "Denied", "host: refused a client of another account key=%k", true},
      {"the machine removed (401)", std::unexpected(ApiError{ApiRemoved{}}), "Denied",
       "host: refused a client of another account key=%k", false},
  };
  for (const auto& c : cases) {
    api->set_trust(c.answer);
    auto v = connect();
    ASSERT_TRUE(v) << c.name;
    authenticate(*v);
    EXPECT_EQ(verdict(*v), c.verdict) << c.name;
    std::string line = c.log;
    line.replace(line.find("%k"), 2, short_key());
    EXPECT_TRUE(logged(line)) << c.name;
    EXPECT_EQ(machine->enrollment().has_value(), c.enrolled_after) << c.name;
    EXPECT_TRUE(eventually([&] { return ctx->pending.load() == 0; })) << c.name;
  }
}

TEST_F(SessionService, ViewOnlyDropsInputAndMicrophoneButServesStreamAndNacks) {
  backend->feed = Feed::Packets;
  for (const bool view_only : {false, true}) {
    SCOPED_TRACE(view_only ? "view-only member" : "the account");
    rec->read([](Record& r) {
      r.inputs.clear();
      r.mic_chunks.clear();
      r.mic_ends = 0;
    });
    api->set_trust(view_only ? Trust{TrustMember{.view_only = true}} : Trust{TrustAccount{}});
    auto v = admitted();
    ASSERT_TRUE(v);

    send(*v, msg::Input{wire::event::Key{30, true}});
    send(*v, msg::Data{wire::data::Audio{Bytes{1, 2, 3}}});
    send(*v, msg::Data{wire::data::AudioEnd{}});
    send(*v, msg::StartStream{media_request()});
    ASSERT_TRUE(wait_for<msg::Ok>(*v));
    ASSERT_TRUE(video_until(*v, [](const std::vector<Bytes>& video) { return video.size() >= 10; }));
    EXPECT_EQ(seqs_of(v->video), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // [0] asks for a key frame: nothing is resent; [0, 5] resends both.
    send(*v, msg::Data{wire::data::MediaNack{{0}}});
    send(*v, msg::Ping{});
    ASSERT_TRUE(wait_for<msg::Pong>(*v));
    send(*v, msg::Data{wire::data::MediaNack{{0, 5}}});
    ASSERT_TRUE(video_until(*v, [](const std::vector<Bytes>& video) {
      auto s = seqs_of(video, 10);
      return std::find(s.begin(), s.end(), 5) != s.end();
    }));
    EXPECT_EQ(seqs_of(v->video, 10), (std::vector<std::uint16_t>{0, 5}));

    // The view-only policy reached the viewer.
    const bool policy = std::any_of(v->messages.begin(), v->messages.end(), [&](const service::Message& m) {
      auto* d = std::get_if<msg::Data>(&m);
      return d && d->data == wire::DataMsg(wire::data::SessionPolicy{.view_only = view_only, .revision = 1});
    });
    EXPECT_TRUE(policy);

    if (!view_only) {
      EXPECT_TRUE(eventually([&] { return rec->read([](Record& r) { return r.inputs.size(); }) == 1u; }));
      rec->read([](Record& r) {
        EXPECT_EQ(r.mic_chunks, std::vector<Bytes>{Bytes({1, 2, 3})});
        EXPECT_EQ(r.mic_ends, 1);
      });
    } else {
      // The input arrived before the Ping the host answered: had it been
      // queued, the input thread would have applied it by now.
      EXPECT_FALSE(eventually([&] { return rec->read([](Record& r) { return r.inputs.size(); }) > 0u; }, 500ms));
      rec->read([](Record& r) {
        EXPECT_TRUE(r.mic_chunks.empty());
        EXPECT_EQ(r.mic_ends, 0);
      });
    }
    send(*v, msg::Bye{});
    ASSERT_TRUE(eventually([&] { return tasks.back().is_finished(); }));
  }
}

TEST_F(SessionService, WithoutAnAnswerTheCacheOfADayDecidesButARefusalDoesNot) {
  struct Case {
    const char* name;
    ApiFailed error;
    std::chrono::seconds age;
    const char* verdict;
    const char* recent;
  };
  const std::vector<Case> cases = {
      {"no answer, stored 86399 s ago", {.text = "timed out"}, 86399s, "Ok", "account"},
      {"no answer, stored 86400 s ago", {.text = "timed out"}, 86400s, "Denied", "no"},
      {"503, stored just now", {.text = "HTTP 503", .status = 503}, 0s, "Ok", "account"},
      {"403, stored just now", {.text = "HTTP 403", .status = 403}, 0s, "Denied", "no"},
      {"404, stored just now", {.text = "HTTP 404", .status = 404}, 0s, "Denied", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    earlier.push_back(std::exchange(ctx, std::make_shared<Ctx>("http://127.0.0.1:9", "tok", machine, backend, api,
                                                                clock)));  // an empty cache
    api->set_trust(TrustAccount{});
    auto first = admitted();
    ASSERT_TRUE(first);
    send(*first, msg::Bye{});

    api->set_trust(std::unexpected(ApiError{c.error}));
    clock.advance(c.age);
    logs->take();
    auto again = connect();
    ASSERT_TRUE(again);
    authenticate(*again);
    EXPECT_EQ(verdict(*again), c.verdict);
    EXPECT_TRUE(logged(std::string("host: no trust answer error=") + c.error.text + " recent=" + c.recent));
  }
  // A key never seen is refused without an answer.
  api->set_trust(std::unexpected(ApiError{ApiFailed{.text = "timed out"}}));
  auto stranger_node = h.bind({}, false);
  auto stranger = connect(stranger_node);
  ASSERT_TRUE(stranger);
  authenticate(*stranger);
  EXPECT_EQ(verdict(*stranger), "Denied");
}

TEST_F(SessionService, ASeventeenthWaitingSessionIsDroppedUntilOneIsDecided) {
  // Each viewer from a loopback address of its own: a node takes only a few
  // direct sessions from one address.
  std::vector<std::unique_ptr<Viewer>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(connect(bind_at(2 + i)));
    ASSERT_TRUE(waiting.back());
  }
  ASSERT_TRUE(eventually([&] { return ctx->pending.load() == 16; }));
  auto extra = connect(bind_at(20));
  ASSERT_TRUE(extra);
  ASSERT_TRUE(eventually([&] { return tasks.back().is_finished(); }));  // dropped at once
  EXPECT_EQ(ctx->pending.load(), 16u);
  authenticate(*extra);
  EXPECT_EQ(verdict(*extra, 1s), "nothing");
  EXPECT_EQ(api->trusted_calls(), 0);

  authenticate(*waiting[0]);
  ASSERT_EQ(verdict(*waiting[0]), "Ok");
  ASSERT_TRUE(eventually([&] { return ctx->pending.load() == 15; }));
  auto next = connect(bind_at(21));
  ASSERT_TRUE(next);
  ASSERT_TRUE(eventually([&] { return ctx->pending.load() == 16; }));
  authenticate(*next);
  EXPECT_EQ(verdict(*next), "Ok");
}

TEST_F(SessionService, ASessionThatDoesNotAuthenticateFirstIsDroppedUnanswered) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "nothing for 30 s" : "QueryStreamCaps first");
    const std::size_t timers = clock.pending_timers();
    auto v = connect();
    ASSERT_TRUE(v);
    ASSERT_TRUE(eventually([&] { return ctx->pending.load() == 1; }));
    if (silent) {
      ASSERT_TRUE(clock.wait_for_timers(timers + 1));
      clock.advance(29s);
      EXPECT_FALSE(tasks.back().is_finished());
      clock.advance(1s);
    } else {
      send(*v, msg::QueryStreamCaps{});
    }
    ASSERT_TRUE(eventually([&] { return tasks.back().is_finished(); }));
    EXPECT_EQ(ctx->pending.load(), 0u);
    authenticate(*v);
    EXPECT_EQ(verdict(*v, 1s), "nothing");
    EXPECT_TRUE(v->messages.empty());
  }
  EXPECT_EQ(api->trusted_calls(), 0);
}

asio::awaitable<bool> first_pake_message(Session& s, bool start) {
  service::NodeTransport t(s);
  if (start) {
    auto pake = co_await svc_auth::send_pake_start(t, svc_auth::SecretKind::Otp, "1234-5678", "");
    co_return pake.has_value();
  }
  auto sent = co_await svc_auth::send_pake_skip(t);
  co_return sent.has_value();
}

TEST_F(SessionService, PakeStartAndPakeSkipAuthenticateLikeAuth) {
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start ? "PakeStart" : "PakeSkip");
    auto v = connect();
    ASSERT_TRUE(v);
    ASSERT_TRUE(h.runtime.block_on(first_pake_message(v->session, start)));
    EXPECT_EQ(verdict(*v), "Ok");  // the key alone decides: no password exchange
  }
}

TEST_F(SessionService, AStreamRequestWithoutMediaOverTheSessionIsAnsweredOkAndStartsNothing) {
  api->set_trust(TrustAccount{});
  auto v = admitted();
  ASSERT_TRUE(v);
  auto req = media_request();
  req.media_over_session = false;
  send(*v, msg::StartStream{req});
  ASSERT_TRUE(wait_for<msg::Ok>(*v));
  EXPECT_TRUE(logged("host: the client asked for a direct stream; only media over the session works here"));
  send(*v, msg::Ping{});
  ASSERT_TRUE(wait_for<msg::Pong>(*v));
  EXPECT_TRUE(v->video.empty());
  rec->read([](Record& r) {
    EXPECT_TRUE(r.sets.empty());
    EXPECT_TRUE(r.sound_sets.empty());
  });
  // The idle stream thread keeps the capturer alive without a stream.
  EXPECT_TRUE(eventually([&] { return rec->keep_alives.load() >= 2; }, 10s));
  rec->read([](Record& r) { EXPECT_TRUE(r.sets.empty()); });
}

TEST_F(SessionService, SixSecondsOfSilenceEndTheSessionTheCaptureAndTheForwarder) {
  api->set_trust(TrustAccount{});
  auto v = admitted();
  ASSERT_TRUE(v);
  send(*v, msg::StartStream{media_request()});
  ASSERT_TRUE(wait_for<msg::Ok>(*v));
  ASSERT_TRUE(video_until(*v, [](const std::vector<Bytes>& video) { return video.size() >= 5; }));
  const auto [video_port, audio_port, pid] = rec->read([](Record& r) {
    return std::tuple(r.sets.at(0).second, r.sound_sets.at(0).second, r.encoder_pids.at(0));
  });
  EXPECT_EQ(rec->capturers.load(), 1);
  EXPECT_EQ(rec->sinks.load(), 1);

  clock.advance(5s);
  send(*v, msg::Ping{});  // heard: the silence starts again
  ASSERT_TRUE(wait_for<msg::Pong>(*v));
  clock.advance(5s);
  EXPECT_FALSE(tasks.back().is_finished());
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return tasks.back().is_finished(); }));
  EXPECT_TRUE(logged("host: the session ended"));
  EXPECT_TRUE(eventually([&] { return rec->capturers.load() == 0 && rec->sounds.load() == 0; }));
  EXPECT_TRUE(quillory_testing::gone_within(pid, 5s));
  EXPECT_TRUE(eventually([&] { return udp_port_free(video_port) && udp_port_free(audio_port); }));
  EXPECT_TRUE(eventually([&] { return rec->sinks.load() == 0; }));
}

TEST_F(SessionService, TwoAdmissionsAtOnceWhileAThirdSessionAnswersPings) {
  api->set_trust(TrustAccount{});
  auto third = admitted();
  ASSERT_TRUE(third);

  api->hold_trusted();
  auto a = connect(h.bind({}, false));
  auto b = connect(h.bind({}, false));
  ASSERT_TRUE(a && b);
  authenticate(*a);
  authenticate(*b);
  ASSERT_TRUE(eventually([&] { return api->trusted_waiting() == 2; }));  // both admissions wait at once
  EXPECT_EQ(ctx->pending.load(), 2u);
  for (int i = 0; i < 3; ++i) {
    send(*third, msg::Ping{});
    ASSERT_TRUE(wait_for<msg::Pong>(*third));
  }
  api->release_trusted();
  EXPECT_EQ(verdict(*a), "Ok");
  EXPECT_EQ(verdict(*b), "Ok");
  EXPECT_TRUE(eventually([&] { return ctx->pending.load() == 0; }));
  send(*third, msg::Ping{});
  EXPECT_TRUE(wait_for<msg::Pong>(*third));
}

// The data message `data` among what the viewer got so far, counted.
std::size_t count_data(const Viewer& v, const wire::DataMsg& data) {
  return static_cast<std::size_t>(std::count_if(v.messages.begin(), v.messages.end(), [&](const service::Message& m) {
    auto* d = std::get_if<msg::Data>(&m);
    return d && d->data == data;
  }));
}

TEST_F(SessionService, TheBackEndsTroubleReachesTheViewerOnceForEachNewText) {
  api->set_trust(TrustAccount{});
  backend->feed = Feed::Packets;
  rec->read([](Record& r) {
    r.capture_trouble = "no screen here";
    r.input_trouble = "no keys here";
  });
  auto v = admitted();
  ASSERT_TRUE(v);
  const wire::DataMsg no_screen = wire::data::Stats{.text = "!no screen here"};
  const wire::DataMsg no_keys = wire::data::Chat{.text = "no keys here"};
  const auto is = [](const wire::DataMsg& want) {
    return [want](const service::Message& m) {
      auto* d = std::get_if<msg::Data>(&m);
      return d && d->data == want;
    };
  };

  // The capture's trouble, as the viewer's video error, once however often
  // the stream thread asks; a new text is told again.
  send(*v, msg::StartStream{media_request()});
  ASSERT_TRUE(wait_for(*v, is(no_screen)));
  const int asked = rec->keep_alives.load();
  ASSERT_TRUE(eventually([&] { return rec->keep_alives.load() >= asked + 2; }, 10s));
  rec->read([](Record& r) { r.capture_trouble = "still no screen"; });
  const wire::DataMsg still = wire::data::Stats{.text = "!still no screen"};
  ASSERT_TRUE(wait_for(*v, is(still)));
  EXPECT_EQ(count_data(*v, no_screen), 1u);

  // The input sink's trouble, as a line of the host's chat, once.
  for (int i = 0; i < 3; ++i) send(*v, msg::Input{wire::InputEvent{wire::event::Key{30, i % 2 == 0}}});
  ASSERT_TRUE(wait_for(*v, is(no_keys)));
  ASSERT_TRUE(eventually([&] { return rec->read([](Record& r) { return r.inputs.size(); }) == 3u; }));
  rec->read([](Record& r) { r.input_trouble = "keys elsewhere"; });
  send(*v, msg::Input{wire::InputEvent{wire::event::Key{30, false}}});
  ASSERT_TRUE(wait_for(*v, is(wire::data::Chat{.text = "keys elsewhere"})));
  EXPECT_EQ(count_data(*v, no_keys), 1u);
  EXPECT_EQ(count_data(*v, no_screen), 1u);
}

TEST_F(SessionService, AViewerThatMissedTheCapturesTroubleHearsItAgainOnceForEachStreamRequest) {
  api->set_trust(TrustAccount{});
  backend->feed = Feed::Packets;
  rec->read([](Record& r) { r.capture_trouble = "no screen here"; });
  auto v = admitted();
  ASSERT_TRUE(v);
  const wire::DataMsg no_screen = wire::data::Stats{.text = "!no screen here"};
  const auto is = [](const wire::DataMsg& want) {
    return [want](const service::Message& m) {
      auto* d = std::get_if<msg::Data>(&m);
      return d && d->data == want;
    };
  };
  // Waits until the stream thread has gone round once more after everything
  // asked of it so far: a keep-alive that starts after the last set.
  const auto stream_thread_round = [&](std::size_t sets) {
    ASSERT_TRUE(eventually([&] { return rec->read([](Record& r) { return r.sets.size(); }) >= sets; }));
    const int asked = rec->keep_alives.load();
    ASSERT_TRUE(eventually([&] { return rec->keep_alives.load() > asked; }, 10s));
  };
  // The first telling comes right after the first StartStream, while the
  // viewer's page is not yet listening: it is lost.
  send(*v, msg::StartStream{media_request()});
  ASSERT_TRUE(wait_for(*v, is(no_screen)));
  ASSERT_NO_FATAL_FAILURE(stream_thread_round(1));
  v->messages.clear();

  struct Case {
    const char* name;
    std::function<void()> request;
    std::size_t sets;   // the capturer's sets once the request is served
    std::size_t heard;  // tellings of the trouble it brings
  };
  std::size_t sets = 1;
  const std::vector<Case> cases = {
      {"StartStream again", [&] { send(*v, msg::StartStream{media_request()}); }, ++sets, 1},
      {"a key-frame request", [&] { send(*v, msg::Data{wire::data::MediaNack{{0}}}); }, sets, 1},
      {"a NACK of lost packets", [&] { send(*v, msg::Data{wire::data::MediaNack{{3, 4}}}); }, sets, 0},
      {"a ping", [&] { send(*v, msg::Ping{}); }, sets, 0},
      {"the stream's status", [&] { send(*v, msg::Data{wire::data::Stats{.text = "{}"}}); }, sets, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.request();
    // The session task has taken the request once it answers the ping after
    // it, and the stream thread has served it once it goes round again.
    send(*v, msg::Ping{});
    ASSERT_TRUE(wait_for<msg::Pong>(*v));
    ASSERT_NO_FATAL_FAILURE(stream_thread_round(c.sets));
    // A new text behind everything told before: once the viewer has it, the
    // count of the old one is final, however often the stream thread asked.
    const std::string mark = "mark " + std::to_string(++round);
    rec->read([&](Record& r) { r.capture_trouble = mark; });
    ASSERT_TRUE(wait_for(*v, is(wire::data::Stats{.text = "!" + mark})));
    EXPECT_EQ(count_data(*v, no_screen), c.heard);
    // Back to the old trouble, told once as the change it is.
    rec->read([](Record& r) { r.capture_trouble = "no screen here"; });
    ASSERT_TRUE(wait_for(*v, is(no_screen)));
    v->messages.clear();
  }

  // A hostile viewer's burst of key-frame requests brings at most one telling
  // each and never holds up the session.
  constexpr std::size_t kBurst = 20;
  for (std::size_t i = 0; i < kBurst; ++i) send(*v, msg::Data{wire::data::MediaNack{{0}}});
  send(*v, msg::Ping{});
  ASSERT_TRUE(wait_for<msg::Pong>(*v));
  ASSERT_NO_FATAL_FAILURE(stream_thread_round(sets));
  rec->read([](Record& r) { r.capture_trouble = "last mark"; });
  ASSERT_TRUE(wait_for(*v, is(wire::data::Stats{.text = "!last mark"})));
  EXPECT_GE(count_data(*v, no_screen), 1u);
  EXPECT_LE(count_data(*v, no_screen), kBurst);
}

TEST(SessionPolicy, SentAtOnceThenEveryFiveSecondsUntilTheReceiverGoes) {
  rt::ManualClock clock;
  rt::Runtime runtime{{.worker_threads = 1, .name = "policy"}};
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  rt::TaskSet tasks(runtime.executor());
  spawn_policy(tasks, std::move(tx), true, clock);
  const wire::DataMsg want = wire::data::SessionPolicy{.view_only = true, .revision = 1};
  auto first = runtime.block_on(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, want);
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(rx.size(), 0u);
  clock.advance(5s);
  auto second = runtime.block_on(rx.recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, want);
  ASSERT_TRUE(clock.wait_for_timers(1));
  rx = {};  // the session ended
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
}

TEST(SessionTrust, OnlyNoAnswerOrAServerFailureLetTheCacheAnswer) {
  struct Case {
    std::optional<int> status;
    bool cache;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {500, true}, {503, true}, {599, true}, {400, false},
                                         {403, false}, {404, false}, {429, false}, {302, false}, {200, false}}) {
    EXPECT_EQ(cache_may_answer(ApiFailed{.text = "x", .status = c.status}), c.cache) << c.status.value_or(-1);
  }
}

}  // namespace
}  // namespace quillory_desktop_helper::unix::host
