// Drives a stream with arbitrary segments, acknowledgements and user steps
// read from the input, and checks what must hold whatever the peer sends:
// the advertised window never exceeds the own, acknowledgements carry at most
// 16 ascending selective numbers, segments stay within their size, wake-ups
// never lie in the past, and a failed stream stays silent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rstream/rstream.h"

namespace {

namespace rstream = quillory_core::rstream;

// Reads fixed-width values from the input; zeros once it runs out.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint8_t low = u8();
    const std::uint8_t high = u8();
    return static_cast<std::uint16_t>(low | (high << 8));
  }
  std::uint32_t u32() {
    const std::uint16_t low = u16();
    const std::uint16_t high = u16();
    return low | (static_cast<std::uint32_t>(high) << 16);
  }
  rstream::Bytes bytes(std::size_t max) {
    // The length first: it moves pos_, which the room left depends on.
    const std::size_t wanted = u16() % (max + 1);
    const std::size_t n = std::min<std::size_t>(wanted, size_ - std::min(pos_, size_));
    rstream::Bytes out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void check_poll(rstream::Stream& s, std::uint64_t now) {
  const bool was_failed = s.failed();
  const auto outs = s.poll(now);
  if ((was_failed || s.failed()) && !outs.empty()) __builtin_trap();
  for (const auto& out : outs) {
    if (const auto* ack = std::get_if<rstream::Out::Ack>(&out.item)) {
      if (ack->wnd > s.window() || ack->sack.size() > rstream::kMaxSack) __builtin_trap();
      if (!std::is_sorted(ack->sack.begin(), ack->sack.end())) __builtin_trap();
    } else if (const auto* data = std::get_if<rstream::Out::Data>(&out.item)) {
      if (data->data.empty() || data->data.size() > rstream::kMaxSegmentData) __builtin_trap();
    }
  }
  if (auto wake = s.next_wake(now); wake && *wake < now) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const bool forward = (in.u8() & 1) != 0;
  rstream::Stream s(forward ? rstream::kForwardAccepting : rstream::kTerminalHost, 0);
  std::uint64_t now = 0;
  while (in.more()) {
    now += in.u8();
    switch (in.u8() % 8) {
      case 0: {
        const std::uint32_t seq = in.u32();
        s.on_segment(seq, rstream::RecvSeg::data(in.bytes(2 * rstream::kMaxSegmentData)), now);
        break;
      }
      case 1: {
        const std::uint32_t seq = in.u32();
        const rstream::Bytes reason = in.bytes(32);
        s.on_segment(seq, rstream::RecvSeg::close(std::string(reason.begin(), reason.end())), now);
        break;
      }
      case 2: {
        const std::uint32_t ack = in.u32(), wnd = in.u32();
        std::vector<std::uint32_t> sack(in.u8() % 40);
        for (auto& n : sack) n = in.u32();
        s.on_ack(ack, sack, wnd, now);
        break;
      }
      case 3:
        if (!s.local_close() && !s.failed() && s.send_buf_len() < s.send_buf_limit())
          s.write(in.bytes(4 * rstream::kMaxSegmentData));
        break;
      case 4:
        (void)s.read();
        break;
      case 5:
        s.consume(in.u32(), now);
        break;
      case 6:
        s.close("closed");
        break;
      default:
        check_poll(s, now);
        break;
    }
    if (s.room() > s.window()) __builtin_trap();
  }
  check_poll(s, now);
  return 0;
}
