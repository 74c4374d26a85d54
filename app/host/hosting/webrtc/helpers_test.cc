// The pure parts of the browser path, and the STUN probe against a loopback
// server.

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "app/host/hosting/webrtc/webrtc.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "proto/wire.h"

namespace quillory::host::webrtc {
namespace {

using quillory_proto::wire::put_be16;
using quillory_proto::wire::put_be32;

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }
Endpoint ep(const char* s, std::uint16_t port) { return {ip(s), port}; }

TEST(AllowedStun, EntriesNamingTheRelayByIpv4AndPort) {
  const std::vector<asio::ip::address> allowed{ip("10.1.2.3")};
  struct Case {
    std::string entry;
    std::optional<Endpoint> kept;
  } cases[] = {
      {"stun:10.1.2.3:3478", ep("10.1.2.3", 3478)},
      {"10.1.2.3:3478", ep("10.1.2.3", 3478)},
      {"  stun:10.1.2.3:19302 \n", ep("10.1.2.3", 19302)},
      {"stun:stun:10.1.2.3:3478", ep("10.1.2.3", 3478)},
      {"stun:10.1.2.3", std::nullopt},
      {"stun:relay.example:3478", std::nullopt},
      {"stun:10.1.2.4:3478", std::nullopt},
      {"stun:[::1]:3478", std::nullopt},
      {"stun:10.1.2.3:70000", std::nullopt},
      {"stun:10.1.2.3:", std::nullopt},
      {"turn:10.1.2.3:3478", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> stun{c.entry};
    auto got = allowed_stun(stun, allowed);
    if (c.kept) {
      ASSERT_EQ(got.size(), 1u) << c.entry;
      EXPECT_EQ(got[0], *c.kept) << c.entry;
    } else {
      EXPECT_TRUE(got.empty()) << c.entry;
    }
  }
}

TEST(AllowedStun, AtMostThreeAndIpv6AllowedAddressesNeverMatch) {
  const std::vector<std::string> five{"stun:10.1.2.3:1", "stun:10.1.2.3:2", "stun:10.1.2.3:3", "stun:10.1.2.3:4",
                                      "stun:10.1.2.3:5"};
  const std::vector<asio::ip::address> allowed{ip("10.1.2.3")};
  auto got = allowed_stun(five, allowed);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].port(), 3);
  const std::vector<asio::ip::address> v6{ip("::1")};
  const std::vector<std::string> one{"stun:[::1]:3478"};
  EXPECT_TRUE(allowed_stun(one, v6).empty());
}

