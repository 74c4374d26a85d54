#include "core/service/fec/rs_fec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <memory>
#include <utility>

#include "core/service/fec/erasure.h"
#include "core/service/media.h"
#include "proto/wire.h"

namespace quillory_core::service::fec {
namespace {

namespace wire = quillory_proto::wire;

// Coders kept per sending thread: building one inverts a k x k matrix.
constexpr std::size_t kCoderCacheSize = 4;
// The open block's storage shrinks back to this after an oversized frame.
constexpr std::size_t kPendingShrinkAbove = 2 * RS_MAX_DATA;
// Smallest and largest shard lengths a decoder takes (packet plus its length).
constexpr std::size_t kMinShardLen = 2;
constexpr std::size_t kMaxShardLen = kMaxFecPacket + 2;
constexpr std::size_t kMaxRsData = RS_MAX_DATA;
// Offsets within a parity packet without its kind byte.
constexpr std::size_t kFirstAt = 0;
constexpr std::size_t kKAt = 2;
constexpr std::size_t kMAt = 3;
constexpr std::size_t kIndexAt = 4;
constexpr std::size_t kShardLenAt = 5;
constexpr std::size_t kShardAt = 7;

// The thread's most recently used coders, newest first (the sender's per
// frame shape; the receiver's per repaired block shape). The pointer stays
// valid until the thread's next lookup.
const ReedSolomon* cached_coder(std::size_t k, std::size_t m) {
  thread_local std::list<std::pair<std::pair<std::size_t, std::size_t>, ReedSolomon>> cache;
  const auto key = std::make_pair(k, m);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == key) {
      if (it != cache.begin()) cache.splice(cache.begin(), cache, it);
      return &cache.front().second;
    }
  }
  auto coder = ReedSolomon::make(k, m);
  if (!coder) return nullptr;
  if (cache.size() >= kCoderCacheSize) cache.pop_back();
  cache.emplace_front(key, std::move(*coder));
  return &cache.front().second;
}

// Parity shards of k shards of `len` bytes, or 0 when they differ in length.
std::size_t parity_count(std::span<const Bytes> shards, std::size_t k, float ratio) {
  if (k == 0 || shards.size() != k) return 0;
  const std::size_t len = shards[0].size();
  for (const Bytes& s : shards) {
    if (s.size() != len) return 0;
  }
  const std::size_t m = static_cast<std::size_t>(std::ceil(ratio * static_cast<float>(k)));
  return m == 0 ? 1 : std::min(m, ReedSolomon::kMaxShards - std::min(k, ReedSolomon::kMaxShards));
}

// Encodes into out[base, base + m), each element already sized to its packet
// length (its bytes are all overwritten).
void encode_into(std::uint16_t first, std::span<const Bytes> shards, const ReedSolomon& coder, std::span<Bytes> out) {
  const std::size_t k = shards.size();
  const std::size_t m = out.size();
  const std::size_t len = shards[0].size();
  // The pointer tables live on the stack (k + m <= 255).
  std::array<std::uint8_t*, ReedSolomon::kMaxShards> outputs;
  std::array<const std::uint8_t*, ReedSolomon::kMaxShards> inputs;
  for (std::size_t j = 0; j < m; ++j) {
    Bytes& p = out[j];
    p[0] = media::kRsParityKind;
    wire::put_be16(&p[1], first);
    p[3] = static_cast<std::uint8_t>(k);
    p[4] = static_cast<std::uint8_t>(m);
    p[5] = static_cast<std::uint8_t>(j);
    wire::put_be16(&p[6], static_cast<std::uint16_t>(len));
    outputs[j] = p.data() + kRsHeader;
  }
  for (std::size_t i = 0; i < k; ++i) inputs[i] = shards[i].data();
  coder.encode(len, std::span(inputs.data(), k), std::span(outputs.data(), m));
}

Bytes data_shard(std::span<const std::uint8_t> packet) {
  Bytes shard;
  shard.reserve(packet.size() + 2);
  wire::append_be16(shard, static_cast<std::uint16_t>(packet.size()));
  shard.insert(shard.end(), packet.begin(), packet.end());
  return shard;
}

}  // namespace

void encode_rs_data(std::uint16_t first, std::span<const Bytes> shards, std::size_t k, std::vector<Bytes>& out,
                    float ratio) {
  const std::size_t m = parity_count(shards, k, ratio);
  if (m == 0) return;
  const ReedSolomon* coder = cached_coder(k, m);
  if (!coder) return;
  // Parity packets are built in place at the end of `out`, so a block
  // allocates only its m packets.
  const std::size_t base = out.size();
  out.resize(base + m);
  for (std::size_t j = 0; j < m; ++j) out[base + j].resize(kRsHeader + shards[0].size());
  encode_into(first, shards, *coder, std::span(out).subspan(base));
}

void encode_rs_parity(std::uint16_t first, std::span<const Bytes> shards, std::size_t k, float ratio,
                      std::vector<Bytes>& parity) {
  const std::size_t m = parity_count(shards, k, ratio);
  const ReedSolomon* coder = m == 0 ? nullptr : cached_coder(k, m);
  if (!coder) {
    parity.clear();
    return;
  }
  parity.resize(m);
  for (Bytes& p : parity) p.resize(kRsHeader + shards[0].size());
  encode_into(first, shards, *coder, parity);
}

void RsFecEncoder::set_ratio(float ratio) {
  ratio = std::max(ratio, 0.0f);
  if (std::fabs(ratio - ratio_) > kRatioEpsilon) ratio_ = ratio;
}

