#include "desktop_helper/linux/nanokvm/pcm.h"

#include <dlfcn.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/owned.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/alsa_files.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace pcm = quillory_desktop_helper::linux::nanokvm::pcm;
using namespace quillory_base::short_names;

namespace {

constexpr const char* kCard = "hw:CARD=UAC2Gadget,DEV=0";

// ALSA reads its configuration once per process: every test here sees the
// same file devices.
const quillory_testing::AlsaFiles& files() {
  static const auto* alsa = [] {
    auto* f = new quillory_testing::AlsaFiles();
    ::setenv("ALSA_CONFIG_PATH", f->config().c_str(), 1);
    f->tone(48000);
    return f;
  }();
  return *alsa;
}

// The stream state as the library reports it (SND_PCM_STATE_PREPARED 2,
// RUNNING 3), asked of the system's library directly.
int state_of(const pcm::Pcm& dev) {
  void* lib = ::dlopen("libasound.so.2", RTLD_NOW);
  auto state = reinterpret_cast<int (*)(void*)>(::dlsym(lib, "snd_pcm_state"));
  return state(dev.handle());
}

TEST(PcmErrnoText, SystemTextWithTheNumber) {
  for (int e : {2, 11, 32, 19}) {
    EXPECT_EQ(pcm::errno_text(-e), quillory_base::sys::errno_text(e) + " (os error " + std::to_string(e) + ")");
  }
  EXPECT_EQ(pcm::errno_text(-2), "No such file or directory (os error 2)");
}

TEST(PcmOpen, MissingDeviceNamesItWithTheSystemText) {
  files();
  auto dev = pcm::Pcm::open("nosuchdevice", true, 40000);
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), "cannot open nosuchdevice (No such file or directory (os error 2))");
  auto nul = pcm::Pcm::open(std::string_view("hw\0x", 4), false, 120000);
  ASSERT_FALSE(nul);
  EXPECT_FALSE(nul.error().empty());
}

TEST(PcmOpen, CaptureRunsAtOncePlaybackWaits) {
  files();
  auto cap = pcm::Pcm::open(kCard, true, 40000);
  ASSERT_TRUE(cap) << cap.error();
  EXPECT_EQ(state_of(*cap), 3);
  std::array<std::int16_t, 960> buf{};
  ASSERT_EQ(cap->alsa().snd_pcm_readi(cap->handle(), buf.data(), 480), 480);
  // The first frames of the tone, in both channels.
  EXPECT_EQ((std::vector<int>{buf[0], buf[1], buf[2], buf[3], buf[4], buf[6]}),
            (std::vector<int>{0, 0, 471, 471, 941, 1408}));

  auto play = pcm::Pcm::open(kCard, false, 120000);
  ASSERT_TRUE(play) << play.error();
  EXPECT_EQ(state_of(*play), 2);
}

TEST(PcmOpus, OneFrameDecodesToTheTone) {
  auto enc = pcm::Opus::create(128000);
  ASSERT_TRUE(enc) << enc.error();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<std::int16_t> in(960), decoded(960);
  std::array<std::uint8_t, 1500> out{};
  int peak = 0;
  for (int frame = 0; frame < 20; ++frame) {
    for (int i = 0; i < 480; ++i) {
      auto v = static_cast<std::int16_t>(std::sin((frame * 480 + i) / 48000.0 * 2 * M_PI * 440) * 8192);
      in[2 * i] = in[2 * i + 1] = v;
    }
    auto n = enc->encode(in, out);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    ASSERT_EQ(opus_decode(dec, out.data(), static_cast<opus_int32>(*n), decoded.data(), 480, 0), 480);
    if (frame >= 10) {
      for (auto s : decoded) peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
  }
  opus_decoder_destroy(dec);
  EXPECT_NEAR(peak, 8192, 8192 * 0.05);
  // 50 frames is no Opus frame size: the encoder's code comes back.
  auto refused = enc->encode(std::span(in).first(100), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Opus encode error -1");
}

proc::Captured probe(const std::string& lib_dir, std::vector<std::string> args,
                     const std::string& stub_log = {}) {
  auto ran = proc::run_captured(proc::Command(QUILLORY_PCM_PROBE)
                                    .args(std::move(args))
                                    .env("LD_LIBRARY_PATH", lib_dir)
                                    .env("QUILLORY_STUB_LOG", stub_log)
                                    .env("ALSA_CONFIG_PATH", files().config().string()));
  EXPECT_TRUE(ran);
  return ran ? *ran : proc::Captured{};
}

TEST(PcmLoader, IncompleteOpusIsLookedForOnce) {
  quillory_testing::TempDir dir;
  auto log = (dir.path() / "loads").string();
  auto ran = probe(QUILLORY_PCM_STUB_OPUS_DIR, {"opus"}, log);
  EXPECT_EQ(ran.out, "no libopus.so.0\nno libopus.so.0\n");
  EXPECT_EQ(quillory_testing::slurp(log), "load\n");
  // ALSA is still there without Opus.
  EXPECT_EQ(probe(QUILLORY_PCM_STUB_OPUS_DIR, {"open", kCard}).out, "ok\n");
}

TEST(PcmLoader, SpeakerWithoutOpusEndsForGood) {
  EXPECT_EQ(probe(QUILLORY_PCM_STUB_OPUS_DIR, {"speaker"}).out,
            "kvm: no Opus encoder; no sound error=no libopus.so.0\n");
}

TEST(PcmLoader, AlsaWithoutWaitIsNoAlsa) {
  EXPECT_EQ(probe(QUILLORY_PCM_STUB_ALSA_DIR, {"open", kCard}).out, "no libasound.so.2\n");
  EXPECT_EQ(probe(QUILLORY_PCM_STUB_ALSA_DIR, {"opus"}).out, "ok\nok\n");
}

}  // namespace
