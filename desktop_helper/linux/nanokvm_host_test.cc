// The real quillory-service --kvm as the account's unattended host, seen by
// viewers over real nodes: the board double serves its web API and H.264
// stream on 127.0.0.1:443, the board's /dev, /proc and /sys are files under
// QUILLORY_KVM_ROOT (the gadget folder gains its audio function when the
// board's microphone is switched on), the sound card is an ALSA file
// configuration, and the account and relay doubles run in this test's own
// network namespace. The viewer decodes the pictures with libavcodec and
// the sound with libopus.

#include <opus/opus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/crypto/identity.h"
#include "core/service/dec.h"
#include "core/service/frame.h"
#include "core/service/media.h"
#include "core/service/node_transport.h"
#include "desktop_helper/linux/nanokvm/backend.h"
#include "desktop_helper/unix/hex.h"
#include "desktop_helper/unix/machine.h"
#include "desktop_helper/unix/service_test_support.h"
#include "testing/account/machine_hosting.h"
#include "testing/alsa_files.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/h264_clip.h"
#include "testing/kvm/board_double.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"

namespace {

using namespace quillory_base::short_names;
namespace account = quillory_testing::account;
namespace service = quillory_core::service;
namespace msg = quillory_core::service::msg;
namespace smedia = quillory_core::service::media;
namespace wire = quillory_core::service::wire;
namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
using quillory_core::connection::node::Node;
using quillory_core::connection::session::Session;
using quillory_desktop_helper::testing::Daemon;
using quillory_desktop_helper::testing::enter_service_namespace;
using quillory_testing::eventually;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::StreamEnd;
using quillory_testing::kvm::stream_message;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const fs::path kDir = "/var/lib/quillory";
constexpr char kPassword[] = "s3cret pw";
constexpr char kMachineToken[] = "qlm_kvm_h0st";
constexpr char kOnline[] = "info host: online with the machine identity id=";
constexpr int kWidth = 1280, kHeight = 720;

// A viewer node at the relay double and its session with the board.
class Viewer {
 public:
  Viewer(rt::Runtime& runtime, const boost::asio::ip::udp::endpoint& relay) : runtime_(runtime) {
    auto n = Node::bind_with_identity_creds(
        runtime_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), relay,
        quillory_core::crypto::Identity::generate(), {}, "viewer", quillory_core::config::NetworkMode::Auto);
    if (n) node_ = *n;
  }

  std::string key_hex() const {
    return quillory_desktop_helper::unix::hex(
        std::span<const std::uint8_t>(node_->identity().public_key.data(), node_->identity().public_key.size()));
  }

  // Registers and connects to the machine `id` through the relay's rendezvous.
  std::expected<void, std::string> connect(quillory_proto::DeviceId id) {
    if (!node_) return std::unexpected(std::string("no viewer node"));
    if (auto r = runtime_.block_on(node_->register_at_relay()); !r)
      return std::unexpected("register: " + quillory_core::connection::to_string(r.error()));
    auto s = runtime_.block_on(node_->connect_with(id, std::nullopt, true));
    if (!s) return std::unexpected("connect: " + quillory_core::connection::to_string(s.error()));
    session_.emplace(std::move(*s));
    return {};
  }

  bool send(service::Message m) { return runtime_.block_on(service::send(std::move(m), *session_)).has_value(); }

  // Reads payloads for at most `limit` until one decodes to a message that
  // `want` takes; media packets are kept on the way.
  std::optional<service::Message> wait_for(const std::function<bool(const service::Message&)>& want,
                                           std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) return std::nullopt;
      auto got = runtime_.block_on(rt::timeout(rt::system_clock(), left, session_->recv()));
      if (!got || !*got) return std::nullopt;
      Bytes& p = **got;
      if (!p.empty() && p[0] == smedia::kVideoKind) {
        video.emplace_back(p.begin() + 1, p.end());
        continue;
      }
      if (!p.empty() && p[0] == smedia::kAudioKind) {
        audio.emplace_back(p.begin() + 1, p.end());
        continue;
      }
      auto m = service::dec(p);
      if (!m) continue;
      if (want(*m)) return m;
    }
  }
  template <class M>
  std::optional<M> wait_for(std::chrono::milliseconds limit = 10s) {
    auto m = wait_for([](const service::Message& m) { return std::holds_alternative<M>(m); }, limit);
    if (!m) return std::nullopt;
    return std::get<M>(*m);
  }
  // The answer to the viewer's authentication: "Ok", "Denied" or "nothing".
  std::string verdict() {
    auto m = wait_for([](const service::Message& m) {
      return std::holds_alternative<msg::Ok>(m) || std::holds_alternative<msg::Denied>(m);
    });
    if (!m) return "nothing";
    return std::holds_alternative<msg::Ok>(*m) ? "Ok" : "Denied";
  }
  // Media until `done` holds (at most `limit`).
  bool media_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      (void)wait_for([](const service::Message&) { return false; }, 200ms);
    }
    return true;
  }

  std::vector<Bytes> video, audio;  // RTP packets in arrival order

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<Node> node_;
  std::optional<Session> session_;
};

