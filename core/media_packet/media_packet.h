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
// Sharing an owned value moves its vector into a small counted block taken
// from a per-thread cache of free blocks (a block goes back to the cache of
// the thread that drops its last handle), so a packet that is shared and
// released again on one thread allocates nothing beyond its own vector once
// the cache is warm.
//
// A PacketBytes is not safe for concurrent share() calls on the same value;
// distinct values (shares of one packet) may live on any threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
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

  // Free blocks in the calling thread's cache, and the most it keeps.
  static std::size_t cached_blocks();
  static constexpr std::size_t kMaxCachedBlocks = 2048;

 private:
  friend struct PacketBytesCache;

  // The vector of a shared owned value and the number of handles to it.
  struct Block {
    std::atomic<std::uint32_t> handles{1};
    Bytes bytes;
    Block* next_free = nullptr;
  };
  // One counted handle to a Block.
  class Counted {
   public:
    explicit Counted(Bytes bytes);
    Counted(const Counted& other) noexcept : block_(other.block_) {
      if (block_ != nullptr) block_->handles.fetch_add(1, std::memory_order_relaxed);
    }
    Counted(Counted&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Counted& operator=(Counted other) noexcept {
      std::swap(block_, other.block_);
      return *this;
    }
    ~Counted() { release(); }
    // Empty once moved from.
    std::span<const std::uint8_t> bytes() const {
      return block_ != nullptr ? std::span<const std::uint8_t>(block_->bytes) : std::span<const std::uint8_t>();
    }

   private:
    void release() noexcept;
    Block* block_;
  };
  struct Slice {
    std::shared_ptr<const std::uint8_t[]> bytes;
    std::size_t size;
  };
  std::variant<Bytes, Counted, std::shared_ptr<const Bytes>, Slice> form_;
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
