// The app's service session (input and capture) against a service double on
// a socket of this test: it records every frame and answers as each test says,
// holding an answer back on request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/input/recording_device.h"
#include "desktop_helper/linux/client.h"
#include "desktop_helper/unix/scripted_service_test_support.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace unix = quillory_desktop_helper::unix;
namespace client = quillory_desktop_helper::linux::client;
namespace protocol = quillory_desktop_helper::protocol;
namespace uinput = quillory_core::input::uinput;
using quillory_desktop_helper::testing::listen_at;
using quillory_desktop_helper::testing::read_frame;
using quillory_testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr char kOk[] = R"({"r":"ok"})";

std::string state_reply(std::uint32_t gen, bool alive) {
  return protocol::write(protocol::Reply{protocol::StateInfo{0, gen, 0, alive}});
}

// One connection at a time. `answer` gives the reply text to a request text
// ("" for none). While held, the answer to a `state` waits for release().
class Service {
 public:
  using Answer = std::function<std::string(const std::string&)>;
  explicit Service(Answer answer) : answer_(std::move(answer)) {
    listener_ = listen_at(path());
    EXPECT_TRUE(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Service() {
    release();
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::filesystem::path path() const { return dir_.path() / "desktop.sock"; }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The frames but the `state` probes, which come whenever the session is quiet.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& f : frames())
      if (f != R"({"op":"state"})") out.push_back(f);
    return out;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(frames_.begin(), frames_.end(), text));
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Whether a `state` is waiting for release().
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

 private:
  void serve() {
    for (;;) {
      unix::Stream conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      {
        std::lock_guard lock(mu_);
        ++connections_;
        closed_ = false;
      }
      for (;;) {
        auto frame = read_frame(conn);
        if (!frame) break;
        const std::string body = std::move(*frame);
        {
          std::unique_lock lock(mu_);
          frames_.push_back(body);
          if (body == R"({"op":"state"})" && held_) {
            holding_ = true;
            cv_.wait(lock, [&] { return !held_; });
            holding_ = false;
          }
        }
        const std::string reply = answer_(body);
        if (!reply.empty() && !unix::send_text(conn, reply)) break;
      }
      std::lock_guard lock(mu_);
      closed_ = true;
    }
  }

  quillory_testing::TempDir dir_;
  Answer answer_;
  unix::Stream listener_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool held_ = false, holding_ = false, closed_ = false;
  int connections_ = 0;
  std::thread thread_;
};

// An input service: answers only the `state` probes, with ok.
std::string input_answer(const std::string& r) { return r == R"({"op":"state"})" ? kOk : ""; }

uinput::Options recording(uinput::RecordingDevices& devices) {
  uinput::Options o;
  o.devices = &devices;
  o.pause = [](auto) {};
  return o;
}

TEST(ServiceInput, TheSwitchTurnsTheServiceOffOnlyForZero) {
  struct Case {
    const char* value;  // null: unset
    bool service;
  };
  for (const Case c : {Case{"0", false}, Case{"1", true}, Case{"false", true}, Case{"", true}, Case{nullptr, true}}) {
    Service service(input_answer);
    if (c.value)
      ::setenv(client::kServiceInputVariable, c.value, 1);
    else
      ::unsetenv(client::kServiceInputVariable);
    uinput::RecordingDevices devices;
    auto input = client::DesktopInput::create(service.path(), recording(devices));
    ASSERT_TRUE(input) << input.error().message;
    EXPECT_EQ(input->uses_service(), c.service) << (c.value ? c.value : "unset");
    if (c.service) EXPECT_TRUE(eventually([&] { return service.count(R"({"op":"flush_held"})") == 1; }));
    EXPECT_EQ(service.connections(), c.service ? 1 : 0);
  }
  ::unsetenv(client::kServiceInputVariable);
  // No socket at all: in process, nothing attempted.
  uinput::RecordingDevices devices;
  auto input = client::DesktopInput::create("/nonexistent/desktop.sock", recording(devices));
  ASSERT_TRUE(input);
  EXPECT_FALSE(input->uses_service());
}

TEST(ServiceInput, RequestsAreCheckedAndLimitedBeforeTheyAreQueued) {
  ::unsetenv(client::kServiceInputVariable);
  Service service(input_answer);
  uinput::RecordingDevices devices;
  auto input = client::DesktopInput::create(service.path(), recording(devices));
  ASSERT_TRUE(input && input->uses_service());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  input->pointer(-0.5, 1.5);
  input->pointer(nan, 0.5);                // dropped
  input->button(5, true);
  input->pointer_relative(1e9, -1e9);      // clamped
  input->pointer_relative(inf, 1);         // dropped
  input->scroll(0, nan);                   // dropped
  input->scroll(-3, 240);
  input->key(800, true);                   // the service refuses it: dropped
  input->key(30, true);
  input->type_char(U'é');
  input->flush_held();
  const std::vector<std::string> want = {
      R"({"op":"flush_held"})",
      R"({"op":"pointer","x":0.0,"y":1.0})",
      R"({"op":"button","button":2,"down":true})",
      R"({"op":"pointer_relative","dx":32767.0,"dy":-32767.0})",
      R"({"op":"scroll","dx":-3.0,"dy":240.0})",
      R"({"op":"key","code":30,"down":true})",
      R"({"op":"char","c":"é"})",
      R"({"op":"flush_held"})",
  };
  ASSERT_TRUE(eventually([&] { return service.requests().size() >= want.size(); }));
  EXPECT_EQ(service.requests(), want);
  EXPECT_TRUE(input->session()->is_alive());
}

// While the worker waits for the answer to a probe, the queue fills.
TEST(ServiceInput, AFullQueueDropsMotionButAKeyEndsTheSession) {
  ::unsetenv(client::kServiceInputVariable);
  Service service(input_answer);
  service.hold();
  uinput::RecordingDevices devices;
  auto input = client::DesktopInput::create(service.path(), recording(devices));
  ASSERT_TRUE(input && input->uses_service());
  ASSERT_TRUE(eventually([&] { return service.holding(); }));
  for (std::size_t i = 0; i < client::kQueueCapacity; ++i) input->pointer(0.5, 0.5);
  input->pointer(0.25, 0.25);  // the 257th: dropped
  input->pointer_relative(1, 1);
  input->scroll(0, 100);
  EXPECT_TRUE(input->session()->is_alive());
  input->key(30, true);  // cannot be queued: the session ends
  EXPECT_FALSE(input->session()->is_alive());
  input->key(31, true);  // dropped silently
  service.release();
  ASSERT_TRUE(eventually([&] { return service.closed(); }));
  const auto frames = service.frames();
  ASSERT_GE(frames.size(), 2u);
  // Ending wrote one flush_held and nothing that was still queued.
  EXPECT_EQ(frames.back(), R"({"op":"flush_held"})");
  EXPECT_EQ(service.count(R"({"op":"pointer","x":0.5,"y":0.5})"), 0u);
  EXPECT_EQ(service.count(R"({"op":"pointer","x":0.25,"y":0.25})"), 0u);
}

TEST(ServiceInput, DroppingWritesFlushHeldAndNotTheQueue) {
  ::unsetenv(client::kServiceInputVariable);
  Service service(input_answer);
  service.hold();
  {
    uinput::RecordingDevices devices;
    auto input = client::DesktopInput::create(service.path(), recording(devices));
    ASSERT_TRUE(input && input->uses_service());
    ASSERT_TRUE(eventually([&] { return service.holding(); }));
    for (int i = 0; i < 10; ++i) input->key(30, i % 2 == 0);
    std::thread later([&] {
      // The drop below waits for the probe's answer.
      (void)eventually([&] { return service.holding(); });
      std::this_thread::sleep_for(20ms);
      service.release();
    });
    input = std::unexpected(uinput::OpenError{});
    later.join();
  }
  ASSERT_TRUE(eventually([&] { return service.closed(); }));
  const auto frames = service.frames();
  EXPECT_EQ(frames.back(), R"({"op":"flush_held"})");
  EXPECT_EQ(service.count(R"({"op":"key","code":30,"down":true})"), 0u);
}

TEST(ServiceCapture, AQuietSessionProbesAndKeepsTheBuildGeneration) {
  std::atomic<int> probes{0};
  Service service([&](const std::string& r) -> std::string {
    if (r != R"({"op":"state"})") return kOk;
    const int n = ++probes;
    return state_reply(static_cast<std::uint32_t>(n), n < 5);
  });
  auto capture = client::start_kms_capture(1921, 1081, 60, 8000, "rtp://127.0.0.1:5004?pkt_size=1200", true,
                                           service.path());
  ASSERT_TRUE(capture) << capture.error().message();
  const auto first = service.frames().front();
  EXPECT_EQ(first,
            R"({"op":"capture_start","width":1920,"height":1080,"fps":60,"bitrate_kbps":8000,"dest":"rtp://127.0.0.1:5004",)"
            R"("codec":"h264","output_idx":0,"low_latency":true,"intra_refresh":false,"short_gop":false,"draw_mouse":true,)"
            R"("encoder":"software","hdr":false,"yuv444":false})");
  capture->set_bitrate(12000);
  capture->request_idr();
  // The fifth state says the capture ended: one flush_held, then the close.
  ASSERT_TRUE(eventually([&] { return service.closed(); }));
  EXPECT_FALSE(capture->is_alive());
  EXPECT_EQ(capture->build_gen(), 5u);
  EXPECT_EQ(service.count(R"({"op":"state"})"), 5u);
  EXPECT_EQ(service.count(R"({"op":"set_bitrate","kbps":12000})"), 1u);
  EXPECT_EQ(service.count(R"({"op":"request_idr"})"), 1u);
  EXPECT_EQ(service.frames().back(), R"({"op":"flush_held"})");
}

TEST(ServiceCapture, RefusalsAndBadRequests) {
  // Out of the protocol's limits: refused before any connection.
  Service never([](const std::string&) { return std::string(kOk); });
  for (const auto& [w, h, dest] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>{
           {1, 1080, "rtp://127.0.0.1:5004"},
           {1920, 1080, "rtp://192.168.1.5:5004"},
           {1920, 1080, "rtp://127.0.0.1"},
       }) {
    auto r = client::start_kms_capture(w, h, 30, 4000, dest, false, never.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), client::kBadCaptureRequest) << dest;
  }
  EXPECT_EQ(never.connections(), 0);
  // Answers other than ok.
  Service refusing([](const std::string&) { return std::string(R"({"r":"err","msg":"no ffmpeg with kmsgrab"})"); });
  auto r = client::start_kms_capture(1920, 1080, 30, 4000, "rtp://127.0.0.1:5004", false, refusing.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no ffmpeg with kmsgrab");
  Service odd([](const std::string&) { return state_reply(1, true); });
  r = client::start_kms_capture(1920, 1080, 30, 4000, "rtp://127.0.0.1:5004", false, odd.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), unix::kUnexpectedAnswer);
}

}  // namespace
