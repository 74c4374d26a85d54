// Candidate parsing of handshake blobs and the LAN test.

#include "base/short_names.h"
#include "core/connection/candidates.h"

#include <gtest/gtest.h>

#include <cstring>

#include "proto/wire.h"

namespace quillory_core::connection::candidates {
namespace {

Endpoint ep(const char* addr, std::uint16_t port) { return Endpoint(ip::make_address(addr), port); }

// A blob with the given candidate fields (ports big-endian), `size` bytes long.
struct BlobSpec {
  std::array<std::uint8_t, 4> lan{};
  std::uint16_t lan_port = 0;
  std::array<std::uint8_t, 4> mapped{};
  std::uint16_t mapped_port = 0;
  std::uint8_t v6_marker = 0;
  const char* v6 = "::";
  std::uint16_t v6_port = 0;
  std::size_t size = kV6End;
};

std::vector<std::uint8_t> blob(const BlobSpec& s) {
  std::vector<std::uint8_t> b(std::max<std::size_t>(s.size, kV6End), 0xAB);
  std::memcpy(b.data() + 64, s.lan.data(), 4);
  quillory_proto::wire::put_be16(&b[68], s.lan_port);
  std::memcpy(b.data() + 70, s.mapped.data(), 4);
  quillory_proto::wire::put_be16(&b[74], s.mapped_port);
  b[76] = s.v6_marker;
  const auto v6 = ip::make_address_v6(s.v6).to_bytes();
  std::memcpy(b.data() + 77, v6.data(), 16);
  quillory_proto::wire::put_be16(&b[93], s.v6_port);
  b.resize(s.size);
  return b;
}

TEST(ParseCandidates, BareKeyAndSaltGiveNothing) {
  const std::vector<std::uint8_t> b(64, 1);
  const auto p = parse_candidates(b, ep("198.51.100.1", 5000));
  EXPECT_FALSE(p.candidates.lan || p.candidates.mapped || p.v6);
  EXPECT_FALSE(p.has_v6_section);
  EXPECT_EQ(p.public_ip, ip::make_address("198.51.100.1"));
}

TEST(ParseCandidates, LanCandidateTable) {
  struct Case {
    std::array<std::uint8_t, 4> addr;
    std::uint16_t port;
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{{192, 168, 1, 5}, 4000, 70, true}, Case{{10, 0, 0, 1}, 1, 95, true},
                       Case{{172, 16, 3, 4}, 9, 95, true}, Case{{169, 254, 1, 1}, 9, 95, true},
                       Case{{172, 32, 0, 1}, 9, 95, false}, Case{{127, 0, 0, 1}, 9, 95, false},
                       Case{{8, 8, 4, 4}, 9, 95, false}, Case{{192, 168, 1, 5}, 0, 95, false},
                       Case{{192, 168, 1, 5}, 4000, 69, false}}) {
    BlobSpec s;
    s.lan = c.addr;
    s.lan_port = c.port;
    s.size = c.size;
    const auto p = parse_candidates(blob(s), ep("198.51.100.1", 5000));
    EXPECT_EQ(p.candidates.lan.has_value(), c.kept) << int(c.addr[0]) << "." << int(c.addr[1]) << " size " << c.size;
    if (c.kept) {
      EXPECT_EQ(p.candidates.lan->port(), c.port);
      EXPECT_EQ(p.candidates.lan->address().to_v4().to_bytes(), c.addr);
    }
  }
}

TEST(ParseCandidates, MappedCandidateTable) {
  struct Case {
    std::array<std::uint8_t, 4> addr;
    std::uint16_t port;
    const char* observed;
    std::uint16_t observed_port;
    bool kept;
  };
  for (const Case c : {
           Case{{198, 51, 100, 1}, 6000, "198.51.100.1", 5000, true},          // same IP, other port
           Case{{198, 51, 100, 1}, 5000, "198.51.100.1", 5000, false},         // a copy of the observed address
           Case{{198, 51, 100, 1}, 5000, "::ffff:198.51.100.1", 5000, true},   // mapped observation: port not compared
           Case{{198, 51, 100, 2}, 6000, "198.51.100.1", 5000, false},         // another IP
           Case{{100, 64, 0, 1}, 6000, "100.64.0.1", 5000, false},             // CGNAT
           Case{{192, 168, 0, 1}, 6000, "192.168.0.1", 5000, false},           // private
           Case{{224, 0, 0, 1}, 6000, "224.0.0.1", 5000, false},               // multicast
           Case{{198, 51, 100, 1}, 0, "198.51.100.1", 5000, false},            // no port
           Case{{198, 51, 100, 1}, 6000, "2001:db8::1", 5000, false},          // IPv6 observation
       }) {
    BlobSpec s;
    s.mapped = c.addr;
    s.mapped_port = c.port;
    const auto p = parse_candidates(blob(s), ep(c.observed, c.observed_port));
    EXPECT_EQ(p.candidates.mapped.has_value(), c.kept) << c.observed << " port " << c.port;
  }
}

TEST(ParseCandidates, V6CandidateTable) {
  struct Case {
    std::uint8_t marker;
    const char* addr;
    std::uint16_t port;
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{1, "2a01:4f8::1", 7000, 95, true}, Case{3, "2a01:4f8::1", 7000, 120, true},
                       Case{0, "2a01:4f8::1", 7000, 95, false}, Case{1, "2a01:4f8::1", 0, 95, false},
                       Case{1, "2001:db8::1", 7000, 95, false}, Case{1, "2002::1", 7000, 95, false},
                       Case{1, "2001:0:1::1", 7000, 95, false}, Case{1, "fd00::1", 7000, 95, false},
                       Case{1, "2a01:4f8::1", 7000, 94, false}}) {
    BlobSpec s;
    s.v6_marker = c.marker;
    s.v6 = c.addr;
    s.v6_port = c.port;
    s.size = c.size;
    const auto p = parse_candidates(blob(s), ep("198.51.100.1", 5000));
    EXPECT_EQ(p.v6.has_value(), c.kept) << c.addr << " size " << c.size;
    EXPECT_EQ(p.has_v6_section, (c.marker & 1) != 0) << c.addr;
  }
}

