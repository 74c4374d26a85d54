#include "testing/rtp_video.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/service/media/rtp.h"
#include "proto/wire.h"

namespace quillory_testing {

namespace {

std::shared_ptr<const DecodedPlanes> planes_of(const AVFrame* frame) {
  auto p = std::make_shared<DecodedPlanes>();
  p->width = frame->width;
  p->height = frame->height;
  auto copy = [&](int plane, int w, int h, std::vector<std::uint8_t>& to) {
    to.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      std::memcpy(to.data() + static_cast<std::size_t>(y) * w, frame->data[plane] + y * frame->linesize[plane],
                  static_cast<std::size_t>(w));
    }
  };
  copy(0, frame->width, frame->height, p->y);
  copy(1, frame->width / 2, frame->height / 2, p->u);
  copy(2, frame->width / 2, frame->height / 2, p->v);
  return p;
}

}  // namespace

std::array<int, 3> DecodedPlanes::rgb(int x, int y) const {
  const std::size_t c = static_cast<std::size_t>(y / 2) * static_cast<std::size_t>(width / 2) + static_cast<std::size_t>(x / 2);
  const double Y = (this->y[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] - 16) * 255.0 / 219;
  const double U = (u[c] - 128) * 255.0 / 224, V = (v[c] - 128) * 255.0 / 224;
  auto clamp = [](double d) { return static_cast<int>(std::lround(std::clamp(d, 0.0, 255.0))); };
  return {clamp(Y + 1.5748 * V), clamp(Y - 0.1873 * U - 0.4681 * V), clamp(Y + 1.8556 * U)};
}

struct RtpVideoDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<std::uint8_t> unit;  // Annex B bytes of the access unit so far
  bool keep_planes = false;

  Impl() {
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(c);
    ctx->thread_count = 1;
    (void)avcodec_open2(ctx, c, nullptr);
  }
  ~Impl() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
  void nal(std::span<const std::uint8_t> n) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    unit.insert(unit.end(), kStart, kStart + 4);
    unit.insert(unit.end(), n.begin(), n.end());
  }
  std::vector<DecodedFrame> decode() {
    std::vector<DecodedFrame> out;
    if (unit.empty()) return out;
    pkt->data = unit.data();
    pkt->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx, pkt) >= 0) {
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        DecodedFrame f;
        f.width = frame->width;
        f.height = frame->height;
        f.key = frame->key_frame != 0;
        const int x = frame->width / 4, y = frame->height / 4;  // away from the pointer, which starts in the centre
        const double Y = frame->data[0][y * frame->linesize[0] + x];
        const double U = frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0;
        const double V = frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0;
        auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
        const double Yl = (Y - 16) * 1.164;
        f.format = frame->format;
        f.y = static_cast<std::uint8_t>(Y);
        f.u = static_cast<std::uint8_t>(U + 128);
        f.v = static_cast<std::uint8_t>(V + 128);
        f.r = clamp(Yl + 1.596 * V);
        f.g = clamp(Yl - 0.392 * U - 0.813 * V);
        f.b = clamp(Yl + 2.017 * U);
        if (keep_planes && frame->format == AV_PIX_FMT_YUV420P) f.planes = planes_of(frame);
        out.push_back(f);
        av_frame_unref(frame);
      }
    }
    unit.clear();
    return out;
  }
};

RtpVideoDecoder::RtpVideoDecoder() : impl_(std::make_unique<Impl>()) {}
RtpVideoDecoder::~RtpVideoDecoder() = default;

void RtpVideoDecoder::keep_planes() { impl_->keep_planes = true; }

std::vector<DecodedFrame> RtpVideoDecoder::feed(std::span<const std::uint8_t> p) {
  const auto h = quillory_core::service::media::rtp::read_header(p);
  if (!h || h->fields.payload_type != 96 || h->payload_begin >= h->payload_end) return {};
  ++packets_;
  bytes_ += p.size();
  auto payload = p.subspan(h->payload_begin, h->payload_end - h->payload_begin);
  const int type = payload[0] & 0x1f;
  if (type >= 1 && type <= 23) {
    impl_->nal(payload);
  } else if (type == 24) {
    for (std::size_t i = 1; i + 2 <= payload.size();) {
      const std::size_t n = quillory_proto::wire::get_be16(&payload[i]);
      i += 2;
      if (i + n > payload.size()) break;
      impl_->nal(payload.subspan(i, n));
      i += n;
    }
  } else if (type == 28 && payload.size() > 2) {
    if (payload[1] & 0x80) {
      const std::uint8_t head = static_cast<std::uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f));
      impl_->nal(std::span<const std::uint8_t>(&head, 1));
    }
    impl_->unit.insert(impl_->unit.end(), payload.begin() + 2, payload.end());
  }
  if (!h->fields.marker) return {};
  auto frames = impl_->decode();
  for (auto& f : frames) f.rtp_timestamp = h->fields.timestamp;
  return frames;
}

std::expected<UdpIntake, std::string> UdpIntake::bind() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  return UdpIntake(fd, ntohs(a.sin_port));
}

UdpIntake::~UdpIntake() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> UdpIntake::receive(std::chrono::milliseconds wait) {
  pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buf(65536);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace quillory_testing
