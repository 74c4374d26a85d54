#include "desktop_helper/linux/nanokvm/sound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "proto/wire.h"
#include "testing/alsa_files.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/kvm/fake_gadget.h"
#include "testing/log_capture.h"
#include "base/short_names.h"

namespace sound = quillory_desktop_helper::linux::nanokvm::sound;
using namespace quillory_base::short_names;
using quillory_testing::kvm::FakeGadget;
using namespace std::chrono_literals;

namespace {

// ALSA reads its configuration once per process: every test here sees the
// same file devices. Capture gives four seconds of the tone.
const quillory_testing::AlsaFiles& files() {
  static const auto* alsa = [] {
    auto* f = new quillory_testing::AlsaFiles();
    ::setenv("ALSA_CONFIG_PATH", f->config().c_str(), 1);
    f->tone(4 * 48000);
    return f;
  }();
  return *alsa;
}

// The host's audio intake: a UDP socket on 127.0.0.1.
class Intake {
 public:
  Intake() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Intake() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The next datagram; none within `limit` (a generous bound, not a measure).
  std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Everything queued now.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto p = next(0ms)) out.push_back(std::move(*p));
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t seq(const std::vector<std::uint8_t>& p) { return quillory_proto::wire::get_be16(&p[2]); }
std::uint32_t be32(const std::vector<std::uint8_t>& p, std::size_t i) {
  return quillory_proto::wire::get_be32(&p[i]);
}

class Sound : public ::testing::Test {
 protected:
  void SetUp() override {
    files();
    logs->take();
  }
  sound::Settings settings() {
    return {.device = sound::kCard, .gadget = gadget.gadget, .clock = &gadget.clock};
  }
  std::size_t logged(const std::string& line) {
    auto all = logs->lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  FakeGadget gadget{true, "ctrl.0\n", "3\n"};
  Intake intake;
  std::shared_ptr<quillory_testing::LogCapture> logs =
      quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::sound");
};

TEST(SoundTimestamp, StepsAndGaps) {
  using D = rt::Clock::duration;
  EXPECT_EQ(sound::next_timestamp(1000, std::nullopt), 1000u);
  struct Case {
    D gap;
    std::uint32_t step;
  } cases[] = {{0ms, 480},  {10ms, 480},     {60ms, 480},     {60ms + 1ns, 480 * 6}, {61ms, 2880},
               {69ms, 2880}, {70ms, 480 * 7}, {1s, 480 * 100}, {-5ms, 480}};
  for (const auto& c : cases) EXPECT_EQ(sound::next_timestamp(1000, c.gap), 1000 + c.step) << c.gap.count();
  EXPECT_EQ(sound::next_timestamp(0xFFFFFF00u, 10ms), 0xFFFFFF00u + 480u);  // wraps
}

TEST_F(Sound, OpusRtpToTheIntakeThatDecodesToTheTone) {
  sound::KvmSound s(settings());
  s.set(true, intake.port());
  s.set(true, intake.port());  // one thread only
  std::vector<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 60; ++i) {
    auto p = intake.next();
    ASSERT_TRUE(p);
    got.push_back(std::move(*p));
  }
  EXPECT_EQ(got[0][0], 0x80);
  EXPECT_EQ(got[0][1], 0xE1);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<opus_int16> pcm(960);
  int peak = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& p = got[i];
    ASSERT_GT(p.size(), 12u);
    EXPECT_LE(p.size(), 1512u);
    if (i > 0) {
      EXPECT_EQ(p[1], 0x61);
      EXPECT_EQ(seq(p), static_cast<std::uint16_t>(seq(got[i - 1]) + 1));
      EXPECT_EQ(be32(p, 4), be32(got[i - 1], 4) + 480);  // the manual clock stands still
      EXPECT_EQ(be32(p, 8), be32(got[0], 8));
    }
    ASSERT_EQ(opus_decode(dec, p.data() + 12, static_cast<opus_int32>(p.size() - 12), pcm.data(), 480, 0), 480);
    if (i >= 10) {
      for (auto v : pcm) peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
  }
  opus_decoder_destroy(dec);
  EXPECT_NEAR(peak, 8192, 8192 * 0.05);
  EXPECT_EQ(logged("kvm: the USB speaker records"), 1u);
}

TEST_F(Sound, PauseKeepsTheStreamAndAdvancesTheTimestampByThePause) {
  sound::KvmSound s(settings());
  s.set(true, intake.port());
  auto first = intake.next();
  ASSERT_TRUE(first);
  s.set(false, intake.port());
  ASSERT_TRUE(gadget.clock.wait_for_timers(1));  // idle: the device is closed
  auto before = intake.drain();
  const auto last = before.empty() ? *first : before.back();
  s.set(true, intake.port());
  gadget.clock.advance(1s);
  auto next = intake.next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[1], 0x61);
  EXPECT_EQ(seq(*next), static_cast<std::uint16_t>(seq(last) + 1));
  EXPECT_EQ(be32(*next, 4), be32(last, 4) + 48000);
  EXPECT_EQ(be32(*next, 8), be32(last, 8));
  EXPECT_EQ(logged("kvm: the USB speaker records"), 2u);
}

