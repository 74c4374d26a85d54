#include "proto/probe.h"

namespace quillory_proto::probe {

std::array<uint8_t, kPunchSize> punch_packet(uint64_t session, uint32_t seq) {
  return encode_fixed<kPunchSize>(peer::Punch{session, seq});
}

std::array<uint8_t, kPunchSize> punch_ack_packet(uint64_t session, uint32_t seq) {
  return encode_fixed<kPunchSize>(peer::PunchAck{session, seq});
}

std::array<uint8_t, kSignedPunchSize> signed_punch_packet(uint64_t session, uint32_t seq, const PunchTag& tag) {
  return encode_fixed<kSignedPunchSize>(peer::PunchSigned{session, seq, tag});
}

std::array<uint8_t, kSignedPunchSize> signed_punch_ack_packet(uint64_t session, uint32_t seq,
                                                              const PunchTag& tag) {
  return encode_fixed<kSignedPunchSize>(peer::PunchAckSigned{session, seq, tag});
}

std::array<uint8_t, kHelloSize> hello_packet(uint64_t session, const PublicKey& pubkey, const Salt& salt) {
  return encode_fixed<kHelloSize>(peer::Hello{session, pubkey, salt});
}

std::array<uint8_t, kHelloSize> hello_ack_packet(uint64_t session, const PublicKey& pubkey, const Salt& salt) {
  return encode_fixed<kHelloSize>(peer::HelloAck{session, pubkey, salt});
}

}  // namespace quillory_proto::probe
