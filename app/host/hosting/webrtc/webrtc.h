#pragma once

// Browser viewers over WebRTC: the host's end of a direct path to a viewer
// that runs in a web browser. The browser's SDP offer arrives inside the
// session; open() answers it and starts one Connection, which takes the
// host's own encoder RTP packets (H.264 and Opus, never re-encoded) and sends
// them to the browser over DTLS-SRTP, and which hands the browser's
// data-channel messages and key-frame requests back to the session as
// inbound session messages.
//
//   auto opened = co_await webrtc::open({.sdp = offer.sdp, .stun = offer.stun,
//                                        .allowed = {relay_ip}, .inbound = browser_frames,
//                                        .executor = ex});
//   if (opened) slot = opened->peer;           // the media forwarders feed it while live()
//   answer.sdp = opened ? opened->sdp : "";
//
// The WebRTC engine is GStreamer's webrtcbin (ICE by libnice), one pipeline
// per connection: one appsrc per chosen media line, fed with our packets
// whose payload type and SSRC are rewritten to the negotiated ones. The
// engine's callbacks only post to the connection's event channel; everything
// else happens on the connection's task. STUN goes to the allowed servers
// only (the relay the host is registered with): our own probe finds the
// public address, and the engine's server-reflexive candidates are kept in
// the answer only when they carry that address. The answer carries the host
// candidate of local_ipv4() and at most that server-reflexive one, UDP only.
//
// Log target quillory_app::host::webrtc.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/media_packet/media_packet.h"

namespace quillory::host::webrtc {

using quillory_core::media_packet::PacketBytes;
using quillory_core::media_packet::PacketRef;
using Bytes = std::vector<std::uint8_t>;
using Endpoint = boost::asio::ip::udp::endpoint;

// ---- limits ------------------------------------------------------------------

inline constexpr std::size_t kMaxStunServers = 3;  // servers asked per offer
// The STUN probe: its whole length and the resend interval; a lost datagram
// costs one interval, and the answer never waits more than the probe.
inline constexpr std::chrono::milliseconds kStunDeadline{700};
inline constexpr std::chrono::milliseconds kStunResend{250};
inline constexpr std::size_t kStunBuffer = 512;
// How long open() waits for the engine's candidates after the probe: the
// engine's host candidates come at once, its server-reflexive one after one
// exchange with a server that has just answered our probe.
inline constexpr std::chrono::milliseconds kGatherWait{500};
// A browser that has not connected this long after the answer is given up.
inline constexpr std::chrono::seconds kConnectLimit{15};
// Our encoder's payload types.
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;
// What the appsrc of a line holds before it drops the oldest packets: a
// burst of video, never a wait.
inline constexpr std::uint64_t kQueueBytes = 4 * 1024 * 1024;
// The message that asks the session for a key frame, as the viewer's MediaNack of 0.
inline constexpr std::string_view kKeyFrameMessage = R"({"Data":{"MediaNack":[0]}})";

// ---- the offer -----------------------------------------------------------------

enum class Kind : std::uint8_t { Audio, Video, Other };

struct MediaLine {
  std::string mid;
  Kind kind = Kind::Other;
  bool operator==(const MediaLine&) const = default;
};

// The words of one SDP line, split at spaces; a run of spaces makes no
// empty word.
std::vector<std::string_view> sdp_words(std::string_view line);

// The (mid, kind) of every "a=mid:" line under an audio or video m-line, in
// order; lines before the first m-line and of other kinds add nothing.
std::vector<MediaLine> media_lines(std::string_view sdp);

// `sdp` without its multicast-DNS candidates: lines that start with
// "a=candidate:" and contain ".local " go; the rest stays, joined by CRLF.
std::string without_mdns_candidates(std::string_view sdp);

// Up to kMaxStunServers entries of `stun` (white space trimmed, every leading
// "stun:" removed) that are an IPv4 address literal with a port whose address
// is one of `allowed`. Host names, IPv6 and entries without a port give none.
std::vector<Endpoint> allowed_stun(std::span<const std::string> stun,
                                   std::span<const boost::asio::ip::address> allowed);

// The media line chosen for one kind: its mid, the payload type the browser
// offered for our codec there, and that codec's parameters.
struct ChosenLine {
  std::string mid;
  std::uint8_t payload_type = 0;
  int packetization_mode = 0;      // H.264 only
  std::string profile_level_id;    // H.264 only; empty when not offered
  int channels = 2;                // Opus only
  bool operator==(const ChosenLine&) const = default;
};
struct LineChoice {
  std::optional<ChosenLine> video, audio;
};

// The lines to send on, from the offer: for each kind the first audio or
// video line, in offer order, that offers our codec (H.264 for video, Opus
// for audio) and is not rejected (port 0 without a=bundle-only) or inactive. Among a line's H.264
// payload types the one with the greatest key wins (packetization mode 1
// first, then profile rank: 66 is 1, 77 is 2, 100 is 3, other or none 0); on
// equal keys the later one.
LineChoice choose_lines(std::string_view sdp);

// ---- RTP -----------------------------------------------------------------------

// Packets are read with core/service/media/rtp.h.

// The extended sequence number of `seq` after `last` (none: the first
// packet, taken as it is): last plus the signed 16-bit step, never below 0.
std::uint64_t extend_sequence(std::optional<std::uint64_t> last, std::uint16_t seq);

// ---- STUN ----------------------------------------------------------------------

using TransactionId = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kStunHeader = 20;

// 12 bytes from the system's random source.
TransactionId rand_bytes();
// The 20-byte Binding Request with `id`.
std::array<std::uint8_t, kStunHeader> binding_request(const TransactionId& id);
// The mapped IPv4 address of a Binding Success Response to `id`: the
// XOR-MAPPED-ADDRESS at once, else the last MAPPED-ADDRESS. Nothing for
// anything else (short, another type or transaction, a length that does not
// fit, IPv6 only, neither attribute).
std::optional<Endpoint> binding_answer(std::span<const std::uint8_t> datagram, const TransactionId& id);

// Asks every server in `servers` for our public address from `socket`
// (resending every kStunResend, for kStunDeadline at most); the first answer
// from one of `servers` wins. Nothing when none answers in time.
boost::asio::awaitable<std::optional<Endpoint>> public_address(boost::asio::ip::udp::socket& socket,
                                                               std::span<const Endpoint> servers,
                                                               const TransactionId& id, quillory_base::rt::Clock& clock);

// The IPv4 address this host would send from (found by connecting a UDP
// socket to a documentation address, which sends nothing); nothing when there
// is no route or it is 0.0.0.0.
std::optional<boost::asio::ip::address_v4> local_ipv4();

// An IPv4 UDP socket bound to 0.0.0.0:0 with a 4 MiB send and 1 MiB receive
// buffer (sizes it cannot set are let be), or the system's error text.
std::expected<boost::asio::ip::udp::socket, std::string> udp_socket(const boost::asio::any_io_executor& ex);

// ---- the connection ----------------------------------------------------------------

struct VideoCommand {
  PacketBytes packet;
};
struct AudioCommand {
  PacketBytes packet;
};
using Command = std::variant<VideoCommand, AudioCommand>;

// The session's handle on one connection: the media forwarders hand it
// packets while live() holds. Dropping it ends the connection. Any thread.
class Peer final : public handlers::media_packets::LivePeer {
 public:
  Peer(quillory_base::rt::Sender<Command> commands, std::shared_ptr<std::atomic<bool>> live)
      : commands_(std::move(commands)), live_(std::move(live)) {}
  bool live() const override { return live_->load(std::memory_order_acquire); }
  // Queues a share of the packet (no copy when it is shared already).
  void video_packet(PacketBytes packet) override;
  // Queues the packet's one shared copy, made here if no one made it yet.
  void audio_packet(PacketRef& packet) override;