TEST_F(Sound, PortZeroAndAnUnreadySpeakerStayIdle) {
  {
    sound::KvmSound s(settings());
    s.set(true, 0);
    ASSERT_TRUE(gadget.clock.wait_for_timers(1));
    gadget.clock.advance(sound::kIdlePoll);
    ASSERT_TRUE(gadget.clock.wait_for_timers(1));
  }
  FakeGadget unready(true, "ctrl.0\n", "1");
  {
    sound::KvmSound s({.gadget = unready.gadget, .clock = &unready.clock});
    s.set(true, intake.port());
    ASSERT_TRUE(unready.clock.wait_for_timers(1));
    unready.clock.advance(sound::kIdlePoll);
    ASSERT_TRUE(unready.clock.wait_for_timers(1));
  }
  EXPECT_TRUE(intake.drain().empty());
  EXPECT_EQ(logged("kvm: the USB speaker records"), 0u);
}

TEST_F(Sound, MissingDeviceIsReportedOnceAndRetried) {
  sound::KvmSound s({.device = "nosuchdevice", .gadget = gadget.gadget, .clock = &gadget.clock});
  s.set(true, intake.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gadget.clock.wait_for_timers(1));
    gadget.clock.advance(sound::kOpenRetry);
  }
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{
                               "kvm: cannot record the USB speaker error=cannot open nosuchdevice (No such file or "
                               "directory (os error 2))"}));
}

class Mic : public Sound {
 protected:
  void SetUp() override {
    Sound::SetUp();
    std::filesystem::remove(files().mic());
  }
  static std::vector<std::uint8_t> mono(std::initializer_list<std::int16_t> samples) {
    std::vector<std::uint8_t> out;
    for (auto s : samples) {
      out.push_back(static_cast<std::uint8_t>(s & 0xff));
      out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
    }
    return out;
  }
};

TEST_F(Mic, SilenceFirstThenBothChannels) {
  {
    auto m = sound::KvmMic::create(settings());
    ASSERT_TRUE(m);
    m->play(mono({100, -200, 300}));
    auto odd = mono({7, 8});
    odd.pop_back();  // three bytes: one frame
    m->play(odd);
  }
  auto out = files().played();
  ASSERT_EQ(out.size(), 2 * (1920 + 3 + 1));
  for (std::size_t i = 0; i < 2 * 1920; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 3840, out.end()),
            (std::vector<std::int16_t>{100, 100, -200, -200, 300, 300, 7, 7}));
  EXPECT_EQ(logged("kvm: the client microphone plays into the USB microphone"), 1u);
}

TEST_F(Mic, EmptyChunkWritesSilenceAgain) {
  {
    auto m = sound::KvmMic::create(settings());
    m->play({});
    m->play(mono({5}));
  }
  auto out = files().played();
  ASSERT_EQ(out.size(), 2 * (1920 + 1920 + 1));
  EXPECT_EQ(out[out.size() - 1], 5);
  EXPECT_EQ(out[out.size() - 3], 0);
}

TEST_F(Mic, IdleClosesAndTheNextChunkReopens) {
  auto s = settings();
  s.mic_idle = 20ms;
  auto m = sound::KvmMic::create(s);
  m->play(mono({1}));
  const std::string info = "kvm: the client microphone plays into the USB microphone";
  // Closing the device writes the file out.
  ASSERT_TRUE(quillory_testing::eventually([&] { return files().played().size() == 2 * 1921; }));
  m->play(mono({2}));
  ASSERT_TRUE(quillory_testing::eventually([&] { return logged(info) == 2; }));
  m->end();
  m.reset();
  EXPECT_EQ(files().played().back(), 2);
}

TEST_F(Mic, TheSeventeenthChunkWhileBusyIsDropped) {
  // The controller binding as a FIFO: the thread's readiness check of the
  // first chunk waits in it until the test writes, while 17 more arrive.
  const auto udc = gadget.root.path() / "g0/UDC";
  std::filesystem::remove(udc);
  ASSERT_EQ(::mkfifo(udc.c_str(), 0600), 0);
  int writer = -1;
  {
    auto m = sound::KvmMic::create(settings());
    ASSERT_TRUE(m);
    m->play(mono({100}));
    // A writer opens only once the thread reads.
    ASSERT_TRUE(quillory_testing::eventually([&] {
      writer = ::open(udc.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    }));
    for (std::int16_t k = 1; k <= 17; ++k) m->play(mono({static_cast<std::int16_t>(100 + k)}));
    // Later checks read a plain file; this one reads the name and its end.
    quillory_testing::put_file(gadget.root.path() / "UDC.new", "ctrl.0\n");
    std::filesystem::rename(gadget.root.path() / "UDC.new", udc);
    ASSERT_EQ(::write(writer, "ctrl.0\n", 7), 7);
    ::close(writer);
  }
  auto out = files().played();
  ASSERT_EQ(out.size(), 2 * (1920 + 17));
  for (std::size_t k = 0; k < 17; ++k) {
    EXPECT_EQ(out[2 * (1920 + k)], 100 + static_cast<int>(k)) << k;
    EXPECT_EQ(out[2 * (1920 + k) + 1], 100 + static_cast<int>(k)) << k;
  }
}

TEST_F(Mic, UnreadyMicrophoneDropsTheChunk) {
  FakeGadget unbound(true, "", "3");
  {
    auto m = sound::KvmMic::create({.gadget = unbound.gadget, .clock = &unbound.clock});
    m->play(mono({1, 2, 3}));
  }
  EXPECT_TRUE(files().played().empty());
  EXPECT_EQ(logged("kvm: the client microphone plays into the USB microphone"), 0u);
}

}  // namespace