Bytes mono(std::initializer_list<std::int16_t> samples) {
  Bytes out;
  for (auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return out;
}

wire::StreamReq media_request() {
  wire::StreamReq req;
  req.media_over_session = true;
  req.audio_port = 5004;
  req.transmit_audio = true;
  req.width = kWidth;
  req.height = kHeight;
  return req;
}

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Asks for the stream with sound, carried over the session.
bool start_stream(Viewer& v) { return v.send(msg::StartStream{media_request()}) && v.wait_for<msg::Ok>().has_value(); }

class KvmUnattendedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // Temporary folders after the namespace's own /tmp is in place.
    root.emplace();
    alsa.emplace();
    // The board: its bridge reports the screen size, the HID gadget files
    // exist, the USB gadget is bound to its controller but has no audio
    // function until the microphone is switched on.
    fs::create_directories(root->path() / "proc/lt6911_info");
    ASSERT_TRUE(quillory_testing::put_file(root->path() / "proc/lt6911_info/width", std::to_string(kWidth) + "\n"));
    ASSERT_TRUE(quillory_testing::put_file(root->path() / "proc/lt6911_info/height", std::to_string(kHeight)));
    fs::create_directories(root->path() / "dev");
    for (auto name : {"hidg0", "hidg1", "hidg2"}) ASSERT_TRUE(quillory_testing::put_file(root->path() / "dev" / name, ""));
    const auto devices = nanokvm::under(root->path());
    fs::create_directories(devices.gadget / "configs/c.1");
    ASSERT_TRUE(quillory_testing::put_file(devices.gadget / "UDC", "ctrl.0\n"));
    fs::create_directories(devices.controllers / "ctrl.0");
    gadget = devices.gadget;
    keyboard = devices.keyboard;

    auto b = BoardDouble::start({.password = kPassword, .port = 443, .gadget = gadget});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
    {
      quillory_testing::TempDir clip;
      auto units = quillory_testing::h264_access_units(clip.path() / "clip.h264",
                                                       "testsrc2=size=" + std::to_string(kWidth) + "x" +
                                                           std::to_string(kHeight) + ":rate=30",
                                                       30, "-pix_fmt yuv420p -profile:v baseline -preset ultrafast");
      ASSERT_FALSE(units.empty()) << "ffmpeg made no clip";
      std::vector<quillory_testing::kvm::StreamMessage> stream;
      for (std::size_t i = 0; i < units.size(); ++i) {
        const std::string unit(units[i].begin(), units[i].end());
        stream.push_back({stream_message(i % 10 == 0 ? 1 : 0, 1'000'000 + i * 33'333, unit)});
      }
      board->set_stream(std::move(stream), StreamEnd::Silence);
    }
    alsa->tone(3 * 48000);

    ASSERT_TRUE(quillory_testing::put_file(kDir / "nanokvm.json",
                                           R"({"user":"admin","password":"s3cret pw","name":"Desk PC"})"));
    auto d = account::MachineHosting::start(kMachineToken);
    ASSERT_TRUE(d) << d.error();
    doubles.emplace(std::move(*d));
    auto machine = quillory_desktop_helper::unix::Machine::open(kDir);
    ASSERT_TRUE(machine);
    doubles->routes->set_machine_key((*machine)->public_hex());
    ASSERT_TRUE((*machine)->enroll(doubles->account->url(), kMachineToken, "ann", true));
  }

  // Starts the service and returns the machine id it went online with.
  std::optional<quillory_proto::DeviceId> start_service(std::vector<std::string> env = {}) {
    for (auto e : {"NO_COLOR=1", "QUILLORY_LOG=debug", "QUILLORY_KVM_AUTO_UPDATE=0"}) env.emplace_back(e);
    env.push_back("QUILLORY_KVM_ROOT=" + root->path().string());
    env.push_back("ALSA_CONFIG_PATH=" + alsa->config().string());
    if (!kvm.start(env)) return std::nullopt;
    // The host's warm-up is 20 s of the service's own clock.
    if (!kvm.wait_for_line(kOnline, 60s)) return std::nullopt;
    for (const auto& line : kvm.lines()) {
      const auto at = line.find(kOnline);
      if (at != std::string::npos) return quillory_proto::DeviceId::parse(line.substr(at + sizeof kOnline - 1));
    }
    return std::nullopt;
  }

  // Connects `v` to the machine `id` as a viewer the account answers for
  // with `trust`; the stream capabilities once it is admitted.
  std::optional<wire::StreamCaps> admit(Viewer& v, quillory_proto::DeviceId id, quillory_base::json::Value trust) {
    doubles->routes->set_trust(v.key_hex(), account::Reply::json(std::move(trust)));
    if (auto c = v.connect(id); !c) {
      ADD_FAILURE() << c.error();
      return std::nullopt;
    }
    if (!v.send(msg::Auth{""}) || v.verdict() != "Ok") {
      ADD_FAILURE() << "not admitted\n" << service_log();
      return std::nullopt;
    }
    if (!v.send(msg::QueryStreamCaps{})) return std::nullopt;
    auto caps = v.wait_for<msg::StreamCaps>();
    if (!caps) return std::nullopt;
    return caps->caps;
  }

  // The service's lines, for a failure's message.
  std::string service_log() {
    std::string all;
    for (const auto& line : kvm.lines()) all += line + "\n";
    return all;
  }

  std::optional<quillory_testing::TempDir> root;
  fs::path gadget, keyboard;
  std::unique_ptr<BoardDouble> board;
  std::optional<quillory_testing::AlsaFiles> alsa;
  std::optional<account::MachineHosting> doubles;
  Daemon kvm{"--kvm", "kvm: ready"};
  rt::Runtime runtime{{.worker_threads = 2}};
};

TEST_F(KvmUnattendedHost, AMemberSeesTheBoardsScreenHearsItsSoundAndTypesAndSpeaksIntoIt) {
  const auto id = start_service();
  ASSERT_TRUE(id) << "the service did not go online\n" << service_log();
  // The keeper switched the board's microphone on and added the speaker
  // before any stream held the gadget.
  ASSERT_TRUE(kvm.wait_for_line("kvm: the USB speaker is on", 30s));
  EXPECT_EQ(quillory_testing::slurp(gadget / "functions/uac2.usb0/c_chmask"), "3");
  EXPECT_EQ(quillory_testing::slurp(gadget / "UDC"), "ctrl.0");

  Viewer v(runtime, doubles->relay->addr());
  const auto caps = admit(v, *id, {{"trusted", true}, {"kind", "member"}, {"view_only", false}});
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->encoders, std::vector<std::string>{nanokvm::kEncoderName});
  ASSERT_EQ(caps->displays.size(), 1u);
  EXPECT_EQ(caps->displays[0].width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(caps->displays[0].height, static_cast<std::uint32_t>(kHeight));
  EXPECT_TRUE(has(caps->features, nanokvm::kFeature));
  EXPECT_TRUE(has(caps->features, nanokvm::kAudioFeature));
  ASSERT_TRUE(start_stream(v));

  // The board's frames, decoded at the size the bridge reports.
  quillory_testing::RtpVideoDecoder decoder;
  std::vector<quillory_testing::DecodedFrame> pictures;
  std::size_t fed = 0;
  ASSERT_TRUE(v.media_until([&] {
    for (; fed < v.video.size(); ++fed)
      for (auto& f : decoder.feed(v.video[fed])) pictures.push_back(f);
    return pictures.size() >= 10;
  })) << "pictures: " << pictures.size() << " video packets: " << v.video.size() << "\n" << service_log();
  EXPECT_TRUE(pictures[0].key);
  for (const auto& p : pictures) {
    EXPECT_EQ(p.width, kWidth);
    EXPECT_EQ(p.height, kHeight);
  }
  // The board's microsecond stamps in the 90 kHz clock.
  EXPECT_EQ(pictures[1].rtp_timestamp - pictures[0].rtp_timestamp, 33'333u * 9 / 100);

  // The attached computer's sound: Opus RTP of payload type 97 that decodes
  // to the tone.
  ASSERT_TRUE(v.media_until([&] { return v.audio.size() >= 100; }))
      << "audio packets: " << v.audio.size() << "\n" << service_log();
  EXPECT_EQ(v.audio[0][0], 0x80);
  EXPECT_EQ(v.audio[0][1], 0x80 | nanokvm::host::kAudioPayloadType);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<opus_int16> pcm(2 * 960);
  int peak = 0;
  for (std::size_t i = 0; i < v.audio.size(); ++i) {
    const auto& p = v.audio[i];
    ASSERT_GT(p.size(), 12u);
    if (i > 0) EXPECT_EQ(p[1], nanokvm::host::kAudioPayloadType) << i;
    ASSERT_EQ(opus_decode(dec, p.data() + 12, static_cast<opus_int32>(p.size() - 12), pcm.data(), 960, 0), 480) << i;
    // Past the encoder's start and well inside the three seconds of tone.
    if (i >= 10 && i < 100)
      for (std::size_t k = 0; k < 2 * 480; ++k) peak = std::max(peak, std::abs(static_cast<int>(pcm[k])));
  }
  opus_decoder_destroy(dec);
  EXPECT_NEAR(peak, 8192, 8192 * 0.05);

  // A key reaches the keyboard gadget; the viewer's microphone plays into
  // the board's, after its silence, in both channels.
  ASSERT_TRUE(v.send(msg::Input{wire::event::Key{30, true}}));
  EXPECT_TRUE(eventually([&] { return quillory_testing::slurp(keyboard) == std::string("\0\0\x04\0\0\0\0\0", 8); }));
  ASSERT_TRUE(v.send(msg::Data{wire::data::Audio{mono({100, -200, 300})}}));
  EXPECT_TRUE(eventually([&] { return alsa->played().size() >= 2 * (1920 + 3); }));
  const auto played = alsa->played();
  ASSERT_EQ(played.size(), 2u * (1920 + 3));
  EXPECT_TRUE(std::all_of(played.begin(), played.begin() + 2 * 1920, [](std::int16_t s) { return s == 0; }));
  EXPECT_EQ(std::vector<std::int16_t>(played.begin() + 2 * 1920, played.end()),
            (std::vector<std::int16_t>{100, 100, -200, -200, 300, 300}));
  for (const auto& line : kvm.lines()) {
    EXPECT_EQ(line.find(kMachineToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

// A viewer the account does not vouch for is refused: no stream starts and
// the board's stream is never opened for it.
TEST_F(KvmUnattendedHost, AViewerOfAnotherAccountIsRefused) {
  const auto id = start_service();
  ASSERT_TRUE(id) << "the service did not go online\n" << service_log();
  Viewer v(runtime, doubles->relay->addr());
  auto c = v.connect(*id);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(v.send(msg::Auth{""}));
  EXPECT_EQ(v.verdict(), "Denied");
  EXPECT_TRUE(kvm.wait_for_line("host: refused a client of another account key=" + v.key_hex().substr(0, 8)));
  (void)v.send(msg::StartStream{media_request()});
  (void)v.media_until([] { return false; }, 2s);
  EXPECT_TRUE(v.video.empty());
  EXPECT_TRUE(v.audio.empty());
  EXPECT_EQ(board->server().count("GET", "/api/stream/h264/direct"), 0u);
  EXPECT_EQ(quillory_testing::slurp(keyboard), "");
}

// With the USB audio switched off the board is a picture and input host
// only: no "kvm-audio", no sound with the stream, the board's microphone
// never asked about.
TEST_F(KvmUnattendedHost, WithTheAudioOffTheViewerGetsPicturesWithoutSound) {
  const auto id = start_service({"QUILLORY_KVM_AUDIO=0"});
  ASSERT_TRUE(id) << "the service did not go online\n" << service_log();
  Viewer v(runtime, doubles->relay->addr());
  const auto caps = admit(v, *id, {{"trusted", true}, {"kind", "account"}});
  ASSERT_TRUE(caps);
  EXPECT_TRUE(has(caps->features, nanokvm::kFeature));
  EXPECT_FALSE(has(caps->features, nanokvm::kAudioFeature));
  ASSERT_TRUE(start_stream(v));
  quillory_testing::RtpVideoDecoder decoder;
  std::size_t pictures = 0, fed = 0;
  ASSERT_TRUE(v.media_until([&] {
    for (; fed < v.video.size(); ++fed) pictures += decoder.feed(v.video[fed]).size();
    return pictures >= 3;
  })) << service_log();
  (void)v.media_until([] { return false; }, 1s);
  EXPECT_TRUE(v.audio.empty());
  std::size_t off_lines = 0;
  for (const auto& line : kvm.lines())
    if (line.find("kvm: the USB audio is off (QUILLORY_KVM_AUDIO=0)") != std::string::npos) ++off_lines;
  EXPECT_EQ(off_lines, 1u);
  EXPECT_EQ(board->server().count("GET", "/api/vm/device/virtual"), 0u);
  EXPECT_EQ(board->server().count("POST", "/api/vm/device/virtual"), 0u);
  EXPECT_FALSE(fs::exists(gadget / "functions/uac2.usb0"));
}

}  // namespace