std::vector<Bytes> RsFecEncoder::push(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  std::vector<Bytes> out;
  const std::uint16_t next = static_cast<std::uint16_t>(seq + 1);
  if (packet.size() < kMinRtpPacket || packet.size() > kMaxFecPacket || ratio_ <= 0.0f) {
    drop_block();
    next_expected_ = next;
    return out;
  }
  const std::uint32_t ts = wire::get_be32(&packet[4]);
  const bool marker = (packet[1] & 0x80) != 0;
  if (next_expected_ != seq) {
    drop_block();
  } else if (!pending_.empty() && timestamp_ != ts) {
    flush(out);
  }
  if (pending_.empty()) first_ = seq;
  timestamp_ = ts;
  next_expected_ = next;
  pending_.push_back(data_shard(packet));
  if (marker) flush(out);
  return out;
}

void RsFecEncoder::flush(std::vector<Bytes>& out) {
  if (pending_.empty()) return;
  if (ratio_ > 0.0f) {
    for (std::size_t start = 0; start < pending_.size(); start += kMaxRsData) {
      const std::size_t k = std::min(kMaxRsData, pending_.size() - start);
      const std::span<Bytes> chunk(pending_.data() + start, k);
      std::size_t len = 0;
      for (const Bytes& s : chunk) len = std::max(len, s.size());
      for (Bytes& s : chunk) s.resize(len, 0);
      encode_rs_data(static_cast<std::uint16_t>(first_ + start), chunk, k, out, ratio_);
    }
  }
  pending_.clear();
  if (pending_.capacity() > kPendingShrinkAbove) {
    pending_.shrink_to_fit();
    pending_.reserve(kMaxRsData);
  }
}

void RsFecDecoder::reset() {
  history_.clear();
  blocks_.clear();
}

std::size_t RsFecDecoder::block_for(std::uint16_t first, std::uint8_t k, std::uint8_t m, std::uint16_t shard_len) {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const RsBlock& b = blocks_[i];
    if (b.first == first && b.k == k && b.slots.size() == m) return i;
  }
  if (blocks_.size() >= kMaxOpenBlocks) blocks_.pop_front();
  blocks_.push_back(RsBlock{first, k, shard_len, std::vector<std::optional<Bytes>>(m)});
  return blocks_.size() - 1;
}

std::vector<Repaired> RsFecDecoder::on_parity(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < kShardAt) return {};
  const std::uint16_t first = wire::get_be16(&p[kFirstAt]);
  const std::uint8_t k = p[kKAt];
  const std::uint8_t m = p[kMAt];
  const std::uint8_t index = p[kIndexAt];
  const std::uint16_t shard_len = wire::get_be16(&p[kShardLenAt]);
  if (index >= m || k < 1 || k > kMaxRsData || m < 1 || std::size_t{k} + m > ReedSolomon::kMaxShards ||
      shard_len < kMinShardLen || shard_len > kMaxShardLen || n < std::size_t{shard_len} + kShardAt) {
    return {};
  }
  if (k > 9) ratio_ = std::min(static_cast<float>(m) / static_cast<float>(k), kMaxReportedRatio);
  const std::size_t at = block_for(first, k, m, shard_len);
  RsBlock& block = blocks_[at];
  if (block.shard_len != shard_len) return {};
  std::vector<bool> missing(k);
  std::size_t c = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const PacketBytes* pkt = history_.find(static_cast<std::uint16_t>(first + i));
    missing[i] = pkt == nullptr || pkt->size() > std::size_t{shard_len} - 2;
    c += missing[i] ? 1 : 0;
  }
  if (c == 0) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
  }
  std::size_t h = static_cast<std::size_t>(
      std::count_if(block.slots.begin(), block.slots.end(), [](const auto& s) { return s.has_value(); }));
  if (!block.slots[index]) ++h;
  block.slots[index].emplace(p.begin() + kShardAt, p.begin() + kShardAt + shard_len);
  if (h < c) return {};
  RsBlock done = std::move(block);
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(at));
  return repair(done, missing);
}

std::vector<Repaired> RsFecDecoder::repair(const RsBlock& block, const std::vector<bool>& missing) {
  const std::size_t k = block.k;
  const std::size_t m = block.slots.size();
  const std::size_t len = block.shard_len;
  const ReedSolomon* coder = cached_coder(k, m);
  if (!coder) return {};
  std::vector<Bytes> buffers(k + m, Bytes(len, 0));
  std::vector<std::uint8_t*> shards(k + m);
  std::unique_ptr<bool[]> present(new bool[k + m]);
  for (std::size_t i = 0; i < k; ++i) {
    shards[i] = buffers[i].data();
    present[i] = !missing[i];
    if (missing[i]) continue;
    const auto pkt = history_.find(static_cast<std::uint16_t>(block.first + i))->data();
    wire::put_be16(buffers[i].data(), static_cast<std::uint16_t>(pkt.size()));
    std::copy(pkt.begin(), pkt.end(), buffers[i].begin() + 2);
  }
  for (std::size_t j = 0; j < m; ++j) {
    shards[k + j] = buffers[k + j].data();
    present[k + j] = block.slots[j].has_value();
    if (present[k + j]) std::copy(block.slots[j]->begin(), block.slots[j]->end(), buffers[k + j].begin());
  }
  if (!coder->reconstruct_data(len, shards, std::span<const bool>(present.get(), k + m))) return {};
  std::vector<Repaired> out;
  for (std::size_t i = 0; i < k; ++i) {
    if (!missing[i]) continue;
    const std::size_t plen = wire::get_be16(buffers[i].data());
    if (plen < kMinRtpPacket || plen + 2 > len) continue;
    Repaired r{static_cast<std::uint16_t>(block.first + i),
               PacketBytes(Bytes(buffers[i].begin() + 2, buffers[i].begin() + 2 + static_cast<std::ptrdiff_t>(plen)))};
    history_.push_shared(r.seq, r.bytes.share());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quillory_core::service::fec
