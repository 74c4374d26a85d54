#include "desktop_helper/linux/nanokvm/sound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/service/media/rtp.h"
#include "desktop_helper/linux/nanokvm/pcm.h"

namespace quillory_desktop_helper::linux::nanokvm::sound {

namespace rtp = quillory_core::service::media::rtp;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::sound");
  return log;
}

rt::Clock& clock_of(const Settings& s) { return s.clock != nullptr ? *s.clock : rt::system_clock(); }

// A UDP socket on 127.0.0.1, closed when dropped.
class LoopbackSocket {
 public:
  static std::optional<LoopbackSocket> bind(std::string& error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = quillory_base::sys::errno_text(errno);
      return std::nullopt;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error = quillory_base::sys::errno_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    return LoopbackSocket(fd);
  }
  LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  int fd_;
};

// The capture side of "kvm-speaker": one device, refilled a block at a time.
struct Capture {
  std::optional<pcm::Pcm> dev;
  bool open_failure_reported = false;
  std::size_t fill = 0;
};

// One read into the block; false when the device stopped beyond recovery
// (it is then closed).
bool read_some(Capture& c, std::array<std::int16_t, 2 * kFrameFrames>& block) {
  const pcm::Alsa& a = c.dev->alsa();
  long n = a.snd_pcm_readi(c.dev->handle(), block.data() + 2 * c.fill, kFrameFrames - c.fill);
  if (n >= 0) {
    c.fill += static_cast<std::size_t>(n);
    return true;
  }
  if (n == pcm::kEagain) {
    int w = a.snd_pcm_wait(c.dev->handle(), kReadyWaitMs);
    if (w < 0) a.snd_pcm_recover(c.dev->handle(), w, 1);
    return true;
  }
  if (a.snd_pcm_recover(c.dev->handle(), static_cast<int>(n), 1) >= 0) return true;
  logger()->warn("kvm: the USB speaker stopped error={}", pcm::errno_text(static_cast<int>(n)));
  c.dev.reset();
  return false;
}

void speaker(Settings settings, std::shared_ptr<std::atomic<std::uint16_t>> port, std::stop_token stop) {
  rt::Clock& clock = clock_of(settings);
  std::string error;
  auto socket = LoopbackSocket::bind(error);
  if (!socket) {
    logger()->warn("kvm: no socket for the sound error={}", error);
    return;
  }
  auto encoder = pcm::Opus::create(kBitrate);
  if (!encoder) {
    logger()->warn("kvm: no Opus encoder; no sound error={}", encoder.error());
    return;
  }
  std::random_device random;
  const std::uint32_t ssrc = random();
  auto sequence = static_cast<std::uint16_t>(random());
  std::uint32_t timestamp = random();
  bool first = true;
  std::optional<rt::Clock::time_point> previous;
  std::array<std::int16_t, 2 * kFrameFrames> block{};
  std::array<std::uint8_t, kMaxOpus> opus{};
  Capture capture;
  while (!stop.stop_requested()) {
    const std::uint16_t to = port->load();
    if (to == 0 || !uac::speaker_ready(settings.gadget)) {
      capture.dev.reset();
      rt::block_for(clock, kIdlePoll, stop);
      continue;
    }
    if (!capture.dev) {
      auto dev = pcm::Pcm::open(settings.device, true, kCaptureLatencyUs);
      if (!dev) {
        if (!capture.open_failure_reported) logger()->warn("kvm: cannot record the USB speaker error={}", dev.error());
        rt::block_for(clock, kOpenRetry, stop);
        capture.open_failure_reported = true;
        continue;
      }
      logger()->info("kvm: the USB speaker records");
      capture.dev.emplace(std::move(*dev));
      capture.open_failure_reported = false;
      capture.fill = 0;
      continue;
    }
    if (!read_some(capture, block) || capture.fill < kFrameFrames) continue;
    capture.fill = 0;
    auto n = encoder->encode(block, opus);
    if (!n) {
      logger()->debug("kvm: an Opus frame failed error={}", n.error());
      continue;
    }
    const auto now = clock.now();
    timestamp = next_timestamp(timestamp, previous ? std::optional(now - *previous) : std::nullopt);
    std::vector<std::uint8_t> datagram(rtp::kHeaderSize + *n);
    rtp::write_header(datagram, {.payload_type = host::kAudioPayloadType, .marker = first, .sequence = sequence,
                                 .timestamp = timestamp, .ssrc = ssrc});
    std::copy_n(opus.begin(), *n, datagram.begin() + rtp::kHeaderSize);
    socket->send_to(to, datagram);
    first = false;
    ++sequence;
    previous = now;
  }
}

