#include "core/discovery/announce.h"

#include <cstring>

#include "base/text/text.h"

namespace quillory_core::discovery {
namespace {

template <class T>
void put(std::vector<uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

void put_text(std::vector<uint8_t>& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  template <class T>
  std::optional<T> get() {
    if (b_.size() - pos_ < sizeof(T)) return std::nullopt;
    uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    return static_cast<T>(v);
  }

  // The length is checked against the bytes left before anything is copied.
  std::optional<std::string> text() {
    auto n = get<uint64_t>();
    if (!n || *n > b_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    if (!quillory_base::text::is_valid_utf8(s)) return std::nullopt;
    return s;
  }

  bool raw(std::span<uint8_t> out) {
    if (b_.size() - pos_ < out.size()) return false;
    std::memcpy(out.data(), b_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> encode_announce(const Announce& a) {
  std::vector<uint8_t> out;
  out.reserve(74 + a.name.size() + a.platform.size());
  put(out, a.magic);
  put(out, a.version);
  put<uint8_t>(out, a.id ? 1 : 0);
  if (a.id) put(out, *a.id);
  put_text(out, a.name);
  put(out, a.node_port);
  out.insert(out.end(), a.pubkey.begin(), a.pubkey.end());
  put_text(out, a.platform);
  put(out, a.nonce);
  return out;
}

std::optional<Announce> decode_announce(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Announce a;
  auto magic = r.get<uint32_t>();
  auto version = r.get<uint16_t>();
  auto has_id = r.get<uint8_t>();
  if (!magic || !version || !has_id || *has_id > 1) return std::nullopt;
  a.magic = *magic;
  a.version = *version;
  if (*has_id == 1) {
    auto id = r.get<uint32_t>();
    if (!id) return std::nullopt;
    a.id = *id;
  }
  auto name = r.text();
  if (!name) return std::nullopt;
  a.name = std::move(*name);
  auto port = r.get<uint16_t>();
  if (!port || !r.raw(a.pubkey)) return std::nullopt;
  a.node_port = *port;
  auto platform = r.text();
  if (!platform) return std::nullopt;
  a.platform = std::move(*platform);
  auto nonce = r.get<uint64_t>();
  if (!nonce) return std::nullopt;
  a.nonce = *nonce;
  return a;
}

std::string clip_name(std::string_view name) {
  return std::string(quillory_base::text::truncate_bytes(name, kMaxNameBytes));
}

}  // namespace quillory_core::discovery
