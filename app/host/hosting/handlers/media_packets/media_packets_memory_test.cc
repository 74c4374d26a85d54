// A MediaNack flood costs bounded memory: this program counts every
// operator new (testing/alloc_peak) while 1000 lists of 5000 numbers are
// offered to a video forwarder whose session send is stuck.
#include <gtest/gtest.h>

#include <memory>

#include "app/host/hosting/handlers/media_packets/media_packets.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/alloc_peak.h"
#include "testing/eventually.h"

namespace quillory::host::handlers::media_packets {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A send that never completes: the forwarder stays on its first frame.
boost::asio::awaitable<SendResult> stuck(std::shared_ptr<rt::Notify> never, std::shared_ptr<std::atomic<int>> calls,
                                         Frame) {
  ++*calls;
  co_await never->notified();
  co_return SendResult{};
}

TEST(RetransmitFlood, MemoryStaysBounded) {
  rt::Runtime runtime({.worker_threads = 1});
  auto never = std::make_shared<rt::Notify>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [ptx, prx] = rt::Channel<Bytes>::bounded(kVideoIntakeCapacity);
  auto [ntx, nrx] = rt::Channel<NackList>::bounded(kRetransmitQueueLists);
  auto slot = std::make_shared<RetransmitSlot>();
  slot->value = std::move(ntx);
  auto task = rt::spawn(runtime,
                        run_video_forwarder(std::move(prx), std::move(nrx),
                                            MediaSender([never, calls](Frame f) { return stuck(never, calls, std::move(f)); }),
                                            std::make_shared<PeerSlot>(), nullptr, FecMode::None, nullptr,
                                            rt::system_clock()),
                        "flood forwarder");
  Bytes pkt(112, 0);
  pkt[0] = 0x80;
  pkt[1] = kVideoPayloadType;
  ASSERT_TRUE(ptx.try_send(std::move(pkt)));
  ASSERT_TRUE(quillory_testing::eventually([&] { return calls->load() == 1; }));

  NackList list(5000);
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint16_t>(i);
  quillory_testing::AllocPeak peak;
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += request_retransmit(*slot, list) ? 1 : 0;
  const std::size_t held = peak.bytes();
  // The request loop takes one list and then waits on its own stuck resend;
  // the channel keeps at most 64 more. Unbounded, the burst would hold 10 MB.
  EXPECT_LE(accepted, static_cast<int>(kRetransmitQueueLists) + 1);
  EXPECT_LT(held, (kRetransmitQueueLists + 2) * list.size() * sizeof(std::uint16_t) + 64 * 1024);
}

}  // namespace
}  // namespace quillory::host::handlers::media_packets