// Writes `frames` once with the playback rules: -EAGAIN ignored, other
// errors answered with a silent recovery whose failure is ignored too.
long write_once(const pcm::Pcm& dev, const std::int16_t* samples, std::size_t frames) {
  long n = dev.alsa().snd_pcm_writei(dev.handle(), samples, frames);
  if (n < 0 && n != pcm::kEagain) dev.alsa().snd_pcm_recover(dev.handle(), static_cast<int>(n), 1);
  return n;
}

void prefill(const pcm::Pcm& dev) {
  static const std::vector<std::int16_t> silence(2 * kPrefillFrames, 0);
  (void)write_once(dev, silence.data(), kPrefillFrames);
}

struct Playback {
  std::optional<pcm::Pcm> dev;
  bool open_failure_reported = false;
};

void play_chunk(const Settings& settings, Playback& p, const std::vector<std::uint8_t>& chunk) {
  if (!uac::mic_ready(settings.gadget)) {
    p.dev.reset();
    return;
  }
  if (!p.dev) {
    auto dev = pcm::Pcm::open(settings.device, false, kPlaybackLatencyUs);
    if (!dev) {
      if (!p.open_failure_reported) logger()->warn("kvm: cannot open the USB microphone error={}", dev.error());
      p.open_failure_reported = true;
      return;
    }
    logger()->info("kvm: the client microphone plays into the USB microphone");
    p.dev.emplace(std::move(*dev));
    prefill(*p.dev);
    p.open_failure_reported = false;
  }
  // Mono to stereo; a last odd byte is ignored.
  const std::size_t frames = chunk.size() / 2;
  std::vector<std::int16_t> stereo(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
    stereo[2 * i] = stereo[2 * i + 1] = v;
  }
  const pcm::Alsa& a = p.dev->alsa();
  long n = a.snd_pcm_writei(p.dev->handle(), stereo.data(), frames);
  if (n > 0 || n == pcm::kEagain) return;
  if (n == 0 || a.snd_pcm_recover(p.dev->handle(), static_cast<int>(n), 1) >= 0) {
    prefill(*p.dev);
    (void)write_once(*p.dev, stereo.data(), frames);
    return;
  }
  logger()->warn("kvm: the USB microphone stopped error={}", pcm::errno_text(static_cast<int>(n)));
  p.dev.reset();
}

}  // namespace

namespace {

void mic(const Settings& settings, KvmMic::Queue& queue, std::stop_token stop) {
  Playback p;
  Mic got;
  while (!stop.stop_requested()) {
    auto next = queue.recv_wait_for(settings.mic_idle);
    if (!next && next.error() == rt::TryRecvError::Closed) return;
    if (next) got = std::move(*next);
    auto* chunk = next ? std::get_if<std::vector<std::uint8_t>>(&got) : nullptr;
    if (chunk == nullptr) {
      // An idle pause or the end of the microphone: the device is closed
      // until the next chunk.
      p.dev.reset();
      continue;
    }
    play_chunk(settings, p, *chunk);
  }
}

}  // namespace

std::uint32_t next_timestamp(std::uint32_t timestamp, std::optional<rt::Clock::duration> since_previous) {
  if (!since_previous) return timestamp;
  auto d = std::max(*since_previous, rt::Clock::duration::zero());
  if (d <= kSteadyGap) return timestamp + kTimestampStep;
  const auto ms = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return timestamp + kTimestampStep * (ms / 10);
}

KvmSound::KvmSound(Settings settings) : settings_(std::move(settings)) {}

KvmSound::~KvmSound() = default;

void KvmSound::set(bool on, std::uint16_t port) {
  port_->store(on ? port : 0);
  if (!on || started_) return;
  try {
    thread_ = rt::Thread("kvm-speaker", [settings = settings_, port = port_](std::stop_token stop) {
      speaker(settings, port, stop);
    });
    started_ = true;
  } catch (const std::exception&) {
    // A later set tries again.
  }
}

KvmMic::KvmMic() : queue_(std::make_shared<Queue>(kMicQueue)) {}

std::unique_ptr<KvmMic> KvmMic::create(Settings settings) {
  std::unique_ptr<KvmMic> m(new KvmMic());
  try {
    m->thread_ = rt::Thread("kvm-mic", [settings = std::move(settings), queue = m->queue_](std::stop_token stop) {
      mic(settings, *queue, stop);
    });
  } catch (const std::exception&) {
    return nullptr;
  }
  return m;
}

KvmMic::~KvmMic() {
  queue_->close_sending();
  thread_.join();
}

void KvmMic::play(std::span<const std::uint8_t> chunk) {
  (void)queue_->try_send(Mic(std::vector<std::uint8_t>(chunk.begin(), chunk.end())));
}

void KvmMic::end() { (void)queue_->try_send(Mic(MicEnd{})); }

}  // namespace quillory_desktop_helper::linux::nanokvm::sound