TEST(SdpWords, SpacesSplitAndARunOfThemMakesNoEmptyWord) {
  const struct {
    std::string_view line;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"video", {"video"}},
      {"video 9 UDP/TLS/RTP/SAVPF 96 97", {"video", "9", "UDP/TLS/RTP/SAVPF", "96", "97"}},
      {"  1 1  udp 2122 ", {"1", "1", "udp", "2122"}},
      {"a\tb c", {"a\tb", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_words(c.line), c.words) << '"' << c.line << '"';
}

TEST(MediaLines, MidsOfAudioAndVideoSectionsInOrder) {
  const std::string sdp =
      "v=0\r\na=mid:early\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\nb=AS:30\na=mid: a1 \r\na=mid:a2\r\n";
  EXPECT_EQ(media_lines(sdp),
            (std::vector<MediaLine>{{"0", Kind::Video}, {"a1", Kind::Audio}, {"a2", Kind::Audio}}));
}

TEST(WithoutMdnsCandidates, DropsExactlyTheMulticastDnsCandidateLines) {
  const std::string sdp =
      "v=0\r\na=candidate:1 1 udp 2122 3f2a-11.local 5000 typ host\r\n"
      "a=candidate:2 1 udp 2122 10.0.0.2 5001 typ host\r\na=x:host.local \r\na=candidate:3 1 udp 1 me.locals 1 typ host\r\n";
  EXPECT_EQ(without_mdns_candidates(sdp),
            "v=0\r\na=candidate:2 1 udp 2122 10.0.0.2 5001 typ host\r\na=x:host.local \r\n"
            "a=candidate:3 1 udp 1 me.locals 1 typ host\r\n");
}

TEST(ChooseLines, TheBestH264AndTheFirstOpusOfTheFirstLinesThatOfferThem) {
  const std::string sdp =
      "v=0\r\n"
      "m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=mid:rejected\r\na=rtpmap:96 H264/90000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:vp8only\r\na=rtpmap:100 VP8/90000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 104 106 108 110\r\na=mid:v\r\n"
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=640c1f\r\n"
      "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=4d001f\r\n"
      "a=rtpmap:108 H264/90000\r\na=fmtp:108 packetization-mode=1;profile-level-id=f4001f\r\n"
      "a=rtpmap:110 H264/90000\r\na=fmtp:110 packetization-mode=1;profile-level-id=4d0032\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v2\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 0 111 112\r\na=bundle-only\r\na=mid:a\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=rtpmap:112 OPUS/48000/2\r\n";
  auto c = choose_lines(sdp);
  ASSERT_TRUE(c.video && c.audio);
  // 106 and 110 tie on (mode 1, Main): the later one wins.
  EXPECT_EQ(*c.video, (ChosenLine{.mid = "v", .payload_type = 110, .packetization_mode = 1,
                                  .profile_level_id = "4d0032"}));
  EXPECT_EQ(*c.audio, (ChosenLine{.mid = "a", .payload_type = 111, .packetization_mode = 0, .profile_level_id = "", .channels = 2}));
  EXPECT_FALSE(choose_lines("v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:v\r\na=inactive\r\na=rtpmap:96 H264/90000\r\n").video);
}

TEST(ExtendSequence, WrapsForwardAndClampsBelowZero) {
  EXPECT_EQ(extend_sequence(std::nullopt, 65535), 65535u);
  EXPECT_EQ(extend_sequence(65535, 0), 65536u);
  EXPECT_EQ(extend_sequence(std::nullopt, 10), 10u);
  EXPECT_EQ(extend_sequence(10, 65530), 0u);
  EXPECT_EQ(extend_sequence(65536, 65535), 65535u);
  EXPECT_EQ(extend_sequence(100, 101), 101u);
}

// A Binding Success Response to `id` with the given attributes (type, value).
std::vector<std::uint8_t> response(const TransactionId& id,
                                   const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attrs,
                                   std::uint16_t type = 0x0101) {
  std::vector<std::uint8_t> out(20, 0);
  put_be16(&out[0], type);
  put_be32(&out[4], 0x2112A442);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  for (const auto& [t, v] : attrs) {
    const std::size_t at = out.size();
    out.resize(at + 4 + ((v.size() + 3) & ~std::size_t{3}), 0);
    put_be16(&out[at], t);
    put_be16(&out[at + 2], static_cast<std::uint16_t>(v.size()));
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
  }
  put_be16(&out[2], static_cast<std::uint16_t>(out.size() - 20));
  return out;
}
std::vector<std::uint8_t> mapped(std::uint8_t family, std::uint16_t port, std::uint32_t addr) {
  std::vector<std::uint8_t> v(8, 0);
  v[1] = family;
  put_be16(&v[2], port);
  put_be32(&v[4], addr);
  return v;
}
std::vector<std::uint8_t> xor_mapped(std::uint16_t port, std::uint32_t addr) {
  return mapped(1, port ^ 0x2112, addr ^ 0x2112A442);
}

TEST(BindingAnswer, TheMappedAddressOfAMatchingSuccessResponse) {
  const TransactionId id = rand_bytes();
  TransactionId other = id;
  other[11] ^= 1;
  const std::uint32_t a = 0xCB007107;  // 203.0.113.7
  const auto both = response(id, {{0x0001, mapped(1, 1111, 0x01020304)}, {0x0020, xor_mapped(2222, a)}});
  const auto xor_first = response(id, {{0x0020, xor_mapped(2222, a)}, {0x0001, mapped(1, 1111, 0x01020304)}});
  const auto only_mapped = response(id, {{0x8022, {'x', 'y', 'z'}}, {0x0001, mapped(1, 1111, a)}});
  const auto ipv6 = response(id, {{0x0020, std::vector<std::uint8_t>(20, 0)}});
  auto v6 = ipv6;
  v6[25] = 0x02;
  auto short_len = both;
  put_be16(&short_len[2], 400);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> d;
    std::optional<Endpoint> got;
  } cases[] = {
      {"both: XOR-MAPPED wins", both, Endpoint(asio::ip::address_v4(a), 2222)},
      {"XOR first", xor_first, Endpoint(asio::ip::address_v4(a), 2222)},
      {"MAPPED only", only_mapped, Endpoint(asio::ip::address_v4(a), 1111)},
      {"IPv6 only", v6, std::nullopt},
      {"another transaction", response(other, {{0x0020, xor_mapped(2222, a)}}), std::nullopt},
      {"an error response", response(id, {{0x0020, xor_mapped(2222, a)}}, 0x0111), std::nullopt},
      {"no attributes", response(id, {}), std::nullopt},
      {"length past the datagram", short_len, std::nullopt},
      {"short", std::vector<std::uint8_t>(both.begin(), both.begin() + 19), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_answer(c.d, id), c.got) << c.what;
}

TEST(BindingRequest, TwentyBytesWithTheCookieAndTheId) {
  const TransactionId id = rand_bytes();
  EXPECT_NE(id, rand_bytes());
  const auto r = binding_request(id);
  EXPECT_EQ((std::vector<std::uint8_t>(r.begin(), r.begin() + 8)),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(id.begin(), id.end(), r.begin() + 8));
}

// A STUN server on loopback that answers every request with `public_ep`
// from `answer_from` (another socket when the answer should not count).
TEST(PublicAddress, TheFirstAnswerFromAnAllowedServerCounts) {
  rt::Runtime runtime;
  asio::io_context io;
  asio::ip::udp::socket server(io, Endpoint(ip("127.0.0.1"), 0));
  asio::ip::udp::socket stranger(io, Endpoint(ip("127.0.0.1"), 0));
  std::atomic<int> requests{0};
  std::thread serve([&] {
    std::array<std::uint8_t, 512> buf;
    for (int i = 0; i < 2; ++i) {
      Endpoint from;
      boost::system::error_code ec;
      const std::size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n != 20) return;
      ++requests;
      TransactionId id;
      std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
      // The first request gets its answer from a stranger; it must not count.
      const auto fake = response(id, {{0x0020, xor_mapped(1, 0x01010101)}});
      const auto real = response(id, {{0x0020, xor_mapped(4242, 0xCB007107)}});
      if (i == 0)
        stranger.send_to(asio::buffer(fake), from, 0, ec);
      else
        server.send_to(asio::buffer(real), from, 0, ec);
    }
  });
  auto socket = udp_socket(runtime.executor());
  ASSERT_TRUE(socket);
  const std::vector<Endpoint> servers{server.local_endpoint()};
  auto got = runtime.block_on(public_address(*socket, servers, rand_bytes(), rt::system_clock()));
  serve.join();
  EXPECT_EQ(requests.load(), 2);  // the resend after 250 ms
  EXPECT_EQ(got, Endpoint(ip("203.0.113.7"), 4242));
}

TEST(PublicAddress, NothingWhenNoServerAnswers) {
  rt::Runtime runtime;
  asio::io_context io;
  asio::ip::udp::socket silent(io, Endpoint(ip("127.0.0.1"), 0));
  auto socket = udp_socket(runtime.executor());
  ASSERT_TRUE(socket);
  const std::vector<Endpoint> servers{silent.local_endpoint()};
  EXPECT_EQ(runtime.block_on(public_address(*socket, servers, rand_bytes(), rt::system_clock())), std::nullopt);
}

TEST(LocalIpv4, NoneOnAHostWithoutARoute) {
  // The test runs in a namespace with loopback only: no route to anywhere.
  EXPECT_EQ(local_ipv4(), std::nullopt);
}

}  // namespace
}  // namespace quillory::host::webrtc
