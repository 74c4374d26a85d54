#include "desktop_helper/unix/host/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "desktop_helper/unix/host/backend_test_support.h"

namespace quillory_desktop_helper::unix::host {
namespace {

class NullCapturer : public Capturer {
 public:
  void set(const wire::StreamReq&, std::uint16_t) override { ++sets; }
  int sets = 0;
};

class NullSink : public InputSink {
 public:
  void apply(const wire::InputEvent&) override {}
};

// Overrides the four operations that have no default, and nothing else.
class Minimal : public Backend {
 public:
  std::string host_name() override { return "box"; }
  ScreenSize screen_size() override {
    on_worker = rt::on_runtime_worker();
    return {1280, 720};
  }
  std::unique_ptr<Capturer> capturer() override { return std::make_unique<NullCapturer>(); }
  std::unique_ptr<InputSink> input() override { return std::make_unique<NullSink>(); }
  std::atomic<bool> on_worker{true};
};

TEST(Backend, TheDefaultsOfABackendThatOverridesOnlyTheRequiredOperations) {
  Minimal b;
  quillory_desktop_helper::testing::expect_default_answers(b);
  EXPECT_EQ(feature_words(b.features()), (std::vector<std::string>{"mos", "nack"}));
}

TEST(Backend, TheBackendsFeatureWordsFollowTheHostsOwn) {
  EXPECT_EQ(feature_words({"kvm", "kvm-audio"}), (std::vector<std::string>{"mos", "nack", "kvm", "kvm-audio"}));
}

TEST(Backend, ACapturerTakesKeepAliveBeforeItsFirstSet) {
  NullCapturer c;
  c.keep_alive();
  c.keep_alive();
  EXPECT_EQ(c.sets, 0);
  c.set(wire::StreamReq{}, 5000);
  c.keep_alive();
  EXPECT_EQ(c.sets, 1);
}

TEST(Backend, SoundIsOnOnlyWithAnAudioPortAndTransmitAudio) {
  struct Case {
    std::uint16_t port;
    bool transmit;
    bool on;
  };
  for (const auto& c : {Case{0, true, false}, Case{0, false, false}, Case{5002, false, false}, Case{5002, true, true}}) {
    wire::StreamReq req;
    req.audio_port = c.port;
    req.transmit_audio = c.transmit;
    EXPECT_EQ(audio_on(req), c.on) << c.port << " " << c.transmit;
  }
}

TEST(Backend, TheBlockingCallsRunOffTheRuntimeWorkers) {
  rt::Runtime runtime({.worker_threads = 2});
  auto b = std::make_shared<Minimal>();
  const ScreenSize size = runtime.block_on(screen_size_off_workers(b));
  EXPECT_EQ(size, (ScreenSize{1280, 720}));
  EXPECT_FALSE(b->on_worker.load());
  const auto words = runtime.block_on(features_off_workers(b));
  EXPECT_TRUE(words.empty());
  const auto mic = runtime.block_on(mic_off_workers(b));
  EXPECT_EQ(mic, nullptr);
}

}  // namespace
}  // namespace quillory_desktop_helper::unix::host
