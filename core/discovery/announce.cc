#include "core/discovery/announce.h"

#include "base/text/text.h"
#include "proto/wire.h"

namespace quillory_core::discovery {
namespace {

namespace wire = quillory_proto::wire;

template <class W>
void put(W& w, const Announce& a) {
  w.u32(a.magic);
  w.u16(a.version);
  w.flag(a.id.has_value());
  if (a.id) w.u32(*a.id);
  w.text(a.name);
  w.u16(a.node_port);
  w.fixed(a.pubkey);
  w.text(a.platform);
  w.u64(a.nonce);
}

}  // namespace

std::vector<uint8_t> encode_announce(const Announce& a) {
  return wire::encode_with([&](auto& w) { put(w, a); });
}

std::optional<Announce> decode_announce(std::span<const uint8_t> bytes) {
  // The wire Reader checks each length against the bytes left before viewing
  // them, refuses a presence byte other than 0 or 1 and a text that is not
  // UTF-8, and ignores what follows the nonce.
  wire::Reader r(bytes);
  Announce a;
  a.magic = r.u32();
  a.version = r.u16();
  if (r.flag()) a.id = r.u32();
  a.name = std::string(r.text());
  a.node_port = r.u16();
  a.pubkey = r.fixed<kPubkeyBytes>();
  a.platform = std::string(r.text());
  a.nonce = r.u64();
  if (!r.ok()) return std::nullopt;
  return a;
}

std::string clip_name(std::string_view name) {
  return std::string(quillory_base::text::truncate_bytes(name, kMaxNameBytes));
}

}  // namespace quillory_core::discovery
