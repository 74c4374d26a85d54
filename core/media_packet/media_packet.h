#pragma once

// The bytes of one RTP packet, shared by its consumers without copying: the
// forwarder that frames it, the retransmit history, the recorder and a live
// WebRTC peer.
//
//   PacketBytes pkt(std::move(datagram));   // owned
//   PacketBytes rtp(std::move(frame), 1);   // owned, seen from byte 1 (past a kind byte)
//   PacketBytes for_history = pkt.share();  // both now refer to one allocation
//   send(pkt.data());
//
//   PacketRef audio(buffer_view);           // borrowed from the receive buffer
//   PacketBytes kept = audio.keep();        // copies once; later keep()s share
//
// A PacketBytes is not safe for concurrent share() calls on the same value;
// distinct values (shares of one packet) may live on any threads.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace quillory_core::media_packet {

class PacketBytes {
 public:
  using Bytes = std::vector<std::uint8_t>;

  PacketBytes() = default;
  explicit PacketBytes(Bytes owned) : form_(std::move(owned)) {}
  // The bytes of `owned` from `offset` on (none when `offset` is past its
  // end); the leading bytes stay in the allocation and are never copied.
  // Shares keep the same view.
  PacketBytes(Bytes owned, std::size_t offset) : form_(std::move(owned)), offset_(offset) {}
  explicit PacketBytes(std::shared_ptr<const Bytes> shared) : form_(std::move(shared)) {}
  // A reference-counted immutable array of `size` bytes.
  PacketBytes(std::shared_ptr<const std::uint8_t[]> slice, std::size_t size) : form_(Slice{std::move(slice), size}) {}

  std::span<const std::uint8_t> data() const;
  std::size_t size() const { return data().size(); }

  // A second handle to the same bytes. An owned value first moves its vector
  // into a shared one and becomes that shared vector; the bytes are never copied.
  PacketBytes share();

  bool is_owned() const { return std::holds_alternative<Bytes>(form_); }

 private:
  struct Slice {
    std::shared_ptr<const std::uint8_t[]> bytes;
    std::size_t size;
  };
  std::variant<Bytes, std::shared_ptr<const Bytes>, Slice> form_;
  std::size_t offset_ = 0;
};

// One received audio packet: borrowed bytes, copied at most once, when the
// first consumer keeps it.
class PacketRef {
 public:
  explicit PacketRef(std::span<const std::uint8_t> borrowed) : borrowed_(borrowed) {}
  std::span<const std::uint8_t> data() const { return borrowed_; }
  // A share of the packet's one copy, made on the first call.
  PacketBytes keep();
  bool copied() const { return copy_ != nullptr; }

 private:
  std::span<const std::uint8_t> borrowed_;
  std::shared_ptr<const std::uint8_t[]> copy_;
};

}  // namespace quillory_core::media_packet