TEST(ParseCandidates, MarkerByteAbsentAtSeventySixBytes) {
  BlobSpec s;
  s.v6_marker = 1;
  s.size = 76;
  EXPECT_FALSE(parse_candidates(blob(s), ep("198.51.100.1", 1)).has_v6_section);
}

TEST(ParseCandidates, MappedObservedAddressIsReducedToIPv4) {
  const std::vector<std::uint8_t> b(64, 0);
  EXPECT_EQ(parse_candidates(b, ep("::ffff:198.51.100.9", 1)).public_ip, ip::make_address("198.51.100.9"));
}

TEST(IsLanCandidate, Table) {
  struct Case {
    const char* addr;
    bool lan;
  };
  for (const Case c : {Case{"10.0.0.1", true}, Case{"172.16.0.1", true}, Case{"172.31.255.255", true},
                       Case{"172.32.0.1", false}, Case{"192.168.1.5", true}, Case{"169.254.3.3", true},
                       Case{"::ffff:192.168.1.5", true}, Case{"fd00::1", true}, Case{"fc00::1", true},
                       Case{"fe80::1", true}, Case{"127.0.0.1", false}, Case{"100.64.0.1", false},
                       Case{"8.8.8.8", false}, Case{"2a01:4f8::1", false}, Case{"::1", false}}) {
    EXPECT_EQ(is_lan_candidate(ip::make_address(c.addr)), c.lan) << c.addr;
  }
}

TEST(SplitHandshake, NeedsSixtyFourBytes) {
  EXPECT_FALSE(split_handshake(std::vector<std::uint8_t>(63)).has_value());
  const std::vector<std::uint8_t> b(70, 5);
  ASSERT_TRUE(split_handshake(b).has_value());
  EXPECT_EQ(split_handshake(b)->size(), 64u);
  std::array<std::uint8_t, 32> key{};
  key.fill(1);
  std::array<std::uint8_t, 32> salt{};
  salt.fill(2);
  const auto prefix = prefix_of(key, salt);
  EXPECT_EQ(prefix[0], 1);
  EXPECT_EQ(prefix[63], 2);
}

}  // namespace
}  // namespace quillory_core::connection::candidates
