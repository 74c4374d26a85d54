#include "core/media_packet/media_packet.h"

#include <cstring>

namespace quillory_core::media_packet {
namespace {

// The calling thread's free blocks. Trivially destructible, so it stays
// usable while other thread-local objects are torn down; `closed` is set
// once the thread's drain has run, after which blocks are deleted directly.
struct FreeBlocks {
  void* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};
constinit thread_local FreeBlocks t_free;

}  // namespace

struct PacketBytesCache {
  using Block = PacketBytes::Block;

  static Block* take() {
    if (auto* b = static_cast<Block*>(t_free.head)) {
      t_free.head = b->next_free;
      --t_free.count;
      b->next_free = nullptr;
      b->handles.store(1, std::memory_order_relaxed);
      return b;
    }
    return new Block;
  }

  static void give(Block* b) {
    if (t_free.closed || t_free.count >= PacketBytes::kMaxCachedBlocks) {
      delete b;
      return;
    }
    drain_at_exit();
    PacketBytes::Bytes().swap(b->bytes);  // the packet's buffer goes now, the block stays
    b->next_free = static_cast<Block*>(t_free.head);
    t_free.head = b;
    ++t_free.count;
  }

  // Registers, once per thread, the deletion of the cached blocks at exit.
  static void drain_at_exit() {
    struct Drain {
      ~Drain() {
        t_free.closed = true;
        while (auto* b = static_cast<Block*>(t_free.head)) {
          t_free.head = b->next_free;
          delete b;
        }
        t_free.count = 0;
      }
    };
    thread_local Drain drain;
    (void)drain;
  }
};

PacketBytes::Counted::Counted(PacketBytes::Bytes bytes) : block_(PacketBytesCache::take()) {
  block_->bytes = std::move(bytes);
}

void PacketBytes::Counted::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) PacketBytesCache::give(block_);
  block_ = nullptr;
}

std::size_t PacketBytes::cached_blocks() { return t_free.count; }

std::span<const std::uint8_t> PacketBytes::data() const {
  struct Visit {
    std::span<const std::uint8_t> operator()(const Bytes& b) const { return b; }
    std::span<const std::uint8_t> operator()(const Counted& c) const { return c.bytes(); }
    std::span<const std::uint8_t> operator()(const std::shared_ptr<const Bytes>& b) const {
      return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
    }
    std::span<const std::uint8_t> operator()(const Slice& s) const { return {s.bytes.get(), s.size}; }
  };
  const auto all = std::visit(Visit{}, form_);
  return offset_ >= all.size() ? all.subspan(all.size()) : all.subspan(offset_);
}

PacketBytes PacketBytes::share() {
  if (auto* owned = std::get_if<Bytes>(&form_)) {
    Counted counted(std::move(*owned));
    form_ = counted;
    PacketBytes copy;
    copy.form_ = std::move(counted);
    copy.offset_ = offset_;
    return copy;
  }
  PacketBytes copy;
  copy.form_ = form_;
  copy.offset_ = offset_;
  return copy;
}

PacketBytes PacketRef::keep() {
  if (!copy_) {
    auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(borrowed_.size());
    if (!borrowed_.empty()) std::memcpy(bytes.get(), borrowed_.data(), borrowed_.size());
    copy_ = std::move(bytes);
  }
  return PacketBytes(copy_, borrowed_.size());
}

}  // namespace quillory_core::media_packet
