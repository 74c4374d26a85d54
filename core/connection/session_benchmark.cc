// Session datagram throughput over loopback: 1200-byte payloads sealed, sent
// by one node, received and opened by another, against raw UDP datagrams of
// the same size between two plain sockets in the same run. Both sides move
// batches of 64: the raw side with one sendmmsg and recvmmsg calls, the
// session with one send_batch and its receive queue drained as it fills.
// The raw side runs on one thread, so the headline session figure does too
// (both nodes and the loop on a one-worker runtime): it is the cost of the
// datagrams themselves. The same loop on a two-worker runtime, where the
// receiving node's loop and the consumer wake each other across threads, is
// printed beside it; on a virtual machine those wake-ups cost more than the
// datagrams and vary twofold from run to run.
// The same raw loop with the session's cipher sealing and opening each
// datagram shows how much of a session batch is the encryption itself.
// Ends with: ratio session_datagrams <raw time per batch / session time per batch>,
// ratio session_datagrams_two_workers (the same on two workers) and
// ratio session_datagrams_vs_sealed_udp (sealed raw time / session time).

#include <benchmark/benchmark.h>

#include "testing/bench/ratio.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "proto/messages.h"
#include "testing/loopback_sessions.h"

namespace {

using namespace quillory_base::short_names;
namespace connection = quillory_core::connection;
namespace crypto = quillory_core::crypto;
using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayload = 1200;
// Datagrams in flight per iteration: well inside the socket buffers, so
// nothing is lost and both paths measure send and receive alike.
constexpr int kBatch = 64;

Endpoint loopback(std::uint16_t port = 0) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// The size of a sealed Data datagram carrying one payload.
std::size_t sealed_datagram_size() {
  const Bytes ciphertext(kPayload + crypto::Session::kTagBytes, 0);
  return quillory_proto::encode(quillory_proto::PeerMsg{quillory_proto::peer::Data{1, 0, ciphertext}}).size();
}

// Two plain loopback sockets with the node's buffer sizes, moving batches
// with one sendmmsg and recvmmsg calls.
struct UdpPair {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket tx{io, loopback()};
  boost::asio::ip::udp::socket rx{io, loopback()};
  Endpoint dest;
  std::array<mmsghdr, kBatch> out{}, in{};
  std::array<iovec, kBatch> out_iov{}, in_iov{};