 private:
  quillory_base::rt::Sender<Command> commands_;  // unbounded: sending never waits
  std::shared_ptr<std::atomic<bool>> live_;
};

struct OpenArgs {
  std::string sdp;
  std::vector<std::string> stun;
  std::vector<boost::asio::ip::address> allowed;     // the STUN addresses an offer may name
  quillory_base::rt::Sender<Bytes> inbound;          // the session's inbound messages (bounded)
  boost::asio::any_io_executor executor;
  // The connection's clock (its kConnectLimit); none: the system clock. The
  // network waits of open() (STUN, candidates) always run on the system clock.
  quillory_base::rt::Clock* clock = nullptr;
};
struct Opened {
  std::string sdp;  // the answer
  std::shared_ptr<Peer> peer;
};

// Answers the offer and starts its connection's task, or gives the failure
// text: "bad offer: …", "no UDP socket: …", the system's text when the
// socket's address cannot be read, the engine's text when it cannot be
// built, "the offer was refused: …", "no host candidate on …". Waits up to
// kStunDeadline + kGatherWait. The connection ends when the Peer is dropped,
// when the engine fails ("webrtc: the connection failed") and when the
// browser has not connected within kConnectLimit ("webrtc: the browser did
// not connect"); the live flag then goes false, and a change of the flag
// (either way) queues kKeyFrameMessage on `inbound`, as do the browser's
// key-frame requests. Data-channel messages are queued on `inbound` one
// message each; a full queue drops them.
boost::asio::awaitable<std::expected<Opened, std::string>> open(OpenArgs args);

}  // namespace quillory::host::webrtc
