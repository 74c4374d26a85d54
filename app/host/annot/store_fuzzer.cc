// Annotation messages come from a peer: any sequence of them, at any pace,
// must leave every session's ink within the store's limits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/host/annot/store.h"

namespace {

using namespace quillory::annot;
namespace data = wire::data;

// Reads the fuzzer's bytes as the fields of messages; zeros past the end.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Small ids, chunks and counts most of the time, so strokes meet again.
std::uint32_t id(Bytes& b) {
  const std::uint8_t v = b.u8();
  return v < 0xF0 ? v % 24 : b.u32();
}

data::AnnotStroke stroke(Bytes& b) {
  data::AnnotStroke m;
  m.id = id(b);
  m.color = b.u32();
  m.width = b.u8();
  m.tool = b.u8() % 4;
  m.chunk = b.u8() % 45;
  m.done = (b.u8() & 1) != 0;
  m.chunks = b.u8() % 45;
  const std::size_t n = b.u8() % 100;
  for (std::size_t i = 0; i < n; ++i) m.pts.push_back(b.u16());
  return m;
}

void check(const store::Ink& ink) {
  if (ink.strokes() > store::kMaxStrokes || ink.points() > store::kMaxPoints) __builtin_trap();
  if (ink.tombstones() > store::kMaxTombstones || ink.tokens() > store::kBurst || ink.tokens() < 0)
    __builtin_trap();
  std::size_t points = 0;
  for (const auto& [id, s] : ink.stroke_map()) {
    if (id == 0 || id <= ink.cleared_upto() || s.points() > store::kMaxChunks * store::kChunkPoints)
      __builtin_trap();
    points += s.points();
  }
  if (points != ink.points()) __builtin_trap();
  const auto now = std::chrono::steady_clock::time_point{};
  for (const auto& v : ink.view(1, "", now).strokes) {
    if (v.color > store::kColorMask || v.width < store::kMinWidth || v.width > store::kMaxWidth)
      __builtin_trap();
    if (v.tool > store::kArrowTool) __builtin_trap();
    std::size_t values = 0;
    for (const auto& run : v.runs) {
      if (run.empty() || run.size() % 2 != 0) __builtin_trap();
      values += run.size();
    }
    if (values > 2 * store::kMaxChunks * store::kChunkPoints) __builtin_trap();
    if (v.tool == store::kArrowTool && (v.runs.size() > 1 || values > store::kArrowValues)) __builtin_trap();
    if (v.fade_ms && *v.fade_ms > 3000) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  store::Store store;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  while (b.more()) {
    const std::uint8_t op = b.u8();
    const std::uint64_t sid = op >> 7;
    switch (op & 7) {
      case 0:
        (void)store.apply(sid, wire::DataMsg(stroke(b)), now);
        break;
      case 1:
        (void)store.apply(sid, wire::DataMsg(data::AnnotUndo{id(b)}), now);
        break;
      case 2:
        (void)store.apply(sid, wire::DataMsg(data::AnnotClear{id(b)}), now);
        break;
      case 3:
        (void)store.apply(sid, wire::DataMsg(data::AnnotFade{(b.u8() & 1) != 0}), now);
        break;
      case 4:
        now += std::chrono::milliseconds(b.u16());
        break;
      case 5:
        (void)store.prune(now);
        break;
      case 6:
        (void)store.clear_session(sid);
        break;
      default:
        (void)store.remove(sid);
        break;
    }
    for (std::uint64_t s : store.inked()) check(*store.find(s));
  }
  return 0;
}