  // Datagram i of every batch is the `len` bytes at data(i).
  template <class Data>
  UdpPair(Data data, std::size_t len) {
    tx.set_option(boost::asio::socket_base::send_buffer_size(connection::node::Node::kSocketBufferBytes));
    rx.set_option(boost::asio::socket_base::receive_buffer_size(connection::node::Node::kSocketBufferBytes));
    dest = rx.local_endpoint();
    for (int i = 0; i < kBatch; ++i) {
      out_iov[i] = iovec{data(i), len};
      out[i].msg_hdr.msg_name = dest.data();
      out[i].msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
      out[i].msg_hdr.msg_iov = &out_iov[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
  }
  // The datagrams of one batch sent; how many went.
  int send_batch() {
    int sent = 0;
    while (sent < kBatch) {
      const int n = ::sendmmsg(tx.native_handle(), out.data() + sent, kBatch - sent, 0);
      if (n <= 0) break;
      sent += n;
    }
    return sent;
  }
  // Up to `most` datagrams received, datagram i into the 2048 bytes at
  // buffer(i) with its length in in[i].msg_len; how many came (0 on error).
  template <class Buffer>
  int receive(int most, Buffer buffer) {
    for (int i = 0; i < most; ++i) {
      in_iov[i] = iovec{buffer(i), 2048};
      in[i].msg_hdr = msghdr{};
      in[i].msg_hdr.msg_iov = &in_iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    return std::max(::recvmmsg(rx.native_handle(), in.data(), static_cast<unsigned>(most), 0, nullptr), 0);
  }
};

void BM_RawUdpLoopback(benchmark::State& state) {
  Bytes payload(sealed_datagram_size(), 7);
  std::vector<std::uint8_t> buf(kBatch * 2048);
  UdpPair udp([&](int) { return payload.data(); }, payload.size());
  for (auto _ : state) {
    const int sent = udp.send_batch();
    int received = 0;
    while (received < sent) {
      const int n = udp.receive(sent - received, [&](int i) { return buf.data() + i * 2048; });
      if (n == 0) break;
      received += n;
    }
    if (received != kBatch) {
      state.SkipWithError("datagrams lost");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The raw loop again with the session's cipher on each datagram: sealed
// into its send buffer before the sendmmsg and opened in its receive buffer
// after the recvmmsg. The part of a session batch that no implementation of
// the same encryption can avoid. Its datagrams are the sealed bytes alone,
// a few bytes shorter than the session's framed ones.
void BM_SealedUdpLoopback(benchmark::State& state) {
  const auto a = crypto::Identity::generate();
  const auto b = crypto::Identity::generate();
  const auto salt_a = crypto::random_salt();
  const auto salt_b = crypto::random_salt();
  const auto seal = a.session(b.public_key, crypto::Direction::Initiator, 1, salt_a, salt_b);
  const auto open = b.session(a.public_key, crypto::Direction::Responder, 1, salt_a, salt_b);
  const Bytes payload(kPayload, 7);
  constexpr std::size_t kSealed = kPayload + crypto::Session::kTagBytes;
  std::vector<Bytes> sending(kBatch, Bytes(kSealed)), receiving(kBatch, Bytes(2048));
  UdpPair udp([&](int i) { return sending[i].data(); }, kSealed);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) seal->seal_into(counter + static_cast<std::uint64_t>(i), payload, sending[i]);
    const int sent = udp.send_batch();
    int received = 0;
    bool intact = true;
    while (received < sent) {
      const int n = udp.receive(sent - received, [&](int i) {
        receiving[i].resize(2048);
        return receiving[i].data();
      });
      if (n == 0) break;
      for (int i = 0; i < n; ++i) {
        receiving[i].resize(udp.in[i].msg_len);
        intact = intact && open->open_in_place(counter + static_cast<std::uint64_t>(received + i), receiving[i]) &&
                 receiving[i].size() == kPayload;
      }
      received += n;
    }
    if (received != kBatch || !intact) {
      state.SkipWithError("datagrams lost or not opened");
      break;
    }
    counter += kBatch;
    benchmark::DoNotOptimize(receiving.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

using SessionRig = quillory_testing::LoopbackSessions;

// Waits for the first payload, then takes whatever else is queued without
// waiting, as a consumer draining its queue does. Counts the payloads that
// came through intact.
boost::asio::awaitable<int> receive_n(connection::session::Session& rx, int n) {
  const auto intact = [](const Bytes& p) { return p.size() == kPayload && p.front() == 7 && p.back() == 7; };
  int received = 0;
  while (received < n) {
    auto got = co_await rx.recv();
    if (!got || !intact(*got)) break;
    ++received;
    for (auto more = rx.try_recv(); received < n && more && intact(*more); more = rx.try_recv()) ++received;
  }
  co_return received;
}

// Before measuring: a batch of mixed sizes (runs of equal ones, shorter
// ones closing a run, longer ones breaking it) arrives whole and in order.
boost::asio::awaitable<bool> mixed_sizes_round_trip(connection::session::Session& tx,
                                                    connection::session::Session& rx) {
  const std::vector<std::size_t> sizes = {1200, 1200, 1200, 700, 1200, 1200, 1, 1400, 1400, 1400, 1400, 90, 0, 1200};
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < sizes.size(); ++i) payloads.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  const auto expected = payloads;
  const auto sent = co_await tx.send_batch(std::move(payloads));
  if (!sent) co_return false;
  for (const Bytes& want : expected) {
    auto got = co_await rt::timeout(std::chrono::seconds(5), rx.recv());
    if (!got || !*got || **got != want) co_return false;
  }
  co_return true;
}

// One batch: seal and send kBatch payloads, then receive and open them.
boost::asio::awaitable<int> session_batch(connection::session::Session& tx, connection::session::Session& rx) {
  std::vector<Bytes> payloads(kBatch, Bytes(kPayload, 7));
  const auto sent = co_await tx.send_batch(std::move(payloads));
  if (!sent) co_return -1;
  co_return co_await receive_n(rx, kBatch);
}

// The timed loop runs as one task on the runtime, so each batch costs its
// datagrams and not a hand-over from the benchmark thread and back. One
// time-out bounds the whole run (a lost datagram would stall it) instead of
// a timer per batch.
boost::asio::awaitable<bool> session_loop(benchmark::State& state, SessionRig& rig) {
  for (auto _ : state) {
    const int n = co_await session_batch(*rig.sa, *rig.sb);
    if (n != kBatch) co_return false;
  }
  co_return true;
}

// state.range(0): worker threads of the runtime.
void BM_SessionDatagrams(benchmark::State& state) {
  SessionRig rig(static_cast<std::size_t>(state.range(0)));
  if (!rig.runtime.block_on(mixed_sizes_round_trip(*rig.sa, *rig.sb))) {
    state.SkipWithError("mixed batch did not round-trip");
    return;
  }
  const auto done = rig.runtime.block_on(rt::timeout(std::chrono::seconds(60), session_loop(state, rig)));
  if (!done || !*done) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_RawUdpLoopback)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_SealedUdpLoopback)->Repetitions(5)->MinTime(0.2)->UseRealTime();
BENCHMARK(BM_SessionDatagrams)->Arg(1)->Arg(2)->Repetitions(5)->MinTime(0.2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(
      argc, argv, {{"session_datagrams", "BM_RawUdpLoopback", "BM_SessionDatagrams/1"},
                   {"session_datagrams_two_workers", "BM_RawUdpLoopback", "BM_SessionDatagrams/2"},
                   {"session_datagrams_vs_sealed_udp", "BM_SealedUdpLoopback", "BM_SessionDatagrams/1"}});
}
